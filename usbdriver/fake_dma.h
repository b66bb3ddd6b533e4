// The software DMA adapter of a child device: what lets Port Class create the DMA channel of
// wdmdriver's wave port without DMA hardware. Common buffers and map register bases are plain
// nonpaged pool; the adapter channel's execution routine runs at once. Each child device has its own
// adapter, so that the map register base one port keeps is never another device's.
#pragma once

#include "platform/kernel/dma.h"
#include "platform/kernel/ke.h"
#include "platform/kernel/nt_types.h"
#include "platform/kernel/pool.h"

inline constexpr ULONG DMA_COMMON_BUFFER_TAG = PoolTag("Ze11");
inline constexpr ULONG DMA_MAP_REGISTERS_TAG = PoolTag("Ze22");
inline constexpr ULONG DMA_MAP_REGISTER_BYTES = 4096; // one map register maps one page

struct FakeDmaAdapter {
    DMA_ADAPTER adapter;   // first: the operations receive &adapter
    KSPIN_LOCK lock;       // guards mapRegisterBase
    PVOID mapRegisterBase; // the adapter channel's base, null when none is allocated
};

// Version 1, size 16, the fake operations; no base kept. Any IRQL.
void InitFakeDmaAdapter(FakeDmaAdapter* dma);
// Frees a base still kept (the child goes). <= DISPATCH_LEVEL.
void CloseFakeDmaAdapter(FakeDmaAdapter* dma);
// The operations table every adapter points at.
const DMA_OPERATIONS* FakeDmaOperations();
