// asio-host: the ASIO test host, a program of the simulated machine that runs in a process of its own.
//     asio-host [--list] [--driver NAME] [--report FILE]
//     asio-host --set-rate HZ [--driver NAME] [--report FILE]
//     asio-host --stream [--seconds S | --switches N] [--buffer-size N] [--rate HZ] [--work-ms MS]
//               [--inputs LIST] [--outputs LIST] [--signal-base K] [--settle-ms MS] [--driver NAME]
//               [--report FILE]
// Lists the installed ASIO drivers; unless --list, loads one (the one named, else the first) by its
// class id and walks the calls a host makes, printing every answer, or with --stream streams through
// it (host_stream.h) and prints the stream's figures; then releases the driver. The report goes to
// FILE, or to the standard output. Exit code 0 when the driver initialised (and streamed) and was
// released, 1 when there was no such driver or it did not, 2 for a bad command line.
#include "rig/asio_host/host_stream.h"
#include "rig/asio_host/host_walk.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

struct Options {
    bool listOnly = false;
    bool stream = false;
    ASIOSampleRate setRate = 0; // --set-rate: only set the driver's rate
    std::string driver;
    std::string report;
    asiohost::StreamOptions streaming;
};

// A whole number in [low, high].
bool Number(const std::string& text, std::uint64_t low, std::uint64_t high, std::uint64_t* value) {
    char* end = nullptr;
    const unsigned long long v = std::strtoull(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || v < low || v > high)
        return false;
    *value = v;
    return true;
}

// "0,1" into channel numbers 0..63.
bool Channels(const std::string& text, std::vector<LONG>* channels) {
    channels->clear();
    std::size_t from = 0;
    while (from <= text.size()) {
        const std::size_t comma = std::min(text.find(',', from), text.size());
        std::uint64_t c = 0;
        if (!Number(text.substr(from, comma - from), 0, 63, &c))
            return false;
        channels->push_back(static_cast<LONG>(c));
        from = comma + 1;
    }
    return true;
}

bool Parse(int argc, char** argv, Options* options) {
    constexpr std::uint64_t kDayMs = 86400000;
    asiohost::StreamOptions& s = options->streaming;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        const std::string value = hasValue ? argv[i + 1] : "";
        std::uint64_t n = 0;
        if (arg == "--list") {
            options->listOnly = true;
            continue;
        }
        if (arg == "--stream") {
            options->stream = true;
            continue;
        }
        if (arg == "--set-rate" && hasValue && Number(value, 1, 1000000, &n)) {
            options->setRate = static_cast<double>(n);
            ++i;
            continue;
        }
        if (!hasValue)
            return false;
        ++i;
        if (arg == "--driver") {
            options->driver = value;
        } else if (arg == "--report") {
            options->report = value;
        } else if (arg == "--seconds") {
            const double seconds = std::strtod(value.c_str(), nullptr);
            if (!(seconds >= 0.001 && seconds <= 86400))
                return false;
            s.runMs = static_cast<std::uint64_t>(seconds * 1000.0 + 0.5);
        } else if (arg == "--switches" && Number(value, 1, ~0ull, &n)) {
            s.switches = n;
        } else if (arg == "--buffer-size" && Number(value, 1, 65536, &n)) {
            s.bufferSize = static_cast<LONG>(n);
        } else if (arg == "--rate" && Number(value, 1, 1000000, &n)) {
            s.rate = static_cast<double>(n);
        } else if (arg == "--work-ms" && Number(value, 0, 10000, &n)) {
            s.workMs = static_cast<DWORD>(n);
        } else if (arg == "--settle-ms" && Number(value, 0, kDayMs, &n)) {
            s.settleMs = n;
        } else if (arg == "--signal-base" && Number(value, 0, ~0ull, &n)) {
            s.signalBase = n;
        } else if (arg == "--inputs" && Channels(value, &s.inputs)) {
        } else if (arg == "--outputs" && Channels(value, &s.outputs)) {
        } else {
            return false;
        }
    }
    return true;
}

int Run(const Options& options, std::FILE* out) {
    const std::vector<asiohost::InstalledDriver> drivers = asiohost::ListDrivers();
    std::fprintf(out, "installed ASIO drivers: %zu\n", drivers.size());
    const asiohost::InstalledDriver* chosen = nullptr;
    for (const asiohost::InstalledDriver& d : drivers) {
        std::fprintf(out, "driver \"%s\" %s \"%s\"\n", d.name.c_str(), d.classId.c_str(),
                     d.description.c_str());
        if (chosen == nullptr && (options.driver.empty() || options.driver == d.name))
            chosen = &d;
    }
    if (options.listOnly)
        return 0;
    if (chosen == nullptr) {
        std::fprintf(out, "no driver %s\n",
                     options.driver.empty() ? "installed" : ("\"" + options.driver + "\"").c_str());
        return 1;
    }
    if (options.setRate != 0) {
        bool ok = false;
        std::fprintf(out, "setSampleRate %.0f: %s\n", options.setRate,
                     asiohost::SetRate(*chosen, options.setRate, &ok).c_str());
        return ok ? 0 : 1;
    }
    if (options.stream) {
        std::fprintf(out, "stream \"%s\"\n", chosen->name.c_str());
        const asiohost::StreamReport report = asiohost::Stream(*chosen, options.streaming);
        std::fputs(asiohost::FormatStreamReport(report).c_str(), out);
        return report.streamed && report.error.empty() ? 0 : 1;
    }
    std::fprintf(out, "walk \"%s\"\n", chosen->name.c_str());
    const asiohost::Walk walk = asiohost::WalkDriver(*chosen);
    for (const asiohost::Step& step : walk.steps)
        std::fprintf(out, "  %s: %s\n", step.call.c_str(), step.answer.c_str());
    const bool good = walk.initialised && walk.released;
    std::fprintf(out, "result: %s\n",
                 good                ? "walked and released"
                 : !walk.created     ? "not created"
                 : !walk.initialised ? "init failed"
                                     : "not released");
    return good ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    Options options;
    if (!Parse(argc, argv, &options)) {
        std::fprintf(stderr, "usage: asio-host [--list] [--driver NAME] [--report FILE]\n"
                             "       asio-host --set-rate HZ [--driver NAME] [--report FILE]\n"
                             "       asio-host --stream [--seconds S | --switches N] [--buffer-size N] "
                             "[--rate HZ] [--work-ms MS] [--inputs 0,1] [--outputs 0,1] [--signal-base K] "
                             "[--settle-ms MS] [--driver NAME] [--report FILE]\n");
        return 2;
    }
    std::FILE* out = options.report.empty() ? stdout : std::fopen(options.report.c_str(), "w");
    if (out == nullptr) {
        std::fprintf(stderr, "asio-host: cannot write %s\n", options.report.c_str());
        return 2;
    }
    CoInitialize(nullptr);
    const int code = Run(options, out);
    CoUninitialize();
    if (out != stdout)
        std::fclose(out);
    else
        std::fflush(out);
    return code;
}
