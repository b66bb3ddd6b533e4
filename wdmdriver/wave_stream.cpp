// The wave stream (wave_stream.h).
#include "wdmdriver/wave_stream.h"

#include "common/stream_kind.h"
#include "platform/kernel/debug_print.h"
#include "wdmdriver/wave_miniport.h"

#include <cstring>

namespace {

// Streams whose activity keeps a capture stream from changing the device's rate, in the order asked:
// (kind, direction 0 playback / 1 capture).
struct BusyQuery {
    LONG kind;
    LONG direction;
};
inline constexpr BusyQuery CAPTURE_BUSY_QUERIES[] = {{ASIO, 0}, {ASIO, 1}, {MME, 0}, {MMEDOLBY, 0}};
inline constexpr BusyQuery RENDER_BUSY_QUERIES[] = {{-1, -1}}; // any kind in any direction

inline constexpr ULONG HUNDRED_NS_PER_SECOND = 10000000;

} // namespace

WaveMiniportStream::~WaveMiniportStream() {
    if (miniport_ != nullptr)
        miniport_->StreamClosed(capture_, pin_);
    if (serviceGroup_ != nullptr)
        serviceGroup_->Release();
    if (portStream_ != nullptr)
        portStream_->Release();
    if (miniport_ != nullptr)
        static_cast<IMiniportWavePci*>(miniport_)->Release();
}

NTSTATUS WaveMiniportStream::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
    if (iid == IID_IUnknown || iid == IID_IMiniportWavePciStream)
        return Answer(static_cast<IMiniportWavePciStream*>(this), object);
    *object = nullptr;
    return STATUS_INVALID_PARAMETER;
}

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
    NTSTATUS status = SetFormat(dataFormat);
    if (NT_SUCCESS(status))
        status = PcNewServiceGroup(&serviceGroup_, nullptr);
    if (!NT_SUCCESS(status))
        return status;
    serviceGroup_->AddRef();
    *serviceGroup = serviceGroup_;
    return STATUS_SUCCESS;
}

NTSTATUS WaveMiniportStream::SetFormat(PKSDATAFORMAT dataFormat) {
    if (running_ != 0)
        return STATUS_INVALID_DEVICE_REQUEST;
    bool extensible = false;
    const WAVEFORMATEX* located = LocateWaveFormat(dataFormat, &extensible);
    WAVEFORMATEX wave = {};
    if (located != nullptr)
        std::memcpy(&wave, located, sizeof wave);
    const LinkTarget& link = miniport_->Link();
    // Only a located wave format's rate is read; a rate change needs the other streams idle.
    if (located != nullptr && wave.nSamplesPerSec != UsbGetSampleRate(link, wave.nSamplesPerSec)) {
        const BusyQuery* queries = capture_ != 0 ? CAPTURE_BUSY_QUERIES : RENDER_BUSY_QUERIES;
        const ULONG count = capture_ != 0 ? sizeof CAPTURE_BUSY_QUERIES / sizeof CAPTURE_BUSY_QUERIES[0] : 1;
        for (ULONG i = 0; i < count; ++i)
            if (UsbQueryStreamBusy(link, queries[i].kind, queries[i].direction) != 0)
                return STATUS_UNSUCCESSFUL;
    }
    if (located == nullptr || !NT_SUCCESS(ValidateFormat(dataFormat))) {
        DbgPrintEx(DPFLTR_IHVAUDIO_ID, 0, "[SetFormat] ValidateFormat Fail *************\n");
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    USHORT tag = 0;
    KsWaveFormatTagOf(dataFormat->SubFormat, &tag);
    nonPcm_ = tag == WAVE_FORMAT_DOLBY_AC3_SPDIF || tag == WAVE_FORMAT_WMA_SPDIF ? 1 : 0;
    // A bounded copy: the head, and the wave format up to the extensible record.
    std::memset(&format_, 0, sizeof format_);
    std::memcpy(&format_.DataFormat, dataFormat, sizeof format_.DataFormat);
    std::memcpy(&format_.WaveFormat, located,
                extensible ? sizeof(WAVEFORMATEXTENSIBLE) : sizeof(WAVEFORMATEX));
    sampleRate_ = wave.nSamplesPerSec;
    channels_ = wave.nChannels;
    bytesPerSample_ = wave.wBitsPerSample / 8u;
    allocatorFrameSize_ = bytesPerSample_ * channels_ * framesPerPeriod_;
    return UsbSetStreamFormat(link, sampleRate_, channels_, wave.wBitsPerSample, nonPcm_, capture_);
}

NTSTATUS WaveMiniportStream::SetState(KSSTATE state) {
    if (state == KSSTATE_RUN)
        return STATUS_NOT_IMPLEMENTED;
    state_ = state;
    return STATUS_SUCCESS;
}

NTSTATUS WaveMiniportStream::GetPosition(ULONGLONG* position) {
    *position = 0; // nothing moves before RUN
    return STATUS_SUCCESS;
}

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

NTSTATUS WaveMiniportStream::RevokeMappings(PVOID, PVOID, PULONG mappingsRevoked) {
    *mappingsRevoked = 0; // no mapping is held before RUN
    return STATUS_SUCCESS;
}

NTSTATUS CreateMiniportWavePciStream(PUNKNOWN* unknown, PUNKNOWN outerUnknown, POOL_TYPE poolType) {
    return CreateWdmObject<WaveMiniportStream, IMiniportWavePciStream>(unknown, outerUnknown, poolType);
}
