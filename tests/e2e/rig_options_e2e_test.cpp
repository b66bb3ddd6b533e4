// Each of the rig's device events once, on the simulated clock: unplugging while streaming (also
// before anything came back), sleeping and resuming while streaming (also before anything came back),
// a second device, the bus capture; and the command lines it refuses.
#include "tests/e2e/rig_runner.h"
#include "tests/support/usbmon_reader.h"

#include <filesystem>
#include <gtest/gtest.h>

namespace e2e {
namespace {

TEST(RigOptions, UnplugWhileStreamingLeavesNothingBehind) {
    struct Case {
        const char* at;
        const char* clients;
        const char* event;
        const char* streaming; // the path streaming at the unplug
        const char* loopBack;
        const char* clientSaw; // what that path's client saw after the unplug ("": it holds no file)
    };
    const Case cases[] = {
        {"1", "kernel-link,asio", "unplugged at 1000 ms", "kernel-link", "bit-exact", ""},
        // Nothing has come back yet: the stream is judged by what the device played.
        {"0.004", "kernel-link,asio", "unplugged at 4 ms", "kernel-link",
         "nothing came back before the unplug; judged by what was played", ""},
        // The driver tells the host, which cannot initialise it again and ends.
        {"1", "asio", "unplugged at 1000 ms", "asio", "bit-exact",
         "[asio] the host ended: the driver asked for a reset and could not initialise again"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.clients) + " at " + c.at);
        const RigRun run = runRig({"--seconds", "2", "--unplug-at", c.at, "--clients", c.clients});
        const std::string path = std::string("[") + c.streaming + "] ";
        EXPECT_EQ(run.exitStatus, 0) << run.report;
        EXPECT_TRUE(run.has(c.event)) << run.report;
        EXPECT_EQ(run.line(path + "loop-back:"), c.loopBack) << run.report;
        EXPECT_EQ(run.line(path + "played lost:"), "0, corrupt 0");
        if (std::string(c.clients) == "kernel-link,asio") {
            // The ASIO host loads its driver when its turn comes: it held nothing of the device.
            EXPECT_EQ(run.line("[asio] not run:"), "the device was unplugged before its turn");
            EXPECT_FALSE(run.has("after unplug:              [asio]")) << run.report;
        }
        if (*c.clientSaw != 0) {
            EXPECT_TRUE(run.has(std::string("after unplug:              ") + c.clientSaw)) << run.report;
        }
        // The settings client still held its file when the device went: its request failed, it closed,
        // and only then was the device removed.
        EXPECT_TRUE(run.has("after unplug:              [settings] its buffer size request (3/5) failed"))
            << run.report;
        EXPECT_EQ(run.line("pool left after unplug:"), "none");
        EXPECT_EQ(run.line("left behind:"), "nothing");
    }
}

// The player and recorder programs hold their pins when the device goes: each sees its next request
// fail and closes, and nothing of their streams is left.
TEST(RigOptions, UnplugWithTheWindowsProgramsStreamingLeavesNothingBehind) {
    const RigRun run = runRig({"--seconds", "2", "--unplug-at", "1", "--clients", "windows"});
    EXPECT_EQ(run.exitStatus, 0) << run.report;
    EXPECT_EQ(run.line("[windows] loop-back:"), "bit-exact") << run.report;
    EXPECT_TRUE(run.has("after unplug:              [windows] player: position request failed"))
        << run.report;
    EXPECT_TRUE(run.has("recorder: position request failed")) << run.report;
    EXPECT_EQ(run.line("pool left after unplug:"), "none");
    EXPECT_EQ(run.line("left behind:"), "nothing");
}

TEST(RigOptions, SleepAndResumeWhileStreamingComeBackToStreaming) {
    // The kernel-link client's streams stop at D3 and open again at D0; the windows programs' are
    // paused before the sleep and run again after it.
    for (const std::string path : {"kernel-link", "windows"})
        for (const char* at : {"1", "0.003"}) {
            SCOPED_TRACE(path + " at " + at);
            const std::string head = "[" + path + "] ";
            const RigRun run =
                runRig({"--seconds", "3", "--sleep-at", at, "--sleep-for", "0.5", "--clients", path});
            EXPECT_EQ(run.exitStatus, 0) << run.report;
            EXPECT_TRUE(
                run.has(std::string("slept at ") + (at[0] == '1' ? "1000" : "3") + " ms (0x00000000)"))
                << run.report;
            EXPECT_EQ(run.line(head + "played:"), "bit-exact");
            EXPECT_EQ(run.line(head + "loop-back:"), "bit-exact");
            // The stop at sleep is a break, not a loss; its underruns and overruns are the stop's and
            // start's.
            if (at[0] == '1') { // streaming for a second: the stop drops what is in flight
                EXPECT_EQ(run.line(head + "breaks at sleep:").rfind("1, ", 0), 0u) << run.report;
            }
            for (const char* label : {"device underruns:", "device overruns:"}) {
                const std::string line = run.line(label);
                const std::string all = line.substr(0, line.find(' '));
                EXPECT_TRUE(all == "0" ||
                            line == all + " (" + all + " at streams' starts and stops, within 100 ms)")
                    << line;
            }
            // The signal carried on after the resume: more came back than the first second held.
            EXPECT_GT(std::stoull(run.line(head + "frames captured:")), 2u * 44100u) << run.report;
        }
}

TEST(RigOptions, SecondDeviceGetsItsOwnDriverAndChildWhileTheFirstStreamsOn) {
    const RigRun run = runRig({"--seconds", "2", "--second-device-at", "1", "--clients", "kernel-link,asio"});
    EXPECT_EQ(run.exitStatus, 0) << run.report;
    EXPECT_EQ(run.line("second device:").rfind("USB\\VID_9E61&PID_0005\\2, driver VESKA-2, started", 0), 0u)
        << run.report;
    EXPECT_NE(run.line("second child:").find("driver veska_link_client (kernel-link client), started"),
              std::string::npos);
    // The kernel link streams on the first device; the ASIO driver serves the device plugged last, and
    // what that one played is checked (and written) apart.
    for (const char* p : {"kernel-link", "asio"}) {
        EXPECT_EQ(run.line(std::string("[") + p + "] played:"), "bit-exact") << run.report;
        EXPECT_EQ(run.line(std::string("[") + p + "] loop-back:"), "bit-exact") << run.report;
    }
    EXPECT_NE(run.line("note:").find("the asio path streamed on the second device (port 2)"),
              std::string::npos)
        << run.report;
    EXPECT_TRUE(std::filesystem::exists(run.outputDir + "/played-2.wav")) << run.report;
}

TEST(RigOptions, BusTrafficIsWrittenAsAUsbmonCapture) {
    const RigRun run = runRig({"--seconds", "1", "--pcap"});
    EXPECT_EQ(run.exitStatus, 0) << run.report;
    const std::string pcap = run.outputDir + "/bus.pcap";
    // The classic pcap header, little-endian, then at least the enumeration and a second of frames.
    EXPECT_EQ(fileHead(pcap, 4), std::string("\xD4\xC3\xB2\xA1", 4));
    EXPECT_GT(fileSize(pcap), 100000);
    // The settings client's register write through the HID interface crossed the bus as SET_REPORT.
    EXPECT_NE(run.line("hid interface:").find("register 0x1A written"), std::string::npos) << run.report;
    std::vector<std::uint8_t> header;
    std::size_t reports = 0;
    for (const veska::test::UsbmonRecord& r : veska::test::ReadUsbmonCapture(pcap, &header)) {
        if (r.type() != 'S' || r.xferType() != 2 || r.setup()[0] != 0x21 || r.setup()[1] != 0x09)
            continue;
        ++reports;
        std::vector<std::uint8_t> expected(32, 0);
        const std::uint8_t message[] = {0x12, 0x34, 0x1A, 0x00, 0x01, 0x00};
        std::copy(std::begin(message), std::end(message), expected.begin());
        expected[21] = 0x80; // offset 22 of the report with its id byte
        EXPECT_EQ(r.data(), expected);
    }
    EXPECT_EQ(reports, 1u);
}

TEST(RigOptions, BadCommandLinesAreRefusedBeforeAnythingRunsAndNameTheValidValues) {
    struct Case {
        std::vector<std::string> args;
        const char* says; // part of the message
    };
    const Case cases[] = {
        {{"--rate", "22050"}, "44100, 48000 or 96000"},
        {{"--rate", "fast"}, "44100, 48000 or 96000"},
        {{"--buffer-size", "16"}, "from 32 to 1024"},
        {{"--buffer-count", "11"}, "from 2 to 10"},
        {{"--seconds", "x"}, "0.001 (1 ms) to 86400 (24 h)"},
        {{"--seconds", "0.0004"}, "0.001 (1 ms) to 86400 (24 h)"},
        {{"--seconds", "86401"}, "0.001 (1 ms) to 86400 (24 h)"},
        {{"--sleep-at", "1", "--sleep-for", "0"}, "0.001 (1 ms) to 86400 (24 h)"},
        {{"--seconds", "2", "--unplug-at", "2"}, "past the end of the stream (--seconds 2)"},
        {{"--sleep-at", "12"}, "past the end of the stream (--seconds 10)"},
        {{"--second-device-at", "5", "--seconds", "3"}, "past the end of the stream (--seconds 3)"},
        {{"--clients", "asio,bogus"}, "the paths are kernel-link, asio"},
        {{"--clients", "asio,kernel-link,asio"}, "asio is named twice"},
        {{"--clients", ","}, "kernel-link, asio"},
        {{"--bogus"}, "unknown option --bogus"},
        {{"--rate"}, "44100, 48000 or 96000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
        const RigRun run = runRig(c.args);
        EXPECT_EQ(run.exitStatus, 2);
        EXPECT_EQ(run.report, "");
        EXPECT_NE(run.errors.find(c.says), std::string::npos) << run.errors;
    }
    const RigRun help = runRig({"--help"});
    EXPECT_EQ(help.exitStatus, 0);
    EXPECT_TRUE(help.has("--unplug-at")) << help.report;
}

} // namespace
} // namespace e2e
