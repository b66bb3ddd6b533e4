// The ASIO request path ("asio-requests"): a user-mode host process that streams through usbdriver's
// ASIO road with CDriverLink, the way the ASIO driver does for its host, without the driver: a test of
// the request protocol on its own. At start it checks the interface, reads and
// writes back the configuration, attaches the status block (2/14), maps the sample memory (2/5),
// registers both halves of two input and two output buffers in it (2/3), registers its period event
// (2/1) and opens the ASIO channels (2/7). Each period the driver sets the event; the host then takes
// the input half the status block names, fills the same half of its outputs with the next period of
// the test signal and reports it ready (2/10). On the simulated clock the rig runs the host's calls on
// its own thread with the host process current, polling the event after every millisecond (so that a
// run comes out the same every time); on the real-time clock a buffer thread of the host's waits on the
// event and answers each period at once, at a real-time priority where the host allows it, as an ASIO
// host's does.
#include "rig/client_path.h"

#include "common/device_status.h"
#include "devicelink/driver_link.h"
#include "platform/sim/process.h"
#include "platform/win32/windows.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <sched.h>
#include <string>
#include <thread>
#include <vector>

namespace rig {
namespace {

constexpr ULONG kSampleMemoryBytes = 32768; // one device's share
constexpr ULONG kInput = 1, kOutput = 0;    // directions of 2/3
constexpr ULONG kBothChannels = 3;          // bits of the two channels in 2/7
constexpr DWORD kBufferThreadPollMs = 5;    // the buffer thread looks for its stop this often
constexpr int kBufferThreadPriority = 50;   // SCHED_FIFO, below the machine's clock and DPCs

class AsioPath final : public ClientPath {
public:
    explicit AsioPath(bool realtime)
        : realtime_(realtime), process_(sim::process::create("veska-rig asio host")) {}
    ~AsioPath() override { close(); }

    std::string name() const override { return "asio-requests"; }
    void deviceReady() override {
        std::string error;
        open(&error); // a failure shows again when the path starts
    }
    NTSTATUS setRate(std::uint32_t rate) override;
    bool start(SignalStream* signal, std::string* error) override;
    void pump(bool steady) override;
    void beforeSleep() override;
    void afterResume() override {}
    // The host sees its requests fail and closes: its process exits, so that usbdriver's cleanup
    // withdraws its views, sample memory and channels.
    std::string deviceGone(bool* stillAnswered) override;
    void stop() override;
    RoundTripRoad road() const override { return RoundTripRoad::Asio; }

private:
    bool open(std::string* error);
    void period();
    void close();
    void bufferThread();
    void stopBufferThread();
    // A buffer half in the sample memory: entry 0, 1 the inputs, 2, 3 the outputs.
    std::int32_t* half(unsigned entry, unsigned h) const {
        return static_cast<std::int32_t*>(memory_) + entry * 2 * size_ + h * size_;
    }

