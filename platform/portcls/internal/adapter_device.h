// Platform-internal: Port Class's record of an adapter device, kept in the first
// PORT_CLASS_DEVICE_EXTENSION_SIZE bytes of the device's extension, with its subdevice registrations,
// its physical connections and the ports bound on it. Not for system code.
//
// Locks:
//   gate  a synchronization event used as a PASSIVE_LEVEL lock: one registration, connection or
//         teardown at a time (each may block: device interfaces are registered inside it)
//   lock  spin lock; guards subdeviceCount and the records below it, the connection list and the bound
//         port list, for readers at any IRQL <= DISPATCH_LEVEL. Never held across a call out.
// A record below subdeviceCount is complete: registration fills it before it raises the count.
#pragma once

#include "platform/kernel/io.h"
#include "platform/kernel/ke.h"
#include "platform/kernel/nt_types.h"
#include "platform/portcls/adapter.h"
#include "platform/portcls/miniport.h"

namespace platform::portcls {

class PortBase;

inline constexpr ULONG SUBDEVICE_TAG = PoolTag("PcSd");  // subdevice tables
inline constexpr ULONG CONNECTION_TAG = PoolTag("PcCn"); // physical connection records
inline constexpr ULONG MAX_SUBDEVICE_CATEGORIES = 8;     // device interfaces per subdevice

struct SubdeviceRecord {
    WCHAR name[PC_SUBDEVICE_NAME_CHARS + 1];
    PortBase* port; // referenced by the registration
    ULONG linkCount;
    UNICODE_STRING links[MAX_SUBDEVICE_CATEGORIES]; // the enabled device interfaces
    GUID categories[MAX_SUBDEVICE_CATEGORIES];
};

struct ConnectionRecord {
    ConnectionRecord* next;
    ULONG fromSubdevice; // indices into the subdevice table
    ULONG fromPin;
    ULONG toSubdevice;
    ULONG toPin;
};

struct AdapterDevice {
    ULONG signature; // ADAPTER_SIGNATURE
    BOOLEAN gone;    // surprise-removed or removed: nothing new is registered or bound (lock)
    PDEVICE_OBJECT self;
    PDEVICE_OBJECT physical;
    PDEVICE_OBJECT lower; // the device the adapter device sends to
    PCPFNSTARTDEVICE startDevice;
    ULONG maxObjects;

    KEVENT gate;
    KSPIN_LOCK lock;
    SubdeviceRecord* subdevices; // maxObjects records (pool)
    ULONG subdeviceCount;
    ConnectionRecord* connections;
    PortBase* bound; // linked through PortBase::nextBound

    // Power: the recorded states (written by the power dispatch, one power request at a time), and the
    // work item that finishes a device power-up at PASSIVE_LEVEL.
    DEVICE_POWER_STATE devicePower;
    PIO_WORKITEM powerWorkItem;
};
static_assert(sizeof(AdapterDevice) <= PORT_CLASS_DEVICE_EXTENSION_SIZE);

inline constexpr ULONG ADAPTER_SIGNATURE = PoolTag("PcAd");

// Port Class's record of device when it is an adapter device of PcAddAdapterDevice, else null. Any IRQL.
AdapterDevice* AdapterOf(PDEVICE_OBJECT device);

// The gate (PASSIVE_LEVEL).
void EnterGate(AdapterDevice* adapter);
void LeaveGate(AdapterDevice* adapter);

// <= DISPATCH_LEVEL. Binding a port on the device (IPort::Init) and taking it off again (unbinding,
// or the port's end). Bind fails (false) once the device is gone.
bool BindPort(AdapterDevice* adapter, PortBase* port);
void UnlinkPort(AdapterDevice* adapter, PortBase* port);

// Surprise removal or removal began: nothing new is bound or registered. <= DISPATCH_LEVEL.
void MarkGone(AdapterDevice* adapter);

// PASSIVE_LEVEL. Tears the subdevices down: each registration's interfaces are disabled, the
// connections forgotten, every port bound on the device unbound (its miniport released) and each
// registration's port reference released. Nothing of it is left afterwards.
void TearDownSubdevices(AdapterDevice* adapter);

// <= DISPATCH_LEVEL. The port of the subdevice called name (compared exactly), referenced, with its
// index; null when there is none. For the Kernel Streaming front end's filter creation.
PortBase* ReferenceSubdevice(AdapterDevice* adapter, PCWSTR name, ULONG* index);

// IRP_MN_REMOVE_DEVICE: tears the subdevices down, passes the request down, detaches and deletes the
// device (the record goes with it). Answers the lower drivers' status. PASSIVE_LEVEL.
NTSTATUS RemoveAdapter(AdapterDevice* adapter, PIRP irp);

// Plug and Play and power dispatch of adapter devices (PASSIVE_LEVEL: the devices are power-pageable).
NTSTATUS DispatchPnp(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS DispatchPower(PDEVICE_OBJECT device, PIRP irp);

// What a client asks of a filter's pin: the other end of the first physical connection recorded from
// or to pin `pin` of subdevice `index` (its subdevice index and pin, and whether data flows from this
// pin to it). False when the pin has none. <= DISPATCH_LEVEL.
struct PhysicalPeer {
    ULONG subdevice;
    ULONG pin;
    bool outgoing;
};
bool PhysicalConnectionOf(AdapterDevice* adapter, ULONG index, ULONG pin, PhysicalPeer* peer);
// The symbolic link name of subdevice index's device interface of category (the name a client opens),
// copied with its terminating null into buffer (chars characters). STATUS_NOT_FOUND without such a
// subdevice or interface, STATUS_BUFFER_TOO_SMALL when it does not fit. <= DISPATCH_LEVEL.
NTSTATUS SubdeviceLinkOf(AdapterDevice* adapter, ULONG index, const GUID& category, PWCHAR buffer,
                         ULONG chars);

// The power notification of the miniport of subdevice `index`, referenced (null when its miniport has
// none); false when index is past the last subdevice. <= DISPATCH_LEVEL.
bool ReferencePowerNotify(AdapterDevice* adapter, ULONG index, PPOWERNOTIFY* target);

} // namespace platform::portcls
