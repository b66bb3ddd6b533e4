// The Kernel Streaming test adapter (ks_test_adapter.h): driver routines, miniports, the stream and the
// control API. Kernel code of the image: pool objects, no exceptions; the record is image-global.
#include "tests/platform_ks/ks_test_adapter.h"

#include "platform/portcls/ks_requests.h"
#include "platform/portcls/portcls.h"
#include "tests/support/pool_com_object.h"

#include <atomic>

namespace kstest {
namespace {

constexpr ULONG kObjectTag = PoolTag("KsTa");

// A spin lock cannot be taken twice by its holder, so code under it must not call CountCall,
// SetMode or other functions here that take it.
KSPIN_LOCK g_lock = 0; // guards g_record, g_streams, the mode and the failures
Record g_record;
Mode g_mode = Mode::Consume;
ULONG g_perService = 0;
NTSTATUS g_failNewStream = STATUS_SUCCESS;
KSSTATE g_failState = KSSTATE_STOP;
NTSTATUS g_failStateStatus = STATUS_SUCCESS;
// The two live counts are atomics outside the lock, and Reset leaves them alone, because they
// describe objects that exist and not what a test has recorded.
std::atomic<long> g_miniports{0};
std::atomic<long> g_streamCount{0};
ULONG g_value = 0;

// Holds g_lock for a scope. The processor is at DISPATCH_LEVEL meanwhile, so the scopes are kept
// short and do not wait.
class Lock {
public:
    Lock() { KeAcquireSpinLock(&g_lock, &irql_); }
    ~Lock() { KeReleaseSpinLock(&g_lock, irql_); }

private:
    KIRQL irql_;
};

template <class T, class... Args>
T* NewInPool(Args... args) {
    return veska::test::NewInPool<kObjectTag, T>(args...);
}
template <class Self, class... Interfaces>
using TestObject = veska::test::PoolComObject<kObjectTag, Self, Interfaces...>;

class WaveMiniport;
class Stream;
// These pointers hold no reference. ReferenceStream turns one into a counted reference, and the
// destructor clears its entry.
Stream* g_streams[4] = {}; // the stream made last on each pin (g_lock)

// ---- the stream ---------------------------------------------------------------------------------------
class Stream final : public TestObject<Stream, IMiniportWavePciStream> {
public:
    Stream(WaveMiniport* miniport, PPORTWAVEPCISTREAM port, PSERVICEGROUP group, ULONG pin, bool capture);
    ~Stream();

    // Takes no reference. The cast matters because the result is an untyped pointer: it must be
    // the address of the interface part of the object, which callers will use it as.
    PVOID Find(REFIID iid) {
        return iid == IID_IUnknown || iid == IID_IMiniportWavePciStream
                   ? static_cast<IMiniportWavePciStream*>(this)
                   : nullptr;
    }

