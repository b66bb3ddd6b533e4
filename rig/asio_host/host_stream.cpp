// The ASIO test host's streaming run (contract in host_stream.h).
#include "rig/asio_host/host_stream.h"

#include "platform/com/com_runtime.h"
#include "platform/win32/windows.h"
#include "rig/test_signal.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <sstream>

namespace asiohost {
namespace {

// Runs an ASIO driver as a host would and measures the result. The main thread creates the
// buffers, starts the driver and then sleeps on an event, while the driver's buffer callback
// checks the captured frames, renders the next stretch of the test signal and decides when the run
// is over. Reset requests only set a flag and the event, and the main thread carries out the
// restart. The finished figures go into a report that can be written as "key: value" lines and
// read back.
constexpr std::uint64_t kPauseMs = 250;       // the driver's device check: no period for this long
constexpr std::uint64_t kBreakQuietMs = 500;  // after a break, a further one is loss again after this
constexpr std::uint32_t kCaptureBits96k = 16; // what a 96000 Hz capture keeps of a sample
constexpr std::uint32_t kCaptureBits = 24;

// One streaming run of this image at a time: the driver's callbacks are plain functions.
std::mutex g_runLock;

// Borrows the driver, the options and the report, which must all outlive it. The two threads
// signal each other through the atomics and the event; the plain members rely on the main thread
// touching them only while the driver is stopped or before it starts.
class Run {
public:
    Run(IASIO* driver, const StreamOptions& options, StreamReport* report)
        : driver_(driver), options_(options), report_(report) {}
    ~Run() {
        if (wake_ != nullptr)
            CloseHandle(wake_);
    }

    // Streams, then fills the report (the driver's thread has ended with stop by then).
    void stream();

    // The callbacks carry no context argument and use this pointer unchecked, so it must be set
    // before the driver starts and stay set until it has stopped.
    static Run* current;
    static void BufferSwitch(LONG half, ASIOBool) { current->onSwitch(half); }
    static void SampleRateDidChange(ASIOSampleRate) {}
    static LONG AsioMessage(LONG selector, LONG value, void*, double*) {
        return current->onMessage(selector, value);
    }

private:
    void streamUntilDone();
    bool setUp();    // buffers and start; false with the report's error set
    void tearDown(); // stop and dispose
    void finish();   // the figures into the report
    void onSwitch(LONG half);
    LONG onMessage(LONG selector, LONG value);
    std::string driverMessage() const {
        char text[kAsioErrorMessageBytes] = {};
        driver_->getErrorMessage(text);
        return text;
    }

    IASIO* driver_;
    const StreamOptions& options_;
    StreamReport* report_;
    HANDLE wake_ = nullptr; // set by a reset request and by the run's last switch
    std::atomic<bool> resetPending_{false};
    std::atomic<bool> runOver_{false}; // the buffer thread served the run's last switch
    std::atomic<std::uint64_t> resets_{0}, resyncs_{0}, latencyChanges_{0}, bufferSizeChanges_{0};
    ASIOCallbacks callbacks_{BufferSwitch, SampleRateDidChange, AsioMessage, nullptr};
    // createBuffers fills in the buffer pointers of each entry, and onSwitch reads them from here,
    // so the list must not change while the driver runs.
    std::vector<ASIOBufferInfo> infos_;
    int in_[2] = {-1, -1}, out_[2] = {-1, -1}; // entries of channels 0 and 1

