// The rig's user-mode settings client: a simulated process that speaks to usbdriver through CDriverLink,
// as the panel does. It checks the interface, reads and applies the configuration (3/1, 3/2), sets the
// period size (3/4), stops the streams before each client path starts its own (3/21), maps the status
// block into its own memory (3/3) and reads the peak meters from it while the streams run. It also finds
// the device's HID interface by its ids and writes the register the panel writes when it finds it.
#pragma once

#include "common/device_config.h"
#include "common/device_status.h"
#include "devicelink/driver_link.h"
#include "platform/kernel/nt_types.h"

#include <cstdint>
#include <string>

namespace rig {

class SettingsClient {
public:
    // Creates the process.
    explicit SettingsClient(const std::string& processName);
    ~SettingsClient(); // exits the process: its handle closes, the driver withdraws its view
    SettingsClient(const SettingsClient&) = delete;
    SettingsClient& operator=(const SettingsClient&) = delete;

    // Opens the control interface the process finds (the first device's) and checks it (1/1); ok()
    // tells whether that worked.
    bool open();
    bool ok() const { return opened_; }

    // Each answers whether the request succeeded; lastError() is the Win32 error of a refusal.
    bool readConfig(DeviceConfig* config);
    bool applyConfig(DeviceConfig* config);   // 3/2: corrected values come back in config
    bool setBufferSize(std::uint32_t frames); // 3/4 without force
    bool stopStreaming();                     // 3/21
    bool mapStatusBlock();                    // 3/3: status() reads it afterwards
    DWORD lastError() const { return lastError_; }

    const DeviceStatusBlock* status() const { return status_; }
    // Keeps the largest peak bytes seen (call while streaming).
    void samplePeaks();
    const std::uint8_t* maxPeaks() const { return maxPeaks_; }

    // The device is gone while the client holds its handle: it asks the buffer size (3/5), as the
    // panel's next timer tick would, sees the request fail and exits. What it saw, for the report;
    // *stillAnswered is set when the request did not fail.
    std::string deviceGone(bool* stillAnswered);
    // Through the HID class as the panel's HID channel goes: the first HID interface with these ids
    // (a query open and its attributes), a write open, one output report that sets HID_REG_INIT to 0.
    // Answers the interface's path ("" when none has the ids); *error receives the write's error
    // (ERROR_SUCCESS when the report was written).
    std::string initHid(std::uint16_t vendorId, std::uint16_t productId, std::uint32_t* error);

    // Exits the process (also done by the destructor).
    void exit();

private:
    // Runs a CDriverLink call in the client's process and notes the error of a refusal.
    template <class Call>
    bool call(Call&& request);

    PEPROCESS process_ = nullptr;
    CDriverLink link_{};
    bool opened_ = false;
    DWORD lastError_ = 0;
    const DeviceStatusBlock* status_ = nullptr;
    std::uint8_t maxPeaks_[4] = {};
};

} // namespace rig