    NTSTATUS SetFormat(PKSDATAFORMAT format) override {
        return format != nullptr && format->FormatSize >= sizeof(KSDATAFORMAT) ? STATUS_SUCCESS
                                                                               : STATUS_INVALID_PARAMETER;
    }
    // The state is recorded before the failure is considered, so a refused step shows up in the
    // list as well. After 32 entries further states are still answered but no longer recorded.
    NTSTATUS SetState(KSSTATE state) override {
        Lock lock;
        if (g_record.stateCount < 32)
            g_record.states[g_record.stateCount++] = static_cast<ULONG>(state);
        if (g_failStateStatus != STATUS_SUCCESS && state == g_failState)
            return g_failStateStatus;
        return STATUS_SUCCESS;
    }
    // May be called while Take is adding to moved_ on another thread, so the value is loaded
    // atomically. It does not go through Enter and so does not count towards overlaps.
    NTSTATUS GetPosition(ULONGLONG* position) override {
        *position = std::atomic_ref<ULONGLONG>(moved_).load();
        return STATUS_SUCCESS;
    }
    // A fixed factor of 10 gives tests a result they can tell from the raw position: 6512 becomes
    // 65120.
    NTSTATUS NormalizePhysicalPosition(LONGLONG* position) override {
        *position *= 10;
        return STATUS_SUCCESS;
    }
    NTSTATUS GetAllocatorFraming(PKSALLOCATOR_FRAMING framing) override {
        *framing = {KSALLOCATOR_REQUIREMENTF_SYSTEM_MEMORY | KSALLOCATOR_REQUIREMENTF_PREFERENCES_ONLY,
                    NonPagedPool,
                    1,
                    1024,
                    FILE_LONG_ALIGNMENT,
                    0};
        return STATUS_SUCCESS;
    }
    // The range passed in is ignored and everything held is given up. Setting held_ to zero also
    // stops a later ReleaseHeld from returning mappings that the port has already taken back.
    NTSTATUS RevokeMappings(PVOID, PVOID, PULONG revoked) override {
        Enter();
        {
            Lock lock;
            ++g_record.revokes;
            g_record.revokedMappings += held_;
        }
        *revoked = held_.exchange(0);
        Leave();
        return STATUS_SUCCESS;
    }
    // Takes mappings just as Service does, but has its own counter, so a test can tell which of
    // the two calls fetched a buffer.
    void MappingAvailable() override {
        Enter();
        {
            // This scope must end before Take, which acquires the same lock itself.
            Lock lock;
            ++g_record.mappingAvailables;
        }
        Take();
        Leave();
    }
    void Service() override {
        Enter();
        {
            Lock lock;
            ++g_record.services;
        }
        Take();
        Leave();
    }

    // The control API's: gives back the oldest n held mappings.
    ULONG ReleaseHeld(ULONG n) {
        // All mappings are obtained with the same tag, so a count is enough to track them. The
        // loop stops early when nothing is held or the port refuses a release, and the answer can
        // then be less than n.
        ULONG given = 0;
        while (given < n && held_ > 0 && NT_SUCCESS(port_->ReleaseMapping(this))) {
            --held_;
            ++given;
        }
        return given;
    }
    ULONG Held() const { return held_; }
    PSERVICEGROUP Group() const { return group_; }
    WaveMiniport* Miniport() const { return miniport_; }

private:
    // Detects a second caller without blocking it. The first caller gets the old value 0; one
    // arriving before the matching Leave gets 1 or more and is recorded as an overlap.
    void Enter() {
        if (inside_.fetch_add(1) != 0) {
            Lock lock;
            ++g_record.overlaps;
        }
    }
    void Leave() { inside_.fetch_sub(1); }

    // Pulls mappings from the port, plays or fills each one and then either keeps it or gives it
    // back. Service and MappingAvailable both end up here.
    void Take() {
        Mode mode;
        ULONG limit;
        {
            // Mode and limit are copied once, so a SetMode during the loop takes effect with the
            // next call.
            Lock lock;
            mode = g_mode;
            limit = g_perService;
        }
        // A limit of 0 means until the port has no more. A limit of 1 stops after one success
        // without the failing GetMapping that would mark the stream as starving.
        for (ULONG taken = 0; limit == 0 || taken < limit; ++taken) {
            PHYSICAL_ADDRESS physical{};
            PVOID address = nullptr;
            ULONG bytes = 0;
            ULONG flags = 0;
            // An empty queue ends the loop normally. From then on the stream relies on
            // MappingAvailable or the next service.
            if (!NT_SUCCESS(port_->GetMapping(this, &physical, &address, &bytes, &flags)))
                break;
            auto* data = static_cast<UCHAR*>(address);
            {
                // The lock covers only the recording and is free again before the port is called
                // to release the mapping.
                Lock lock;
                // Once the list is full, further mappings are still processed but leave no entry.
                // The rendered bytes below are cut off in the same way at kRenderRecordBytes.
                if (g_record.mappingCount < kMostMappings)
                    g_record.mappings[g_record.mappingCount++] = {reinterpret_cast<ULONG_PTR>(address), bytes,
                                                                  physical.QuadPart};
                if (!capture_) {
                    for (ULONG i = 0; i < bytes && g_record.renderedBytes < kRenderRecordBytes; ++i)
                        g_record.rendered[g_record.renderedBytes++] = data[i];
                }
            }
            if (capture_) {
                // The pattern continues from the bytes moved so far: after a first mapping of 3096
                // bytes the next one starts with 3096 modulo 256 = 24.
                const ULONGLONG at = std::atomic_ref<ULONGLONG>(moved_).load();
                for (ULONG i = 0; i < bytes; ++i)
                    data[i] = static_cast<UCHAR>((at + i) & 0xFF);
            }
            // The position must advance before the mapping is released, because the release can
            // complete the buffer and the program may then ask for the position at once.
            std::atomic_ref<ULONGLONG>(moved_).fetch_add(bytes);
            if (mode == Mode::Hold)
                ++held_;
            else
                port_->ReleaseMapping(this);
        }
    }

