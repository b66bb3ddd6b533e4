// The ASIO test host's list and walk (contract in host_walk.h).
#include "rig/asio_host/host_walk.h"

#include "platform/win32/windows.h"

#include <cstdio>
#include <functional>
#include <string>

namespace asiohost {
namespace {

// Finds the ASIO drivers named in the registry and calls them through COM as a host would, turning
// each answer into text. The class id text that ListDrivers reads is parsed again on every use,
// then serves to create the driver object. WalkDriver hands that object to a Walker, which appends
// steps to the caller's Walk. SetRate and OpenControlPanel make a single call instead, through
// CallInitialised and WithInitialisedDriver, which wrap it in create, init and release. On both
// roads the object is released before CoFreeUnusedLibraries, since a server still holding a live
// object cannot be unloaded.
constexpr LONG kClockCapacity = 4;
constexpr ASIOSampleRate kRates[] = {44100.0, 48000.0, 96000.0};
const char* const kSoftwareAsio = "SOFTWARE\\ASIO";

std::string Number(long long v) {
    return std::to_string(v);
}

std::string Rate(ASIOSampleRate rate) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", rate);
    return text;
}

// A text value of an open key, or "".
std::string TextValue(HKEY key, const char* name) {
    DWORD type = 0;
    DWORD size = 0;
    // This first query passes no buffer and only yields the type and byte count. A size of 0 is
    // turned away because size - 1 below would wrap to a huge length.
    if (RegQueryValueExA(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS || type != REG_SZ ||
        size == 0)
        return {};
    std::string text(size, '\0');
    if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<LPBYTE>(text.data()), &size) !=
        ERROR_SUCCESS)
        return {};
    text.resize(size - 1);
    return text;
}

bool ParseClassId(const std::string& text, CLSID* clsid) {
    // CLSIDFromString takes UTF-16. Widening each char to one unit is enough because a class id in
    // braces is plain ASCII.
    std::u16string wide(text.begin(), text.end());
    return SUCCEEDED(CLSIDFromString(wide.c_str(), clsid));
}

class Walker {
public:
    // Keeps only the pointer, so the Walk must outlive the Walker.
    explicit Walker(Walk* walk) : walk_(walk) {}
    void add(const std::string& call, const std::string& answer) { walk_->steps.push_back({call, answer}); }
    void run(IASIO* driver);

private:
    void channelInfos(IASIO* driver, bool input, LONG count);
    Walk* walk_;
};

// Records one step per channel. A count left at 0 by a failed getChannels makes no calls at all.
void Walker::channelInfos(IASIO* driver, bool input, LONG count) {
    for (LONG c = 0; c < count; ++c) {
        ASIOChannelInfo info{};
        info.channel = c;
        info.isInput = input ? ASIOTrue : ASIOFalse;
        const ASIOError e = driver->getChannelInfo(&info);
        std::string answer = ErrorName(e);
        // The details are added only on ASE_OK; after an error info may hold nothing but the zeros
        // and the request set above.
        if (e == ASE_OK)
            answer += std::string(" \"") + info.name + "\" type " + Number(info.type) + " group " +
                      Number(info.channelGroup) + (info.isActive ? " active" : " inactive");
        add(std::string("getChannelInfo ") + (input ? "in " : "out ") + Number(c), answer);
    }
}

