// The read-only view of usbdriver's stream engine that wdmdriver has through the kernel link: the
// link's DispatchContext is usbdriver's device record, which at ENGINE_VIEW_RECORD_ENGINE_AT holds a
// pointer to the stream engine; the engine holds the four values below at their offsets (64-bit
// layout). The records themselves are usbdriver's (usbdriver/device_core_record.h,
// usbdriver/stream_engine_record.h), whose static_asserts hold them to these offsets; wdmdriver sees
// nothing else of them.
//
// usbdriver writes each value with one atomic store while the engine's geometry changes (the streams
// stopped); the reader takes a snapshot with ReadEngineView at any IRQL up to DISPATCH_LEVEL. The
// record stays allocated while wdmdriver holds the link, with bufferCount 0 once it is retired.
#pragma once

#include "platform/kernel/nt_types.h"

#include <atomic>

struct EngineView {
    ULONG maxInSamples;     // frames one IN packet carries at most (rate / 1000 + 4 at 44.1 kHz, + 2 else)
    ULONG samplesPerOutUrb; // frames mixed for one OUT transfer (without the 44.1 kHz extra frame)
    ULONG packetsPerOutUrb; // 1 ms packets in one OUT transfer: 3 at buffer count 2, else 2
    ULONG bufferCount;      // OUT transfers in flight, 2..10; 0 until the engine has been opened
};

// Byte offsets in usbdriver's records.
inline constexpr SIZE_T ENGINE_VIEW_RECORD_ENGINE_AT = 12408; // the device record's engine pointer
inline constexpr SIZE_T ENGINE_VIEW_MAX_IN_SAMPLES_AT = 16;   // in the stream engine
inline constexpr SIZE_T ENGINE_VIEW_SAMPLES_PER_OUT_URB_AT = 20;
inline constexpr SIZE_T ENGINE_VIEW_PACKETS_PER_OUT_URB_AT = 24;
inline constexpr SIZE_T ENGINE_VIEW_BUFFER_COUNT_AT = 1928; // the engine's DeviceConfig, its bufferCount

namespace engine_view_detail {

template <class T>
T LoadAt(const void* record, SIZE_T offset) {
    auto* field = reinterpret_cast<T*>(const_cast<UCHAR*>(static_cast<const UCHAR*>(record) + offset));
    return std::atomic_ref<T>(*field).load(std::memory_order_acquire);
}

} // namespace engine_view_detail

// The four values through the link's DispatchContext; all 0 for a null context or a record without an
// engine. <= DISPATCH_LEVEL.
inline EngineView ReadEngineView(PVOID dispatchContext) {
    using engine_view_detail::LoadAt;
    EngineView view{};
    const void* engine =
        dispatchContext != nullptr ? LoadAt<PVOID>(dispatchContext, ENGINE_VIEW_RECORD_ENGINE_AT) : nullptr;
    if (engine != nullptr) {
        view.maxInSamples = LoadAt<ULONG>(engine, ENGINE_VIEW_MAX_IN_SAMPLES_AT);
        view.samplesPerOutUrb = LoadAt<ULONG>(engine, ENGINE_VIEW_SAMPLES_PER_OUT_URB_AT);
        view.packetsPerOutUrb = LoadAt<ULONG>(engine, ENGINE_VIEW_PACKETS_PER_OUT_URB_AT);
        view.bufferCount = LoadAt<ULONG>(engine, ENGINE_VIEW_BUFFER_COUNT_AT);
    }
    return view;
}