    WaveMiniport* miniport_;
    PPORTWAVEPCISTREAM port_;
    PSERVICEGROUP group_;
    ULONG pin_;
    bool capture_;
    std::atomic<ULONG> held_{0}; // taken in the port's serialised calls, given back by the test
    ULONGLONG moved_ = 0;
    std::atomic<int> inside_{0};
};

// ---- property handlers --------------------------------------------------------------------------------
void CountCall(ULONG id) {
    Lock lock;
    // Ids of 4 and above share entry 0, which ChannelConfigHandler also uses on purpose.
    ++g_record.handlerCalls[id < 4 ? id : 0];
}

// A one-value property kept in g_value. Basic support is answered first, then a size query, and
// the value is touched only once at least a ULONG is known to be there.
NTSTATUS ValueHandler(PPCPROPERTY_REQUEST request) {
    CountCall(kValue);
    if (request->Verb == KSPROPERTY_TYPE_BASICSUPPORT) {
        if (request->ValueSize < sizeof(ULONG))
            return STATUS_BUFFER_TOO_SMALL;
        *static_cast<ULONG*>(request->Value) =
            KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_BASICSUPPORT;
        request->ValueSize = sizeof(ULONG);
        return STATUS_SUCCESS;
    }
    // An empty buffer asks for the size and gets 4 with STATUS_BUFFER_OVERFLOW, while 1 to 3 bytes
    // are an error and get STATUS_BUFFER_TOO_SMALL.
    if (request->ValueSize == 0) {
        request->ValueSize = sizeof(ULONG);
        return STATUS_BUFFER_OVERFLOW;
    }
    if (request->ValueSize < sizeof(ULONG))
        return STATUS_BUFFER_TOO_SMALL;
    // CountCall has released the lock by now, so taking it again here does not deadlock.
    Lock lock;
    if (request->Verb == KSPROPERTY_TYPE_SET)
        g_value = *static_cast<ULONG*>(request->Value);
    else
        *static_cast<ULONG*>(request->Value) = g_value;
    request->ValueSize = sizeof(ULONG);
    return STATUS_SUCCESS;
}

NTSTATUS TargetsAnswer(PPCPROPERTY_REQUEST request);

// The filter's and the pin's table each have a handler of their own with the same answer, so
// handlerCalls shows which table the request was dispatched through.
NTSTATUS TargetsHandler(PPCPROPERTY_REQUEST request) {
    CountCall(kTargets);
    return TargetsAnswer(request);
}

NTSTATUS PinTargetsHandler(PPCPROPERTY_REQUEST request) {
    CountCall(kPinTargets);
    return TargetsAnswer(request);
}

// Succeeds only for node 0, the DAC whose table lists this property, and so checks that the port
// passes the node id on.
NTSTATUS ChannelConfigHandler(PPCPROPERTY_REQUEST request) {
    CountCall(0);
    return request->ValueSize >= sizeof(ULONG) && request->Node == 0 ? STATUS_SUCCESS
                                                                     : STATUS_INVALID_PARAMETER;
}

// ---- descriptions -------------------------------------------------------------------------------------
KSDATARANGE_AUDIO g_pcmRange = {{sizeof(KSDATARANGE_AUDIO), 0, 0, 0, KSDATAFORMAT_TYPE_AUDIO,
                                 KSDATAFORMAT_SUBTYPE_PCM, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX},
                                2,
                                16,
                                16,
                                44100,
                                48000};
KSDATARANGE g_analogRange = {
    sizeof(KSDATARANGE),        0, 0, 0, KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_ANALOG,
    KSDATAFORMAT_SPECIFIER_NONE};
// Both range arrays have exactly one entry, which Pin relies on, since it writes a range count of
// 1.
const PKSDATARANGE g_pcmRanges[] = {&g_pcmRange.DataRange};
const PKSDATARANGE g_analogRanges[] = {&g_analogRange};

const PCPROPERTY_ITEM g_filterProperties[] = {
    {&kTestSet, kValue,
     PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_SET | PCPROPERTY_ITEM_FLAG_BASICSUPPORT, ValueHandler},
    {&kTestSet, kTargets, PCPROPERTY_ITEM_FLAG_GET, TargetsHandler},
};
const PCAUTOMATION_TABLE g_filterAutomation = {2, g_filterProperties, 0, nullptr};
const PCPROPERTY_ITEM g_pinProperties[] = {
    {&kTestSet, kPinTargets, PCPROPERTY_ITEM_FLAG_GET, PinTargetsHandler}};
const PCAUTOMATION_TABLE g_pinAutomation = {1, g_pinProperties, 0, nullptr};
const PCPROPERTY_ITEM g_dacProperties[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_CHANNEL_CONFIG, PCPROPERTY_ITEM_FLAG_SET, ChannelConfigHandler}};
const PCAUTOMATION_TABLE g_dacAutomation = {1, g_dacProperties, 0, nullptr};

// Builds one pin description from the fields that differ. The first two arguments are the instance
// limits, overall and per filter, and the bridge pins pass 0 for both. The empty interface and
// medium lists name none of the pin's own.
constexpr PCPIN_DESCRIPTOR Pin(ULONG global, ULONG perFilter, const PCAUTOMATION_TABLE* automation,
                               const PKSDATARANGE* ranges, KSPIN_DATAFLOW flow,
                               KSPIN_COMMUNICATION communication, const GUID* name) {
    return {global,
            perFilter,
            0,
            automation,
            {0, nullptr, 0, nullptr, 1, ranges, flow, communication, &KSCATEGORY_AUDIO, name, 0, nullptr}};
}

// The position in this array is the pin id: 0 plays, 2 captures, and 1 and 3 are the analog bridge
// pins. The connections below and StartDevice use these numbers, so the order must not change
// alone.
const PCPIN_DESCRIPTOR g_wavePins[] = {
    Pin(1, 1, &g_pinAutomation, g_pcmRanges, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_SINK,
        &KSAUDFNAME_PC_SPEAKER),
    Pin(0, 0, nullptr, g_analogRanges, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_NONE, nullptr),
    Pin(2, 1, nullptr, g_pcmRanges, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_SINK,
        &KSAUDFNAME_RECORDING_CONTROL),
    Pin(0, 0, nullptr, g_analogRanges, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_NONE, nullptr),
};
// Node 0 is the DAC and node 1 the ADC; the connections refer to them by these positions.
const PCNODE_DESCRIPTOR g_waveNodes[] = {{0, &g_dacAutomation, &KSNODETYPE_DAC, nullptr},
                                         {0, nullptr, &KSNODETYPE_ADC, nullptr}};
// Playback runs from filter pin 0 into the DAC at node pin 1 and out of node pin 0 to filter pin
// 1. Capture runs from filter pin 3 through the ADC to filter pin 2.
const PCCONNECTION_DESCRIPTOR g_waveConnections[] = {
    {PCFILTER_NODE, 0, 0, 1}, {0, 0, PCFILTER_NODE, 1}, {PCFILTER_NODE, 3, 1, 1}, {1, 0, PCFILTER_NODE, 2}};
// The counts 4, 2 and 4 are written by hand and must follow the pin, node and connection arrays.
// It is not const because GetDescription hands out a pointer to a modifiable descriptor.
PCFILTER_DESCRIPTOR g_waveFilter = {0, &g_filterAutomation, 4, g_wavePins, 2, g_waveNodes,
                                    4, g_waveConnections,   0, nullptr};

const PCPIN_DESCRIPTOR g_topologyPins[] = {
    Pin(0, 0, nullptr, g_analogRanges, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_NONE, nullptr),
    Pin(0, 0, nullptr, g_analogRanges, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_NONE, nullptr),
    Pin(0, 0, nullptr, g_analogRanges, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_NONE, nullptr),
    Pin(0, 0, nullptr, g_analogRanges, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_NONE, nullptr),
};
// Two separate paths without nodes, from pin 0 to pin 1 and from pin 2 to pin 3.
const PCCONNECTION_DESCRIPTOR g_topologyConnections[] = {{PCFILTER_NODE, 0, PCFILTER_NODE, 1},
                                                         {PCFILTER_NODE, 2, PCFILTER_NODE, 3}};
PCFILTER_DESCRIPTOR g_topologyFilter = {0, nullptr, 4, g_topologyPins, 0, nullptr, 2, g_topologyConnections,
                                        0, nullptr};

// ---- miniports ----------------------------------------------------------------------------------------
class WaveMiniport final : public TestObject<WaveMiniport, IMiniportWavePci> {
public:
    WaveMiniport() { ++g_miniports; }
    // port_ is still null when Init was not reached, for instance because creating the port
    // failed.
    ~WaveMiniport() {
        if (port_ != nullptr)
            port_->Release();
        --g_miniports;
    }

