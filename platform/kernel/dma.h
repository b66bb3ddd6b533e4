// DMA as drivers see it: the adapter object a bus hands out through its standard bus interface, the
// table of operations on it, and the bus interface record itself. The simulated machine has no DMA
// hardware; a bus driver that offers an adapter fills the table with routines of its own, and the
// clients (the Port Class layer's DMA channels) call through it.
#pragma once

#include "platform/kernel/interface_header.h"
#include "platform/kernel/io.h"
#include "platform/kernel/nt_types.h"

using PHYSICAL_ADDRESS = LARGE_INTEGER;
using PPHYSICAL_ADDRESS = PHYSICAL_ADDRESS*;

// What an adapter channel's execution routine answers.
enum IO_ALLOCATION_ACTION : LONG {
    KeepObject = 1,
    DeallocateObject = 2,
    DeallocateObjectKeepRegisters = 3,
};

// Called once the adapter channel is allocated: (device, its current request, map register base, context).
using PDRIVER_CONTROL = IO_ALLOCATION_ACTION (*)(PDEVICE_OBJECT device, PIRP irp, PVOID mapRegisterBase,
                                                 PVOID context);

struct DMA_ADAPTER;
using PDMA_ADAPTER = DMA_ADAPTER*;
struct SCATTER_GATHER_LIST;
using PSCATTER_GATHER_LIST = SCATTER_GATHER_LIST*;
using PDRIVER_LIST_CONTROL = void (*)(PDEVICE_OBJECT device, PIRP irp, PSCATTER_GATHER_LIST list,
                                      PVOID context);

// The version-1 operations, in table order. Members after the version-1 set are absent.
struct DMA_OPERATIONS {
    ULONG Size; // bytes of this table
    void (*PutDmaAdapter)(PDMA_ADAPTER adapter);
    PVOID(*AllocateCommonBuffer)
    (PDMA_ADAPTER adapter, ULONG length, PPHYSICAL_ADDRESS logicalAddress, BOOLEAN cacheEnabled);
    void (*FreeCommonBuffer)(PDMA_ADAPTER adapter, ULONG length, PHYSICAL_ADDRESS logicalAddress,
                             PVOID virtualAddress, BOOLEAN cacheEnabled);
    NTSTATUS(*AllocateAdapterChannel)
    (PDMA_ADAPTER adapter, PDEVICE_OBJECT device, ULONG numberOfMapRegisters,
     PDRIVER_CONTROL executionRoutine, PVOID context);
    BOOLEAN(*FlushAdapterBuffers)
    (PDMA_ADAPTER adapter, PMDL mdl, PVOID mapRegisterBase, PVOID currentVa, ULONG length,
     BOOLEAN writeToDevice);
    void (*FreeAdapterChannel)(PDMA_ADAPTER adapter);
    void (*FreeMapRegisters)(PDMA_ADAPTER adapter, PVOID mapRegisterBase, ULONG numberOfMapRegisters);
    PHYSICAL_ADDRESS(*MapTransfer)
    (PDMA_ADAPTER adapter, PMDL mdl, PVOID mapRegisterBase, PVOID currentVa, PULONG length,
     BOOLEAN writeToDevice);
    ULONG (*GetDmaAlignment)(PDMA_ADAPTER adapter);
    ULONG (*ReadDmaCounter)(PDMA_ADAPTER adapter);
    NTSTATUS(*GetScatterGatherList)
    (PDMA_ADAPTER adapter, PDEVICE_OBJECT device, PMDL mdl, PVOID currentVa, ULONG length,
     PDRIVER_LIST_CONTROL executionRoutine, PVOID context, BOOLEAN writeToDevice);
    void (*PutScatterGatherList)(PDMA_ADAPTER adapter, PSCATTER_GATHER_LIST list, BOOLEAN writeToDevice);
    NTSTATUS(*CalculateScatterGatherList)
    (PDMA_ADAPTER adapter, PMDL mdl, PVOID currentVa, ULONG length, PULONG listSize,
     PULONG numberOfMapRegisters);
    NTSTATUS(*BuildScatterGatherList)
    (PDMA_ADAPTER adapter, PDEVICE_OBJECT device, PMDL mdl, PVOID currentVa, ULONG length,
     PDRIVER_LIST_CONTROL executionRoutine, PVOID context, BOOLEAN writeToDevice, PVOID listBuffer,
     ULONG listBufferLength);
    NTSTATUS(*BuildMdlFromScatterGatherList)
    (PDMA_ADAPTER adapter, PSCATTER_GATHER_LIST list, PMDL originalMdl, PMDL* targetMdl);
};
using PDMA_OPERATIONS = DMA_OPERATIONS*;

struct DMA_ADAPTER {
    USHORT Version; // 1
    USHORT Size;    // 16
    PDMA_OPERATIONS DmaOperations;
};
static_assert(sizeof(DMA_ADAPTER) == 16);

// What a client asks of an adapter; the bus may answer the number of map registers it grants.
struct DEVICE_DESCRIPTION {
    ULONG Version;
    BOOLEAN Master;
    BOOLEAN ScatterGather;
    BOOLEAN Dma32BitAddresses;
    BOOLEAN Dma64BitAddresses;
    ULONG MaximumLength;
};
using PDEVICE_DESCRIPTION = DEVICE_DESCRIPTION*;

// {496B8280-6F25-11D0-BEAF-08002BE2092F}
inline constexpr GUID GUID_BUS_INTERFACE_STANDARD = {
    0x496B8280, 0x6F25, 0x11D0, {0xBE, 0xAF, 0x08, 0x00, 0x2B, 0xE2, 0x09, 0x2F}};

// The standard bus interface (version 1), answered to IRP_MN_QUERY_INTERFACE.
struct BUS_INTERFACE_STANDARD {
    USHORT Size;
    USHORT Version;
    PVOID Context;
    PINTERFACE_REFERENCE InterfaceReference;
    PINTERFACE_DEREFERENCE InterfaceDereference;
    BOOLEAN(*TranslateBusAddress)
    (PVOID context, PHYSICAL_ADDRESS busAddress, ULONG length, PULONG addressSpace,
     PPHYSICAL_ADDRESS translatedAddress);
    PDMA_ADAPTER(*GetDmaAdapter)
    (PVOID context, PDEVICE_DESCRIPTION description, PULONG numberOfMapRegisters);
    ULONG (*SetBusData)(PVOID context, ULONG dataType, PVOID buffer, ULONG offset, ULONG length);
    ULONG (*GetBusData)(PVOID context, ULONG dataType, PVOID buffer, ULONG offset, ULONG length);
};
static_assert(sizeof(BUS_INTERFACE_STANDARD) == 64);
