// Command-line parsing of veska-rig. Every option takes its value as the next argument.
#include "rig/rig_options.h"

#include "device/veska_device.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iterator>
#include <sstream>
#include <utility>

namespace rig {
namespace {

// Turns argv into a RigOptions in one pass from left to right, starting from the defaults the
// struct already holds. Small helpers convert text to numbers and lists, and parseOptions adds
// each option's range and its error message. The pass ends at the first help request or error.
// Checks that compare options with each other wait until the pass is over, so the order of options
// does not matter to them. The help text is built separately and repeats the limits as literal
// text, so a changed limit has to be changed there too.
constexpr double kMostSeconds = 24 * 3600;    // any time on the command line: at most 24 h
constexpr double kLeastStreamSeconds = 0.001; // streaming and sleeping times: at least 1 ms
// runRig compares against these same spellings to choose a path, and the help and error texts
// repeat them; a new name has to be added in all of these places.
const char* const kClientNames[] = {"kernel-link", "asio", "asio-requests", "windows"};

// The whole text must be digits: "48000Hz" stops before the end, and an empty text, a sign, a
// leading space or a number beyond 32 bits is refused. *value may still be written on failure
// ("48k" leaves 48), so callers parse into a local.
bool ParseUnsigned(const std::string& text, std::uint32_t* value) {
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, *value);
    return ec == std::errc() && ptr == end;
}

bool ParseSeconds(const std::string& text, double* value) {
    std::istringstream in(text);
    double v = 0;
    in >> v;
    // Reaching the end of the text is what rejects trailing characters: "1.5" passes, "1.5s" does
    // not, nor does "10 " with its space. The 24 h limit itself is accepted. *value is written
    // only after every check has passed.
    if (!in || !in.eof() || !std::isfinite(v) || v < 0 || v > kMostSeconds)
        return false;
    *value = v;
    return true;
}

// Stream formatting keeps messages short: 10.0 prints as "10", where std::to_string would give
// "10.000000". It rounds to six significant digits.
std::string SecondsText(double s) {
    std::ostringstream out;
    out << s;
    return out.str();
}

// Empty items are dropped, so "asio,,windows," gives two names and "," gives none. Spaces are
// kept: "asio, windows" yields " windows", which then fails as an unknown path.
std::vector<std::string> SplitList(const std::string& text) {
    std::vector<std::string> items;
    std::string item;
    std::istringstream in(text);
    while (std::getline(in, item, ','))
        if (!item.empty())
            items.push_back(item);
    return items;
}

} // namespace