    PVOID Find(REFIID iid) {
        return iid == IID_IUnknown || iid == IID_IMiniport || iid == IID_IMiniportWavePci
                   ? static_cast<IMiniportWavePci*>(this)
                   : nullptr;
    }

    NTSTATUS GetDescription(PPCFILTER_DESCRIPTOR* description) override {
        *description = &g_waveFilter;
        return STATUS_SUCCESS;
    }

    // Offers one fixed format for the render pin. The call and its output length are recorded
    // first, so requests that are then declined count too.
    NTSTATUS DataRangeIntersection(ULONG pin, PKSDATARANGE client, PKSDATARANGE, ULONG outputLength,
                                   PVOID result, PULONG resultLength) override {
        {
            Lock lock;
            ++g_record.intersections;
            g_record.lastOutputLength = outputLength;
        }
        if (pin != kRenderPin)
            return STATUS_NOT_IMPLEMENTED;
        // MaximumChannels exists only in the longer audio range, so the size is checked before it
        // is read. A client that allows no more than one channel cannot take the stereo format
        // below.
        if (client->FormatSize >= sizeof(KSDATARANGE_AUDIO) &&
            reinterpret_cast<KSDATARANGE_AUDIO*>(client)->MaximumChannels == 1)
            return STATUS_NO_MATCH;
        // The needed size is reported before the length checks, so a caller with no buffer or a
        // short one learns how much to bring.
        constexpr ULONG bytes = sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEX);
        *resultLength = bytes;
        if (outputLength == 0)
            return STATUS_BUFFER_OVERFLOW;
        if (outputLength < bytes)
            return STATUS_BUFFER_TOO_SMALL;
        auto* format = static_cast<KSDATAFORMAT*>(result);
        *format = {bytes,
                   0,
                   4,
                   0,
                   KSDATAFORMAT_TYPE_AUDIO,
                   KSDATAFORMAT_SUBTYPE_PCM,
                   KSDATAFORMAT_SPECIFIER_WAVEFORMATEX};
        // Two channels of 16 bits make 4 bytes a frame, and 48000 frames a second make 192000
        // bytes. The sample size in the head above must agree with the 4.
        const WAVEFORMATEX wave = {WAVE_FORMAT_PCM, 2, 48000, 192000, 4, 16, 0};
        RtlCopyMemory(format + 1, &wave, sizeof wave);
        return STATUS_SUCCESS;
    }

