// The WavePci mapping engine of a pin (model in internal/ks_objects.h): streaming requests checked and
// queued, mappings handed out and given back, buffers and requests completed in order, the pin's DPC
// work serialised against its passive work, and cancellation.
//
// IRQL: Submit and the cancel work at PASSIVE_LEVEL; GetMapping, ReleaseMapping, Post and
// FlushCompletions at <= DISPATCH_LEVEL; RunPending, RequestService and the cancel routine at
// DISPATCH_LEVEL. lock_ and runLock_ are never held together, nor across a call into the stream.
#include "platform/kernel/file_object.h"
#include "platform/kernel/internal/process_state.h"
#include "platform/kernel/user_memory.h"
#include "platform/portcls/internal/accounting.h"
#include "platform/portcls/internal/ks_objects.h"

#include <thread>

namespace platform::portcls {

enum class MappingState : UCHAR { Free, Handed, Released };

struct KsMapping {
    ULONG offset; // into the buffer
    ULONG bytes;
    PVOID tag;
    MappingState state;
};

struct KsBuffer {
    KsBuffer* next; // the pin's queue
    KsIrp* request;
    ULONG headerOffset; // of its stream header in the request's headers
    PUCHAR user;        // the data's address in the program
    ULONG length;
    PUCHAR shadow; // pool block (null for an empty buffer)
    PUCHAR data;   // shadow + the page offset of user
    ULONG mappingCount;
    ULONG firstFree; // no mapping before it is free
    ULONG released;
    ULONG releasedBytes;
    KsMapping* mappings;
};

struct KsIrp {
    KsIrp* next; // the pin's queued_ or completed_ list
    PIRP irp;
    PUCHAR userHeaders;
    ULONG headerBytes;
    ULONG bufferCount;
    ULONG buffersDone;
    bool cancelRequested;
    bool cancelSeen; // its cancel routine found it: it may be completed whatever IoSetCancelRoutine says
    NTSTATUS status;
    KsBuffer* buffers; // bufferCount records in the same block
};

namespace {

ULONG PagesSpanned(const UCHAR* address, ULONG length) {
    if (length == 0)
        return 0;
    const auto first = reinterpret_cast<ULONG_PTR>(address) / PAGE_SIZE;
    const auto last = (reinterpret_cast<ULONG_PTR>(address) + length - 1) / PAGE_SIZE;
    return static_cast<ULONG>(last - first + 1);
}

void FreeRequest(KsIrp* request) {
    for (ULONG i = 0; i < request->bufferCount; ++i)
        if (request->buffers[i].shadow != nullptr)
            ExFreePoolWithTag(request->buffers[i].shadow, KS_SHADOW_TAG);
    ExFreePoolWithTag(request, KS_REQUEST_TAG);
}

void Append(KsIrp** list, KsIrp* request) {
    request->next = nullptr;
    while (*list != nullptr)
        list = &(*list)->next;
    *list = request;
}

void Unlink(KsIrp** list, KsIrp* request) {
    for (; *list != nullptr; list = &(*list)->next) {
        if (*list == request) {
            *list = request->next;
            request->next = nullptr;
            return;
        }
    }
}

KsIrp* Find(KsIrp* list, PIRP irp) {
    while (list != nullptr && list->irp != irp)
        list = list->next;
    return list;
}

// Checks a streaming request's headers (a pool copy of the program's) and the buffers they name, in
// the program's context; on success *bufferCount and *mappingCount are what the request needs.
NTSTATUS CheckHeaders(const UCHAR* headers, ULONG bytes, bool write, ULONG* bufferCount,
                      ULONG* mappingCount) {
    ULONG buffers = 0;
    ULONG mappings = 0;
    for (ULONG at = 0; at < bytes;) {
        KSSTREAM_HEADER h;
        if (bytes - at < sizeof h || buffers == KS_MAX_STREAM_HEADERS)
            return STATUS_INVALID_BUFFER_SIZE;
        RtlCopyMemory(&h, headers + at, sizeof h);
        if (h.Size < sizeof h || h.Size % 8 != 0 || h.Size > bytes - at)
            return STATUS_INVALID_BUFFER_SIZE;
        if (write && h.DataUsed > h.FrameExtent)
            return STATUS_INVALID_PARAMETER;
        const ULONG length = write ? h.DataUsed : h.FrameExtent;
        if (length > KS_MAX_BUFFER_BYTES)
            return STATUS_INVALID_BUFFER_SIZE;
        if (length != 0) {
            if (h.Data == nullptr)
                return STATUS_INVALID_PARAMETER;
            const NTSTATUS probed =
                write ? ProbeForRead(h.Data, length, 1) : ProbeForWrite(h.Data, length, 1);
            if (!NT_SUCCESS(probed))
                return probed;
        }
        mappings += PagesSpanned(static_cast<const UCHAR*>(h.Data), length);
        ++buffers;
        at += h.Size;
    }
    *bufferCount = buffers;
    *mappingCount = mappings;
    return STATUS_SUCCESS;
}

// The request's record with its buffers cut into mappings and their shadows (render: filled from the
// program); null with *status when it cannot be made.
KsIrp* BuildRequest(PIRP irp, const UCHAR* headers, ULONG headerBytes, PUCHAR userHeaders, bool write,
                    ULONG bufferCount, ULONG mappingCount, NTSTATUS* status) {
    const SIZE_T bytes = sizeof(KsIrp) + bufferCount * sizeof(KsBuffer) + mappingCount * sizeof(KsMapping);
    auto* request = static_cast<KsIrp*>(ExAllocatePoolWithTag(NonPagedPool, bytes, KS_REQUEST_TAG));
    if (request == nullptr) {
        *status = STATUS_INSUFFICIENT_RESOURCES;
        return nullptr;
    }
    RtlZeroMemory(request, bytes);
    request->irp = irp;
    request->userHeaders = userHeaders;
    request->headerBytes = headerBytes;
    request->bufferCount = bufferCount;
    request->status = STATUS_SUCCESS;
    request->buffers = reinterpret_cast<KsBuffer*>(request + 1);
    auto* mappings = reinterpret_cast<KsMapping*>(request->buffers + bufferCount);
    ULONG at = 0;
    for (ULONG i = 0; i < bufferCount; ++i) {
        KSSTREAM_HEADER h;
        RtlCopyMemory(&h, headers + at, sizeof h);
        KsBuffer& b = request->buffers[i];
        b.request = request;
        b.headerOffset = at;
        b.user = static_cast<PUCHAR>(h.Data);
        b.length = write ? h.DataUsed : h.FrameExtent;
        b.mappingCount = PagesSpanned(b.user, b.length);
        b.mappings = mappings;
        mappings += b.mappingCount;
        at += h.Size;
        if (b.length == 0)
            continue;
        // The shadow keeps the data's offset in its first page, so its mappings cut where the program's
        // pages do.
        const ULONG_PTR pageOffset = reinterpret_cast<ULONG_PTR>(b.user) % PAGE_SIZE;
        b.shadow =
            static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, b.length + PAGE_SIZE - 1, KS_SHADOW_TAG));
        if (b.shadow == nullptr) {
            *status = STATUS_INSUFFICIENT_RESOURCES;
            FreeRequest(request);
            return nullptr;
        }
        b.data = b.shadow +
                 (pageOffset + PAGE_SIZE - reinterpret_cast<ULONG_PTR>(b.shadow) % PAGE_SIZE) % PAGE_SIZE;
        *status = write ? CopyFromUser(b.data, b.user, b.length) : STATUS_SUCCESS;
        if (!write)
            RtlZeroMemory(b.data, b.length);
        if (!NT_SUCCESS(*status)) {
            FreeRequest(request);
            return nullptr;
        }
        ULONG offset = 0;
        for (ULONG m = 0; m < b.mappingCount; ++m) {
            const ULONG toPageEnd =
                static_cast<ULONG>(PAGE_SIZE - (reinterpret_cast<ULONG_PTR>(b.user) + offset) % PAGE_SIZE);
            const ULONG length = toPageEnd < b.length - offset ? toPageEnd : b.length - offset;
            b.mappings[m] = {offset, length, nullptr, MappingState::Free};
            offset += length;
        }
    }
    *status = STATUS_SUCCESS;
    return request;
}

} // namespace

