// The wdmdriver tests' probe (wdm_probe.h).
#include "tests/wdmdriver/wdm_probe.h"

#include "common/engine_view.h"
#include "platform/kernel/ke.h"
#include "platform/portcls/internal/adapter_device.h"
#include "platform/portcls/internal/port_base.h"
#include "wdmdriver/wave_miniport.h"
#include "wdmdriver/wave_stream.h"

#include <cstring>

namespace wdmprobe {
namespace {

// Reference counts of the probe's own objects, which live as long as their owner.
class Counted {
protected:
    // Starts at 1 for the owner. Down never deletes at zero, so the count is only a tally and a
    // derived object can be a struct member or a global.
    LONG references_ = 1;
    ULONG Up() { return static_cast<ULONG>(InterlockedIncrement(&references_)); }
    ULONG Down() { return static_cast<ULONG>(InterlockedDecrement(&references_)); }
};

// A DMA channel without a common buffer: allocation fails, and sizes and addresses read as 0 or
// null to match.
class FakeDma final : public IDmaChannel, Counted {
public:
    NTSTATUS QueryInterface(REFIID, PVOID* object) override {
        *object = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    ULONG AddRef() override { return Up(); }
    ULONG Release() override { return Down(); }
    NTSTATUS AllocateBuffer(ULONG, PPHYSICAL_ADDRESS) override { return STATUS_INSUFFICIENT_RESOURCES; }
    void FreeBuffer() override {}
    ULONG AllocatedBufferSize() override { return 0; }
    ULONG MaximumBufferSize() override { return 0; }
    PVOID SystemAddress() override { return nullptr; }
    PHYSICAL_ADDRESS PhysicalAddress() override { return {}; }
    PDMA_ADAPTER GetAdapterObject() override { return nullptr; }
    LONG references() const { return references_; }
};

class FakePort final : public IPortWavePci, Counted {
public:
    NTSTATUS QueryInterface(REFIID iid, PVOID* object) override {
        if (iid == IID_IUnknown || iid == IID_IPort || iid == IID_IPortWavePci) {
            *object = static_cast<IPortWavePci*>(this);
            // The pointer handed out carries a reference that the caller has to release.
            Up();
            return STATUS_SUCCESS;
        }
        *object = nullptr; // no port events
        return STATUS_INVALID_PARAMETER;
    }
    ULONG AddRef() override { return Up(); }
    ULONG Release() override { return Down(); }
    NTSTATUS Init(PDEVICE_OBJECT, PIRP, PUNKNOWN, PUNKNOWN, PRESOURCELIST) override {
        return STATUS_NOT_SUPPORTED;
    }
    void Notify(PSERVICEGROUP group) override {
        // A null group is not counted, so the tally holds only notifications that name a service
        // group.
        if (group != nullptr)
            InterlockedIncrement(&notifies);
    }
    NTSTATUS NewMasterDmaChannel(PDMACHANNEL* channel, PUNKNOWN, POOL_TYPE, PRESOURCELIST, BOOLEAN, BOOLEAN,
                                 BOOLEAN, BOOLEAN, DMA_WIDTH, DMA_SPEED, ULONG, ULONG) override {
        // Every caller gets the same embedded channel, with a reference of its own to release.
        dma.AddRef();
        *channel = &dma;
        return STATUS_SUCCESS;
    }
    FakeDma dma;
    LONG notifies = 0;
};

// Plays the port's side of a stream. Queue appends client buffers, GetMapping cuts them in order
// at (next, cursor), and out lists the mappings not yet given back. The spin lock guards all four;
// unmatched is also read without it.
class FakePortStream final : public IPortWavePciStream, Counted {
public:
    static constexpr size_t PAGE = 4096;
    NTSTATUS QueryInterface(REFIID, PVOID* object) override {
        *object = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    ULONG AddRef() override { return Up(); }
    ULONG Release() override { return Down(); }
    // The next piece of the queued buffers, up to the next page boundary of its address.
    NTSTATUS GetMapping(PVOID tag, PPHYSICAL_ADDRESS physical, PVOID* address, PULONG bytes,
                        PULONG flags) override {
        KIRQL irql;
        KeAcquireSpinLock(&lock, &irql);
        // Steps over buffers that are cut to the end. A cut-up buffer stays current until the
        // following call, which is why Done also has to look at cursor. An empty buffer is passed
        // over here without ever being marked complete.
        while (next < buffers.size() && cursor == buffers[next].bytes) {
            ++next;
            cursor = 0;
        }
        if (next >= buffers.size()) {
            KeReleaseSpinLock(&lock, irql);
            return STATUS_UNSUCCESSFUL;
        }
        Buffer& b = buffers[next];
        std::uint8_t* at = b.data + cursor;
        // On a page boundary this is 4096, never 0, so a piece has at least one byte. A 4000-byte
        // buffer starting at page offset 4010 gives 86 bytes, then 3914.
        const size_t toPage = PAGE - reinterpret_cast<uintptr_t>(at) % PAGE;
        const size_t piece = toPage < b.bytes - cursor ? toPage : b.bytes - cursor;
        // Records the buffer by index, because a later Queue may move the vector's storage.
        // Indexes stay valid since buffers are never removed.
        out.push_back({tag, next});
        ++b.outstanding;
        cursor += piece;
        // An invented address made of a fixed base and the low 24 bits of the virtual one. It
        // keeps the offset within the page, but two buffers 16 MB apart would get the same value.
        physical->QuadPart = static_cast<LONGLONG>(0x10000000 + reinterpret_cast<uintptr_t>(at) % 0x1000000);
        *address = at;
        *bytes = static_cast<ULONG>(piece);
        *flags = 0;
        KeReleaseSpinLock(&lock, irql);
        return STATUS_SUCCESS;
    }
    NTSTATUS ReleaseMapping(PVOID tag) override {
        KIRQL irql;
        KeAcquireSpinLock(&lock, &irql);
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        // Searches from the oldest mapping, so if a tag was used twice the earlier mapping is
        // given back first.
        for (size_t i = 0; i < out.size(); ++i)
            if (out[i].tag == tag) {
                Done(out[i].buffer);
                out.erase(out.begin() + static_cast<long>(i));
                status = STATUS_SUCCESS;
                break;
            }
        // Counts releases whose tag is not outstanding: never handed out, released twice, or
        // already taken back by Reclaim.
        if (!NT_SUCCESS(status))
            ++unmatched;
        KeReleaseSpinLock(&lock, irql);
        return status;
    }
    // Stores only the pointer, so the caller's memory must stay valid and in place while the
    // stream uses it. The stream is not told about the buffer; the test calls mappingAvailable or
    // service for that.
    void Queue(std::uint8_t* data, size_t bytes) {
        KIRQL irql;
        KeAcquireSpinLock(&lock, &irql);
        buffers.push_back({data, bytes, 0, false});
        KeReleaseSpinLock(&lock, irql);
    }
    // Takes back every mapping handed out, as a cancellation does after RevokeMappings.
    void Reclaim() {
        KIRQL irql;
        KeAcquireSpinLock(&lock, &irql);
        // Done leaves out untouched, so the loop may walk it and clear it afterwards. A buffer
        // that was cut to its end counts as completed from here on, even if it was never filled.
        for (const Out& o : out)
            Done(o.buffer);
        out.clear();
        KeReleaseSpinLock(&lock, irql);
    }
    // A running total since the stream was opened, as completed buffers stay in the list. Tests
    // use it as the index of the next buffer to check, which relies on buffers completing in queue
    // order.
    ULONG Completed() {
        KIRQL irql;
        KeAcquireSpinLock(&lock, &irql);
        ULONG n = 0;
        for (const Buffer& b : buffers)
            n += b.complete ? 1 : 0;
        KeReleaseSpinLock(&lock, irql);
        return n;
    }
    ULONG Outstanding() {
        KIRQL irql;
        KeAcquireSpinLock(&lock, &irql);
        const auto n = static_cast<ULONG>(out.size());
        KeReleaseSpinLock(&lock, irql);
        return n;
    }
    ULONG unmatched = 0;

private:
    struct Buffer {
        std::uint8_t* data;
        size_t bytes;
        // Mappings of this buffer handed out and not yet given back.
        ULONG outstanding;
        bool complete;
    };
    struct Out {
        PVOID tag;
        size_t buffer;
    };
    void Done(size_t buffer) {
        Buffer& b = buffers[buffer];
        --b.outstanding;
        // Having no mapping out is not enough, as the rest of the buffer may still be uncut. With
        // 4100 bytes from a page start, releasing the 4096-byte piece before the last 4 are cut
        // leaves cursor at 4096 and the buffer incomplete; it completes when the second piece
        // comes back with cursor at 4100.
        b.complete = b.outstanding == 0 && (buffer < next || cursor == b.bytes);
    }
    KSPIN_LOCK lock = 0;
    std::vector<Buffer> buffers;
    std::vector<Out> out;
    // Index of the buffer being cut; those before it are cut completely.
    size_t next = 0;
    // Bytes of buffers[next] already handed out, reset when next advances.
    size_t cursor = 0;
};

} // namespace

// The link's device record as wdmdriver reads it, with the probe's state behind it.
struct LinkCore {
    UCHAR record[ENGINE_VIEW_RECORD_ENGINE_AT]; // what wdmdriver does not read
    PVOID engine;                               // at the offset usbdriver's record keeps it
    // Leads Dispatch from the opaque context pointer back to the probe's state.
    void* owner;                                // MiniportUnderTest::State
};
// Fails the build if alignment padding moves the pointer away from the offset at which wdmdriver
// reads it.
static_assert(offsetof(LinkCore, engine) == ENGINE_VIEW_RECORD_ENGINE_AT);

struct MiniportUnderTest::State {
    UsbLinkInterface link{};
    LinkCore linkCore{};
    // Sized to end just after the buffer count, so that field must be the furthest of those
    // setEngine writes. The values read as 0 until setEngine is called.
    UCHAR engine[ENGINE_VIEW_BUFFER_COUNT_AT + sizeof(ULONG)] = {}; // the view's values at their offsets
    // Indexed by direction, 0 for render and 1 for capture, like openChannels and callbacks below.
    WdmAudioRingBuffer* rings[2] = {};
    PVOID captureBuffer = nullptr;
    // Channels started minus channels stopped, so an unpaired stop shows up as a wrong or negative
    // balance.
    LONG openChannels[2] = {};
    bool callbacks[2] = {};
    LinkAnswers answers;
    std::vector<Sent> sent;
    ULONG busyQueries = 0;
    FakePort port;
    PMINIPORTWAVEPCI miniport = nullptr;
    NTSTATUS initStatus = STATUS_UNSUCCESSFUL;
    // One opened stream. The stream and group pointers each own a reference, which closeStream
    // releases.
    struct Open {
        PMINIPORTWAVEPCISTREAM stream;
        PSERVICEGROUP group;
        ULONG capture;
        ULONG pin;
        // The miniport is given only the raw pointer, so this entry has to keep the port stream
        // alive until the stream itself is released.
        std::shared_ptr<FakePortStream> portStream;
    };
    // A test's stream number is an index into this list, so closing one stream lowers the numbers
    // of those opened after it.
    std::vector<Open> streams;

