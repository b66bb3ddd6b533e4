// The PDO's answers to Plug and Play and the other requests that reach the bottom of the stack, and
// the deletion of an unplugged device's PDO after IRP_MN_REMOVE_DEVICE.
#include "platform/sim/io.h"
#include "tests/platform_usb/bus_fixture.h"

namespace usbtest {
namespace {

NTSTATUS SendPnp(PDEVICE_OBJECT target, UCHAR minor) {
    KEVENT done;
    IO_STATUS_BLOCK iosb{};
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_PNP, target, nullptr, 0, nullptr, &done, &iosb);
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED; // what a Plug and Play request starts with
    IoGetNextIrpStackLocation(irp)->MinorFunction = minor;
    NTSTATUS status = IoCallDriver(target, irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        status = iosb.Status;
    }
    return status;
}

TEST_F(BusTest, ThePdoAnswersStateChangesAndLeavesUnknownQueries) {
    EXPECT_EQ(pdo_->StackSize, 1);
    struct Case {
        UCHAR minor;
        NTSTATUS expected;
    };
    const Case cases[] = {
        {IRP_MN_START_DEVICE, STATUS_SUCCESS},          {IRP_MN_QUERY_STOP_DEVICE, STATUS_SUCCESS},
        {IRP_MN_STOP_DEVICE, STATUS_SUCCESS},           {IRP_MN_QUERY_REMOVE_DEVICE, STATUS_SUCCESS},
        {IRP_MN_CANCEL_REMOVE_DEVICE, STATUS_SUCCESS},  {IRP_MN_QUERY_CAPABILITIES, STATUS_SUCCESS},
        {IRP_MN_QUERY_INTERFACE, STATUS_NOT_SUPPORTED}, {IRP_MN_QUERY_BUS_INFORMATION, STATUS_NOT_SUPPORTED},
        {IRP_MN_EJECT, STATUS_NOT_SUPPORTED},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SendPnp(driver_->lower(), c.minor), c.expected) << int(c.minor);
    // A removal of a device that is still plugged in keeps its PDO.
    EXPECT_EQ(SendPnp(driver_->lower(), IRP_MN_REMOVE_DEVICE), STATUS_SUCCESS);
    EXPECT_EQ(sim::usb::physicalDevice(), pdo_);
}

TEST_F(BusTest, AnUnpluggedDevicesPdoGoesAfterItsRemoval) {
    const std::uint64_t devices = sim::io::live().devices;
    sim::usb::unplug();
    driver_.reset(); // the function driver detaches and deletes its device first
    EXPECT_EQ(sim::io::live().devices, devices - 1);
    EXPECT_EQ(SendPnp(pdo_, IRP_MN_REMOVE_DEVICE), STATUS_SUCCESS);
    EXPECT_EQ(sim::io::live().devices, devices - 2);

    // The port takes a new device, with a new PDO.
    FakeDevice second;
    PDEVICE_OBJECT again = sim::usb::plug(second);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(sim::usb::physicalDevice(), again);
    EXPECT_EQ(sim::usb::plug(second), nullptr); // the port is taken
    sim::usb::unplug();
}

} // namespace
} // namespace usbtest