std::string usage(const char* program) {
    std::ostringstream out;
    out << "usage: " << program << " [options]\n"
        << "Boots the simulated PC, plugs in a simulated VESKA-2, lets Plug and Play load usbdriver and\n"
        << "wdmdriver on its child (which installs its wave and topology filters), streams a test signal\n"
        << "through the loop-back (an ASIO host in a process of its own through the ASIO driver; the\n"
        << "windows path of a player and a recorder program through wdmdriver's wave filter; the\n"
        << "kernel-link path drives the kernel link from a bare client loaded on the child in wdmdriver's\n"
        << "place) and reports.\n"
        << "\n"
        << "  --rate HZ            sample rate (44100, 48000, 96000); default: the configuration in force\n"
        << "  --buffer-size N      frames per period (32..1024); default: the configuration in force\n"
        << "  --buffer-count N     playback transfers in flight (2..10); default: the configuration in "
           "force\n"
        << "  --seconds S          streaming time per client path, 0.001 to 86400 (24 h); default 10\n"
        << "  --realtime           run the machine clock in wall-clock time (default: simulated time)\n"
        << "  --clients LIST       client paths, comma-separated, each once: kernel-link, asio (the ASIO\n"
        << "                       host through the driver), asio-requests (a client of the driver's\n"
        << "                       requests, without the driver), windows (a player and a recorder\n"
        << "                       through the wave filter); default asio,windows. kernel-link takes\n"
        << "                       wdmdriver's place, so it runs without windows\n"
        << "  --wave-bits N        the windows path's sample container: 16, 24 (PCM) or 32 (extensible);\n"
        << "                       default 24\n"
        << "  --out DIR            output folder (default rig-out): played.wav, registry.txt, bus.pcap\n"
        << "                       (played-2.wav: what a second device played)\n"
        << "  --unplug-at S        unplug the device S seconds into the first stream (below --seconds)\n"
        << "  --sleep-at S         put the machine to sleep (S3) S seconds into the first stream ...\n"
        << "  --sleep-for S        ... for S seconds of machine time (at least 0.001), then resume\n"
        << "                       (default 0.5)\n"
        << "  --second-device-at S plug a second device into port 2, S seconds into the first stream\n"
        << "  --pcap               write the bus traffic as a usbmon pcap file (DIR/bus.pcap)\n"
        << "  --verbose            echo the kernel log to standard error\n"
        << "  --memory             report the rig's resident memory once streaming and at the end (it\n"
        << "                       differs from run to run, so the report does too)\n"
        << "  --help               this text\n"
        << "\n"
        << "Verdict: silence or missing frames between two frames of a stream's signal are lost, on the\n"
        << "way out (what the device played) and back (what came back); device underruns and overruns\n"
        << "count as lost unless they fall at a stream's start or stop (up to "
        << vdev::DeviceOptions{}.edgeWindowMs << " ms between its interface and\n"
        << "its transfers). A stream that an unplug ended before anything came back is judged by what was\n"
        << "played.\n"
        << "On the real-time clock the report gives the clock's lateness, to tell host noise from a fault.\n"
        << "\n"
        << "Exit status: 0 when everything played came back bit-exact and nothing was lost or left\n"
        << "behind; 1 otherwise; 2 for a bad command line.\n";
    return out.str();
}

