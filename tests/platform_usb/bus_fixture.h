// A machine on the test clock (two DPC processors) with the fake device plugged into port 1 and the test
// function driver attached on its PDO, plus the selection steps most tests start with.
#pragma once

#include "platform/kernel/pool.h"
#include "platform/sim/clock.h"
#include "platform/sim/usb.h"
#include "platform/usb/urb.h"
#include "tests/platform_usb/fake_device.h"
#include "tests/platform_usb/test_driver.h"
#include "tests/support/machine_test.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace usbtest {

// Storage for a URB of any size, 8-byte aligned.
class UrbBuffer {
public:
    explicit UrbBuffer(std::size_t bytes) : words_((bytes + 7) / 8, 0) {}
    PURB get() { return reinterpret_cast<PURB>(words_.data()); }
    PURB operator->() { return get(); }

private:
    std::vector<std::uint64_t> words_;
};

class BusTest : public veska::test::MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        pdo_ = sim::usb::plug(device_);
        ASSERT_NE(pdo_, nullptr);
        driver_ = std::make_unique<TestDriver>(pdo_);
        config_ = device_.configuration;
    }

    void TearDown() override {
        sim::clock::drainDpcs();
        driver_.reset();
        MachineTest::TearDown();
    }

    PUSB_CONFIGURATION_DESCRIPTOR config() {
        return reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(config_.data());
    }

    // Selects the configuration with every interface at alternate 0; returns the status and keeps the
    // handle and the answered interface records.
    NTSTATUS configure() {
        std::vector<USBD_INTERFACE_LIST_ENTRY> list;
        for (LONG n = 0; n < config()->bNumInterfaces; ++n)
            list.push_back(
                {USBD_ParseConfigurationDescriptorEx(config(), config(), n, 0, -1, -1, -1), nullptr});
        list.push_back({nullptr, nullptr});
        PURB urb = USBD_CreateConfigurationRequestEx(config(), list.data());
        EXPECT_NE(urb, nullptr);
        const NTSTATUS status = driver_->callSync(urb);
        configHandle_ = urb->UrbSelectConfiguration.ConfigurationHandle;
        interfaces_.clear();
        for (const auto& entry : list)
            if (entry.Interface != nullptr)
                interfaces_.push_back(*entry.Interface);
        pipe81_ = interfaces_.empty() ? nullptr : interfaces_[0].Pipes[0].PipeHandle;
        ExFreePool(urb);
        return status;
    }

    // Selects an alternate setting; returns the status, the answered record in *info (optional).
    NTSTATUS selectAlternate(UCHAR interfaceNumber, UCHAR alternate,
                             USBD_INTERFACE_INFORMATION* info = nullptr, ULONG pipes = 1) {
        const auto size = static_cast<USHORT>(GET_SELECT_INTERFACE_REQUEST_SIZE(pipes));
        UrbBuffer urb(size);
        UsbBuildSelectInterfaceRequest(urb.get(), size, configHandle_, interfaceNumber, alternate);
        const NTSTATUS status = driver_->callSync(urb.get());
        if (info != nullptr)
            *info = urb->UrbSelectInterface.Interface;
        return status;
    }

    // Configures and puts interface 2 and 3 at alternate 1; the iso pipes are inPipe_ and outPipe_.
    void startStreamingPipes() {
        ASSERT_EQ(configure(), STATUS_SUCCESS);
        USBD_INTERFACE_INFORMATION info{};
        ASSERT_EQ(selectAlternate(2, 1, &info), STATUS_SUCCESS);
        inPipe_ = info.Pipes[0].PipeHandle;
        ASSERT_EQ(selectAlternate(3, 1, &info), STATUS_SUCCESS);
        outPipe_ = info.Pipes[0].PipeHandle;
    }

    FakeDevice device_;
    PDEVICE_OBJECT pdo_ = nullptr;
    std::unique_ptr<TestDriver> driver_;
    std::vector<std::uint8_t> config_; // the driver's copy of the configuration descriptor
    USBD_CONFIGURATION_HANDLE configHandle_ = nullptr;
    std::vector<USBD_INTERFACE_INFORMATION> interfaces_; // first pipe of each answered record
    USBD_PIPE_HANDLE pipe81_ = nullptr;
    USBD_PIPE_HANDLE inPipe_ = nullptr;
    USBD_PIPE_HANDLE outPipe_ = nullptr;
};

} // namespace usbtest