    // No service group is given for the miniport as a whole; each stream gets its own in
    // NewStream. The port reference taken here is dropped in the destructor.
    NTSTATUS Init(PUNKNOWN, PRESOURCELIST, PPORTWAVEPCI port, PSERVICEGROUP* serviceGroup) override {
        *serviceGroup = nullptr;
        port_ = port;
        port_->AddRef();
        return STATUS_SUCCESS;
    }

    // Clears the stream result first, then counts the call, applies a requested failure and checks
    // the arguments. The other results are written only on success.
    NTSTATUS NewStream(PMINIPORTWAVEPCISTREAM* stream, PUNKNOWN outerUnknown, POOL_TYPE,
                       PPORTWAVEPCISTREAM port, ULONG pin, BOOLEAN capture, PKSDATAFORMAT format,
                       PDMACHANNEL* dma, PSERVICEGROUP* serviceGroup) override {
        *stream = nullptr;
        NTSTATUS status = STATUS_SUCCESS;
        {
            Lock lock;
            ++g_record.newStreams;
            if (outerUnknown != nullptr)
                g_record.outerUnknownNull = false;
            status = g_failNewStream;
            // Cleared in the same locked scope that reads it, so exactly one call gets the
            // failure.
            g_failNewStream = STATUS_SUCCESS;
            if (NT_SUCCESS(status) && pin >= 4)
                status = STATUS_INVALID_PARAMETER;
        }
        // The direction must fit the pin: the capture pin with capture FALSE is refused, and so is
        // any other pin with capture TRUE.
        if (NT_SUCCESS(status) && ((pin == kCapturePin) != (capture != FALSE) || format == nullptr))
            status = STATUS_INVALID_PARAMETER;
        PSERVICEGROUP group = nullptr;
        if (NT_SUCCESS(status))
            status = PcNewServiceGroup(&group, nullptr);
        if (!NT_SUCCESS(status))
            return status;
        // The new stream takes over the reference that PcNewServiceGroup returned. If the
        // allocation fails, nobody owns it and it is released here.
        Stream* made = NewInPool<Stream>(this, port, group, pin, capture != FALSE);
        if (made == nullptr) {
            group->Release();
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        // A second reference, for the caller that receives the group; the stream's destructor
        // gives back only the first.
        group->AddRef();
        *serviceGroup = group;
        *dma = nullptr;
        *stream = made;
        return STATUS_SUCCESS;
    }

    void Service() override {}

    PPORTWAVEPCI Port() const { return port_; }

private:
    PPORTWAVEPCI port_ = nullptr;
};

// Reports as bits which objects the port passed: 1 for the wave miniport as major target, 2 for a
// stream as minor target. A request with both answers 3, and one without a minor target at most 1.
NTSTATUS TargetsAnswer(PPCPROPERTY_REQUEST request) {
    if (request->ValueSize < sizeof(ULONG))
        return STATUS_BUFFER_TOO_SMALL;
    ULONG answer = 0;
    PVOID miniport = nullptr;
    if (request->MajorTarget != nullptr &&
        NT_SUCCESS(request->MajorTarget->QueryInterface(IID_IMiniportWavePci, &miniport))) {
        answer |= 1;
        // The query was only a test of the object's type, so its reference goes back at once.
        static_cast<IMiniportWavePci*>(miniport)->Release();
    }
    if (request->MinorTarget != nullptr) {
        PVOID stream = nullptr;
        if (NT_SUCCESS(request->MinorTarget->QueryInterface(IID_IMiniportWavePciStream, &stream))) {
            answer |= 2;
            static_cast<IMiniportWavePciStream*>(stream)->Release();
        }
    }
    *static_cast<ULONG*>(request->Value) = answer;
    request->ValueSize = sizeof(ULONG);
    return STATUS_SUCCESS;
}

Stream::Stream(WaveMiniport* miniport, PPORTWAVEPCISTREAM port, PSERVICEGROUP group, ULONG pin, bool capture)
    : miniport_(miniport), port_(port), group_(group), pin_(pin), capture_(capture) {
    // Miniport and port are referenced here, but the group is not, because NewStream hands its
    // reference over.
    miniport_->AddRef();
    port_->AddRef();
    ++g_streamCount;
    // Publishing comes last: once the lock is free, another thread can find the stream through
    // g_streams and use its members. A second stream on the same pin replaces the first in the
    // table.
    Lock lock;
    g_streams[pin_] = this;
}

Stream::~Stream() {
    {
        // The entry is removed before the members are released, and only if it is still this
        // stream's own. With two capture pins open, closing the older one must not hide the newer.
        Lock lock;
        if (g_streams[pin_] == this)
            g_streams[pin_] = nullptr;
    }
    group_->Release();
    port_->Release();
    miniport_->Release();
    // Counted down after the releases, so when LiveStreams answers 0 the streams have let go of
    // their group, port and miniport.
    --g_streamCount;
}

class TopologyMiniport final : public TestObject<TopologyMiniport, IMiniportTopology> {
public:
    TopologyMiniport() { ++g_miniports; }
    ~TopologyMiniport() {
        if (port_ != nullptr)
            port_->Release();
        --g_miniports;
    }
    PVOID Find(REFIID iid) {
        return iid == IID_IUnknown || iid == IID_IMiniport || iid == IID_IMiniportTopology ? this : nullptr;
    }
    NTSTATUS GetDescription(PPCFILTER_DESCRIPTOR* description) override {
        *description = &g_topologyFilter;
        return STATUS_SUCCESS;
    }
    NTSTATUS DataRangeIntersection(ULONG, PKSDATARANGE, PKSDATARANGE, ULONG, PVOID, PULONG) override {
        return STATUS_NOT_IMPLEMENTED;
    }
    NTSTATUS Init(PUNKNOWN, PRESOURCELIST, PPORTTOPOLOGY port) override {
        port_ = port;
        port_->AddRef();
        return STATUS_SUCCESS;
    }

private:
    PPORTTOPOLOGY port_ = nullptr;
};

// The stream on pin, referenced; null when there is none.
Stream* ReferenceStream(ULONG pin) {
    // The lock keeps the object's memory valid during TryAddRef, since the destructor needs the
    // same lock to clear the entry. A stream whose last reference has gone refuses, and the caller
    // gets null.
    Lock lock;
    Stream* s = pin < 4 ? g_streams[pin] : nullptr;
    return s != nullptr && s->TryAddRef() ? s : nullptr;
}

// ---- the driver -----------------------------------------------------------------------------------------
NTSTATUS Install(PDEVICE_OBJECT device, PIRP irp, PCWSTR name, REFCLSID classId, PUNKNOWN miniport,
                 PUNKNOWN* unknown) {
    // Creates a port, joins it to the miniport and registers it under the name. The caller's
    // miniport reference is used up on every path, and a null miniport, from a failed allocation,
    // becomes STATUS_INSUFFICIENT_RESOURCES.
    PPORT port = nullptr;
    NTSTATUS status = miniport != nullptr ? PcNewPort(&port, classId) : STATUS_INSUFFICIENT_RESOURCES;
    if (NT_SUCCESS(status))
        status = port->Init(device, irp, miniport, nullptr, nullptr);
    if (NT_SUCCESS(status))
        status = PcRegisterSubdevice(device, name, port);
    if (NT_SUCCESS(status))
        status = port->QueryInterface(IID_IUnknown, reinterpret_cast<PVOID*>(unknown));
    // Drops only the local reference; on success the caller has its own through unknown.
    if (port != nullptr)
        port->Release();
    if (miniport != nullptr)
        miniport->Release();
    return status;
}

NTSTATUS StartDevice(PDEVICE_OBJECT device, PIRP irp, PRESOURCELIST) {
    PUNKNOWN wave = nullptr;
    PUNKNOWN topology = nullptr;
    // Installs the wave part, then the topology part, then the connection between them, and each
    // step runs only if the one before succeeded.
    NTSTATUS status = Install(device, irp, kWaveName, CLSID_PortWavePci,
                              static_cast<IMiniportWavePci*>(NewInPool<WaveMiniport>()), &wave);
    if (NT_SUCCESS(status))
        status = Install(device, irp, kTopologyName, CLSID_PortTopology,
                         static_cast<IMiniportTopology*>(NewInPool<TopologyMiniport>()), &topology);
    // Joins the wave filter's pin 1, its analog output, to pin 0 of the topology filter.
    if (NT_SUCCESS(status))
        status = PcRegisterPhysicalConnection(device, wave, 1, topology, 0);
    // The references served only for the connection. A failed topology installation still passes
    // here with wave set, so each pointer is checked separately.
    if (wave != nullptr)
        wave->Release();
    if (topology != nullptr)
        topology->Release();
    return status;
}

NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
    // The 2 is the number of subdevices that StartDevice registers, so adding another one means
    // raising it.
    return PcAddAdapterDevice(driver, pdo, StartDevice, 2, 0);
}

} // namespace

