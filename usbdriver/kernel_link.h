// The kernel link to wdmdriver, usbdriver's side: the commands of UsbLinkDispatch, the interface
// query's answer with its reference counting, the notification table (wdmdriver registers a callback
// per [capture][instance][pin], and the isochronous completions call the enabled entries to wake its
// streams), and the one-shot settings thread of LINK_APPLY_PENDING_CONFIG.
//
// Commands run in the caller's context without a lock of their own: passive level for state and
// format changes (these take the engine's control lock through the engine operations), up to
// DISPATCH_LEVEL for the table, buffer and ring registrations and the queries. A record whose device
// has been torn down (no status block) answers the queries as "without a status block" and ignores
// everything that would reach the device.
#pragma once

#include "common/usb_link.h"
#include "platform/kernel/io.h"
#include "platform/kernel/nt_types.h"
#include "usbdriver/device_core_record.h"
#include "usbdriver/fdo_extension.h"

// Instance 9 selects MMEDOLBY; any other instance i selects MME channels 2i and 2i + 1.
inline constexpr ULONG LINK_DOLBY_INSTANCE = 9;
// Samples per channel the engine may write into a buffer registered with LINK_SET_CLIENT_BUFFER: one
// period of the largest size (wdmdriver's capture buffer holds 1024 frames).
inline constexpr ULONG LINK_CLIENT_BUFFER_CAPACITY = 1024;
// Results of the MIDI commands.
inline constexpr ULONG LINK_MIDI_EMPTY = 0xFFFF;

// The link's Dispatch. <= DISPATCH_LEVEL (see above).
void UsbLinkDispatch(PVOID dispatchContext, ULONG code, UsbLinkParams* params);

// InterfaceReference and InterfaceDereference; context is the function device's extension.
// <= DISPATCH_LEVEL.
void LinkInterfaceReference(PVOID context);
void LinkInterfaceDereference(PVOID context);

// Answers IRP_MN_QUERY_INTERFACE of type GUID_DEVINTERFACE_CONTROL for the child with index:
// Version 0 keeps the request's status and fills nothing; a Size below the record
// STATUS_INVALID_PARAMETER; otherwise the record is filled, one reference counted and success
// answered. PASSIVE_LEVEL.
NTSTATUS AnswerLinkQuery(UsbFdoExtension* fdo, ULONG index, PIO_STACK_LOCATION stack, NTSTATUS current);

// ---- settings thread (settings_thread.cpp), PASSIVE_LEVEL ----------------------------------------
// LINK_APPLY_PENDING_CONFIG: refreshes the version bytes and starts the thread unless one runs or
// the device is going; the flag is set before the thread starts. The engine's control lock is held.
void StartSettingsThread(DeviceCore* core);
// Teardown: no thread starts any more; waits for a started one to end. Not under the control lock.
void CloseSettingsThread(UsbFdoExtension* fdo);

// Entries called after every input period delivered to the capture clients: [1][0][2], then [1][0][6].
inline constexpr ULONG LINK_CAPTURE_PINS[] = {2, 6};
// Entries called after every processed OUT transfer: [0][0][0], then [0][0][6].
inline constexpr ULONG LINK_RENDER_PINS[] = {0, 6};

// Stores entry [capture][instance][pin] := {enabled = context non-null, callback, context}; values
// outside the table are ignored. Waits (spinning) until no call of the entry's previous callback is
// under way, so that its context may be freed once this returns; a callback must therefore not change
// the table itself. <= DISPATCH_LEVEL.
void SetLinkNotifyCallback(DeviceCore* core, ULONG capture, ULONG instance, ULONG pin,
                           UsbLinkNotifyCallback callback, PVOID context);

// Calls the enabled capture entries as (1, pin, context). DISPATCH_LEVEL, inputLock held.
void NotifyCaptureClients(DeviceCore* core);

// Calls the enabled render entries as (0, pin, context). DISPATCH_LEVEL, after outputLock is released.
void NotifyRenderClients(DeviceCore* core);
