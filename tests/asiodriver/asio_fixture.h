// The fixture of the ASIO driver's tests: usbdriver's shell (a booted machine whose Plug and Play
// manager serves usbdriver for a plugged VESKA-2), the ASIO driver installed as its installer would
// (class entry and driver list), and a host process ("host") that the test thread runs in, initialised
// for the component object model. TearDown releases what the test left, lets the library unload the
// driver and checks that nothing of it is left: no server or image loaded, no timer resolution held,
// no handle or view in the host process.
#pragma once

#include "tests/usbdriver_shell/shell_fixture.h"

#include "asiodriver/class_id.h"
#include "platform/asio/asio.h"
#include "platform/com/com_runtime.h"
#include "platform/sim/com.h"
#include "platform/sim/process.h"
#include "platform/sim/program.h"
#include "platform/win32/windows.h"
#include "rig/asio_host/driver_install.h"

#include <optional>
#include <string>
#include <vector>

namespace asiotest {

class AsioTest : public shelltest::ShellTest {
protected:
    void SetUp() override {
        ShellTest::SetUp();
        asiohost::InstallDriver();
        host_ = sim::process::create("host");
        current_.emplace(host_);
        ASSERT_EQ(CoInitialize(nullptr), S_OK);
        sim::program::takeDebugOutput();
    }
    void TearDown() override {
        for (IASIO* driver : drivers_)
            driver->Release();
        drivers_.clear();
        CoFreeUnusedLibraries();
        EXPECT_TRUE(sim::com::loadedServers(host_).empty()) << "the driver is still loaded";
        CoUninitialize();
        EXPECT_EQ(sim::com::live().modules, 0u);
        EXPECT_EQ(sim::program::live(host_).timerPeriods, 0) << "a timer resolution is still held";
        EXPECT_EQ(sim::process::handleCount(host_), 0u);
        EXPECT_TRUE(sim::process::views(host_).empty());
        current_.reset();
        sim::process::exitProcess(host_);
        ShellTest::TearDown();
    }

    // A new driver object, released by TearDown unless the test releases it (forget()).
    IASIO* create() {
        IASIO* driver = nullptr;
        EXPECT_EQ(CoCreateInstance(CLSID_AsioDirectSound, nullptr, CLSCTX_INPROC_SERVER,
                                   CLSID_AsioDirectSound, reinterpret_cast<void**>(&driver)),
                  S_OK);
        if (driver != nullptr)
            drivers_.push_back(driver);
        return driver;
    }
    // Releases a driver object create() made; answers what Release answered.
    ULONG release(IASIO* driver) {
        std::erase(drivers_, driver);
        return driver->Release();
    }
    static std::string errorMessage(IASIO* driver) {
        char text[kAsioErrorMessageBytes] = {};
        driver->getErrorMessage(text);
        return text;
    }

    PEPROCESS host_ = nullptr;
    std::optional<sim::process::ScopedCurrent> current_;
    std::vector<IASIO*> drivers_;
};

inline constexpr char kDriverName[] = "ORVANTIS VESKA-2 ASIO DRIVER";
inline const std::string kOpenFails = std::string(kDriverName) + "ASIO Open Fails";

} // namespace asiotest
