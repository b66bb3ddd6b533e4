// WaveMiniportStream: one stream of the wave filter, the render stream of pin 0 or the capture stream
// of pin 2, created by the wave miniport's NewStream. It moves PCM audio between the client buffers
// that the WavePci port hands out as mappings and a WdmAudioRingBuffer that usbdriver reads (render)
// or writes (capture) from its isochronous completions. Inside the ring every sample is a 32-bit slot
// with the sample in its most significant bytes; the stream converts from and to the client's 16, 24
// or 32-bit samples (wave_sample_copy.h). usbdriver's notification after each transfer makes the port
// run Service in its DPC, and Service refills the render ring or empties the capture ring.
//
// States (one step at a time, as the port delivers them):
//   STOP           nothing registered with usbdriver, no storage, position 0
//   ACQUIRE/PAUSE  storage and registrations kept when they exist; channels closed in usbdriver and the
//                  callback withdrawn; the position holds (render audio queued in the ring stays)
//   RUN            ring storage (and the capture transfer buffer) allocated on the first entry after
//                  STOP and registered with usbdriver; channels open, callback enabled, group published
// Going down, channels close before anything is withdrawn, and everything is withdrawn from usbdriver
// before its memory is freed (also when the stream is destroyed without passing through STOP).
//
// Mappings: the stream holds at most one, taken under its mapping tag. A sample (render) or frame
// (capture) that a mapping boundary splits is carried across: render keeps the leading bytes of the
// split sample and completes it from the next mapping; capture unpacks the frame into a staging unit
// and writes it across the two mappings. A mapping is given back as soon as all its bytes are used.
//
// Positions, in bytes of the client's format: render, what usbdriver has taken out of the ring; capture,
// what was written into mappings. Both hold through ACQUIRE and PAUSE and restart at 0 after STOP.
//
// IRQL: creation, InitStream, SetFormat, SetState and destruction at PASSIVE_LEVEL; GetPosition,
// NormalizePhysicalPosition and GetAllocatorFraming at <= DISPATCH_LEVEL; Service, MappingAvailable and
// RevokeMappings at DISPATCH_LEVEL in the port's service context (the port never runs two of them at
// once for one stream). ResumeAfterPowerUp at PASSIVE_LEVEL from the miniport's power notification.
#pragma once

#include "common/wdm_ring_buffer.h"
#include "platform/kernel/ke.h"
#include "platform/portcls/portcls.h"
#include "wdmdriver/unknown_base.h"
#include "wdmdriver/wave_format_rules.h"
#include "wdmdriver/wave_sample_copy.h"

class WaveMiniport;

// Ring geometry: 16384 slots of 4 bytes (8192 stereo frames), many periods of at most 1024 frames.
inline constexpr LONG WAVE_RING_ELEMENTS = 16384;
inline constexpr LONG WAVE_RING_ELEMENT_SIZE = 4;
// The capture transfer buffer usbdriver writes each period into: 4096 bytes per channel (1024 frames).
inline constexpr ULONG WAVE_TRANSFER_BYTES_PER_CHANNEL = 4096;
// Frames per service before usbdriver's engine has been opened.
inline constexpr ULONG WAVE_DEFAULT_SERVICE_FRAMES = 4;

class WaveMiniportStream final : public WdmObject<IMiniportWavePciStream> {
public:
    explicit WaveMiniportStream(PUNKNOWN outerUnknown) : WdmObject(outerUnknown) {}
    ~WaveMiniportStream() override;

    NTSTATUS NonDelegatingQueryInterface(REFIID iid, PVOID* object) override;

    // References miniport and portStream, takes the format (SetFormat), creates the service group and
    // hands it out referenced. SetFormat's failure, or PcNewServiceGroup's.
    NTSTATUS InitStream(WaveMiniport* miniport, PPORTWAVEPCISTREAM portStream, ULONG instance, ULONG pin,
                        BOOLEAN capture, PKSDATAFORMAT dataFormat, PSERVICEGROUP* serviceGroup);
    PSERVICEGROUP ServiceGroup() const { return serviceGroup_; }