// Returns record, mode, failures and property value to their starting point. g_failState can stay
// as it is, because a status of STATUS_SUCCESS switches the failure off.
void Reset() {
    Lock lock;
    RtlZeroMemory(&g_record, sizeof g_record);
    // The flag means that no outer unknown has been seen, so after the zeroing it must start as
    // true.
    g_record.outerUnknownNull = true;
    g_mode = Mode::Consume;
    g_perService = 0;
    g_failNewStream = STATUS_SUCCESS;
    g_failStateStatus = STATUS_SUCCESS;
    g_value = 0;
}

// Copies under the lock, so the counters and lists in the copy belong to the same moment even
// while a stream is being serviced.
void Snapshot(Record* record) {
    Lock lock;
    RtlCopyMemory(record, &g_record, sizeof g_record);
}

long LiveMiniports() {
    return g_miniports;
}

long LiveStreams() {
    return g_streamCount;
}

void SetMode(Mode mode, ULONG perService) {
    Lock lock;
    g_mode = mode;
    g_perService = perService;
}

// Applies to the next NewStream call only; passing STATUS_SUCCESS withdraws a failure that has not
// been used.
void FailNextNewStream(NTSTATUS status) {
    Lock lock;
    g_failNewStream = status;
}

// Stays in force for each SetState to this state until it is replaced or Reset is called.
void FailState(KSSTATE state, NTSTATUS status) {
    Lock lock;
    g_failState = state;
    g_failStateStatus = status;
}

