// The wave miniport (wave_miniport.h).
#include "wdmdriver/wave_miniport.h"

#include "platform/kernel/ke.h"
#include "wdmdriver/wave_format_rules.h"
#include "wdmdriver/wave_stream.h"

#include <atomic>

namespace {

// Init stores this mask together with WAVE_CHANNELS as the starting speaker setup, and both stay
// until SetSpeakerConfiguration replaces them.
inline constexpr ULONG SPEAKER_MASK_STEREO = WAVE_CHANNEL_MASK;

} // namespace

// Each stream references the miniport from InitStream to the end of its destructor, so no
// initialized stream is left to use the link when this runs. The pointers start out null and are
// tested one by one, because Init may never have run or may have stopped part of the way.
WaveMiniport::~WaveMiniport() {
    if (linkDereference_ != nullptr)
        linkDereference_(linkContext_);
    if (dmaChannel_ != nullptr)
        dmaChannel_->Release();
    if (portEvents_ != nullptr)
        portEvents_->Release();
    if (port_ != nullptr)
        port_->Release();
}

NTSTATUS WaveMiniport::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
    if (iid == IID_IUnknown || iid == IID_IMiniport || iid == IID_IMiniportWavePci)
        return Answer(static_cast<IMiniportWavePci*>(this), object);
    // IPowerNotify is a second base with its own vtable pointer, so the cast to that base matters:
    // handing out the IMiniportWavePci pointer here would make a caller run the wrong methods.
    if (iid == IID_IPowerNotify)
        return Answer(static_cast<IPowerNotify*>(this), object);
    *object = nullptr;
    return STATUS_INVALID_PARAMETER;
}

// The caller receives the address of a global descriptor, so there is nothing for it to free.
NTSTATUS WaveMiniport::GetDescription(PPCFILTER_DESCRIPTOR* description) {
    *description = &g_waveFilterDescriptor;
    return STATUS_SUCCESS;
}

NTSTATUS WaveMiniport::DataRangeIntersection(ULONG pinId, PKSDATARANGE clientDataRange,
                                             PKSDATARANGE myDataRange, ULONG outputBufferLength,
                                             PVOID resultantFormat, PULONG resultantFormatLength) {
    const ULONG rate = UsbGetSampleRate(link_, 0);
    return IntersectWaveRange(pinId, clientDataRange, myDataRange, rate, outputBufferLength, resultantFormat,
                              resultantFormatLength);
}

NTSTATUS WaveMiniport::Init(PUNKNOWN unknownAdapter, PRESOURCELIST, PPORTWAVEPCI port,
                            PSERVICEGROUP* serviceGroup) {
    // The adapter context is the link record of the adapter device's extension, not an object.
    const auto* record = reinterpret_cast<const UsbLinkInterface*>(unknownAdapter);
    link_ = {record->Dispatch, record->DispatchContext, record->Instance};
    // The event starts signaled, which means unlocked. A satisfied wait resets a synchronization
    // event, so each KeWaitForSingleObject takes the lock and the matching KeSetEvent gives it
    // back.
    KeInitializeEvent(&streamsLock_, SynchronizationEvent, TRUE);
    // A reference is taken only when it can also be given back. The destructor uses the saved
    // dereference function as its sign that there is one to return.
    if (record->InterfaceReference != nullptr && record->InterfaceDereference != nullptr) {
        record->InterfaceReference(record->Context);
        linkDereference_ = record->InterfaceDereference;
        linkContext_ = record->Context;
    }
    port_ = port;
    port_->AddRef();
    PVOID events = nullptr;
    // The port's events interface is optional: if the query fails, portEvents_ stays null and Init
    // goes on.
    if (NT_SUCCESS(port_->QueryInterface(IID_IPortEvents, &events)))
        portEvents_ = static_cast<PPORTEVENTS>(events);
    *serviceGroup = nullptr;
    for (ULONG c = 0; c < 2; ++c)
        for (ULONG p = 0; p < WAVE_GROUP_PINS; ++p) {
            streamOpen_[c][p] = 0;
            PublishServiceGroup(c, p, nullptr);
        }
    channels_ = WAVE_CHANNELS;
    // Starting from D0 makes a first notification of D0 count as no change, so PowerChangeNotify
    // ignores it.
    devicePower_ = PowerDeviceD0;
    speakerMask_ = SPEAKER_MASK_STEREO;
    // The result of Init is that of the channel creation. On failure the link and port references
    // stay in their members for the destructor to release. NewStream later hands this one channel
    // to each stream it creates.
    return port_->NewMasterDmaChannel(&dmaChannel_, nullptr, NonPagedPool, nullptr, TRUE, TRUE, FALSE, FALSE,
                                      -1, -1, 0, 0);
}

