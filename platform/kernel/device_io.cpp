// Device I/O from a simulated process: the user-side bridge that the user-mode platform and the tests
// call (contract in internal/user_io.h). Opening a device creates a file object bound to the process and
// sends IRP_MJ_CREATE; reads, writes and control requests move the caller's data as the device's flags
// or the control code's transfer method ask; closing the file's handle sends IRP_MJ_CLEANUP, and the
// file object's last reference sends IRP_MJ_CLOSE.
//
// Every read, write and control request is an IoRequest on the process's list of requests in flight,
// from before it is sent until its results are written: an exit cancels and waits for them, CancelIo
// those of the calling thread. A synchronous request is finished by its sender after the completion
// (with the checked copies, in the process's context); an overlapped one by its completion routine, at
// any IRQL and on any thread, with copies into the ranges checked when it began. Direct I/O gets an MDL
// of a pool copy of the caller's buffer, written back when the request finishes, so that a driver never
// holds the caller's pages.
#include "platform/kernel/file_object.h"
#include "platform/kernel/internal/machine_hooks.h"
#include "platform/kernel/internal/pnp_manager.h"
#include "platform/kernel/internal/pnp_work_thread.h"
#include "platform/kernel/internal/process_state.h"
#include "platform/kernel/internal/process_threads.h"
#include "platform/kernel/internal/user_io.h"
#include "platform/kernel/internal/verifier.h"
#include "platform/kernel/io.h"
#include "platform/kernel/mdl.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/process.h"
#include "platform/kernel/user_memory.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <vector>

