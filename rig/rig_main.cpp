// veska-rig: runs the whole suite on a simulated PC and reports (veska-rig --help).
#include "rig/rig_options.h"
#include "rig/rig_run.h"

#include <cstdio>

int main(int argc, char** argv) {
    rig::RigOptions options;
    std::string error;
    switch (rig::parseOptions(argc, argv, &options, &error)) {
    case rig::ParseResult::Help:
        std::fputs(rig::usage(argv[0]).c_str(), stdout);
        return 0;
    case rig::ParseResult::Error:
        std::fprintf(stderr, "veska-rig: %s (--help lists the options)\n", error.c_str());
        return 2;
    case rig::ParseResult::Run:
        break;
    }
    return rig::runRig(options);
}
