// The device configuration: defaults and clamps of the load, the read, the apply with its setters and
// the registry round trip through the device's driver key.
#include "platform/sim/clock.h"
#include "tests/usbdriver_stream/stream_test.h"
#include "usbdriver/device_config.h"
#include "usbdriver/engine_settings.h"
#include "usbdriver/iso_cycle.h"

#include <cstring>
#include <functional>
#include <gtest/gtest.h>

namespace veska::test {
namespace {

using DeviceConfigTest = StreamTest;

// All other fields stay zero, the endpoint states included, which tells a stored record apart from
// the defaults, where some states are 1.
DeviceConfig Stored(ULONG rate, ULONG size, ULONG count) {
    DeviceConfig cfg{};
    cfg.sampleRate = rate;
    cfg.bufferSize = size;
    cfg.bufferCount = count;
    return cfg;
}

// Each case puts bytes in the driver key, opens the device so that they are loaded, and checks the
// engine's record. A value out of range does not always fall back to its default: sizes 31 and
// 2048 both become 1024, though the default is 256, while the limits 32 and 1024 are kept. Rate
// 88200 becomes 44100, and counts 1 and 11 become 4.
TEST_F(DeviceConfigTest, LoadTakesTheStoredValueWithinItsClamps) {
    struct Case {
        const char* what;
        std::function<std::vector<std::uint8_t>()> stored; // nothing stored when empty
        std::function<void(const DeviceConfig&)> check;
    };
    auto bytes = [](const DeviceConfig& cfg) { return ConfigBytes(cfg); };
    const Case cases[] = {
        {"empty driver key", [] { return std::vector<std::uint8_t>{}; },
         [](const DeviceConfig& c) {
             EXPECT_EQ(c.sampleRate, 44100u);
             EXPECT_EQ(c.bufferSize, 256u);
             EXPECT_EQ(c.bufferCount, 4u);
             const ULONG state[7] = {1, 0, 0, 1, 0, 0, 0};
             EXPECT_EQ(std::memcmp(c.endpointState, state, sizeof(state)), 0);
             // Joining the fields with OR gives zero only if all four are zero.
             for (const RoutingEntry& e : c.routing)
                 EXPECT_EQ(e.route | e.targetKind | e.targetChannel | e.takeLoopback, 0);
         }},
        {"300 bytes are ignored",
         [&] {
             auto b = bytes(Stored(48000, 512, 6));
             // A full record has 276 bytes. The first 276 here are still a valid record, yet the
             // defaults are expected, so an overlong value is dropped whole and not cut to size.
             b.resize(300, 0xAB);
             return b;
         },
         [](const DeviceConfig& c) {
             EXPECT_EQ(c.sampleRate, 44100u);
             EXPECT_EQ(c.bufferSize, 256u);
             EXPECT_EQ(c.bufferCount, 4u);
         }},
        {"12 bytes set rate, size and count only",
         [&] {
             auto b = bytes(Stored(48000, 512, 6));
             // Twelve bytes are the three leading ULONGs: rate, size and count.
             b.resize(12);
             return b;
         },
         [](const DeviceConfig& c) {
             EXPECT_EQ(c.sampleRate, 48000u);
             EXPECT_EQ(c.bufferSize, 512u);
             EXPECT_EQ(c.bufferCount, 6u);
             // Stored left these states at zero, so the ones found here are defaults that the
             // short value did not overwrite.
             EXPECT_EQ(c.endpointState[0], 1u);
             EXPECT_EQ(c.endpointState[3], 1u);
         }},
        {"size 2048", [&] { return bytes(Stored(44100, 2048, 4)); },
         [](const DeviceConfig& c) { EXPECT_EQ(c.bufferSize, 1024u); }},
        {"size 31", [&] { return bytes(Stored(44100, 31, 4)); },
         [](const DeviceConfig& c) { EXPECT_EQ(c.bufferSize, 1024u); }},
        {"size 32", [&] { return bytes(Stored(44100, 32, 4)); },
         [](const DeviceConfig& c) { EXPECT_EQ(c.bufferSize, 32u); }},
        {"size 1024", [&] { return bytes(Stored(44100, 1024, 4)); },
         [](const DeviceConfig& c) { EXPECT_EQ(c.bufferSize, 1024u); }},
        {"rate 88200", [&] { return bytes(Stored(88200, 256, 4)); },
         [](const DeviceConfig& c) { EXPECT_EQ(c.sampleRate, 44100u); }},
        {"count 11 and 1", [&] { return bytes(Stored(44100, 256, 11)); },
         [](const DeviceConfig& c) { EXPECT_EQ(c.bufferCount, 4u); }},
        {"count 1", [&] { return bytes(Stored(44100, 256, 1)); },
         [](const DeviceConfig& c) { EXPECT_EQ(c.bufferCount, 4u); }},
        {"routing targets outside the table",
         [&] {
             DeviceConfig cfg = Stored(44100, 256, 4);
             // Entries 0 and 3 each hold one value out of range: kind 7 becomes 0 and channel 5
             // becomes 1. Entry 4, with kind 2 and channel 1, is within range and must come
             // through unchanged.
             cfg.routing[0].targetKind = 7;
             cfg.routing[3].targetChannel = 5;
             cfg.routing[4].targetKind = 2;
             cfg.routing[4].targetChannel = 1;
             return bytes(cfg);
         },
         [](const DeviceConfig& c) {
             EXPECT_EQ(c.routing[0].targetKind, 0);
             EXPECT_EQ(c.routing[3].targetChannel, 1);
             EXPECT_EQ(c.routing[4].targetKind, 2);
             EXPECT_EQ(c.routing[4].targetChannel, 1);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StreamRig& r = rig();
        const auto stored = c.stored();
        // With nothing stored, the load meets a key without the value, which is what the first
        // case is about.
        if (!stored.empty())
            r.storeConfig(stored);
        ASSERT_EQ(r.open(), STATUS_SUCCESS);
        const DeviceConfig& loaded = r.engine()->config;
        c.check(loaded);
        // The load itself leaves 0, 1, 0 in the version bytes, whatever was stored; a read through
        // GetDeviceConfig clears them, so they are checked on the engine's record directly.
        EXPECT_EQ(loaded.versionBytes[0], 0);
        EXPECT_EQ(loaded.versionBytes[1], 1);
        EXPECT_EQ(loaded.versionBytes[2], 0);
        // The status block must show the values after clamping, not the stored ones.
        EXPECT_EQ(r.status()->sampleRate, loaded.sampleRate);
        EXPECT_EQ(r.status()->bufferSize, loaded.bufferSize);
        EXPECT_EQ(r.status()->bufferCount, loaded.bufferCount);
        r.close();
        // The close saves what was loaded; the next case starts from an empty key.
        EXPECT_EQ(ConfigFromBytes(r.storedConfig()).bufferSize, loaded.bufferSize);
        r.storeConfig({});
        dropRigs();
    }
}

TEST_F(DeviceConfigTest, ReadAnswersZeroVersionBytes) {
    StreamRig& r = rig();
    ASSERT_EQ(r.open(), STATUS_SUCCESS);
    const DeviceConfig* cfg = GetDeviceConfig(r.engine());
    EXPECT_EQ(cfg, &r.engine()->config);
    // The pointer is the engine's own record, not a copy, so the 1 that the load put in the middle
    // byte has been cleared in place.
    EXPECT_EQ(cfg->versionBytes[0] | cfg->versionBytes[1] | cfg->versionBytes[2], 0);
}

// One apply leaves three different results, checked in turn: the caller's record gets the
// corrected rate back, the engine's current record loses routing and mix flag, and the registry
// keeps them as sent.
TEST_F(DeviceConfigTest, ApplyStoresTheRecordButActsOnlyOnRateAndCount) {
    StreamRig& r = rig();
    ASSERT_EQ(r.open(), STATUS_SUCCESS);
    StreamEngine* e = r.engine();

    // Copied because GetDeviceConfig hands out the live record; edits through its pointer would
    // change the engine before the apply.
    DeviceConfig record = *GetDeviceConfig(e);
    record.sampleRate = 22050; // refused: the current rate takes its place
    record.bufferSize = 512;   // stored, not applied
    record.bufferCount = 6;    // idle engine: only stored
    record.endpointState[2] = 77;
    record.mixAllFlag = 1;
    record.routing[0].route = 1;
    record.routing[0].targetKind = ASIO;
    record.routing[0].targetChannel = 1;
    record.versionBytes[0] = 9;
    ApplyDeviceConfig(e, &record);

    EXPECT_EQ(record.sampleRate, 44100u);
    EXPECT_EQ(e->sampleRate, 44100u);
    EXPECT_EQ(e->inStream, nullptr); // the refused rate left streaming alone
    EXPECT_EQ(e->config.bufferSize, 512u);
    // The size in use stays at 256 although the record now says 512, whereas the count below
    // changes in both places.
    EXPECT_EQ(e->bufferSize, 256u);
    EXPECT_EQ(r.status()->bufferSize, 256u);
    EXPECT_EQ(e->bufferCount, 6u);
    EXPECT_EQ(e->config.bufferCount, 6u);
    EXPECT_EQ(r.status()->bufferCount, 6u);
    EXPECT_EQ(e->config.endpointState[2], 77u);
    // The current record has no routing and no mix flag; the registry has what was sent.
    EXPECT_EQ(e->config.mixAllFlag, 0u);
    for (const RoutingEntry& entry : e->config.routing)
        EXPECT_EQ(entry.route | entry.targetKind | entry.targetChannel, 0);
    // Read before any close, so what is found here was written by the apply itself.
    const DeviceConfig stored = ConfigFromBytes(r.storedConfig());
    EXPECT_EQ(stored.sampleRate, 44100u);
    EXPECT_EQ(stored.bufferSize, 512u);
    EXPECT_EQ(stored.bufferCount, 6u);
    EXPECT_EQ(stored.mixAllFlag, 1u);
    EXPECT_EQ(stored.routing[0].route, 1);
    EXPECT_EQ(stored.routing[0].targetKind, static_cast<LONG>(ASIO));
    EXPECT_EQ(stored.versionBytes[0], 9);
    // The whole record is written, which is also a length the load accepts in full.
    EXPECT_EQ(r.storedConfig().size(), 276u);

    // The next start of the device loads the record back.
    r.close();
    // A renewed engine has to take its values from the registry, so the checks below do not see
    // leftovers of the apply.
    r.renewEngine();
    ASSERT_EQ(r.open(), STATUS_SUCCESS);
    EXPECT_EQ(r.engine()->config.bufferSize, 512u);
    // The load puts the stored size to use, which the apply had not done.
    EXPECT_EQ(r.engine()->bufferSize, 512u);
    EXPECT_EQ(r.engine()->config.bufferCount, 6u);
    EXPECT_EQ(r.engine()->config.endpointState[2], 77u);
    // The close saved the current record with the routing and mix flag that were sent, so they act now.
    EXPECT_EQ(r.engine()->config.routing[0].route, 1);
    EXPECT_EQ(r.engine()->config.routing[0].targetKind, static_cast<LONG>(ASIO));
    EXPECT_EQ(r.engine()->config.routing[0].targetChannel, 1);
    EXPECT_EQ(r.engine()->config.mixAllFlag, 1u);
}

// Follows the routing through three stages: sent but not yet loaded, replaced by a second apply,
// and loaded from the key. At each stage a save must write the routing that the next load should
// see.
TEST_F(DeviceConfigTest, SavesAfterAnApplyKeepTheRoutingSentUntilTheNextLoad) {
    StreamRig& r = rig();
    ASSERT_EQ(r.open(), STATUS_SUCCESS);
    StreamEngine* e = r.engine();

    DeviceConfig record = *GetDeviceConfig(e);
    record.routing[6].route = 1; // physical input 0 into the MME capture's channel 1
    record.routing[6].targetKind = MME;
    record.routing[6].targetChannel = 1;
    record.routing[1].takeLoopback = 1;
    ApplyDeviceConfig(e, &record);
    // A save of the cleared current record (as the period-size setter makes) keeps what was sent.
    ASSERT_EQ(SetEngineBufferSize(e, 128), STATUS_SUCCESS);
    DeviceConfig stored = ConfigFromBytes(r.storedConfig());
    // The saved record is a mix: the size comes from the current record, the routing from the one
    // last sent.
    EXPECT_EQ(stored.bufferSize, 128u);
    EXPECT_EQ(stored.routing[6].route, 1);
    EXPECT_EQ(stored.routing[1].takeLoopback, 1);
    EXPECT_EQ(e->config.routing[6].route, 0); // still acts only from the next load

    // A second apply replaces what the first stored, empty routing included.
    DeviceConfig cleared = *GetDeviceConfig(e);
    // The current record's routing is still empty at this point, so this copy sends an empty one,
    // and the close after it must not bring the first apply's routing back.
    ApplyDeviceConfig(e, &cleared);
    r.close();
    stored = ConfigFromBytes(r.storedConfig());
    EXPECT_EQ(stored.routing[6].route, 0);
    EXPECT_EQ(stored.routing[1].takeLoopback, 0);

    // Once loaded, the routing in force is what a save writes.
    record = Stored(44100, 256, 4);
    record.routing[4].route = 1;
    // Written straight to the key, without an apply, so that no sent routing is involved in the
    // save that follows.
    r.storeConfig(ConfigBytes(record));
    r.renewEngine();
    ASSERT_EQ(r.open(), STATUS_SUCCESS);
    // Without this the last check would prove little, since the value could simply have stayed in
    // the key untouched.
    ASSERT_EQ(r.engine()->config.routing[4].route, 1);
    r.close();
    EXPECT_EQ(ConfigFromBytes(r.storedConfig()).routing[4].route, 1);
}

TEST_F(DeviceConfigTest, ApplyRestartsRunningStreamsAtTheNewRateAndCount) {
    StreamRig& r = rig();
    ASSERT_EQ(r.open(), STATUS_SUCCESS);
    ASSERT_EQ(r.start(), STATUS_SUCCESS);
    sim::clock::advance(10);
    StreamEngine* e = r.engine();
    e->channelMask[MME][0] = 1; // a client holds a channel

    DeviceConfig record = *GetDeviceConfig(e);
    record.sampleRate = 48000;
    record.bufferCount = 6;
    ApplyDeviceConfig(e, &record);
    EXPECT_EQ(record.sampleRate, 48000u);
    EXPECT_EQ(e->sampleRate, 48000u);
    EXPECT_EQ(r.status()->sampleRate, 48000u);
    // Both endpoints must follow the new rate: 0x03 is the output and 0x82, with the direction bit
    // set, the input.
    EXPECT_EQ(r.device().rate(0x03), 48000u);
    EXPECT_EQ(r.device().rate(0x82), 48000u);
    ASSERT_NE(e->inStream, nullptr);
    ASSERT_NE(e->outStream, nullptr);
    EXPECT_EQ(e->streaming, 1u);
    r.device().clearPlayedAudio();
    // Packets up to this index may date from the 44100 run and have another size, so the loop
    // below starts after them.
    const size_t before = r.device().packetLog(0x03).size();
    sim::clock::advance(40);
    const auto packets = r.device().packetLog(0x03);
    // At one packet per millisecond, 40 ms bring about 40; asking for more than 30 leaves some
    // room.
    ASSERT_GT(packets.size(), before + 30);
    // At 48000 each millisecond carries exactly 48 frames of 6 bytes, hence 288 in every packet.
    for (size_t i = before; i < packets.size(); ++i)
        EXPECT_EQ(packets[i].bytes, 288u);
    // No close has happened yet, so the apply has already saved the new values.
    EXPECT_EQ(ConfigFromBytes(r.storedConfig()).sampleRate, 48000u);
    EXPECT_EQ(ConfigFromBytes(r.storedConfig()).bufferCount, 6u);
}

// A rate the device refuses is not taken: the engine, its record and the status block keep the rate
// the device runs at, and the streams go on at it.
TEST_F(DeviceConfigTest, RateRefusedByTheDeviceKeepsTheRunningRate) {
    RigOptions options;
    // Leaves out 96000, so the refusal comes from the device.
    options.device.acceptedRates = {44100, 48000};
    StreamRig& r = rig(options);
    ASSERT_EQ(r.open(), STATUS_SUCCESS);
    ASSERT_EQ(r.start(), STATUS_SUCCESS);
    StreamEngine* e = r.engine();
    EXPECT_EQ(SetEngineSampleRate(e, 96000, 0), STATUS_DEVICE_DATA_ERROR);
    EXPECT_EQ(e->sampleRate, 44100u);
    EXPECT_EQ(e->config.sampleRate, 44100u);
    EXPECT_EQ(r.status()->sampleRate, 44100u);
    // 264 bytes are 44 frames of 6 bytes, the packet size for 44100; a rate taken halfway would
    // show up here.
    EXPECT_EQ(e->outPacketBytes, 264u);
    EXPECT_EQ(r.device().rate(0x03), 44100u);
    EXPECT_EQ(r.device().rate(0x82), 44100u);
    EXPECT_NE(e->inStream, nullptr);

    // The same refusal by way of the apply, where it shows only in the rate written back to the
    // caller's record.
    DeviceConfig record = *GetDeviceConfig(e);
    record.sampleRate = 96000;
    ApplyDeviceConfig(e, &record);
    EXPECT_EQ(record.sampleRate, 44100u);
    // The registry gets the kept rate too, so the next load does not ask for the refused one.
    EXPECT_EQ(ConfigFromBytes(r.storedConfig()).sampleRate, 44100u);
}

} // namespace
} // namespace veska::test
