// Fixtures of the device request library's tests against the real usbdriver on the simulated machine:
// the shell tests' machine (VESKA-2 devices plugged into the root hub, usbdriver loaded by Plug and
// Play) with the test thread in a user process "client"; RealDriverTest also plugs one device and opens
// a link on it.
#pragma once

#include "tests/usbdriver_shell/shell_fixture.h"

#include "devicelink/driver_link.h"
#include "platform/sim/process.h"

#include <optional>

namespace linktest {

class ClientProcessTest : public shelltest::ShellTest {
protected:
    void SetUp() override {
        ShellTest::SetUp();
        process_ = sim::process::create("client");
        current_.emplace(process_);
    }
    void TearDown() override {
        current_.reset();
        sim::process::exitProcess(process_);
        ShellTest::TearDown();
    }

    PEPROCESS process_ = nullptr;
    std::optional<sim::process::ScopedCurrent> current_;
};

class RealDriverTest : public ClientProcessTest {
protected:
    void SetUp() override {
        ClientProcessTest::SetUp();
        plug();
        link_.reset();
        ASSERT_EQ(link_.open(), 1);
        link_.select(0);
    }
    void TearDown() override {
        link_.closeAll();
        ClientProcessTest::TearDown();
    }

    CDriverLink link_;
};

} // namespace linktest