    // Buffer thread (and the main thread between runs of it).
    std::optional<rig::LoopbackCheck> check_;
    std::uint64_t switches_ = 0;
    std::optional<std::uint64_t> firstPosition_, lastPosition_, firstNs_, lastNs_, lastSwitchMs_;
    std::uint64_t startMs_ = 0, quietUntilMs_ = 0;
    // True from an announced break until a switch arrives at or after quietUntilMs_; round trips
    // are not measured meanwhile.
    bool breakOpen_ = false;
};

Run* Run::current = nullptr;

// The high word counts units of 2^32: hi 1 and lo 2 give 4294967298.
std::uint64_t Join(ULONG hi, ULONG lo) {
    return (std::uint64_t{hi} << 32) | lo;
}

// Used for the first start and again after every reset, so size, rate and latencies in the report
// are those of the latest setup. On failure it leaves no buffers behind, because its caller
// returns without tearDown.
bool Run::setUp() {
    LONG minimum = 0, maximum = 0, preferred = 0, granularity = 0;
    driver_->getBufferSize(&minimum, &maximum, &preferred, &granularity);
    report_->bufferSize = options_.bufferSize != 0 ? options_.bufferSize : preferred;
    driver_->getSampleRate(&report_->rate);
    driver_->getLatencies(&report_->inputLatency, &report_->outputLatency);
    infos_.clear();
    for (LONG c : options_.inputs)
        infos_.push_back({ASIOTrue, c, {}});
    for (LONG c : options_.outputs)
        infos_.push_back({ASIOFalse, c, {}});
    const ASIOError created = driver_->createBuffers(infos_.data(), static_cast<LONG>(infos_.size()),
                                                     report_->bufferSize, &callbacks_);
    if (created != ASE_OK) {
        report_->error = "createBuffers answered " + ErrorName(created) + ": " + driverMessage();
        return false;
    }
    for (int i = 0; i < 2; ++i)
        in_[i] = out_[i] = -1;
    // Inputs come first in the list. With inputs 0,1 and outputs 0,1 the entries are 0 to 3,
    // giving in_ = {0, 1} and out_ = {2, 3}. Other channels are opened but neither checked nor
    // filled.
    for (std::size_t i = 0; i < infos_.size(); ++i) {
        const LONG c = infos_[i].channelNum;
        if (c == 0 || c == 1)
            (infos_[i].isInput ? in_ : out_)[c] = static_cast<int>(i);
    }
    // Made once and kept across restarts, so its counts cover the whole run; the bit depth follows
    // the rate found at the first setup.
    if (!check_)
        check_.emplace(report_->rate == 96000.0 ? kCaptureBits96k : kCaptureBits, options_.signalBase);
    const ASIOError started = driver_->start();
    if (started != ASE_OK) {
        driver_->disposeBuffers();
        report_->error = "start answered " + ErrorName(started) + ": " + driverMessage();
        return false;
    }
    return true;
}

void Run::tearDown() {
    // Stopping comes first, so that no callback is still using the buffers when they are disposed
    // of.
    driver_->stop();
    driver_->disposeBuffers();
}

void Run::stream() {
    streamUntilDone();
    finish();
}

void Run::finish() {
    StreamReport& r = *report_;
    r.switches = switches_;
    r.resets = resets_;
    r.resyncs = resyncs_;
    r.latencyChanges = latencyChanges_;
    r.bufferSizeChanges = bufferSizeChanges_;
    if (check_) {
        r.capturedSignalFrames = check_->signalFrames();
        r.leadingSilence = check_->leadingSilence();
        r.silentInside = check_->silentInside();
        r.skipped = check_->skipped();
        r.corrupt = check_->corrupt();
        r.expectedBreaks = check_->expectedBreaks();
        r.bitExact = check_->bitExact();
        r.firstFault = check_->firstFault();
    }
    // Rates need two switches and a stamp that moved forward, which also rules out dividing by
    // zero. N switches span N - 1 periods: 101 switches over one second make 100 per second.
    if (switches_ > 1 && lastNs_ && *lastNs_ > *firstNs_) {
        const double seconds = static_cast<double>(*lastNs_ - *firstNs_) / 1e9;
        r.streamedMs = seconds * 1000.0;
        r.switchesPerSecond = static_cast<double>(switches_ - 1) / seconds;
        r.positionPerSecond = static_cast<double>(*lastPosition_ - *firstPosition_) / seconds;
    }
}

void Run::streamUntilDone() {
    // An auto-reset event: a signal given before the main thread waits is kept, and it releases
    // one wait.
    wake_ = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    // The rate is set before setUp, which reads back the rate the driver really uses and picks the
    // check's bit depth from it.
    if (options_.rate != 0 && driver_->setSampleRate(options_.rate) != ASE_OK) {
        report_->error = "setSampleRate refused: " + driverMessage();
        return;
    }
    if (!setUp())
        return;
    report_->streamed = true;
    startMs_ = timeGetTime();
    // The buffer thread ends the run with its last switch, so that a switch due when the time is up is
    // served or not the same way on every run; the main thread's own deadline only ends a run whose
    // periods have stopped.
    const std::uint64_t deadlineMs = options_.runMs + kPauseMs;
    for (;;) {
        const std::uint64_t elapsed = timeGetTime() - startMs_;
        if (runOver_.load() || (options_.switches == 0 && elapsed >= deadlineMs))
            break;
        // A run counted in switches has no deadline and waits for the event alone. For a timed run
        // of 10000 ms the deadline is 10250, so at 4000 ms the wait is at most 6250.
        const DWORD wait = options_.switches != 0 ? INFINITE : static_cast<DWORD>(deadlineMs - elapsed);
        WaitForSingleObject(wake_, wait);
        if (runOver_.load())
            break;
        // The flag is cleared before the restart, so a request arriving during it causes another
        // one. Requests that pile up before this point share one restart, so the resets count can
        // exceed restarts.
        if (resetPending_.exchange(false)) {
            // As hosts do: stop, dispose, initialise again (reading the device anew), start again.
            tearDown();
            if (driver_->init(nullptr) != ASIOTrue) {
                report_->error =
                    "the driver asked for a reset and could not initialise again: " + driverMessage();
                return;
            }
            ++report_->restarts;
            // The break is announced while the driver is stopped and before setUp starts it again,
            // so the first switch after the restart already finds it open.
            check_->expectBreak();
            breakOpen_ = true;
            quietUntilMs_ = timeGetTime() + kBreakQuietMs;
            if (!setUp())
                return;
        }
    }
    // Reached only with buffers created and the driver started; the early returns above have
    // nothing left to stop.
    tearDown();
}

// Serves one period on the driver's thread: first the clocks and breaks, then the captured half,
// then the rendered half. The break state must be settled before the frames are checked, as it
// decides how the check judges a gap.
void Run::onSwitch(LONG half) {
    ASIOSamples position{};
    ASIOTimeStamp stamp{};
    driver_->getSamplePosition(&position, &stamp);
    const std::uint64_t samples = Join(position.hi, position.lo);
    const std::uint64_t ns = Join(stamp.hi, stamp.lo);
    const std::uint64_t nowMs = timeGetTime();
    const auto size = static_cast<std::uint64_t>(report_->bufferSize);
    // The position should advance by one buffer per switch. With size 512, going from 1024 to 2560
    // is 1536 samples or three periods, so two were lost.
    if (lastPosition_ && samples > *lastPosition_ + size)
        report_->lostPeriods += (samples - *lastPosition_) / size - 1;
    // Compares with the previous switch, so it must run before lastSwitchMs_ is updated below.
    // After a switch at 1000 ms, one at 1251 counts as a pause and one at 1250 does not.
    if (lastSwitchMs_ && nowMs > *lastSwitchMs_ + kPauseMs) {
        // The periods stopped (the device slept): what comes back next follows a break.
        ++report_->pauses;
        check_->expectBreak();
        breakOpen_ = true;
        quietUntilMs_ = nowMs + kBreakQuietMs;
    }
    // A new pause or restart moves the quiet time on, so breaks close together count as one open
    // stretch. A pause noticed at 5000 ms is closed by the first switch from 5500 on.
    if (breakOpen_ && nowMs >= quietUntilMs_) {
        check_->endBreak();
        breakOpen_ = false;
    }
    if (!firstPosition_) {
        firstPosition_ = samples;
        firstNs_ = ns;
    }
    lastPosition_ = samples;
    lastNs_ = ns;
    lastSwitchMs_ = nowMs;

    const auto n = static_cast<std::size_t>(size); // frames of each channel's half
    // Gives null for a channel that was not opened; the mask keeps the index to the two halves of
    // a double buffer.
    auto channel = [&](int entry) {
        return entry < 0
                   ? nullptr
                   : static_cast<std::int32_t*>(infos_[static_cast<std::size_t>(entry)].buffers[half & 1]);
    };
    const std::int32_t* inL = channel(in_[0]);
    const std::int32_t* inR = channel(in_[1]);
    // An input that was not opened is checked as silence.
    for (std::size_t i = 0; i < n; ++i)
        check_->frame(inL ? inL[i] : 0, inR ? inR[i] : 0);
    std::int32_t* outL = channel(out_[0]);
    std::int32_t* outR = channel(out_[1]);
    for (std::size_t i = 0; i < n; ++i) {
        std::int32_t l = 0, r = 0;
        // rendered is not reset by a restart, so the signal carries on where it stopped. With base
        // 1000 and 512 frames rendered, i = 3 yields signal frame 1515.
        rig::signalFrame(options_.signalBase + report_->rendered + i, &l, &r);
        if (outL)
            outL[i] = l;
        if (outR)
            outR[i] = r;
    }
    report_->rendered += n;
    const std::optional<std::uint64_t> last = check_->lastIndex();
    // The round trip is what has been rendered but not yet captured: 2048 frames rendered and last
    // index 1535 leave 512 in flight. Switches before the settle time or within a break are left
    // out.
    if (nowMs >= startMs_ + options_.settleMs && !breakOpen_ && last && report_->rendered >= *last + 1) {
        const std::uint64_t inFlight = report_->rendered - (*last + 1);
        report_->roundTripMin = std::min(report_->roundTripMin.value_or(inFlight), inFlight);
        report_->roundTripMax = std::max(report_->roundTripMax.value_or(inFlight), inFlight);
    }
    // Stands for the host's processing time: it holds up this callback and delays outputReady.
    if (options_.workMs != 0)
        Sleep(options_.workMs);
    driver_->outputReady();
    ++switches_;
    const bool lastSwitch =
        options_.switches != 0 ? switches_ >= options_.switches : nowMs >= startMs_ + options_.runMs;
    // The exchange lets only the first switch past the limit signal the end. The flag is set
    // before the event, so the woken main thread sees it.
    if (lastSwitch && !runOver_.exchange(true))
        SetEvent(wake_);
}

// A reset is only noted here, because restarting means stopping the driver and this call comes
// from the driver itself.
LONG Run::onMessage(LONG selector, LONG value) {
    switch (selector) {
    case kAsioSelectorSupported:
        return value == kAsioResetRequest || value == kAsioResyncRequest || value == kAsioLatenciesChanged ||
                       value == kAsioEngineVersion
                   ? 1
                   : 0;
    case kAsioEngineVersion:
        return 2;
    case kAsioResetRequest:
        ++resets_;
        // The flag must be set before the event; otherwise the main thread could wake, find
        // nothing pending and go back to waiting.
        resetPending_ = true;
        SetEvent(wake_);
        return 1;
    case kAsioResyncRequest:
        ++resyncs_;
        return 1;
    case kAsioLatenciesChanged:
        ++latencyChanges_;
        return 1;
    case kAsioBufferSizeChange:
        // Not served on its own: the reset request that comes with it is.
        ++bufferSizeChanges_;
        return 0;
    default:
        return 0;
    }
}

} // namespace

StreamReport Stream(const InstalledDriver& installed, const StreamOptions& options) {
    StreamReport report;
    // Held for the whole run, since a second run would replace Run::current under the first one's
    // callbacks.
    std::lock_guard one(g_runLock);
    report.initialised = WithInitialisedDriver(
        installed,
        [&](IASIO* driver) {
            Run run(driver, options, &report);
            Run::current = &run;
            run.stream();
            Run::current = nullptr;
        },
        &report.error);
    return report;
}

} // namespace asiohost

