// Pins (internal/ks_objects.h), apart from the mapping engine: creation of the miniport's stream with
// the instance limits, the state steps, the format, framing and position answers, and closing.
//
// IRQL: everything here runs at PASSIVE_LEVEL, one at a time through the pin's gate.
#include "platform/portcls/internal/accounting.h"
#include "platform/portcls/internal/ks_objects.h"
#include "platform/portcls/ks_guids.h"

namespace platform::portcls {
namespace {

// The size copied is the format's own FormatSize, so the caller must have checked that this many
// bytes can be read at the pointer. A null return means the pool is exhausted. The copy carries
// KS_SHADOW_TAG and has to be freed with that same tag.
KSDATAFORMAT* CopyFormat(const KSDATAFORMAT* format) {
    auto* copy =
        static_cast<KSDATAFORMAT*>(ExAllocatePoolWithTag(NonPagedPool, format->FormatSize, KS_SHADOW_TAG));
    if (copy != nullptr)
        RtlCopyMemory(copy, format, format->FormatSize);
    return copy;
}

// ---- the port's properties of pins ----------------------------------------------------------------
NTSTATUS State(KsPropertyCall& call) {
    // Anything other than a GET is handled as a SET, so the verbs let through are decided by the
    // mask in kKsPinItems.
    if (call.verb == KSPROPERTY_TYPE_GET) {
        const KSSTATE state = call.pin->State();
        return KsAnswer(call, &state, sizeof state);
    }
    KSSTATE target;
    if (call.valueBytes < sizeof target)
        return STATUS_BUFFER_TOO_SMALL;
    // Copied out rather than read through a cast, so the value buffer needs no particular
    // alignment. Its range is checked later, in ChangeState.
    RtlCopyMemory(&target, call.value, sizeof target);
    return call.pin->ChangeState(target);
}

NTSTATUS DataFormat(KsPropertyCall& call) {
    if (call.verb == KSPROPERTY_TYPE_GET) {
        const KSDATAFORMAT* format = call.pin->Format();
        return KsAnswer(call, format, format->FormatSize);
    }
    if (call.valueBytes < sizeof(KSDATAFORMAT))
        return STATUS_BUFFER_TOO_SMALL;
    auto* format = reinterpret_cast<const KSDATAFORMAT*>(call.value);
    // FormatSize comes from the caller and later decides how much CopyFormat reads, so it must
    // cover the fixed header and stay within the bytes supplied. For example, a FormatSize of 82
    // in a 64-byte value is refused here, since copying it would run 18 bytes past the end.
    if (format->FormatSize < sizeof(KSDATAFORMAT) || format->FormatSize > call.valueBytes ||
        format->FormatSize > KS_MAX_FORMAT_BYTES)
        return STATUS_INVALID_BUFFER_SIZE;
    if (MatchFormatsToRanges() && !KsFormatFitsPin(*format, *call.pin->Descriptor()))
        return STATUS_NO_MATCH;
    return call.pin->ChangeFormat(format);
}

NTSTATUS AllocatorFraming(KsPropertyCall& call) {
    KSALLOCATOR_FRAMING framing{};
    const NTSTATUS status = call.pin->Framing(&framing);
    return NT_SUCCESS(status) ? KsAnswer(call, &framing, sizeof framing) : status;
}

NTSTATUS AudioPosition(KsPropertyCall& call) {
    KSAUDIO_POSITION position{};
    const NTSTATUS status = call.pin->Position(&position);
    return NT_SUCCESS(status) ? KsAnswer(call, &position, sizeof position) : status;
}

NTSTATUS PresentationTime(KsPropertyCall& call) {
    KSTIME time{};
    const NTSTATUS status = call.pin->PresentationTime(&time);
    return NT_SUCCESS(status) ? KsAnswer(call, &time, sizeof time) : status;
}

} // namespace

// Only state and data format accept SET. The other three handlers never look at the verb, so their
// entries must stay GET only.
const KsPortItem kKsPinItems[] = {
    {&KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET, State,
     false},
    {&KSPROPSETID_Connection, KSPROPERTY_CONNECTION_DATAFORMAT, KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET,
     DataFormat, false},
    {&KSPROPSETID_Connection, KSPROPERTY_CONNECTION_ALLOCATORFRAMING, KSPROPERTY_TYPE_GET, AllocatorFraming,
     false},
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_POSITION, KSPROPERTY_TYPE_GET, AudioPosition, false},
    {&KSPROPSETID_Stream, KSPROPERTY_STREAM_PRESENTATIONTIME, KSPROPERTY_TYPE_GET, PresentationTime, false},
};
const ULONG kKsPinItemCount = sizeof(kKsPinItems) / sizeof(kKsPinItems[0]);

