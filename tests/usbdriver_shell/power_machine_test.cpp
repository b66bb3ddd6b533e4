// The power machine on a hand-made function device: a removal that begins between the dispatch's
// remove lock acquisition and the machine's own, and the device road with a lower driver that
// completes inside the call. And the driver's own function device (from its add-device) removed while
// a power request holds its remove lock.
#include "tests/support/machine_test.h"

#include "platform/kernel/io.h"
#include "platform/kernel/power.h"
#include "platform/sim/io.h"
#include "usbdriver/fdo_extension.h"
#include "usbdriver/fdo_pnp.h"
#include "usbdriver/power.h"

#include <atomic>
#include <chrono>
#include <future>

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

// ---- removal while a power request is under way ---------------------------------------------------

std::atomic<PIRP> g_heldPower{nullptr};

// The bus below: holds the next power request, answers Plug and Play at once.
NTSTATUS HoldingLowerDispatch(PDEVICE_OBJECT, PIRP irp) {
    if (IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_POWER && g_heldPower.load() == nullptr) {
        IoMarkIrpPending(irp);
        g_heldPower.store(irp);
        return STATUS_PENDING;
    }
    if (IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_POWER)
        PoStartNextPowerIrp(irp);
    irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

NTSTATUS HoldingLowerEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    driver->MajorFunction[IRP_MJ_POWER] = HoldingLowerDispatch;
    driver->MajorFunction[IRP_MJ_PNP] = HoldingLowerDispatch;
    return STATUS_SUCCESS;
}

NTSTATUS DriverDispatchEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    driver->MajorFunction[IRP_MJ_POWER] = DispatchPower;
    driver->MajorFunction[IRP_MJ_PNP] = FdoPnp;
    return STATUS_SUCCESS;
}

NTSTATUS Signal(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    static_cast<std::promise<NTSTATUS>*>(context)->set_value(irp->IoStatus.Status);
    IoFreeIrp(irp);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Sends a request with the stack location `setup` fills; the promise gets its status.
template <class Setup>
void Send(PDEVICE_OBJECT device, std::promise<NTSTATUS>* done, Setup setup) {
    PIRP irp = IoAllocateIrp(device->StackSize, FALSE);
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    setup(IoGetNextIrpStackLocation(irp));
    IoSetCompletionRoutine(irp, Signal, done, TRUE, TRUE, TRUE);
    if (IoGetNextIrpStackLocation(irp)->MajorFunction == IRP_MJ_POWER)
        PoCallDriver(device, irp);
    else
        IoCallDriver(device, irp);
}

using RemovalTest = veska::test::MachineTest;

TEST_F(RemovalTest, RemovalWaitsForAPowerRequestHoldingTheRemoveLock) {
    using namespace std::chrono_literals;
    g_heldPower = nullptr;
    PDRIVER_OBJECT busDriver = sim::io::loadDriver("holdingbus", HoldingLowerEntry);
    PDEVICE_OBJECT pdo = sim::io::createDevice(busDriver, 0);
    sim::io::assignDeviceNode(pdo, "TEST\\HOLDING\\1");
    PDRIVER_OBJECT driver = sim::io::loadDriver("VESKA-2", DriverDispatchEntry);
    ASSERT_EQ(AddDevice(driver, pdo), STATUS_SUCCESS);
    PDEVICE_OBJECT fdo = IoGetAttachedDeviceReference(pdo);
    ObDereferenceObject(fdo);
    UsbFdoExtension* ext = FdoExtension(fdo);
    ASSERT_NE(ext, nullptr);

    // A device power request goes down and stays there: the power machine holds the remove lock.
    std::promise<NTSTATUS> power;
    Send(fdo, &power, [](PIO_STACK_LOCATION s) {
        s->MajorFunction = IRP_MJ_POWER;
        s->MinorFunction = IRP_MN_SET_POWER;
        s->Parameters.Power.Type = DevicePowerState;
        s->Parameters.Power.State.DeviceState = PowerDeviceD2;
    });
    ASSERT_NE(g_heldPower.load(), nullptr);

    std::promise<NTSTATUS> removal;
    auto removed = removal.get_future();
    std::thread remover([&] {
        Send(fdo, &removal, [](PIO_STACK_LOCATION s) {
            s->MajorFunction = IRP_MJ_PNP;
            s->MinorFunction = IRP_MN_REMOVE_DEVICE;
        });
    });
    EXPECT_EQ(removed.wait_for(200ms), std::future_status::timeout) << "removed under a held remove lock";
    EXPECT_EQ(std::atomic_ref<ULONG>(ext->pnpState).load(), FDO_REMOVED);

    // The power request comes back: the machine finishes and lets go, and the removal goes on.
    PIRP held = g_heldPower.exchange(nullptr);
    PoStartNextPowerIrp(held);
    held->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(held, IO_NO_INCREMENT);
    EXPECT_EQ(power.get_future().get(), STATUS_SUCCESS);
    ASSERT_EQ(removed.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(removed.get(), STATUS_SUCCESS);
    remover.join();
    EXPECT_EQ(IoGetAttachedDeviceReference(pdo), pdo); // the function device is gone
    ObDereferenceObject(pdo);
    IoDeleteDevice(pdo);
    sim::io::unloadDriver(driver);
    sim::io::unloadDriver(busDriver);
}

} // namespace
