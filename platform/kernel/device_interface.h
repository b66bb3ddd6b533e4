// Device interfaces: a driver registers an interface class on its physical device object and enables it
// while the device is ready for clients; user mode lists the enabled interfaces of a class and opens a
// device by an interface's path, which sends its requests to the top of that device's stack.
//
// Symbolic link names read "\??\<instance path with '\' as '#'>#{class guid}" with "\<reference>"
// appended when a reference string was given; user mode sees the same name with "\\?\" in front.
#pragma once

#include "platform/kernel/io_types.h"
#include "platform/kernel/nt_types.h"
#include "platform/kernel/pnp.h"

inline constexpr NTSTATUS STATUS_OBJECT_NAME_EXISTS = 0x40000000; // informational: already so

// PASSIVE_LEVEL. Registers (or finds again) the interface of class interfaceClass on the physical device
// object, disabled, and answers its symbolic link name in *symbolicLinkName: a string from paged pool that
// the caller frees with RtlFreeUnicodeString. referenceString may be null. STATUS_INVALID_DEVICE_REQUEST
// when the device is not a physical device object that Plug and Play enumerated;
// STATUS_INSUFFICIENT_RESOURCES when the pool is out.
NTSTATUS IoRegisterDeviceInterface(PDEVICE_OBJECT physicalDevice, const GUID* interfaceClass,
                                   PUNICODE_STRING referenceString, PUNICODE_STRING symbolicLinkName);

// PASSIVE_LEVEL. Enables or disables a registered interface; a change is announced to the listeners of
// arrivals and removals. Enabling an enabled interface answers STATUS_OBJECT_NAME_EXISTS, disabling a
// disabled one STATUS_OBJECT_NAME_NOT_FOUND, and so does an unknown name (nothing changes then).
// Enabling an interface whose device has been removed answers STATUS_INVALID_DEVICE_STATE.
NTSTATUS IoSetDeviceInterfaceState(PUNICODE_STRING symbolicLinkName, BOOLEAN enable);