// ---- submission ---------------------------------------------------------------------------------------
NTSTATUS KsPin::Submit(PIRP irp, bool write) {
    if (write == capture_)
        return STATUS_INVALID_DEVICE_REQUEST; // writes go to render pins, reads to capture pins
    const ULONG headerBytes =
        IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.OutputBufferLength;
    auto* userHeaders = static_cast<PUCHAR>(irp->UserBuffer);
    if (headerBytes < sizeof(KSSTREAM_HEADER) || headerBytes > KS_MAX_STREAM_HEADERS * PAGE_SIZE)
        return STATUS_INVALID_BUFFER_SIZE;
    NTSTATUS status = ProbeForWrite(userHeaders, headerBytes, sizeof(PVOID));
    if (!NT_SUCCESS(status))
        return status;
    auto* headers = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, headerBytes, KS_REQUEST_TAG));
    if (headers == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    ULONG bufferCount = 0;
    ULONG mappingCount = 0;
    KsIrp* request = nullptr;
    status = CopyFromUser(headers, userHeaders, headerBytes);
    if (NT_SUCCESS(status))
        status = CheckHeaders(headers, headerBytes, write, &bufferCount, &mappingCount);
    if (NT_SUCCESS(status))
        request =
            BuildRequest(irp, headers, headerBytes, userHeaders, write, bufferCount, mappingCount, &status);
    ExFreePoolWithTag(headers, KS_REQUEST_TAG);
    if (request == nullptr)
        return status;

    KIRQL irql;
    KeAcquireSpinLock(&lock_, &irql);
    if (closed_ || stopped_) {
        KeReleaseSpinLock(&lock_, irql);
        FreeRequest(request);
        return closed_ ? STATUS_DEVICE_REMOVED : STATUS_INVALID_DEVICE_STATE;
    }
    IoSetCancelRoutine(irp, &KsPin::CancelRoutine);
    if (irp->Cancel && IoSetCancelRoutine(irp, nullptr) != nullptr) {
        KeReleaseSpinLock(&lock_, irql);
        FreeRequest(request);
        return STATUS_CANCELLED;
    }
    // From here the request is the pin's (a cancel routine already under way finds it queued).
    IoMarkIrpPending(irp);
    CountUp(Counted::StreamRequests);
    Append(&queued_, request);
    for (ULONG i = 0; i < request->bufferCount; ++i) {
        KsBuffer* b = &request->buffers[i];
        b->next = nullptr;
        (tail_ != nullptr ? tail_->next : head_) = b;
        tail_ = b;
        if (freeCursor_ == nullptr)
            freeCursor_ = b;
        written_ += b->length;
    }
    CompleteDoneBuffers();
    const bool wake = StarvingWake();
    const bool due = completed_ != nullptr;
    KeReleaseSpinLock(&lock_, irql);
    if (wake || due)
        Post(wake ? kRunMappingAvailable : kRunFlush);
    return STATUS_PENDING;
}

