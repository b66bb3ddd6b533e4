// Platform-internal: the Kernel Streaming front end of Port Class (platform/portcls/ks_requests.h is
// what programs send it): what the rest of Port Class reaches it through. Not for system code.
//
// Each port keeps a KsPortShare: the streams open on its pins (over all its filters), the count of
// requests inside its miniport, and whether its subdevice is torn down. Teardown (CloseKsOf) lets no
// new request in, waits for those inside to leave, then closes every open pin's stream; the files stay
// until their handles close, answering STATUS_DEVICE_REMOVED meanwhile.
#pragma once

#include "platform/kernel/io.h"
#include "platform/kernel/ke.h"
#include "platform/kernel/nt_types.h"

namespace platform::portcls {

class PortBase;
class KsPin;

// Pins of one filter that can have streams; a description with more pins answers its pin properties,
// but streams only on the first KS_MAX_PINS.
inline constexpr ULONG KS_MAX_PINS = 32;

struct KsPortShare {
    KSPIN_LOCK lock; // guards everything below
    bool gone;       // torn down: no request enters
    LONG activeRequests;
    KEVENT requestsDone; // notification event: signalled while activeRequests is 0
    LONG globalInstances[KS_MAX_PINS];
    KsPin* pins; // the open pins, linked through KsPin::nextOnPort
};

// Any IRQL (at construction of the port).
void InitKsShare(KsPortShare* share);

// Requests that use the port's miniport: Enter fails (false) once the port is torn down. <=
// DISPATCH_LEVEL.
bool EnterKsRequest(PortBase* port);
void LeaveKsRequest(PortBase* port);

// PASSIVE_LEVEL. See the top of this file; a second call does nothing more.
void CloseKsOf(PortBase* port);

// Dispatch routines of adapter devices for files (PASSIVE_LEVEL, in the caller's context):
// IRP_MJ_CREATE opens a filter or creates a pin, IRP_MJ_CLEANUP closes a pin's stream, IRP_MJ_CLOSE
// lets the file's record go, IRP_MJ_DEVICE_CONTROL carries the requests of ks_requests.h.
NTSTATUS DispatchKsCreate(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS DispatchKsCleanup(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS DispatchKsClose(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS DispatchKsDeviceControl(PDEVICE_OBJECT device, PIRP irp);

// Whether pin creation and a format change require the format's identifiers to match one of the pin's
// data ranges (on when a machine boots). Any IRQL.
void SetMatchFormatsToRanges(bool on);
bool MatchFormatsToRanges();

} // namespace platform::portcls
