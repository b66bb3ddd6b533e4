// Device I/O from a simulated process: the user-side bridge that the user-mode platform and the tests
// call (internal/user_io.h). Opening a device creates a file object bound to the process and sends
// IRP_MJ_CREATE; a control request copies the caller's input into a system buffer (METHOD_BUFFERED),
// sends IRP_MJ_DEVICE_CONTROL and copies the output back when the status is not an error; closing the
// file's handle sends IRP_MJ_CLEANUP, and the file object's last reference sends IRP_MJ_CLOSE. Every
// request runs in the calling thread at PASSIVE_LEVEL, attached to the process, with RequestorMode
// UserMode, and waits for its completion (a driver may complete it on another thread).
#include "platform/kernel/file_object.h"
#include "platform/kernel/internal/process_state.h"
#include "platform/kernel/internal/user_io.h"
#include "platform/kernel/internal/verifier.h"
#include "platform/kernel/io.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/process.h"
#include "platform/kernel/user_memory.h"

#include <algorithm>
#include <atomic>

namespace platform::process {
namespace {

constexpr SHORT kFileObjectType = 5;
constexpr ULONG kFileTag = PoolTag("File");
constexpr ULONG kSystemBufferTag = PoolTag("IoUb");
constexpr ACCESS_MASK kFileAccess = GENERIC_READ | GENERIC_WRITE;

struct FileBody {
    FILE_OBJECT file;
    bool opened;      // IRP_MJ_CREATE succeeded: a close is owed
    bool callDrivers; // false: released at machine shutdown without telling the driver
};

void DestroyFile(void* body);
const ob::ObjectType kFileType{"File", &DestroyFile};

// The completion of one request. Shared by the waiting sender and the completion routine, which may run
// on another thread; whichever of the two finishes last frees it.
struct Completion {
    std::atomic<int> holders{2};
    KEVENT done;
};

void Release(Completion* c) {
    if (c->holders.fetch_sub(1, std::memory_order_acq_rel) == 1)
        delete c;
}

NTSTATUS OnCompletion(PDEVICE_OBJECT, PIRP, PVOID context) {
    auto* c = static_cast<Completion*>(context);
    KeSetEvent(&c->done, IO_NO_INCREMENT, FALSE);
    Release(c);
    return STATUS_MORE_PROCESSING_REQUIRED; // the IRP goes back to its sender
}

struct Request {
    UCHAR major;
    ULONG ioControlCode = 0;
    ULONG inputLength = 0;
    ULONG outputLength = 0;
    PVOID systemBuffer = nullptr;
    PVOID userBuffer = nullptr;
};

// Sends one request for the file to the device it opened and waits for its completion. Runs attached to
// the file's process at PASSIVE_LEVEL.
IO_STATUS_BLOCK Send(FileBody* f, const Request& r) {
    IO_STATUS_BLOCK result{};
    PDEVICE_OBJECT device = f->file.DeviceObject;
    PIRP irp = IoAllocateIrp(device->StackSize, FALSE);
    if (!irp) {
        result.Status = STATUS_INSUFFICIENT_RESOURCES;
        return result;
    }
    irp->RequestorMode = UserMode;
    irp->Tail.Overlay.OriginalFileObject = &f->file;
    irp->AssociatedIrp.SystemBuffer = r.systemBuffer;
    irp->UserBuffer = r.userBuffer;
    PIO_STACK_LOCATION location = IoGetNextIrpStackLocation(irp);
    location->MajorFunction = r.major;
    location->FileObject = &f->file;
    if (r.major == IRP_MJ_DEVICE_CONTROL) {
        location->Parameters.DeviceIoControl.OutputBufferLength = r.outputLength;
        location->Parameters.DeviceIoControl.InputBufferLength = r.inputLength;
        location->Parameters.DeviceIoControl.IoControlCode = r.ioControlCode;
        location->Parameters.DeviceIoControl.Type3InputBuffer = nullptr;
    }
    auto* completion = new Completion;
    KeInitializeEvent(&completion->done, NotificationEvent, FALSE);
    IoSetCompletionRoutine(irp, &OnCompletion, completion, TRUE, TRUE, TRUE);
    const NTSTATUS answer = IoCallDriver(device, irp);
    if (answer != STATUS_PENDING && !KeReadStateEvent(&completion->done))
        platform::VerifierFail("IoCallDriver",
                               "request 0x%02X to device %p answered 0x%08X without being completed", r.major,
                               static_cast<void*>(device), static_cast<ULONG>(answer));
    KeWaitForSingleObject(&completion->done, Executive, KernelMode, FALSE, nullptr);
    Release(completion);
    result = irp->IoStatus;
    IoFreeIrp(irp);
    return result;
}

// Runs fn attached to process (the request's context).
template <class Fn>
void InProcess(PEPROCESS process, Fn fn) {
    KAPC_STATE state;
    KeStackAttachProcess(process, &state);
    fn();
    KeUnstackDetachProcess(&state);
}

void DestroyFile(void* body) {
    auto* f = static_cast<FileBody*>(body);
    PEPROCESS process = f->file.Process;
    if (f->opened && f->callDrivers) {
        Request close{IRP_MJ_CLOSE};
        InProcess(process, [&] { Send(f, close); });
    }
    ObDereferenceObject(f->file.DeviceObject);
    ObDereferenceObject(process);
}

bool CheckPassive(const char* call) {
    if (KeGetCurrentIrql() == PASSIVE_LEVEL)
        return true;
    platform::VerifierFail(call, "called at IRQL %u (PASSIVE_LEVEL only)", KeGetCurrentIrql());
    return false;
}

} // namespace

const ob::ObjectType* FileObjectType() {
    return &kFileType;
}

void FileHandleClosed(PEPROCESS process, void* file, bool callDrivers) {
    auto* f = static_cast<FileBody*>(file);
    f->callDrivers = callDrivers;
    if (callDrivers) {
        CheckPassive("CloseHandle");
        Request cleanup{IRP_MJ_CLEANUP};
        InProcess(process, [&] { Send(f, cleanup); });
    }
    ObDereferenceObject(file);
}

} // namespace platform::process