namespace asiohost {
namespace {

// The report's fields, by key, for both directions.
template <class Visit>
void Fields(StreamReport& r, Visit visit) {
    // The writer and the parser both use this list, so a field added here goes both ways. Keys
    // must be unique and must not contain ": ", and each field's type selects its Text and Read
    // overloads.
    visit("initialised", r.initialised);
    visit("streamed", r.streamed);
    visit("error", r.error);
    visit("buffer size", r.bufferSize);
    visit("rate", r.rate);
    visit("input latency", r.inputLatency);
    visit("output latency", r.outputLatency);
    visit("switches", r.switches);
    visit("lost periods", r.lostPeriods);
    visit("reset requests", r.resets);
    visit("resync requests", r.resyncs);
    visit("latency changes", r.latencyChanges);
    visit("buffer size changes", r.bufferSizeChanges);
    visit("restarts", r.restarts);
    visit("pauses", r.pauses);
    visit("streamed ms", r.streamedMs);
    visit("switches per second", r.switchesPerSecond);
    visit("position per second", r.positionPerSecond);
    visit("rendered", r.rendered);
    visit("captured signal frames", r.capturedSignalFrames);
    visit("leading silence", r.leadingSilence);
    visit("silent inside", r.silentInside);
    visit("skipped", r.skipped);
    visit("corrupt", r.corrupt);
    visit("expected breaks", r.expectedBreaks);
    visit("bit exact", r.bitExact);
    visit("first fault", r.firstFault);
    visit("round trip min", r.roundTripMin);
    visit("round trip max", r.roundTripMax);
}

std::string Text(bool v) {
    return v ? "yes" : "no";
}
std::string Text(const std::string& v) {
    return v;
}
// Only three decimals are kept, so 44100 becomes "44100.000" and a parsed report can differ
// slightly from the one written.
std::string Text(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", v);
    return text;
}
template <class T>
std::string Text(T v) {
    return std::to_string(v);
}
// The dash keeps "no value" apart from a real 0, which matters for the first fault and the round
// trips.
std::string Text(const std::optional<std::uint64_t>& v) {
    return v ? std::to_string(*v) : "-";
}

void Read(const std::string& t, bool* v) {
    *v = t == "yes";
}
void Read(const std::string& t, std::string* v) {
    *v = t;
}
// Text that is not a number reads as 0 here and in the integer overloads; no error is reported.
void Read(const std::string& t, double* v) {
    *v = std::strtod(t.c_str(), nullptr);
}
void Read(const std::string& t, LONG* v) {
    *v = static_cast<LONG>(std::strtol(t.c_str(), nullptr, 10));
}
void Read(const std::string& t, std::uint64_t* v) {
    *v = std::strtoull(t.c_str(), nullptr, 10);
}
void Read(const std::string& t, std::optional<std::uint64_t>* v) {
    if (t == "-")
        v->reset();
    else
        *v = std::strtoull(t.c_str(), nullptr, 10);
}

} // namespace

std::string FormatStreamReport(const StreamReport& report) {
    std::string out;
    // Fields takes a changeable report because the parser writes through it, so the writer hands
    // it a copy.
    StreamReport copy = report;
    Fields(copy, [&out](const char* key, const auto& value) {
        out += std::string(key) + ": " + Text(value) + "\n";
    });
    return out;
}

bool ParseStreamReport(const std::string& text, StreamReport* report) {
    std::istringstream in(text);
    std::string line;
    bool found = false;
    while (std::getline(in, line)) {
        // Splits at the first ": " only, so an error text that contains ": " itself stays whole.
        // Lines without the separator are skipped.
        const std::size_t colon = line.find(": ");
        if (colon == std::string::npos)
            continue;
        const std::string key = line.substr(0, colon), value = line.substr(colon + 2);
        // The "streamed" key marks the text as a stream report; without it the result is false,
        // though fields already read stay changed.
        found = found || key == "streamed";
        // Unknown keys match nothing and are ignored, and fields without a line keep the value the
        // caller passed in.
        Fields(*report, [&](const char* k, auto& field) {
            if (key == k)
                Read(value, &field);
        });
    }
    return found;
}

} // namespace asiohost
