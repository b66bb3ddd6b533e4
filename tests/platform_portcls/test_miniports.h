// The test adapter's miniports and service sink (see test_adapter.h), shared by its driver routines
// and its control API. Kernel code of the image: pool objects, no exceptions. PASSIVE_LEVEL unless a
// routine says otherwise.
#pragma once

#include "platform/portcls/portcls.h"

#include <atomic>

namespace pctest::detail {

inline constexpr ULONG kObjectTag = PoolTag("PcTa");

// The adapter context the start passes to both ports' Init: a record, not an object.
struct AdapterContext {
    ULONG magic;
};

// Reports an event to the test's sink (any IRQL).
void Report(const char* event);

extern std::atomic<long> g_miniports;
extern std::atomic<long> g_sinks;
extern std::atomic<bool> g_contextMismatch;

// Miniport creation: a new object with one reference as its primary interface (IMiniportWavePci or
// IMiniportTopology); null when the pool is out. expectedContext is what its Init should receive.
PUNKNOWN CreateWaveMiniport(const AdapterContext* expectedContext);
PUNKNOWN CreateTopologyMiniport(const AdapterContext* expectedContext);

// The wave miniport initialised last and not yet gone, referenced (the caller releases `miniport`),
// and what it holds; false when there is none.
struct WaveHold {
    PUNKNOWN miniport;
    PPORTWAVEPCI port;
    PSERVICEGROUP group;
    PDMACHANNEL dma;
};
bool CurrentWave(WaveHold* hold);

} // namespace pctest::detail
