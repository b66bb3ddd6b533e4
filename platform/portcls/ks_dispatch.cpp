// The file dispatch of adapter devices (internal/ks_front.h): filters opened by a subdevice's name,
// pins created relative to a filter, their cleanup and close, and the control requests of
// platform/portcls/ks_requests.h; and the port's share of the front end (requests inside the miniport,
// teardown).
#include "platform/kernel/file_object.h"
#include "platform/kernel/internal/machine_hooks.h"
#include "platform/portcls/internal/accounting.h"
#include "platform/portcls/internal/adapter_device.h"
#include "platform/portcls/internal/ks_objects.h"

#include <atomic>

namespace platform::portcls {
namespace {

// Turns create, cleanup, close and control requests into work on filters and pins. A create
// without a related file opens a filter, and one relative to a filter file makes a pin. Either is
// stored in FsContext with its kind in FsContext2, which PinOf and FilterOf test before a later
// request uses it. Pin creation and control requests run between EnterKsRequest and
// LeaveKsRequest, so that CloseKsOf can shut the port, wait for those inside and then close the
// remaining pins. A filter file holds a port reference and a pin file a pin reference, both
// dropped at close.
std::atomic<bool> g_matchFormats{true};

// The initializer runs for its side effect, during static initialization. The hook it registers
// puts format matching back on.
const bool g_registered = [] {
    platform::RegisterMachineHook(
        {"Port Class format matching", 421, [] { g_matchFormats = true; }, nullptr});
    return true;
}();

// Returns the status from its own parameter, because the request may no longer be touched once
// IoCompleteRequest has it.
NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// The kind is tested before the cast, so a pin's file, an unmarked file and a null file give null
// here.
KsFilter* FilterOf(PFILE_OBJECT file) {
    return file != nullptr && file->FsContext2 == kFilterFile ? static_cast<KsFilter*>(file->FsContext)
                                                              : nullptr;
}

KsPin* PinOf(PFILE_OBJECT file) {
    return file != nullptr && file->FsContext2 == kPinFile ? static_cast<KsPin*>(file->FsContext) : nullptr;
}

// A filter for the subdevice named by the file name ("\" and the name).
NTSTATUS OpenFilter(AdapterDevice* adapter, PFILE_OBJECT file) {
    const UNICODE_STRING& name = file->FileName;
    const ULONG chars = name.Length / sizeof(WCHAR);
    // The length counts the backslash, so a name of exactly PC_SUBDEVICE_NAME_CHARS characters
    // still passes and a lone backslash does not.
    if (name.Buffer == nullptr || chars < 2 || chars > PC_SUBDEVICE_NAME_CHARS + 1 || name.Buffer[0] != u'\\')
        return STATUS_OBJECT_NAME_NOT_FOUND;
    WCHAR subdevice[PC_SUBDEVICE_NAME_CHARS + 1];
    for (ULONG i = 1; i < chars; ++i) {
        if (name.Buffer[i] == 0)
            return STATUS_OBJECT_NAME_NOT_FOUND; // a name, not a name and bytes after it
        subdevice[i - 1] = name.Buffer[i];
    }
    // For "\Wave" chars is 5: positions 1 to 4 went to 0 to 3, and the terminator goes to 4. The
    // longest name puts it in the array's last element.
    subdevice[chars - 1] = 0;
    ULONG index = 0;
    // The port comes back with a reference. Failures below give it back; on success the filter
    // keeps it until DispatchKsClose.
    PortBase* port = ReferenceSubdevice(adapter, subdevice, &index);
    if (port == nullptr)
        return STATUS_OBJECT_NAME_NOT_FOUND;
    // Entered and left at once, as a test that the port still takes requests. What keeps the
    // port's memory afterwards is the reference, not the request count.
    if (!EnterKsRequest(port)) {
        port->ReleaseObject();
        return STATUS_DEVICE_REMOVED;
    }
    LeaveKsRequest(port);
    auto* filter =
        static_cast<KsFilter*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(KsFilter), KS_FILTER_TAG));
    if (filter == nullptr) {
        port->ReleaseObject();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The filter's per-pin stream counts start at 0 through this.
    RtlZeroMemory(filter, sizeof(KsFilter));
    filter->port = port;
    filter->adapter = adapter;
    filter->subdevice = index;
    // The file is marked only once nothing can fail, so a failed open leaves no pointer behind for
    // PinOf or FilterOf to find.
    file->FsContext = filter;
    file->FsContext2 = kFilterFile;
    CountUp(Counted::Filters);
    return STATUS_SUCCESS;
}

// A pin of filter, from the name KSSTRING_Pin "\" <KSPIN_CONNECT> <KSDATAFORMAT>.
NTSTATUS CreatePin(KsFilter* filter, PFILE_OBJECT file, PDEVICE_OBJECT device) {
    // The array's terminator stands in for the backslash in this count. The comparison below
    // therefore stops one character early, and the last position is tested for the backslash by
    // itself.
    constexpr ULONG prefixChars = sizeof(KSSTRING_Pin) / sizeof(WCHAR); // the name and the backslash
    const UNICODE_STRING& name = file->FileName;
    if (name.Buffer == nullptr || name.Length < prefixChars * sizeof(WCHAR))
        return STATUS_OBJECT_NAME_NOT_FOUND;
    for (ULONG i = 0; i + 1 < prefixChars; ++i)
        if (name.Buffer[i] != KSSTRING_Pin[i])
            return STATUS_OBJECT_NAME_NOT_FOUND;
    if (name.Buffer[prefixChars - 1] != u'\\')
        return STATUS_OBJECT_NAME_NOT_FOUND;
    const auto* binary = reinterpret_cast<const UCHAR*>(name.Buffer + prefixChars);
    const ULONG binaryBytes = name.Length - prefixChars * sizeof(WCHAR);
    if (binaryBytes < sizeof(KSPIN_CONNECT) + sizeof(KSDATAFORMAT))
        return STATUS_INVALID_BUFFER_SIZE;
    // Both structures are copied out because nothing aligns the bytes that follow the name's
    // prefix.
    KSPIN_CONNECT connect;
    RtlCopyMemory(&connect, binary, sizeof connect);
    KSDATAFORMAT head;
    RtlCopyMemory(&head, binary + sizeof connect, sizeof head);
    // The subtraction cannot wrap after the check above. With 82 bytes left after the
    // KSPIN_CONNECT, FormatSize may be 64 (the bare head) to 82, and bytes beyond FormatSize are
    // ignored.
    if (head.FormatSize < sizeof(KSDATAFORMAT) || head.FormatSize > binaryBytes - sizeof connect ||
        head.FormatSize > KS_MAX_FORMAT_BYTES)
        return STATUS_INVALID_BUFFER_SIZE;

    PortBase* port = filter->port;
    const PCFILTER_DESCRIPTOR* description = port->Descriptor();
    // KS_MAX_PINS is also the bound under which the instance properties index their per-pin
    // counts.
    if (connect.PinId >= description->PinCount || connect.PinId >= KS_MAX_PINS)
        return STATUS_INVALID_PARAMETER;
    const PCPIN_DESCRIPTOR& pin = description->Pins[connect.PinId];
    if (port->Kind() != PortKind::WavePci || pin.KsPinDescriptor.Communication != KSPIN_COMMUNICATION_SINK)
        return STATUS_INVALID_DEVICE_REQUEST;
    if (connect.PinToHandle != nullptr)
        return STATUS_NOT_SUPPORTED;
    const KSPIN_DESCRIPTOR& ks = pin.KsPinDescriptor;
    // An empty list in the description stands for identifier 0 of the standard set. A list with
    // entries is taken literally, so the standard identifier must then be in it to be accepted.
    // Flags are not compared.
    auto listed = [](const KSIDENTIFIER& asked, ULONG count, const KSIDENTIFIER* list, const GUID& standard) {
        if (count == 0)
            return asked.Set == standard && asked.Id == 0;
        for (ULONG i = 0; i < count; ++i)
            if (list[i].Set == asked.Set && list[i].Id == asked.Id)
                return true;
        return false;
    };
    if (!listed(connect.Interface, ks.InterfacesCount, ks.Interfaces, KSINTERFACESETID_Standard) ||
        !listed(connect.Medium, ks.MediumsCount, ks.Mediums, KSMEDIUMSETID_Standard))
        return STATUS_NO_MATCH;

    // The format, whole, in pool memory with 8-byte alignment (the miniport reads its records).
    auto* format =
        static_cast<KSDATAFORMAT*>(ExAllocatePoolWithTag(NonPagedPool, head.FormatSize, KS_SHADOW_TAG));
    if (format == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    RtlCopyMemory(format, binary + sizeof connect, head.FormatSize);
    NTSTATUS status = STATUS_SUCCESS;
    // With matching switched off the format goes on to Connect without being compared to the pin's
    // ranges.
    if (MatchFormatsToRanges() && !KsFormatFitsPin(*format, pin))
        status = STATUS_NO_MATCH;
    KsPin* created = nullptr;
    if (NT_SUCCESS(status)) {
        created = Object::New<KsPin>(filter, connect.PinId, &pin, device);
        if (created == nullptr) {
            status = STATUS_INSUFFICIENT_RESOURCES;
        } else {
            // Connect takes over the format whether it succeeds or fails, so the pointer is
            // cleared before the status is looked at. The free below is for a format that never
            // reached Connect.
            status = created->Connect(format);
            format = nullptr; // the pin's now
        }
    }
    if (format != nullptr)
        ExFreePoolWithTag(format, KS_SHADOW_TAG);
    // A pin whose Connect failed loses its creation reference here; on success the same reference
    // passes to the file.
    if (!NT_SUCCESS(status)) {
        if (created != nullptr)
            created->Release();
        return status;
    }
    file->FsContext = created; // the file's reference
    file->FsContext2 = kPinFile;
    return STATUS_SUCCESS;
}

} // namespace

void InitKsShare(KsPortShare* share) {
    RtlZeroMemory(share, sizeof(KsPortShare));
    KeInitializeSpinLock(&share->lock);
    // The event starts signalled because no request is inside, so closing a port that was never
    // used does not wait.
    KeInitializeEvent(&share->requestsDone, NotificationEvent, TRUE);
}

// The gone flag and the count change under one lock: a request is either counted before CloseKsOf
// sets the flag, and waited for, or refused. A caller that gets false must not call
// LeaveKsRequest.
bool EnterKsRequest(PortBase* port) {
    KsPortShare& share = port->ks;
    KIRQL irql;
    KeAcquireSpinLock(&share.lock, &irql);
    const bool entered = !share.gone && port->Adapter() != nullptr;
    if (entered && share.activeRequests++ == 0)
        KeClearEvent(&share.requestsDone);
    KeReleaseSpinLock(&share.lock, irql);
    return entered;
}

void LeaveKsRequest(PortBase* port) {
    KsPortShare& share = port->ks;
    KIRQL irql;
    KeAcquireSpinLock(&share.lock, &irql);
    // Set under the lock, so that a new request cannot enter between the decrement and the signal
    // and find its cleared event set again. With two overlapping requests the count goes 1, 2, 1,
    // 0 and the event is set at the 0.
    if (--share.activeRequests == 0)
        KeSetEvent(&share.requestsDone, IO_NO_INCREMENT, FALSE);
    KeReleaseSpinLock(&share.lock, irql);
}

// The wait has no timeout, so this must run where blocking is allowed and never from inside a
// request on the same port, which would wait for itself.
void CloseKsOf(PortBase* port) {
    KsPortShare& share = port->ks;
    KIRQL irql;
    KeAcquireSpinLock(&share.lock, &irql);
    share.gone = true;
    KeReleaseSpinLock(&share.lock, irql);
    KeWaitForSingleObject(&share.requestsDone, Executive, KernelMode, FALSE, nullptr);
    // Close takes the pin off the list; a reference keeps it while it closes.
    for (;;) {
        // The head is read afresh in each round, and Close runs without the spin lock. No pin can
        // join the list meanwhile, since creation needs EnterKsRequest.
        KeAcquireSpinLock(&share.lock, &irql);
        KsPin* pin = share.pins;
        if (pin != nullptr)
            pin->AddRef();
        KeReleaseSpinLock(&share.lock, irql);
        if (pin == nullptr)
            break;
        pin->Close();
        pin->Release();
    }
}

void SetMatchFormatsToRanges(bool on) {
    g_matchFormats = on;
}

bool MatchFormatsToRanges() {
    return g_matchFormats;
}

NTSTATUS DispatchKsCreate(PDEVICE_OBJECT device, PIRP irp) {
    AdapterDevice* adapter = AdapterOf(device);
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
    if (adapter == nullptr || file == nullptr)
        return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    if (file->RelatedFileObject == nullptr)
        return Complete(irp, OpenFilter(adapter, file));
    KsFilter* filter = FilterOf(file->RelatedFileObject);
    if (filter == nullptr)
        return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    // Held across the whole of CreatePin, so a pin is complete before CloseKsOf walks the list.
    if (!EnterKsRequest(filter->port))
        return Complete(irp, STATUS_DEVICE_REMOVED);
    const NTSTATUS status = CreatePin(filter, file, device);
    LeaveKsRequest(filter->port);
    return Complete(irp, status);
}

// Cleanup arrives when the last handle goes, while queued streaming requests still hold the file.
// The pin closes here because the close request cannot come until those have completed.
NTSTATUS DispatchKsCleanup(PDEVICE_OBJECT, PIRP irp) {
    if (KsPin* pin = PinOf(IoGetCurrentIrpStackLocation(irp)->FileObject))
        pin->Close();
    return Complete(irp, STATUS_SUCCESS);
}

NTSTATUS DispatchKsClose(PDEVICE_OBJECT, PIRP irp) {
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
    if (KsPin* pin = PinOf(file)) {
        pin->Close(); // closed already unless its cleanup never came
        pin->Release();
    } else if (KsFilter* filter = FilterOf(file)) {
        // The port is reached through the filter, so its reference is dropped before the filter's
        // memory is freed.
        filter->port->ReleaseObject();
        ExFreePoolWithTag(filter, KS_FILTER_TAG);
        CountDown(Counted::Filters);
    }
    if (file != nullptr) {
        file->FsContext = nullptr;
        file->FsContext2 = nullptr;
    }
    return Complete(irp, STATUS_SUCCESS);
}

NTSTATUS DispatchKsDeviceControl(PDEVICE_OBJECT, PIRP irp) {
    PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
    KsPin* pin = PinOf(s->FileObject);
    // A pin's handle also answers for its filter, so property requests on it carry both; on a
    // filter's handle pin stays null.
    KsFilter* filter = pin != nullptr ? pin->Filter() : FilterOf(s->FileObject);
    if (filter == nullptr)
        return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    PortBase* port = filter->port;
    if (!EnterKsRequest(port))
        return Complete(irp, STATUS_DEVICE_REMOVED);
    NTSTATUS status = STATUS_INVALID_DEVICE_REQUEST;
    ULONG_PTR information = 0;
    switch (s->Parameters.DeviceIoControl.IoControlCode) {
    case IOCTL_KS_PROPERTY:
        status = KsHandleProperty(port, filter, pin, irp, &information);
        break;
    case IOCTL_KS_ENABLE_EVENT:
        status = KsHandleEnableEvent(port, pin, irp);
        break;
    case IOCTL_KS_WRITE_STREAM:
    case IOCTL_KS_READ_STREAM:
        // A stream request on a filter's handle keeps the initial STATUS_INVALID_DEVICE_REQUEST.
        if (pin != nullptr)
            status = pin->Submit(irp, s->Parameters.DeviceIoControl.IoControlCode == IOCTL_KS_WRITE_STREAM);
        break;
    default:
        break;
    }
    LeaveKsRequest(port);
    // The request may already have been completed by the time Submit returns, so it is not touched
    // again.
    if (status == STATUS_PENDING)
        return status; // the pin completes it
    return Complete(irp, status, information);
}

} // namespace platform::portcls
