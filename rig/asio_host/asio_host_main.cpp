// asio-host: the ASIO test host, a program of the simulated machine that runs in a process of its own.
//     asio-host [--list] [--driver NAME] [--report FILE]
// Lists the installed ASIO drivers; unless --list, loads one (the one named, else the first) by its
// class id, walks the calls a host makes, prints every answer and releases the driver. The report goes
// to FILE, or to the standard output. Exit code 0 when the driver initialised and was released, 1 when
// there was no such driver or it did not, 2 for a bad command line.
#include "rig/asio_host/host_walk.h"

#include <cstdio>
#include <string>

namespace {

struct Options {
    bool listOnly = false;
    std::string driver;
    std::string report;
};

bool Parse(int argc, char** argv, Options* options) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--list") {
            options->listOnly = true;
        } else if ((arg == "--driver" || arg == "--report") && i + 1 < argc) {
            (arg == "--driver" ? options->driver : options->report) = argv[++i];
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
        std::fprintf(stderr, "usage: asio-host [--list] [--driver NAME] [--report FILE]\n");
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
