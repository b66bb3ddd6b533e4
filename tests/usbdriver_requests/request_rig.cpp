/*
 * Builds the driver's device stack on a simulated device and gives the tests the client side that
 * talks to it. The rig constructor works from the bottom up (bus device, optional filter, function
 * device, device core) and the destructor takes the same stack apart from the top. A client is a
 * simulated process with an open handle, and its exit or close is what brings cleanup to the
 * driver. The request helpers each fill a zeroed block and pass it to Client::send, which uses
 * that one block as input and output, so answers are read from the block that was sent.
 */
#include "tests/usbdriver_requests/request_rig.h"
#include "tests/usbdriver_requests/request_test.h"

#include "common/control_interface.h"
#include "platform/kernel/registry.h"
#include "platform/sim/io.h"
#include "platform/sim/process.h"
#include "platform/sim/registry.h"
#include "platform/sim/usb.h"
#include "usbdriver/device_core.h"
#include "usbdriver/device_requests.h"
#include "usbdriver/remove_lock.h"

#include <cstring>
#include <gtest/gtest.h>

namespace veska::test {

namespace {

// Must match the value name the driver saves under. With another name storedConfig() would come
// back empty after a save, just as it does when nothing was stored.
constexpr const char* kConfigValueName = "MixeVESKA-210";

// Serves both create and close: the major function decides whether the count goes up or down.
NTSTATUS CountOpen(PDEVICE_OBJECT device, PIRP irp) {
    auto* ext = static_cast<UsbFdoExtension*>(device->DeviceExtension);
    const bool create = IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_CREATE;
    InterlockedExchangeAdd(&ext->openCount, create ? 1 : -1);
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = 0;
    // The IRP must not be touched once it is completed, so the major function is read before this
    // and the status is returned as a constant.
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

NTSTATUS RigDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    driver->MajorFunction[IRP_MJ_CREATE] = CountOpen;
    driver->MajorFunction[IRP_MJ_CLOSE] = CountOpen;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchDeviceControl;
    driver->MajorFunction[IRP_MJ_CLEANUP] = DispatchCleanup;
    return STATUS_SUCCESS;
}

} // namespace

RequestRig::RequestRig(const RequestRigOptions& options)
    : device_(std::make_unique<vdev::VeskaDevice>(options.device)), port_(options.port) {
    pdo_ = sim::usb::plug(*device_, port_);
    EXPECT_NE(pdo_, nullptr);
    // The port is part of the instance name, so rigs on different ports get different device
    // nodes.
    sim::io::assignDeviceNode(pdo_, "USB\\VID_9E61&PID_0005\\" + std::to_string(port_));
    PDEVICE_OBJECT below = pdo_;
    if (options.filter) {
        filter_ = std::make_unique<UrbFilter>("urbfilter" + std::to_string(port_), pdo_);
        below = filter_->device();
    }
    // Port 1 gives the plain name and port 2 gives "VESKA-2-2", which keeps the drivers of two
    // rigs apart.
    driver_ =
        sim::io::loadDriver(port_ == 1 ? "VESKA-2" : "VESKA-2-" + std::to_string(port_), RigDriverEntry);
    fdo_ = sim::io::createDevice(driver_, sizeof(UsbFdoExtension));
    auto* ext = extension();
    ext->functionDevice = fdo_;
    ext->physicalDevice = pdo_;
    ext->driver = driver_;
    // Attaching returns the device the function device now sits on. The core is created with it,
    // so this has to come before CreateDeviceCore.
    ext->lowerDevice = IoAttachDeviceToDeviceStack(fdo_, below);
    InitializeRemoveLock(&ext->removeLock);
    ext->deviceCore = CreateDeviceCore(fdo_, ext->lowerDevice);
    EXPECT_NE(ext->deviceCore, nullptr);
    ext->pnpState = FDO_STARTED;
}

RequestRig::~RequestRig() {
    teardownCore();
    // After retireCore() the extension holds no core and teardownCore() returns at once, so the
    // retired record is freed here.
    if (retired_ != nullptr)
        FreeDeviceCore(retired_);
    // IoDetachDevice takes the device below, not the one being detached: the filter's when there
    // is one, else the bus device. The filter can go only after the function device has left it.
    IoDetachDevice(filter_ != nullptr ? filter_->device() : pdo_);
    filter_.reset();
    IoDeleteDevice(fdo_);
    sim::io::unloadDriver(driver_);
    sim::usb::unplug(port_);
}

// The state changes before the shutdown, and the pointer is cleared after the free. A second call,
// such as the destructor's after a test has torn the core down itself, finds null and does
// nothing.
void RequestRig::teardownCore() {
    auto* ext = extension();
    if (ext->deviceCore == nullptr)
        return;
    ext->pnpState = FDO_STOPPED;
    ShutdownDeviceCore(ext->deviceCore);
    FreeDeviceCore(ext->deviceCore);
    ext->deviceCore = nullptr;
}

// Like teardownCore(), but the record stays allocated and moves to retired_. From here on core()
// is null, so engine() and status() must not be called.
void RequestRig::retireCore() {
    auto* ext = extension();
    if (ext->deviceCore == nullptr)
        return;
    ext->pnpState = FDO_STOPPED;
    ShutdownDeviceCore(ext->deviceCore);
    RetireDeviceCore(ext->deviceCore);
    retired_ = ext->deviceCore;
    ext->deviceCore = nullptr;
}

std::string RequestRig::configKey() const {
    return sim::io::deviceKeyPath(pdo_, PLUGPLAY_REGKEY_DRIVER | PLUGPLAY_REGKEY_CURRENT_HWPROFILE);
}

std::vector<std::uint8_t> RequestRig::storedConfig() const {
    auto value = sim::registry::getValue(configKey(), kConfigValueName);
    return value ? value->data : std::vector<std::uint8_t>{};
}

void RequestRig::storeConfig(const std::vector<std::uint8_t>& bytes) const {
    sim::registry::setBinary(configKey(), kConfigValueName, bytes);
}

Client::Client(RequestRig& rig, const std::string& name) : process_(sim::process::create(name)) {
    EXPECT_EQ(sim::process::openDevice(process_, rig.fdo(), &handle_), STATUS_SUCCESS);
}

Client::~Client() {
    exit();
}

// Leaves the client's current handle as it is. The caller passes the new one to use() to send on
// it.
HANDLE Client::open(RequestRig& rig) {
    HANDLE handle = nullptr;
    EXPECT_EQ(sim::process::openDevice(process_, rig.fdo(), &handle), STATUS_SUCCESS);
    return handle;
}

NTSTATUS Client::send(DeviceRequest& request, std::uint32_t inLength, std::uint32_t outLength,
                      std::uint32_t code) {
    std::uint32_t returned = 0;
    // A code of 0 stands for IOCTL_DEVICE_REQUEST. The returned byte count is dropped, so callers
    // judge by the status and the block.
    return sim::process::deviceIoControl(process_, handle_, code != 0 ? code : IOCTL_DEVICE_REQUEST, &request,
                                         inLength, &request, outLength, &returned);
}

void Client::closeDevice() {
    if (handle_ != nullptr) {
        sim::process::closeHandle(process_, handle_);
        handle_ = nullptr;
    }
}

// May be called repeatedly, which lets the destructor follow a test that has already ended the
// process. The handle is cleared because it dies with the process.
void Client::exit() {
    if (!sim::process::exited(process_))
        sim::process::exitProcess(process_);
    handle_ = nullptr;
}

DeviceRequest Request(std::uint32_t group, std::uint32_t command) {
    DeviceRequest r;
    std::memset(&r, 0, sizeof r);
    r.group = group;
    r.command = command;
    return r;
}

// Address and token are read from the block whatever the status, so they count as an answer only
// on success.
StatusViewAnswer MapStatusView(Client& client, std::uint32_t group, std::uint32_t command, std::uint32_t op) {
    DeviceRequest r = Request(group, command);
    SetRequestU32(r, REQ_AT_VIEW_OPERATION, op);
    const NTSTATUS status = client.send(r);
    return {status, RequestU64(r, REQ_AT_VIEW_ADDRESS), RequestU64(r, REQ_AT_VIEW_TOKEN)};
}

SampleMemoryAnswer MapSampleMemory(Client& client, std::uint64_t key, std::uint32_t bytes) {
    void* pointer = reinterpret_cast<void*>(0x1); // the driver must overwrite it (null on refusal)
    DeviceRequest r = Request(REQ_GROUP_STREAM, REQ_MAP_SAMPLE_MEMORY);
    SetRequestU32(r, REQ_AT_BYTE_COUNT, bytes);
    // The request carries the address of this local variable, which the driver writes through. It
    // is still alive because the send finishes before the function returns.
    SetRequestU64(r, REQ_AT_POINTER_VARIABLE, U64(&pointer));
    SetRequestU64(r, REQ_AT_KEY, key);
    const NTSTATUS status = client.send(r);
    return {status, pointer};
}

NTSTATUS SetChannelBuffer(Client& client, std::uint32_t direction, std::uint32_t channel, std::uint32_t half,
                          const void* address, std::uint32_t stride, std::uint64_t key) {
    DeviceRequest r = Request(REQ_GROUP_STREAM, REQ_SET_CHANNEL_BUFFER);
    SetRequestU32(r, REQ_AT_DIRECTION, direction);
    SetRequestU32(r, REQ_AT_CHANNEL, channel);
    SetRequestU32(r, REQ_AT_HALF, half);
    SetRequestU64(r, REQ_AT_BUFFER_ADDRESS, U64(address));
    SetRequestU32(r, REQ_AT_STRIDE, stride);
    SetRequestU64(r, REQ_AT_KEY, key);
    return client.send(r);
}

// Bit n of a mask stands for channel n, so 3 means channels 0 and 1. Output bits come before input
// bits.
NTSTATUS StartStop(Client& client, std::uint32_t start, std::uint32_t outputBits, std::uint32_t inputBits) {
    DeviceRequest r = Request(REQ_GROUP_STREAM, REQ_START_STOP);
    SetRequestU32(r, REQ_AT_START, start);
    SetRequestU32(r, REQ_AT_OUTPUT_BITS, outputBits);
    SetRequestU32(r, REQ_AT_INPUT_BITS, inputBits);
    return client.send(r);
}

} // namespace veska::test

namespace veska::test {

// Both depth helpers look at port 1 alone, so they do not see the transfers of a rig on another
// port. Bit 7 of a USB endpoint address marks the IN direction, which tells 0x82 from 0x03.
std::size_t InTransfersQueued() {
    return sim::usb::queueDepth(0x82, 1);
}

std::size_t OutTransfersQueued() {
    return sim::usb::queueDepth(0x03, 1);
}

} // namespace veska::test
