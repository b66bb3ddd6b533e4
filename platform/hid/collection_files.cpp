// The files of a HID collection (hidclass.h): opens with their access and share check, input reports
// kept per open and handed to reads, output reports written to the device, the two control requests.
// Requests arrive at PASSIVE_LEVEL in the caller's thread; input reports arrive from the transport at up
// to DISPATCH_LEVEL. The function device's lock guards the opens, their queues and the pending reads;
// no request is completed with it held.
#include "platform/hid/internal/hid_class.h"
#include "platform/kernel/file_object.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace platform::hid {
namespace {

constexpr USHORT kShareRead = 0x1; // the share mode bits of a create
constexpr USHORT kShareWrite = 0x2;

NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

OpenFile* FileOf(PIRP irp) {
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
    return file != nullptr ? static_cast<OpenFile*>(file->FsContext) : nullptr;
}

// The status of a request that needs the collection started (lock held).
NTSTATUS StateStatus(const HidFdo& fdo) {
    switch (fdo.state) {
    case CollectionState::Started:
        return STATUS_SUCCESS;
    case CollectionState::Gone:
    case CollectionState::Removed:
        return STATUS_DEVICE_NOT_CONNECTED;
    default:
        return STATUS_DEVICE_NOT_READY;
    }
}

// The data access a create asks for. A create without a security context comes from kernel mode and
// may read and write.
void AccessOf(const IO_STACK_LOCATION* s, OpenFile* f) {
    const PIO_SECURITY_CONTEXT context = s->Parameters.Create.SecurityContext;
    const ACCESS_MASK a = context != nullptr ? context->DesiredAccess : GENERIC_READ | GENERIC_WRITE;
    f->read = (a & (GENERIC_READ | GENERIC_ALL | FILE_READ_DATA)) != 0;
    f->write = (a & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA)) != 0;
    f->shareRead = (s->Parameters.Create.ShareAccess & kShareRead) != 0;
    f->shareWrite = (s->Parameters.Create.ShareAccess & kShareWrite) != 0;
}

// Whether the open's data access and share mode agree with every other data open (lock held). An open
// without data access (a query) takes no part.
bool SharingAllows(const HidFdo& fdo, const OpenFile& f) {
    if (!f.read && !f.write)
        return true;
    for (const OpenFile* o : fdo.files) {
        if (!o->read && !o->write)
            continue;
        if ((f.read && !o->shareRead) || (f.write && !o->shareWrite) || (o->read && !f.shareRead) ||
            (o->write && !f.shareWrite))
            return false;
    }
    return true;
}

// The oldest pending read of the open whose cancel routine this side takes (lock held); a read whose
// routine is running already stays for its cancel routine to find.
PIRP TakeRead(OpenFile& f) {
    for (auto it = f.reads.begin(); it != f.reads.end(); ++it) {
        if (IoSetCancelRoutine(*it, nullptr) != nullptr) {
            PIRP irp = *it;
            f.reads.erase(it);
            return irp;
        }
    }
    return nullptr;
}

// Copies one report into a read's buffer; answers the bytes.
ULONG FillRead(PIRP irp, const UCHAR* report, ULONG length) {
    const ULONG room = IoGetCurrentIrpStackLocation(irp)->Parameters.Read.Length;
    const ULONG n = std::min(room, length);
    std::memcpy(irp->AssociatedIrp.SystemBuffer, report, n);
    return n;
}

// <= DISPATCH_LEVEL, with the cancel spin lock held on entry.
void CancelRead(PDEVICE_OBJECT device, PIRP irp) {
    IoReleaseCancelSpinLock(irp->CancelIrql);
    HidFdo& fdo = *FdoOf(device);
    bool found = false;
    {
        std::lock_guard<std::mutex> guard(fdo.lock);
        if (OpenFile* f = FileOf(irp)) {
            auto it = std::find(f->reads.begin(), f->reads.end(), irp);
            found = it != f->reads.end();
            if (found)
                f->reads.erase(it);
        }
    }
    if (found)
        Complete(irp, STATUS_CANCELLED);
}

// A request that reaches the device counts as busy, so that the removal waits for it.
NTSTATUS Enter(HidFdo& fdo) {
    std::lock_guard<std::mutex> guard(fdo.lock);
    const NTSTATUS status = StateStatus(fdo);
    if (NT_SUCCESS(status))
        ++fdo.busy;
    return status;
}

void Leave(HidFdo& fdo) {
    std::lock_guard<std::mutex> guard(fdo.lock);
    if (--fdo.busy == 0)
        fdo.idle.notify_all();
}

} // namespace

