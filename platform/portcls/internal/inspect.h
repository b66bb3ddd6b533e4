// Platform-internal: copies of an adapter device's subdevice registrations and physical connections,
// for the simulation's control API (sim::portcls). <= DISPATCH_LEVEL. Not for system code.
#pragma once

#include "platform/kernel/nt_types.h"
#include "platform/portcls/adapter.h"
#include "platform/portcls/internal/adapter_device.h"
#include "platform/portcls/internal/port_base.h"

namespace platform::portcls {

struct SubdeviceView {
    WCHAR name[PC_SUBDEVICE_NAME_CHARS + 1];
    PortKind kind;
    ULONG categoryCount;
    GUID categories[MAX_SUBDEVICE_CATEGORIES]; // of the device interfaces it enabled
};

struct ConnectionView {
    ULONG fromSubdevice; // index of the registration
    ULONG fromPin;
    ULONG toSubdevice;
    ULONG toPin;
};

// Copy at most capacity entries into out and answer how many exist (0 for a device that is no
// adapter device).
ULONG InspectSubdevices(PDEVICE_OBJECT device, SubdeviceView* out, ULONG capacity);
ULONG InspectConnections(PDEVICE_OBJECT device, ConnectionView* out, ULONG capacity);

// The index of the subdevice called name on device; false when there is none (or no adapter device).
bool SubdeviceIndexOf(PDEVICE_OBJECT device, PCWSTR name, ULONG* index);

} // namespace platform::portcls
