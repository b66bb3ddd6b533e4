// The wave stream (wave_stream.h).
#include "wdmdriver/wave_stream.h"

#include "common/engine_view.h"
#include "common/stream_kind.h"
#include "platform/kernel/debug_print.h"
#include "platform/kernel/pool.h"
#include "wdmdriver/wave_miniport.h"

#include <atomic>
#include <cstring>

namespace {

// Streams whose activity keeps a capture stream from changing the device's rate, in the order asked:
// (kind, direction 0 playback / 1 capture).
struct BusyQuery {
    LONG kind;
    LONG direction;
};
// Capture is blocked by ASIO in either direction but by MME and MMEDOLBY only in playback.
// Activity of another kind or direction does not stop the rate change.
inline constexpr BusyQuery CAPTURE_BUSY_QUERIES[] = {{ASIO, 0}, {ASIO, 1}, {MME, 0}, {MMEDOLBY, 0}};
inline constexpr BusyQuery RENDER_BUSY_QUERIES[] = {{-1, -1}}; // any kind in any direction

inline constexpr ULONG HUNDRED_NS_PER_SECOND = 10000000;
inline constexpr SIZE_T RING_STORAGE_BYTES = static_cast<SIZE_T>(WAVE_RING_ELEMENTS) * WAVE_RING_ELEMENT_SIZE;
inline constexpr ULONG ENGINE_OPENED_BUFFER_COUNT = 1; // the engine's bufferCount is above this once opened

// Load and Store form an acquire and release pair for running_ and starved_, which are read and
// written without lock_.
ULONG Load(const ULONG& field) {
    return std::atomic_ref<const ULONG>(field).load(std::memory_order_acquire);
}

void Store(ULONG& field, ULONG value) {
    std::atomic_ref<ULONG>(field).store(value, std::memory_order_release);
}

// Clearing the pointer makes a second call do nothing, so WithdrawStorage can pass all three
// blocks whatever the direction.
void FreeBlock(PUCHAR* block) {
    if (*block != nullptr)
        ExFreePool(*block);
    *block = nullptr;
}

ULONG Smaller(ULONG a, ULONG b) {
    return a < b ? a : b;
}

} // namespace

WaveMiniportStream::~WaveMiniportStream() {
    // Off the miniport's table first, so that no power notification reaches a stream going away.
    if (miniport_ != nullptr)
        miniport_->StreamClosed(capture_, pin_);
    // Streaming must stop before the storage is withdrawn, and both steps reach the link through
    // miniport_.
    StopStream();
    WithdrawStorage();
    if (serviceGroup_ != nullptr)
        serviceGroup_->Release();
    if (portStream_ != nullptr)
        portStream_->Release();
    // The miniport goes last because the steps above call it, and this may be its final reference.
    if (miniport_ != nullptr)
        static_cast<IMiniportWavePci*>(miniport_)->Release();
}

NTSTATUS WaveMiniportStream::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
    if (iid == IID_IUnknown || iid == IID_IMiniportWavePciStream)
        return Answer(static_cast<IMiniportWavePciStream*>(this), object);
    *object = nullptr;
    return STATUS_INVALID_PARAMETER;
}

// Nothing is undone on failure: the members already set tell the destructor what to release. The
// miniport and the frames per period come first because SetFormat sends its requests through the
// miniport's link and computes buffer sizes from framesPerPeriod_.
NTSTATUS WaveMiniportStream::InitStream(WaveMiniport* miniport, PPORTWAVEPCISTREAM portStream, ULONG instance,
                                        ULONG pin, BOOLEAN capture, PKSDATAFORMAT dataFormat,
                                        PSERVICEGROUP* serviceGroup) {
    *serviceGroup = nullptr;
    miniport_ = miniport;
    static_cast<IMiniportWavePci*>(miniport_)->AddRef();
    framesPerPeriod_ = UsbGetBufferFrames(miniport_->Link());
    portStream_ = portStream;
    portStream_->AddRef();
    instance_ = instance;
    pin_ = pin;
    capture_ = capture ? 1 : 0;
    KeInitializeSpinLock(&lock_);
    NTSTATUS status = SetFormat(dataFormat);
    if (NT_SUCCESS(status))
        status = PcNewServiceGroup(&serviceGroup_, nullptr);
    if (!NT_SUCCESS(status))
        return status;
    // The creation reference stays with the stream until its destructor; this second one is for
    // the caller.
    serviceGroup_->AddRef();
    *serviceGroup = serviceGroup_;
    return STATUS_SUCCESS;
}

