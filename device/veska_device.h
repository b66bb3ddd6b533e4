// The simulated VESKA-2: its firmware as a model behind the bus seam (sim::UsbDeviceModel). It
// answers the standard, Audio Class and HID requests of its descriptors on endpoint 0 (the HID
// interface's output reports come as SET_REPORT; its answers go out on the interrupt endpoint 0x81),
// keeps the configuration, the alternate setting of every interface and the sampling frequency of each
// streaming endpoint, plays what arrives on endpoint 0x03 and captures into endpoint 0x82 at its own
// rate, once per 1 ms frame. The bus drives it (one call at a time); tests and the rig observe it,
// choose its analog source and inject faults from any thread. One lock guards all of its state.
// Streaming allocates nothing once the device is made, unless it keeps its records (played audio,
// periods, packet logs: for tests); what it plays can be handed, as it plays, to a PlayedAudioTap.
#pragma once

#include "device/analog_source.h"
#include "device/capture_converter.h"
#include "device/hid_panel.h"
#include "device/playback_converter.h"
#include "device/played_audio_tap.h"
#include "device/veska_descriptors.h"
#include "platform/sim/usb_device.h"

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vdev {

struct DeviceOptions {
    DescriptorLayout layout;
    std::vector<std::uint32_t> acceptedRates = {44100, 48000, 96000}; // SET_CUR of others stalls
    std::uint32_t powerOnRate = 44100;                                // Hz, both endpoints
    std::uint32_t playbackStartMs = 2; // audio queued before the DAC starts, ms
    std::uint32_t playbackFifoFrames = 96000;
    // A stream's edges: from its interface's streaming alternate to its first packet (the host starting
    // its transfers), and from its last packet to the idle alternate (the host stopping them). Edges up
    // to this long are the stream's start and stop, and their underruns and overruns are counted apart;
    // ms.
    std::uint32_t edgeWindowMs = 100;
    // Keep the played audio, the played and capture periods and the packet logs (they grow with the
    // streamed time); off, the device only counts.
    bool keepRecords = true;
};

// One control transfer as the device saw it.
struct ControlRecord {
    std::uint64_t frame;
    sim::SetupPacket setup;
    std::vector<std::uint8_t> data; // host-to-device: what was sent; device-to-host: what was answered
    sim::ControlResult result;
};

// One isochronous packet on a streaming endpoint.
struct PacketRecord {
    std::uint64_t frame;
    std::uint32_t bytes; // OUT: bytes sent; IN: bytes answered
    std::uint32_t frames;
    sim::PacketResult status;
};

struct DeviceCounters {
    std::uint64_t playedFrames = 0;    // frames the DAC played while streaming (underruns among them)
    std::uint64_t underruns = 0;       // frames the DAC needed that had not arrived
    std::uint64_t overruns = 0;        // captured frames no IN packet took
    std::uint64_t edgeUnderruns = 0;   // of the underruns, those at streams' starts and stops
    std::uint64_t edgeOverruns = 0;    // of the overruns, those at streams' starts and stops
    std::uint64_t outPackets = 0;      // packets on 0x03, any status
    std::uint64_t inPackets = 0;       // packets on 0x82, any status
    std::uint64_t outFrames = 0;       // audio frames taken from OUT packets
    std::uint64_t inFrames = 0;        // audio frames sent in IN packets
    std::uint64_t partialFrames = 0;   // OUT packets that were not a whole number of frames
    std::uint64_t oversizePackets = 0; // OUT packets longer than the endpoint's wMaxPacketSize
    std::uint64_t playbackFifoDrops = 0;
    std::uint64_t refusedPackets = 0; // packets for an endpoint without bandwidth (alternate 0)
    std::uint64_t notRespondingPackets = 0;
    std::uint64_t controlRequests = 0;
    std::uint64_t stalls = 0;
    std::uint64_t hidReports = 0;
};

// A control request the device answers with a fault instead of its normal answer.
struct RequestFault {
    std::uint8_t bmRequestType = 0;
    std::uint8_t bRequest = 0;
    std::optional<std::uint16_t> wValue; // unset: any
    std::optional<std::uint16_t> wIndex; // unset: any
    sim::ControlResult result = sim::ControlResult::Stall;
    std::uint32_t count = 0; // matching requests to fault; 0: all of them until cleared
};

class VeskaDevice final : public sim::UsbDeviceModel {
public:
    explicit VeskaDevice(DeviceOptions options = {});

    // ---- sim::UsbDeviceModel (the bus) ----
    sim::ControlResult control(const sim::SetupPacket& setup, std::uint8_t* data,
                               std::uint32_t* actual) override;
    void startFrame(std::uint64_t frame) override;
    sim::PacketResult isoOut(std::uint8_t endpoint, const std::uint8_t* data, std::uint32_t length) override;
    sim::PacketResult isoIn(std::uint8_t endpoint, std::uint8_t* data, std::uint32_t maxLength,
                            std::uint32_t* length) override;
    void endFrame(std::uint64_t frame) override;
    bool interruptIn(std::uint8_t endpoint, std::uint8_t* data, std::uint32_t maxLength,
                     std::uint32_t* length) override;
    bool connected() const override;

    // ---- analog side ----
    void setSilentSource();
    void setLoopback(std::uint32_t delayFrames);
    void setSineSource(double hz, double amplitude);
    void setPatternSource(FramePattern pattern);
    void supplyCaptureFrames(std::vector<StereoFrame> frames);

    // ---- faults ----
    void unplug();    // connected() false; every request goes unanswered
    void reconnect(); // back on the bus in its power-on state (unconfigured, power-on rates)
    // From frame `fromFrame` on, packets of `endpoint` (with its direction bit) fail with
    // NotResponding and move no audio.
    void setEndpointNotResponding(std::uint8_t endpoint, std::uint64_t fromFrame);
    void clearEndpointNotResponding(std::uint8_t endpoint);
    void addRequestFault(const RequestFault& fault);
    void clearRequestFaults();
    // The next `count` GET_DESCRIPTOR answers come `bytesShort` bytes short.
    void shortenDescriptorAnswers(std::uint32_t count, std::uint32_t bytesShort);
    // The next `count` GET_DESCRIPTOR answers carry `typeByte` as bDescriptorType.
    void corruptDescriptorType(std::uint32_t count, std::uint8_t typeByte);
    // GET_CUR of the interface form answers this rate instead of the capture endpoint's; unset: normal.
    void setGetCurAnswer(std::optional<std::uint32_t> rate);

    // ---- observation ----
    const DescriptorSet& descriptors() const { return descriptors_; } // fixed at construction
    std::uint8_t configuration() const;
    std::uint8_t alternate(std::uint8_t interface) const;
    std::uint32_t rate(std::uint8_t endpoint) const; // Hz, of 0x03 or 0x82
    bool playbackRunning() const;                    // the DAC is consuming the FIFO
    DeviceCounters counters() const;
    std::vector<ControlRecord> controlLog() const;
    std::vector<PacketRecord> packetLog(std::uint8_t endpoint) const;
    // Hands every frame the DAC plays from now on to tap (null: none); the tap must outlive its use.
    void setPlayedTap(PlayedAudioTap* tap);
    // The records (DeviceOptions::keepRecords): empty when not kept.
    std::vector<StereoFrame> playedAudio() const; // everything the DAC played while streaming
    std::vector<PlayedPeriod> playedPeriods() const;
    std::vector<CapturePeriod> capturePeriods() const;
    void clearPlayedAudio();
    // The played audio as a stereo PCM WAV file of 24 or 32 bits at the last playback rate.
    bool writePlayedWav(const std::string& path, std::uint32_t bits) const;
    std::optional<std::uint8_t> hidRegister(std::uint8_t reg) const;
    std::vector<HidRegisterWrite> hidWrites() const;
    std::vector<std::vector<std::uint8_t>> hidReports() const; // output reports as they came, no id byte
    std::size_t hidAnswersWaiting() const;

private:
    struct Answer {
        bool ok;
        std::uint32_t actual;
    };
    using Handler = Answer (VeskaDevice::*)(const sim::SetupPacket&, std::uint8_t*);
    struct Route {
        std::uint8_t bmRequestType;
        std::uint8_t bRequest;
        Handler handler;
    };
    static const Route kRoutes[];

    // Request handlers (control_requests.cpp); called with mutex_ held.
    Answer getStatus(const sim::SetupPacket& s, std::uint8_t* data);
    Answer clearFeature(const sim::SetupPacket& s, std::uint8_t* data);
    Answer setAddress(const sim::SetupPacket& s, std::uint8_t* data);
    Answer getDescriptor(const sim::SetupPacket& s, std::uint8_t* data);
    Answer getConfiguration(const sim::SetupPacket& s, std::uint8_t* data);
    Answer setConfiguration(const sim::SetupPacket& s, std::uint8_t* data);
    Answer getInterface(const sim::SetupPacket& s, std::uint8_t* data);
    Answer setInterface(const sim::SetupPacket& s, std::uint8_t* data);
    Answer setEndpointRate(const sim::SetupPacket& s, std::uint8_t* data);
    Answer getEndpointRate(const sim::SetupPacket& s, std::uint8_t* data);
    Answer getInterfaceRate(const sim::SetupPacket& s, std::uint8_t* data);
    Answer hidSetIdle(const sim::SetupPacket& s, std::uint8_t* data);
    Answer hidSetReport(const sim::SetupPacket& s, std::uint8_t* data);

    // Helpers; called with mutex_ held.
    const std::vector<std::uint8_t>* descriptorFor(const sim::SetupPacket& s) const;
    const AlternateInfo* currentAlternate(std::uint8_t interface) const;
    void selectAlternate(std::uint8_t interface, std::uint8_t alternate);
    void powerOnState();
    void updateStreamCounters(); // from the converters
    bool notResponding(std::uint8_t endpoint) const;
    // Whether a packet on `endpoint` moves audio this frame (success) or the status it fails with;
    // *alt receives the interface's current alternate.
    sim::PacketResult admitPacket(std::uint8_t endpoint, std::uint8_t streamEndpoint, std::uint8_t interface,
                                  const AlternateInfo** alt);
    std::optional<sim::ControlResult> injectedFault(const sim::SetupPacket& s);
    std::uint32_t* rateOf(std::uint8_t endpoint);

    const DeviceOptions options_;
    const DescriptorSet descriptors_;

    mutable std::mutex mutex_; // guards every member below
    bool connected_ = true;
    std::uint64_t frame_ = 0; // current USB frame
    std::uint8_t configuration_ = 0;
    std::map<std::uint8_t, std::uint8_t> alternates_; // interface -> alternate setting
    std::uint32_t playbackRate_;
    std::uint32_t captureRate_;
    PlaybackConverter playback_;
    CaptureConverter capture_;
    AnalogSource analog_;
    HidRegisterFile hid_;
    DeviceCounters counters_;
    std::vector<ControlRecord> controlLog_;
    std::vector<PacketRecord> outLog_;
    std::vector<PacketRecord> inLog_;
    PlayedAudioTap* playedTap_ = nullptr;
    // Room for one packet's or one millisecond's frames, allocated at construction.
    std::vector<StereoFrame> scratchPacket_;
    std::vector<StereoFrame> scratchDac_;
    std::vector<StereoFrame> scratchAdc_;
    // Faults.
    std::map<std::uint8_t, std::uint64_t> notRespondingFrom_; // endpoint -> first failing frame
    std::vector<RequestFault> requestFaults_;
    std::uint32_t shortAnswers_ = 0;
    std::uint32_t shortBy_ = 0;
    std::uint32_t wrongTypeAnswers_ = 0;
    std::uint8_t wrongType_ = 0;
    std::optional<std::uint32_t> getCurAnswer_;
};

} // namespace vdev
