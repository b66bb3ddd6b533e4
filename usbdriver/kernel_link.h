// The kernel link to wdmdriver, usbdriver's side. This file grows with the link; for now it holds the
// notification table: wdmdriver registers a callback per [capture][instance][pin], and the isochronous
// completions call the enabled entries to wake its streams.
#pragma once

#include "common/device_core.h"
#include "common/usb_link.h"
#include "platform/kernel/nt_types.h"

// Entries called after every input period delivered to the capture clients: [1][0][2], then [1][0][6].
inline constexpr ULONG LINK_CAPTURE_PINS[] = {2, 6};
// Entries called after every processed OUT transfer: [0][0][0], then [0][0][6].
inline constexpr ULONG LINK_RENDER_PINS[] = {0, 6};

// Stores entry [capture][instance][pin] := {enabled = context non-null, callback, context}; values
// outside the table are ignored. The flag is published last. <= DISPATCH_LEVEL.
void SetLinkNotifyCallback(DeviceCore* core, ULONG capture, ULONG instance, ULONG pin,
                           UsbLinkNotifyCallback callback, PVOID context);

// Calls the enabled capture entries as (1, pin, context). DISPATCH_LEVEL, inputLock held.
void NotifyCaptureClients(DeviceCore* core);

// Calls the enabled render entries as (0, pin, context). DISPATCH_LEVEL, after outputLock is released.
void NotifyRenderClients(DeviceCore* core);