// ---- mappings -----------------------------------------------------------------------------------------
NTSTATUS KsPin::GetMapping(PVOID tag, PPHYSICAL_ADDRESS physicalAddress, PVOID* virtualAddress,
                           PULONG byteCount, PULONG flags) {
    if (physicalAddress == nullptr || virtualAddress == nullptr || byteCount == nullptr)
        return STATUS_INVALID_PARAMETER;
    KIRQL irql;
    KeAcquireSpinLock(&lock_, &irql);
    KsBuffer* b = closed_ ? nullptr : freeCursor_;
    while (b != nullptr && b->firstFree == b->mappingCount)
        b = b->next;
    if (!closed_)
        freeCursor_ = b;
    if (b == nullptr) {
        starving_ = !closed_;
        KeReleaseSpinLock(&lock_, irql);
        return STATUS_UNSUCCESSFUL;
    }
    KsMapping& m = b->mappings[b->firstFree];
    m.state = MappingState::Handed;
    m.tag = tag;
    ++handed_;
    while (b->firstFree < b->mappingCount && b->mappings[b->firstFree].state != MappingState::Free)
        ++b->firstFree;
    // The physical address stands for the program's page (nothing here does DMA).
    physicalAddress->QuadPart = static_cast<LONGLONG>(reinterpret_cast<ULONG_PTR>(b->user + m.offset));
    *virtualAddress = b->data + m.offset;
    *byteCount = m.bytes;
    if (flags != nullptr)
        *flags = 0;
    KeReleaseSpinLock(&lock_, irql);
    return STATUS_SUCCESS;
}

