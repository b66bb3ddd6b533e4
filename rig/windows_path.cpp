// The Windows client path: a player program and a recorder program, each in a simulated process of its
// own, stream through wdmdriver's wave filter with the user-mode audio engine (platform/audio), as
// programs on Windows play and record through the system's audio engine in exclusive mode. Each finds
// its endpoint, opens its pin with the path's format (which sets the device's rate), and keeps four
// buffers of 10 ms queued; the player fills each with the next frames of the test signal in the
// format's container, the recorder hands what comes back to the check. Once per millisecond of machine
// time the rig services both in their own processes.
//
// The round trip is measured at the driver, on the kernel-link road of round_trip.h: the frames
// usbdriver has taken from the render ring (the render pin's play position) against those the capture
// ring has received (the capture pin's position), the frames waiting in the recorder's buffers left
// out.
#include "rig/client_path.h"

#include "platform/audio/wave_endpoints.h"
#include "platform/audio/wave_stream_client.h"
#include "platform/sim/process.h"

#include <optional>
#include <string>
#include <vector>

namespace rig {
namespace {

constexpr ULONG kBuffers = 4;
constexpr ULONG kBufferMs = 10;

// Samples in a container of 2, 3 or 4 bytes, from and to 32-bit samples aligned to the top (the
// signal's own form); a narrower container keeps the top bits.
void PackSamples(const std::int32_t* in, std::size_t samples, unsigned bytes, std::uint8_t* out) {
    for (std::size_t s = 0; s < samples; ++s)
        for (unsigned b = 0; b < bytes; ++b)
            *out++ = static_cast<std::uint8_t>(static_cast<std::uint32_t>(in[s]) >> (32 - 8 * bytes + 8 * b));
}
void UnpackSamples(const std::uint8_t* in, std::size_t samples, unsigned bytes, std::int32_t* out) {
    for (std::size_t s = 0; s < samples; ++s) {
        std::uint32_t v = 0;
        for (unsigned b = 0; b < bytes; ++b)
            v |= static_cast<std::uint32_t>(*in++) << (32 - 8 * bytes + 8 * b);
        out[s] = static_cast<std::int32_t>(v);
    }
}

// One program: its process and its stream.
struct Program {
    explicit Program(const char* name) : process(sim::process::create(name)) {}
    PEPROCESS process;
    audio::WaveStreamClient stream;
    DWORD failed = ERROR_SUCCESS;
};

class WindowsPath final : public ClientPath {
public:
    explicit WindowsPath(unsigned bits) : bits_(bits) {}
    ~WindowsPath() override {
        close();
        for (Program* p : {&player_, &recorder_})
            if (p->process != nullptr)
                sim::process::exitProcess(p->process);
    }

    std::string name() const override { return "windows"; }
    void deviceReady() override {}
    NTSTATUS setRate(std::uint32_t rate) override;
    bool start(SignalStream* signal, std::string* error) override;
    void pump(bool steady) override;
    // The audio stack pauses its streams before the system sleeps and runs them again after it
    // resumed.
    void beforeSleep() override;
    void afterResume() override;
    std::string deviceGone(bool* stillAnswered) override;
    void stop() override;
    RoundTripRoad road() const override { return RoundTripRoad::KernelLink; }
    std::uint32_t bitsKept(std::uint32_t wireBits) const override {
        return bits_ < wireBits ? bits_ : wireBits;
    }
    void summarize(PathSummary* s) const override { s->details = details_; }

private:
    audio::WaveFormat formatAt(std::uint32_t rate) const;
    // Opens both programs' streams at the rate (nothing open on failure).
    bool open(std::uint32_t rate, std::string* error);
    void render(std::uint8_t* data, ULONG bytes);
    void capture(const std::uint8_t* data, ULONG bytes);
    std::uint64_t positionFrames(Program& program);
    void recordDetails(); // the report's own lines, while the streams are still open
    void close();

