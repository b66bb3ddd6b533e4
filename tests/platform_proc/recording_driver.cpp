/*
 * One dispatch routine serves every major function: it copies the configured answer, logs the
 * request and completes it, at once or from a DPC. The log and the settings are shared between the
 * test and the threads sending requests, so they are accessed under g_lock. Loading the driver
 * resets them, so a test configures its answers after load().
 */
#include "tests/platform_proc/recording_driver.h"

#include "platform/kernel/ke.h"
#include "platform/kernel/process.h"
#include "platform/sim/io.h"

#include <cstring>

namespace recording {
namespace {

std::mutex g_lock; // guards everything below
std::vector<Seen> g_seen;
ControlAnswer g_answer;
NTSTATUS g_createStatus = STATUS_SUCCESS;

struct Deferred {
    KDPC dpc;
    PIRP irp;
};
// Static because the DPC runs on it after Dispatch may have returned; it has room for one deferred
// request at a time.
Deferred g_deferred;

void CompleteLater(PKDPC, PVOID context, PVOID, PVOID) {
    IoCompleteRequest(static_cast<Deferred*>(context)->irp, IO_NO_INCREMENT);
}

NTSTATUS Dispatch(PDEVICE_OBJECT, PIRP irp) {
    PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
    Seen s{location->MajorFunction,
           PsGetCurrentProcess(),
           KeGetCurrentIrql(),
           irp->RequestorMode,
           std::this_thread::get_id(),
           location->FileObject,
           0,
           0,
           0,
           {}};
    ControlAnswer answer;
    NTSTATUS status = STATUS_SUCCESS;
    {
        std::lock_guard lock(g_lock);
        // Copied so that the lock is not held while the buffer is filled or the request completed.
        answer = g_answer;
        if (s.major == IRP_MJ_CREATE)
            status = g_createStatus;
    }
    if (s.major == IRP_MJ_DEVICE_CONTROL) {
        s.ioControlCode = location->Parameters.DeviceIoControl.IoControlCode;
        s.inputLength = location->Parameters.DeviceIoControl.InputBufferLength;
        s.outputLength = location->Parameters.DeviceIoControl.OutputBufferLength;
        auto* buffer = static_cast<std::uint8_t*>(irp->AssociatedIrp.SystemBuffer);
        // Input and output share one system buffer, sized for the larger: with 8 bytes in and 72
        // out, 72 are saved and 72 filled.
        const ULONG bytes = s.inputLength > s.outputLength ? s.inputLength : s.outputLength;
        if (buffer) {
            // Must precede the fill, which overwrites the input.
            s.systemBuffer.assign(buffer, buffer + bytes);
            std::memset(buffer, answer.fill, s.outputLength);
        }
        status = answer.status;
        irp->IoStatus.Information = answer.information;
    }
    {
        // Logged before completion, so a caller whose request has finished finds it in seen().
        std::lock_guard lock(g_lock);
        g_seen.push_back(std::move(s));
    }
    irp->IoStatus.Status = status;
    if (location->MajorFunction == IRP_MJ_DEVICE_CONTROL && answer.completeFromDpc) {
        // Marked pending before the DPC is queued, since the DPC may complete the request at any
        // moment and it must not be touched after that.
        IoMarkIrpPending(irp);
        g_deferred.irp = irp;
        KeInitializeDpc(&g_deferred.dpc, &CompleteLater, &g_deferred);
        KeInsertQueueDpc(&g_deferred.dpc, nullptr, nullptr);
        return STATUS_PENDING;
    }
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS Entry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    for (auto& routine : driver->MajorFunction)
        routine = &Dispatch;
    return STATUS_SUCCESS;
}

} // namespace

PDRIVER_OBJECT load() {
    {
        std::lock_guard lock(g_lock);
        g_seen.clear();
        g_answer = ControlAnswer{};
        g_createStatus = STATUS_SUCCESS;
    }
    return sim::io::loadDriver("Recording", &Entry);
}

void setControlAnswer(const ControlAnswer& answer) {
    std::lock_guard lock(g_lock);
    g_answer = answer;
}

void setCreateStatus(NTSTATUS status) {
    std::lock_guard lock(g_lock);
    g_createStatus = status;
}

std::vector<Seen> seen() {
    std::lock_guard lock(g_lock);
    return g_seen;
}

std::vector<UCHAR> majors() {
    std::vector<UCHAR> out;
    // Takes the lock inside seen(); holding it here as well would deadlock, as std::mutex is not
    // recursive.
    for (const Seen& s : seen())
        out.push_back(s.major);
    return out;
}

} // namespace recording
