// The Port Class test adapter: a driver image (libpc_test_adapter.so) written against platform/portcls
// the way an audio adapter driver is, with small miniports of its own. Its start probes a WaveCyclic
// port for IID_IPortEvents, installs a WavePci subdevice ("PcTest_Wave", maximum 2 subdevices) whose
// miniport takes a master DMA channel with a 4096-byte buffer and a service group with one member
// sink, installs a topology subdevice ("PcTest_Topology"), and registers the physical connections
// wave pin 1 -> topology pin 0 and topology pin 3 -> wave pin 3 (the first failure is the start's
// result). Its adapter context is a plain record, never an object.
//
// This header is the image's control API for the tests (namespace pctest); the tests link the image,
// and Plug and Play's load of the same file is the same instance. Calls are made at PASSIVE_LEVEL from
// a test thread while one adapter device of this driver is started.
#pragma once

#include "platform/kernel/nt_types.h"

namespace pctest {

inline constexpr const char* kService = "pc_test_adapter";
inline constexpr const char16_t* kWaveName = u"PcTest_Wave";
inline constexpr const char16_t* kTopologyName = u"PcTest_Topology";
inline constexpr ULONG kDmaBufferBytes = 4096;

// What the adapter reports, in order: "start", "start failed", "wave init", "topology init",
// "wave gone", "topology gone", "wave service" (the miniport's Service), "sink service" (the member
// of the miniport's group), "notify D0".."notify D3" (IPowerNotify of the wave miniport), "unload".
// The sink runs on the reporting thread; null stops the reports.
using EventSink = void (*)(const char* event);
void SetEventSink(EventSink sink);

// Live objects of the image's own (miniports and sinks), and whether each miniport's Init received
// exactly the adapter context the start passed.
struct State {
    long miniports;
    long sinks;
    bool contextPassedThrough;
    bool waveReady;   // a wave miniport is initialised
    PVOID dmaAdapter; // the DMA adapter its channel holds (null without one)
    PVOID dmaBuffer;  // the channel's buffer
    ULONG dmaBufferBytes;
};
State Current();

// The wave port's Notify for the wave miniport's service group, from the calling thread raised to
// DISPATCH_LEVEL, as a bus driver's completion routine would call it. False without a wave miniport.
bool Notify();

// Further registrations on the started adapter device, for the checks of PcRegisterSubdevice.
enum class Extra {
    SameNameAgain,       // a new bound topology port under the wave subdevice's name
    SamePortAgain,       // the wave port under a new name
    UnboundPort,         // a topology port that was never bound
    OneTooMany,          // a new bound topology port under a new name (the device allows 2)
    NotAnAdapter,        // the wave port on the adapter's physical device object
    EmptyName,           // the wave port under ""
    NameTooLong,         // a new bound topology port under a name of 64 characters
    ConnectUnregistered, // a physical connection from the wave port to an unregistered bound port
};
NTSTATUS Register(Extra what);

} // namespace pctest