// A pin whose data flows out of the filter is a capture pin. The constructor cannot report
// failure, so a missing work item is noticed only in Connect.
KsPin::KsPin(KsFilter* filter, ULONG pinId, const PCPIN_DESCRIPTOR* descriptor, PDEVICE_OBJECT device)
    : Object(Counted::Pins), filter_(filter), port_(filter->port), pinId_(pinId), descriptor_(descriptor),
      capture_(descriptor->KsPinDescriptor.DataFlow == KSPIN_DATAFLOW_OUT) {
    port_->AddRefObject();
    // The gate starts signalled so that the first EnterGate passes, and as a synchronization event
    // it lets one waiter through per set. The two idle events are notification events that start
    // signalled: a wait before any work has begun returns at once.
    KeInitializeEvent(&gate_, SynchronizationEvent, TRUE);
    KeInitializeSpinLock(&runLock_);
    KeInitializeEvent(&runIdle_, NotificationEvent, TRUE);
    KeInitializeDpc(&dpc_, &KsPin::DpcRoutine, this);
    KeInitializeSpinLock(&lock_);
    KeInitializeEvent(&workIdle_, NotificationEvent, TRUE);
    cancelWork_ = IoAllocateWorkItem(device);
}

KsPin::~KsPin() {
    if (format_ != nullptr)
        ExFreePoolWithTag(format_, KS_SHADOW_TAG);
    if (cancelWork_ != nullptr)
        IoFreeWorkItem(cancelWork_);
    port_->ReleaseObject();
}

// Each interface is a different base of the pin, so the casts matter: they yield the pointer that
// belongs to the interface asked for. IUnknown goes through IPortWavePciStream so that its
// identity is the same every time. An unknown interface gets a null pointer and no reference.
NTSTATUS KsPin::QueryInterface(REFIID iid, PVOID* object) {
    if (object == nullptr)
        return STATUS_INVALID_PARAMETER;
    if (iid == IID_IUnknown || iid == IID_IPortWavePciStream) {
        AddRefObject();
        *object = static_cast<IPortWavePciStream*>(this);
        return STATUS_SUCCESS;
    }
    if (iid == IID_IServiceSink) {
        AddRefObject();
        *object = static_cast<IServiceSink*>(this);
        return STATUS_SUCCESS;
    }
    *object = nullptr;
    return STATUS_INVALID_PARAMETER;
}

// The gate is not recursive: a thread that enters it twice waits for itself forever. Code running
// inside it, such as the callbacks given to WithStream, must not call another method that enters
// it.
void KsPin::EnterGate() {
    KeWaitForSingleObject(&gate_, Executive, KernelMode, FALSE, nullptr);
}

void KsPin::LeaveGate() {
    KeSetEvent(&gate_, IO_NO_INCREMENT, FALSE);
}

