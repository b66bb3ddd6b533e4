// The test adapter's miniports and its service sink (test_miniports.h): small COM objects over one
// interlocked count, created in nonpaged pool. The wave miniport keeps its port, the port's events,
// a master DMA channel with a buffer and a service group whose one member is a sink; its Init answers
// that group, so that the port runs the miniport's Service in the group's DPC as well.
#include "tests/platform_portcls/test_miniports.h"

#include "tests/platform_portcls/test_adapter.h"
#include "tests/support/pool_com_object.h"

namespace pctest::detail {

// Counts wave and topology miniports together, from constructor to the end of the destructor. A
// started adapter has two miniports and one sink.
std::atomic<long> g_miniports{0};
std::atomic<long> g_sinks{0};
// Sticky: one mismatch in either miniport's Init sets it, and a later correct Init does not clear
// it.
std::atomic<bool> g_contextMismatch{false};

namespace {

template <class T, class... Args>
T* NewInPool(Args... args) {
    return veska::test::NewInPool<kObjectTag, T>(args...);
}
template <class Self, class... Interfaces>
using TestObject = veska::test::PoolComObject<kObjectTag, Self, Interfaces...>;

// Compares addresses only and never calls through given, because the context is a plain record and
// not a COM object.
void CheckContext(PUNKNOWN given, const AdapterContext* expected) {
    if (reinterpret_cast<const AdapterContext*>(given) != expected)
        g_contextMismatch = true;
}

class Sink final : public TestObject<Sink, IServiceSink> {
public:
    Sink() { ++g_sinks; }
    ~Sink() { --g_sinks; }
    PVOID Find(REFIID iid) { return iid == IID_IUnknown || iid == IID_IServiceSink ? this : nullptr; }
    // Runs in the group's DPC at DISPATCH_LEVEL, so it must not block or touch pageable memory;
    // the same holds for the event sink behind Report.
    void RequestService() override { Report("sink service"); }
};

// Guards g_wave (the current wave miniport) against its end.
KSPIN_LOCK g_waveLock = 0;
// Holds no reference, so it does not keep the miniport alive. The destructor clears it, and
// readers must turn it into a reference under g_waveLock (see CurrentWave).
class WaveMiniport* g_wave = nullptr;

class WaveMiniport final : public TestObject<WaveMiniport, IMiniportWavePci, IPowerNotify> {
public:
    explicit WaveMiniport(const AdapterContext* expected) : expected_(expected) { ++g_miniports; }

    ~WaveMiniport() {
        KIRQL irql;
        // Unpublishes the miniport before any member is released, so that CurrentWave cannot copy
        // a port, group or channel that is about to go.
        KeAcquireSpinLock(&g_waveLock, &irql);
        // A miniport whose Init failed was never published, and g_wave may by then name another
        // one, which must stay.
        if (g_wave == this)
            g_wave = nullptr;
        KeReleaseSpinLock(&g_waveLock, irql);
        // Each pointer is checked because Init can stop at any step. If AllocateBuffer fails, for
        // example, dma_ is set while group_ and sink_ are still null.
        if (group_ != nullptr) {
            if (sink_ != nullptr)
                group_->RemoveMember(sink_);
            group_->Release();
        }
        if (sink_ != nullptr)
            sink_->Release();
        if (dma_ != nullptr) {
            // The buffer is reached through the channel, so it goes back before the channel's
            // reference does.
            dma_->FreeBuffer();
            dma_->Release();
        }
        if (events_ != nullptr)
            events_->Release();
        if (port_ != nullptr)
            port_->Release();
        // Reported once the references are dropped, and counted down after that, so a reader that
        // sees the lower count knows the report has been made.
        Report("wave gone");
        --g_miniports;
    }

    // The object has two interface bases at different addresses, and a PVOID loses the type, so
    // each answer is cast to its interface first. IUnknown is always answered through
    // IMiniportWavePci, which keeps the object's COM identity the same for every query.
    PVOID Find(REFIID iid) {
        if (iid == IID_IUnknown || iid == IID_IMiniport || iid == IID_IMiniportWavePci)
            return static_cast<IMiniportWavePci*>(this);
        return iid == IID_IPowerNotify ? static_cast<IPowerNotify*>(this) : nullptr;
    }

    NTSTATUS GetDescription(PPCFILTER_DESCRIPTOR* description) override;
    NTSTATUS DataRangeIntersection(ULONG, PKSDATARANGE, PKSDATARANGE, ULONG, PVOID, PULONG) override {
        return STATUS_NOT_IMPLEMENTED;
    }

