// The kernel-link client path: the client driver loaded on usbdriver's child drives the kernel link as
// the audio adapter does (its render and capture rings attached, its buffers and notifications
// registered, the streams started through the link), and the rig feeds its render ring and empties
// its capture ring from the simulation side, once per millisecond.
#include "rig/client_path.h"

#include "platform/sim/pnp.h"
#include "rig/simulated_pc.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "rig/link_client/link_client.h"

namespace rig {
namespace {

class KernelLinkPath final : public ClientPath {
public:
    KernelLinkPath(SimulatedPc& pc, unsigned port) : pc_(pc), port_(port) {}

    std::string name() const override { return "kernel-link"; }
    NTSTATUS setRate(std::uint32_t rate) override;
    bool start(SignalStream* signal, std::string* error) override;
    void pump(bool steady) override;
    void beforeSleep() override;
    void afterResume() override;
    void deviceReady() override {}
    // The link client is a driver on the device's own stack: the removal takes it away with the device.
    std::string deviceGone(bool*) override {
        gone_ = true;
        return {};
    }
    void stop() override;
    RoundTripRoad road() const override { return RoundTripRoad::KernelLink; }

private:
    SimulatedPc& pc_;
    const unsigned port_;
    bool gone_ = false;
    bool running_ = false;
    std::optional<unsigned> client_;
    std::uint32_t rate_ = 0;
    std::uint64_t written_ = 0; // frames the render ring took
    std::vector<std::int32_t> scratch_;
    SignalStream* signal_ = nullptr;

    std::optional<unsigned> client() const; // the link client on our device's child
    void topUp();
    void drain();
};

// Frames the renderer keeps queued in the render ring: 20 ms, at least 512.
std::size_t QueueFrames(std::uint32_t rate) {
    return std::max<std::size_t>(512, rate / 50);
}

std::optional<unsigned> KernelLinkPath::client() const {
    const std::string child = pc_.childPath(port_);
    for (unsigned c = 0; !child.empty() && c < 8; ++c)
        if (linkclient::exists(c) && sim::pnp::instancePathOf(linkclient::deviceObject(c)) == child)
            return c;
    return std::nullopt;
}

NTSTATUS KernelLinkPath::setRate(std::uint32_t rate) {
    const std::optional<unsigned> c = client();
    if (!c)
        return STATUS_UNSUCCESSFUL;
    linkclient::setFormat(*c, rate, 24);
    return linkclient::sampleRate(*c) == rate ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

bool KernelLinkPath::start(SignalStream* signal, std::string* error) {
    client_ = client();
    if (!client_) {
        *error = "no kernel-link client on the child of port " + std::to_string(port_);
        return false;
    }
    if (linkclient::queryStatus(*client_) != STATUS_SUCCESS) {
        *error = "the client's link query failed";
        return false;
    }
    rate_ = linkclient::sampleRate(*client_);
    signal_ = signal;
    // Capture first, so that the first frame of the signal finds it running.
    if (!linkclient::start(*client_, linkclient::Direction::Capture) ||
        !linkclient::start(*client_, linkclient::Direction::Render)) {
        *error = "the client could not start its streams";
        return false;
    }
    running_ = true;
    topUp();
    return true;
}

void KernelLinkPath::topUp() {
    const std::size_t free = linkclient::renderFree(*client_);
    const std::size_t fill = (linkclient::kRingSamples - free) / linkclient::kChannels;
    const std::size_t want = QueueFrames(rate_);
    if (fill >= want)
        return;
    const auto frames = static_cast<std::uint32_t>(want - fill);
    scratch_.resize(2 * frames);
    signal_->render(scratch_.data(), frames);
    written_ += linkclient::writeRender(*client_, scratch_.data(), scratch_.size()) / linkclient::kChannels;
}

void KernelLinkPath::drain() {
    scratch_.resize(linkclient::kRingSamples);
    std::size_t got;
    while ((got = linkclient::readCapture(*client_, scratch_.data(), scratch_.size())) > 0)
        signal_->captured(scratch_.data(), static_cast<std::uint32_t>(got / linkclient::kChannels));
}

void KernelLinkPath::pump(bool steady) {
    if (!running_ || gone_)
        return;
    drain();
    const std::size_t fill =
        (linkclient::kRingSamples - linkclient::renderFree(*client_)) / linkclient::kChannels;
    signal_->measure(written_ - fill, steady);
    topUp();
}

void KernelLinkPath::beforeSleep() {
    // The client stops all streaming at D3 and opens its channels again at D0: what was in flight
    // then is dropped once.
    if (running_ && !gone_) {
        drain();
        signal_->expectBreak();
    }
}

void KernelLinkPath::afterResume() {}

void KernelLinkPath::stop() {
    if (!running_ || gone_)
        return;
    drain();
    linkclient::stop(*client_, linkclient::Direction::Render);
    linkclient::stop(*client_, linkclient::Direction::Capture);
    running_ = false;
}

} // namespace

std::unique_ptr<ClientPath> makeKernelLinkPath(SimulatedPc& pc, unsigned port) {
    return std::make_unique<KernelLinkPath>(pc, port);
}

} // namespace rig
