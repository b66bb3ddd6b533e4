// The Kernel Streaming test adapter: a driver image (libks_test_adapter.so) written against
// platform/portcls as an audio adapter driver is, whose miniports stand in for a real device so that
// the front end can be driven from a program. Its start installs a WavePci subdevice "KsTest_Wave" and
// a topology subdevice "KsTest_Topology" and connects wave pin 1 to topology pin 0.
//
// The wave filter:
//   pin 0  render streaming (in, sink), 1 stream per filter and 1 over all filters, a PCM range
//          (2 channels, 16 bits, 44100..48000 Hz); its automation table has kPinTargets
//   pin 1  render bridge (out, none), an analog range
//   pin 2  capture streaming (out, sink), 1 stream per filter and 2 over all filters, the PCM range
//   pin 3  capture bridge (in, none), an analog range
//   node 0 a DAC with the channel configuration property (SET only); node 1 an ADC
//   filter automation: kValue (GET, SET, basic support) and kTargets (GET)
// Its intersection answers pin 0 itself (a KSDATAFORMAT with a WAVEFORMATEX, 82 bytes: 48000 Hz,
// 16 bits, 2 channels), refuses a client range of one channel with STATUS_NO_MATCH, and leaves pin 2
// to the port (STATUS_NOT_IMPLEMENTED). The topology filter has four analog bridge pins and leaves
// every intersection to the port.
//
// A stream (one per created pin) takes its mappings in Service and MappingAvailable as the mode says:
// Consume takes every mapping it can get (at most perService, 0: no limit) and gives it back at once
// after reading it (render: the bytes are appended to the render record) or filling it (capture: byte
// k of the stream is (k & 0xFF)); Hold takes them and keeps them until ReleaseHeld. It records every
// mapping it took, its state steps, and whether two of Service, MappingAvailable and RevokeMappings
// ever overlapped.
//
// This header is the image's control API for the tests (namespace kstest), called at PASSIVE_LEVEL.
#pragma once

#include "platform/kernel/nt_types.h"
#include "platform/portcls/ks_types.h"

namespace kstest {

inline constexpr const char* kService = "ks_test_adapter";
inline constexpr const char16_t* kWaveName = u"KsTest_Wave";
inline constexpr const char16_t* kTopologyName = u"KsTest_Topology";

// {6E1B7C34-2F0A-4D8B-9A51-C3E07F62D915}: the filter's own property set.
inline constexpr GUID kTestSet = {
    0x6E1B7C34, 0x2F0A, 0x4D8B, {0x9A, 0x51, 0xC3, 0xE0, 0x7F, 0x62, 0xD9, 0x15}};
inline constexpr ULONG kValue = 1;      // a ULONG the filter keeps
inline constexpr ULONG kTargets = 2;    // ULONG: 1 when the request's major target is the miniport, +2
                                        // when its minor target is a stream of it
inline constexpr ULONG kPinTargets = 3; // the same through pin 0's table
inline constexpr ULONG kRenderPin = 0;
inline constexpr ULONG kCapturePin = 2;

enum class Mode { Consume, Hold };

struct MappingSeen {
    ULONG_PTR address; // the virtual address handed out
    ULONG bytes;
    LONGLONG physical;
};

inline constexpr ULONG kMostMappings = 4096;
inline constexpr ULONG kRenderRecordBytes = 1u << 20;

// What the adapter saw since the last Reset.
struct Record {
    long newStreams;
    bool outerUnknownNull; // every NewStream had no outer unknown
    long services;
    long mappingAvailables;
    long revokes;
    long revokedMappings;
    long overlaps;          // Service, MappingAvailable or RevokeMappings entered while another ran
    long handlerCalls[4];   // by property id (kValue, kTargets, kPinTargets; 0: channel config)
    long intersections;     // DataRangeIntersection calls
    ULONG lastOutputLength; // the output length of the last one
    ULONG states[32];       // SetState steps, in order
    ULONG stateCount;
    ULONG mappingCount;
    MappingSeen mappings[kMostMappings];
    ULONG renderedBytes;
    UCHAR rendered[kRenderRecordBytes];
};

void Reset();
// A copy of the record (it is large: the caller gives the space).
void Snapshot(Record* record);
// Live objects of the image: miniports and streams.
long LiveMiniports();
long LiveStreams();

void SetMode(Mode mode, ULONG perService = 0);
// The next NewStream fails with status (once).
void FailNextNewStream(NTSTATUS status);
// Steps of the streams into state fail with status until cleared (STATUS_SUCCESS).
void FailState(KSSTATE state, NTSTATUS status);

// The stream on pin is the one made last on it (of those still alive).
// The port's Notify for the service group of the stream on pin, from DISPATCH_LEVEL, as a device's
// completion would call it. False when the pin has no stream.
bool Notify(ULONG pin);
// Gives back the oldest n mappings the stream on pin holds (Mode::Hold); answers how many it gave.
ULONG ReleaseHeld(ULONG pin, ULONG n);
// Mappings the stream on pin holds now.
ULONG Held(ULONG pin);

} // namespace kstest
