// WaveMiniportStream: one stream of the wave filter, the render stream of pin 0 or the capture stream
// of pin 2, created by the wave miniport's NewStream. It keeps its miniport, its port stream, its
// service group and its format; format changes go to usbdriver through the kernel link.
//
// What it does in each state: STOP, ACQUIRE and PAUSE hold nothing registered with usbdriver; RUN,
// which moves audio between the port's mappings and the rings usbdriver reads and writes, is refused
// with STATUS_NOT_IMPLEMENTED by this stream.
//
// IRQL: creation, InitStream, SetFormat, SetState and destruction at PASSIVE_LEVEL; the positions and
// the framing at <= DISPATCH_LEVEL; Service and MappingAvailable at DISPATCH_LEVEL.
#pragma once

#include "platform/portcls/portcls.h"
#include "wdmdriver/unknown_base.h"
#include "wdmdriver/wave_format_rules.h"

class WaveMiniport;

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
    // wave format is located, bounds checked, before anything of it is read). Then the format is
    // adopted and sent to usbdriver, whose answer is the result.
    NTSTATUS SetFormat(PKSDATAFORMAT dataFormat) override;
    NTSTATUS SetState(KSSTATE state) override;
    NTSTATUS GetPosition(ULONGLONG* position) override;
    NTSTATUS NormalizePhysicalPosition(LONGLONG* physicalPosition) override;
    NTSTATUS GetAllocatorFraming(PKSALLOCATOR_FRAMING allocatorFraming) override;
    NTSTATUS RevokeMappings(PVOID firstTag, PVOID lastTag, PULONG mappingsRevoked) override;
    void MappingAvailable() override {}
    void Service() override {}

private:
    WaveMiniport* miniport_ = nullptr; // referenced
    PSERVICEGROUP serviceGroup_ = nullptr;
    PPORTWAVEPCISTREAM portStream_ = nullptr; // referenced
    WaveIntersectionResult format_ = {};      // the adopted format (a bounded copy)
    ULONG sampleRate_ = 0;
    ULONG framesPerPeriod_ = 0;
    ULONG bytesPerSample_ = 0;
    ULONG allocatorFrameSize_ = 0;
    ULONG pin_ = 0;
    ULONG capture_ = 0;
    ULONG instance_ = 0;
    ULONG channels_ = 0;
    ULONG nonPcm_ = 0;
    ULONG running_ = 0;
    KSSTATE state_ = KSSTATE_STOP;
};

// Creates a stream (the pattern of unknown_base.h): its IMiniportWavePciStream in *unknown.
NTSTATUS CreateMiniportWavePciStream(PUNKNOWN* unknown, PUNKNOWN outerUnknown, POOL_TYPE poolType);
