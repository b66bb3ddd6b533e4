// The fixture of the Win32 layer's tests: a booted machine (test clock), the fake control devices and
// one user process ("app") that the test thread runs in for the test's duration.
#pragma once

#include "tests/platform_win32/fake_control_device.h"
#include "tests/support/machine_test.h"

#include "common/control_interface.h"
#include "platform/sim/process.h"
#include "platform/win32/windows.h"

#include <memory>
#include <optional>

namespace win32test {

class Win32Test : public veska::test::MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        devices_ = std::make_unique<fakedev::Devices>();
        process_ = sim::process::create("app");
        current_.emplace(process_);
    }
    void TearDown() override {
        current_.reset();
        sim::process::exitProcess(process_);
        devices_.reset();
        MachineTest::TearDown();
    }

    fakedev::Devices& devices() { return *devices_; }

    std::unique_ptr<fakedev::Devices> devices_;
    PEPROCESS process_ = nullptr;
    std::optional<sim::process::ScopedCurrent> current_;
};

} // namespace win32test
