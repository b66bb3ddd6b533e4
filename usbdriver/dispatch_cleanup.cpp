// Cleanup of the function device: the last handle of a process to the device is closed (the process
// may be exiting, even in the middle of streaming). What the process holds is withdrawn in its own
// context, in an order that leaves no completion using freed memory: its sample blocks leave the table,
// every engine entry pointing into them is cleared under the side's lock, its ASIO channels close (the
// streams stop when nothing else is active, as a stop request would), its status views are withdrawn
// and its client events released, and only then are its blocks freed. PASSIVE_LEVEL, in the closing process.
#include "platform/kernel/ob.h"
#include "platform/kernel/process.h"
#include "usbdriver/device_core.h"
#include "usbdriver/device_requests.h"
#include "usbdriver/engine_channels.h"
#include "usbdriver/engine_control.h"
#include "usbdriver/fdo_extension.h"

namespace {

// Closes the ASIO channels when process opened them. Control lock held.
void CloseAsioChannelsOf(DeviceCore* core, PEPROCESS process) {
    if (core->asioChannelOwner != process)
        return;
    StreamEngine* engine = core->engine;
    for (ULONG direction = 0; direction < DIRECTION_COUNT; ++direction)
        for (ULONG channel = 0; channel < CHANNELS_PER_KIND; ++channel)
            if (IsChannelActive(engine, ASIO, direction, channel) != 0)
                SetChannelActiveLocked(engine, ASIO, direction, channel, 0);
    StartOrStopWhenIdle(engine, 0);
    ObDereferenceObject(core->asioChannelOwner);
    core->asioChannelOwner = nullptr;
}

void WithdrawProcess(DeviceCore* core, PEPROCESS process) {
    SharedBlock* blocks[SHARED_BLOCK_SLOTS] = {};
    ULONG count = 0;
    while (count < SHARED_BLOCK_SLOTS && (blocks[count] = RemoveFirstSharedBlockOf(process)) != nullptr)
        ++count;

    if (core != nullptr) {
        StreamEngine* engine = core->engine;
        EngineControlGuard guard(engine);
        for (ULONG i = 0; i < count; ++i)
            WithdrawSharedBlock(blocks[i]);
        CloseAsioChannelsOf(core, process);
        WithdrawStatusViewsOf(core, process);
        ReleaseClientEventsOf(core, process);
        for (ULONG i = 0; i < count; ++i)
            FreeSharedBlock(blocks[i]);
    } else {
        for (ULONG i = 0; i < count; ++i)
            ReleaseSharedBlock(blocks[i]);
    }
}

} // namespace

NTSTATUS DispatchCleanup(PDEVICE_OBJECT device, PIRP irp) {
    UsbFdoExtension* ext = FdoExtension(device);
    if (ext == nullptr) {
        irp->IoStatus.Status = STATUS_SUCCESS;
        irp->IoStatus.Information = 0;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_SUCCESS;
    }
    WithdrawProcess(ext->deviceCore, PsGetCurrentProcess());
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(ext->lowerDevice, irp);
}
