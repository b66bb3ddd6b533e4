// The adapter: wdmdriver's entry points and the start of its adapter device on usbdriver's child.
// DriverEntry binds the driver to Port Class; AddDevice creates the Port Class adapter device; its
// start obtains usbdriver's kernel link into the device extension and installs the wave subdevice
// "VESKA-2_Wave1" and the topology subdevice "VESKA-2_Mixer1" with their physical connections.
//
// The kernel link reference that the start's query takes is given back when the adapter device
// stops (after Port Class has torn its subdevices down) and when a start fails after the query; at
// removal the child device's own removal gives back what its drivers still hold.
//
// IRQL: every routine here at PASSIVE_LEVEL, under the system's Plug and Play serialisation.
#pragma once

#include "common/usb_link.h"
#include "platform/portcls/portcls.h"

// The adapter device's extension: Port Class's area, then the driver's copy of the link record.
inline constexpr ULONG ADAPTER_LINK_OFFSET = PORT_CLASS_DEVICE_EXTENSION_SIZE;
inline constexpr ULONG ADAPTER_EXTENSION_SIZE = ADAPTER_LINK_OFFSET + sizeof(UsbLinkInterface);
inline constexpr ULONG ADAPTER_MAX_SUBDEVICES = 2;

inline UsbLinkInterface* AdapterLink(PDEVICE_OBJECT adapterDevice) {
    return reinterpret_cast<UsbLinkInterface*>(static_cast<PUCHAR>(adapterDevice->DeviceExtension) +
                                               ADAPTER_LINK_OFFSET);
}

// The subdevice names: "%s_Wave%d" and "%s_Mixer%d" of the product name and 1, in one driver-global
// buffer of 512 characters, the topology's right after the wave name's terminating null.
inline constexpr const WCHAR* ADAPTER_PRODUCT_NAME = u"VESKA-2";
inline constexpr ULONG ADAPTER_FILTER_NUMBER = 1;
inline constexpr ULONG ADAPTER_NAME_CHARS = 512;

// Port Class's creation function of a miniport.
using MiniportCreateFunction = NTSTATUS (*)(PUNKNOWN* unknown, REFCLSID classId, PUNKNOWN outerUnknown,
                                            POOL_TYPE poolType);

// Port of portClassId, miniport of create function, bound (IPort::Init with adapterContext and
// resourceList) and registered as subdevice name; *portUnknown (when asked) the port's IUnknown. The
// first failure is the result.
NTSTATUS InstallSubdevice(PDEVICE_OBJECT deviceObject, PIRP irp, PCWSTR name, REFCLSID portClassId,
                          REFCLSID miniportClassId, MiniportCreateFunction createMiniport,
                          PUNKNOWN adapterContext, PRESOURCELIST resourceList, REFIID portInterfaceId,
                          PUNKNOWN* portUnknown);

// Port Class's start routine of the adapter device.
NTSTATUS StartDevice(PDEVICE_OBJECT deviceObject, PIRP irp, PRESOURCELIST resourceList);

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath);