NTSTATUS WaveMiniportStream::SetFormat(PKSDATAFORMAT dataFormat) {
    // The copy loops use the sample size and channel count, so the format is fixed while the
    // stream runs.
    if (Load(running_) != 0)
        return STATUS_INVALID_DEVICE_REQUEST;
    bool extensible = false;
    const WAVEFORMATEX* located = LocateWaveFormat(dataFormat, &extensible);
    WAVEFORMATEX wave = {};
    if (located != nullptr)
        std::memcpy(&wave, located, sizeof wave);
    const LinkTarget& link = miniport_->Link();
    // Only a located wave format's rate is read; a rate change needs the other streams idle.
    if (located != nullptr && wave.nSamplesPerSec != UsbGetSampleRate(link, wave.nSamplesPerSec)) {
        // If the device runs at 48000 and the client asks for 44100, one busy answer ends the call
        // with STATUS_UNSUCCESSFUL. A request for the current rate skips these queries.
        const BusyQuery* queries = capture_ != 0 ? CAPTURE_BUSY_QUERIES : RENDER_BUSY_QUERIES;
        const ULONG count = capture_ != 0 ? sizeof CAPTURE_BUSY_QUERIES / sizeof CAPTURE_BUSY_QUERIES[0] : 1;
        for (ULONG i = 0; i < count; ++i)
            if (UsbQueryStreamBusy(link, queries[i].kind, queries[i].direction) != 0)
                return STATUS_UNSUCCESSFUL;
    }
    // This comes after the busy check, so an invalid format that also differs in rate can be
    // refused as busy first.
    if (located == nullptr || !NT_SUCCESS(ValidateFormat(dataFormat))) {
        DbgPrintEx(DPFLTR_IHVAUDIO_ID, 0, "[SetFormat] ValidateFormat Fail *************\n");
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    USHORT tag = 0;
    KsWaveFormatTagOf(dataFormat->SubFormat, &tag);
    // The two S/PDIF tags mark a compressed stream, and usbdriver is told so along with the
    // format.
    const ULONG nonPcm = tag == WAVE_FORMAT_DOLBY_AC3_SPDIF || tag == WAVE_FORMAT_WMA_SPDIF ? 1 : 0;
    // usbdriver first: a rate the device does not take leaves the stream's format as it was.
    const NTSTATUS status =
        UsbSetStreamFormat(link, wave.nSamplesPerSec, wave.nChannels, wave.wBitsPerSample, nonPcm, capture_);
    if (!NT_SUCCESS(status))
        return status;
    nonPcm_ = nonPcm;
    // A bounded copy: the head, and the wave format up to the extensible record.
    std::memset(&format_, 0, sizeof format_);
    std::memcpy(&format_.DataFormat, dataFormat, sizeof format_.DataFormat);
    std::memcpy(&format_.WaveFormat, located,
                extensible ? sizeof(WAVEFORMATEXTENSIBLE) : sizeof(WAVEFORMATEX));
    sampleRate_ = wave.nSamplesPerSec;
    channels_ = wave.nChannels;
    bytesPerSample_ = wave.wBitsPerSample / 8u;
    // Period bytes count 4-byte ring slots, while the allocator frame size counts client samples.
    // For 16-bit stereo and 480 frames per period the first is 2 x 4 x 480 = 3840 and the second 2
    // x 2 x 480 = 1920.
    periodBytes_ = channels_ * WAVE_SLOT_BYTES * framesPerPeriod_;
    transferBytes_ = channels_ * WAVE_TRANSFER_BYTES_PER_CHANNEL;
    allocatorFrameSize_ = bytesPerSample_ * channels_ * framesPerPeriod_;
    return STATUS_SUCCESS;
}

// RUN registers the storage if needed, fills the ring for render and starts usbdriver. PAUSE and
// ACQUIRE only stop the transfers, so the ring keeps its data for the next RUN. STOP also frees
// the ring and sets the position back to zero. When RUN fails for lack of memory, or the state is
// unknown, state_ keeps its old value.
NTSTATUS WaveMiniportStream::SetState(KSSTATE state) {
    // Clearing this lets the stream ask the port for mappings again after an earlier request came
    // back empty.
    Store(starved_, 0);
    switch (state) {
    case KSSTATE_RUN:
        if (!RegisterStorage())
            return STATUS_INSUFFICIENT_RESOURCES;
        if (Load(running_) == 0) {
            // Render: the ring is filled from the first mapping before usbdriver starts reading it.
            if (capture_ == 0 && AcquireMapping())
                DrainRenderMappings();
            StartStream();
        }
        break;
    case KSSTATE_ACQUIRE:
    case KSSTATE_PAUSE:
        StopStream();
        break;
    case KSSTATE_STOP: {
        StopStream();
        WithdrawStorage();
        KIRQL irql;
        // GetPosition reads these counters under the same lock, so it cannot see one reset without
        // the other.
        KeAcquireSpinLock(&lock_, &irql);
        position_ = 0;
        renderedSamples_ = 0;
        KeReleaseSpinLock(&lock_, irql);
        break;
    }
    default:
        return STATUS_INVALID_PARAMETER;
    }
    state_ = state;
    return STATUS_SUCCESS;
}

NTSTATUS WaveMiniportStream::GetPosition(ULONGLONG* position) {
    KIRQL irql;
    KeAcquireSpinLock(&lock_, &irql);
    // Capture counts the bytes already written into mappings, so data still in the ring or in
    // carry_ is not included.
    if (capture_ != 0) {
        *position = position_;
    } else {
        // What usbdriver has taken out of the ring: put in, less what is still there.
        const ULONGLONG queued =
            registered_ != 0 ? static_cast<ULONGLONG>(GetRingFillCount(&m_WdmAudioRingBufferOUT)) : 0;
        *position = (renderedSamples_ - queued) * bytesPerSample_;
    }
    KeReleaseSpinLock(&lock_, irql);
    return STATUS_SUCCESS;
}

// Converts a byte position to units of 100 ns. For 16-bit stereo at 48000, a position of 192000
// bytes gives 10000000 / 4 x 192000 / 48000 = 10000000, one second. Dividing by the frame size
// first keeps the product smaller.
NTSTATUS WaveMiniportStream::NormalizePhysicalPosition(LONGLONG* physicalPosition) {
    const ULONG frameBytes = bytesPerSample_ * channels_;
    if (frameBytes == 0 || sampleRate_ == 0)
        return STATUS_INVALID_DEVICE_REQUEST;
    *physicalPosition = static_cast<LONGLONG>(HUNDRED_NS_PER_SECOND / frameBytes) * *physicalPosition /
                        static_cast<LONGLONG>(sampleRate_);
    return STATUS_SUCCESS;
}

NTSTATUS WaveMiniportStream::GetAllocatorFraming(PKSALLOCATOR_FRAMING allocatorFraming) {
    allocatorFraming->RequirementsFlags =
        KSALLOCATOR_REQUIREMENTF_SYSTEM_MEMORY | KSALLOCATOR_REQUIREMENTF_PREFERENCES_ONLY;
    allocatorFraming->PoolType = NonPagedPool;
    allocatorFraming->Frames = 1;
    allocatorFraming->FrameSize = allocatorFrameSize_;
    allocatorFraming->FileAlignment = FILE_LONG_ALIGNMENT;
    allocatorFraming->Reserved = 0;
    return STATUS_SUCCESS;
}

// The stream keeps at most one mapping, so the tags are not looked at and the count returned is 0
// or 1. The partial unit in carry_ is dropped too, because the next mapping does not continue the
// revoked data.
NTSTATUS WaveMiniportStream::RevokeMappings(PVOID, PVOID, PULONG mappingsRevoked) {
    KIRQL irql;
    KeAcquireSpinLock(&lock_, &irql);
    const ULONG held = mapping_.held;
    mapping_ = {};
    carry_ = {};
    KeReleaseSpinLock(&lock_, irql);
    *mappingsRevoked = held;
    return STATUS_SUCCESS;
}

// The port calls this when a mapping has arrived after a request found none. The starved mark is
// cleared only once a mapping is really held; if the request fails again, AcquireMapping sets it
// anew.
void WaveMiniportStream::MappingAvailable() {
    if (Load(running_) == 0 || !AcquireMapping())
        return;
    Store(starved_, 0);
    if (capture_ != 0)
        FillCaptureMappings();
    else
        DrainRenderMappings();
}

// Reached through the service group that NotifyStream passes to the port. While starved_ is set it
// does not ask for mappings, and leaves the restart to MappingAvailable.
void WaveMiniportStream::Service() {
    if (Load(running_) == 0)
        return;
    if (capture_ != 0) {
        if (Load(starved_) == 0 && AcquireMapping())
            FillCaptureMappings();
        return;
    }
    // Refill once the ring holds less than the threshold (its fill in samples against a byte count).
    const LONG threshold = static_cast<LONG>(2 * GetBytesPerService());
    if (GetRingFillCount(&m_WdmAudioRingBufferOUT) < threshold && Load(starved_) == 0 && AcquireMapping())
        DrainRenderMappings();
}

// running_ stayed 1 through the power-down, so it tells which streams need their channel started
// again. The callback, the ring and the service group are still in place and are not set up a
// second time.
void WaveMiniportStream::ResumeAfterPowerUp() {
    if (Load(running_) != 0)
        UsbStartStream(miniport_->Link(), capture_, pin_, channels_);
}

// The result is in client bytes, not ring slots: 48 frames of 16-bit stereo give 2 x 2 x 48 = 192.
ULONG WaveMiniportStream::GetBytesPerService() const {
    ULONG frames = WAVE_DEFAULT_SERVICE_FRAMES;
    // A retired record (the device gone) answers bufferCount 0 and keeps the default.
    const EngineView engine = ReadEngineView(miniport_->Link().dispatchContext);
    if (engine.bufferCount > ENGINE_OPENED_BUFFER_COUNT)
        frames = capture_ != 0 ? engine.maxInSamples : engine.samplesPerOutUrb;
    return channels_ * bytesPerSample_ * frames;
}

// Returns true when a mapping with room or data left is held, fetching one if necessary. lock_ is
// free during the calls to the port, since RevokeMappings takes the same lock and a spin lock
// cannot be taken twice by one processor.
bool WaveMiniportStream::AcquireMapping() {
    KIRQL irql;
    KeAcquireSpinLock(&lock_, &irql);
    const bool have = mapping_.held != 0 && mapping_.bytesLeft > 0;
    KeReleaseSpinLock(&lock_, irql);
    if (have)
        return true;
    PHYSICAL_ADDRESS physical = {};
    PVOID address = nullptr;
    ULONG bytes = 0;
    ULONG flags = 0;
    if (!NT_SUCCESS(portStream_->GetMapping(&mappingTag_, &physical, &address, &bytes, &flags))) {
        // From here on Service leaves the port alone until MappingAvailable or a state change
        // clears the mark.
        Store(starved_, 1);
        return false;
    }
    if (bytes == 0 || address == nullptr) { // nothing to copy: give it straight back
        portStream_->ReleaseMapping(&mappingTag_);
        return false;
    }
    // bytesLeft is signed, so a length of 0x80000000 would turn negative and look like a used-up
    // mapping. Longer mappings are therefore used only up to 0x7FFFFFFF bytes.
    const LONG usable = bytes > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<LONG>(bytes);
    KeAcquireSpinLock(&lock_, &irql);
    mapping_ = {physical, static_cast<PUCHAR>(address), usable, 1};
    KeReleaseSpinLock(&lock_, irql);
    return true;
}

// Must be entered with lock_ held and returns with it released. The mapping is forgotten before
// the port gets it back, so no copy loop can still write to it. carry_ is left alone, because a
// split sample or frame continues in the next mapping.
void WaveMiniportStream::ReleaseUsedMapping(KIRQL irql) {
    mapping_ = {};
    KeReleaseSpinLock(&lock_, irql);
    portStream_->ReleaseMapping(&mappingTag_);
}

// The caller holds lock_ and passes no more than bytesLeft, which keeps the count from going below
// zero.
void WaveMiniportStream::Advance(ULONG bytes) {
    mapping_.physical.QuadPart += bytes;
    mapping_.virtualAddress += bytes;
    mapping_.bytesLeft -= static_cast<LONG>(bytes);
}

// Moves samples from the held mapping to the ring under lock_, until the ring is full or the
// mapping is used up. With 3-byte samples, a 1000-byte mapping gives 333 whole samples and one
// byte that goes to carry_; the next mapping supplies the other two.
void WaveMiniportStream::DrainRenderMappings() {
    WdmAudioRingBuffer* ring = &m_WdmAudioRingBufferOUT;
    const ULONG sampleBytes = bytesPerSample_;
    KIRQL irql;
    KeAcquireSpinLock(&lock_, &irql);
    while (registered_ != 0 && mapping_.held != 0 && mapping_.bytesLeft > 0) {
        const LONG room = GetRingFreeCount(ring);
        // The carry branch depends on this test: it empties carry_ without looking at whether the
        // ring took the sample, so there must be room for at least one.
        if (room <= 0)
            break; // full: the next service goes on with this mapping
        const ULONG left = static_cast<ULONG>(mapping_.bytesLeft);
        if (carry_.have > 0) { // complete the sample the last mapping split
            const ULONG take = Smaller(sampleBytes - carry_.have, left);
            std::memcpy(carry_.bytes + carry_.have, mapping_.virtualAddress, take);
            carry_.have += take;
            Advance(take);
            if (carry_.have == sampleBytes) {
                renderedSamples_ += CopyToRenderRing(ring, carry_.bytes, 1, sampleBytes);
                carry_.have = 0;
            }
        } else if (left >= sampleBytes) {
            // Room and whole samples are both counted in samples, as one sample fills one slot.
            const ULONG copied =
                CopyToRenderRing(ring, mapping_.virtualAddress,
                                 Smaller(static_cast<ULONG>(room), left / sampleBytes), sampleBytes);
            if (copied == 0)
                break;
            renderedSamples_ += copied;
            Advance(copied * sampleBytes);
        } else { // less than a sample left: its bytes wait for the rest in the next mapping
            std::memcpy(carry_.bytes, mapping_.virtualAddress, left);
            carry_.have = left;
            Advance(left);
        }
        if (mapping_.bytesLeft == 0) {
            // One used-up mapping per call; the next is taken by the next service.
            ReleaseUsedMapping(irql);
            // ReleaseUsedMapping has already released the lock, so falling through to the release
            // below would free it twice.
            return;
        }
    }
    KeReleaseSpinLock(&lock_, irql);
}

// Fills mappings from the ring and goes on to the next until the ring has no whole frame or the
// port has no mapping. With 6-byte frames, a 1000-byte mapping takes 166 frames (996 bytes); one
// more frame goes to carry_, which puts 4 bytes here and 2 in the next mapping.
void WaveMiniportStream::FillCaptureMappings() {
    WdmAudioRingBuffer* ring = &m_WdmAudioRingBufferIN;
    const ULONG frameBytes = bytesPerSample_ * channels_;
    KIRQL irql;
    KeAcquireSpinLock(&lock_, &irql);
    while (registered_ != 0 && mapping_.held != 0) {
        if (mapping_.bytesLeft <= 0) { // full: give it back, go on with the next one
            ReleaseUsedMapping(irql);
            const bool next = AcquireMapping();
            // The lock was free in between, so a revocation or withdrawal may have come in.
            // Continuing at the top tests registered_ and mapping_ again before anything is
            // written.
            KeAcquireSpinLock(&lock_, &irql);
            if (!next)
                break;
            continue;
        }
        const ULONG left = static_cast<ULONG>(mapping_.bytesLeft);
        if (carry_.used < carry_.have) { // the rest of a frame the last mapping split
            const ULONG put = Smaller(carry_.have - carry_.used, left);
            std::memcpy(mapping_.virtualAddress, carry_.bytes + carry_.used, put);
            carry_.used += put;
            if (carry_.used == carry_.have)
                carry_ = {};
            // A carried frame counts as its bytes reach a mapping, not when it leaves the ring, so
            // the position matches what the client can read.
            position_ += put;
            Advance(put);
        } else if (left >= frameBytes) {
            const ULONG frames =
                CopyFromCaptureRing(ring, mapping_.virtualAddress, left / frameBytes, bytesPerSample_);
            if (frames == 0)
                break; // empty: the mapping waits for the next period
            position_ += frames * frameBytes;
            Advance(frames * frameBytes);
        } else { // less than a frame left: the next frame goes across into the next mapping
            // A whole frame is unpacked into carry_, so frameBytes must not exceed
            // WAVE_MAX_FRAME_BYTES. The next round writes its first part.
            if (CopyFromCaptureRing(ring, carry_.bytes, 1, bytesPerSample_) == 0)
                break;
            carry_.have = frameBytes;
            carry_.used = 0;
        }
    }
    KeReleaseSpinLock(&lock_, irql);
}

// All memory is allocated before usbdriver is told of any of it, so a failure leaves nothing
// attached. registered_ is set last and under lock_, which keeps the copy loops off the ring until
// it is ready.
bool WaveMiniportStream::RegisterStorage() {
    if (registered_ != 0)
        return true; // kept from before a pause, with what it holds
    const LinkTarget& link = miniport_->Link();
    WdmAudioRingBuffer* ring = capture_ != 0 ? &m_WdmAudioRingBufferIN : &m_WdmAudioRingBufferOUT;
    auto storage = static_cast<PUCHAR>(ExAllocatePool(NonPagedPool, RING_STORAGE_BYTES));
    PUCHAR transfer = nullptr;
    if (storage != nullptr && capture_ != 0) {
        if (transferBytes_ == 0)
            DbgPrintEx(DPFLTR_IHVAUDIO_ID, 0, "Ohhh\n");
        transfer =
            transferBytes_ != 0 ? static_cast<PUCHAR>(ExAllocatePool(NonPagedPool, transferBytes_)) : nullptr;
        // Capture needs both blocks. Without the transfer buffer the ring storage is given up too,
        // and SetState reports insufficient resources.
        if (transfer == nullptr) {
            ExFreePool(storage);
            storage = nullptr;
        }
    }
    if (storage == nullptr)
        return false;
    std::memset(storage, 0, RING_STORAGE_BYTES);
    if (InitRingBuffer(ring, WAVE_RING_ELEMENT_SIZE, WAVE_RING_ELEMENTS, storage,
                       static_cast<LONG>(channels_), static_cast<LONG>(bytesPerSample_)) != 0 &&
        capture_ != 0)
        DbgPrintEx(DPFLTR_IHVAUDIO_ID, 0, "init m_WdmAudioRingBufferIN  failed\n");
    if (capture_ != 0) {
        std::memset(transfer, 0, transferBytes_);
        ringStorageIn_ = storage;
        transferBuffer_ = transfer;
        UsbSetCaptureBuffer(link, 1, pin_, channels_, transfer, periodBytes_, channels_);
    } else {
        ringStorageOut_ = storage;
    }
    UsbAttachRingBuffer(link, capture_, pin_, channels_, ring, channels_);
    KIRQL irql;
    KeAcquireSpinLock(&lock_, &irql);
    registered_ = 1;
    KeReleaseSpinLock(&lock_, irql);
    return true;
}

void WaveMiniportStream::WithdrawStorage() {
    if (registered_ == 0)
        return;
    const LinkTarget& link = miniport_->Link();
    // usbdriver lets go of them first (under its side's lock), then the copy loops; then they are freed.
    if (capture_ != 0)
        UsbSetCaptureBuffer(link, 1, pin_, channels_, nullptr, 0, 0);
    UsbAttachRingBuffer(link, capture_, pin_, channels_, nullptr, 0);
    // The copy loops test registered_ and touch the ring under this lock. Once it has been taken
    // and released here, none of them is still using the storage freed below.
    KIRQL irql;
    KeAcquireSpinLock(&lock_, &irql);
    registered_ = 0;
    carry_ = {};
    KeReleaseSpinLock(&lock_, irql);
    FreeBlock(&ringStorageIn_);
    FreeBlock(&ringStorageOut_);
    FreeBlock(&transferBuffer_);
}

// The callback is in place before the transfers start. Notifications that come before the group is
// published find a null entry and are dropped by NotifyStream.
void WaveMiniportStream::StartStream() {
    const LinkTarget& link = miniport_->Link();
    UsbSetNotifyCallback(link, capture_, pin_, miniport_);
    UsbStartStream(link, capture_, pin_, channels_);
    Store(running_, 1);
    miniport_->PublishServiceGroup(capture_, pin_, serviceGroup_);
}

void WaveMiniportStream::StopStream() {
    if (Load(running_) == 0)
        return;
    // Cleared first, so Service and MappingAvailable calls that begin during the shutdown return
    // at once. A second StopStream also ends at the test above, which lets the destructor call it
    // in any state.
    Store(running_, 0);
    const LinkTarget& link = miniport_->Link();
    UsbSetNotifyCallback(link, capture_, pin_, nullptr);
    UsbStopStream(link, capture_, pin_, channels_);
}

NTSTATUS CreateMiniportWavePciStream(PUNKNOWN* unknown, PUNKNOWN outerUnknown, POOL_TYPE poolType) {
    return CreateWdmObject<WaveMiniportStream, IMiniportWavePciStream>(unknown, outerUnknown, poolType);
}