NTSTATUS KsPin::ReleaseMapping(PVOID tag) {
    KIRQL irql;
    KeAcquireSpinLock(&lock_, &irql);
    KsMapping* found = nullptr;
    KsBuffer* owner = nullptr;
    for (KsBuffer* b = head_; b != nullptr && found == nullptr; b = b->next) {
        for (ULONG i = 0; i < b->mappingCount; ++i) {
            if (b->mappings[i].state == MappingState::Handed && b->mappings[i].tag == tag) {
                found = &b->mappings[i];
                owner = b;
                break;
            }
        }
    }
    if (found == nullptr) {
        KeReleaseSpinLock(&lock_, irql);
        CountUp(Counted::UnmatchedReleases);
        return STATUS_INVALID_PARAMETER;
    }
    found->state = MappingState::Released;
    ++owner->released;
    owner->releasedBytes += found->bytes;
    --handed_;
    CompleteDoneBuffers();
    const bool due = completed_ != nullptr;
    KeReleaseSpinLock(&lock_, irql);
    if (due)
        Post(kRunFlush);
    return STATUS_SUCCESS;
}

void KsPin::CompleteDoneBuffers() {
    while (head_ != nullptr && head_->released == head_->mappingCount) {
        KsBuffer* b = head_;
        head_ = b->next;
        if (head_ == nullptr)
            tail_ = nullptr;
        if (freeCursor_ == b)
            freeCursor_ = head_;
        KsIrp* request = b->request;
        if (++request->buffersDone == request->bufferCount) {
            Unlink(&queued_, request);
            Append(&completed_, request);
        }
    }
}

bool KsPin::StarvingWake() {
    if (!starving_)
        return false;
    for (KsBuffer* b = freeCursor_; b != nullptr; b = b->next) {
        if (b->firstFree < b->mappingCount) {
            starving_ = false;
            return true;
        }
    }
    return false;
}

// ---- the pin's DPC work -------------------------------------------------------------------------------
void KsPin::Post(ULONG bits) {
    KIRQL irql;
    KeAcquireSpinLock(&runLock_, &irql);
    pending_ |= bits;
    const bool queue = !running_ && !held_;
    KeReleaseSpinLock(&runLock_, irql);
    if (!queue)
        return;     // the run inside, or the holder, sees the bits
    AddRefObject(); // the queued DPC's
    if (!KeInsertQueueDpc(&dpc_, nullptr, nullptr))
        ReleaseObject();
}

void KsPin::DpcRoutine(PKDPC, PVOID context, PVOID, PVOID) {
    auto* pin = static_cast<KsPin*>(context);
    pin->RunPending(0);
    pin->ReleaseObject();
}

void KsPin::RequestService() {
    RunPending(kRunService); // already in a DPC: the group's
}

void KsPin::RunPending(ULONG requested) {
    KeAcquireSpinLockAtDpcLevel(&runLock_);
    pending_ |= requested;
    if (running_ || held_) {
        KeReleaseSpinLockFromDpcLevel(&runLock_);
        return;
    }
    running_ = true;
    KeClearEvent(&runIdle_);
    for (;;) {
        const ULONG bits = pending_;
        if (bits == 0 || held_)
            break;
        pending_ = 0;
        KeReleaseSpinLockFromDpcLevel(&runLock_);
        if (stream_ != nullptr) {
            if (bits & kRunMappingAvailable)
                stream_->MappingAvailable();
            if (bits & kRunService)
                stream_->Service();
        }
        KeAcquireSpinLockAtDpcLevel(&runLock_);
    }
    running_ = false;
    KeSetEvent(&runIdle_, IO_NO_INCREMENT, FALSE);
    KeReleaseSpinLockFromDpcLevel(&runLock_);
    FlushCompletions();
}