    const bool realtime_;
    PEPROCESS process_ = nullptr;
    CDriverLink link_{};
    bool opened_ = false;
    bool streaming_ = false;
    bool gone_ = false;
    ULONGLONG key_ = 0;
    void* view_ = nullptr;
    void* memory_ = nullptr;
    HANDLE event_ = nullptr;
    ULONG size_ = 0;
    std::uint64_t periods_ = 0;
    std::vector<std::int32_t> frames_;
    SignalStream* signal_ = nullptr;
    // The real-time clock's buffer thread; signalLock_ guards signal_'s use between it and the rig.
    std::thread buffer_;
    std::atomic<bool> stopBuffer_{false};
    std::atomic<bool> steady_{false};
    std::mutex signalLock_;
};

bool AsioPath::open(std::string* error) {
    if (opened_)
        return true;
    if (process_ == nullptr) {
        *error = "no host process";
        return false;
    }
    sim::process::ScopedCurrent in(process_);
    link_.reset();
    if (link_.open() < 1) {
        *error = "no control interface answered";
        return false;
    }
    // The device the rig measures is the first one plugged: its interface was discovered first, and
    // devices count from the last one discovered. (With a second device plugged the ASIO driver itself
    // would take that one, device 0.)
    link_.select(link_.count - 1);
    opened_ = link_.checkInterface(1, 0) != FALSE;
    if (!opened_)
        *error = "the interface check (1/1) failed";
    return opened_;
}

NTSTATUS AsioPath::setRate(std::uint32_t rate) {
    std::string error;
    if (!open(&error))
        return STATUS_UNSUCCESSFUL;
    sim::process::ScopedCurrent in(process_);
    return link_.setSampleRate(rate) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

bool AsioPath::start(SignalStream* signal, std::string* error) {
    if (!open(error))
        return false;
    sim::process::ScopedCurrent in(process_);
    DeviceConfig config{};
    if (!link_.readConfig(&config) || !link_.writeConfig(&config)) {
        *error = "the configuration read and write (3/1, 3/2) failed";
        return false;
    }
    size_ = link_.getBufferSize();
    link_.attachStatusBlock(1, &key_, &view_);
    if (view_ == nullptr || size_ == 0) {
        *error = "no status block (2/14) or no buffer size (3/5)";
        return false;
    }
    // The driver writes the block's address into a variable of the host's own memory (its stack here).
    void* memory = nullptr;
    const BOOL mapped = link_.mapSampleMemory(&memory, kSampleMemoryBytes, &key_);
    memory_ = memory;
    if (!mapped || memory_ == nullptr) {
        *error = "the sample memory (2/5) was refused";
        return false;
    }
    for (unsigned entry = 0; entry < 4; ++entry)
        for (unsigned h = 0; h < 2; ++h)
            if (!link_.setChannelAddress(entry < 2 ? kInput : kOutput, entry & 1, h, half(entry, h), &key_)) {
                *error = "a channel buffer (2/3) was refused";
                return false;
            }
    event_ = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (event_ == nullptr || !link_.setNotifyEvent(event_)) {
        *error = "the period event (2/1) was refused";
        return false;
    }
    signal_ = signal;
    frames_.resize(2 * size_);
    link_.setStreamState(kBothChannels, kBothChannels, 1);
    streaming_ = link_.queryInUse() != 0;
    if (!streaming_)
        *error = "the ASIO channels (2/7) did not open";
    else if (realtime_)
        buffer_ = std::thread([this] { bufferThread(); });
    return streaming_;
}

void AsioPath::bufferThread() {
    sched_param param{};
    param.sched_priority = kBufferThreadPriority;
    pthread_setschedparam(pthread_self(), SCHED_FIFO, &param); // else it runs at its normal priority
    sim::process::ScopedCurrent in(process_);
    while (!stopBuffer_.load(std::memory_order_acquire)) {
        if (WaitForSingleObject(event_, kBufferThreadPollMs) != WAIT_OBJECT_0)
            continue;
        std::lock_guard lock(signalLock_);
        period();
        signal_->measure(signal_->rendered(), steady_.load(std::memory_order_acquire));
    }
}

void AsioPath::stopBufferThread() {
    if (!buffer_.joinable())
        return;
    stopBuffer_.store(true, std::memory_order_release);
    buffer_.join();
}

// One period, as a host's buffer switch does it.
void AsioPath::period() {
    const auto* status = static_cast<const DeviceStatusBlock*>(view_);
    const ULONG h =
        std::atomic_ref<ULONG>(const_cast<ULONG&>(status->asioHalf)).load(std::memory_order_acquire) & 1;
    const std::int32_t* inL = half(0, h);
    const std::int32_t* inR = half(1, h);
    for (ULONG i = 0; i < size_; ++i) {
        frames_[2 * i] = inL[i];
        frames_[2 * i + 1] = inR[i];
    }
    signal_->captured(frames_.data(), size_);
    signal_->render(frames_.data(), size_);
    std::int32_t* outL = half(2, h);
    std::int32_t* outR = half(3, h);
    for (ULONG i = 0; i < size_; ++i) {
        outL[i] = frames_[2 * i];
        outR[i] = frames_[2 * i + 1];
    }
    link_.signalOutputReady(h, 1);
    ++periods_;
}

void AsioPath::pump(bool steady) {
    steady_.store(steady, std::memory_order_release);
    if (!streaming_ || gone_ || realtime_)
        return;
    sim::process::ScopedCurrent in(process_);
    while (WaitForSingleObject(event_, 0) == WAIT_OBJECT_0)
        period();
    // What went out is in the driver's ring at once: the output-ready request copies it there.
    signal_->measure(signal_->rendered(), steady);
}

void AsioPath::beforeSleep() {
    std::lock_guard lock(signalLock_);
    if (streaming_ && !gone_)
        signal_->expectBreak();
}

void AsioPath::stop() {
    if (!streaming_ || gone_)
        return;
    stopBufferThread();
    sim::process::ScopedCurrent in(process_);
    link_.setStreamState(kBothChannels, kBothChannels, 0);
    streaming_ = false;
}

std::string AsioPath::deviceGone(bool* stillAnswered) {
    if (process_ == nullptr || !opened_) {
        gone_ = true;
        close();
        return {};
    }
    std::string seen;
    {
        sim::process::ScopedCurrent in(process_);
        // Its next request: the in-use query a host's buffer switch or control panel makes.
        SetLastError(ERROR_SUCCESS);
        const BOOL answered = link_.checkInterface(1, 0);
        *stillAnswered = answered != FALSE;
        seen = answered ? "its interface check (1/1) still answered"
                        : "its interface check (1/1) failed with error " + std::to_string(GetLastError());
    }
    gone_ = true;
    close();
    return seen + ", then it closed its handle";
}

void AsioPath::close() {
    stopBufferThread();
    if (process_ == nullptr)
        return;
    if (!gone_ && opened_) {
        sim::process::ScopedCurrent in(process_);
        if (streaming_)
            link_.setStreamState(kBothChannels, kBothChannels, 0);
        if (event_ != nullptr)
            link_.setNotifyEvent(nullptr);
        for (unsigned entry = 0; memory_ != nullptr && entry < 4; ++entry)
            for (unsigned h = 0; h < 2; ++h)
                link_.setChannelAddress(entry < 2 ? kInput : kOutput, entry & 1, h, nullptr, &key_);
        if (memory_ != nullptr) {
            void* memory = memory_;
            link_.mapSampleMemory(&memory, 0, &key_);
        }
        if (view_ != nullptr)
            link_.attachStatusBlock(0, &key_, &view_);
        link_.closeAll();
    }
    if (event_ != nullptr) {
        sim::process::ScopedCurrent in(process_);
        CloseHandle(event_);
    }
    // Exiting closes what is still open (after a removal: the device handle), so cleanup runs.
    if (!sim::process::exited(process_))
        sim::process::exitProcess(process_);
    process_ = nullptr;
    event_ = nullptr;
    view_ = nullptr;
    memory_ = nullptr;
    streaming_ = opened_ = false;
}

} // namespace

std::unique_ptr<ClientPath> makeAsioRequestPath(bool realtime) {
    return std::make_unique<AsioPath>(realtime);
}

} // namespace rig