    // STATUS_INVALID_DEVICE_REQUEST while running. A rate other than the device's needs the other
    // streams idle (else STATUS_UNSUCCESSFUL); an invalid format STATUS_INVALID_DEVICE_REQUEST (the
    // wave format is located, bounds checked, before anything of it is read). Then the format goes to
    // usbdriver; only when usbdriver took it is it adopted. The previous format stays on every failure.
    NTSTATUS SetFormat(PKSDATAFORMAT dataFormat) override;
    // One state step (see the top of this file). RUN: STATUS_INSUFFICIENT_RESOURCES when its storage
    // cannot be had (nothing registered, nothing started). Other steps STATUS_SUCCESS.
    NTSTATUS SetState(KSSTATE state) override;
    // The position in bytes (see the top of this file); STATUS_SUCCESS.
    NTSTATUS GetPosition(ULONGLONG* position) override;
    // Bytes in, 100 ns units out: (10,000,000 / frame bytes, an integer division) x bytes / rate.
    NTSTATUS NormalizePhysicalPosition(LONGLONG* physicalPosition) override;
    // System memory, preferences only; 1 frame of frame bytes x usbdriver's period; long alignment.
    NTSTATUS GetAllocatorFraming(PKSALLOCATOR_FRAMING allocatorFraming) override;
    // Gives up the mapping held (the port reclaims it without ReleaseMapping) and any unit carried
    // across it; *mappingsRevoked 1 when one was held, else 0. The stream keeps running.
    NTSTATUS RevokeMappings(PVOID firstTag, PVOID lastTag, PULONG mappingsRevoked) override;
    // A mapping may be had again after GetMapping failed: the copy resumes.
    void MappingAvailable() override;
    // After each usbdriver transfer: render refills the ring when it runs low, capture empties it.
    void Service() override;

    // After the device came back from D3, where usbdriver stopped streaming: a running stream opens its
    // channels again, which restarts usbdriver's streaming.
    void ResumeAfterPowerUp();

private:
    // The mapping held: next byte and bytes left of it.
    struct Mapping {
        PHYSICAL_ADDRESS physical;
        PUCHAR virtualAddress;
        LONG bytesLeft;
        ULONG held; // 1 while taken from the port and not yet given back
    };

    ULONG GetBytesPerService() const;
    // The current mapping, or the port's next one; false (starved) when the port has none.
    bool AcquireMapping();
    // Gives the used-up mapping back. Lock held on entry, released on return (irql: the level it was
    // taken at).
    void ReleaseUsedMapping(KIRQL irql);
    void Advance(ULONG bytes); // lock held
    void DrainRenderMappings();
    void FillCaptureMappings();
    // Allocates and registers the ring (and the transfer buffer) unless held; false when out of pool.
    bool RegisterStorage();
    // Withdraws the callback, the buffer and the ring from usbdriver, then frees their memory.
    void WithdrawStorage();
    void StartStream();
    void StopStream();

    WdmAudioRingBuffer m_WdmAudioRingBufferIN = {};  // capture ring, usbdriver writes it
    PUCHAR ringStorageIn_ = nullptr;                 // WAVE_RING_ELEMENTS x 4 bytes, untagged
    ULONG framesPerPeriod_ = 0;                      // usbdriver's buffer size at creation
    WaveMiniport* miniport_ = nullptr;               // referenced
    PSERVICEGROUP serviceGroup_ = nullptr;           // created by the stream
    ULONG sampleRate_ = 0;                           // Hz of the adopted format
    PPORTWAVEPCISTREAM portStream_ = nullptr;        // referenced
    WaveIntersectionResult format_ = {};             // the adopted format (a bounded copy)
    ULONG running_ = 0;                              // channels open in usbdriver
    WdmAudioRingBuffer m_WdmAudioRingBufferOUT = {}; // render ring, usbdriver reads it
    PUCHAR ringStorageOut_ = nullptr;
    PUCHAR transferBuffer_ = nullptr; // capture: usbdriver's period buffer, channels x 4096 bytes
    ULONG mappingTag_ = 0;            // its address tags this stream's mappings
    Mapping mapping_ = {};
    ULONG periodBytes_ = 0;        // of the transfer buffer: channels x 4 x frames per period
    ULONG transferBytes_ = 0;      // channels x 4096
    ULONG allocatorFrameSize_ = 0; // frame bytes x frames per period
    ULONG bytesPerSample_ = 0;     // container bytes, 2, 3 or 4
    ULONG registered_ = 0;         // callback, ring (and buffer) registered with usbdriver
    ULONG pin_ = 0;
    ULONG capture_ = 0;
    ULONG instance_ = 0;
    ULONG channels_ = 0;
    ULONG starved_ = 0;             // 1 after GetMapping failed, until a mapping comes
    ULONGLONG position_ = 0;        // capture: bytes written into mappings
    ULONGLONG renderedSamples_ = 0; // render: samples put into the ring since STOP
    KSPIN_LOCK lock_ = 0;           // guards mapping_, carry_, running_, registered_, the counters
                                    // and the copy loops; never held across GetMapping/ReleaseMapping
    WaveUnitCarry carry_ = {};      // the split sample or frame (wave_sample_copy.h)
    ULONG nonPcm_ = 0;              // the format command's non-PCM flag
    KSSTATE state_ = KSSTATE_STOP;
};

// Creates a stream (the pattern of unknown_base.h): its IMiniportWavePciStream in *unknown.
NTSTATUS CreateMiniportWavePciStream(PUNKNOWN* unknown, PUNKNOWN outerUnknown, POOL_TYPE poolType);