NTSTATUS DispatchCreate(PDEVICE_OBJECT device, PIRP irp) {
    HidFdo& fdo = *FdoOf(device);
    PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
    auto* f = new (std::nothrow) OpenFile;
    if (f == nullptr || s->FileObject == nullptr) {
        delete f;
        return Complete(irp, f == nullptr ? STATUS_INSUFFICIENT_RESOURCES : STATUS_INVALID_PARAMETER);
    }
    AccessOf(s, f);
    NTSTATUS status = STATUS_SUCCESS;
    {
        std::lock_guard<std::mutex> guard(fdo.lock);
        const bool query = !f->read && !f->write;
        const bool refused = (query && fdo.faults.queryOpenFails) || (f->read && fdo.faults.readOpenFails) ||
                             (f->write && fdo.faults.writeOpenFails);
        status = StateStatus(fdo);
        if (NT_SUCCESS(status) && refused)
            status = STATUS_ACCESS_DENIED;
        else if (NT_SUCCESS(status) && !SharingAllows(fdo, *f))
            status = STATUS_SHARING_VIOLATION;
        if (NT_SUCCESS(status)) {
            fdo.files.push_back(f);
            s->FileObject->FsContext = f;
        }
    }
    if (!NT_SUCCESS(status))
        delete f;
    return Complete(irp, status);
}

NTSTATUS DispatchCleanup(PDEVICE_OBJECT device, PIRP irp) {
    HidFdo& fdo = *FdoOf(device);
    std::vector<PIRP> cancelled;
    {
        std::lock_guard<std::mutex> guard(fdo.lock);
        if (OpenFile* f = FileOf(irp))
            while (PIRP read = TakeRead(*f))
                cancelled.push_back(read);
    }
    for (PIRP read : cancelled)
        Complete(read, STATUS_CANCELLED);
    return Complete(irp, STATUS_SUCCESS);
}

NTSTATUS DispatchClose(PDEVICE_OBJECT device, PIRP irp) {
    HidFdo& fdo = *FdoOf(device);
    OpenFile* f = FileOf(irp);
    {
        std::lock_guard<std::mutex> guard(fdo.lock);
        fdo.files.erase(std::remove(fdo.files.begin(), fdo.files.end(), f), fdo.files.end());
    }
    delete f;
    Complete(irp, STATUS_SUCCESS);
    DestroyIfDone(fdo);
    return STATUS_SUCCESS;
}

NTSTATUS DispatchRead(PDEVICE_OBJECT device, PIRP irp) {
    HidFdo& fdo = *FdoOf(device);
    OpenFile* f = FileOf(irp);
    const ULONG length = IoGetCurrentIrpStackLocation(irp)->Parameters.Read.Length;
    std::unique_lock<std::mutex> guard(fdo.lock);
    NTSTATUS status = f == nullptr || !f->read ? STATUS_ACCESS_DENIED : StateStatus(fdo);
    if (NT_SUCCESS(status) &&
        (length < fdo.caps.InputReportByteLength || fdo.caps.InputReportByteLength == 0 ||
         irp->AssociatedIrp.SystemBuffer == nullptr))
        status = STATUS_INVALID_BUFFER_SIZE;
    if (!NT_SUCCESS(status)) {
        guard.unlock();
        return Complete(irp, status);
    }
    if (!f->reports.empty()) {
        const std::vector<UCHAR> report = std::move(f->reports.front());
        f->reports.pop_front();
        guard.unlock();
        return Complete(irp, STATUS_SUCCESS, FillRead(irp, report.data(), static_cast<ULONG>(report.size())));
    }
    IoMarkIrpPending(irp);
    f->reads.push_back(irp);
    IoSetCancelRoutine(irp, CancelRead);
    if (std::atomic_ref<BOOLEAN>(irp->Cancel).load(std::memory_order_acquire) &&
        IoSetCancelRoutine(irp, nullptr) != nullptr) {
        f->reads.pop_back(); // cancelled before the routine was set
        guard.unlock();
        Complete(irp, STATUS_CANCELLED);
    }
    return STATUS_PENDING;
}

