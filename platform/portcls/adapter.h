// The adapter side of Port Class: binding an adapter driver to Port Class, creating its adapter
// device, and registering the subdevices and physical connections its start routine installs.
//
// An adapter driver's DriverEntry calls PcInitializeAdapterDriver, which takes over the driver's Plug
// and Play and power dispatch; its AddDevice calls PcAddAdapterDevice. From then on Port Class owns
// the adapter device:
//   files            programs open a subdevice's filter by its device interface, create pins on it and
//                    send Kernel Streaming requests (platform/portcls/ks_requests.h)
//   start            the start goes down the stack first; then the adapter's start routine runs (which
//                    installs the subdevices); a failing start routine fails the start, and what it
//                    installed is torn down again
//   query interface  and every request Port Class does not handle: passed down to the bus
//   stop, surprise removal, removal
//                    the subdevices are torn down (every open pin's stream closed, each registration's
//                    device interfaces disabled, its miniport and its port released, every other port
//                    bound on the device unbound; open files then answer STATUS_DEVICE_REMOVED),
//                    then the request goes down; removal then detaches and deletes the device
//   device power     a lower-powered state: each subdevice miniport's IPowerNotify first, then down to
//                    the bus; a higher-powered state: down first, then the notifications (at
//                    PASSIVE_LEVEL, from a work item)
//   system power     Port Class owns the stack's power policy: a sleeping state first asks for D3 of
//                    the device (PoRequestPowerIrp) and passes the system request down once that is
//                    done; the working state goes down first and then asks for D0
#pragma once

#include "platform/kernel/io.h"
#include "platform/kernel/nt_types.h"
#include "platform/portcls/port.h"
#include "platform/portcls/unknown.h"

// The bytes at the start of an adapter device's extension that belong to Port Class; the adapter
// driver's own part follows at this offset.
inline constexpr ULONG PORT_CLASS_DEVICE_EXTENSION_SIZE = 64 * sizeof(PVOID);

// PASSIVE_LEVEL. The adapter's start routine, called by Port Class at the start of the adapter device.
// The simulated buses assign no resources: resourceList is null.
using PCPFNSTARTDEVICE = NTSTATUS (*)(PDEVICE_OBJECT deviceObject, PIRP irp, PRESOURCELIST resourceList);

// PASSIVE_LEVEL, from DriverEntry. Installs Port Class's Plug and Play and power dispatch, and the file
// dispatch through which programs reach the subdevices' filters and pins (create, cleanup, close,
// device control: platform/portcls/ks_requests.h), in the driver object and addDevice as its
// add-device routine. STATUS_INVALID_PARAMETER without a driver or
// addDevice.
NTSTATUS PcInitializeAdapterDriver(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath,
                                   PDRIVER_ADD_DEVICE addDevice);

// PASSIVE_LEVEL, from AddDevice. Creates the adapter device on physicalDeviceObject's stack with a
// zeroed extension of deviceExtensionSize bytes (0: PORT_CLASS_DEVICE_EXTENSION_SIZE) and room for
// maxObjects subdevices (1 to 64), power-pageable and ready. STATUS_INVALID_PARAMETER for a size below
// PORT_CLASS_DEVICE_EXTENSION_SIZE, no start routine or a subdevice count outside 1 to 64; the device
// creation's failure, STATUS_INSUFFICIENT_RESOURCES or STATUS_DEVICE_REMOVED (the stack is going) otherwise;
// on failure nothing is left.
NTSTATUS PcAddAdapterDevice(PDRIVER_OBJECT driverObject, PDEVICE_OBJECT physicalDeviceObject,
                            PCPFNSTARTDEVICE startDevice, ULONG maxObjects, ULONG deviceExtensionSize);

// The longest subdevice name, in characters without the terminating null.
inline constexpr ULONG PC_SUBDEVICE_NAME_CHARS = 63;

// PASSIVE_LEVEL. Registers port (a port bound on deviceObject) as the subdevice called name: clients
// find its filter by that name. Its device interfaces are registered on the adapter's physical device
// object with name as reference string and enabled, one per category: the categories of the
// miniport's filter description, or when it lists none the port's own (WavePci: KSCATEGORY_AUDIO,
// KSCATEGORY_RENDER, KSCATEGORY_CAPTURE; topology: KSCATEGORY_AUDIO, KSCATEGORY_TOPOLOGY). The
// registration references the port until the subdevices are torn down.
// STATUS_INVALID_PARAMETER for a device that is no adapter device, an empty or too long name, or a
// port not bound on this device; STATUS_OBJECT_NAME_COLLISION for a name or port registered already;
// STATUS_INSUFFICIENT_RESOURCES when maxObjects subdevices exist; the interface registration's failure.
NTSTATUS PcRegisterSubdevice(PDEVICE_OBJECT deviceObject, PCWSTR name, PUNKNOWN unknown);

// PASSIVE_LEVEL. Records that pin fromPin of the subdevice whose port is fromUnknown feeds pin toPin of
// the subdevice whose port is toUnknown (a port is known by its IID_IUnknown answer); clients read the
// connections of a filter's pins. Both must be subdevices registered on deviceObject:
// STATUS_INVALID_PARAMETER otherwise; STATUS_INSUFFICIENT_RESOURCES when the pool is out.
NTSTATUS PcRegisterPhysicalConnection(PDEVICE_OBJECT deviceObject, PUNKNOWN fromUnknown, ULONG fromPin,
                                      PUNKNOWN toUnknown, ULONG toPin);
