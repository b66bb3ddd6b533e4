// wdmdriver's side of usbdriver's kernel link: the interface query that fills the link record in the
// adapter device's extension, giving that reference back, and the command operations through which
// the wave miniport and its streams call the link's Dispatch. Each command builds its parameter block
// on the caller's stack, fills only the members it names and reads back only its result member; no
// lock of this driver is held while a command runs.
//
// Values the driver passes: direction (capture) 0 render, 1 capture; pin the wave filter's streaming
// pin (WAVE_PIN_RENDER, WAVE_PIN_CAPTURE); instance the miniport's Instance (0, which usbdriver maps
// to the MME kind); channels the stream format's count (2).
#pragma once

#include "common/usb_link.h"
#include "platform/kernel/io.h"
#include "platform/kernel/nt_types.h"

// The three members of the link record the miniports keep for themselves and their streams.
struct LinkTarget {
    UsbLinkDispatchRoutine dispatch; // null: no link (every command is then skipped)
    PVOID dispatchContext;
    ULONG instance;
};

// PASSIVE_LEVEL. Asks the top of adapterDevice's own stack for the kernel link with a synchronous
// IRP_MN_QUERY_INTERFACE of type GUID_DEVINTERFACE_CONTROL (Size of the record, Version 1), which Port
// Class passes down to usbdriver's child; the child fills *record and counts one reference. Answers
// the query's status; STATUS_INSUFFICIENT_RESOURCES when no request can be built.
NTSTATUS QueryUsbDriverInterface(PDEVICE_OBJECT adapterDevice, UsbLinkInterface* record);

// PASSIVE_LEVEL. Gives the query's reference back (InterfaceDereference) and clears the record, so that
// nothing uses the link afterwards; a cleared record is left alone.
void ReleaseUsbDriverInterface(UsbLinkInterface* record);

// <= DISPATCH_LEVEL unless noted. `context` null disables the entry [capture][instance][pin]; else the
// wave miniport, which ServiceNotifyCallback (wave_miniport.h) receives.
void UsbSetNotifyCallback(const LinkTarget& link, ULONG capture, ULONG pin, PVOID context);
void UsbSetCaptureBuffer(const LinkTarget& link, ULONG direction, ULONG pin, ULONG channels, PVOID buffer,
                         ULONG bytes, ULONG stride);
void UsbAttachRingBuffer(const LinkTarget& link, ULONG direction, ULONG pin, ULONG channels,
                         WdmAudioRingBuffer* ring, ULONG ringChannels);
// PASSIVE_LEVEL: these change the engine's state.
void UsbStartStream(const LinkTarget& link, ULONG direction, ULONG pin, ULONG channels);
// direction LINK_STOP_ALL_DIRECTION (with pin and channels 0) stops all streaming.
void UsbStopStream(const LinkTarget& link, ULONG direction, ULONG pin, ULONG channels);
// The format command; its result member as the status of the change.
NTSTATUS UsbSetStreamFormat(const LinkTarget& link, ULONG rate, ULONG channels, ULONG bits, ULONG nonPcm,
                            ULONG capture);
// The device's current rate (Hz), or fallback when usbdriver has no status block (or there is no link).
ULONG UsbGetSampleRate(const LinkTarget& link, ULONG fallback);
// Frames per period: usbdriver's buffer size (0 without a link).
ULONG UsbGetBufferFrames(const LinkTarget& link);
// Non-zero when a channel of that stream kind and direction is active; kind and direction -1: when any
// kind is active in any direction.
ULONG UsbQueryStreamBusy(const LinkTarget& link, LONG kind, LONG direction);
