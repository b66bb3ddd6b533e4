// The fixture of the HID tests: a booted machine whose Plug and Play manager serves usbdriver for the
// VESKA-2 (and the kernel-link client for its child), so that a plugged VESKA-2 gets its driver, which
// configures it, and the HID class driver on its HID interface; a user process ("panel") that the test
// thread runs in for the test's duration; helpers that list the HID interfaces as a program does.
#pragma once

#include "tests/support/machine_test.h"

#include "device/veska_device.h"
#include "platform/sim/process.h"
#include "platform/win32/windows.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace hidtest {

class HidTest : public veska::test::MachineTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // Plugs a VESKA-2 into the port and waits until Plug and Play has started it and its functions.
    vdev::VeskaDevice& plug(unsigned port = 1, const vdev::DeviceOptions& options = {});
    // Surprise removal, then removal once nothing holds the stacks (handles of the test's process must
    // be closed for that).
    void unplug(unsigned port = 1);

    // The HID interfaces' paths in the order SetupDi lists them.
    static std::vector<std::u16string> HidPaths();
    PEPROCESS process() const { return process_; }

private:
    std::unique_ptr<vdev::VeskaDevice> devices_[5];
    PDEVICE_OBJECT pdos_[5] = {};
    PEPROCESS process_ = nullptr;
    std::optional<sim::process::ScopedCurrent> current_;
};

// A file handle of the calling process, closed when it goes.
class File {
public:
    File(const std::u16string& path, DWORD access, DWORD flags = 0);
    ~File();
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    HANDLE get() const { return handle_; }
    bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }
    DWORD error() const { return error_; } // GetLastError after the open
    void close();

private:
    HANDLE handle_ = INVALID_HANDLE_VALUE;
    DWORD error_ = ERROR_SUCCESS;
};

// The collection's capabilities as a program reads them (preparsed data, caps, freed again).
std::optional<HIDP_CAPS> CapsOf(HANDLE file);

} // namespace hidtest