NTSTATUS KsPin::Connect(KSDATAFORMAT* format) {
    format_ = format; // the pin's from here on: freed with it on every path
    if (cancelWork_ == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    KsPortShare& share = port_->ks;
    KIRQL irql;
    KeAcquireSpinLock(&share.lock, &irql);
    // The test and both increments share one hold of the lock, so two pins opening together cannot
    // both take the last place. With a maximum of 1, the first pin sees 0 < 1 and enters; the
    // second sees 1 < 1 and is turned away with no count changed.
    const bool room = filter_->instances[pinId_] < static_cast<LONG>(descriptor_->MaxFilterInstanceCount) &&
                      share.globalInstances[pinId_] < static_cast<LONG>(descriptor_->MaxGlobalInstanceCount);
    if (room) {
        ++filter_->instances[pinId_];
        ++share.globalInstances[pinId_];
        nextOnPort = share.pins;
        share.pins = this;
        connected_ = true;
    }
    KeReleaseSpinLock(&share.lock, irql);
    if (!room)
        return STATUS_INSUFFICIENT_RESOURCES;

    // Called after the spin lock is dropped, because the miniport's stream creation needs
    // PASSIVE_LEVEL.
    NTSTATUS status = port_->WavePciMiniport()->NewStream(&stream_, nullptr, NonPagedPool, this, pinId_,
                                                          capture_, format_, &dma_, &group_);
    // Success without a stream is turned into a failure, since the state and format calls use
    // stream_ without testing it.
    if (NT_SUCCESS(status) && stream_ == nullptr)
        status = STATUS_INVALID_DEVICE_STATE;
    if (NT_SUCCESS(status) && group_ != nullptr)
        status = group_->AddMember(this);
    if (!NT_SUCCESS(status))
        Close(); // lets go of whatever NewStream handed out, and of the instance counts
    return status;
}

// Walks one state at a time, because a stream expects to pass through each state between. From
// STOP (0) to RUN (3) it is called with 1, 2 and 3. If a step fails the walk ends there, and the
// pin keeps the last state the stream accepted. Asking for the current state succeeds without
// calling the stream.
NTSTATUS KsPin::ChangeState(KSSTATE target) {
    if (target < KSSTATE_STOP || target > KSSTATE_RUN)
        return STATUS_INVALID_PARAMETER;
    EnterGate();
    NTSTATUS status = closed_ ? STATUS_DEVICE_REMOVED : STATUS_SUCCESS;
    while (NT_SUCCESS(status) && state_ != target) {
        const auto next = static_cast<KSSTATE>(state_ < target ? state_ + 1 : state_ - 1);
        Hold();
        status = stream_->SetState(next);
        if (NT_SUCCESS(status)) {
            SetStateField(next);
            if (next == KSSTATE_STOP)
                CancelQueued();
        }
        Unhold();
    }
    LeaveGate();
    return status;
}

NTSTATUS KsPin::ChangeFormat(const KSDATAFORMAT* format) {
    KSDATAFORMAT* copy = CopyFormat(format);
    if (copy == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    EnterGate();
    NTSTATUS status = STATUS_DEVICE_REMOVED;
    if (!closed_) {
        Hold();
        status = stream_->SetFormat(copy);
        Unhold();
    }
    // After the swap, copy names whichever buffer is no longer wanted: the old format on success,
    // the new one on failure or when the pin is closed. One free below then serves every path.
    if (NT_SUCCESS(status)) {
        KSDATAFORMAT* old = format_;
        format_ = copy;
        copy = old;
    }
    LeaveGate();
    ExFreePoolWithTag(copy, KS_SHADOW_TAG);
    return status;
}

// fn(stream) through the gate; STATUS_DEVICE_REMOVED once the pin is closed.
template <class Fn>
NTSTATUS KsPin::WithStream(Fn fn) {
    EnterGate();
    const NTSTATUS status = closed_ ? STATUS_DEVICE_REMOVED : fn(stream_);
    LeaveGate();
    return status;
}

NTSTATUS KsPin::Framing(KSALLOCATOR_FRAMING* framing) {
    return WithStream([&](PMINIPORTWAVEPCISTREAM stream) { return stream->GetAllocatorFraming(framing); });
}

NTSTATUS KsPin::Position(KSAUDIO_POSITION* position) {
    return WithStream([&](PMINIPORTWAVEPCISTREAM stream) {
        ULONGLONG played = 0;
        const NTSTATUS status = stream->GetPosition(&played);
        // written_ is read under lock_, not just the gate. The position is filled in even when the
        // stream fails, but AudioPosition passes it on only on success.
        KIRQL irql;
        KeAcquireSpinLock(&lock_, &irql);
        *position = {played, written_};
        KeReleaseSpinLock(&lock_, irql);
        return status;
    });
}

NTSTATUS KsPin::PresentationTime(KSTIME* time) {
    return WithStream([&](PMINIPORTWAVEPCISTREAM stream) {
        ULONGLONG played = 0;
        NTSTATUS status = stream->GetPosition(&played);
        // NormalizePhysicalPosition turns a byte position into 100-nanosecond units in place,
        // hence the signed copy. At 176,400 bytes per second, 88,200 bytes become 5,000,000. The
        // 1/1 fraction in the result says no further scaling is needed.
        auto position = static_cast<LONGLONG>(played);
        if (NT_SUCCESS(status))
            status = stream->NormalizePhysicalPosition(&position);
        *time = {position, 1, 1};
        return status;
    });
}

void KsPin::Close() {
    EnterGate();
    // A repeated close does nothing, so the counts and references are given back once, even after
    // Connect has already closed a pin that failed.
    if (closed_) {
        LeaveGate();
        return;
    }
    if (stream_ != nullptr) {
        // Down to STOP whatever the stream answers: a closing pin leaves nothing running.
        while (state_ != KSSTATE_STOP) {
            // The field moves before the stream is told, the reverse of ChangeState. The loop
            // therefore ends after at most three rounds, even if SetState keeps failing.
            SetStateField(static_cast<KSSTATE>(state_ - 1));
            Hold();
            stream_->SetState(state_);
            Unhold();
        }
    }
    Hold();
    // Needed even after the walk above, which calls no CancelQueued and is skipped for a pin
    // already at STOP.
    CancelQueued();
    Unhold();
    if (group_ != nullptr)
        group_->RemoveMember(this);
    Hold();
    KIRQL irql;
    KeAcquireSpinLock(&lock_, &irql);
    closed_ = true; // GetMapping and ReleaseMapping find nothing from now on
    KeReleaseSpinLock(&lock_, irql);
    // The pointers move to locals so that the fields are empty before the gate opens, while the
    // references are dropped only after Quiesce.
    PMINIPORTWAVEPCISTREAM stream = stream_;
    PSERVICEGROUP group = group_;
    PDMACHANNEL dma = dma_;
    stream_ = nullptr;
    group_ = nullptr;
    dma_ = nullptr;
    Unhold();
    // A pin refused for lack of room never raised the counts, so it must not lower them.
    if (connected_) {
        KsPortShare& share = port_->ks;
        KeAcquireSpinLock(&share.lock, &irql);
        --filter_->instances[pinId_];
        --share.globalInstances[pinId_];
        // Walking the links rather than the pins lets the head of the list and a later entry be
        // unlinked by the same assignment.
        for (KsPin** link = &share.pins; *link != nullptr; link = &(*link)->nextOnPort) {
            if (*link == this) {
                *link = nextOnPort;
                break;
            }
        }
        nextOnPort = nullptr;
        connected_ = false;
        KeReleaseSpinLock(&share.lock, irql);
    }
    // The gate is left before the wait and the releases, so a request queued behind this close can
    // go on and get STATUS_DEVICE_REMOVED.
    LeaveGate();
    Quiesce();
    // The stream's end gives back its reference on this pin.
    if (stream != nullptr)
        stream->Release();
    if (group != nullptr)
        group->Release();
    if (dma != nullptr)
        dma->Release();
}

} // namespace platform::portcls