using namespace platform::process;

namespace {
OBJECT_TYPE g_fileObjectType{platform::process::FileObjectType()};
POBJECT_TYPE g_fileObjectTypePointer = &g_fileObjectType;
} // namespace

POBJECT_TYPE* IoFileObjectType = &g_fileObjectTypePointer;

namespace platform::process {

NTSTATUS OpenDevice(PEPROCESS process, PDEVICE_OBJECT device, HANDLE* file) {
    *file = nullptr;
    if (!CheckPassive("OpenDevice") || !StateOf(process, "OpenDevice"))
        return STATUS_INVALID_PARAMETER;
    if (Exited(process))
        return STATUS_PROCESS_IS_TERMINATING;
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(device);
    if (!top)
        return STATUS_OBJECT_NAME_NOT_FOUND;
    auto* f = static_cast<FileBody*>(platform::ob::CreateObject(&kFileType, sizeof(FileBody), kFileTag));
    if (!f) {
        ObDereferenceObject(top);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    ObReferenceObject(process);
    f->file.Type = kFileObjectType;
    f->file.Size = sizeof(FILE_OBJECT);
    f->file.DeviceObject = top;
    f->file.Process = process;
    f->callDrivers = true;
    IO_STATUS_BLOCK create{};
    InProcess(process, [&] { create = Send(f, Request{IRP_MJ_CREATE}); });
    if (!NT_SUCCESS(create.Status)) {
        ObDereferenceObject(f); // no cleanup or close after a failed create
        return create.Status;
    }
    f->opened = true;
    const NTSTATUS status = InsertHandle(process, f, kFileAccess, file);
    if (!NT_SUCCESS(status))
        FileHandleClosed(process, f, true); // the process exited meanwhile
    return status;
}

NTSTATUS DeviceIoControl(PEPROCESS process, HANDLE file, std::uint32_t ioControlCode, const void* input,
                         std::uint32_t inLength, void* output, std::uint32_t outLength,
                         std::uint32_t* bytesReturned) {
    if (bytesReturned)
        *bytesReturned = 0;
    if (!CheckPassive("DeviceIoControl") || !StateOf(process, "DeviceIoControl"))
        return STATUS_INVALID_PARAMETER;
    NTSTATUS status = STATUS_SUCCESS;
    InProcess(process, [&] {
        void* object = nullptr;
        status = ReferenceHandle(process, file, &kFileType, &object, nullptr);
        if (!NT_SUCCESS(status))
            return;
        auto* f = static_cast<FileBody*>(object);
        void* systemBuffer = nullptr;
        const std::uint32_t bytes = std::max(inLength, outLength);
        if ((ioControlCode & 3) != METHOD_BUFFERED) {
            status = STATUS_NOT_IMPLEMENTED;
        } else if (!NT_SUCCESS(ProbeForRead(input, inLength, 1)) ||
                   !NT_SUCCESS(ProbeForWrite(output, outLength, 1))) {
            status = STATUS_ACCESS_VIOLATION;
        } else if (bytes != 0 &&
                   !(systemBuffer = ExAllocatePoolWithTag(NonPagedPool, bytes, kSystemBufferTag))) {
            status = STATUS_INSUFFICIENT_RESOURCES;
        } else {
            // Zeroed first, so that no stale kernel data can reach the caller past the input.
            if (systemBuffer)
                std::memset(systemBuffer, 0, bytes);
            status = CopyFromUser(systemBuffer, input, inLength);
        }
        if (NT_SUCCESS(status)) {
            Request control{IRP_MJ_DEVICE_CONTROL, ioControlCode, inLength, outLength, systemBuffer, output};
            const IO_STATUS_BLOCK result = Send(f, control);
            status = result.Status;
            if (!NT_ERROR(status)) {
                const auto back =
                    static_cast<std::uint32_t>(std::min<ULONG_PTR>(result.Information, outLength));
                if (!NT_SUCCESS(CopyToUser(output, systemBuffer, back)))
                    status = STATUS_ACCESS_VIOLATION;
                else if (bytesReturned)
                    *bytesReturned = back;
            }
        }
        if (systemBuffer)
            ExFreePoolWithTag(systemBuffer, kSystemBufferTag);
        ObDereferenceObject(f);
    });
    return status;
}

} // namespace platform::process
