// The rig's run, in the order a user's session goes: the PC boots, the device is plugged in and Plug and
// Play loads usbdriver and the child's driver (wdmdriver, or the kernel-link client for that path); a
// user-mode settings client applies the buffer size and count asked for, maps the status block and writes
// a register through the HID interface; each client path applies the rate and streams the test signal
// through the loop-back for the time asked, while the rig unplugs, sleeps and resumes or plugs a second
// device when asked; then the device goes and the rig accounts for what is left.
#include "rig/rig_run.h"

#include "common/device_config.h"
#include "common/hid_report.h"
#include "platform/sim/clock.h"
#include "platform/sim/io.h"
#include "platform/sim/pnp.h"
#include "platform/sim/pool.h"
#include "platform/sim/portcls.h"
#include "platform/sim/process.h"
#include "rig/client_path.h"
#include "rig/link_client/link_client.h"
#include "rig/machine_time.h"
#include "rig/played_recorder.h"
#include "rig/run_report.h"
#include "rig/settings_client.h"
#include "rig/simulated_pc.h"
#include "rig/verdict.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace rig {
namespace {

constexpr unsigned kFirstPort = 1, kSecondPort = 2;
constexpr std::uint64_t kSettleMs = 1000; // latency counts from here on, and not this near a break
constexpr std::uint64_t kBreakQuietMs = 500;
// Each client stream's signal starts this many frames after the last one the stream before rendered
// (about 3 minutes at 96000 Hz, far more than the driver holds), so that what one stream leaves in
// the driver is not taken for the next one's.
constexpr std::uint64_t kStreamIndexGap = std::uint64_t{1} << 24;
constexpr std::uint32_t kWavBits = 24;
constexpr char kProcessRecordTag[] = "Proc"; // pool tag of the platform's process records

std::string Hex(std::uint32_t v, int digits) {
    char text[16];
    std::snprintf(text, sizeof text, "%0*X", digits, v);
    return text;
}

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM"); 0 when unreadable.
std::uint64_t ProcStatusKiB(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(field) + ":";
    while (std::getline(in, line))
        if (line.rfind(prefix, 0) == 0)
            return std::strtoull(line.c_str() + prefix.size(), nullptr, 10);
    return 0;
}

std::string StatusText(NTSTATUS status) {
    return "0x" + Hex(static_cast<std::uint32_t>(status), 8);
}

std::uint64_t MsOf(double seconds) {
    return static_cast<std::uint64_t>(std::llround(seconds * 1000.0));
}

// Identity of a plugged device: its USB descriptor, its node and its child's node.
void DescribeDevice(SimulatedPc& pc, PluggedDevice& d, RunReport* report) {
    const std::string prefix = d.port == kFirstPort ? "" : "second ";
    const std::vector<std::uint8_t>& dd = d.model->descriptors().device;
    if (dd.size() >= 14) {
        const auto vid = static_cast<std::uint32_t>(dd[8] | (dd[9] << 8));
        const auto pid = static_cast<std::uint32_t>(dd[10] | (dd[11] << 8));
        const auto bcd = static_cast<std::uint32_t>(dd[12] | (dd[13] << 8));
        report->identity.push_back({prefix + "usb device", "VID " + Hex(vid, 4) + " PID " + Hex(pid, 4) +
                                                               " release " + Hex(bcd, 4) + " on port " +
                                                               std::to_string(d.port)});
    }
    auto node = sim::pnp::device(d.instancePath);
    report->identity.push_back(
        {prefix + "device", d.instancePath + (node ? std::string(", driver ") + node->service + ", " +
                                                         sim::pnp::stateName(node->state)
                                                   : std::string(", not in the device tree"))});
    const std::string child = pc.childPath(d.port);
    auto childNode = child.empty() ? std::nullopt : sim::pnp::device(child);
    const std::string image = pc.childDriver() == ChildDriver::Wdm ? " (wdmdriver)" : " (kernel-link client)";
    report->identity.push_back({prefix + "child", childNode
                                                      ? child + ", driver " + childNode->service + image +
                                                            ", " + sim::pnp::stateName(childNode->state)
                                                      : std::string("none")});
    if (!node || node->state != sim::pnp::State::Started)
        report->problems.push_back("device on port " + std::to_string(d.port) + " did not start");
    const bool wdm = pc.childDriver() == ChildDriver::Wdm;
    const std::string driverName = wdm ? "wdmdriver" : "the kernel-link client";
    if (!childNode || childNode->state != sim::pnp::State::Started ||
        childNode->service != pc.childService()) {
        report->problems.push_back(driverName + " did not start on the child of port " +
                                   std::to_string(d.port));
    } else if (wdm) {
        // The filters wdmdriver installed on the child's adapter device.
        std::string filters;
        for (const sim::portcls::Subdevice& s : sim::portcls::subdevices(childNode->pdo->AttachedDevice))
            filters += (filters.empty() ? "" : ", ") + s.name + " (" + s.port + ")";
        report->identity.push_back({prefix + "wdmdriver filters", filters.empty() ? "none" : filters});
        if (sim::portcls::subdevices(childNode->pdo->AttachedDevice).size() != 2)
            report->problems.push_back("wdmdriver did not install its two filters on the child of port " +
                                       std::to_string(d.port));
    }
}

// What the machine holds: pool by tag, processes, handles, views, driver and device objects, IRPs.
struct Accounting {
    std::map<std::string, sim::pool::TagUsage> pool;
    sim::process::Live processes;
    sim::io::Live io;
};

Accounting TakeAccounting() {
    Accounting a;
    for (const sim::pool::TagUsage& t : sim::pool::outstanding())
        a.pool[t.tag] = t;
    a.processes = sim::process::live();
    a.io = sim::io::live();
    return a;
}

// What `now` holds beyond `before`.
void LeftSince(const Accounting& before, const Accounting& now, RunReport* report) {
    // The record of a process started during the run (the ASIO host program's) stays, as every
    // process's does, until the machine shuts down; once the process is reaped it holds nothing else.
    const bool processesReaped = now.processes.kept <= before.processes.kept;
    for (const auto& [tag, usage] : now.pool) {
        if (tag == kProcessRecordTag && processesReaped)
            continue;
        auto was = before.pool.find(tag);
        const std::uint64_t blocks = was == before.pool.end() ? 0 : was->second.allocations;
        const std::uint64_t bytes = was == before.pool.end() ? 0 : was->second.bytes;
        if (usage.allocations > blocks || usage.bytes > bytes)
            report->poolLeft.push_back({tag, usage.allocations - std::min(blocks, usage.allocations),
                                        usage.bytes - std::min(bytes, usage.bytes)});
    }
    std::string left;
    auto add = [&left](std::uint64_t n, std::uint64_t was, const char* what) {
        if (n > was)
            left += (left.empty() ? "" : ", ") + std::to_string(n - was) + " " + what;
    };
    add(now.processes.processes, before.processes.processes, "processes");
    add(now.processes.handles, before.processes.handles, "handles");
    add(now.processes.views, before.processes.views, "views");
    add(now.io.drivers, before.io.drivers, "driver objects");
    add(now.io.devices, before.io.devices, "device objects");
    add(now.io.irps, before.io.irps, "IRPs");
    report->leftBehind = left;
}

PathSummary Summarize(const ClientPath& path, const SignalStream* sig, bool started, const std::string& error,
                      bool unpluggedWhileStreaming) {
    PathSummary s = sig != nullptr ? summarizeStream(*sig, unpluggedWhileStreaming) : PathSummary{};
    s.name = path.name();
    s.started = started;
    s.error = error;
    s.fromOutputReady = path.road() == RoundTripRoad::Asio;
    if (started)
        path.summarize(&s);
    return s;
}

std::string Refusal(const SettingsClient& settings) {
    return "(error " + std::to_string(settings.lastError()) + ")";
}

// The settings client finds the device's HID interface and writes the panel's first register through
// it; the device must have taken the value.
void CheckHid(SettingsClient& settings, PluggedDevice& d, RunReport* report) {
    const std::vector<std::uint8_t>& dd = d.model->descriptors().device;
    const auto vid = static_cast<std::uint16_t>(dd[8] | (dd[9] << 8));
    const auto pid = static_cast<std::uint16_t>(dd[10] | (dd[11] << 8));
    std::uint32_t error = 0;
    const std::string path = settings.initHid(vid, pid, &error);
    const bool taken = error == 0 && d.model->hidRegister(HID_REG_INIT) == 0;
    report->identity.push_back(
        {"hid interface",
         path.empty() ? std::string("none")
                      : path + (taken ? ", register 0x1A written"
                                      : ", register write failed (error " + std::to_string(error) + ")")});
    if (path.empty())
        report->problems.push_back("no HID interface with the device's ids");
    else if (!taken)
        report->problems.push_back("the device did not take the HID register write");
}

// The settings client opens the control interface, checks it, reads the configuration and sets the
// buffer count (3/2) and size (3/4) asked for. Answers what it changed.
std::vector<std::string> ApplySettings(const RigOptions& options, SettingsClient& settings,
                                       DeviceConfig* config, RunReport* report) {
    std::vector<std::string> changed;
    if (!settings.open()) {
        report->problems.push_back("cannot open the control interface, or its check (1/1) failed");
    } else {
        report->identity.push_back({"control interface", "version 1.0"});
        if (!settings.readConfig(config))
            report->problems.push_back("configuration read (3/1) failed " + Refusal(settings));
    }
    if (settings.ok() && options.bufferCount && *options.bufferCount != config->bufferCount) {
        DeviceConfig wanted = *config;
        wanted.bufferCount = *options.bufferCount;
        if (!settings.applyConfig(&wanted) || wanted.bufferCount != *options.bufferCount)
            report->problems.push_back("buffer count " + std::to_string(*options.bufferCount) + " refused " +
                                       Refusal(settings));
        changed.push_back("buffer count by request 3/2");
    }
    if (settings.ok() && options.bufferSize) {
        if (!settings.setBufferSize(*options.bufferSize))
            report->problems.push_back("buffer size " + std::to_string(*options.bufferSize) + " refused " +
                                       Refusal(settings));
        changed.push_back("buffer size by request 3/4");
    }
    return changed;
}

// What the played-audio recorder wrote, as notes and problems.
void ReportRecording(const PlayedRecorder::Outcome& o, const std::string& path, RunReport* report) {
    if (o.failed) {
        report->problems.push_back("cannot write " + path);
        return;
    }
    report->files.push_back(path);
    if (o.full) {
        char text[200];
        std::snprintf(text, sizeof text,
                      "%s stopped at the WAV format's 4 GiB limit after %llu frames (%.1f s); what played "
                      "after that was checked, not written",
                      path.c_str(), static_cast<unsigned long long>(o.frames),
                      o.rate ? static_cast<double>(o.frames) / o.rate : 0.0);
        report->notes.push_back(text);
    }
    if (o.dropped != 0)
        report->problems.push_back(
            "the played-audio recorder fell behind the device: " + std::to_string(o.dropped) +
            " frames played were neither checked nor written (the host is too slow)");
}

} // namespace

