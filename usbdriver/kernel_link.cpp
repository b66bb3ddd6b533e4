// The kernel link's commands and its interface query.
//
// Model: wdmdriver holds one UsbLinkInterface per child device and sends numbered commands with a
// parameter block on its stack; each command maps its instance to a stream kind and channels and calls
// the engine operation the command names. At PASSIVE_LEVEL a command runs under the engine's control
// lock, so that it is one step against the request handlers, the other link commands and a teardown;
// at DISPATCH_LEVEL only the commands that need no passive operation run (the table, buffer and ring
// registrations take the side's spin lock; the queries read single words).
#include "usbdriver/kernel_link.h"

#include "common/control_interface.h"
#include "platform/kernel/ke.h"
#include "usbdriver/device_config.h"
#include "usbdriver/device_requests.h"
#include "usbdriver/engine_channels.h"
#include "usbdriver/engine_control.h"
#include "usbdriver/engine_settings.h"
#include "usbdriver/fdo_pnp.h"
#include "usbdriver/shared_fields.h"
#include "usbdriver/stream_engine.h"

namespace {

inline constexpr ULONG LINK_CHANNEL_COUNTS = 2;  // outputs and inputs answered by code 19
inline constexpr ULONG LINK_CONTAINER_BITS = 32; // bits of a sample container, code 20
inline constexpr ULONG LINK_MIDI_PORTS = 2;
inline constexpr ULONG MIDI_INPUT = 0; // engine->midiPortOpen[] index
inline constexpr ULONG MIDI_OUTPUT = 1;

// The kind and channels a command's instance and channel count select.
struct LinkChannels {
    ULONG kind;
    ULONG first; // first channel of the command
    ULONG count; // channels of the command
};

LinkChannels ChannelsOf(ULONG instance, ULONG channels) {
    if (instance == LINK_DOLBY_INSTANCE)
        return {MMEDOLBY, 0, channels};
    return {MME, 2 * instance, channels};
}

// Calls fn(channel, position) for each channel of the command that exists (0 or 1).
template <class Fn>
void ForEachChannel(const LinkChannels& c, Fn fn) {
    for (ULONG position = 0; position < c.count && position < 64; ++position) {
        const ULONGLONG channel = static_cast<ULONGLONG>(c.first) + position;
        if (channel < CHANNELS_PER_KIND)
            fn(static_cast<ULONG>(channel), position);
    }
}

bool ValidDirection(ULONG direction) {
    return direction < DIRECTION_COUNT;
}

// True while the record serves a running device (not a retired shell).
bool Live(const StreamEngine* engine) {
    return engine->status != nullptr;
}

void SetClientBuffers(StreamEngine* engine, const UsbLinkParams& p) {
    const auto& a = p.setClientBuffer;
    if (!ValidDirection(a.direction))
        return;
    auto* base = static_cast<LONG*>(a.buffer);
    const LinkChannels c = ChannelsOf(a.instance, a.channels);
    ForEachChannel(c, [&](ULONG channel, ULONG position) {
        LONG* address = base != nullptr ? base + position : nullptr;
        SetClientBuffer(engine, c.kind, a.direction, channel, 0, address, a.stride,
                        LINK_CLIENT_BUFFER_CAPACITY);
    });
}

void AttachRings(StreamEngine* engine, const UsbLinkParams& p) {
    const auto& a = p.attachRing;
    if (!ValidDirection(a.direction))
        return;
    const LinkChannels c = ChannelsOf(a.instance, a.channels);
    ForEachChannel(
        c, [&](ULONG channel, ULONG) { SetClientRing(engine, c.kind, a.direction, channel, a.ring); });
}

// Codes 3 and 4. Control lock held.
void StartOrStopChannels(StreamEngine* engine, const UsbLinkParams& p, bool start) {
    const auto& a = p.stream;
    if (!start && a.direction == LINK_STOP_ALL_DIRECTION) {
        RestartStreamingLocked(engine, 0);
        return;
    }
    if (!start)
        ClearPeaks(engine);
    if (!ValidDirection(a.direction))
        return;
    const LinkChannels c = ChannelsOf(a.instance, a.channels);
    ForEachChannel(c, [&](ULONG channel, ULONG) {
        SetChannelActiveLocked(engine, c.kind, a.direction, channel, start ? 1 : 0);
    });
}

// Code 5: the link's format road. A rate the setter refuses leaves the widths of the rate in force.
// Control lock held.
void SetFormat(StreamEngine* engine, UsbLinkParams& p) {
    auto& a = p.setFormat;
    SetLinkFormat(engine, a.nonPcm);
    if (IsSupportedSampleRate(a.rate))
        SetBitDepthsForRate(engine, a.rate);
    const NTSTATUS status = ReapplyLinkRateLocked(engine, a.rate);
    if (!NT_SUCCESS(status))
        SetBitDepthsForRate(engine, GetCurrentSampleRate(engine, a.rate));
    // The rate setter's answer, so that the caller adopts only a rate the device runs at.
    a.result = static_cast<ULONG>(status);
}

void ResetMidiCounters(DeviceCore* core) {
    for (LONG& counter : core->midiPortCounters)
        InterlockedExchange(&counter, 0);
}

// midiLock held.
void EmptyMidiIn(StreamEngine* engine) {
    if (engine->midiInStorage != nullptr)
        ResetRingBuffer(&engine->midiInRing);
}

// Code 9: the byte into the MIDI OUT ring; 1 when it went in.
ULONG MidiWriteByte(StreamEngine* engine, UCHAR byte) {
    KIRQL irql;
    KeAcquireSpinLock(&engine->midiLock, &irql);
    const bool written =
        engine->midiOutStorage != nullptr && WriteRingBuffer(&engine->midiOutRing, &byte, 1) == 1;
    KeReleaseSpinLock(&engine->midiLock, irql);
    return written ? 1 : 0;
}

// Code 10: the next byte of the MIDI IN ring, or LINK_MIDI_EMPTY.
ULONG MidiReadByte(StreamEngine* engine) {
    UCHAR byte = 0;
    KIRQL irql;
    KeAcquireSpinLock(&engine->midiLock, &irql);
    const bool got = engine->midiInStorage != nullptr && ReadRingBuffer(&engine->midiInRing, &byte, 1) == 1;
    KeReleaseSpinLock(&engine->midiLock, irql);
    return got ? byte : LINK_MIDI_EMPTY;
}

// Code 11.
void MidiPortOpen(DeviceCore* core, StreamEngine* engine, const UsbLinkParams& p) {
    const auto& a = p.midiPortOpen;
    const ULONG port = a.port & 0xFF;
    if (port >= LINK_MIDI_PORTS || a.operation > 1)
        return;
    auto& inputs = reinterpret_cast<LONG&>(engine->midiPortOpen[MIDI_INPUT]);
    auto& outputs = reinterpret_cast<LONG&>(engine->midiPortOpen[MIDI_OUTPUT]);
    KIRQL irql;
    KeAcquireSpinLock(&engine->midiLock, &irql);
    if (a.operation == 1) {
        InterlockedIncrement(&core->midiPortCounters[port]);
        if (a.input != 0) {
            if (inputs <= 0) {
                inputs = 0;
                EmptyMidiIn(engine);
            }
            ++inputs;
        } else {
            ++outputs;
        }
    } else {
        InterlockedDecrement(&core->midiPortCounters[port]);
        if (a.input != 0) {
            if (--inputs <= 0) {
                inputs = 0;
                EmptyMidiIn(engine);
            }
        } else {
            --outputs;
        }
    }
    KeReleaseSpinLock(&engine->midiLock, irql);
}

// Commands that need no passive operation. Any IRQL <= DISPATCH_LEVEL.
void DispatchSimple(DeviceCore* core, StreamEngine* engine, ULONG code, UsbLinkParams* p) {
    switch (code) {
    case LINK_SET_NOTIFY_CALLBACK: {
        const auto& a = p->setNotifyCallback;
        SetLinkNotifyCallback(core, a.capture, a.instance, a.pin, a.callback, a.context);
        break;
    }
    case LINK_SET_CLIENT_BUFFER:
        SetClientBuffers(engine, *p);
        break;
    case LINK_GET_SAMPLE_RATE:
        p->getSampleRate.result = GetCurrentSampleRate(engine, p->getSampleRate.fallback);
        break;
    case LINK_MIDI_RESET_QUERY:
        ResetMidiCounters(core);
        p->single.result = 0;
        break;
    case LINK_MIDI_RESET:
        ResetMidiCounters(core);
        break;
    case LINK_MIDI_WRITE_BYTE:
        p->midiWrite.result = MidiWriteByte(engine, static_cast<UCHAR>((p->midiWrite.bytes >> 8) & 0xFF));
        break;
    case LINK_MIDI_READ_BYTE:
        p->midiRead.result = MidiReadByte(engine);
        break;
    case LINK_MIDI_PORT_OPEN:
        if (Live(engine))
            MidiPortOpen(core, engine, *p);
        break;
    case LINK_GET_BUFFER_FRAMES:
        p->single.result = GetBufferFrames(engine);
        break;
    case LINK_QUERY_RESERVED:
        p->queryReserved.result = 0;
        break;
    case LINK_GET_CHANNEL_COUNTS:
        p->pair.first = LINK_CHANNEL_COUNTS;
        p->pair.second = LINK_CHANNEL_COUNTS;
        break;
    case LINK_GET_CONTAINER_BITS:
        p->pair.first = LINK_CONTAINER_BITS;
        p->pair.second = LINK_CONTAINER_BITS;
        break;
    case LINK_ATTACH_RING:
        AttachRings(engine, *p);
        break;
    case LINK_QUERY_STREAM_ACTIVE:
        // A retired record streams nothing, whatever its channel masks still say.
        p->queryStreamActive.result = Live(engine) ? QueryStreamActive(engine, p->queryStreamActive.kind,
                                                                       p->queryStreamActive.direction)
                                                   : 0;
        break;
    default: // 1, 13 to 16, 21 and codes above 23: nothing
        break;
    }
}

// Everything, at PASSIVE_LEVEL with the control lock held.
void DispatchPassive(DeviceCore* core, StreamEngine* engine, ULONG code, UsbLinkParams* p) {
    const bool live = Live(engine);
    switch (code) {
    case LINK_START_STREAM:
    case LINK_STOP_STREAM:
        if (live)
            StartOrStopChannels(engine, *p, code == LINK_START_STREAM);
        break;
    case LINK_SET_FORMAT:
        if (live)
            SetFormat(engine, *p);
        else
            p->setFormat.result = static_cast<ULONG>(STATUS_UNSUCCESSFUL); // no device to run it
        break;
    case LINK_APPLY_PENDING_CONFIG:
        if (live)
            StartSettingsThread(core);
        break;
    default:
        DispatchSimple(core, engine, code, p);
        break;
    }
}

UsbFdoExtension* FdoOfContext(PVOID context) {
    return static_cast<UsbFdoExtension*>(context);
}

} // namespace