void KsPin::Hold() {
    KIRQL irql;
    KeAcquireSpinLock(&runLock_, &irql);
    held_ = true;
    const bool running = running_;
    KeReleaseSpinLock(&runLock_, irql);
    if (running)
        KeWaitForSingleObject(&runIdle_, Executive, KernelMode, FALSE, nullptr);
}

void KsPin::Unhold() {
    KIRQL irql;
    KeAcquireSpinLock(&runLock_, &irql);
    held_ = false;
    const bool again = pending_ != 0;
    KeReleaseSpinLock(&runLock_, irql);
    if (again)
        Post(0);
    FlushCompletions();
}

void KsPin::SetStateField(KSSTATE state) {
    state_ = state;
    KIRQL irql;
    KeAcquireSpinLock(&lock_, &irql);
    stopped_ = state == KSSTATE_STOP;
    if (stopped_)
        written_ = 0;
    KeReleaseSpinLock(&lock_, irql);
}

// ---- completion -----------------------------------------------------------------------------------------
void KsPin::FlushCompletions() {
    for (;;) {
        KIRQL irql;
        KeAcquireSpinLock(&lock_, &irql);
        KsIrp* request = completed_;
        // One whose cancel routine was taken by a cancel that has not reached the pin yet waits for it.
        while (request != nullptr) {
            if (IoSetCancelRoutine(request->irp, nullptr) != nullptr || request->cancelSeen)
                break;
            request = request->next;
        }
        if (request != nullptr)
            Unlink(&completed_, request);
        KeReleaseSpinLock(&lock_, irql);
        if (request == nullptr)
            return;
        if (capture_ && request->status == STATUS_SUCCESS) {
            // The checked ranges get what was captured, and each header its DataUsed.
            for (ULONG i = 0; i < request->bufferCount; ++i) {
                const KsBuffer& b = request->buffers[i];
                if (b.releasedBytes != 0)
                    platform::process::WriteCheckedUserMemory(b.user, b.data, b.releasedBytes);
                platform::process::WriteCheckedUserMemory(request->userHeaders + b.headerOffset +
                                                              offsetof(KSSTREAM_HEADER, DataUsed),
                                                          &b.releasedBytes, sizeof b.releasedBytes);
            }
        }
        PIRP irp = request->irp;
        irp->IoStatus.Status = request->status;
        irp->IoStatus.Information = NT_SUCCESS(request->status) ? request->headerBytes : 0;
        FreeRequest(request);
        CountDown(Counted::StreamRequests);
        IoCompleteRequest(irp, IO_NO_INCREMENT);
    }
}

// ---- cancellation -----------------------------------------------------------------------------------------
void KsPin::CancelRoutine(PDEVICE_OBJECT, PIRP irp) {
    IoReleaseCancelSpinLock(irp->CancelIrql);
    // The request holds the file, and the file the pin.
    static_cast<KsPin*>(IoGetCurrentIrpStackLocation(irp)->FileObject->FsContext)->OnCancel(irp);
}

void KsPin::OnCancel(PIRP irp) {
    KIRQL irql;
    KeAcquireSpinLock(&lock_, &irql);
    KsIrp* request = Find(queued_, irp);
    const bool queued = request != nullptr;
    if (request == nullptr)
        request = Find(completed_, irp);
    if (request != nullptr) {
        request->cancelSeen = true;
        request->cancelRequested = true;
    }
    const bool work = queued && !cancelQueued_;
    if (work) {
        cancelQueued_ = true;
        KeClearEvent(&workIdle_);
        AddRefObject(); // the work item's
    }
    KeReleaseSpinLock(&lock_, irql);
    if (work)
        IoQueueWorkItem(cancelWork_, &KsPin::CancelWork, DelayedWorkQueue, this);
    else if (request != nullptr)
        Post(kRunFlush);
}

void KsPin::CancelWork(PDEVICE_OBJECT, PVOID context) {
    auto* pin = static_cast<KsPin*>(context);
    pin->EnterGate();
    pin->Hold();
    KIRQL irql;
    KeAcquireSpinLock(&pin->lock_, &irql);
    pin->cancelQueued_ = false;
    KeReleaseSpinLock(&pin->lock_, irql);
    pin->ReclaimCancelled();
    pin->Unhold();
    pin->LeaveGate();
    KeAcquireSpinLock(&pin->lock_, &irql);
    if (!pin->cancelQueued_)
        KeSetEvent(&pin->workIdle_, IO_NO_INCREMENT, FALSE);
    KeReleaseSpinLock(&pin->lock_, irql);
    pin->ReleaseObject();
}

