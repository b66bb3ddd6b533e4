// DMA channels: a port's hold on the DMA adapter that the adapter device's bus hands out through its
// standard bus interface. The channel can allocate one common buffer through the adapter; ports that
// move data by mappings use it only for the adapter itself.
#pragma once

#include "platform/kernel/dma.h"
#include "platform/kernel/nt_types.h"
#include "platform/portcls/unknown.h"

// {B876AA38-CA1B-4348-8C4B-3E8B4C911AB0}
inline constexpr GUID IID_IDmaChannel = {
    0xB876AA38, 0xCA1B, 0x4348, {0x8C, 0x4B, 0x3E, 0x8B, 0x4C, 0x91, 0x1A, 0xB0}};

// Transfer width and speed of a channel; -1 leaves them to the bus.
using DMA_WIDTH = LONG;
using DMA_SPEED = LONG;

// Every operation at <= DISPATCH_LEVEL.
struct IDmaChannel : IUnknown {
    // One common buffer of bufferSize bytes (at most MaximumBufferSize) through the adapter; the
    // constraint is not used (the simulated machine has no address limits). STATUS_INVALID_DEVICE_REQUEST
    // while a buffer is held, STATUS_INVALID_PARAMETER for 0 or too many bytes,
    // STATUS_INSUFFICIENT_RESOURCES when the adapter gives none.
    virtual NTSTATUS AllocateBuffer(ULONG bufferSize, PPHYSICAL_ADDRESS physicalAddressConstraint) = 0;
    virtual void FreeBuffer() = 0;           // gives the buffer back to the adapter; none held: nothing
    virtual ULONG AllocatedBufferSize() = 0; // 0 without a buffer
    virtual ULONG MaximumBufferSize() = 0;   // the channel's maximum length
    virtual PVOID SystemAddress() = 0;       // null without a buffer
    virtual PHYSICAL_ADDRESS PhysicalAddress() = 0;
    virtual PDMA_ADAPTER GetAdapterObject() = 0;
};
using PDMACHANNEL = IDmaChannel*;
