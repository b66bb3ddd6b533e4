// The fixture of the tests over the Windows audio road: a booted machine with a VESKA-2 (its analog
// side looping playback back to capture) whose child wdmdriver serves, and the test thread in a user
// process. TearDown ends the process, checks that no Kernel Streaming pin, filter or stream request is
// left, and unplugs the device when the test has not.
#pragma once

#include "tests/support/machine_test.h"

#include "device/veska_device.h"
#include "platform/sim/clock.h"
#include "platform/sim/pnp.h"
#include "platform/sim/portcls.h"
#include "platform/sim/process.h"
#include "platform/sim/usb.h"
#include "rig/link_client/link_client.h"
#include "rig/wdm_install.h"

#include <gtest/gtest.h>

#include <memory>

namespace audiotest {

class AudioMachineTest : public veska::test::MachineTest {
protected:
    explicit AudioMachineTest(const char* processName = "player") : processName_(processName) {}
    void SetUp() override {
        MachineTest::SetUp();
        sim::pnp::setImageDirectory(VESKA_IMAGE_DIR);
        rig::RegisterWdmDriver();
        vdev::DeviceOptions options;
        options.keepRecords = false;
        device_ = std::make_unique<vdev::VeskaDevice>(options);
        device_->setLoopback(0);
        pdo_ = sim::usb::plug(*device_, 1);
        ASSERT_NE(pdo_, nullptr);
        sim::pnp::reportDevice(pdo_, {linkclient::kDeviceHardwareId}, "1");
        sim::pnp::waitIdle();
        process_ = sim::process::create(processName_);
        in_ = std::make_unique<sim::process::ScopedCurrent>(process_);
    }
    void TearDown() override {
        in_.reset();
        sim::process::exitProcess(process_);
        sim::clock::drainDpcs();
        const sim::portcls::Live live = sim::portcls::live();
        EXPECT_EQ(live.pins, 0);
        EXPECT_EQ(live.filters, 0);
        EXPECT_EQ(live.streamRequests, 0);
        if (pdo_ != nullptr)
            unplug();
        MachineTest::TearDown();
    }
    void unplug() {
        sim::usb::unplug(1);
        sim::pnp::reportDeviceGone(pdo_);
        sim::pnp::waitIdle();
        pdo_ = nullptr;
    }

    const char* processName_;
    std::unique_ptr<vdev::VeskaDevice> device_;
    PDEVICE_OBJECT pdo_ = nullptr;
    PEPROCESS process_ = nullptr;
    std::unique_ptr<sim::process::ScopedCurrent> in_;
};

} // namespace audiotest
