// The ASIO test host's calls, as a library: the list of installed drivers a host reads from the
// registry, and the walk a host makes through a driver it loads by class id, in the order hosts call
// (create, init, names and version, channels, buffer sizes, rates, clock sources, channel infos, the
// future selectors, latencies, release). Each call is recorded with what the driver answered, in text.
// The calling thread must be initialised for the component object model (CoInitialize) and runs in
// the host's process.
#pragma once

#include "platform/asio/asio.h"
#include "platform/com/com_runtime.h"

#include <functional>
#include <string>
#include <vector>

namespace asiohost {

struct InstalledDriver {
    std::string name;        // the driver list's key name
    std::string classId;     // "{...}" as registered
    std::string description; // "" when the entry has none
};

// The entries of HKEY_LOCAL_MACHINE\SOFTWARE\ASIO, in the order of their names; an entry without a
// "CLSID" value is skipped.
std::vector<InstalledDriver> ListDrivers();

struct Step {
    std::string call;   // e.g. "getChannels"
    std::string answer; // e.g. "ASE_OK inputs 2 outputs 2"
};

struct Walk {
    bool created = false;     // the driver object was made
    bool initialised = false; // its init answered ASIOTrue
    bool released = false;    // the last reference went (Release answered 0)
    std::vector<Step> steps;
};

// Creates the driver's object, walks it and releases it; the servers no longer in use are then
// unloaded (CoFreeUnusedLibraries). A driver whose init fails is asked for its error message and
// released.
Walk WalkDriver(const InstalledDriver& driver);

// Creates the driver's object and initialises it as a host does, calls use with it, then releases it;
// the servers no longer in use are then unloaded (CoFreeUnusedLibraries). False when use was not
// called, with why: "not created", or "init failed: " and the driver's error message.
bool WithInitialisedDriver(const InstalledDriver& driver, const std::function<void(IASIO*)>& use,
                           std::string* why);

// Creates the driver's object, initialises it and sets the sample rate as a host does
// (setSampleRate), then releases it; the answer in text ("ASE_OK", or why not). ok: it was set.
std::string SetRate(const InstalledDriver& driver, ASIOSampleRate rate, bool* ok);
// The same with controlPanel: the driver brings the control panel up (starting it when it does not run).
std::string OpenControlPanel(const InstalledDriver& driver, bool* ok);

// The published name of a result ("ASE_OK", "ASE_NotPresent", ...), or its number.
std::string ErrorName(ASIOError error);
// "S_OK", "E_NOINTERFACE", ... or the value in hexadecimal.
std::string ResultName(HRESULT hr);

} // namespace asiohost
