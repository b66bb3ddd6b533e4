// The ASIO path ("asio"): the ASIO test host program (asio-host) streaming in a process of its own
// through the ASIO driver, as a musician's ASIO host does. The host plays the rig's test signal from
// the stream's base frame and checks what comes back itself; the rig checks what the device played.
//
// Machine time: the host's process is a client of the rig's clock (MachineTime::addClient): on the
// simulated clock every millisecond moves only once every thread of the host is blocked (its buffer
// thread waiting for the next period, its main thread for the end of the run), so the host serves each
// period before time moves on and every run takes the same steps, also while the rig sleeps the
// machine or plugs a second device. At the end the clock moves on while the host waits, until it has
// stopped, released the driver and exited; its report file then holds its figures.
#include "rig/client_path.h"

#include "platform/sim/clock.h"
#include "platform/sim/process.h"
#include "platform/sim/program.h"
#include "rig/asio_host/host_stream.h"
#include "rig/machine_time.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace rig {
namespace {

constexpr std::uint64_t kSettleMs = 1000;    // the round trip counts from here on, as the rig's does
constexpr std::uint64_t kEndGraceMs = 10000; // machine time the host may take to end after its run
std::string Fixed(double v, int decimals) {
    char text[32];
    std::snprintf(text, sizeof text, "%.*f", decimals, v);
    return text;
}

class AsioHostPath final : public ClientPath {
public:
    AsioHostPath(MachineTime& time, std::uint64_t runMs, std::string reportFile)
        : time_(time), runMs_(runMs), reportFile_(std::move(reportFile)) {}
    ~AsioHostPath() override { finish(); }

    std::string name() const override { return "asio"; }
    NTSTATUS setRate(std::uint32_t rate) override;
    bool start(SignalStream* signal, std::string* error) override;
    // The host serves the millisecond's period before the rig looks at the machine.
    void pump(bool) override { time_.settleClients(); }
    // The host loads and initialises its driver when its turn comes.
    void deviceReady() override {}
    // The host sees the device's periods stop and learns of the sleep or the removal from the driver.
    void beforeSleep() override {}
    void afterResume() override {}
    std::string deviceGone(bool* stillAnswered) override;
    void stop() override { finish(); }
    void ended() override { finish(); }
    // Measured by the host, from the output it handed the driver to what came back.
    RoundTripRoad road() const override { return RoundTripRoad::Asio; }
    bool onLastPluggedDevice() const override { return true; }
    void summarize(PathSummary* s) const override;

private:
    // Runs the program with these arguments until it has exited (the clock moving as it waits); its
    // exit code, or -1.
    PEPROCESS launch(const std::string& arguments);
    int waitForEnd(PEPROCESS program, std::uint64_t graceMs);
    void finish();

