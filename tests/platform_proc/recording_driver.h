// A test driver that records every request it receives (major function, process, IRQL, thread, file
// object, the control request's code, lengths and input) and answers control requests as the test
// tells it: a status, an Information count and a byte to fill the output with, completed in the
// dispatch routine or later from a DPC.
#pragma once

#include "platform/kernel/io.h"
#include "platform/sim/io.h"
#include "platform/sim/process.h"
#include "tests/support/machine_test.h"

#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace recording {

struct Seen {
    UCHAR major;
    PEPROCESS process;
    KIRQL irql;
    KPROCESSOR_MODE requestorMode;
    std::thread::id thread;
    PFILE_OBJECT file;
    ULONG ioControlCode;
    ULONG inputLength;
    ULONG outputLength;
    std::vector<std::uint8_t> systemBuffer; // control requests: the whole system buffer as it arrived
};

struct ControlAnswer {
    NTSTATUS status = STATUS_SUCCESS;
    ULONG_PTR information = 0;
    std::uint8_t fill = 0xA5; // written over the first outputLength bytes of the system buffer
    bool completeFromDpc = false;
};

PDRIVER_OBJECT load();
void setControlAnswer(const ControlAnswer& answer);
void setCreateStatus(NTSTATUS status);
std::vector<Seen> seen();
// The majors seen, in order.
std::vector<UCHAR> majors();

// A machine with the recording driver's device and one process ("panel") to open it from.
class DeviceTest : public veska::test::MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        driver_ = load();
        ASSERT_NE(driver_, nullptr);
        device_ = sim::io::createDevice(driver_);
        process_ = sim::process::create("panel");
    }
    void TearDown() override {
        sim::process::exitProcess(process_);
        IoDeleteDevice(device_);
        sim::io::unloadDriver(driver_);
        MachineTest::TearDown();
    }
    HANDLE open() {
        HANDLE file = nullptr;
        EXPECT_EQ(sim::process::openDevice(process_, device_, &file), STATUS_SUCCESS);
        return file;
    }

    PDRIVER_OBJECT driver_ = nullptr;
    PDEVICE_OBJECT device_ = nullptr;
    PEPROCESS process_ = nullptr;
};

} // namespace recording