    NTSTATUS Init(PUNKNOWN unknownAdapter, PRESOURCELIST, PPORTWAVEPCI port,
                  PSERVICEGROUP* serviceGroup) override {
        CheckContext(unknownAdapter, expected_);
        *serviceGroup = nullptr;
        port_ = port;
        port_->AddRef();
        PVOID events = nullptr;
        // Optional here: without the interface events_ stays null and Init goes on.
        if (NT_SUCCESS(port->QueryInterface(IID_IPortEvents, &events)))
            events_ = static_cast<PPORTEVENTS>(events);
        NTSTATUS status = port->NewMasterDmaChannel(&dma_, nullptr, NonPagedPool, nullptr, TRUE, TRUE, FALSE,
                                                    FALSE, -1, -1, 0, 0);
        if (NT_SUCCESS(status))
            status = dma_->AllocateBuffer(kDmaBufferBytes, nullptr);
        if (NT_SUCCESS(status))
            status = PcNewServiceGroup(&group_, nullptr);
        if (NT_SUCCESS(status)) {
            sink_ = NewInPool<Sink>();
            // The sink joins while Init is still running, before the port has been given the
            // group. That is why "sink service" comes before "wave service" in each run.
            status = sink_ != nullptr ? group_->AddMember(sink_) : STATUS_INSUFFICIENT_RESOURCES;
        }
        // Nothing is undone here. What was acquired so far stays in the members for the
        // destructor, and the caller sees a null service group.
        if (!NT_SUCCESS(status))
            return status;
        // A second reference for the caller; the one from PcNewServiceGroup stays with group_
        // until the destructor.
        group_->AddRef();
        *serviceGroup = group_;
        KIRQL irql;
        KeAcquireSpinLock(&g_waveLock, &irql);
        // Published last, when port, channel, buffer and group are all in place, so that whoever
        // gets the miniport from CurrentWave finds them set.
        g_wave = this;
        KeReleaseSpinLock(&g_waveLock, irql);
        Report("wave init");
        return STATUS_SUCCESS;
    }

    NTSTATUS NewStream(PMINIPORTWAVEPCISTREAM* stream, PUNKNOWN, POOL_TYPE, PPORTWAVEPCISTREAM, ULONG,
                       BOOLEAN, PKSDATAFORMAT, PDMACHANNEL*, PSERVICEGROUP*) override {
        *stream = nullptr;
        return STATUS_NOT_SUPPORTED;
    }

    // Called through the port, which is a member of the service group, at DISPATCH_LEVEL like the
    // sink.
    void Service() override { Report("wave service"); }

    void PowerChangeNotify(POWER_STATE state) override {
        // Indexed by DEVICE_POWER_STATE, where PowerDeviceUnspecified is 0 and PowerDeviceD0 is 1.
        // PowerDeviceD3 is 4 and gives "notify D3"; a value of 5 or more falls back to entry 0,
        // "notify D?".
        static const char* const names[] = {"notify D?", "notify D0", "notify D1", "notify D2", "notify D3"};
        const ULONG d = static_cast<ULONG>(state.DeviceState);
        Report(names[d < 5 ? d : 0]);
    }

    // A reference unless the miniport is already on its way out. g_waveLock held.
    bool Hold(WaveHold* hold) {
        // Between the last Release and the destructor's lock, g_wave still points here. A plain
        // AddRef in that window would hand out an object that is about to be freed.
        if (!TryAddRef())
            return false;
        hold->miniport = static_cast<IMiniportWavePci*>(this);
        // Copied without references of their own; they last as long as the caller keeps
        // hold->miniport.
        hold->port = port_;
        hold->group = group_;
        hold->dma = dma_;
        return true;
    }

private:
    const AdapterContext* expected_;
    PPORTWAVEPCI port_ = nullptr;
    PPORTEVENTS events_ = nullptr;
    PDMACHANNEL dma_ = nullptr;
    PSERVICEGROUP group_ = nullptr;
    Sink* sink_ = nullptr;
};

class TopologyMiniport final : public TestObject<TopologyMiniport, IMiniportTopology> {
public:
    explicit TopologyMiniport(const AdapterContext* expected) : expected_(expected) { ++g_miniports; }
    ~TopologyMiniport() {
        // Null when Init was never called.
        if (port_ != nullptr)
            port_->Release();
        Report("topology gone");
        --g_miniports;
    }

    PVOID Find(REFIID iid) {
        return iid == IID_IUnknown || iid == IID_IMiniport || iid == IID_IMiniportTopology ? this : nullptr;
    }

    NTSTATUS GetDescription(PPCFILTER_DESCRIPTOR* description) override;
    NTSTATUS DataRangeIntersection(ULONG, PKSDATARANGE, PKSDATARANGE, ULONG, PVOID, PULONG) override {
        return STATUS_NOT_IMPLEMENTED;
    }