namespace platform::process {
namespace {

constexpr SHORT kFileObjectType = 5;
constexpr ULONG kFileTag = PoolTag("File");
constexpr ULONG kSystemBufferTag = PoolTag("IoUb");
constexpr ULONG kNameTag = PoolTag("IoNm");
constexpr ACCESS_MASK kFileAccess = GENERIC_READ | GENERIC_WRITE;
constexpr auto kExitRequestWait = std::chrono::seconds(10); // real time an exit gives cancelled requests

struct FileBody {
    FILE_OBJECT file;
    bool opened;      // IRP_MJ_CREATE succeeded: a close is owed
    bool callDrivers; // false: released at machine shutdown without telling the driver
    bool overlapped;  // opened for overlapped requests
};

void DestroyFile(void* body);
const ob::ObjectType kFileType{"File", &DestroyFile};

thread_local char t_threadToken; // its address names the calling thread

// Where an overlapped request that completed at raised IRQL lets go of its IRP, buffers and file object
// (the last reference of a file sends IRP_MJ_CLOSE and waits for it): a system thread at PASSIVE_LEVEL.
pnp::WorkThread g_completions("I/O completion thread");

void Boot() {
    g_completions.Start();
}
void Shutdown() {
    g_completions.Stop();
}
struct RegisterHook {
    RegisterHook() { RegisterMachineHook({"device I/O", 310, &Boot, &Shutdown}); }
} g_hook;

// How a request's data goes back to the caller when it finishes.
enum class Back : std::uint8_t {
    None,
    UpToInformation, // min(Information, length) bytes of the system buffer, unless the status is an error
    Whole,           // the whole pool copy behind the MDL, whatever the status
};

// One request from its set-up to its end. The sender holds one reference, the completion routine
// another while the request is with the driver, a canceller one while it waits for the end.
struct IoRequest {
    std::atomic<int> holders{1};
    PIRP irp = nullptr;
    FileBody* file = nullptr; // referenced when holdsFile
    bool holdsFile = false;
    PEPROCESS process = nullptr;
    const void* thread = nullptr; // the sending thread (CancelIo)
    bool tracked = false;         // on the process's list of requests in flight
    void* systemBuffer = nullptr; // pool
    void* directCopy = nullptr;   // pool, described by mdl
    PMDL mdl = nullptr;
    void* userBuffer = nullptr; // where data goes back
    ULONG length = 0;
    Back back = Back::None;
    bool overlapped = false;
    void* statusBlock = nullptr; // the caller's OVERLAPPED
    PKEVENT event = nullptr;     // referenced
    KEVENT finished;             // results written (overlapped) or completion seen (synchronous)
    IO_STATUS_BLOCK result{};
};

void Release(IoRequest* r) {
    if (r->holders.fetch_sub(1, std::memory_order_acq_rel) != 1)
        return;
    if (r->irp)
        IoFreeIrp(r->irp);
    if (r->mdl)
        IoFreeMdl(r->mdl);
    if (r->directCopy)
        ExFreePoolWithTag(r->directCopy, kSystemBufferTag);
    if (r->systemBuffer)
        ExFreePoolWithTag(r->systemBuffer, kSystemBufferTag);
    if (r->event)
        ObDereferenceObject(r->event);
    if (r->holdsFile)
        ObDereferenceObject(r->file);
    delete r;
}

// Puts the request on its process's list; false when the process has exited.
bool Track(IoRequest* r) {
    ProcessState* s = r->process->state;
    std::lock_guard lock(s->lock);
    if (s->exited)
        return false;
    s->requests.insert(r);
    r->tracked = true;
    return true;
}

void Untrack(IoRequest* r) {
    if (!r->tracked)
        return;
    ProcessState* s = r->process->state;
    std::lock_guard lock(s->lock);
    s->requests.erase(r);
    r->tracked = false;
    if (s->requests.empty())
        s->requestsEnded.notify_all();
}

// Writes the request's data back to the caller. checked: CopyToUser in the process's context (the
// sender); else the ranges checked at the start are written as they are (the completion routine).
bool WriteBack(IoRequest* r, bool checked) {
    const void* from = nullptr;
    std::size_t bytes = 0;
    if (r->back == Back::UpToInformation && !NT_ERROR(r->result.Status)) {
        from = r->systemBuffer;
        bytes = std::min<ULONG_PTR>(r->result.Information, r->length);
    } else if (r->back == Back::Whole) {
        from = r->directCopy;
        bytes = r->length;
    }
    if (bytes == 0)
        return true;
    return checked ? NT_SUCCESS(CopyToUser(r->userBuffer, from, bytes))
                   : WriteCheckedUserMemory(r->userBuffer, from, bytes);
}

// The status block of an overlapped request: its status and byte count as two pointer-sized fields.
void WriteStatusBlock(IoRequest* r, NTSTATUS status, ULONG_PTR information) {
    const ULONG_PTR block[2] = {static_cast<ULONG>(status), information};
    WriteCheckedUserMemory(r->statusBlock, block, sizeof block);
}

NTSTATUS OnCompletion(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    auto* r = static_cast<IoRequest*>(context);
    r->result = irp->IoStatus;
    if (!r->overlapped) {
        // Let go of first: the sender's hold keeps the request until it wakes, so that the sender drops
        // the last hold (and with it the file), never this routine after the sender has moved on.
        Release(r);
        KeSetEvent(&r->finished, IO_NO_INCREMENT, FALSE);
        return STATUS_MORE_PROCESSING_REQUIRED; // the IRP goes back to its sender
    }
    WriteBack(r, false);
    WriteStatusBlock(r, r->result.Status, NT_ERROR(r->result.Status) ? 0 : r->result.Information);
    Untrack(r);
    KeSetEvent(&r->finished, IO_NO_INCREMENT, FALSE);
    // The request is let go of before the caller can see its end, so that a close that follows finds it
    // gone (or queued to the completion thread, which the close waits for).
    PKEVENT event = r->event;
    if (event)
        ObReferenceObject(event);
    if (KeGetCurrentIrql() == PASSIVE_LEVEL || !g_completions.Post([r] { Release(r); }))
        Release(r);
    if (event) {
        KeSetEvent(event, IO_NO_INCREMENT, FALSE);
        ObDereferenceObject(event);
    }
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// A request for the file's device with its next location filled for major; null when the pool is out.
// A data request holds the file; create, cleanup and close run within the file's own life.
IoRequest* NewRequest(FileBody* f, UCHAR major, bool holdFile) {
    PDEVICE_OBJECT device = f->file.DeviceObject;
    PIRP irp = IoAllocateIrp(device->StackSize, FALSE);
    if (!irp)
        return nullptr;
    auto* r = new IoRequest;
    r->irp = irp;
    if (holdFile)
        ObReferenceObject(f);
    r->file = f;
    r->holdsFile = holdFile;
    r->process = f->file.Process;
    r->thread = &t_threadToken;
    KeInitializeEvent(&r->finished, NotificationEvent, FALSE);
    irp->RequestorMode = UserMode;
    irp->Tail.Overlay.OriginalFileObject = &f->file;
    PIO_STACK_LOCATION location = IoGetNextIrpStackLocation(irp);
    location->MajorFunction = major;
    location->FileObject = &f->file;
    return r;
}

// Sends the request to the file's device. Answers what the dispatch routine answered.
NTSTATUS Send(IoRequest* r) {
    r->holders.fetch_add(1, std::memory_order_relaxed); // the completion routine's
    IoSetCompletionRoutine(r->irp, &OnCompletion, r, TRUE, TRUE, TRUE);
    PDEVICE_OBJECT device = r->file->file.DeviceObject;
    const UCHAR major = IoGetNextIrpStackLocation(r->irp)->MajorFunction;
    const NTSTATUS answer = IoCallDriver(device, r->irp);
    if (answer != STATUS_PENDING && !KeReadStateEvent(&r->finished))
        platform::VerifierFail("IoCallDriver",
                               "request 0x%02X to device %p answered 0x%08X without being completed", major,
                               static_cast<void*>(device), static_cast<ULONG>(answer));
    return answer;
}

// A request without data (create, cleanup, close), sent and waited for; fill (when given) sets the
// location's parameters.
IO_STATUS_BLOCK SendPlain(FileBody* f, UCHAR major,
                          const std::function<void(IO_STACK_LOCATION&)>& fill = {}) {
    IO_STATUS_BLOCK result{};
    IoRequest* r = NewRequest(f, major, false);
    if (!r) {
        result.Status = STATUS_INSUFFICIENT_RESOURCES;
        return result;
    }
    if (fill)
        fill(*IoGetNextIrpStackLocation(r->irp));
    Send(r);
    KeWaitForSingleObject(&r->finished, Executive, KernelMode, FALSE, nullptr);
    result = r->result;
    Release(r);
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
    if (f->opened && f->callDrivers)
        InProcess(process, [&] { SendPlain(f, IRP_MJ_CLOSE); });
    if (f->file.FileName.Buffer)
        ExFreePoolWithTag(f->file.FileName.Buffer, kNameTag);
    if (f->file.RelatedFileObject)
        ObDereferenceObject(f->file.RelatedFileObject);
    if (f->opened)
        pnp::DeviceClosed(f->file.DeviceObject); // takes over the file's reference
    else
        ObDereferenceObject(f->file.DeviceObject);
    ObDereferenceObject(process);
}

bool CheckPassive(const char* call) {
    if (KeGetCurrentIrql() == PASSIVE_LEVEL)
        return true;
    platform::VerifierFail(call, "called at IRQL %u (PASSIVE_LEVEL only)", KeGetCurrentIrql());
    return false;
}

// The file object of a handle of process, referenced; null when the handle names none (*status, when
// given, receives why: STATUS_INVALID_HANDLE, or STATUS_OBJECT_TYPE_MISMATCH for another object).
FileBody* ReferenceFile(PEPROCESS process, HANDLE handle, NTSTATUS* status = nullptr) {
    void* object = nullptr;
    const NTSTATUS s = ReferenceHandle(process, handle, &kFileType, &object, nullptr);
    if (status)
        *status = s;
    return NT_SUCCESS(s) ? static_cast<FileBody*>(object) : nullptr;
}

// Pool memory of bytes bytes (null for 0 bytes); false when the pool is out.
bool AllocateBuffer(std::size_t bytes, void** buffer) {
    *buffer = nullptr;
    if (bytes == 0)
        return true;
    *buffer = ExAllocatePoolWithTag(NonPagedPool, bytes, kSystemBufferTag);
    if (*buffer)
        std::memset(*buffer, 0, bytes); // no stale kernel data can reach the caller
    return *buffer != nullptr;
}

// The system buffer of a request, holding a copy of inLength bytes of input.
NTSTATUS SetSystemBuffer(IoRequest* r, std::size_t bytes, const void* input, std::size_t inLength) {
    if (!AllocateBuffer(bytes, &r->systemBuffer))
        return STATUS_INSUFFICIENT_RESOURCES;
    r->irp->AssociatedIrp.SystemBuffer = r->systemBuffer;
    return CopyFromUser(r->systemBuffer, input, inLength);
}

// The MDL of a request: a pool copy of the caller's buffer (its current contents), written back at the
// end when writeBack.
NTSTATUS SetDirectBuffer(IoRequest* r, void* user, ULONG length, bool writeBack) {
    if (length == 0)
        return STATUS_SUCCESS;
    if (!AllocateBuffer(length, &r->directCopy) ||
        !(r->mdl = IoAllocateMdl(r->directCopy, length, FALSE, FALSE, nullptr)))
        return STATUS_INSUFFICIENT_RESOURCES;
    MmBuildMdlForNonPagedPool(r->mdl);
    r->irp->MdlAddress = r->mdl;
    if (writeBack) {
        r->back = Back::Whole;
        r->userBuffer = user;
        r->length = length;
    }
    return CopyFromUser(r->directCopy, user, length);
}

// Sets up an overlapped request's status block and event. The status block must be writable user
// memory; the event (optional) an event handle of the process.
NTSTATUS SetOverlap(IoRequest* r, const Overlap& overlap) {
    void* object = nullptr;
    if (overlap.event &&
        !NT_SUCCESS(ReferenceHandle(r->process, overlap.event, EventObjectType(), &object, nullptr)))
        return STATUS_INVALID_HANDLE;
    r->event = static_cast<PKEVENT>(object);
    r->overlapped = true;
    r->statusBlock = overlap.statusBlock;
    const ULONG_PTR pending[2] = {static_cast<ULONG>(STATUS_PENDING), 0};
    if (!NT_SUCCESS(CopyToUser(overlap.statusBlock, pending, sizeof pending)))
        return STATUS_ACCESS_VIOLATION;
    if (r->event)
        KeResetEvent(r->event);
    return STATUS_SUCCESS;
}

// Sends a request the caller set up and ends it: a synchronous one is waited for and its data written
// back here; an overlapped one that the driver pends finishes on its own (STATUS_PENDING).
NTSTATUS Run(IoRequest* r, std::uint32_t* bytes) {
    if (!Track(r)) {
        Release(r);
        return STATUS_PROCESS_IS_TERMINATING;
    }
    const NTSTATUS answer = Send(r);
    if (r->overlapped && answer == STATUS_PENDING) {
        Release(r);
        return STATUS_PENDING;
    }
    KeWaitForSingleObject(&r->finished, Executive, KernelMode, FALSE, nullptr);
    NTSTATUS status = r->result.Status;
    if (!r->overlapped) {
        if (!WriteBack(r, true))
            status = STATUS_ACCESS_VIOLATION;
        Untrack(r);
    }
    if (bytes) {
        ULONG_PTR n = NT_ERROR(status) ? 0 : r->result.Information;
        if (r->back == Back::UpToInformation)
            n = std::min<ULONG_PTR>(n, r->length);
        *bytes = static_cast<std::uint32_t>(n);
    }
    Release(r);
    return status;
}

// The set-up and run common to every data request: the file referenced, the request allocated, set up
// by setUp (which answers a failure status), the overlap added, run.
template <class SetUp>
NTSTATUS Request(PEPROCESS process, HANDLE handle, UCHAR major, const Overlap* overlap, std::uint32_t* bytes,
                 const char* call, SetUp setUp) {
    KernelEntry entry(__builtin_frame_address(0));
    if (bytes)
        *bytes = 0;
    if (!CheckPassive(call) || !StateOf(process, call))
        return STATUS_INVALID_PARAMETER;
    NTSTATUS status = STATUS_SUCCESS;
    InProcess(process, [&] {
        FileBody* f = ReferenceFile(process, handle, &status);
        if (!f)
            return;
        IoRequest* r = NewRequest(f, major, true);
        ObDereferenceObject(f); // the request holds its own reference
        if (!r) {
            status = STATUS_INSUFFICIENT_RESOURCES;
            return;
        }
        status = setUp(r, *IoGetNextIrpStackLocation(r->irp));
        if (NT_SUCCESS(status) && overlap)
            status = SetOverlap(r, *overlap);
        if (!NT_SUCCESS(status)) {
            Release(r);
            return;
        }
        status = Run(r, bytes);
    });
    return status;
}

// The requests of s in flight that pick chooses, each held with a reference of the caller's.
template <class Pick>
std::vector<IoRequest*> HoldRequests(ProcessState* s, Pick pick) {
    std::vector<IoRequest*> held;
    std::lock_guard lock(s->lock);
    for (const void* p : s->requests) {
        auto* r = static_cast<IoRequest*>(const_cast<void*>(p));
        if (pick(r)) {
            r->holders.fetch_add(1, std::memory_order_relaxed);
            held.push_back(r);
        }
    }
    return held;
}

// Cancels the requests held (each with a reference) and waits for each to finish.
void CancelAndWait(const std::vector<IoRequest*>& held) {
    for (IoRequest* r : held)
        IoCancelIrp(r->irp);
    for (IoRequest* r : held) {
        KeWaitForSingleObject(&r->finished, Executive, KernelMode, FALSE, nullptr);
        Release(r);
    }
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
        InProcess(process, [&] { SendPlain(f, IRP_MJ_CLEANUP); });
        // What the driver did not end at cleanup is cancelled; once it has ended, and the completion
        // thread has let go of it, the handle's reference is the last but for the driver's own.
        CancelAndWait(HoldRequests(process->state, [f](const IoRequest* r) { return r->file == f; }));
        g_completions.WaitIdle();
    }
    ObDereferenceObject(file);
}

void CancelRequests(PEPROCESS process) {
    ProcessState* s = StateOf(process, "CancelRequests");
    if (!s)
        return;
    const std::vector<IoRequest*> held = HoldRequests(s, [](const IoRequest*) { return true; });
    for (IoRequest* r : held)
        IoCancelIrp(r->irp);
    // A synchronous request ends when its sender has written its results: wait for the list to empty.
    {
        std::unique_lock lock(s->lock);
        if (!s->requestsEnded.wait_for(lock, kExitRequestWait, [s] { return s->requests.empty(); }))
            platform::VerifierFail("ExitProcess",
                                   "process '%s' (id %u) exits with %zu requests not completed",
                                   s->name.c_str(), s->id, s->requests.size());
    }
    for (IoRequest* r : held)
        Release(r);
}

} // namespace platform::process

using namespace platform::process;

namespace {
OBJECT_TYPE g_fileObjectType{platform::process::FileObjectType()};
POBJECT_TYPE g_fileObjectTypePointer = &g_fileObjectType;
} // namespace

POBJECT_TYPE* IoFileObjectType = &g_fileObjectTypePointer;

namespace platform::process {

NTSTATUS OpenFile(PEPROCESS process, const OpenTarget& target, HANDLE* file) {
    KernelEntry entry(__builtin_frame_address(0));
    *file = nullptr;
    if (!CheckPassive("OpenFile") || !StateOf(process, "OpenFile"))
        return STATUS_INVALID_PARAMETER;
    if (Exited(process))
        return STATUS_PROCESS_IS_TERMINATING;
    const std::size_t nameBytes = target.name.size() * sizeof(WCHAR);
    if (nameBytes > 0xFFFE)
        return STATUS_INVALID_PARAMETER;
    FileBody* related = nullptr;
    PDEVICE_OBJECT top = nullptr;
    if (target.relatedFile) {
        if (!(related = ReferenceFile(process, target.relatedFile)))
            return STATUS_INVALID_HANDLE;
        top = related->file.DeviceObject;
        ObReferenceObject(top);
    } else if (target.device) {
        top = IoGetAttachedDeviceReference(target.device);
    }
    if (!top) {
        if (related)
            ObDereferenceObject(related);
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    auto* f = static_cast<FileBody*>(platform::ob::CreateObject(&kFileType, sizeof(FileBody), kFileTag));
    PWSTR name =
        nameBytes ? static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, nameBytes, kNameTag)) : nullptr;
    if (!f || (nameBytes && !name)) {
        if (name)
            ExFreePoolWithTag(name, kNameTag);
        if (f) {
            f->file.DeviceObject = top; // released by the destruction, with the process
            ObReferenceObject(process);
            f->file.Process = process;
            f->file.RelatedFileObject = related ? &related->file : nullptr;
            ObDereferenceObject(f);
        } else {
            ObDereferenceObject(top);
            if (related)
                ObDereferenceObject(related);
        }
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    ObReferenceObject(process);
    f->file.Type = kFileObjectType;
    f->file.Size = sizeof(FILE_OBJECT);
    f->file.DeviceObject = top;
    f->file.Process = process;
    f->file.RelatedFileObject = related ? &related->file : nullptr; // the reference moves here
    if (name) {
        std::memcpy(name, target.name.data(), nameBytes);
        f->file.FileName =
            UNICODE_STRING{static_cast<USHORT>(nameBytes), static_cast<USHORT>(nameBytes), name};
    }
    f->callDrivers = true;
    f->overlapped = target.overlapped;
    IO_STATUS_BLOCK create{};
    IO_SECURITY_CONTEXT security{nullptr, nullptr, target.desiredAccess, 0};
    InProcess(process, [&] {
        create = SendPlain(f, IRP_MJ_CREATE, [&](IO_STACK_LOCATION& location) {
            location.Parameters.Create.SecurityContext = &security;
            location.Parameters.Create.ShareAccess = target.shareAccess;
        });
    });
    if (!NT_SUCCESS(create.Status)) {
        ObDereferenceObject(f); // no cleanup or close after a failed create
        return create.Status;
    }
    f->opened = true;
    pnp::DeviceOpened(top);
    const NTSTATUS status = InsertHandle(process, f, kFileAccess, file);
    if (!NT_SUCCESS(status))
        FileHandleClosed(process, f, true); // the process exited meanwhile
    return status;
}

NTSTATUS DeviceIoControl(PEPROCESS process, HANDLE file, std::uint32_t ioControlCode, const void* input,
                         std::uint32_t inLength, void* output, std::uint32_t outLength,
                         std::uint32_t* bytesReturned, const Overlap* overlap) {
    return Request(process, file, IRP_MJ_DEVICE_CONTROL, overlap, bytesReturned, "DeviceIoControl",
                   [&](IoRequest* r, IO_STACK_LOCATION& location) {
                       location.Parameters.DeviceIoControl.OutputBufferLength = outLength;
                       location.Parameters.DeviceIoControl.InputBufferLength = inLength;
                       location.Parameters.DeviceIoControl.IoControlCode = ioControlCode;
                       location.Parameters.DeviceIoControl.Type3InputBuffer = nullptr;
                       const ULONG method = ioControlCode & 3;
                       if (method == METHOD_NEITHER) {
                           location.Parameters.DeviceIoControl.Type3InputBuffer = const_cast<void*>(input);
                           r->irp->UserBuffer = output;
                           return STATUS_SUCCESS;
                       }
                       if (!NT_SUCCESS(ProbeForRead(input, inLength, 1)))
                           return STATUS_ACCESS_VIOLATION;
                       if (method == METHOD_BUFFERED) {
                           if (!NT_SUCCESS(ProbeForWrite(output, outLength, 1)))
                               return STATUS_ACCESS_VIOLATION;
                           r->back = Back::UpToInformation;
                           r->userBuffer = output;
                           r->length = outLength;
                           return SetSystemBuffer(r, std::max(inLength, outLength), input, inLength);
                       }
                       const bool writes = method == METHOD_OUT_DIRECT;
                       if (!NT_SUCCESS(writes ? ProbeForWrite(output, outLength, 1)
                                              : ProbeForRead(output, outLength, 1)))
                           return STATUS_ACCESS_VIOLATION;
                       const NTSTATUS status = SetSystemBuffer(r, inLength, input, inLength);
                       return NT_SUCCESS(status) ? SetDirectBuffer(r, output, outLength, writes) : status;
                   });
}

namespace {

// IRP_MJ_READ or IRP_MJ_WRITE as the file's device takes its data.
NTSTATUS Transfer(PEPROCESS process, HANDLE file, UCHAR major, void* buffer, std::uint32_t length,
                  std::uint32_t* bytes, const Overlap* overlap, const char* call) {
    const bool reads = major == IRP_MJ_READ;
    return Request(
        process, file, major, overlap, bytes, call, [&](IoRequest* r, IO_STACK_LOCATION& location) {
            location.Parameters.Read.Length = length; // Write has the same layout
            location.Parameters.Read.Key = 0;
            location.Parameters.Read.ByteOffset.QuadPart =
                overlap ? static_cast<LONGLONG>(overlap->offset) : 0;
            const ULONG flags = r->file->file.DeviceObject->Flags;
            if ((flags & (DO_BUFFERED_IO | DO_DIRECT_IO)) == 0) {
                r->irp->UserBuffer = buffer;
                return STATUS_SUCCESS;
            }
            if (!NT_SUCCESS(reads ? ProbeForWrite(buffer, length, 1) : ProbeForRead(buffer, length, 1)))
                return STATUS_ACCESS_VIOLATION;
            if (flags & DO_DIRECT_IO)
                return SetDirectBuffer(r, buffer, length, reads);
            if (reads) {
                r->back = Back::UpToInformation;
                r->userBuffer = buffer;
                r->length = length;
            }
            return SetSystemBuffer(r, length, buffer, reads ? 0 : length);
        });
}

} // namespace

NTSTATUS ReadFile(PEPROCESS process, HANDLE file, void* buffer, std::uint32_t length, std::uint32_t* bytes,
                  const Overlap* overlap) {
    return Transfer(process, file, IRP_MJ_READ, buffer, length, bytes, overlap, "ReadFile");
}

NTSTATUS WriteFile(PEPROCESS process, HANDLE file, const void* buffer, std::uint32_t length,
                   std::uint32_t* bytes, const Overlap* overlap) {
    return Transfer(process, file, IRP_MJ_WRITE, const_cast<void*>(buffer), length, bytes, overlap,
                    "WriteFile");
}

NTSTATUS CancelIo(PEPROCESS process, HANDLE file) {
    ProcessState* s = StateOf(process, "CancelIo");
    if (!s || !CheckPassive("CancelIo"))
        return STATUS_INVALID_PARAMETER;
    FileBody* f = ReferenceFile(process, file);
    if (!f)
        return STATUS_INVALID_HANDLE;
    CancelAndWait(
        HoldRequests(s, [f](const IoRequest* r) { return r->file == f && r->thread == &t_threadToken; }));
    ObDereferenceObject(f);
    return STATUS_SUCCESS;
}

bool IsOverlappedFile(PEPROCESS process, HANDLE file) {
    FileBody* f = ReferenceFile(process, file);
    if (!f)
        return false;
    const bool overlapped = f->overlapped;
    ObDereferenceObject(f);
    return overlapped;
}

} // namespace platform::process