// A repeated option overrides its earlier value. Fields set before an error or a help request stay
// changed, so options are meant for use only when the answer is Run.
ParseResult parseOptions(int argc, char** argv, RigOptions* options, std::string* error) {
    ParseResult result = ParseResult::Run;
    for (int i = 1; i < argc && result == ParseResult::Run; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        // Consumes the next argument by advancing the loop's index, so it may be called only once
        // per option. hasValue is fixed before that, and callers test it first.
        auto value = [&]() -> std::string { return hasValue ? argv[++i] : std::string(); };
        // Ends the argument loop but not the current branch; code that follows in the branch must
        // test result again or it could replace the first message.
        auto fail = [&](const std::string& why) {
            *error = why;
            result = ParseResult::Error;
        };
        auto unsignedIn = [&](std::uint32_t low, std::uint32_t high, std::optional<std::uint32_t>* out) {
            // Parsed into a local so that a refused number leaves the optional unset.
            std::uint32_t v = 0;
            if (!hasValue || !ParseUnsigned(value(), &v) || v < low || v > high)
                fail(arg + " needs a whole number from " + std::to_string(low) + " to " +
                     std::to_string(high));
            else
                *out = v;
        };
        auto secondsIn = [&](double* out) {
            if (!hasValue || !ParseSeconds(value(), out))
                fail(arg + " needs a number of seconds from 0 to 86400 (24 h)");
        };
        // runRig counts in whole milliseconds, and 0.0004 s would round to none. A value that is
        // too short has already been stored when it is refused.
        auto durationIn = [&](double* out) {
            if (!hasValue || !ParseSeconds(value(), out) || *out < kLeastStreamSeconds)
                fail(arg + " needs a number of seconds from 0.001 (1 ms) to 86400 (24 h)");
        };
        if (arg == "--help" || arg == "-h") {
            result = ParseResult::Help;
        } else if (arg == "--rate") {
            std::uint32_t hz = 0;
            if (!hasValue || !ParseUnsigned(value(), &hz) || (hz != 44100 && hz != 48000 && hz != 96000))
                fail("--rate must be 44100, 48000 or 96000 (Hz)");
            else
                options->rate = hz;
        } else if (arg == "--buffer-size") {
            unsignedIn(32, 1024, &options->bufferSize);
        } else if (arg == "--buffer-count") {
            unsignedIn(2, 10, &options->bufferCount);
        } else if (arg == "--seconds") {
            durationIn(&options->seconds);
        } else if (arg == "--wave-bits") {
            std::uint32_t bits = 0;
            if (!hasValue || !ParseUnsigned(value(), &bits) || (bits != 16 && bits != 24 && bits != 32))
                fail("--wave-bits must be 16, 24 or 32");
            else
                options->waveBits = bits;
        } else if (arg == "--realtime") {
            options->realtime = true;
        } else if (arg == "--clients") {
            // Replaces the default pair rather than adding to it: "--clients asio" runs that path
            // alone.
            options->clients = hasValue ? SplitList(value()) : std::vector<std::string>{};
            if (options->clients.empty())
                fail("--clients needs a comma-separated list of kernel-link, asio, asio-requests, windows");
            // Stops at the first bad name, so the message names that one. The duplicate search
            // covers only the names before c: in "asio,windows,asio" the third finds the first.
            for (std::size_t c = 0; c < options->clients.size() && result == ParseResult::Run; ++c) {
                const std::string& name = options->clients[c];
                // runRig gives any name it does not recognise the asio-requests path, so a
                // misspelling has to be stopped here.
                if (std::find(std::begin(kClientNames), std::end(kClientNames), name) ==
                    std::end(kClientNames))
                    fail("--clients: unknown client path " + name +
                         " (the paths are kernel-link, asio, asio-requests, windows)");
                else if (std::find(options->clients.begin(), options->clients.begin() + c, name) !=
                         options->clients.begin() + c)
                    fail("--clients: " + name + " is named twice");
            }
            auto named = [&](const char* n) {
                return std::find(options->clients.begin(), options->clients.end(), n) !=
                       options->clients.end();
            };
            // runRig picks one child driver for the whole simulated PC, so the two cannot share a
            // run.
            if (result == ParseResult::Run && named("kernel-link") && named("windows"))
                fail("--clients: windows streams through wdmdriver's wave filter, and kernel-link loads its "
                     "client in wdmdriver's place; run them apart");
        } else if (arg == "--out") {
            // An empty folder is refused because runRig appends "/played.wav" to it, which would
            // then point at the root.
            if (!hasValue || (options->outputDir = value()).empty())
                fail("--out needs a folder");
        } else if (arg == "--unplug-at") {
            double s = 0;
            secondsIn(&s);
            // Zero is a valid moment, the stream's first millisecond; the optional tells it from
            // an event not asked for.
            options->unplugAt = s;
        } else if (arg == "--sleep-at") {
            double s = 0;
            secondsIn(&s);
            options->sleepAt = s;
        } else if (arg == "--sleep-for") {
            // Not compared with --seconds: the sleep advances machine time without using up stream
            // milliseconds. It has an effect only together with --sleep-at.
            durationIn(&options->sleepSeconds);
        } else if (arg == "--second-device-at") {
            double s = 0;
            secondsIn(&s);
            options->secondDeviceAt = s;
        } else if (arg == "--pcap") {
            options->pcap = true;
        } else if (arg == "--verbose") {
            options->verbose = true;
        } else if (arg == "--memory") {
            options->memory = true;
        } else {
            fail("unknown option " + arg);
        }
    }
    // The events happen while the first client streams, in its first --seconds.
    const std::pair<const char*, std::optional<double>> events[] = {
        {"--unplug-at", options->unplugAt},
        {"--sleep-at", options->sleepAt},
        {"--second-device-at", options->secondDeviceAt},
    };
    // Runs after the loop because --seconds may follow the event, or be left at its default:
    // "--unplug-at 12" alone is refused against 10. Equality is refused too, since a 10 s stream
    // counts milliseconds 0 to 9999. Testing result keeps the first message and skips the check
    // for help.
    for (const auto& [name, at] : events) {
        if (result == ParseResult::Run && at && *at >= options->seconds) {
            *error = std::string(name) + " " + SecondsText(*at) +
                     " is past the end of the stream (--seconds " + SecondsText(options->seconds) +
                     "): it must be below that";
            result = ParseResult::Error;
        }
    }
    return result;
}

} // namespace rig
