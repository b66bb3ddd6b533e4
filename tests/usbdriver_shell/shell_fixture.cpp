/*
 * Plugs simulated VESKA-2 devices in and out for the shell tests, finds the device objects that
 * result and sends them single requests. SetUp gives Plug and Play its driver images before a test
 * can plug anything, and TearDown takes the devices away before those images and the machine go. A
 * port number directly indexes the device model, its physical device object and the pulled mark,
 * and unplug resets all three together. The lookups start from an instance path and answer null,
 * or Removed for a state, when nothing is known under it.
 */
#include "tests/usbdriver_shell/shell_fixture.h"

#include "platform/sim/clock.h"
#include "platform/sim/pool.h"
#include "platform/sim/process.h"
#include "platform/sim/usb.h"

namespace shelltest {

// The part after the backslash must equal the instance name plug reports, the bare port number, or
// the lookups by port find nothing.
std::string FdoPath(unsigned port) {
    return std::string(linkclient::kDeviceHardwareId) + "\\" + std::to_string(port);
}

std::string ChildPath(unsigned port) {
    return port == 1 ? kChildPath : kChildPath + "&" + std::to_string(port);
}

void ShellTest::SetUp() {
    MachineTest::SetUp();
    sim::pnp::setImageDirectory(VESKA_IMAGE_DIR);
    linkclient::registerDrivers();
}

void ShellTest::TearDown() {
    // Ports run from 1 to 4, so element 0 of the five-element arrays stays unused.
    for (unsigned port = 1; port < 5; ++port)
        if (devices_[port] != nullptr)
            unplug(port);
    sim::pnp::setImageDirectory("");
    MachineTest::TearDown();
}

// The port must be empty: assigning a new model destroys the one before it. A failed assertion
// here leaves only this helper, not the calling test.
void ShellTest::plug(unsigned port, const std::vector<DEVICE_POWER_STATE>& deviceStates) {
    devices_[port] = std::make_unique<vdev::VeskaDevice>();
    pdos_[port] = sim::usb::plug(*devices_[port], port);
    ASSERT_NE(pdos_[port], nullptr);
    // Set before the device is reported, because the driver reads the capabilities while it is
    // being started.
    sim::usb::setDeviceStates(deviceStates, port);
    sim::pnp::reportDevice(pdos_[port], {linkclient::kDeviceHardwareId}, std::to_string(port));
}

void ShellTest::pullPlug(unsigned port) {
    // The bus loses the device, then Plug and Play hears of it; the physical device object stays until
    // Plug and Play is done with it, whatever it removed before.
    sim::usb::unplug(port);
    sim::pnp::reportDeviceGone(pdos_[port]);
    sim::pnp::waitIdle();
    // Lets a later unplug, also the one from TearDown, skip reporting the same loss twice.
    pulled_[port] = true;
}

void ShellTest::unplug(unsigned port) {
    if (devices_[port] == nullptr)
        return;
    if (!pulled_[port])
        pullPlug(port);
    pulled_[port] = false;
    // The bus was given a reference to this model in plug, so it may be destroyed only after
    // pullPlug has taken it off the bus.
    devices_[port].reset();
    pdos_[port] = nullptr;
}

PDEVICE_OBJECT ShellTest::Pdo(const std::string& instancePath) {
    auto d = sim::pnp::device(instancePath);
    return d ? d->pdo : nullptr;
}

PDEVICE_OBJECT ShellTest::Top(const std::string& instancePath) {
    PDEVICE_OBJECT top = Pdo(instancePath);
    while (top != nullptr && top->AttachedDevice != nullptr)
        top = top->AttachedDevice;
    return top;
}

// Takes the device attached directly to the physical one, where Top would climb on to the last.
PDEVICE_OBJECT ShellTest::Fdo(unsigned port) {
    PDEVICE_OBJECT pdo = Pdo(FdoPath(port));
    return pdo != nullptr ? pdo->AttachedDevice : nullptr;
}

UsbFdoExtension* ShellTest::Ext(unsigned port) {
    PDEVICE_OBJECT fdo = Fdo(port);
    return fdo != nullptr ? static_cast<UsbFdoExtension*>(fdo->DeviceExtension) : nullptr;
}

ChildPdoExtension* ShellTest::ChildExt(const std::string& childPath) {
    PDEVICE_OBJECT pdo = Pdo(childPath);
    return pdo != nullptr ? static_cast<ChildPdoExtension*>(pdo->DeviceExtension) : nullptr;
}

// An unknown path counts as Removed, so a test can still ask once the device has gone.
sim::pnp::State ShellTest::State(const std::string& instancePath) {
    auto d = sim::pnp::device(instancePath);
    return d ? d->state : sim::pnp::State::Removed;
}

std::uint64_t ShellTest::PoolBlocks(const std::string& tag) {
    for (const auto& usage : sim::pool::outstanding())
        if (usage.tag == tag)
            return usage.allocations;
    return 0;
}

std::uint64_t ShellTest::DriverPoolBlocks() {
    std::uint64_t n = 0;
    // rfind from position 0 matches only at the start, so "Zel3" counts by its prefix while "LnkC"
    // must match whole.
    for (const auto& usage : sim::pool::outstanding())
        if (usage.tag.rfind("Ze", 0) == 0 || usage.tag == "LnkC")
            n += usage.allocations;
    return n;
}

void ShellTest::Run(std::uint64_t ms) {
    sim::clock::advance(ms);
}

DeviceHandle::DeviceHandle(PDEVICE_OBJECT device, const std::string& processName)
    : process_(sim::process::create(processName)) {
    EXPECT_EQ(sim::process::openDevice(process_, device, &handle_), STATUS_SUCCESS);
}

void DeviceHandle::close() {
    // Makes a second close do nothing, as when the destructor runs after an explicit call.
    if (!sim::process::exited(process_)) {
        sim::process::exitProcess(process_);
        sim::pnp::waitIdle(); // Plug and Play acts on the closed file
    }
}

PnpAnswer SendPnpIrp(PDEVICE_OBJECT device, UCHAR minor, void (*setup)(PIO_STACK_LOCATION, void*),
                     void* context, NTSTATUS initial) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_PNP, device, nullptr, 0, nullptr, &event, &iosb);
    if (irp == nullptr)
        return {STATUS_INSUFFICIENT_RESOURCES, 0};
    irp->IoStatus.Status = initial;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MinorFunction = minor;
    if (setup != nullptr)
        setup(next, context);
    NTSTATUS status = IoCallDriver(device, irp);
    // The event and iosb live on this stack, so a pending request must be waited for before
    // returning; otherwise the returned status is already final.
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        status = iosb.Status;
    }
    return {status, iosb.Information};
}

namespace {

NTSTATUS Done(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    *static_cast<NTSTATUS*>(context) = irp->IoStatus.Status;
    IoFreeIrp(irp);
    // The request was freed just above, so the I/O manager must be stopped from touching it again.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

} // namespace

NTSTATUS SendMajor(PDEVICE_OBJECT device, UCHAR major) {
    PIRP irp = IoAllocateIrp(device->StackSize, FALSE);
    if (irp == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    // Done writes into this local, so only requests that complete before the return may be sent
    // this way.
    NTSTATUS result = STATUS_PENDING;
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = major;
    IoSetCompletionRoutine(irp, Done, &result, TRUE, TRUE, TRUE);
    IoCallDriver(device, irp);
    return result; // the requests these tests send complete inside the call
}

} // namespace shelltest
