// Platform-internal: the objects of the Kernel Streaming front end behind a program's files: filters,
// pins with their WavePci mapping engine, and the property requests they answer. Shared by the front
// end's files (ks_*.cpp). Not for system code.
//
// Filter: the FsContext of a filter file (FsContext2 kFilterFile); holds its subdevice's port.
// Pin: the FsContext of a pin file (FsContext2 kPinFile); a Port Class object that is the port stream
// (IPortWavePciStream) of its miniport stream and the service sink of the stream's service group. The
// file holds one reference, the miniport stream another (until the stream is released at close).
//
// The mapping engine (ks_mapping.cpp). Each streaming request (KsIrp) carries one buffer per stream
// header; a buffer is cut into mappings at the 4096-byte page boundaries of its address in the
// program. The kernel never touches the program's pages after the request is checked: each buffer has
// a pool shadow with the same offset in its first page (render: filled from the program; capture:
// written back at completion, with the header's DataUsed). Mappings are handed out in queue order
// (GetMapping), given back by tag (ReleaseMapping: the oldest handed out under that tag), and a buffer
// is done when every mapping of it was given back; buffers, and requests, complete in queue order.
// A GetMapping that finds none marks the pin starving; the next buffer (or mappings made free again)
// queues MappingAvailable into the pin's DPC.
//
// Serialisation. Service (through the service group's run), MappingAvailable (the pin's own DPC) and
// the passive work on the stream (state steps, format changes, RevokeMappings of a cancel) never run at
// the same time: the DPC work runs only while no passive holder is inside (Hold/Unhold), and one run at
// a time; passive work is one at a time through the pin's gate. Requests complete from the end of a run
// or of a hold, never inside a call of the stream.
//
// Closing. Once the stream is let go, the pin waits for its cancel work and its DPC to be done and
// takes no DPC work any more, so that its file's reference is its last.
//
// Cancellation. A pending request has a cancel routine, which only marks it and queues the cancel work
// item; that work (at PASSIVE_LEVEL, gate and hold taken) revokes the mappings handed out
// (RevokeMappings from the first to the last tag), makes the mappings of buffers that stay free again,
// and completes the cancelled requests with STATUS_CANCELLED. Reaching STOP, and closing the pin, cancel
// every queued request the same way.
#pragma once

#include "platform/kernel/io.h"
#include "platform/kernel/ke.h"
#include "platform/kernel/nt_types.h"
#include "platform/kernel/pnp.h" // STATUS_INVALID_DEVICE_STATE
#include "platform/kernel/work_item.h"
#include "platform/portcls/filter_descriptor.h"
#include "platform/portcls/internal/ks_front.h"
#include "platform/portcls/internal/object.h"
#include "platform/portcls/internal/port_base.h"
#include "platform/portcls/ks_requests.h"
#include "platform/portcls/miniport.h"

