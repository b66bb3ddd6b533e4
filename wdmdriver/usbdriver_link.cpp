// wdmdriver's side of the kernel link (usbdriver_link.h).
#include "wdmdriver/usbdriver_link.h"

#include "common/control_interface.h"
#include "platform/kernel/ke.h"
#include "wdmdriver/wave_miniport.h"

#include <cstring>

namespace {

// Obtains the link record by a plug and play query, gives it back, and turns each typed call into
// a code and a parameter block for the link's dispatch routine. Commands go through Send, which
// does nothing without a dispatch routine, so a result member must hold its no-link answer before
// the call. The blocks live on the caller's stack and are read back as soon as Send returns.
void Send(const LinkTarget& link, ULONG code, UsbLinkParams* params) {
    if (link.dispatch != nullptr)
        link.dispatch(link.dispatchContext, code, params);
}

void StreamCommand(const LinkTarget& link, ULONG code, ULONG direction, ULONG pin, ULONG channels) {
    UsbLinkParams p{};
    p.stream = {direction, link.instance, pin, channels};
    Send(link, code, &p);
}

} // namespace

NTSTATUS QueryUsbDriverInterface(PDEVICE_OBJECT adapterDevice, UsbLinkInterface* record) {
    KEVENT event;
    // A notification event stays signalled, so a completion that comes before the wait below is
    // not lost.
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK ioStatus{};
    PIRP irp =
        IoBuildSynchronousFsdRequest(IRP_MJ_PNP, adapterDevice, nullptr, 0, nullptr, &event, &ioStatus);
    if (irp == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    // Plug and play requests must start with this status: if no driver handles the query, it comes
    // back unchanged and reads as a failure.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    irp->RequestorMode = KernelMode;
    // The parameters go into the next stack location, the one the driver called below will see as
    // its current one.
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MinorFunction = IRP_MN_QUERY_INTERFACE;
    next->Parameters.QueryInterface.InterfaceType = &GUID_DEVINTERFACE_CONTROL;
    next->Parameters.QueryInterface.Size = sizeof(UsbLinkInterface);
    next->Parameters.QueryInterface.Version = USB_LINK_VERSION;
    next->Parameters.QueryInterface.Interface = reinterpret_cast<PINTERFACE>(record);
    next->Parameters.QueryInterface.InterfaceSpecificData = nullptr;
    // The I/O manager frees this request when it completes, so irp must not be touched after the
    // call.
    NTSTATUS status = IofCallDriver(adapterDevice, irp);
    // The event and the status block are on this stack, so the function cannot return while the
    // request is pending. The final status is then in ioStatus.
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        status = ioStatus.Status;
    }
    return status;
}

void ReleaseUsbDriverInterface(UsbLinkInterface* record) {
    // The routine and its context are copied out first because the clearing wipes both. By the
    // time the reference is dropped, the record no longer offers the link.
    const PINTERFACE_DEREFERENCE dereference = record->InterfaceDereference;
    PVOID context = record->Context;
    std::memset(record, 0, sizeof *record);
    if (dereference != nullptr)
        dereference(context);
}

void UsbSetNotifyCallback(const LinkTarget& link, ULONG capture, ULONG pin, PVOID context) {
    UsbLinkParams p{};
    // Callback and context are set or cleared together, so a null context also passes a null
    // routine.
    p.setNotifyCallback = {capture, link.instance, pin, context != nullptr ? ServiceNotifyCallback : nullptr,
                           context};
    Send(link, LINK_SET_NOTIFY_CALLBACK, &p);
}

void UsbSetCaptureBuffer(const LinkTarget& link, ULONG direction, ULONG pin, ULONG channels, PVOID buffer,
                         ULONG bytes, ULONG stride) {
    UsbLinkParams p{};
    p.setClientBuffer = {direction, link.instance, pin, channels, buffer, bytes, stride};
    Send(link, LINK_SET_CLIENT_BUFFER, &p);
}

void UsbAttachRingBuffer(const LinkTarget& link, ULONG direction, ULONG pin, ULONG channels,
                         WdmAudioRingBuffer* ring, ULONG ringChannels) {
    UsbLinkParams p{};
    p.attachRing = {direction, link.instance, pin, channels, ring, ringChannels};
    Send(link, LINK_ATTACH_RING, &p);
}

void UsbStartStream(const LinkTarget& link, ULONG direction, ULONG pin, ULONG channels) {
    StreamCommand(link, LINK_START_STREAM, direction, pin, channels);
}

void UsbStopStream(const LinkTarget& link, ULONG direction, ULONG pin, ULONG channels) {
    StreamCommand(link, LINK_STOP_STREAM, direction, pin, channels);
}

NTSTATUS UsbSetStreamFormat(const LinkTarget& link, ULONG rate, ULONG channels, ULONG bits, ULONG nonPcm,
                            ULONG capture) {
    UsbLinkParams p{};
    // The last member, the result, starts at 0, so without a link this answers STATUS_SUCCESS.
    p.setFormat = {link.instance, rate, channels, bits, nonPcm, capture, 0};
    Send(link, LINK_SET_FORMAT, &p);
    return static_cast<NTSTATUS>(p.setFormat.result);
}

ULONG UsbGetSampleRate(const LinkTarget& link, ULONG fallback) {
    UsbLinkParams p{};
    // The fallback is passed twice: as the command's argument and as the preset result, which
    // stands if nothing is dispatched.
    p.getSampleRate = {fallback, fallback};
    Send(link, LINK_GET_SAMPLE_RATE, &p);
    return p.getSampleRate.result;
}

ULONG UsbGetBufferFrames(const LinkTarget& link) {
    UsbLinkParams p{};
    Send(link, LINK_GET_BUFFER_FRAMES, &p);
    return p.single.result;
}

ULONG UsbQueryStreamBusy(const LinkTarget& link, LONG kind, LONG direction) {
    UsbLinkParams p{};
    p.queryStreamActive = {kind, direction, 0};
    Send(link, LINK_QUERY_STREAM_ACTIVE, &p);
    return p.queryStreamActive.result;
}
