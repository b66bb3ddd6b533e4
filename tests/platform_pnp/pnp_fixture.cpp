/*
 * Plays a root bus inside the test program, so that driver images can be loaded on devices the
 * test plugs and unplugs at will. plug creates a PDO and reports it; requests that reach the
 * bottom of its stack end in RootPnp or RootPower, which log and complete them. unplug sets a flag
 * in the PDO's extension, and the next remove request deletes the PDO. TearDown unplugs before it
 * unloads the root driver, whose routines serve that PDO.
 */
#include "tests/platform_pnp/pnp_fixture.h"

#include "tests/platform_pnp/test_driver_kit.h"
#include "tests/platform_pnp/test_ids.h"
#include "tests/platform_pnp/test_log_control.h"

#include "platform/kernel/pnp.h"
#include "platform/kernel/power.h"
#include "platform/sim/io.h"

namespace pnptest {
namespace {

struct RootPdo {
    bool gone; // unplugged: the next IRP_MN_REMOVE_DEVICE deletes the PDO
};

NTSTATUS RootPnp(PDEVICE_OBJECT device, PIRP irp) {
    PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
    LogPnp("pdo", irp);
    // Minor codes without a case below go back with the status they arrived with.
    NTSTATUS status = irp->IoStatus.Status;
    switch (s->MinorFunction) {
    case IRP_MN_REMOVE_DEVICE:
        // The request must not be touched after completion, so this case returns directly instead
        // of reaching the Complete at the end. Without gone the PDO stays, and a disabled device
        // can be started again.
        status = Complete(irp, STATUS_SUCCESS);
        if (static_cast<RootPdo*>(device->DeviceExtension)->gone)
            IoDeleteDevice(device);
        return status;
    case IRP_MN_QUERY_CAPABILITIES: {
        PDEVICE_CAPABILITIES caps = s->Parameters.DeviceCapabilities.Capabilities;
        caps->DeviceState[PowerSystemWorking] = PowerDeviceD0;
        caps->DeviceState[PowerSystemSleeping3] = PowerDeviceD2;
        status = STATUS_SUCCESS;
        break;
    }
    case IRP_MN_START_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
        status = STATUS_SUCCESS;
        break;
    default:
        break;
    }
    return Complete(irp, status);
}

NTSTATUS RootPower(PDEVICE_OBJECT, PIRP irp) {
    LogPower("pdo", irp);
    PoStartNextPowerIrp(irp);
    const UCHAR minor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
    return Complete(irp, minor == IRP_MN_SET_POWER || minor == IRP_MN_QUERY_POWER ? STATUS_SUCCESS
                                                                                  : irp->IoStatus.Status);
}

NTSTATUS RootSuccess(PDEVICE_OBJECT, PIRP irp) {
    return Complete(irp, STATUS_SUCCESS);
}

NTSTATUS RootEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    driver->MajorFunction[IRP_MJ_PNP] = RootPnp;
    driver->MajorFunction[IRP_MJ_POWER] = RootPower;
    driver->MajorFunction[IRP_MJ_CREATE] = RootSuccess;
    driver->MajorFunction[IRP_MJ_CLOSE] = RootSuccess;
    return STATUS_SUCCESS;
}

} // namespace

void PnpTest::SetUp() {
    MachineTest::SetUp();
    takeLog();
    clearSwitches();
    sim::pnp::setImageDirectory(PNP_TEST_IMAGE_DIR);
    // Lower case on purpose of matching: plug reports "TEST\BUS_0001", so ids must compare without
    // regard to case.
    sim::pnp::registerDriver("testbus", "libpnp_test_bus.so", {"test\\bus_0001"});
    sim::pnp::registerDriver("testchild", "libpnp_test_child.so", {"TESTCHILD\\DEV_01"});
    root_ = sim::io::loadDriver("testroot", RootEntry);
    ASSERT_NE(root_, nullptr);
}

void PnpTest::TearDown() {
    if (rootPdo_ != nullptr)
        unplug();
    EXPECT_TRUE(sim::pnp::devices().empty());
    EXPECT_TRUE(sim::pnp::loadedDrivers().empty());
    sim::io::unloadDriver(root_);
    sim::pnp::setImageDirectory("");
    clearSwitches();
    MachineTest::TearDown();
}

PDEVICE_OBJECT PnpTest::plug(const std::vector<std::string>& hardwareIds, const std::string& instanceId) {
    rootPdo_ = sim::io::createDevice(root_, sizeof(RootPdo), FILE_DEVICE_BUS_EXTENDER);
    sim::pnp::reportDevice(rootPdo_, hardwareIds, instanceId);
    return rootPdo_;
}

void PnpTest::unplug() {
    // Set before the report, which may send the remove request before it returns.
    static_cast<RootPdo*>(rootPdo_->DeviceExtension)->gone = true;
    PDEVICE_OBJECT pdo = rootPdo_;
    rootPdo_ = nullptr;
    sim::pnp::reportDeviceGone(pdo);
}

PDEVICE_OBJECT PnpTest::top(const std::string& instancePath) {
    auto d = sim::pnp::device(instancePath);
    if (!d)
        return nullptr;
    // The reference is dropped at once, so the pointer is good only while the device exists; a
    // caller that needs it longer takes its own.
    PDEVICE_OBJECT t = IoGetAttachedDeviceReference(d->pdo);
    ObDereferenceObject(t);
    return t;
}

sim::pnp::State PnpTest::state(const std::string& instancePath) {
    auto d = sim::pnp::device(instancePath);
    // An unknown device also reads as Failed.
    return d ? d->state : sim::pnp::State::Failed;
}

} // namespace pnptest