namespace platform::portcls {

struct AdapterDevice;

inline constexpr ULONG KS_FILTER_TAG = PoolTag("PcKf");  // filter records
inline constexpr ULONG KS_PIN_TAG = PoolTag("PcKp");     // pin objects
inline constexpr ULONG KS_REQUEST_TAG = PoolTag("PcKr"); // property copies, streaming requests
inline constexpr ULONG KS_SHADOW_TAG = PoolTag("PcKs");  // buffer shadows, format copies

inline PVOID const kFilterFile = reinterpret_cast<PVOID>(1); // FsContext2 of the files
inline PVOID const kPinFile = reinterpret_cast<PVOID>(2);

// Bounds of what a program may send (larger is refused with STATUS_INVALID_BUFFER_SIZE).
inline constexpr ULONG KS_MAX_PROPERTY_REQUEST = 64 * 1024; // bytes of a property request's input
inline constexpr ULONG KS_MAX_PROPERTY_VALUE = 1024 * 1024; // bytes of its value
inline constexpr ULONG KS_MAX_STREAM_HEADERS = 64;          // buffers per streaming request
inline constexpr ULONG KS_MAX_BUFFER_BYTES = 16u << 20;     // bytes per buffer
inline constexpr ULONG KS_MAX_FORMAT_BYTES = 4096;          // bytes of a data format

struct KsFilter {
    PortBase* port; // referenced
    AdapterDevice* adapter;
    ULONG subdevice;
    LONG instances[KS_MAX_PINS]; // streams per pin on this filter (the port's share lock)
};

// ---- property requests (ks_properties.cpp) -----------------------------------------------------------
struct KsPropertyCall {
    PortBase* port;
    KsFilter* filter;
    KsPin* pin; // null for a request through a filter's handle
    KSPROPERTY property;
    ULONG verb;   // KSPROPERTY_TYPE_GET, _SET or _BASICSUPPORT
    ULONG node;   // PCFILTER_NODE unless the request addresses a node
    PUCHAR input; // the whole request (pool copy)
    ULONG inputBytes;
    PUCHAR instance; // what follows the KSPROPERTY (or the KSP_NODE)
    ULONG instanceBytes;
    PUCHAR value; // pool copy of the value buffer (null when it has 0 bytes)
    ULONG valueBytes;
    ULONG answered; // bytes of the answer (or the size needed)
    PIRP irp;
    // For a port item that takes a KSP_PIN: the pin it names (checked against the filter's pins).
    ULONG pinId;
    const PCPIN_DESCRIPTOR* pinDescriptor;
};

using KsPortHandler = NTSTATUS (*)(KsPropertyCall& call);

// A property the port answers itself.
struct KsPortItem {
    const GUID* set;
    ULONG id;
    ULONG verbs; // KSPROPERTY_TYPE_ flags it allows
    KsPortHandler handler;
    bool takesPin; // the request is a KSP_PIN naming one of the filter's pins
};

// Answers bytes of data: a size query (no value) gets the size and STATUS_BUFFER_OVERFLOW, a smaller
// value STATUS_BUFFER_TOO_SMALL; a larger value is answered with bytes.
NTSTATUS KsAnswer(KsPropertyCall& call, const void* data, ULONG bytes);

// The property request of irp (IOCTL_KS_PROPERTY) through a filter's handle (pin null) or a pin's.
// PASSIVE_LEVEL, in the caller's context; the caller holds a request on the port.
NTSTATUS KsHandleProperty(PortBase* port, KsFilter* filter, KsPin* pin, PIRP irp, ULONG_PTR* information);
// IOCTL_KS_ENABLE_EVENT: STATUS_NOT_FOUND unless an automation table lists the event.
NTSTATUS KsHandleEnableEvent(PortBase* port, KsPin* pin, PIRP irp);

// The port's own properties of filters (ks_filter_properties.cpp) and of pins (ks_pin.cpp).
extern const KsPortItem kKsFilterItems[];
extern const ULONG kKsFilterItemCount;
extern const KsPortItem kKsPinItems[];
extern const ULONG kKsPinItemCount;

// Whether format matches range by its identifiers (a null GUID on either side matches any).
bool KsFormatMatchesRange(const KSDATAFORMAT& format, const KSDATARANGE& range);
// Whether format matches one of the pin's data ranges.
bool KsFormatFitsPin(const KSDATAFORMAT& format, const PCPIN_DESCRIPTOR& pin);

// ---- pins (ks_pin.cpp, ks_mapping.cpp) ---------------------------------------------------------------
struct KsIrp;
struct KsBuffer;

class KsPin final : public IPortWavePciStream, public IServiceSink, public Object {
public:
    static constexpr ULONG kTag = KS_PIN_TAG;

    KsPin(KsFilter* filter, ULONG pinId, const PCPIN_DESCRIPTOR* descriptor, PDEVICE_OBJECT device);

    // IUnknown (both interfaces)
    NTSTATUS QueryInterface(REFIID iid, PVOID* object) override;
    ULONG AddRef() override { return AddRefObject(); }
    ULONG Release() override { return ReleaseObject(); }

    // IPortWavePciStream
    NTSTATUS GetMapping(PVOID tag, PPHYSICAL_ADDRESS physicalAddress, PVOID* virtualAddress, PULONG byteCount,
                        PULONG flags) override;
    NTSTATUS ReleaseMapping(PVOID tag) override;

    // IServiceSink: the stream's service group runs (DISPATCH_LEVEL, in its DPC).
    void RequestService() override;

    // ---- creation and passive requests (ks_pin.cpp); PASSIVE_LEVEL ----
    // Makes the miniport's stream for format (FormatSize bytes, checked) and joins its service group.
    // Takes format, a pool block of FormatSize bytes under KS_SHADOW_TAG, whatever the outcome.
    NTSTATUS Connect(KSDATAFORMAT* format);
    // Steps the state one step at a time to target, stopping at the first step the stream refuses.
    NTSTATUS ChangeState(KSSTATE target);
    KSSTATE State() const { return state_; }
    // The stream's SetFormat; on success the pin keeps a copy.
    NTSTATUS ChangeFormat(const KSDATAFORMAT* format);
    const KSDATAFORMAT* Format() const { return format_; }
    NTSTATUS Framing(KSALLOCATOR_FRAMING* framing);
    NTSTATUS Position(KSAUDIO_POSITION* position);
    NTSTATUS PresentationTime(KSTIME* time);
    // Steps down to STOP, cancels every request and lets the stream, its group and DMA channel go.
    // Idempotent; afterwards the pin answers STATUS_DEVICE_REMOVED.
    void Close();