// A refused init ends the walk after the error message, but a later call that fails is only
// recorded and the walk goes on. The variables the driver fills start from fixed values, so a call
// that fails without writing to them still gives defined text. Releasing the driver is left to the
// caller.
void Walker::run(IASIO* driver) {
    const ASIOBool opened = driver->init(nullptr);
    add("init", opened ? "ASIOTrue" : "ASIOFalse");
    if (!opened) {
        char message[kAsioErrorMessageBytes] = {};
        driver->getErrorMessage(message);
        add("getErrorMessage", message);
        return;
    }
    walk_->initialised = true;
    char name[kAsioDriverNameBytes] = {};
    driver->getDriverName(name);
    add("getDriverName", name);
    add("getDriverVersion", Number(driver->getDriverVersion()));

    LONG inputs = 0, outputs = 0;
    ASIOError e = driver->getChannels(&inputs, &outputs);
    add("getChannels", ErrorName(e) + " inputs " + Number(inputs) + " outputs " + Number(outputs));

    LONG minimum = 0, maximum = 0, preferred = 0, granularity = 0;
    e = driver->getBufferSize(&minimum, &maximum, &preferred, &granularity);
    add("getBufferSize", ErrorName(e) + " minimum " + Number(minimum) + " maximum " + Number(maximum) +
                             " preferred " + Number(preferred) + " granularity " + Number(granularity));

    for (ASIOSampleRate rate : kRates)
        add("canSampleRate " + Rate(rate), ErrorName(driver->canSampleRate(rate)));
    ASIOSampleRate rate = 0;
    e = driver->getSampleRate(&rate);
    add("getSampleRate", ErrorName(e) + " " + Rate(rate));

    ASIOClockSource clocks[kClockCapacity] = {};
    // Goes in as the room in clocks and comes back as the number of sources.
    LONG count = kClockCapacity;
    e = driver->getClockSources(clocks, &count);
    std::string sources = ErrorName(e) + " " + Number(count);
    // The bound on kClockCapacity keeps the reads inside the array whatever count comes back: an
    // answer of 6 is printed as 6, but only four sources are listed.
    for (LONG i = 0; e == ASE_OK && i < count && i < kClockCapacity; ++i)
        sources += std::string(", ") + Number(clocks[i].index) + " \"" + clocks[i].name + "\"" +
                   (clocks[i].isCurrentSource ? " current" : "");
    add("getClockSources", sources);
    // Unlike the queries around it, this asks the driver to change a setting. Index 0 is used
    // whatever the list above held.
    add("setClockSource 0", ErrorName(driver->setClockSource(0)));

    channelInfos(driver, true, inputs);
    channelInfos(driver, false, outputs);

    // A driver says yes to these selectors with ASE_SUCCESS, not ASE_OK, so the two must keep
    // separate names in ErrorName.
    add("future kAsioCanTimeInfo", ErrorName(driver->future(kAsioCanTimeInfo, nullptr)));
    add("future kAsioCanTimeCode", ErrorName(driver->future(kAsioCanTimeCode, nullptr)));

    LONG inputLatency = 0, outputLatency = 0;
    e = driver->getLatencies(&inputLatency, &outputLatency);
    add("getLatencies", ErrorName(e) + " input " + Number(inputLatency) + " output " + Number(outputLatency));
}

} // namespace

// A missing or unreadable list key gives an empty list, not an error.
std::vector<InstalledDriver> ListDrivers() {
    std::vector<InstalledDriver> drivers;
    HKEY list = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSoftwareAsio, 0, KEY_READ, &list) != ERROR_SUCCESS)
        return drivers;
    for (DWORD index = 0;; ++index) {
        char name[256];
        // Reset on every round, because RegEnumKeyExA overwrites it with the length of the name it
        // returned.
        DWORD chars = sizeof name;
        const LSTATUS status = RegEnumKeyExA(list, index, name, &chars, nullptr, nullptr, nullptr, nullptr);
        // A name too long for the buffer is passed over; the loop header still advances index, so
        // the same key is not asked for again.
        if (status == ERROR_MORE_DATA)
            continue;
        // The normal end of the list arrives here too, as ERROR_NO_MORE_ITEMS.
        if (status != ERROR_SUCCESS)
            break;
        HKEY entry = nullptr;
        if (RegOpenKeyExA(list, name, 0, KEY_READ, &entry) != ERROR_SUCCESS)
            continue;
        InstalledDriver driver{name, TextValue(entry, "CLSID"), TextValue(entry, "Description")};
        RegCloseKey(entry);
        if (!driver.classId.empty())
            drivers.push_back(driver);
    }
    RegCloseKey(list);
    return drivers;
}

Walk WalkDriver(const InstalledDriver& driver) {
    Walk walk;
    Walker walker(&walk);
    CLSID clsid{};
    // Without a valid class id no COM call is made, and the walk holds this one step.
    if (!ParseClassId(driver.classId, &clsid)) {
        walker.add("class id", "not a class id: " + driver.classId);
        return walk;
    }
    IASIO* asio = nullptr;
    // The class id doubles as the interface id of IASIO.
    const HRESULT hr =
        CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, clsid, reinterpret_cast<void**>(&asio));
    walker.add("create", ResultName(hr));
    if (SUCCEEDED(hr) && asio != nullptr) {
        walk.created = true;
        walker.run(asio);
        // Release returns the references that remain. Anything above 0 is recorded as a number and
        // leaves released false.
        const ULONG left = asio->Release();
        walker.add("release", Number(left));
        walk.released = left == 0;
    }
    // Runs after a failed create as well, when the server's library may already have been loaded.
    CoFreeUnusedLibraries();
    return walk;
}