// Plays the part of the device's interrupt handling for the stream last made on the pin. True
// means that a stream was found and its group notified, not that its service has finished.
bool Notify(ULONG pin) {
    Stream* s = ReferenceStream(pin);
    if (s == nullptr)
        return false;
    KIRQL irql;
    // The port is notified at DISPATCH_LEVEL. The reference is dropped only after the level is
    // lowered again, as it may be the last one and run the destructor.
    KeRaiseIrql(DISPATCH_LEVEL, &irql);
    s->Miniport()->Port()->Notify(s->Group());
    KeLowerIrql(irql);
    s->Release();
    return true;
}

// Answers how many mappings were really given back, which is 0 when the pin has no stream.
ULONG ReleaseHeld(ULONG pin, ULONG n) {
    Stream* s = ReferenceStream(pin);
    if (s == nullptr)
        return 0;
    const ULONG given = s->ReleaseHeld(n);
    s->Release();
    return given;
}

ULONG Held(ULONG pin) {
    Stream* s = ReferenceStream(pin);
    if (s == nullptr)
        return 0;
    const ULONG held = s->Held();
    s->Release();
    return held;
}

} // namespace kstest

// C linkage and default visibility keep the entry point's plain name visible outside the image. It
// only registers AddDevice; the filters appear when StartDevice runs.
extern "C" __attribute__((visibility("default"))) NTSTATUS DriverEntry(PDRIVER_OBJECT driver,
                                                                       PUNICODE_STRING registryPath) {
    return PcInitializeAdapterDriver(driver, registryPath, kstest::AddDevice);
}