    // Stands in for usbdriver's end of the link. The switch applies what a call changes, the chain
    // after it fills in the answers, and then the call is logged, including codes that neither
    // part handles. params must not be null, since it is copied into the log.
    static void Dispatch(PVOID context, ULONG code, UsbLinkParams* params) {
        auto* s = static_cast<State*>(reinterpret_cast<LinkCore*>(context)->owner);
        switch (code) {
        case LINK_SET_FORMAT:
            params->setFormat.result = static_cast<ULONG>(s->answers.formatStatus);
            break;
        case LINK_ATTACH_RING:
            if (params->attachRing.direction < 2)
                s->rings[params->attachRing.direction] = params->attachRing.ring;
            break;
        case LINK_SET_CLIENT_BUFFER:
            s->captureBuffer = params->setClientBuffer.buffer;
            break;
        case LINK_START_STREAM:
        case LINK_STOP_STREAM:
            // Only directions 0 and 1 have a counter; a stop sent with another direction is logged
            // but leaves both balances as they were.
            if (params->stream.direction < 2)
                s->openChannels[params->stream.direction] +=
                    (code == LINK_START_STREAM ? 1 : -1) * static_cast<LONG>(params->stream.channels);
            break;
        case LINK_SET_NOTIFY_CALLBACK:
            if (params->setNotifyCallback.capture < 2)
                s->callbacks[params->setNotifyCallback.capture] =
                    params->setNotifyCallback.context != nullptr;
            break;
        default:
            break;
        }
        // A configured rate of 0 means the caller's own fallback is echoed. With busyFrom at 3,
        // the first two activity queries answer 0 and the third and later ones 1; with busyFrom at
        // 0 the answer stays 0 and queries are not counted.
        if (code == LINK_GET_SAMPLE_RATE)
            params->getSampleRate.result =
                s->answers.rate != 0 ? s->answers.rate : params->getSampleRate.fallback;
        else if (code == LINK_GET_BUFFER_FRAMES)
            params->single.result = s->answers.frames;
        else if (code == LINK_QUERY_STREAM_ACTIVE)
            params->queryStreamActive.result =
                s->answers.busyFrom != 0 && ++s->busyQueries >= s->answers.busyFrom ? 1 : 0;
        // Logged last, by value, so the entry shows the results as well as the request and
        // survives the caller's params.
        s->sent.push_back({code, *params});
    }
};

MiniportUnderTest::MiniportUnderTest() : state_(new State) {
    State& s = *state_;
    s.link.Size = sizeof s.link;
    s.link.Version = USB_LINK_VERSION;
    s.link.Dispatch = State::Dispatch;
    s.linkCore.owner = &s;
    s.linkCore.engine = s.engine;
    s.link.DispatchContext = &s.linkCore;
    PUNKNOWN unknown = nullptr;
    // On failure miniport stays null and initStatus keeps STATUS_UNSUCCESSFUL. Most other methods
    // use miniport unchecked, so a test has to look at initStatus first.
    if (!NT_SUCCESS(CreateMiniportWavePci(&unknown, CLSID_PortWavePci, nullptr, NonPagedPool)))
        return;
    PVOID miniport = nullptr;
    unknown->QueryInterface(IID_IMiniportWavePci, &miniport);
    // The reference from QueryInterface is the one kept; the destructor releases it.
    unknown->Release();
    s.miniport = static_cast<PMINIPORTWAVEPCI>(miniport);
    PSERVICEGROUP group = nullptr;
    // The link table travels in the parameter typed as an unknown adapter object. It is no COM
    // object, so no IUnknown method may be called through that pointer.
    s.initStatus = s.miniport->Init(reinterpret_cast<PUNKNOWN>(&s.link), nullptr, &s.port, &group);
}

MiniportUnderTest::~MiniportUnderTest() {
    // Streams go before the miniport, while the link state is still whole, because closing a
    // stream sends link calls that Dispatch records. Taking the last one each time leaves the
    // remaining indexes unchanged.
    while (!state_->streams.empty())
        closeStream(static_cast<int>(state_->streams.size()) - 1);
    if (state_->miniport != nullptr)
        state_->miniport->Release();
}

NTSTATUS MiniportUnderTest::initStatus() const {
    return state_->initStatus;
}

LinkAnswers& MiniportUnderTest::answers() {
    return state_->answers;
}

std::vector<Sent> MiniportUnderTest::takeSent() {
    std::vector<Sent> sent;
    // Swapping empties the log, so each call returns only what was sent since the previous one.
    // Tests also call it just to discard the traffic of their setup.
    sent.swap(state_->sent);
    return sent;
}

NTSTATUS MiniportUnderTest::query(const GUID& iid) {
    PVOID object = nullptr;
    const NTSTATUS status = state_->miniport->QueryInterface(iid, &object);
    // Only the status matters here, so a reference that was handed out is dropped at once.
    if (object != nullptr)
        static_cast<PUNKNOWN>(object)->Release();
    return status;
}

const PCFILTER_DESCRIPTOR* MiniportUnderTest::description() {
    PPCFILTER_DESCRIPTOR d = nullptr;
    return NT_SUCCESS(state_->miniport->GetDescription(&d)) ? d : nullptr;
}

PUNKNOWN MiniportUnderTest::unknown() const {
    // Borrowed: no reference is added, so the pointer is good only as long as the probe.
    return state_->miniport;
}

ULONG MiniportUnderTest::speakerMask() const {
    // The downcast holds only while CreateMiniportWavePci builds a WaveMiniport.
    return static_cast<WaveMiniport*>(state_->miniport)->SpeakerMask();
}

USHORT MiniportUnderTest::speakerChannels() const {
    return static_cast<WaveMiniport*>(state_->miniport)->SpeakerChannels();
}

NTSTATUS MiniportUnderTest::intersect(ULONG pin, const KSDATARANGE_AUDIO& client, ULONG outputLength,
                                      WaveIntersectionResult* result, ULONG* resultLength) {
    const PCFILTER_DESCRIPTOR* d = description();
    KSDATARANGE_AUDIO own{};
    // Takes the pin's first data range, which must be a full KSDATARANGE_AUDIO. Both ranges are
    // passed as local copies, so the call cannot alter the descriptor or the test's constant. The
    // pin index is not checked.
    std::memcpy(&own, d->Pins[pin].KsPinDescriptor.DataRanges[0], sizeof own);
    KSDATARANGE_AUDIO in = client;
    return state_->miniport->DataRangeIntersection(pin, &in.DataRange, &own.DataRange, outputLength, result,
                                                   resultLength);
}

NTSTATUS MiniportUnderTest::newStream(ULONG pin, bool capture, const KSDATAFORMAT* format, int* stream) {
    auto portStream = std::make_shared<FakePortStream>();
    PMINIPORTWAVEPCISTREAM s = nullptr;
    PDMACHANNEL dma = nullptr;
    PSERVICEGROUP group = nullptr;
    const NTSTATUS status =
        state_->miniport->NewStream(&s, nullptr, NonPagedPool, portStream.get(), pin, capture ? TRUE : FALSE,
                                    const_cast<PKSDATAFORMAT>(format), &dma, &group);
    // On failure the stream number is left unwritten and nothing is added to the list.
    if (!NT_SUCCESS(status))
        return status;
    // The test has no use for the channel, so its reference goes back now; the group's is kept for
    // publish and closeStream.
    if (dma != nullptr)
        dma->Release();
    state_->streams.push_back({s, group, capture ? 1u : 0u, pin, portStream});
    *stream = static_cast<int>(state_->streams.size()) - 1;
    return status;
}

void MiniportUnderTest::closeStream(int stream) {
    // The copy holds the port stream through the releases below, after the list entry is gone.
    // Without it the stream could call ReleaseMapping on a destroyed object while shutting down.
    State::Open open = state_->streams[static_cast<size_t>(stream)];
    state_->streams.erase(state_->streams.begin() + stream);
    open.group->Release();
    open.stream->Release();
}

NTSTATUS MiniportUnderTest::setFormat(int stream, const KSDATAFORMAT* format) {
    return state_->streams[static_cast<size_t>(stream)].stream->SetFormat(const_cast<PKSDATAFORMAT>(format));
}

NTSTATUS MiniportUnderTest::setState(int stream, KSSTATE state) {
    return state_->streams[static_cast<size_t>(stream)].stream->SetState(state);
}

KSALLOCATOR_FRAMING MiniportUnderTest::framing(int stream) {
    // Zeroed first, so a call that fills in nothing reads as a frame size of 0.
    KSALLOCATOR_FRAMING f{};
    state_->streams[static_cast<size_t>(stream)].stream->GetAllocatorFraming(&f);
    return f;
}

void MiniportUnderTest::power(DEVICE_POWER_STATE state) {
    PVOID notify = nullptr;
    // Returns quietly when the interface is missing; a test then sees only that no link calls were
    // sent.
    if (!NT_SUCCESS(state_->miniport->QueryInterface(IID_IPowerNotify, &notify)))
        return;
    POWER_STATE p{};
    p.DeviceState = state;
    static_cast<PPOWERNOTIFY>(notify)->PowerChangeNotify(p);
    static_cast<PPOWERNOTIFY>(notify)->Release();
}

void MiniportUnderTest::notify(ULONG capture, ULONG pin) {
    KIRQL old;
    // Raised to DISPATCH_LEVEL because usbdriver's completions, which this call imitates, run at
    // that level.
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    ServiceNotifyCallback(capture, pin, static_cast<WaveMiniport*>(state_->miniport));
    KeLowerIrql(old);
}

void MiniportUnderTest::publish(int stream) {
    const State::Open& open = state_->streams[static_cast<size_t>(stream)];
    static_cast<WaveMiniport*>(state_->miniport)->PublishServiceGroup(open.capture, open.pin, open.group);
}

int MiniportUnderTest::portNotifies() const {
    return static_cast<int>(state_->port.notifies);
}

void MiniportUnderTest::queueBuffer(int stream, std::uint8_t* data, size_t bytes) {
    state_->streams[static_cast<size_t>(stream)].portStream->Queue(data, bytes);
}

ULONG MiniportUnderTest::completedBuffers(int stream) const {
    return state_->streams[static_cast<size_t>(stream)].portStream->Completed();
}

ULONG MiniportUnderTest::outstandingMappings(int stream) const {
    return state_->streams[static_cast<size_t>(stream)].portStream->Outstanding();
}

ULONG MiniportUnderTest::unmatchedReleases(int stream) const {
    // Read without the port stream's lock, so call it when no release can be running on another
    // thread.
    return state_->streams[static_cast<size_t>(stream)].portStream->unmatched;
}

void MiniportUnderTest::service(int stream) {
    KIRQL old;
    // The port services streams from its DPC, so the call is made at DISPATCH_LEVEL.
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    state_->streams[static_cast<size_t>(stream)].stream->Service();
    KeLowerIrql(old);
}

void MiniportUnderTest::mappingAvailable(int stream) {
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    state_->streams[static_cast<size_t>(stream)].stream->MappingAvailable();
    KeLowerIrql(old);
}

NTSTATUS MiniportUnderTest::revoke(int stream, ULONG* revoked) {
    const State::Open& open = state_->streams[static_cast<size_t>(stream)];
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    const NTSTATUS status = open.stream->RevokeMappings(nullptr, nullptr, revoked);
    KeLowerIrql(old);
    // The port takes its mappings back only after the stream has let go of them. In the other
    // order, a release made by the stream during the revocation would count as unmatched.
    open.portStream->Reclaim();
    return status;
}

ULONGLONG MiniportUnderTest::position(int stream) {
    ULONGLONG p = 0;
    state_->streams[static_cast<size_t>(stream)].stream->GetPosition(&p);
    return p;
}

LONGLONG MiniportUnderTest::normalize(int stream, LONGLONG bytes) {
    // Converts the local copy in place. For 16-bit stereo at 48 kHz, 192000 bytes become 10000000,
    // one second in units of 100 ns.
    state_->streams[static_cast<size_t>(stream)].stream->NormalizePhysicalPosition(&bytes);
    return bytes;
}

WdmAudioRingBuffer* MiniportUnderTest::ring(ULONG capture) const {
    // The last ring attached for that direction, or null once it was withdrawn. capture is used as
    // an index unchecked and must be 0 or 1.
    return state_->rings[capture];
}

PVOID MiniportUnderTest::captureBuffer() const {
    return state_->captureBuffer;
}

LONG MiniportUnderTest::openChannels(ULONG capture) const {
    return state_->openChannels[capture];
}

bool MiniportUnderTest::callbackEnabled(ULONG capture) const {
    return state_->callbacks[capture];
}

void MiniportUnderTest::setEngine(const EngineView& view) {
    // Copies bytes because the view is a plain byte array with fields at fixed offsets, with no
    // promise of ULONG alignment.
    auto put = [this](SIZE_T at, ULONG value) { std::memcpy(state_->engine + at, &value, sizeof value); };
    put(ENGINE_VIEW_MAX_IN_SAMPLES_AT, view.maxInSamples);
    put(ENGINE_VIEW_SAMPLES_PER_OUT_URB_AT, view.samplesPerOutUrb);
    put(ENGINE_VIEW_PACKETS_PER_OUT_URB_AT, view.packetsPerOutUrb);
    put(ENGINE_VIEW_BUFFER_COUNT_AT, view.bufferCount);
}

// ---- the filters of a started adapter device ---------------------------------------------------
namespace {

using platform::portcls::PortBase;

// Shared by all streams that OpenWaveStream opens. Nothing is queued on it, so GetMapping fails
// each time and these streams move no client data.
FakePortStream g_portStream;
// Owns one reference for each stream, held until CloseWaveStreams.
std::vector<PMINIPORTWAVEPCISTREAM> g_openStreams;

// The registered port of the subdevice, referenced; null when there is none.
PortBase* Subdevice(PDEVICE_OBJECT adapterDevice, const char16_t* name) {
    platform::portcls::AdapterDevice* adapter = platform::portcls::AdapterOf(adapterDevice);
    ULONG index = 0;
    // The lookup also reports an index, which is not needed here. The caller must pair a non-null
    // result with ReleaseObject.
    return adapter != nullptr ? platform::portcls::ReferenceSubdevice(adapter, name, &index) : nullptr;
}

const char16_t kWave[] = u"VESKA-2_Wave1";

} // namespace

const PCFILTER_DESCRIPTOR* Description(PDEVICE_OBJECT adapterDevice, const char16_t* name) {
    PortBase* port = Subdevice(adapterDevice, name);
    if (port == nullptr)
        return nullptr;
    PPCFILTER_DESCRIPTOR d = nullptr;
    port->Miniport()->GetDescription(&d);
    // The descriptor is returned after the port reference is dropped, so it may be used only while
    // the subdevice's miniport still exists.
    port->ReleaseObject();
    return d;
}

NTSTATUS WaveIntersect(PDEVICE_OBJECT adapterDevice, ULONG pin, const KSDATARANGE_AUDIO& client,
                       WaveIntersectionResult* result) {
    PortBase* port = Subdevice(adapterDevice, kWave);
    if (port == nullptr)
        return STATUS_NOT_FOUND;
    PPCFILTER_DESCRIPTOR d = nullptr;
    port->Miniport()->GetDescription(&d);
    KSDATARANGE_AUDIO in = client;
    ULONG length = 0;
    // Passes the descriptor's own range directly, where intersect passes a copy. The port stays
    // referenced until the call is over because both the miniport and the range depend on it.
    const NTSTATUS status = port->Miniport()->DataRangeIntersection(
        pin, &in.DataRange, d->Pins[pin].KsPinDescriptor.DataRanges[0], sizeof *result, result, &length);
    port->ReleaseObject();
    return status;
}

NTSTATUS OpenWaveStream(PDEVICE_OBJECT adapterDevice, ULONG pin, const KSDATAFORMAT* format,
                        ULONG* allocatorFrameSize) {
    PortBase* port = Subdevice(adapterDevice, kWave);
    if (port == nullptr)
        return STATUS_NOT_FOUND;
    PMINIPORTWAVEPCISTREAM s = nullptr;
    PDMACHANNEL dma = nullptr;
    PSERVICEGROUP group = nullptr;
    const NTSTATUS status = port->WavePciMiniport()->NewStream(
        &s, nullptr, NonPagedPool, &g_portStream, pin, pin == WAVE_PIN_CAPTURE ? TRUE : FALSE,
        const_cast<PKSDATAFORMAT>(format), &dma, &group);
    // Dropped before the status is checked, so the failing path gives the port back too.
    port->ReleaseObject();
    if (!NT_SUCCESS(status))
        return status;
    // Only the stream is kept. The channel and group references go back at once, so no service
    // group can be published for these streams.
    dma->Release();
    group->Release();
    if (allocatorFrameSize != nullptr) {
        KSALLOCATOR_FRAMING f{};
        s->GetAllocatorFraming(&f);
        *allocatorFrameSize = f.FrameSize;
    }
    g_openStreams.push_back(s);
    return status;
}

void CloseWaveStreams() {
    for (PMINIPORTWAVEPCISTREAM s : g_openStreams)
        s->Release();
    // Clearing the list makes a second call harmless and keeps released pointers from being
    // released again.
    g_openStreams.clear();
}

void WavePower(PDEVICE_OBJECT adapterDevice, DEVICE_POWER_STATE state) {
    PortBase* port = Subdevice(adapterDevice, kWave);
    if (port == nullptr)
        return;
    // Null when the miniport takes no power notifications, and then nothing is sent. The port
    // reference is held until the notification has returned.
    if (PPOWERNOTIFY notify = port->PowerNotify()) {
        POWER_STATE p{};
        p.DeviceState = state;
        notify->PowerChangeNotify(p);
    }
    port->ReleaseObject();
}

} // namespace wdmprobe