void KsPin::Quiesce() {
    // Every request is complete or on its way (Close cancelled what was queued), so no cancel work is
    // queued after this wait.
    KeWaitForSingleObject(&workIdle_, Executive, KernelMode, FALSE, nullptr);
    KIRQL irql;
    KeAcquireSpinLock(&runLock_, &irql);
    held_ = true; // for good: no run starts any more
    pending_ = 0;
    const bool running = running_;
    KeReleaseSpinLock(&runLock_, irql);
    if (running)
        KeWaitForSingleObject(&runIdle_, Executive, KernelMode, FALSE, nullptr);
    if (KeRemoveQueueDpc(&dpc_))
        ReleaseObject(); // the queued DPC's reference (the file still holds one)
    // A request whose cancel routine is under way on another processor completes once that routine
    // has seen it.
    for (;;) {
        FlushCompletions();
        KeAcquireSpinLock(&lock_, &irql);
        const bool left = completed_ != nullptr;
        KeReleaseSpinLock(&lock_, irql);
        if (!left)
            break;
        std::this_thread::yield(); // microseconds: the routine only takes the pin's lock
    }
}

void KsPin::CancelQueued() {
    KIRQL irql;
    KeAcquireSpinLock(&lock_, &irql);
    for (KsIrp* r = queued_; r != nullptr; r = r->next)
        r->cancelRequested = true;
    KeReleaseSpinLock(&lock_, irql);
    ReclaimCancelled();
}

void KsPin::ReclaimCancelled() {
    KIRQL irql;
    KeAcquireSpinLock(&lock_, &irql);
    bool any = false;
    for (KsIrp* r = queued_; r != nullptr && !any; r = r->next)
        any = r->cancelRequested;
    PVOID firstTag = nullptr;
    PVOID lastTag = nullptr;
    const bool revoke = any && handed_ != 0;
    if (revoke) {
        bool first = true;
        for (KsBuffer* b = head_; b != nullptr; b = b->next) {
            for (ULONG i = 0; i < b->mappingCount; ++i) {
                if (b->mappings[i].state != MappingState::Handed)
                    continue;
                if (first)
                    firstTag = b->mappings[i].tag;
                first = false;
                lastTag = b->mappings[i].tag;
            }
        }
    }
    KeReleaseSpinLock(&lock_, irql);
    if (!any)
        return;
    if (revoke && stream_ != nullptr) {
        ULONG revoked = 0;
        stream_->RevokeMappings(firstTag, lastTag, &revoked);
    }

    KeAcquireSpinLock(&lock_, &irql);
    // Revoked mappings come back without ReleaseMapping: those of buffers that stay are free again.
    KsBuffer** link = &head_;
    tail_ = nullptr;
    while (KsBuffer* b = *link) {
        if (b->request->cancelRequested) {
            *link = b->next;
            continue;
        }
        if (revoke) {
            b->firstFree = b->mappingCount;
            for (ULONG i = b->mappingCount; i-- > 0;) {
                if (b->mappings[i].state == MappingState::Handed)
                    b->mappings[i].state = MappingState::Free;
                if (b->mappings[i].state == MappingState::Free)
                    b->firstFree = i;
            }
        }
        tail_ = b;
        link = &b->next;
    }
    if (revoke)
        handed_ = 0;
    freeCursor_ = head_;
    for (KsIrp* r = queued_; r != nullptr;) {
        KsIrp* next = r->next;
        if (r->cancelRequested) {
            Unlink(&queued_, r);
            r->status = STATUS_CANCELLED;
            Append(&completed_, r);
        }
        r = next;
    }
    CompleteDoneBuffers();
    const bool wake = StarvingWake();
    KeReleaseSpinLock(&lock_, irql);
    if (wake)
        Post(kRunMappingAvailable); // runs once the holder lets go
}

} // namespace platform::portcls