NTSTATUS WaveMiniport::NewStream(PMINIPORTWAVEPCISTREAM* stream, PUNKNOWN outerUnknown, POOL_TYPE poolType,
                                 PPORTWAVEPCISTREAM portStream, ULONG pin, BOOLEAN capture,
                                 PKSDATAFORMAT dataFormat, PDMACHANNEL* dmaChannel,
                                 PSERVICEGROUP* serviceGroup) {
    *stream = nullptr;
    // Any nonzero BOOLEAN becomes 1, so the value can index the tables.
    const ULONG direction = capture ? 1 : 0;
    if (!StreamSlot(direction, pin))
        return STATUS_INVALID_PARAMETER;
    // A slot holds one stream at a time. It opens again when the stream's destructor calls
    // StreamClosed.
    if (streamOpen_[direction][pin] != 0)
        return STATUS_INSUFFICIENT_RESOURCES;
    // A bad format is turned down before anything is allocated. SetFormat validates again, since
    // it also serves later format changes.
    NTSTATUS status = ValidateFormat(dataFormat);
    if (!NT_SUCCESS(status))
        return status;
    PUNKNOWN unknown = nullptr;
    status = CreateMiniportWavePciStream(&unknown, outerUnknown, poolType);
    if (!NT_SUCCESS(status))
        return status;
    // The downcast holds only because the creation function puts the new object's own
    // IMiniportWavePciStream into unknown.
    auto* created = static_cast<WaveMiniportStream*>(static_cast<IMiniportWavePciStream*>(unknown));
    PSERVICEGROUP group = nullptr;
    status = created->InitStream(this, portStream, link_.instance, pin, capture, dataFormat, &group);
    if (!NT_SUCCESS(status)) {
        // InitStream may have failed after taking references. Dropping the creation reference
        // destroys the stream, and its destructor returns them.
        unknown->Release();
        return status;
    }
    *stream = created;
    *serviceGroup = group; // InitStream referenced it for the caller
    // This reference belongs to the caller; the miniport keeps its own until it is destroyed.
    dmaChannel_->AddRef();
    *dmaChannel = dmaChannel_;
    streamOpen_[direction][pin] = 1;
    PublishServiceGroup(direction, pin, nullptr); // the stream publishes it when it starts
    KeWaitForSingleObject(&streamsLock_, Executive, KernelMode, FALSE, nullptr);
    streams_[direction][pin] = created;
    KeSetEvent(&streamsLock_, IO_NO_INCREMENT, FALSE);
    return STATUS_SUCCESS;
}

void WaveMiniport::PowerChangeNotify(POWER_STATE powerState) {
    const DEVICE_POWER_STATE state = powerState.DeviceState;
    // Repeated notifications and values outside D0 to D3 end here, so the stop and the resume
    // below run once per real change.
    if (state == devicePower_ || state < PowerDeviceD0 || state > PowerDeviceD3)
        return;
    const DEVICE_POWER_STATE previous = devicePower_;
    devicePower_ = state;
    // Only D3 stops the streaming. D1 and D2 are just recorded, which is why a return from D1 to
    // D0 leaves at the next test with nothing to restart.
    if (state == PowerDeviceD3)
        UsbStopStream(link_, LINK_STOP_ALL_DIRECTION, 0, 0);
    if (state != PowerDeviceD0 || previous != PowerDeviceD3)
        return;
    // D3 stopped usbdriver's streaming under the streams still in RUN: their channels start it again.
    KeWaitForSingleObject(&streamsLock_, Executive, KernelMode, FALSE, nullptr);
    // The lock is held across the calls, so a closing stream waits in StreamClosed and cannot be
    // destroyed while it is being resumed. ResumeAfterPowerUp must not take streamsLock_ itself:
    // the event is not recursive and the thread would wait for itself.
    for (auto& direction : streams_)
        for (WaveMiniportStream* stream : direction)
            if (stream != nullptr)
                stream->ResumeAfterPowerUp();
    KeSetEvent(&streamsLock_, IO_NO_INCREMENT, FALSE);
}

// The table takes no reference, so a stream must withdraw its group before releasing it. The
// release store pairs with the acquire load in NotifyStream.
void WaveMiniport::PublishServiceGroup(ULONG capture, ULONG pin, PSERVICEGROUP group) {
    if (StreamSlot(capture, pin))
        std::atomic_ref<PSERVICEGROUP>(serviceGroups_[capture][pin]).store(group, std::memory_order_release);
}

// Called first in the stream's destructor. The group is withdrawn while the stream still owns it,
// and the wait for streamsLock_ lets a resume in progress finish before the destructor goes on to
// free anything.
void WaveMiniport::StreamClosed(ULONG capture, ULONG pin) {
    if (StreamSlot(capture, pin)) {
        PublishServiceGroup(capture, pin, nullptr);
        streamOpen_[capture][pin] = 0;
        KeWaitForSingleObject(&streamsLock_, Executive, KernelMode, FALSE, nullptr);
        streams_[capture][pin] = nullptr;
        KeSetEvent(&streamsLock_, IO_NO_INCREMENT, FALSE);
    }
}

void WaveMiniport::SetSpeakerConfiguration(ULONG mask, USHORT channels) {
    speakerMask_ = mask;
    channels_ = channels;
}

void WaveMiniport::NotifyStream(ULONG capture, ULONG pin) {
    if (port_ == nullptr || !StreamSlot(capture, pin))
        return;
    // The entry is loaded once into a local, so the null test and Notify see the same pointer even
    // if the stream withdraws its group in between.
    PSERVICEGROUP group =
        std::atomic_ref<PSERVICEGROUP>(serviceGroups_[capture][pin]).load(std::memory_order_acquire);
    if (group != nullptr)
        port_->Notify(group);
}

NTSTATUS CreateMiniportWavePci(PUNKNOWN* unknown, REFCLSID, PUNKNOWN outerUnknown, POOL_TYPE poolType) {
    return CreateWdmObject<WaveMiniport, IMiniportWavePci>(unknown, outerUnknown, poolType);
}

// StartStream registers the miniport as the context and StopStream registers null, so a
// notification that carries the null context does nothing.
void ServiceNotifyCallback(ULONG capture, ULONG pin, PVOID context) {
    if (context != nullptr)
        static_cast<WaveMiniport*>(context)->NotifyStream(capture, pin);
}
