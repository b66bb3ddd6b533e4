// The VESKA-2's streaming side and its control surface for tests and the rig. The bus runs every
// 1 ms frame as startFrame, the isochronous packets of the frame (isoOut on 0x03, isoIn on 0x82), then
// endFrame. At endFrame the DAC plays this millisecond from its FIFO, the analog side takes the DAC's
// output, and the ADC samples this millisecond for the IN packets of the next frame; what the last
// frame's IN packets left behind is counted as overrun first. Requests on endpoint 0 are answered in
// control_requests.cpp.
#include "device/veska_device.h"

#include "device/usb_codes.h"
#include "device/wav_file.h"
#include "platform/usb/urb.h"

#include <algorithm>

namespace vdev {

namespace {

// Sets the length of scratchDac_ and scratchAdc_. endFrame clamps its frame counts to the same
// number, so even an unusually high powerOnRate cannot run past the buffers.
constexpr std::uint32_t kMostFramesPerMs = 1024; // well above the 96 of the highest rate

// The most frames one packet of any streaming alternate carries.
std::size_t MostPacketFrames(const DescriptorSet& d) {
    // With the default layout the candidates are 392 / 4 = 98, 300 / 6 = 50, 388 / 4 = 97 and 582
    // / 6 = 97 frames, so the result is 98. Alternates with bytesPerSample 0 are skipped, as they
    // carry no audio frames to divide by.
    std::size_t most = 0;
    for (const AlternateInfo& a : d.alternates) {
        for (const EndpointInfo& e : a.endpoints) {
            if (a.bytesPerSample != 0) {
                most = std::max<std::size_t>(most, e.maxPacket / frameBytes(a.bytesPerSample));
            }
        }
    }
    return most;
}

} // namespace

// The initializers read options_ and not the parameter, which has been moved from by then. They
// also rely on the declaration order in the class: options_ comes before descriptors_, and both
// come before the converters and scratch buffers that are sized from them.
VeskaDevice::VeskaDevice(DeviceOptions options)
    : options_(std::move(options)), descriptors_(buildVeskaDescriptors(options_.layout)),
      playbackRate_(options_.powerOnRate), captureRate_(options_.powerOnRate),
      playback_(options_.playbackStartMs, options_.playbackFifoFrames, options_.edgeWindowMs,
                options_.keepRecords),
      capture_(options_.edgeWindowMs, options_.keepRecords), hid_(options_.layout.hidReportBytes),
      scratchPacket_(MostPacketFrames(descriptors_)), scratchDac_(kMostFramesPerMs),
      scratchAdc_(kMostFramesPerMs) {
    powerOnState();
}

// Runs with mutex_ held, except in the constructor, where no other thread can know the object yet.
// It resets the configuration, alternates, rates and streams; the logs, the injected faults and
// the analog source are left as they are.
void VeskaDevice::powerOnState() {
    configuration_ = 0;
    alternates_.clear();
    // An interface with several alternates comes up several times here and simply gets the same 0
    // again, so the map ends with one entry per interface.
    for (const AlternateInfo& a : descriptors_.alternates) {
        alternates_[a.interface] = 0;
    }
    playbackRate_ = options_.powerOnRate;
    captureRate_ = options_.powerOnRate;
    playback_.stop();
    capture_.stop();
    // Comes after both stops so that anything they change in the converters' totals reaches
    // counters_.
    updateStreamCounters();
}

// These six are overwritten with the converters' own running totals, never added up here. The
// packet and frame counts, by contrast, are incremented directly in isoOut, isoIn and admitPacket.
void VeskaDevice::updateStreamCounters() {
    counters_.playedFrames = playback_.playedFrames();
    counters_.underruns = playback_.underruns();
    counters_.edgeUnderruns = playback_.edgeUnderruns();
    counters_.overruns = capture_.overruns();
    counters_.edgeOverruns = capture_.edgeOverruns();
    counters_.playbackFifoDrops = playback_.droppedFrames();
}

// Null while the device is unconfigured, for an interface it does not have, and for an alternate
// number its descriptors lack. The configuration check is needed because alternates_ keeps its
// entries, all 0, even in the power-on state.
const AlternateInfo* VeskaDevice::currentAlternate(std::uint8_t interface) const {
    const AlternateInfo* alt = nullptr;
    const auto it = alternates_.find(interface);
    if (configuration_ != 0 && it != alternates_.end()) {
        alt = descriptors_.find(interface, it->second);
    }
    return alt;
}

// The number is stored as given, without a look at the descriptors. Going from one streaming
// alternate straight to another, such as 1 to 2, calls start() again with no stop() between.
void VeskaDevice::selectAlternate(std::uint8_t interface, std::uint8_t alternate) {
    alternates_[interface] = alternate;
    const bool streaming = alternate != 0;
    if (interface == kPlaybackInterface) {
        if (streaming) {
            playback_.start();
        } else {
            playback_.stop();
        }
    } else if (interface == kCaptureInterface) {
        if (streaming) {
            capture_.start();
        } else {
            capture_.stop();
        }
    }
    updateStreamCounters();
}

// Returns a pointer into the device so that one lookup serves both reading and setting a rate;
// null for any other endpoint. The pointer may be used only while mutex_ is held.
std::uint32_t* VeskaDevice::rateOf(std::uint8_t endpoint) {
    std::uint32_t* rate = nullptr;
    if (endpoint == kPlaybackEndpoint) {
        rate = &playbackRate_;
    } else if (endpoint == kCaptureEndpoint) {
        rate = &captureRate_;
    }
    return rate;
}

// The bound is inclusive: with an entry of 500, frame 499 still works and frame 500 and later ones
// fail until the entry is erased. The comparison uses the frame number last given to startFrame.
bool VeskaDevice::notResponding(std::uint8_t endpoint) const {
    const auto it = notRespondingFrom_.find(endpoint);
    return it != notRespondingFrom_.end() && frame_ >= it->second;
}

sim::PacketResult VeskaDevice::admitPacket(std::uint8_t endpoint, std::uint8_t streamEndpoint,
                                           std::uint8_t interface, const AlternateInfo** alt) {
    sim::PacketResult status = sim::PacketResult::Ok;
    *alt = currentAlternate(interface);
    // The order of these checks decides the status. A packet for the wrong endpoint is refused
    // without being counted. The connection is checked before the alternate because unplug() also
    // clears the configuration: tested the other way round, an unplugged device would answer
    // Refused instead of NotResponding.
    if (endpoint != streamEndpoint) {
        status = sim::PacketResult::Refused;
    } else if (!connected_ || notResponding(streamEndpoint)) {
        status = sim::PacketResult::NotResponding;
        ++counters_.notRespondingPackets;
    } else if (*alt == nullptr || (*alt)->endpoints.empty()) {
        status = sim::PacketResult::Refused;
        ++counters_.refusedPackets;
    }
    return status;
}

// ---- the bus ---------------------------------------------------------------------------------------

void VeskaDevice::startFrame(std::uint64_t frame) {
    std::lock_guard lock(mutex_);
    frame_ = frame;
}

sim::PacketResult VeskaDevice::isoOut(std::uint8_t endpoint, const std::uint8_t* data, std::uint32_t length) {
    std::lock_guard lock(mutex_);
    std::uint32_t frames = 0;
    const AlternateInfo* alt = nullptr;
    const sim::PacketResult status = admitPacket(endpoint, kPlaybackEndpoint, kPlaybackInterface, &alt);
    if (status == sim::PacketResult::Ok) {
        // Ok from admitPacket guarantees that alt is set and has at least one endpoint, which the
        // front() below depends on.
        const std::uint32_t fb = frameBytes(alt->bytesPerSample);
        const std::uint32_t maxPacket = alt->endpoints.front().maxPacket;
        // The odd bytes at the end are dropped by the division below: 386 bytes of 16-bit audio
        // give 96 frames and lose 2 bytes.
        if (length % fb != 0) {
            ++counters_.partialFrames;
        }
        if (length > maxPacket) {
            ++counters_.oversizePackets;
        }
        // An oversize packet is cut, not rejected: 400 bytes against a maximum of 388 give 97
        // frames, and the last 3 are lost. The outer minimum keeps the count within
        // scratchPacket_.
        frames = std::min<std::uint32_t>(std::min(length, maxPacket) / fb,
                                         static_cast<std::uint32_t>(scratchPacket_.size()));
        unpackFrames(data, frames, alt->bytesPerSample, scratchPacket_.data());
        playback_.receive(scratchPacket_.data(), frames);
        counters_.outFrames += frames;
    }
    // Packets that failed are counted and logged too, with the length that was sent and 0 frames.
    if (endpoint == kPlaybackEndpoint) {
        ++counters_.outPackets;
        if (options_.keepRecords) {
            outLog_.push_back({frame_, length, frames, status});
        }
    }
    return status;
}

sim::PacketResult VeskaDevice::isoIn(std::uint8_t endpoint, std::uint8_t* data, std::uint32_t maxLength,
                                     std::uint32_t* length) {
    std::lock_guard lock(mutex_);
    std::uint32_t frames = 0;
    std::uint32_t bytes = 0;
    const AlternateInfo* alt = nullptr;
    const sim::PacketResult status = admitPacket(endpoint, kCaptureEndpoint, kCaptureInterface, &alt);
    if (status == sim::PacketResult::Ok) {
        const std::uint32_t fb = frameBytes(alt->bytesPerSample);
        // Both the caller's buffer and the endpoint's maximum limit the packet. At the default 300
        // bytes for 24-bit capture, 300 / 6 = 50 frames fit, so of the 96 frames that 96 kHz
        // yields each millisecond, 46 cannot go.
        const std::uint32_t room =
            std::min(maxLength, static_cast<std::uint32_t>(alt->endpoints.front().maxPacket));
        // The packet is as long as what take() hands over, so an Ok packet may be shorter than the
        // room. When the packet is not admitted, frames and bytes stay 0 and so does *length.
        frames = capture_.take(scratchPacket_.data(),
                               std::min(room / fb, static_cast<std::uint32_t>(scratchPacket_.size())));
        packFrames(scratchPacket_.data(), frames, alt->bytesPerSample, data);
        bytes = frames * fb;
        counters_.inFrames += frames;
    }
    *length = bytes;
    if (endpoint == kCaptureEndpoint) {
        ++counters_.inPackets;
        if (options_.keepRecords) {
            inLog_.push_back({frame_, bytes, frames, status});
        }
    }
    return status;
}

void VeskaDevice::endFrame(std::uint64_t frame) {
    std::lock_guard lock(mutex_);
    if (connected_) {
        // The two directions have separate rates, so their counts may differ within one frame, for
        // example 48 played and 96 sampled. At 44100 Hz a millisecond is 44.1 frames, which is why
        // the count is worked out from the frame number.
        const std::uint32_t played = std::min(framesInMs(playbackRate_, frame), kMostFramesPerMs);
        const std::uint32_t sampled = std::min(framesInMs(captureRate_, frame), kMostFramesPerMs);
        // play() has to stay on the left of the &&, or the FIFO would not be played when no tap is
        // set. The tap gets only the milliseconds for which play() returns true.
        if (playback_.play(frame, playbackRate_, played, scratchDac_.data()) && playedTap_ != nullptr) {
            playedTap_->put(scratchDac_.data(), played, playbackRate_);
        }
        // The DAC's output goes in before the ADC is sampled, so that a loopback can already draw
        // on this millisecond.
        analog_.dacOutput(scratchDac_.data(), played);
        analog_.adcInput(captureRate_, sampled, scratchAdc_.data());
        capture_.endPeriod(frame, scratchAdc_.data(), sampled);
        updateStreamCounters();
    }
}

bool VeskaDevice::interruptIn(std::uint8_t endpoint, std::uint8_t* data, std::uint32_t maxLength,
                              std::uint32_t* length) {
    std::lock_guard lock(mutex_);
    *length = 0;
    // A layout without the HID interface fails here as well, since currentAlternate finds no
    // interface 0. In all of these cases the waiting answers are left untouched.
    const bool polled = connected_ && endpoint == kHidEndpoint && currentAlternate(kHidInterface) != nullptr;
    return polled && hid_.takeAnswer(data, maxLength, length);
}

bool VeskaDevice::connected() const {
    std::lock_guard lock(mutex_);
    return connected_;
}

// ---- analog side -----------------------------------------------------------------------------------

void VeskaDevice::setSilentSource() {
    // The source setters lock because endFrame uses analog_ on the bus's side; a new source is
    // heard from the next endFrame on.
    std::lock_guard lock(mutex_);
    analog_.setSilence();
}

void VeskaDevice::setLoopback(std::uint32_t delayFrames) {
    std::lock_guard lock(mutex_);
    analog_.setLoopback(delayFrames);
}

void VeskaDevice::setSineSource(double hz, double amplitude) {
    std::lock_guard lock(mutex_);
    analog_.setSine(hz, amplitude);
}

void VeskaDevice::setPatternSource(FramePattern pattern) {
    std::lock_guard lock(mutex_);
    analog_.setPattern(std::move(pattern));
}

void VeskaDevice::supplyCaptureFrames(std::vector<StereoFrame> frames) {
    std::lock_guard lock(mutex_);
    analog_.setSamples(std::move(frames));
}

// ---- faults ----------------------------------------------------------------------------------------

void VeskaDevice::unplug() {
    std::lock_guard lock(mutex_);
    connected_ = false;
    powerOnState();
}

void VeskaDevice::reconnect() {
    std::lock_guard lock(mutex_);
    connected_ = true;
    // This also runs when the device was never unplugged, so reconnect() alone acts as a reset to
    // the power-on state.
    powerOnState();
}

void VeskaDevice::setEndpointNotResponding(std::uint8_t endpoint, std::uint64_t fromFrame) {
    std::lock_guard lock(mutex_);
    // A second call for the same endpoint replaces the first frame number. A number at or below
    // the current frame takes effect at once.
    notRespondingFrom_[endpoint] = fromFrame;
}

void VeskaDevice::clearEndpointNotResponding(std::uint8_t endpoint) {
    std::lock_guard lock(mutex_);
    notRespondingFrom_.erase(endpoint);
}

void VeskaDevice::addRequestFault(const RequestFault& fault) {
    std::lock_guard lock(mutex_);
    requestFaults_.push_back(fault);
}

void VeskaDevice::clearRequestFaults() {
    std::lock_guard lock(mutex_);
    requestFaults_.clear();
}

void VeskaDevice::shortenDescriptorAnswers(std::uint32_t count, std::uint32_t bytesShort) {
    std::lock_guard lock(mutex_);
    // A new call replaces what is left of the previous count; the two are not added.
    shortAnswers_ = count;
    shortBy_ = bytesShort;
}

void VeskaDevice::corruptDescriptorType(std::uint32_t count, std::uint8_t typeByte) {
    std::lock_guard lock(mutex_);
    wrongTypeAnswers_ = count;
    wrongType_ = typeByte;
}

void VeskaDevice::setGetCurAnswer(std::optional<std::uint32_t> rate) {
    std::lock_guard lock(mutex_);
    getCurAnswer_ = rate;
}

// ---- observation -----------------------------------------------------------------------------------

std::uint8_t VeskaDevice::configuration() const {
    std::lock_guard lock(mutex_);
    return configuration_;
}

std::uint8_t VeskaDevice::alternate(std::uint8_t interface) const {
    std::lock_guard lock(mutex_);
    const auto it = alternates_.find(interface);
    // An unknown interface reads as 0, just like an idle one; hasInterface() of the descriptors
    // tells them apart.
    return it == alternates_.end() ? 0 : it->second;
}

std::uint32_t VeskaDevice::rate(std::uint8_t endpoint) const {
    std::lock_guard lock(mutex_);
    // rateOf is not const and cannot be used here. An endpoint other than the two streaming ones
    // gives 0.
    std::uint32_t hz = 0;
    if (endpoint == kPlaybackEndpoint) {
        hz = playbackRate_;
    } else if (endpoint == kCaptureEndpoint) {
        hz = captureRate_;
    }
    return hz;
}

bool VeskaDevice::playbackRunning() const {
    std::lock_guard lock(mutex_);
    return playback_.playing();
}

DeviceCounters VeskaDevice::counters() const {
    std::lock_guard lock(mutex_);
    return counters_;
}

std::vector<ControlRecord> VeskaDevice::controlLog() const {
    std::lock_guard lock(mutex_);
    return controlLog_;
}

std::vector<PacketRecord> VeskaDevice::packetLog(std::uint8_t endpoint) const {
    std::lock_guard lock(mutex_);
    std::vector<PacketRecord> log;
    if (endpoint == kPlaybackEndpoint) {
        log = outLog_;
    } else if (endpoint == kCaptureEndpoint) {
        log = inLog_;
    }
    return log;
}

std::vector<StereoFrame> VeskaDevice::playedAudio() const {
    std::lock_guard lock(mutex_);
    return playback_.played();
}

std::vector<PlayedPeriod> VeskaDevice::playedPeriods() const {
    std::lock_guard lock(mutex_);
    return playback_.periods();
}

std::vector<CapturePeriod> VeskaDevice::capturePeriods() const {
    std::lock_guard lock(mutex_);
    return capture_.periods();
}

void VeskaDevice::clearPlayedAudio() {
    std::lock_guard lock(mutex_);
    playback_.clearPlayed();
}

void VeskaDevice::setPlayedTap(PlayedAudioTap* tap) {
    std::lock_guard lock(mutex_);
    // endFrame calls the tap with mutex_ held, so a tap that calls back into this device would
    // deadlock. The same lock means that once setPlayedTap(nullptr) has returned, no call to the
    // old tap is still running and it may be destroyed.
    playedTap_ = tap;
}

bool VeskaDevice::writePlayedWav(const std::string& path, std::uint32_t bits) const {
    std::lock_guard lock(mutex_);
    const std::vector<PlayedPeriod>& periods = playback_.periods();
    // The file has a single rate: audio played at 44100 and then at 48000 is all labelled 48000.
    // With no periods kept, the current playback rate stands in.
    const std::uint32_t hz = periods.empty() ? playbackRate_ : periods.back().rate;
    // The lock is held while the file is written, so bus calls wait until it is done.
    return writeWavFile(path, playback_.played(), hz, bits);
}

std::optional<std::uint8_t> VeskaDevice::hidRegister(std::uint8_t reg) const {
    std::lock_guard lock(mutex_);
    return hid_.reg(reg);
}

std::vector<HidRegisterWrite> VeskaDevice::hidWrites() const {
    std::lock_guard lock(mutex_);
    return hid_.writes();
}

std::vector<std::vector<std::uint8_t>> VeskaDevice::hidReports() const {
    std::lock_guard lock(mutex_);
    return hid_.reports();
}

std::size_t VeskaDevice::hidAnswersWaiting() const {
    std::lock_guard lock(mutex_);
    return hid_.answersWaiting();
}

} // namespace vdev
