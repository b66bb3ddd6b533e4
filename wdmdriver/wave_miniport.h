// WaveMiniport: the miniport of the wave subdevice under Port Class's WavePci port. It describes the
// wave filter (a render and a capture streaming pin, two bridge pins, a DAC and an ADC node),
// negotiates and validates stream formats (wave_format_rules.h), creates at most one stream per
// direction and pin (wave_stream.h), and stops usbdriver's streaming when the device powers down to
// D3 (and has its running streams open their channels again when it comes back to D0). It keeps the
// kernel link's Dispatch, DispatchContext and Instance for itself and its streams, and holds a link
// reference of its own from Init until it is destroyed, so that usbdriver keeps the link's records
// (a retired shell after a surprise removal) while a stream may still send commands or read them.
//
// IRQL: Port Class calls Init, GetDescription, NewStream, DataRangeIntersection and PowerChangeNotify
// at PASSIVE_LEVEL. The service group table is written by the streams at PASSIVE_LEVEL and read by
// ServiceNotifyCallback at DISPATCH_LEVEL without a lock: each entry is one pointer, stored with
// release and loaded with acquire ordering. The stream table is guarded by streamsLock_, a
// synchronization event (PASSIVE_LEVEL), held while a power notification calls the streams.
#pragma once

#include "common/usb_link.h"
#include "platform/portcls/portcls.h"
#include "wdmdriver/filter_pins.h"
#include "wdmdriver/unknown_base.h"
#include "wdmdriver/usbdriver_link.h"

inline constexpr ULONG WAVE_GROUP_PINS = 6; // the service group table: [capture 0/1][pin 0..5]

class WaveMiniportStream;

class WaveMiniport final : public WdmObject<IMiniportWavePci, IPowerNotify> {
public:
    explicit WaveMiniport(PUNKNOWN outerUnknown) : WdmObject(outerUnknown) {}
    ~WaveMiniport() override;

    NTSTATUS NonDelegatingQueryInterface(REFIID iid, PVOID* object) override;

    // IMiniport
    NTSTATUS GetDescription(PPCFILTER_DESCRIPTOR* description) override;
    NTSTATUS DataRangeIntersection(ULONG pinId, PKSDATARANGE clientDataRange, PKSDATARANGE myDataRange,
                                   ULONG outputBufferLength, PVOID resultantFormat,
                                   PULONG resultantFormatLength) override;
    // IMiniportWavePci
    NTSTATUS Init(PUNKNOWN unknownAdapter, PRESOURCELIST resourceList, PPORTWAVEPCI port,
                  PSERVICEGROUP* serviceGroup) override;
    NTSTATUS NewStream(PMINIPORTWAVEPCISTREAM* stream, PUNKNOWN outerUnknown, POOL_TYPE poolType,
                       PPORTWAVEPCISTREAM portStream, ULONG pin, BOOLEAN capture, PKSDATAFORMAT dataFormat,
                       PDMACHANNEL* dmaChannel, PSERVICEGROUP* serviceGroup) override;
    void Service() override {}
    // IPowerNotify
    void PowerChangeNotify(POWER_STATE powerState) override;

    // For the streams.
    const LinkTarget& Link() const { return link_; }
    // Publishes (or, null, withdraws) the service group of the stream of [capture][pin].
    void PublishServiceGroup(ULONG capture, ULONG pin, PSERVICEGROUP group);
    // The stream of [capture][pin] is going away: off the tables (waits for a power notification
    // that is calling it). PASSIVE_LEVEL.
    void StreamClosed(ULONG capture, ULONG pin);
    PPORTWAVEPCI Port() const { return port_; }
    // The channel configuration's speaker mask and channel count.
    void SetSpeakerConfiguration(ULONG mask, USHORT channels);
    ULONG SpeakerMask() const { return speakerMask_; }
    USHORT SpeakerChannels() const { return channels_; }

    // The port's Notify for [capture][pin]'s published group; nothing without one. DISPATCH_LEVEL.
    void NotifyStream(ULONG capture, ULONG pin);

private:
    static bool StreamSlot(ULONG capture, ULONG pin) { return capture <= 1 && pin < WAVE_GROUP_PINS; }

    PPORTWAVEPCI port_ = nullptr;
    PSERVICEGROUP serviceGroups_[2][WAVE_GROUP_PINS] = {}; // not referenced: the streams own them
    PPORTEVENTS portEvents_ = nullptr;
    LinkTarget link_ = {};
    DEVICE_POWER_STATE devicePower_ = PowerDeviceUnspecified;
    ULONG speakerMask_ = 0;
    USHORT channels_ = 0;
    PDMACHANNEL dmaChannel_ = nullptr;
    UCHAR streamOpen_[2][WAVE_GROUP_PINS] = {};
    WaveMiniportStream* streams_[2][WAVE_GROUP_PINS] = {}; // not referenced: each removes itself
    KEVENT streamsLock_ = {};                              // guards streams_
    PINTERFACE_DEREFERENCE linkDereference_ = nullptr;     // gives back the link reference Init took
    PVOID linkContext_ = nullptr;
};

// Port Class's creation function of the wave miniport (the pattern of unknown_base.h): its
// IMiniportWavePci in *unknown. PASSIVE_LEVEL.
NTSTATUS CreateMiniportWavePci(PUNKNOWN* unknown, REFCLSID classId, PUNKNOWN outerUnknown,
                               POOL_TYPE poolType);

// usbdriver's notification after each transfer: context is the wave miniport that registered it.
// Ignores a null context and a direction or pin outside the table. DISPATCH_LEVEL, no lock taken.
void ServiceNotifyCallback(ULONG capture, ULONG pin, PVOID context);

// The wave filter's description (wave_filter.cpp).
extern PCFILTER_DESCRIPTOR g_waveFilterDescriptor;