// The pointer given to use is released as soon as use returns, so use must not keep it without a
// reference of its own. why is written only when the answer is false.
bool WithInitialisedDriver(const InstalledDriver& driver, const std::function<void(IASIO*)>& use,
                           std::string* why) {
    CLSID clsid{};
    IASIO* asio = nullptr;
    // The order matters: the class id is parsed before it is used, and the pointer is tested only
    // after creation succeeded. Nothing was created on this way out, so there is nothing to
    // release.
    if (!ParseClassId(driver.classId, &clsid) ||
        FAILED(
            CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, clsid, reinterpret_cast<void**>(&asio))) ||
        asio == nullptr) {
        *why = "not created";
        return false;
    }
    const bool initialised = asio->init(nullptr) == ASIOTrue;
    if (!initialised) {
        char message[kAsioErrorMessageBytes] = {};
        // The message has to be fetched before the Release below, while the object still exists.
        asio->getErrorMessage(message);
        *why = std::string("init failed: ") + message;
    } else {
        use(asio);
    }
    asio->Release();
    CoFreeUnusedLibraries();
    return initialised;
}

namespace {

// The one call made on the initialised driver: its answer in text, or why it was not made. ok: the
// call answered ASE_OK.
std::string CallInitialised(const InstalledDriver& driver, const std::function<ASIOError(IASIO*)>& call,
                            bool* ok) {
    ASIOError e = ASE_OK;
    std::string why;
    *ok = false;
    // e means something only if the lambda ran; otherwise why is the answer and ok stays false.
    if (!WithInitialisedDriver(
            driver, [&](IASIO* asio) { e = call(asio); }, &why))
        return why;
    *ok = e == ASE_OK;
    // An answer of ASE_SUCCESS would come back by name but with ok false, as only ASE_OK counts.
    return ErrorName(e);
}

} // namespace

std::string SetRate(const InstalledDriver& driver, ASIOSampleRate rate, bool* ok) {
    return CallInitialised(
        driver, [rate](IASIO* asio) { return asio->setSampleRate(rate); }, ok);
}

std::string OpenControlPanel(const InstalledDriver& driver, bool* ok) {
    return CallInitialised(
        driver, [](IASIO* asio) { return asio->controlPanel(); }, ok);
}

std::string ErrorName(ASIOError error) {
    switch (error) {
    case ASE_OK:
        return "ASE_OK";
    case ASE_SUCCESS:
        return "ASE_SUCCESS";
    case ASE_NotPresent:
        return "ASE_NotPresent";
    case ASE_HWMalfunction:
        return "ASE_HWMalfunction";
    case ASE_InvalidParameter:
        return "ASE_InvalidParameter";
    case ASE_InvalidMode:
        return "ASE_InvalidMode";
    case ASE_SPNotAdvancing:
        return "ASE_SPNotAdvancing";
    case ASE_NoClock:
        return "ASE_NoClock";
    case ASE_NoMemory:
        return "ASE_NoMemory";
    default:
        // An unlisted value is given in decimal, so 7 reads "7".
        return Number(error);
    }
}

std::string ResultName(HRESULT hr) {
    switch (hr) {
    case S_OK:
        return "S_OK";
    case S_FALSE:
        return "S_FALSE";
    case E_NOINTERFACE:
        return "E_NOINTERFACE";
    case E_POINTER:
        return "E_POINTER";
    case E_OUTOFMEMORY:
        return "E_OUTOFMEMORY";
    case CLASS_E_NOAGGREGATION:
        return "CLASS_E_NOAGGREGATION";
    case CLASS_E_CLASSNOTAVAILABLE:
        return "CLASS_E_CLASSNOTAVAILABLE";
    case REGDB_E_CLASSNOTREG:
        return "REGDB_E_CLASSNOTREG";
    case CO_E_NOTINITIALIZED:
        return "CO_E_NOTINITIALIZED";
    case CO_E_DLLNOTFOUND:
        return "CO_E_DLLNOTFOUND";
    case CO_E_ERRORINDLL:
        return "CO_E_ERRORINDLL";
    default: {
        char text[16];
        // The cast makes a negative HRESULT print as its 32 bits: E_FAIL, which has no case above,
        // reads 0x80004005. That takes 11 of the 16 bytes with its terminator.
        std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
        return text;
    }
    }
}

} // namespace asiohost
