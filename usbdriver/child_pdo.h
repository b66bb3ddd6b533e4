// The child device of usbdriver's function device: the physical device object on which wdmdriver
// loads. It answers the identifiers, the target relation, its removal and two interface queries (the
// kernel link and the standard bus interface with a software DMA adapter of its own); other queries
// go to the top of the parent's stack. Its create, close, device control and system control requests
// are answered here without looking at the parent.
#pragma once

#include "platform/kernel/io.h"
#include "platform/kernel/nt_types.h"
#include "usbdriver/fake_dma.h"
#include "usbdriver/fdo_extension.h"

inline constexpr ULONG CHILD_INDEX = 1;             // the one child
inline constexpr ULONG CHILD_TAG = PoolTag("Zel3"); // identifiers and relation lists
inline constexpr ULONG CHILD_ID_CHARS = 64;         // identifier buffer, wide characters

struct ChildPdoExtension {
    ULONG IsPdo; // 1
    ULONG Index;
    PDEVICE_OBJECT self;
    PDEVICE_OBJECT parent; // the function device
    FakeDmaAdapter dma;    // this child's software DMA adapter
};

// The extension when device is a child device of this driver, else null. Any IRQL.
inline ChildPdoExtension* ChildExtension(PDEVICE_OBJECT device) {
    auto* ext = device != nullptr ? static_cast<ChildPdoExtension*>(device->DeviceExtension) : nullptr;
    return ext != nullptr && (ext->IsPdo & 1u) != 0 ? ext : nullptr;
}

// Creates the child device with index, records it in the parent's children. PASSIVE_LEVEL.
NTSTATUS CreateChildPdo(UsbFdoExtension* parent, ULONG index);
// Frees what the child holds and deletes it. PASSIVE_LEVEL.
void DeleteChildPdo(PDEVICE_OBJECT child);

// IRP_MJ_PNP of the child. PASSIVE_LEVEL.
NTSTATUS PdoPnp(PDEVICE_OBJECT device, PIRP irp);
// Create, close, cleanup and device control of the child: STATUS_INVALID_DEVICE_REQUEST; system
// control: the status it carries. PASSIVE_LEVEL.
NTSTATUS PdoOtherRequest(PDEVICE_OBJECT device, PIRP irp);
