// The rig's user-mode settings client: a simulated process that opens usbdriver's control interface and
// speaks the device request protocol, as the panel does. It checks the interface, reads and applies the
// configuration (3/1, 3/2), sets the period size (3/4), maps the status block into its own memory
// (3/3) and reads the peak meters from it while the streams run. It also finds the device's HID
// interface by its ids and writes the register the panel writes when it finds it.
#pragma once

#include "common/device_config.h"
#include "common/device_status.h"
#include "platform/kernel/io.h"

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

    // Opens the device in the process; ok() tells whether that worked.
    NTSTATUS open(PDEVICE_OBJECT controlDevice);
    bool ok() const { return handle_ != nullptr; }
    NTSTATUS openStatus() const { return openStatus_; }

    // 1/1: the interface version (major, minor).
    NTSTATUS checkInterface(std::uint32_t* major, std::uint32_t* minor);
    NTSTATUS readConfig(DeviceConfig* config);
    // 3/2: read, apply and written back (corrected values come back in config).
    NTSTATUS applyConfig(DeviceConfig* config);
    // 3/4 (without force) and 3/5.
    NTSTATUS setBufferSize(std::uint32_t frames);
    NTSTATUS bufferSize(std::uint32_t* frames);
    // 3/3: maps the status block into the process; status() reads it afterwards.
    NTSTATUS mapStatusBlock();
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
    NTSTATUS send(void* request);

    PEPROCESS process_ = nullptr;
    HANDLE handle_ = nullptr;
    NTSTATUS openStatus_ = STATUS_UNSUCCESSFUL;
    const DeviceStatusBlock* status_ = nullptr;
    std::uint8_t maxPeaks_[4] = {};
};

} // namespace rig
