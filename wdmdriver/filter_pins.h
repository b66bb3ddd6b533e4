// The pins of the driver's two filters and how they meet. The wave filter's render stream enters at
// pin 0 and leaves through bridge pin 1 into the topology filter's pin 0 (out to the speaker, pin 1);
// the line input enters the topology at pin 2 and leaves at pin 3 into the wave filter's capture
// bridge pin 3, whose signal the capture stream of pin 2 carries.
#pragma once

#include "platform/kernel/nt_types.h"

inline constexpr ULONG WAVE_PIN_RENDER = 0;
inline constexpr ULONG WAVE_PIN_RENDER_BRIDGE = 1;
inline constexpr ULONG WAVE_PIN_CAPTURE = 2;
inline constexpr ULONG WAVE_PIN_CAPTURE_BRIDGE = 3;
inline constexpr ULONG WAVE_PIN_COUNT = 4;

inline constexpr ULONG TOPOLOGY_PIN_WAVE_IN = 0;
inline constexpr ULONG TOPOLOGY_PIN_SPEAKER = 1;
inline constexpr ULONG TOPOLOGY_PIN_LINE_IN = 2;
inline constexpr ULONG TOPOLOGY_PIN_WAVE_OUT = 3;
inline constexpr ULONG TOPOLOGY_PIN_COUNT = 4;

// The physical connections the adapter registers, in this order: topology pin 0, topology pin 3, wave
// pin 3, wave pin 1. A connection is registered only when both its pins are not negative. Written by
// the topology miniport's GetDescription (the same values every time), read by the adapter's start.
struct PhysicalConnectionTable {
    LONG topologyWaveIn;
    LONG topologyWaveOut;
    LONG waveCaptureBridge;
    LONG waveRenderBridge;
};
extern PhysicalConnectionTable g_physicalConnections;
inline constexpr PhysicalConnectionTable PHYSICAL_CONNECTIONS = {
    TOPOLOGY_PIN_WAVE_IN, TOPOLOGY_PIN_WAVE_OUT, WAVE_PIN_CAPTURE_BRIDGE, WAVE_PIN_RENDER_BRIDGE};