void UsbLinkDispatch(PVOID dispatchContext, ULONG code, UsbLinkParams* params) {
    auto* core = static_cast<DeviceCore*>(dispatchContext);
    if (core == nullptr || params == nullptr)
        return;
    StreamEngine* engine = core->engine;
    if (engine == nullptr) {
        if (code == LINK_GET_BUFFER_FRAMES)
            params->single.result = 0;
        return;
    }
    if (KeGetCurrentIrql() == PASSIVE_LEVEL) {
        EngineControlGuard guard(engine);
        DispatchPassive(core, engine, code, params);
    } else if (code != LINK_START_STREAM && code != LINK_STOP_STREAM && code != LINK_SET_FORMAT &&
               code != LINK_APPLY_PENDING_CONFIG) {
        DispatchSimple(core, engine, code, params);
    }
}

void LinkInterfaceReference(PVOID context) {
    if (context != nullptr)
        AddLinkReference(FdoOfContext(context));
}

void LinkInterfaceDereference(PVOID context) {
    if (context != nullptr)
        DropLinkReference(FdoOfContext(context));
}

NTSTATUS AnswerLinkQuery(UsbFdoExtension* fdo, ULONG index, PIO_STACK_LOCATION stack, NTSTATUS current) {
    const auto& q = stack->Parameters.QueryInterface;
    if (q.Version == 0)
        return current;
    if (q.Size < sizeof(UsbLinkInterface) || q.Interface == nullptr)
        return STATUS_INVALID_PARAMETER;
    auto* link = reinterpret_cast<UsbLinkInterface*>(q.Interface);
    link->Size = sizeof(UsbLinkInterface);
    link->Version = USB_LINK_VERSION;
    link->Context = fdo;
    link->InterfaceReference = LinkInterfaceReference;
    link->InterfaceDereference = LinkInterfaceDereference;
    link->Dispatch = UsbLinkDispatch;
    link->DispatchContext = fdo->deviceCore;
    link->Instance = index;
    AddLinkReference(fdo);
    return STATUS_SUCCESS;
}
