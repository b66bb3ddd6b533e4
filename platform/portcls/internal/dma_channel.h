// Platform-internal: creation of master DMA channels for WavePci ports. Not for system code.
#pragma once

#include "platform/kernel/io.h"
#include "platform/portcls/dma_channel.h"

namespace platform::portcls {

inline constexpr ULONG MAP_REGISTER_BYTES = 4096; // what one map register maps

// PASSIVE_LEVEL. Asks the top of adapterDevice's stack for the standard bus interface (version 1),
// takes the DMA adapter it gives for a master device of that description and gives the interface back;
// on success *channel is a new channel over that adapter with one reference. The interface query's
// failure is answered as it came; STATUS_INSUFFICIENT_RESOURCES when no request, adapter or channel
// could be had.
NTSTATUS CreateMasterDmaChannel(PDEVICE_OBJECT adapterDevice, BOOLEAN scatterGather,
                                BOOLEAN dma32BitAddresses, BOOLEAN dma64BitAddresses, ULONG maximumLength,
                                PDMACHANNEL* channel);

} // namespace platform::portcls
