// The wdmdriver tests' probe: kernel-side code (built like the driver, without RTTI, because it calls
// COM objects of the driver and of Port Class) that the test bodies reach through plain functions.
//
// - MiniportUnderTest: a wave miniport of the driver's own code, created with its creation function
//   and initialised over a recording kernel link and a port of the probe's (which counts Notify and
//   hands out a DMA channel); the tests drive it as Port Class would.
// - The registered filters of a started adapter device: their descriptions, intersections and
//   streams through the miniports Port Class holds, over the real usbdriver link.
//
// Every call at PASSIVE_LEVEL from the test thread while a machine runs.
#pragma once

#include "common/engine_view.h"
#include "common/usb_link.h"
#include "platform/kernel/io.h"
#include "platform/portcls/portcls.h"
#include "wdmdriver/wave_format_rules.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace wdmprobe {

// One command as the link received it.
struct Sent {
    ULONG code;
    UsbLinkParams params;
};

// What the recording link answers.
struct LinkAnswers {
    ULONG rate = 48000; // LINK_GET_SAMPLE_RATE (0: answer the fallback)
    ULONG frames = 256; // LINK_GET_BUFFER_FRAMES
    ULONG busyFrom = 0; // LINK_QUERY_STREAM_ACTIVE answers 1 from this query on (0: never busy)
    NTSTATUS formatStatus = STATUS_SUCCESS; // LINK_SET_FORMAT's result
};

class MiniportUnderTest {
public:
    MiniportUnderTest();
    ~MiniportUnderTest();
    MiniportUnderTest(const MiniportUnderTest&) = delete;
    MiniportUnderTest& operator=(const MiniportUnderTest&) = delete;

    NTSTATUS initStatus() const;
    LinkAnswers& answers();
    std::vector<Sent> takeSent();

    // The miniport's interface query for iid (the answer released again).
    NTSTATUS query(const GUID& iid);
    const PCFILTER_DESCRIPTOR* description();
    // The miniport as Port Class holds it: a property request's MajorTarget.
    PUNKNOWN unknown() const;
    // The channel configuration the DAC node's property recorded.
    ULONG speakerMask() const;
    USHORT speakerChannels() const;
    NTSTATUS intersect(ULONG pin, const KSDATARANGE_AUDIO& client, ULONG outputLength,
                       WaveIntersectionResult* result, ULONG* resultLength);

    // NewStream with a port stream of the probe's; on success the stream is kept under the number
    // answered in *stream, its service group and DMA channel checked and released.
    NTSTATUS newStream(ULONG pin, bool capture, const KSDATAFORMAT* format, int* stream);
    void closeStream(int stream);
    NTSTATUS setFormat(int stream, const KSDATAFORMAT* format);
    NTSTATUS setState(int stream, KSSTATE state);
    KSALLOCATOR_FRAMING framing(int stream);

    void power(DEVICE_POWER_STATE state);
    // usbdriver's notification as the registered callback receives it, at DISPATCH_LEVEL.
    void notify(ULONG capture, ULONG pin);
    // Publishes the stream's service group as a running stream does.
    void publish(int stream);
    int portNotifies() const;

    // ---- a stream's data path ----
    // The stream's port stream hands out the queued client buffers in order, cut into mappings at the
    // 4096-byte pages of their addresses (the caller keeps the bytes alive); none left: GetMapping
    // fails. A buffer completes when all its mappings are given back.
    void queueBuffer(int stream, std::uint8_t* data, size_t bytes);
    ULONG completedBuffers(int stream) const;
    ULONG outstandingMappings(int stream) const; // handed out, not given back, not revoked
    ULONG unmatchedReleases(int stream) const;   // ReleaseMapping with another tag or none out
    // The port's calls into the stream, at DISPATCH_LEVEL.
    void service(int stream);
    void mappingAvailable(int stream);
    // RevokeMappings; the port then reclaims every mapping handed out.
    NTSTATUS revoke(int stream, ULONG* revoked);
    ULONGLONG position(int stream);
    LONGLONG normalize(int stream, LONGLONG bytes);
    // What usbdriver holds of the streams, as the recording link saw the commands: the attached ring
    // of a direction (null once withdrawn), the capture transfer buffer, the channels opened minus
    // closed per direction, and whether the callback of a direction is enabled.
    WdmAudioRingBuffer* ring(ULONG capture) const;
    PVOID captureBuffer() const;
    LONG openChannels(ULONG capture) const;
    bool callbackEnabled(ULONG capture) const;
    // The engine values the streams read through the link's device record.
    void setEngine(const EngineView& view);

private:
    struct State;
    std::unique_ptr<State> state_;
};

// ---- the filters of a started adapter device ---------------------------------------------------
// The filter description of the subdevice called name, or null.
const PCFILTER_DESCRIPTOR* Description(PDEVICE_OBJECT adapterDevice, const char16_t* name);
// The wave filter's DataRangeIntersection on pin for a client range.
NTSTATUS WaveIntersect(PDEVICE_OBJECT adapterDevice, ULONG pin, const KSDATARANGE_AUDIO& client,
                       WaveIntersectionResult* result);
// NewStream on the wave filter's miniport with a port stream of the probe's; the stream stays open
// until CloseWaveStreams. *allocatorFrameSize: the stream's allocator framing.
NTSTATUS OpenWaveStream(PDEVICE_OBJECT adapterDevice, ULONG pin, const KSDATAFORMAT* format,
                        ULONG* allocatorFrameSize = nullptr);
void CloseWaveStreams();
// The wave miniport's power notification.
void WavePower(PDEVICE_OBJECT adapterDevice, DEVICE_POWER_STATE state);

} // namespace wdmprobe