int runRig(const RigOptions& options) {
    RunReport report;
    report.realtime = options.realtime;
    report.edgeWindowMs = vdev::DeviceOptions{}.edgeWindowMs;
    std::error_code ec;
    std::filesystem::create_directories(options.outputDir, ec);
    if (ec) {
        std::fprintf(stderr, "veska-rig: cannot create %s: %s\n", options.outputDir.c_str(),
                     ec.message().c_str());
        return 1;
    }
    const std::string pcapPath = options.pcap ? options.outputDir + "/bus.pcap" : std::string();
    const std::string wavPath = options.outputDir + "/played.wav";
    const std::string secondWavPath = options.outputDir + "/played-2.wav";
    const std::string asioReportPath = options.outputDir + "/asio-host.txt";

    MachineTime time(options.realtime);
    {
        // The kernel-link path drives the link itself: the bare link client takes wdmdriver's place.
        const bool linkClient =
            std::find(options.clients.begin(), options.clients.end(), "kernel-link") != options.clients.end();
        SimulatedPc pc(time, options.outputDir, pcapPath, options.verbose,
                       linkClient ? ChildDriver::LinkClient : ChildDriver::Wdm);
        if (options.pcap && !pc.capturing())
            report.problems.push_back("cannot write " + pcapPath);

        // The baseline of the accounting after unplug: the device on the bus, its drivers not loaded
        // yet, the settings client's process made.
        auto settings = std::make_unique<SettingsClient>("veska-rig settings");
        // The client paths (their processes too) exist before the baseline as well.
        std::vector<std::unique_ptr<ClientPath>> paths;
        for (const std::string& name : options.clients)
            paths.push_back(name == "kernel-link" ? makeKernelLinkPath(pc, kFirstPort)
                            : name == "asio" ? makeAsioHostPath(time, MsOf(options.seconds), asioReportPath)
                            : name == "windows" ? makeWindowsPath(options.waveBits)
                                                : makeAsioRequestPath(options.realtime));
        PluggedDevice* first = pc.attach(kFirstPort);
        if (first == nullptr) {
            std::fprintf(stderr, "veska-rig: cannot plug the device\n");
            return 1;
        }
        // What the first device plays goes to played.wav as it plays; the simulated clock waits for
        // the recorder when it falls behind.
        PlayedRecorder recorder(*first->model, wavPath, kWavBits);
        // A second device's goes to played-2.wav from its arrival on: a path that streams on the device
        // plugged last is checked there.
        std::unique_ptr<PlayedRecorder> secondRecorder;
        if (!options.realtime)
            time.setPacer([&recorder, &secondRecorder] {
                recorder.keepUp();
                if (secondRecorder)
                    secondRecorder->keepUp();
            });
        const Accounting baseline = TakeAccounting();
        pc.announce(first);
        DescribeDevice(pc, *first, &report);

        DeviceConfig config{};
        std::vector<std::string> changed = ApplySettings(options, *settings, &config, &report);
        for (auto& path : paths)
            path->deviceReady();
        CheckHid(*settings, *first, &report);

        if (options.rate && !paths.empty()) {
            const NTSTATUS s = paths.front()->setRate(*options.rate);
            if (!NT_SUCCESS(s))
                report.problems.push_back("rate " + std::to_string(*options.rate) + " refused (" +
                                          StatusText(s) + ")");
            changed.push_back("rate by the " + paths.front()->name() + " path");
        }
        report.configSource = changed.empty() ? "as stored" : "set: ";
        for (std::size_t i = 0; i < changed.size(); ++i)
            report.configSource += (i ? ", " : "") + changed[i];

        if (settings->ok()) {
            if (!settings->readConfig(&config))
                report.problems.push_back("configuration read (3/1) failed " + Refusal(*settings));
            if (!settings->mapStatusBlock())
                report.problems.push_back("status block map (3/3) failed " + Refusal(*settings));
        }
        const DeviceStatusBlock* status = settings->status();
        report.rate = status ? status->sampleRate : config.sampleRate;
        report.bufferSize = status ? status->bufferSize : config.bufferSize;
        report.bufferCount = status ? status->bufferCount : config.bufferCount;
        report.captureBits = status ? status->captureBits : (report.rate == 96000 ? 16 : 24);
        report.playbackBits = status ? status->playbackBits : 24;
        if (options.rate && report.rate != *options.rate)
            report.problems.push_back("rate in force is " + std::to_string(report.rate));
        if (options.bufferSize && report.bufferSize != *options.bufferSize)
            report.problems.push_back("buffer size in force is " + std::to_string(report.bufferSize));
        if (options.bufferCount && report.bufferCount != *options.bufferCount)
            report.problems.push_back("buffer count in force is " + std::to_string(report.bufferCount));

        // The client paths stream one after the other: they share the device's one playback mix, so
        // two at once would add their signals. The events asked for happen while the first streams.
        std::vector<std::unique_ptr<SignalStream>> signals;
        std::vector<bool> started(paths.size(), false);
        std::vector<std::string> errors(paths.size());
        const std::uint64_t runMs = MsOf(options.seconds);
        std::optional<std::uint64_t> unplugAt, sleepAt, secondAt;
        if (options.unplugAt)
            unplugAt = MsOf(*options.unplugAt);
        if (options.sleepAt)
            sleepAt = MsOf(*options.sleepAt);
        if (options.secondDeviceAt)
            secondAt = MsOf(*options.secondDeviceAt);
        bool deviceThere = true;
        bool unpluggedWhileStreaming = false;
        std::uint64_t base = 0;
        const std::uint64_t t0 = time.now();
        std::vector<StreamSetup> setups(paths.size());
        PluggedDevice* lastPlugged = first;
        for (std::size_t i = 0; i < paths.size() && deviceThere; ++i) {
            ClientPath& path = *paths[i];
            // Each path starts the streams itself, from idle (the one before, or a rate change, left them
            // running): its round trip is then the one its start predicts.
            if (settings->ok() && !settings->stopStreaming())
                report.problems.push_back("stop of the streams (3/21) failed " + Refusal(*settings));
            // The analog loop-back starts empty too: while the two endpoints ran at different rates (between
            // the two requests of a rate change) it kept what the converters' difference left in it.
            PluggedDevice& on = path.onLastPluggedDevice() ? *lastPlugged : *first;
            on.model->setLoopback(0);
            setups[i] = {report.rate, report.bufferSize, report.bufferCount,
                         vdev::DeviceOptions{}.playbackStartMs, time.now() - on.attachFrame};
            signals.push_back(std::make_unique<SignalStream>(path.bitsKept(report.captureBits),
                                                             path.bitsKept(report.playbackBits), base));
            SignalStream* signal = signals.back().get();
            PlayedRecorder& played = &on == first ? recorder : *secondRecorder;
            if (&played != &recorder)
                report.notes.push_back("the " + path.name() +
                                       " path streamed on the second device (port 2), the one plugged last: "
                                       "the ASIO driver serves that one; what it played is in " +
                                       secondWavPath);
            played.observe(
                [signal](const vdev::StereoFrame* frames, std::size_t n) { signal->played(frames, n); });
            started[i] = path.start(signal, &errors[i]);
            if (!started[i]) {
                played.observe(nullptr);
                continue;
            }
            const bool events = i == 0;
            std::optional<std::uint64_t> lastBreak;
            for (std::uint64_t ms = 0; ms < runMs; ++ms) {
                if (events && deviceThere && unplugAt && ms == *unplugAt) {
                    pc.unplug(kFirstPort, [&] {
                        // Every client still holds its file: each sees its next request fail, then
                        // closes, and only then does Plug and Play remove the device's tree.
                        for (auto& p : paths) {
                            bool answered = false;
                            const std::string seen = p->deviceGone(&answered);
                            if (!seen.empty())
                                report.afterUnplug.push_back("[" + p->name() + "] " + seen);
                            if (answered)
                                report.problems.push_back(
                                    "the " + p->name() +
                                    " client's request still succeeded after the unplug");
                        }
                        bool answered = false;
                        const std::string seen = settings->deviceGone(&answered);
                        if (!seen.empty())
                            report.afterUnplug.push_back("[settings] " + seen);
                        if (answered)
                            report.problems.push_back("the settings client's request still succeeded after "
                                                      "the unplug");
                    });
                    deviceThere = false;
                    unpluggedWhileStreaming = true;
                    report.events.push_back("unplugged at " + std::to_string(ms) + " ms");
                }
                if (events && deviceThere && sleepAt && ms == *sleepAt) {
                    path.beforeSleep();
                    played.flush();
                    played.whileObserving([signal] { signal->expectPlayedBreak(); });
                    const NTSTATUS s = pc.sleep();
                    const std::uint64_t asleep = time.now();
                    time.stepTo(asleep + MsOf(options.sleepSeconds));
                    const NTSTATUS r = pc.resume();
                    path.afterResume();
                    lastBreak = ms;
                    report.events.push_back("slept at " + std::to_string(ms) + " ms (" + StatusText(s) +
                                            "), resumed after " + std::to_string(time.now() - asleep) +
                                            " ms of machine time (" + StatusText(r) + ")");
                    if (!NT_SUCCESS(s) || !NT_SUCCESS(r))
                        report.problems.push_back("sleep or resume failed");
                }
                if (events && secondAt && ms == *secondAt) {
                    // While Plug and Play starts the second device the client keeps streaming from the
                    // clock's helper thread. The latency counts again once that settles.
                    PluggedDevice* second = pc.plug(kSecondPort, [&path] { path.pump(false); });
                    lastBreak = ms;
                    report.events.push_back("second device plugged at " + std::to_string(ms) + " ms");
                    if (second != nullptr) {
                        DescribeDevice(pc, *second, &report);
                        secondRecorder =
                            std::make_unique<PlayedRecorder>(*second->model, secondWavPath, kWavBits);
                        lastPlugged = second;
                    } else {
                        report.problems.push_back("cannot plug the second device");
                    }
                }
                time.stepTo(time.now() + 1);
                const bool steady = ms >= kSettleMs && (!lastBreak || ms >= *lastBreak + kBreakQuietMs);
                if (options.memory && i == 0 && ms == std::min<std::uint64_t>(kSettleMs, runMs - 1))
                    report.residentStreamingKiB = ProcStatusKiB("VmRSS");
                if (lastBreak && ms == *lastBreak + kBreakQuietMs) {
                    // Long after the resume: a break from now on is a loss.
                    signal->endBreak();
                    played.flush();
                    played.whileObserving([signal] { signal->endPlayedBreak(); });
                }
                if (deviceThere) {
                    path.pump(steady);
                    settings->samplePeaks();
                }
            }
            if (deviceThere)
                path.stop();
            path.ended();
            // What the device played of this stream has been checked before the next one starts.
            played.flush();
            played.observe(nullptr);
            base += signal->rendered() + kStreamIndexGap;
        }
        report.seconds = static_cast<double>(time.now() - t0) / 1000.0;
        if (options.memory) {
            report.residentEndKiB = ProcStatusKiB("VmRSS");
            report.residentPeakKiB = ProcStatusKiB("VmHWM");
        }

        for (std::size_t i = 0; i < paths.size(); ++i) {
            const SignalStream* signal = i < signals.size() ? signals[i].get() : nullptr;
            report.paths.push_back(Summarize(*paths[i], started[i] ? signal : nullptr, started[i], errors[i],
                                             unpluggedWhileStreaming));
            // Measured once a millisecond from the settling time on (stream milliseconds counted from 1).
            if (started[i] && runMs > kSettleMs) {
                report.paths.back().predicted =
                    predictRoundTrip(paths[i]->road(), setups[i], kSettleMs + 1, runMs);
                report.paths.back().compared = !options.realtime && report.events.empty();
            }
            // A path whose turn came after the device was unplugged had nothing to stream on.
            report.paths.back().notRun = i >= signals.size();
            if (report.paths.back().notRun)
                report.paths.back().error = "the device was unplugged before its turn";
        }
        for (int i = 0; i < 4; ++i)
            report.peaks[i] = settings->maxPeaks()[i];
        settings.reset();

        const vdev::DeviceCounters counters = first->model->counters();
        report.framesPlayed = counters.playedFrames;
        report.underruns = counters.underruns;
        report.overruns = counters.overruns;
        report.edgeUnderruns = counters.edgeUnderruns;
        report.edgeOverruns = counters.edgeOverruns;
        ReportRecording(recorder.finish(), wavPath, &report);
        if (secondRecorder)
            ReportRecording(secondRecorder->finish(), secondWavPath, &report);
        if (time.unpacedMs() != 0)
            report.notes.push_back("the clock moved " + std::to_string(time.unpacedMs()) +
                                   " ms at a real-time pace while the rig waited for the machine outside a "
                                   "platform wait: this run may differ from the next");
        if (options.realtime) {
            const sim::clock::Lateness late = sim::clock::lateness();
            const sim::clock::RealtimeScheduling rt = sim::clock::realtimeScheduling();
            report.clockTicks = late.ticks;
            report.lateMedianMs = late.medianMs;
            report.lateP99Ms = late.p99Ms;
            report.lateMaxMs = late.maxMs;
            report.clockRealtimePriority = rt.clockThread;
            report.dpcRealtimePriority = rt.dpcThreads;
        }

        // The clients end (their processes exit), then everything is unplugged; what the drivers
        // leave now is left for good.
        paths.clear();
        pc.unplugAll();
        LeftSince(baseline, TakeAccounting(), &report);
        pc.stopCapture();
        if (!pcapPath.empty() && options.pcap)
            report.files.push_back(pcapPath);
        report.files.push_back(pc.registryFile());
    }

    judge(&report);
    printReport(report, report.rate);
    return report.problems.empty() ? 0 : 1;
}

} // namespace rig
