// Dispatch of the device requests: the control code, the function device's state and the block's size
// are checked here; the group handlers (request_device.cpp, request_stream.cpp, request_settings.cpp)
// do the commands. Also the two helpers the handlers and the kernel link share.
#include "usbdriver/device_requests.h"

#include "common/control_interface.h"
#include "usbdriver/engine_channels.h"
#include "usbdriver/engine_control.h"
#include "usbdriver/engine_settings.h"
#include "usbdriver/fdo_extension.h"
#include "usbdriver/shared_fields.h"

// Every path completes the request here and nothing is passed down. A request that gets past the
// checks runs its group handler to the end in this call, and the handler's status becomes both the
// request's status and the return value.
NTSTATUS DispatchDeviceControl(PDEVICE_OBJECT device, PIRP irp) {
    UsbFdoExtension* ext = FdoExtension(device);
    NTSTATUS status = ext != nullptr ? AcquireRemoveLock(&ext->removeLock) : STATUS_INVALID_DEVICE_REQUEST;
    if (!NT_SUCCESS(status)) {
        irp->IoStatus.Status = status;
        irp->IoStatus.Information = 0;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return status;
    }

    const PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    const ULONG inLength = stack->Parameters.DeviceIoControl.InputBufferLength;
    const ULONG outLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
    ULONG_PTR information = 0;
    // The state is read only once the remove lock is held, and the lock is kept until the request
    // has been completed, so the extension and the device record stay in use under it throughout.
    if (code != IOCTL_DEVICE_REQUEST || LoadAcquire(ext->pnpState) != FDO_STARTED) {
        status = STATUS_INVALID_DEVICE_REQUEST;
    } else if (inLength < DEVICE_REQUEST_SIZE || outLength < DEVICE_REQUEST_SIZE ||
               irp->AssociatedIrp.SystemBuffer == nullptr) {
        status = STATUS_INVALID_PARAMETER;
    } else {
        status = DispatchDeviceRequest(ext->deviceCore,
                                       static_cast<DeviceRequest*>(irp->AssociatedIrp.SystemBuffer));
        information = outLength;
    }

    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    // After completion the request may no longer be touched, so the return below uses the local
    // status.
    ReleaseRemoveLock(&ext->removeLock);
    return status;
}

NTSTATUS DispatchDeviceRequest(DeviceCore* core, DeviceRequest* request) {
    NTSTATUS status = STATUS_INVALID_PARAMETER;
    // The handlers' helpers rely on this test: they take the control lock through core->engine
    // without checking it again.
    if (core != nullptr && core->engine != nullptr) {
        switch (request->group) {
        case REQ_GROUP_DEVICE:
            status = HandleDeviceGroup(core, request);
            break;
        case REQ_GROUP_STREAM:
            status = HandleStreamGroup(core, request);
            break;
        case REQ_GROUP_SETTINGS:
            status = HandleSettingsGroup(core, request);
            break;
        default:
            break;
        }
    }
    return status;
}

NTSTATUS RegisterClientEvent(DeviceCore* core, ClientEventSlot slot, ULONGLONG handle) {
    // The guard spans the whole call, so the owner check and the exchange of event and owner are
    // one step against other requests and cleanup. A zero handle empties the slot, provided no
    // other process owns it.
    EngineControlGuard guard(core->engine);
    return SetClientEvent(core, slot, reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(handle)));
}

NTSTATUS MapStatusViewRequest(DeviceCore* core, StatusViewKind kind, DeviceRequest* request) {
    ULONGLONG address = RequestU64(*request, REQ_AT_VIEW_ADDRESS);
    ULONGLONG token = RequestU64(*request, REQ_AT_VIEW_TOKEN);
    EngineControlGuard guard(core->engine);
    const NTSTATUS status =
        MapStatusBlockView(core, kind, RequestU32(*request, REQ_AT_VIEW_OPERATION), &address, &token);
    // Both fields are written back whatever the status; the locals began with the sender's values,
    // so what the mapping leaves alone returns unchanged.
    SetRequestU64(*request, REQ_AT_VIEW_ADDRESS, address);
    SetRequestU64(*request, REQ_AT_VIEW_TOKEN, token);
    return status;
}

void StartOrStopWhenIdle(StreamEngine* engine, ULONG flag) {
    // The caller's lock keeps a channel from opening between this test and the restart. Cleanup
    // passes 0 after closing its ASIO channels, so another client's open channel keeps the streams
    // running.
    if (AnyChannelActive(engine) == 0 && (flag == 0 || flag == 1))
        RestartStreamingLocked(engine, flag);
}

ULONG QueryStreamActive(const StreamEngine* engine, LONG kind, LONG direction) {
    // One negative argument is enough, and the other is then ignored: kind 2 with direction -1
    // still scans all kinds, and answers 1 if kind 0 has an active channel.
    if (kind < 0 || direction < 0) {
        for (ULONG k = 0; k < STREAM_KIND_COUNT; ++k) {
            for (ULONG d = 0; d < DIRECTION_COUNT; ++d) {
                if (IsChannelActive(engine, k, d, 0) != 0 || IsChannelActive(engine, k, d, 1) != 0)
                    return 1 + k;
            }
        }
        return 0;
    }
    const auto k = static_cast<ULONG>(kind);
    const auto d = static_cast<ULONG>(direction);
    // Values past the last kind or direction need no check here, since IsChannelActive answers 0
    // for them.
    return IsChannelActive(engine, k, d, 0) != 0 || IsChannelActive(engine, k, d, 1) != 0 ? 1 : 0;
}
