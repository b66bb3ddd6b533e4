// Power handling: the function device as the power policy owner of its stack (system requests are
// passed down and matched by a device request of its own; the states are recorded, nothing else
// changes with them), and the child device, which answers its own power requests.
#pragma once

#include "platform/kernel/io.h"
#include "platform/kernel/nt_types.h"
#include "platform/kernel/pool.h"
#include "usbdriver/fdo_extension.h"

inline constexpr ULONG POWER_CONTEXT_TAG = PoolTag("Zel3");

// IRP_MJ_POWER of either device. PASSIVE_LEVEL (the function device is power-pageable).
NTSTATUS DispatchPower(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS FdoPower(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS PdoPower(PDEVICE_OBJECT device, PIRP irp);

// The machine's start for a set-power or query-power request of the function device, after the
// dispatch acquired the remove lock (which the dispatch releases itself): STATUS_PENDING once the
// machine runs; the request's final status when it was completed here (no memory for its context,
// or removal began meanwhile: STATUS_DELETE_PENDING, nothing held). PASSIVE_LEVEL.
NTSTATUS StartPowerMachine(UsbFdoExtension* fdo, PIRP irp);
