// Plug and Play as drivers see it: the records that Plug and Play requests carry (capabilities, device
// relations, bus information, the PnP device state), and the one call a bus driver makes to have its
// children enumerated again.
//
// Who frees what. Answers that a driver allocates for the Plug and Play manager (identifier strings,
// relation lists, bus information, resource requirement lists) come from paged pool under any tag; the
// manager frees them with ExFreePool once it has read them, and drops the reference each object in a
// relation list carries.
#pragma once

#include "platform/kernel/io.h"
#include "platform/kernel/nt_types.h"

// A request that does not fit the device's Plug and Play state.
inline constexpr NTSTATUS STATUS_INVALID_DEVICE_STATE = NtStatus(0xC0000184);

// ---- device capabilities (IRP_MN_QUERY_CAPABILITIES) ---------------------------------------------
// The sender fills Size, Version, Address and UINumber (0xFFFFFFFF: unknown) and leaves the rest zero;
// the bus driver fills the record and the drivers above may adjust it on the way back.
struct DEVICE_CAPABILITIES {
    USHORT Size;    // bytes of the record (64)
    USHORT Version; // 1
    ULONG DeviceD1 : 1;
    ULONG DeviceD2 : 1;
    ULONG LockSupported : 1;
    ULONG EjectSupported : 1;
    ULONG Removable : 1;
    ULONG DockDevice : 1;
    ULONG UniqueID : 1;
    ULONG SilentInstall : 1;
    ULONG RawDeviceOK : 1;
    ULONG SurpriseRemovalOK : 1;
    ULONG WakeFromD0 : 1;
    ULONG WakeFromD1 : 1;
    ULONG WakeFromD2 : 1;
    ULONG WakeFromD3 : 1;
    ULONG HardwareDisabled : 1;
    ULONG NonDynamic : 1;
    ULONG WarmEjectSupported : 1;
    ULONG NoDisplayInUI : 1;
    ULONG Reserved : 14;
    ULONG Address;
    ULONG UINumber;
    // The most powered device state the device can keep in each system state, indexed by
    // SYSTEM_POWER_STATE (PowerSystemUnspecified .. PowerSystemShutdown).
    DEVICE_POWER_STATE DeviceState[PowerSystemMaximum];
    SYSTEM_POWER_STATE SystemWake;
    DEVICE_POWER_STATE DeviceWake;
    ULONG D1Latency; // 100 us units
    ULONG D2Latency;
    ULONG D3Latency;
};
static_assert(sizeof(DEVICE_CAPABILITIES) == 64);
static_assert(offsetof(DEVICE_CAPABILITIES, DeviceState) == 16);

// ---- device relations (IRP_MN_QUERY_DEVICE_RELATIONS) --------------------------------------------
// Count objects follow; each carries a reference that the receiver of the answer drops.
struct DEVICE_RELATIONS {
    ULONG Count;
    PDEVICE_OBJECT Objects[1];
};
using PDEVICE_RELATIONS = DEVICE_RELATIONS*;
static_assert(offsetof(DEVICE_RELATIONS, Objects) == 8);

// ---- bus information (IRP_MN_QUERY_BUS_INFORMATION) ----------------------------------------------
enum INTERFACE_TYPE : LONG {
    InterfaceTypeUndefined = -1,
    Internal = 0,
    PNPBus = 15,
};

struct PNP_BUS_INFORMATION {
    GUID BusTypeGuid;
    INTERFACE_TYPE LegacyBusType;
    ULONG BusNumber;
};
using PPNP_BUS_INFORMATION = PNP_BUS_INFORMATION*;

// ---- device state (IRP_MN_QUERY_PNP_DEVICE_STATE, answered in Information) ------------------------
using PNP_DEVICE_STATE = ULONG;
inline constexpr PNP_DEVICE_STATE PNP_DEVICE_DISABLED = 0x01;
inline constexpr PNP_DEVICE_STATE PNP_DEVICE_DONT_DISPLAY_IN_UI = 0x02;
inline constexpr PNP_DEVICE_STATE PNP_DEVICE_FAILED = 0x04;
inline constexpr PNP_DEVICE_STATE PNP_DEVICE_REMOVED = 0x08;
inline constexpr PNP_DEVICE_STATE PNP_DEVICE_RESOURCE_REQUIREMENTS_CHANGED = 0x10;
inline constexpr PNP_DEVICE_STATE PNP_DEVICE_NOT_DISABLEABLE = 0x20;

// ---- resource requirements -----------------------------------------------------------------------
// The simulated buses have no hardware resources; a list answered to
// IRP_MN_QUERY_RESOURCE_REQUIREMENTS is passed on to IRP_MN_FILTER_RESOURCE_REQUIREMENTS (in
// Information) and freed by the manager, never read.
struct IO_RESOURCE_REQUIREMENTS_LIST;
using PIO_RESOURCE_REQUIREMENTS_LIST = IO_RESOURCE_REQUIREMENTS_LIST*;

// ---- enumeration ---------------------------------------------------------------------------------
// <= DISPATCH_LEVEL. Tells the Plug and Play manager that the relations of type of the physical device
// object have changed. For BusRelations the manager queries the device's stack again from its own
// thread, later (the call returns at once): new children are enumerated and started, children no longer
// listed are removed. Other types are ignored.
void IoInvalidateDeviceRelations(PDEVICE_OBJECT physicalDevice, DEVICE_RELATION_TYPE type);