    NTSTATUS Init(PUNKNOWN unknownAdapter, PRESOURCELIST, PPORTTOPOLOGY port) override {
        CheckContext(unknownAdapter, expected_);
        port_ = port;
        port_->AddRef();
        Report("topology init");
        return STATUS_SUCCESS;
    }

private:
    const AdapterContext* expected_;
    PPORTTOPOLOGY port_ = nullptr;
};

// ---- filter descriptions ------------------------------------------------------------------------
KSDATARANGE_AUDIO g_pcmRange = {{sizeof(KSDATARANGE_AUDIO), 0, 0, 0, KSDATAFORMAT_TYPE_AUDIO,
                                 KSDATAFORMAT_SUBTYPE_PCM, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX},
                                2,
                                16,
                                32,
                                44100,
                                96000};
KSDATARANGE g_analogRange = {
    sizeof(KSDATARANGE),        0, 0, 0, KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_ANALOG,
    KSDATAFORMAT_SPECIFIER_NONE};
const PKSDATARANGE g_pcmRanges[] = {&g_pcmRange.DataRange};
const PKSDATARANGE g_analogRanges[] = {&g_analogRange};

// The instance count serves as both the global and the per-filter maximum. The literal 1 is the
// number of data ranges, so an array with more entries would need that count passed in as well.
constexpr PCPIN_DESCRIPTOR Pin(ULONG instances, const PKSDATARANGE* ranges, KSPIN_DATAFLOW flow,
                               KSPIN_COMMUNICATION communication) {
    return {instances,
            instances,
            0,
            nullptr,
            {0, nullptr, 0, nullptr, 1, ranges, flow, communication, &KSCATEGORY_AUDIO, nullptr, 0, nullptr}};
}

// A pin's index here is its pin number. StartDevice connects pins 1 and 3, the analog ones, and
// the table below names all four, so reordering the pins means changing both. Analog pins allow 0
// instances: they stand for the physical connections and no stream can be opened on them.
const PCPIN_DESCRIPTOR g_wavePins[] = {
    Pin(1, g_pcmRanges, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_SINK),
    Pin(0, g_analogRanges, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_NONE),
    Pin(1, g_pcmRanges, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_SINK),
    Pin(0, g_analogRanges, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_NONE),
};
// With PCFILTER_NODE at both ends a connection runs straight from one filter pin to another, as
// the filter has no nodes. Playback goes from pin 0 to 1, capture from pin 3 to 2.
const PCCONNECTION_DESCRIPTOR g_waveConnections[] = {{PCFILTER_NODE, 0, PCFILTER_NODE, 1},
                                                     {PCFILTER_NODE, 3, PCFILTER_NODE, 2}};
// The counts 4 and 2 are written by hand and must follow the sizes of the two arrays.
PCFILTER_DESCRIPTOR g_waveFilter = {0, nullptr, 4, g_wavePins, 0, nullptr, 2, g_waveConnections, 0, nullptr};

// Pin 0 takes the signal from wave pin 1 and pin 3 feeds wave pin 3; pins 1 and 2 are the outer
// ends of the two paths.
const PCPIN_DESCRIPTOR g_topologyPins[] = {
    Pin(0, g_analogRanges, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_NONE),
    Pin(0, g_analogRanges, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_NONE),
    Pin(0, g_analogRanges, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_NONE),
    Pin(0, g_analogRanges, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_NONE),
};
const PCCONNECTION_DESCRIPTOR g_topologyConnections[] = {{PCFILTER_NODE, 0, PCFILTER_NODE, 1},
                                                         {PCFILTER_NODE, 2, PCFILTER_NODE, 3}};
PCFILTER_DESCRIPTOR g_topologyFilter = {0, nullptr, 4, g_topologyPins, 0, nullptr, 2, g_topologyConnections,
                                        0, nullptr};

// Hands out the static table itself, so the caller must not free it and all wave miniports share
// it.
NTSTATUS WaveMiniport::GetDescription(PPCFILTER_DESCRIPTOR* description) {
    *description = &g_waveFilter;
    return STATUS_SUCCESS;
}

NTSTATUS TopologyMiniport::GetDescription(PPCFILTER_DESCRIPTOR* description) {
    *description = &g_topologyFilter;
    return STATUS_SUCCESS;
}

} // namespace

// The cast picks one of the two IUnknown bases, since a direct conversion to PUNKNOWN would be
// ambiguous. A null from a failed allocation stays null, and NewBoundPort turns it into
// STATUS_INSUFFICIENT_RESOURCES.
PUNKNOWN CreateWaveMiniport(const AdapterContext* expectedContext) {
    return static_cast<IMiniportWavePci*>(NewInPool<WaveMiniport>(expectedContext));
}

PUNKNOWN CreateTopologyMiniport(const AdapterContext* expectedContext) {
    return NewInPool<TopologyMiniport>(expectedContext);
}

bool CurrentWave(WaveHold* hold) {
    KIRQL irql;
    // The destructor takes the same lock before anything else, so the object cannot be freed
    // between reading g_wave and taking the reference. On true the caller owes hold->miniport a
    // Release; on false there is nothing to give back.
    KeAcquireSpinLock(&g_waveLock, &irql);
    const bool held = g_wave != nullptr && g_wave->Hold(hold);
    KeReleaseSpinLock(&g_waveLock, irql);
    return held;
}

} // namespace pctest::detail