    const PCPIN_DESCRIPTOR* Descriptor() const { return descriptor_; }
    KsFilter* Filter() const { return filter_; }
    PUNKNOWN StreamUnknown() const { return stream_; }

    // ---- streaming (ks_mapping.cpp) ----
    // IOCTL_KS_WRITE_STREAM / IOCTL_KS_READ_STREAM, PASSIVE_LEVEL in the caller's context: STATUS_PENDING
    // once the buffers are queued, or why they were refused (the caller completes the request then).
    NTSTATUS Submit(PIRP irp, bool write);

    KsPin* nextOnPort = nullptr; // the port's share lock

private:
    ~KsPin() override;

    // The gate (passive work, one at a time) and the hold (no DPC work meanwhile; completions that
    // became due are completed on Unhold).
    void EnterGate();
    void LeaveGate();
    template <class Fn>
    NTSTATUS WithStream(Fn fn);
    // The gate held: the new state, and what the queue needs of it (whether it takes buffers; the
    // bytes supplied start again at STOP).
    void SetStateField(KSSTATE state);
    void Hold();
    void Unhold();

    // Mapping engine internals (ks_mapping.cpp).
    enum : ULONG { kRunService = 1, kRunMappingAvailable = 2, kRunFlush = 4 };
    void Post(ULONG bits); // queues the pin's DPC with bits (<= DISPATCH_LEVEL)
    // DISPATCH_LEVEL: adds requested to the pending bits, then runs them.
    void RunPending(ULONG requested);
    void FlushCompletions();    // <= DISPATCH_LEVEL
    void CompleteDoneBuffers(); // lock_ held
    bool StarvingWake();        // lock_ held: a starving stream has mappings again
    void Quiesce();             // after the close: nothing of the pin stays queued
    void CancelQueued();        // gate and hold held: every queued request is cancelled
    void ReclaimCancelled();    // gate and hold held
    void OnCancel(PIRP irp);
    static void CancelRoutine(PDEVICE_OBJECT device, PIRP irp);
    static void CancelWork(PDEVICE_OBJECT device, PVOID context);
    static void DpcRoutine(PKDPC dpc, PVOID context, PVOID, PVOID);

    KsFilter* filter_;
    PortBase* port_; // referenced
    ULONG pinId_;
    const PCPIN_DESCRIPTOR* descriptor_;
    bool capture_;
    bool connected_ = false; // counted in the instance counts, linked on the port
    bool closed_ = false;    // gate (set while holding lock_ too)

    PMINIPORTWAVEPCISTREAM stream_ = nullptr; // referenced; stable while DPC work or passive work runs
    PSERVICEGROUP group_ = nullptr;
    PDMACHANNEL dma_ = nullptr;
    KSSTATE state_ = KSSTATE_STOP;   // gate
    KSDATAFORMAT* format_ = nullptr; // gate; pool copy of FormatSize bytes

    KEVENT gate_; // synchronization event used as a PASSIVE_LEVEL lock

    // DPC work: runLock_ guards pending_, running_, held_ and the state of runIdle_.
    KSPIN_LOCK runLock_;
    ULONG pending_ = 0;
    bool running_ = false;
    bool held_ = false;
    KEVENT runIdle_; // notification event: signalled while no run is inside
    KDPC dpc_;

    // The queue: lock_ guards everything below.
    KSPIN_LOCK lock_;
    KsBuffer* head_ = nullptr; // buffers not yet done, in order
    KsBuffer* tail_ = nullptr;
    KsBuffer* freeCursor_ = nullptr; // no buffer before it has a free mapping
    KsIrp* queued_ = nullptr;        // requests with buffers not yet done, in order
    KsIrp* completed_ = nullptr;     // requests due for completion, in order
    ULONG handed_ = 0;               // mappings handed out and not given back
    bool starving_ = false;
    bool stopped_ = true;   // in STOP: no buffers are taken
    ULONGLONG written_ = 0; // bytes supplied since the last STOP
    bool cancelQueued_ = false;
    KEVENT workIdle_; // notification event: signalled while the cancel work is neither queued nor running
    PIO_WORKITEM cancelWork_;
};

} // namespace platform::portcls