    MachineTime& time_;
    const std::uint64_t runMs_;
    const std::string reportFile_;
    PEPROCESS process_ = nullptr;
    SignalStream* signal_ = nullptr;
    bool reported_ = false;
    asiohost::StreamReport report_;
    std::string reportText_;
};

PEPROCESS AsioHostPath::launch(const std::string& arguments) {
    std::filesystem::remove(reportFile_);
    PEPROCESS program = sim::program::start("asio-host", arguments + " --report " + reportFile_);
    time_.addClient(program);
    return program;
}

int AsioHostPath::waitForEnd(PEPROCESS program, std::uint64_t graceMs) {
    const std::uint64_t until = time_.now() + graceMs;
    while (!sim::program::waitForExit(program, time_.realtime() ? 10 : 0)) {
        if (time_.realtime())
            continue;
        if (time_.now() >= until) {
            sim::process::exitProcess(program); // the host did not end: its threads' waits fail
            break;
        }
        time_.settleClients();
        // A host whose threads have all ended is exiting and needs no machine time for it: wait for the
        // exit rather than move the clock, so that the run ends at the same millisecond every time.
        if (sim::process::liveThreads(program) == 0 && sim::program::waitForExit(program))
            break;
        if (!sim::process::exited(program))
            time_.stepTo(time_.now() + 1);
    }
    time_.removeClient(program);
    const int code = sim::program::exitCode(program).value_or(-1);
    sim::program::waitForExit(program);
    sim::program::forget(program);
    return code;
}

NTSTATUS AsioHostPath::setRate(std::uint32_t rate) {
    // The rate as a host sets it: through the driver's setSampleRate.
    PEPROCESS program = launch("--set-rate " + std::to_string(rate));
    if (program == nullptr)
        return STATUS_UNSUCCESSFUL;
    return waitForEnd(program, kEndGraceMs) == 0 ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

bool AsioHostPath::start(SignalStream* signal, std::string* error) {
    const std::string arguments = "--stream --seconds " + Fixed(static_cast<double>(runMs_) / 1000.0, 3) +
                                  " --signal-base " + std::to_string(signal->base()) + " --settle-ms " +
                                  std::to_string(kSettleMs);
    signal_ = signal;
    process_ = launch(arguments);
    if (process_ == nullptr) {
        *error = "the asio-host program did not start";
        return false;
    }
    // Set up and streaming once every thread of the host waits; a host that could not stream has ended.
    time_.settleClients();
    if (sim::process::exited(process_) || sim::program::waitForExit(process_, 0)) {
        finish();
        *error = report_.error.empty() ? "the host ended before it streamed" : report_.error;
        return false;
    }
    return true;
}

void AsioHostPath::finish() {
    if (process_ == nullptr)
        return;
    PEPROCESS program = process_;
    process_ = nullptr;
    waitForEnd(program, kEndGraceMs);
    std::ifstream in(reportFile_);
    std::stringstream text;
    text << in.rdbuf();
    reportText_ = text.str();
    reported_ = asiohost::ParseStreamReport(reportText_, &report_);
    // The host rendered the signal itself: the rig's stream counts it, so the next stream starts after.
    if (signal_ != nullptr)
        signal_->countRendered(report_.rendered);
}

std::string AsioHostPath::deviceGone(bool* stillAnswered) {
    if (process_ == nullptr)
        return {}; // not launched yet: it holds nothing of the device
    // The driver tells the host (a reset request), the host cannot initialise it again and ends: the
    // clock moves while it does, and its process exits with its handles.
    finish();
    *stillAnswered = report_.error.empty();
    return report_.error.empty() ? "the host ended without an error from its driver"
                                 : "the host ended: " + report_.error;
}

void AsioHostPath::summarize(PathSummary* s) const {
    if (!reported_) {
        s->captured.firstFault = "the host wrote no report";
        s->captured.bitExact = false;
        return;
    }
    const asiohost::StreamReport& r = report_;
    s->rendered = r.rendered;
    s->captured.signalFrames = r.capturedSignalFrames;
    s->captured.leadingSilence = r.leadingSilence;
    s->captured.silentInside = r.silentInside;
    s->captured.skipped = r.skipped;
    s->captured.corrupt = r.corrupt;
    s->captured.expectedBreaks = r.expectedBreaks;
    s->captured.bitExact = r.bitExact;
    s->captured.firstFault = r.firstFault;
    s->captured.frames = r.rendered;
    s->judgedByPlayed = s->judgedByPlayed && r.capturedSignalFrames == 0 && r.corrupt == 0;
    s->latencyMin = r.roundTripMin;
    s->latencyMax = r.roundTripMax;
    const double periodsPerSecond = r.bufferSize > 0 ? r.rate / r.bufferSize : 0;
    s->details.push_back(
        {"host switches:", std::to_string(r.switches) + " (" + Fixed(r.switchesPerSecond, 1) +
                               " per second; one per period is " + Fixed(periodsPerSecond, 1) + ")"});
    s->details.push_back({"host lost periods:",
                          std::to_string(r.lostPeriods) + " (resync requests " + std::to_string(r.resyncs) +
                              ", reset requests " + std::to_string(r.resets) + ", restarts " +
                              std::to_string(r.restarts) + ", pauses " + std::to_string(r.pauses) + ")"});
    s->details.push_back({"host sample position:", Fixed(r.positionPerSecond, 1) +
                                                       " samples per second of time "
                                                       "stamps (rate " +
                                                       Fixed(r.rate, 0) + " Hz)"});
    s->details.push_back({"driver latencies:", "input " + std::to_string(r.inputLatency) + " + output " +
                                                   std::to_string(r.outputLatency) + " = " +
                                                   std::to_string(r.inputLatency + r.outputLatency) +
                                                   " frames, buffer size " + std::to_string(r.bufferSize)});
    if (!r.error.empty())
        s->details.push_back({"host error:", r.error});
}

} // namespace

std::unique_ptr<ClientPath> makeAsioHostPath(MachineTime& time, std::uint64_t runMs, std::string reportFile) {
    return std::make_unique<AsioHostPath>(time, runMs, std::move(reportFile));
}

} // namespace rig
