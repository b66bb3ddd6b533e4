// The power machine on a hand-made function device: a removal that begins between the dispatch's
// remove lock acquisition and the machine's own, and the device road with a lower driver that
// completes inside the call.
#include "tests/support/machine_test.h"

#include "platform/kernel/io.h"
#include "platform/kernel/power.h"
#include "platform/sim/io.h"
#include "usbdriver/fdo_extension.h"
#include "usbdriver/power.h"

namespace {

UsbFdoExtension* g_fdo = nullptr;
bool g_beginRemovalInside = false; // the removal marks the lock between the two acquisitions
int g_lowerCalls = 0;

NTSTATUS FdoDispatch(PDEVICE_OBJECT, PIRP irp) {
    NTSTATUS status = AcquireRemoveLock(&g_fdo->removeLock);
    EXPECT_EQ(status, STATUS_SUCCESS);
    if (g_beginRemovalInside)
        InterlockedExchange(&g_fdo->removeLock.removing, 1);
    status = StartPowerMachine(g_fdo, irp);
    ReleaseRemoveLock(&g_fdo->removeLock);
    return status;
}

NTSTATUS LowerDispatch(PDEVICE_OBJECT, PIRP irp) {
    ++g_lowerCalls;
    PoStartNextPowerIrp(irp);
    irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

NTSTATUS Entry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    driver->MajorFunction[IRP_MJ_POWER] = FdoDispatch;
    return STATUS_SUCCESS;
}

NTSTATUS LowerEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    driver->MajorFunction[IRP_MJ_POWER] = LowerDispatch;
    return STATUS_SUCCESS;
}

NTSTATUS Caught(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    *static_cast<NTSTATUS*>(context) = irp->IoStatus.Status;
    IoFreeIrp(irp);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

class PowerMachineTest : public veska::test::MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        lowerDriver_ = sim::io::loadDriver("lower", LowerEntry);
        lower_ = sim::io::createDevice(lowerDriver_, 0);
        driver_ = sim::io::loadDriver("fdo", Entry);
        fdo_ = sim::io::createDevice(driver_, sizeof(UsbFdoExtension));
        g_fdo = static_cast<UsbFdoExtension*>(fdo_->DeviceExtension);
        g_fdo->functionDevice = fdo_;
        g_fdo->lowerDevice = IoAttachDeviceToDeviceStack(fdo_, lower_);
        g_fdo->physicalDevice = lower_;
        g_fdo->devicePowerState = PowerDeviceD0;
        g_fdo->systemPowerState = PowerSystemWorking;
        InitializeRemoveLock(&g_fdo->removeLock);
        g_beginRemovalInside = false;
        g_lowerCalls = 0;
    }
    void TearDown() override {
        IoDetachDevice(lower_);
        IoDeleteDevice(fdo_);
        IoDeleteDevice(lower_);
        sim::io::unloadDriver(driver_);
        sim::io::unloadDriver(lowerDriver_);
        MachineTest::TearDown();
    }
    // A device set-power request to the function device; answers its final status.
    NTSTATUS setDevicePower(DEVICE_POWER_STATE d) {
        PIRP irp = IoAllocateIrp(fdo_->StackSize, FALSE);
        NTSTATUS result = STATUS_PENDING;
        PIO_STACK_LOCATION s = IoGetNextIrpStackLocation(irp);
        s->MajorFunction = IRP_MJ_POWER;
        s->MinorFunction = IRP_MN_SET_POWER;
        s->Parameters.Power.Type = DevicePowerState;
        s->Parameters.Power.State.DeviceState = d;
        irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
        IoSetCompletionRoutine(irp, Caught, &result, TRUE, TRUE, TRUE);
        PoCallDriver(fdo_, irp);
        return result;
    }

    PDRIVER_OBJECT driver_ = nullptr;
    PDRIVER_OBJECT lowerDriver_ = nullptr;
    PDEVICE_OBJECT fdo_ = nullptr;
    PDEVICE_OBJECT lower_ = nullptr;
};

TEST_F(PowerMachineTest,
       RemovalBeginningBeforeTheMachinesOwnHoldCompletesWithDeletePendingAndReleasesNothing) {
    g_beginRemovalInside = true;
    EXPECT_EQ(setDevicePower(PowerDeviceD2), STATUS_DELETE_PENDING);
    EXPECT_EQ(g_lowerCalls, 0);
    // Only the dispatch's own hold came and went: the lock's own count is still there.
    EXPECT_EQ(g_fdo->removeLock.count, 1);
    EXPECT_EQ(g_fdo->devicePowerState, ULONG(PowerDeviceD0));
}

TEST_F(PowerMachineTest, DeviceRoadWithALowerDriverCompletingInsideTheCall) {
    EXPECT_EQ(setDevicePower(PowerDeviceD2), STATUS_SUCCESS);
    EXPECT_EQ(g_fdo->devicePowerState, ULONG(PowerDeviceD2));
    EXPECT_EQ(setDevicePower(PowerDeviceD0), STATUS_SUCCESS);
    EXPECT_EQ(g_fdo->devicePowerState, ULONG(PowerDeviceD0));
    EXPECT_EQ(g_lowerCalls, 2);
    EXPECT_EQ(g_fdo->removeLock.count, 1);
}

} // namespace
