// The test driver behind fakedev::Devices: every major function goes to one dispatch routine that
// records the request and completes it at once.
#include "tests/platform_win32/fake_control_device.h"

#include "common/control_interface.h"
#include "common/device_request.h"
#include "platform/kernel/device_interface.h"
#include "platform/kernel/file_object.h"
#include "platform/kernel/internal/device_interfaces.h"
#include "platform/kernel/internal/utf16.h"
#include "platform/kernel/process.h"
#include "platform/kernel/rtl_string.h"
#include "platform/sim/io.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

namespace fakedev {

// Loads a small driver into the simulated kernel and gives each fake device a heap record, which
// the driver finds through the device extension and the test through the index from add. A request
// enters Dispatch, which copies the handler and create status under the record's lock, runs the
// handler without it, stores what it saw and completes the request. Tests change answers and read
// the stored requests under the same lock. A record lives until removeAll, after which indexes
// start at 0 again.
struct Devices::Record {
    PDEVICE_OBJECT pdo = nullptr;
    UNICODE_STRING link{};
    bool enabled = false;
    mutable std::mutex lock; // guards the fields below
    Handler handler;
    NTSTATUS createStatus = STATUS_SUCCESS;
    std::vector<Seen> seen;
};

namespace {

// Numbers the drivers, so that several Devices objects in one run get different names:
// fakecontrol0, fakecontrol1.
std::atomic<int> g_instance{0};

// Holds only a pointer: deleting the device frees the extension but not the record, which
// removeAll deletes itself.
struct Extension {
    Devices::Record* record;
};

NTSTATUS DefaultAnswer(std::uint8_t* buffer, ULONG inLength, ULONG, ULONG_PTR*) {
    // Shorter input is left unread and still succeeds.
    if (inLength >= DEVICE_REQUEST_SIZE) {
        DeviceRequest r;
        std::memcpy(&r, buffer, sizeof r);
        if (r.group == REQ_GROUP_DEVICE && r.command == REQ_CHECK_INTERFACE) {
            SetRequestU32(r, 0x0C, 1);
            SetRequestU32(r, 0x10, 0);
            std::memcpy(buffer, &r, sizeof r);
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS Dispatch(PDEVICE_OBJECT device, PIRP irp) {
    Devices::Record* record = static_cast<Extension*>(device->DeviceExtension)->record;
    PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
    // The process is taken here, on entry, and is how tests learn in whose context a request
    // arrived.
    Seen seen{s->MajorFunction, PsGetCurrentProcess(), 0, 0, 0, {}, {}};
    // Length counts bytes and a UNICODE_STRING need not end in a zero, so the size is passed on:
    // "\Wave\1" has 14 bytes, 7 characters.
    if (s->MajorFunction == IRP_MJ_CREATE && s->FileObject->FileName.Length != 0)
        seen.fileName.assign(s->FileObject->FileName.Buffer, s->FileObject->FileName.Length / sizeof(WCHAR));
    NTSTATUS status = STATUS_SUCCESS;
    ULONG_PTR information = 0;
    Handler handler;
    {
        // The handler is copied so that the lock is free while it runs; a handler that called
        // setHandler or seen for its own device would otherwise block on this mutex.
        std::lock_guard lock(record->lock);
        handler = record->handler ? record->handler : Handler(DefaultAnswer);
        if (s->MajorFunction == IRP_MJ_CREATE)
            status = record->createStatus;
    }
    if (s->MajorFunction == IRP_MJ_DEVICE_CONTROL) {
        seen.ioControlCode = s->Parameters.DeviceIoControl.IoControlCode;
        seen.inputLength = s->Parameters.DeviceIoControl.InputBufferLength;
        seen.outputLength = s->Parameters.DeviceIoControl.OutputBufferLength;
        auto* buffer = static_cast<std::uint8_t*>(irp->AssociatedIrp.SystemBuffer);
        // Copied before the handler runs, because the answer is written into the same buffer.
        if (buffer != nullptr)
            seen.input.assign(buffer, buffer + seen.inputLength);
        information = seen.outputLength;
        status = handler(buffer, seen.inputLength, seen.outputLength, &information);
    }
    {
        std::lock_guard lock(record->lock);
        // Stored before the completion, so a caller whose request has finished finds it in the
        // list.
        record->seen.push_back(std::move(seen));
    }
    irp->IoStatus.Status = status;
    // NT_ERROR covers only error statuses; a warning keeps its byte count.
    irp->IoStatus.Information = NT_ERROR(status) ? 0 : information;
    // The request may be gone after this call, so the local status is returned.
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS Entry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    for (UCHAR major : {IRP_MJ_CREATE, IRP_MJ_CLOSE, IRP_MJ_CLEANUP, IRP_MJ_DEVICE_CONTROL})
        driver->MajorFunction[major] = Dispatch;
    return STATUS_SUCCESS;
}

} // namespace

// Writes the pair into any request that is long enough, without looking at group or command as
// DefaultAnswer does.
Handler IdentityAnswer(ULONG first, ULONG second) {
    return [first, second](std::uint8_t* buffer, ULONG inLength, ULONG, ULONG_PTR*) {
        if (inLength >= DEVICE_REQUEST_SIZE) {
            SetRequestU32(*reinterpret_cast<DeviceRequest*>(buffer), 0x0C, first);
            SetRequestU32(*reinterpret_cast<DeviceRequest*>(buffer), 0x10, second);
        }
        return STATUS_SUCCESS;
    };
}

Devices::Devices() {
    driver_ = sim::io::loadDriver("fakecontrol" + std::to_string(g_instance++), Entry);
    EXPECT_NE(driver_, nullptr);
}

// The devices have to go before the driver whose Dispatch serves them.
Devices::~Devices() {
    removeAll();
    if (driver_ != nullptr)
        sim::io::unloadDriver(driver_);
}

int Devices::add(const GUID& interfaceClass, Handler handler) {
    auto* record = new Record;
    record->handler = std::move(handler);
    record->pdo = sim::io::createDevice(driver_, sizeof(Extension));
    // Must be set before the interface is enabled: Dispatch follows this pointer from the first
    // open on.
    static_cast<Extension*>(record->pdo->DeviceExtension)->record = record;
    const int index = static_cast<int>(devices_.size());
    // The device needs its node before an interface can be registered for it. Instance numbers are
    // the index plus one, so device 0 is FAKE\CONTROL\1.
    sim::io::assignDeviceNode(record->pdo, "FAKE\\CONTROL\\" + std::to_string(index + 1));
    EXPECT_EQ(IoRegisterDeviceInterface(record->pdo, &interfaceClass, nullptr, &record->link),
              STATUS_SUCCESS);
    EXPECT_EQ(IoSetDeviceInterfaceState(&record->link, TRUE), STATUS_SUCCESS);
    record->enabled = true;
    devices_.push_back(record);
    return index;
}

void Devices::setHandler(int device, Handler handler) {
    std::lock_guard lock(devices_.at(device)->lock);
    devices_.at(device)->handler = std::move(handler);
}

void Devices::setCreateStatus(int device, NTSTATUS status) {
    std::lock_guard lock(devices_.at(device)->lock);
    devices_.at(device)->createStatus = status;
}

void Devices::disable(int device) {
    Record* r = devices_.at(device);
    // The flag makes repeated calls harmless, as when a test disables a device and removeAll does
    // so again.
    if (r->enabled) {
        EXPECT_EQ(IoSetDeviceInterfaceState(&r->link, FALSE), STATUS_SUCCESS);
    }
    r->enabled = false;
}

std::u16string Devices::widePath(int device) const {
    const UNICODE_STRING& link = devices_.at(device)->link;
    std::u16string name(link.Buffer, link.Length / sizeof(WCHAR)); // "\??\..."
    return u"\\\\?\\" + name.substr(4);
}

std::string Devices::path(int device) const {
    const std::u16string wide = widePath(device);
    return platform::utf16::ToUtf8(wide.data(), wide.size());
}

std::vector<Seen> Devices::seen(int device) const {
    // Answers a copy made under the lock; later requests do not show up in it.
    std::lock_guard lock(devices_.at(device)->lock);
    return devices_.at(device)->seen;
}

std::vector<UCHAR> Devices::majors(int device) const {
    std::vector<UCHAR> out;
    for (const Seen& s : seen(device))
        out.push_back(s.major);
    return out;
}

void Devices::clearSeen(int device) {
    std::lock_guard lock(devices_.at(device)->lock);
    devices_.at(device)->seen.clear();
}

void Devices::removeAll() {
    for (int i = 0; i < static_cast<int>(devices_.size()); ++i) {
        disable(i);
        Record* r = devices_[i];
        // The link string was allocated by the registration and is needed by disable, so it is
        // freed only now.
        RtlFreeUnicodeString(&r->link);
        platform::devif::DeviceRemoved(r->pdo); // as Plug and Play does when it removes a stack
        IoDeleteDevice(r->pdo);
        // Last, because the device's extension points to the record until the device is deleted.
        delete r;
    }
    devices_.clear();
}

} // namespace fakedev