    const unsigned bits_;
    Program player_{"veska-rig player"};
    Program recorder_{"veska-rig recorder"};
    bool running_ = false;
    bool gone_ = false;
    SignalStream* signal_ = nullptr;
    std::uint64_t delivered_ = 0; // frames the recorder received
    std::vector<std::int32_t> scratch_;
    std::vector<IdentityLine> details_; // format, then each program's buffers and position
};

audio::WaveFormat WindowsPath::formatAt(std::uint32_t rate) const {
    // 16 and 24 bits as plain PCM, 32 bits as the extensible form with every bit valid.
    audio::WaveFormat f;
    f.rate = rate;
    f.bits = static_cast<USHORT>(bits_);
    f.extensible = bits_ == 32;
    f.validBits = f.extensible ? f.bits : 0;
    return f;
}

bool WindowsPath::open(std::uint32_t rate, std::string* error) {
    const audio::WaveFormat format = formatAt(rate);
    const ULONG frames = rate * kBufferMs / 1000;
    for (Program* p : {&player_, &recorder_}) {
        if (p->stream.isOpen())
            continue;
        sim::process::ScopedCurrent in(p->process);
        const bool capture = p == &recorder_;
        std::optional<audio::WaveEndpoint> endpoint;
        for (audio::WaveEndpoint& e : audio::FindWaveEndpoints())
            if (e.capture == capture && !endpoint)
                endpoint = std::move(e);
        if (!endpoint) {
            *error = std::string("no wave ") + (capture ? "capture" : "render") + " endpoint";
            close();
            return false;
        }
        audio::WaveStreamClient::Transfer transfer;
        if (capture)
            transfer = [this](std::uint8_t* d, ULONG n) { this->capture(d, n); };
        else
            transfer = [this](std::uint8_t* d, ULONG n) { this->render(d, n); };
        const DWORD e = p->stream.open(*endpoint, format, frames, kBuffers, std::move(transfer));
        if (e != ERROR_SUCCESS) {
            *error = std::string("the ") + (capture ? "recorder" : "player") + " could not open its pin at " +
                     std::to_string(rate) + " Hz, " + std::to_string(bits_) + " bits (error " +
                     std::to_string(e) + ")";
            close();
            return false;
        }
    }
    return true;
}

NTSTATUS WindowsPath::setRate(std::uint32_t rate) {
    std::string error;
    return open(rate, &error) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

bool WindowsPath::start(SignalStream* signal, std::string* error) {
    signal_ = signal;
    if (!player_.stream.isOpen()) {
        // No rate asked for: the rate of the format the render pin proposes (the device's).
        audio::WaveFormat proposed;
        DWORD e = ERROR_NOT_FOUND;
        {
            sim::process::ScopedCurrent in(player_.process);
            for (const audio::WaveEndpoint& endpoint : audio::FindWaveEndpoints())
                if (!endpoint.capture && e == ERROR_NOT_FOUND)
                    e = audio::ProposeFormat(endpoint, 0, 96000, 16, 24, &proposed);
        }
        if (e != ERROR_SUCCESS) {
            *error = "the render pin proposed no format (error " + std::to_string(e) + ")";
            return false;
        }
        if (!open(proposed.rate, error))
            return false;
    }
    // The recorder first, so that the first frame of the signal finds it running.
    for (Program* p : {&recorder_, &player_}) {
        sim::process::ScopedCurrent in(p->process);
        const DWORD e = p->stream.run();
        if (e != ERROR_SUCCESS) {
            *error = std::string("the ") + (p == &player_ ? "player" : "recorder") +
                     " could not run (error " + std::to_string(e) + ")";
            close();
            return false;
        }
    }
    running_ = true;
    return true;
}

void WindowsPath::render(std::uint8_t* data, ULONG bytes) {
    const unsigned sample = bits_ / 8;
    const auto frames = static_cast<std::uint32_t>(bytes / (2 * sample));
    scratch_.resize(2 * frames);
    signal_->render(scratch_.data(), frames);
    PackSamples(scratch_.data(), scratch_.size(), sample, data);
}

void WindowsPath::capture(const std::uint8_t* data, ULONG bytes) {
    const unsigned sample = bits_ / 8;
    const auto frames = static_cast<std::uint32_t>(bytes / (2 * sample));
    scratch_.resize(2 * frames);
    UnpackSamples(data, scratch_.size(), sample, scratch_.data());
    signal_->captured(scratch_.data(), frames);
    delivered_ += frames;
}

std::uint64_t WindowsPath::positionFrames(Program& p) {
    KSAUDIO_POSITION position{};
    sim::process::ScopedCurrent in(p.process);
    if (p.stream.position(&position) != ERROR_SUCCESS)
        return 0;
    return position.PlayOffset / p.stream.format().frameBytes();
}

void WindowsPath::pump(bool steady) {
    if (!running_ || gone_)
        return;
    for (Program* p : {&recorder_, &player_}) {
        if (p->failed != ERROR_SUCCESS)
            continue;
        sim::process::ScopedCurrent in(p->process);
        p->failed = p->stream.service();
    }
    const std::uint64_t taken = positionFrames(player_);
    const std::uint64_t arrived = positionFrames(recorder_);
    // Frames in the recorder's buffers count as come back.
    const std::uint64_t waiting = arrived > delivered_ ? arrived - delivered_ : 0;
    signal_->measure(taken > waiting ? taken - waiting : 0, steady && player_.failed == ERROR_SUCCESS);
}

void WindowsPath::beforeSleep() {
    if (!running_ || gone_)
        return;
    for (Program* p : {&player_, &recorder_}) {
        sim::process::ScopedCurrent in(p->process);
        p->stream.service();
        p->stream.pause();
    }
    signal_->expectBreak();
}

void WindowsPath::afterResume() {
    if (!running_ || gone_)
        return;
    for (Program* p : {&recorder_, &player_}) {
        sim::process::ScopedCurrent in(p->process);
        p->failed = p->stream.run();
    }
}

std::string WindowsPath::deviceGone(bool* stillAnswered) {
    if (gone_ || !player_.stream.isOpen())
        return {};
    gone_ = true;
    std::string seen;
    for (Program* p : {&player_, &recorder_}) {
        sim::process::ScopedCurrent in(p->process);
        KSAUDIO_POSITION position{};
        const DWORD e = p->stream.position(&position);
        if (e == ERROR_SUCCESS)
            *stillAnswered = true;
        seen += std::string(seen.empty() ? "" : "; ") + (p == &player_ ? "player" : "recorder") +
                ": position request " +
                (e == ERROR_SUCCESS ? "answered" : "failed (error " + std::to_string(e) + ")") + ", closed";
    }
    recordDetails();
    close();
    return seen;
}

void WindowsPath::stop() {
    if (!running_ || gone_)
        return;
    for (Program* p : {&recorder_, &player_}) {
        sim::process::ScopedCurrent in(p->process);
        p->stream.service();
    }
    recordDetails();
    for (Program* p : {&player_, &recorder_}) {
        sim::process::ScopedCurrent in(p->process);
        p->stream.stop();
    }
    close();
}

void WindowsPath::recordDetails() {
    const audio::WaveFormat& f = player_.stream.format();
    details_.push_back({"format:", std::to_string(f.rate) + " Hz, " + std::to_string(f.bits) + "-bit " +
                                       (f.extensible ? "extensible" : "PCM") + ", " +
                                       std::to_string(kBuffers) + " buffers of " + std::to_string(kBufferMs) +
                                       " ms per pin"});
    for (Program* p : {&player_, &recorder_}) {
        KSAUDIO_POSITION position{};
        sim::process::ScopedCurrent in(p->process);
        const bool known = p->stream.position(&position) == ERROR_SUCCESS;
        std::string line = std::to_string(p->stream.buffersDone()) + " buffers done";
        if (known)
            line += ", position " + std::to_string(position.PlayOffset) + " of " +
                    std::to_string(position.WriteOffset) + " bytes " + (p == &player_ ? "written" : "queued");
        if (p->failed != ERROR_SUCCESS)
            line += ", a request failed (error " + std::to_string(p->failed) + ")";
        details_.push_back({p == &player_ ? "player:" : "recorder:", line});
    }
}

void WindowsPath::close() {
    running_ = false;
    for (Program* p : {&player_, &recorder_}) {
        if (p->process == nullptr)
            continue;
        sim::process::ScopedCurrent in(p->process);
        p->stream.close();
    }
}

} // namespace

std::unique_ptr<ClientPath> makeWindowsPath(unsigned bits) {
    return std::make_unique<WindowsPath>(bits);
}

} // namespace rig
