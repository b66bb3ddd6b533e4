// The kernel link: the direct-call interface that usbdriver's child device answers to wdmdriver's
// interface query of type GUID_DEVINTERFACE_CONTROL, and the parameter block of its commands.
#pragma once

#include "common/wdm_ring_buffer.h"
#include "platform/kernel/interface_header.h"
#include "platform/kernel/nt_types.h"

union UsbLinkParams;

// Notification callback: called at DISPATCH_LEVEL from usbdriver's isochronous completions.
using UsbLinkNotifyCallback = void (*)(ULONG capture, ULONG pin, PVOID context);
// One command of the link: code and its parameter block; results are written back into the block.
using UsbLinkDispatchRoutine = void (*)(PVOID dispatchContext, ULONG code, UsbLinkParams* params);

struct UsbLinkInterface {
    USHORT Size;                                 // 0x00 56
    USHORT Version;                              // 0x02 1
    PVOID Context;                               // 0x08 the function device's extension
    PINTERFACE_REFERENCE InterfaceReference;     // 0x10
    PINTERFACE_DEREFERENCE InterfaceDereference; // 0x18
    UsbLinkDispatchRoutine Dispatch;             // 0x20 UsbLinkDispatch
    PVOID DispatchContext;                       // 0x28 the DeviceCore
    ULONG Instance;                              // 0x30 the child device's index
};
static_assert(sizeof(UsbLinkInterface) == 56);
static_assert(offsetof(UsbLinkInterface, Size) == 0x00);
static_assert(offsetof(UsbLinkInterface, Version) == 0x02);
static_assert(offsetof(UsbLinkInterface, Context) == 0x08);
static_assert(offsetof(UsbLinkInterface, InterfaceReference) == 0x10);
static_assert(offsetof(UsbLinkInterface, InterfaceDereference) == 0x18);
static_assert(offsetof(UsbLinkInterface, Dispatch) == 0x20);
static_assert(offsetof(UsbLinkInterface, DispatchContext) == 0x28);
static_assert(offsetof(UsbLinkInterface, Instance) == 0x30);
// The link record begins with the standard interface head.
static_assert(offsetof(UsbLinkInterface, Context) == offsetof(INTERFACE, Context));
static_assert(offsetof(UsbLinkInterface, InterfaceDereference) == offsetof(INTERFACE, InterfaceDereference));

inline constexpr USHORT USB_LINK_VERSION = 1;

enum UsbLinkCode : ULONG {
    LINK_SET_NOTIFY_CALLBACK = 0,
    LINK_STORE_PAIR = 1,
    LINK_SET_CLIENT_BUFFER = 2,
    LINK_START_STREAM = 3,
    LINK_STOP_STREAM = 4,
    LINK_SET_FORMAT = 5,
    LINK_GET_SAMPLE_RATE = 6,
    LINK_MIDI_RESET_QUERY = 7,
    LINK_MIDI_RESET = 8,
    LINK_MIDI_WRITE_BYTE = 9,
    LINK_MIDI_READ_BYTE = 10,
    LINK_MIDI_PORT_OPEN = 11,
    LINK_GET_BUFFER_FRAMES = 12,
    LINK_APPLY_PENDING_CONFIG = 17,
    LINK_QUERY_RESERVED = 18,
    LINK_GET_CHANNEL_COUNTS = 19,
    LINK_GET_CONTAINER_BITS = 20,
    LINK_ATTACH_RING = 22,
    LINK_QUERY_STREAM_ACTIVE = 23,
};

// LINK_STOP_STREAM with this direction stops streaming altogether.
inline constexpr ULONG LINK_STOP_ALL_DIRECTION = 4;

// Parameter block: at most seven members, 32-bit values and pointers at their natural alignment.
union UsbLinkParams {
    struct {
        ULONG capture, instance, pin;
        UsbLinkNotifyCallback callback;
        PVOID context;
    } setNotifyCallback; // 0
    struct {
        ULONG index;
        PVOID first, second;
    } storePair; // 1
    struct {
        ULONG direction, instance, pin, channels;
        PVOID buffer;
        ULONG bytes, stride;
    } setClientBuffer; // 2
    struct {
        ULONG direction, instance, pin, channels;
    } stream; // 3, 4
    struct {
        ULONG instance, rate, channels, bits, nonPcm, capture, result;
    } setFormat; // 5
    struct {
        ULONG fallback, result;
    } getSampleRate; // 6
    struct {
        ULONG result;
    } single; // 7, 12
    struct {
        ULONG bytes, result;
    } midiWrite; // 9
    struct {
        ULONG port, result;
    } midiRead; // 10
    struct {
        ULONG port, operation, input;
    } midiPortOpen; // 11
    struct {
        ULONG values[4];
    } applyPendingConfig; // 17
    struct {
        ULONG first, second, result;
    } queryReserved; // 18
    struct {
        ULONG first, second;
    } pair; // 19, 20
    struct {
        ULONG direction, instance, pin, channels;
        WdmAudioRingBuffer* ring;
        ULONG ringChannels;
    } attachRing; // 22
    struct {
        LONG kind, direction;
        ULONG result;
    } queryStreamActive; // 23
};
static_assert(sizeof(UsbLinkParams) <= 32);
static_assert(offsetof(UsbLinkParams, setClientBuffer.buffer) == 0x10);
static_assert(offsetof(UsbLinkParams, setClientBuffer.bytes) == 0x18);
static_assert(offsetof(UsbLinkParams, setClientBuffer.stride) == 0x1C);
static_assert(offsetof(UsbLinkParams, setNotifyCallback.callback) == 0x10);
static_assert(offsetof(UsbLinkParams, setNotifyCallback.context) == 0x18);
static_assert(offsetof(UsbLinkParams, attachRing.ring) == 0x10);
static_assert(offsetof(UsbLinkParams, attachRing.ringChannels) == 0x18);
static_assert(offsetof(UsbLinkParams, setFormat.result) == 0x18);
static_assert(offsetof(UsbLinkParams, queryStreamActive.result) == 0x08);
