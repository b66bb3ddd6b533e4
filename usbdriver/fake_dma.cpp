// The software DMA adapter (see fake_dma.h). Every operation receives the adapter record, which is the
// first member of its child's FakeDmaAdapter; the one piece of state, the kept map register base, is
// per adapter. IRQL: <= DISPATCH_LEVEL for every operation (nonpaged pool only).
#include "usbdriver/fake_dma.h"

namespace {

// The cast works only while `adapter` sits at offset 0 of FakeDmaAdapter; a member placed before
// it would shift every lock and base access.
FakeDmaAdapter* Of(PDMA_ADAPTER adapter) {
    return reinterpret_cast<FakeDmaAdapter*>(adapter);
}

// Takes the kept base out of the adapter (null when none).
PVOID TakeBase(FakeDmaAdapter* dma, PVOID only) {
    KIRQL irql;
    KeAcquireSpinLock(&dma->lock, &irql);
    // Reading and clearing happen under one hold of the lock, so two callers racing to free cannot
    // both receive the same base. A null `only` takes whatever is kept; otherwise a base that
    // differs from `only` stays kept and null is returned.
    PVOID base = dma->mapRegisterBase;
    if (only == nullptr || only == base)
        dma->mapRegisterBase = nullptr;
    else
        base = nullptr;
    KeReleaseSpinLock(&dma->lock, irql);
    return base;
}

void PutDmaAdapter(PDMA_ADAPTER) {}

// A zero length or a failed allocation returns null. The logical address is set to 0 in either
// case, as no hardware will use it.
PVOID AllocateCommonBuffer(PDMA_ADAPTER, ULONG length, PPHYSICAL_ADDRESS logicalAddress, BOOLEAN) {
    PVOID buffer = length != 0 ? ExAllocatePoolWithTag(NonPagedPool, length, DMA_COMMON_BUFFER_TAG) : nullptr;
    if (logicalAddress != nullptr)
        logicalAddress->QuadPart = 0;
    return buffer;
}

void FreeCommonBuffer(PDMA_ADAPTER, ULONG, PHYSICAL_ADDRESS, PVOID virtualAddress, BOOLEAN) {
    if (virtualAddress != nullptr)
        ExFreePoolWithTag(virtualAddress, DMA_COMMON_BUFFER_TAG);
}

NTSTATUS AllocateAdapterChannel(PDMA_ADAPTER adapter, PDEVICE_OBJECT device, ULONG numberOfMapRegisters,
                                PDRIVER_CONTROL executionRoutine, PVOID context) {
    FakeDmaAdapter* dma = Of(adapter);
    // The product is formed in 64 bits so that the limit below can catch an overflow: 0x100000
    // registers give 0x100000000 bytes and are refused, where a 32-bit product would wrap to 0.
    const ULONGLONG bytes = static_cast<ULONGLONG>(numberOfMapRegisters) * DMA_MAP_REGISTER_BYTES;
    PVOID base = numberOfMapRegisters != 0 && bytes <= 0xFFFFFFFFull
                     ? ExAllocatePoolWithTag(NonPagedPool, static_cast<SIZE_T>(bytes), DMA_MAP_REGISTERS_TAG)
                     : nullptr;
    if (base == nullptr)
        return STATUS_UNSUCCESSFUL;
    // One adapter channel at a time per adapter (one wave port per child device).
    KIRQL irql;
    KeAcquireSpinLock(&dma->lock, &irql);
    dma->mapRegisterBase = base;
    KeReleaseSpinLock(&dma->lock, irql);
    // The base is stored and the lock dropped before this call, so the routine may itself free the
    // channel or the registers; both take this lock, and a spin lock is not recursive. The
    // routine's answer is not read: the base stays kept until one of those calls or the close.
    if (executionRoutine != nullptr)
        executionRoutine(device, device != nullptr ? device->CurrentIrp : nullptr, base, context);
    return STATUS_SUCCESS;
}

BOOLEAN FlushAdapterBuffers(PDMA_ADAPTER, PMDL, PVOID, PVOID, ULONG, BOOLEAN) {
    return TRUE;
}

// Taking the base leaves null behind, so a repeated call frees nothing.
void FreeAdapterChannel(PDMA_ADAPTER adapter) {
    if (PVOID base = TakeBase(Of(adapter), nullptr))
        ExFreePoolWithTag(base, DMA_MAP_REGISTERS_TAG);
}

void FreeMapRegisters(PDMA_ADAPTER adapter, PVOID mapRegisterBase, ULONG) {
    if (mapRegisterBase == nullptr)
        return;
    // Forgetting comes before freeing, otherwise a later FreeAdapterChannel could free the same
    // block again. A base that is not the kept one is still freed below.
    TakeBase(Of(adapter), mapRegisterBase); // forgotten when it is the kept one
    ExFreePoolWithTag(mapRegisterBase, DMA_MAP_REGISTERS_TAG);
}

// The length argument is left as the caller set it, so the whole request counts as mapped.
PHYSICAL_ADDRESS MapTransfer(PDMA_ADAPTER, PMDL, PVOID, PVOID, PULONG, BOOLEAN) {
    PHYSICAL_ADDRESS address;
    address.QuadPart = 0;
    return address;
}

ULONG GetDmaAlignment(PDMA_ADAPTER) {
    return 0;
}

ULONG ReadDmaCounter(PDMA_ADAPTER) {
    return 0;
}

NTSTATUS GetScatterGatherList(PDMA_ADAPTER, PDEVICE_OBJECT, PMDL, PVOID, ULONG, PDRIVER_LIST_CONTROL, PVOID,
                              BOOLEAN) {
    return STATUS_SUCCESS;
}

void PutScatterGatherList(PDMA_ADAPTER, PSCATTER_GATHER_LIST, BOOLEAN) {}

NTSTATUS CalculateScatterGatherList(PDMA_ADAPTER, PMDL, PVOID, ULONG, PULONG, PULONG) {
    return STATUS_SUCCESS;
}

NTSTATUS BuildScatterGatherList(PDMA_ADAPTER, PDEVICE_OBJECT, PMDL, PVOID, ULONG, PDRIVER_LIST_CONTROL, PVOID,
                                BOOLEAN, PVOID, ULONG) {
    return STATUS_SUCCESS;
}

NTSTATUS BuildMdlFromScatterGatherList(PDMA_ADAPTER, PSCATTER_GATHER_LIST, PMDL, PMDL*) {
    return STATUS_SUCCESS;
}

// Entries are matched to the members of DMA_OPERATIONS by position. Swapping two with the same
// signature, such as GetDmaAlignment and ReadDmaCounter, would still compile.
const DMA_OPERATIONS g_operations = {
    sizeof(DMA_OPERATIONS),
    PutDmaAdapter,
    AllocateCommonBuffer,
    FreeCommonBuffer,
    AllocateAdapterChannel,
    FlushAdapterBuffers,
    FreeAdapterChannel,
    FreeMapRegisters,
    MapTransfer,
    GetDmaAlignment,
    ReadDmaCounter,
    GetScatterGatherList,
    PutScatterGatherList,
    CalculateScatterGatherList,
    BuildScatterGatherList,
    BuildMdlFromScatterGatherList,
};

} // namespace

void InitFakeDmaAdapter(FakeDmaAdapter* dma) {
    dma->adapter.Version = 1;
    dma->adapter.Size = sizeof(DMA_ADAPTER);
    // The cast only fits the member's type; the table is const and shared by all adapters, so
    // nothing may write through this pointer.
    dma->adapter.DmaOperations = const_cast<PDMA_OPERATIONS>(&g_operations);
    KeInitializeSpinLock(&dma->lock);
    dma->mapRegisterBase = nullptr;
}

void CloseFakeDmaAdapter(FakeDmaAdapter* dma) {
    FreeAdapterChannel(&dma->adapter);
}

const DMA_OPERATIONS* FakeDmaOperations() {
    return &g_operations;
}