NTSTATUS DispatchWrite(PDEVICE_OBJECT device, PIRP irp) {
    HidFdo& fdo = *FdoOf(device);
    OpenFile* f = FileOf(irp);
    const ULONG length = IoGetCurrentIrpStackLocation(irp)->Parameters.Write.Length;
    const auto* report = static_cast<const UCHAR*>(irp->AssociatedIrp.SystemBuffer);
    if (f == nullptr || !f->write)
        return Complete(irp, STATUS_ACCESS_DENIED);
    NTSTATUS status = Enter(fdo);
    if (!NT_SUCCESS(status))
        return Complete(irp, status);
    bool fails = false;
    {
        std::lock_guard<std::mutex> guard(fdo.lock);
        fails = fdo.faults.writesFail;
    }
    if (length != fdo.caps.OutputReportByteLength || length == 0 || report == nullptr)
        status = STATUS_INVALID_BUFFER_SIZE;
    else if (fails)
        status = STATUS_UNSUCCESSFUL;
    else
        status = fdo.transport->WriteReport(fdo, report, length);
    Leave(fdo);
    return Complete(irp, status, NT_SUCCESS(status) ? length : 0);
}

NTSTATUS DispatchControl(PDEVICE_OBJECT device, PIRP irp) {
    HidFdo& fdo = *FdoOf(device);
    PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
    const ULONG out = s->Parameters.DeviceIoControl.OutputBufferLength;
    void* buffer = irp->AssociatedIrp.SystemBuffer;
    ULONG_PTR information = 0;
    std::unique_lock<std::mutex> guard(fdo.lock);
    NTSTATUS status = StateStatus(fdo);
    if (NT_SUCCESS(status)) {
        switch (s->Parameters.DeviceIoControl.IoControlCode) {
        case IOCTL_HID_GET_COLLECTION_INFORMATION:
            if (fdo.faults.attributesFail) {
                status = STATUS_UNSUCCESSFUL;
            } else if (out < sizeof(HID_COLLECTION_INFORMATION) || buffer == nullptr) {
                status = STATUS_INVALID_BUFFER_SIZE;
            } else {
                HID_COLLECTION_INFORMATION info{};
                info.DescriptorSize = sizeof(HID_PREPARSED_COLLECTION);
                info.Polled = FALSE;
                info.VendorID = fdo.vendorId;
                info.ProductID = fdo.productId;
                info.VersionNumber = fdo.version;
                std::memcpy(buffer, &info, sizeof info);
                information = sizeof info;
            }
            break;
        case IOCTL_HID_GET_COLLECTION_DESCRIPTOR:
            if (out < sizeof(HID_PREPARSED_COLLECTION) || buffer == nullptr) {
                status = STATUS_INVALID_BUFFER_SIZE;
            } else {
                std::memcpy(buffer, &fdo.caps, sizeof fdo.caps);
                information = sizeof fdo.caps;
            }
            break;
        default:
            status = STATUS_INVALID_DEVICE_REQUEST;
            break;
        }
    }
    guard.unlock();
    return Complete(irp, status, information);
}

void DeliverInputReport(HidFdo& fdo, const UCHAR* report, ULONG length) {
    struct Done {
        PIRP irp;
        ULONG bytes;
    };
    std::vector<Done> done;
    {
        std::lock_guard<std::mutex> guard(fdo.lock);
        if (fdo.state != CollectionState::Started || fdo.caps.InputReportByteLength == 0)
            return;
        // Every report is as long as the collection's input report: a short one is padded with zeros.
        std::vector<UCHAR> padded(fdo.caps.InputReportByteLength, 0);
        std::memcpy(padded.data(), report, std::min<std::size_t>(length, padded.size()));
        for (OpenFile* f : fdo.files) {
            if (!f->read)
                continue;
            if (PIRP irp = TakeRead(*f)) {
                done.push_back({irp, FillRead(irp, padded.data(), static_cast<ULONG>(padded.size()))});
            } else {
                if (f->reports.size() == kInputReportsKept)
                    f->reports.pop_front();
                f->reports.push_back(padded);
            }
        }
    }
    for (const Done& d : done)
        Complete(d.irp, STATUS_SUCCESS, d.bytes);
}

void FailPendingReads(HidFdo& fdo, NTSTATUS status) {
    std::vector<PIRP> failed;
    {
        std::lock_guard<std::mutex> guard(fdo.lock);
        for (OpenFile* f : fdo.files)
            while (PIRP irp = TakeRead(*f))
                failed.push_back(irp);
    }
    for (PIRP irp : failed)
        Complete(irp, status);
}

void DestroyIfDone(HidFdo& fdo) {
    std::unique_ptr<Transport> transport;
    {
        std::lock_guard<std::mutex> guard(fdo.lock);
        if (fdo.state != CollectionState::Removed || !fdo.files.empty())
            return;
        // What the members hold goes; the lock stays with the device object's memory, since a late
        // close of another open may be waiting for it.
        transport = std::move(fdo.transport);
        std::vector<UCHAR>().swap(fdo.reportDescriptor);
        std::u16string().swap(fdo.path);
        std::vector<OpenFile*>().swap(fdo.files);
    }
}

} // namespace platform::hid
