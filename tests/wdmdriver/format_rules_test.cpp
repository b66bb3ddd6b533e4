// The wave filter's format rules: every row of the intersection and validation tables, and that
// every format the filter proposes is one it accepts.
#include "tests/wdmdriver/formats.h"

#include "wdmdriver/filter_pins.h"

#include <gtest/gtest.h>

namespace wdmtest {
namespace {

// Calls the driver's range intersection and format validation directly, on inputs built by
// ClientRange, Pcm, Extensible and With. Two tests walk tables of named cases, where SCOPED_TRACE
// puts the row's name into a failure message. A sweep links the two halves by handing the formats
// that IntersectWaveRange proposes to ValidateFormat. The tests share no state, so their order
// doesn't matter.
constexpr NTSTATUS kNoMatch = STATUS_NO_MATCH;

// container and valid default to 0, so a row that expects a refusal ends after its status; they
// are read only when the status is STATUS_SUCCESS.
struct IntersectCase {
    const char* name;
    ULONG pin;
    KSDATARANGE_AUDIO client;
    ULONG deviceRate;
    NTSTATUS status;
    // On success: the proposal.
    USHORT container = 0;
    USHORT valid = 0;
};

// Supplies the filter's own range and, for callers that leave them out, a full output length and a
// place for the returned length. Both ranges go in by their leading DataRange member, so its
// FormatSize has to say whether the audio fields follow.
NTSTATUS Intersect(ULONG pin, const KSDATARANGE_AUDIO& client, ULONG rate, WaveIntersectionResult* r,
                   ULONG outputLength = sizeof(WaveIntersectionResult), ULONG* length = nullptr) {
    const KSDATARANGE_AUDIO own = OwnRange();
    ULONG ignored = 0;
    return IntersectWaveRange(pin, &client.DataRange, &own.DataRange, rate, outputLength, r,
                              length != nullptr ? length : &ignored);
}

TEST(IntersectionTest, TheTableOfClientRanges) {
    // Apart from its size this range equals the one in the first row, which succeeds on the same
    // pin at the same rate, so FormatSize alone causes the refusal.
    KSDATARANGE_AUDIO shortRange = ClientRange(44100, 96000, 16, 24);
    shortRange.DataRange.FormatSize = sizeof(KSDATARANGE_AUDIO) - 1;
    // In the successful rows the valid bits are the client's maximum, and the container is 16 for
    // 16 bits and 32 above that: 16-20 gives 20 bits in 32. Capture at 96000 is the exception,
    // with 16 in 16 for a client of 16-24. On capture the client's maximum rate counts too: 16-24
    // up to 96000 is refused even with the device at 44100.
    const IntersectCase cases[] = {
        {"render 16-24 at 48000", WAVE_PIN_RENDER, ClientRange(44100, 96000, 16, 24), 48000, STATUS_SUCCESS,
         32, 24},
        {"capture 16-16 touching 96000", WAVE_PIN_CAPTURE, ClientRange(44100, 96000, 16, 16), 48000,
         STATUS_SUCCESS, 16, 16},
        {"capture 16-24 touching 96000", WAVE_PIN_CAPTURE, ClientRange(44100, 96000, 16, 24), 44100,
         kNoMatch},
        {"capture 16-24 min 96000", WAVE_PIN_CAPTURE, ClientRange(96000, 96000, 16, 24), 96000, kNoMatch},
        {"render 16-16", WAVE_PIN_RENDER, ClientRange(44100, 96000, 16, 16), 44100, STATUS_SUCCESS, 16, 16},
        {"render 16-20", WAVE_PIN_RENDER, ClientRange(44100, 96000, 16, 20), 44100, STATUS_SUCCESS, 32, 20},
        {"render 16-31", WAVE_PIN_RENDER, ClientRange(44100, 96000, 16, 31), 96000, STATUS_SUCCESS, 32, 31},
        {"range too short", WAVE_PIN_RENDER, shortRange, 48000, kNoMatch},
        {"one channel", WAVE_PIN_RENDER, ClientRange(44100, 96000, 16, 24, 1), 48000, kNoMatch},
        {"six channels", WAVE_PIN_RENDER, ClientRange(44100, 96000, 16, 24, 6), 48000, kNoMatch},
        {"maximum bits 32", WAVE_PIN_RENDER, ClientRange(44100, 96000, 16, 32), 48000, kNoMatch},
        {"minimum bits 32", WAVE_PIN_RENDER, ClientRange(44100, 96000, 32, 32), 48000, kNoMatch},
        {"minimum bits 8", WAVE_PIN_RENDER, ClientRange(44100, 96000, 8, 16), 48000, kNoMatch},
        {"maximum bits 40", WAVE_PIN_RENDER, ClientRange(44100, 96000, 16, 40), 48000, kNoMatch},
        {"maximum rate 22050", WAVE_PIN_RENDER, ClientRange(8000, 22050, 16, 16), 48000, kNoMatch},
        {"maximum rate 88200", WAVE_PIN_RENDER, ClientRange(44100, 88200, 16, 16), 48000, kNoMatch},
        {"maximum rate 192000", WAVE_PIN_RENDER, ClientRange(44100, 192000, 16, 16), 48000, kNoMatch},
        {"maximum rate 0 (any)", WAVE_PIN_RENDER, ClientRange(0, 0, 16, 16), 96000, STATUS_SUCCESS, 16, 16},
        // The proposal carries the device's rate: inside the client's bounds only.
        {"device rate above the client's", WAVE_PIN_RENDER, ClientRange(44100, 44100, 16, 24), 48000,
         kNoMatch},
        {"device rate below the client's", WAVE_PIN_RENDER, ClientRange(48000, 96000, 16, 24), 44100,
         kNoMatch},
        // Capture at 96000 Hz proposes 16 bits, and nothing for a client that wants more.
        {"capture any rate at 96000", WAVE_PIN_CAPTURE, ClientRange(44100, 0, 16, 24), 96000, STATUS_SUCCESS,
         16, 16},
        {"capture 24 only at 96000", WAVE_PIN_CAPTURE, ClientRange(0, 0, 24, 24), 96000, kNoMatch},
        {"render 24 at 96000", WAVE_PIN_RENDER, ClientRange(0, 0, 24, 24), 96000, STATUS_SUCCESS, 32, 24},
        // Without a known device rate there is nothing to propose.
        {"device rate unknown", WAVE_PIN_RENDER, ClientRange(44100, 96000, 16, 24), 0, kNoMatch},
        {"device rate 22050", WAVE_PIN_RENDER, ClientRange(0, 0, 16, 24), 22050, kNoMatch},
    };
    for (const IntersectCase& c : cases) {
        SCOPED_TRACE(c.name);
        WaveIntersectionResult r{};
        ULONG length = 0;
        ASSERT_EQ(Intersect(c.pin, c.client, c.deviceRate, &r, sizeof r, &length), c.status);
        if (c.status != STATUS_SUCCESS)
            continue;
        const WAVEFORMATEX& w = r.WaveFormat.Format;
        // Block align follows the container and not the valid bits: 24 valid bits in 32 give 2 x
        // 32 / 8 = 8 bytes, and 16 in 16 give 4.
        const ULONG align = 2u * c.container / 8;
        // 104 is the 64-byte KSDATAFORMAT plus the 40-byte WAVEFORMATEXTENSIBLE. The literal makes
        // a change in structure packing fail here, which a sizeof would hide.
        EXPECT_EQ(length, 104u);
        EXPECT_EQ(r.DataFormat.FormatSize, 104u);
        EXPECT_EQ(r.DataFormat.SampleSize, align);
        EXPECT_EQ(r.DataFormat.MajorFormat, KSDATAFORMAT_TYPE_AUDIO);
        EXPECT_EQ(r.DataFormat.SubFormat, KSDATAFORMAT_SUBTYPE_PCM);
        EXPECT_EQ(r.DataFormat.Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX);
        EXPECT_EQ(w.wFormatTag, WAVE_FORMAT_EXTENSIBLE);
        EXPECT_EQ(w.nChannels, 2u);
        EXPECT_EQ(w.nSamplesPerSec, c.deviceRate);
        EXPECT_EQ(w.wBitsPerSample, c.container);
        EXPECT_EQ(w.nBlockAlign, align);
        EXPECT_EQ(w.nAvgBytesPerSec, align * c.deviceRate);
        // The part of the 40-byte WAVEFORMATEXTENSIBLE that lies beyond its 18-byte WAVEFORMATEX.
        EXPECT_EQ(w.cbSize, 22u);
        EXPECT_EQ(r.WaveFormat.Samples.wValidBitsPerSample, c.valid);
        EXPECT_EQ(r.WaveFormat.dwChannelMask, 3u);
        EXPECT_EQ(r.WaveFormat.SubFormat, KSDATAFORMAT_SUBTYPE_PCM);
    }
}

TEST(IntersectionTest, SizeQueriesAndShortBuffers) {
    WaveIntersectionResult r{};
    ULONG length = 0;
    // An output length of 0 is a size query: the status is an overflow, and length still comes
    // back with the bytes needed.
    EXPECT_EQ(Intersect(WAVE_PIN_RENDER, ClientRange(44100, 96000, 16, 24), 48000, &r, 0, &length),
              STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(length, 104u);
    // A buffer that is neither empty nor large enough gets a different status from the size query:
    // 1 is the smallest such length, 64 holds just the head, and 103 is one byte short.
    for (ULONG shortLength : {1u, 64u, 103u})
        EXPECT_EQ(
            Intersect(WAVE_PIN_RENDER, ClientRange(44100, 96000, 16, 24), 48000, &r, shortLength, &length),
            STATUS_BUFFER_TOO_SMALL);
}

// Whatever the filter proposes, for any range on either streaming pin at any device rate, a stream
// accepts.
TEST(IntersectionTest, EveryProposalIsAFormatTheFilterAccepts) {
    // Counts successes so that the sweep can't pass with nothing checked, as it would if all the
    // ranges were refused.
    int proposals = 0;
    for (ULONG pin : {WAVE_PIN_RENDER, WAVE_PIN_CAPTURE})
        for (ULONG rate : WAVE_RATES)
            for (ULONG minBits = 16; minBits <= 32; ++minBits)
                for (ULONG maxBits = minBits; maxBits <= 32; ++maxBits)
                    for (ULONG maxRate : {0u, 44100u, 48000u, 96000u}) {
                        WaveIntersectionResult r{};
                        // With a minimum rate of 0, only maxRate can shut out the device's rate. A
                        // refusal is a fair outcome and is skipped. The bit loops make 153 ranges,
                        // from 16-16 to 32-32, with odd widths such as 17-23 among them.
                        if (Intersect(pin, ClientRange(0, maxRate, minBits, maxBits), rate, &r) !=
                            STATUS_SUCCESS)
                            continue;
                        ++proposals;
                        EXPECT_EQ(ValidateFormat(&r.DataFormat), STATUS_SUCCESS)
                            << "pin " << pin << " rate " << rate << " bits " << minBits << "-" << maxBits;
                    }
    EXPECT_GT(proposals, 0);
}

// A false accepted stands for STATUS_INVALID_PARAMETER exactly, not for just any failure.
struct ValidateCase {
    const char* name;
    FormatSpec format;
    bool accepted;
};

TEST(ValidateFormatTest, TheTableOfFormats) {
    // MakeFormat derives block align and byte rate after With has made its change, so one edit
    // leaves the rest consistent. With one channel, block align becomes 1 x 16 / 8 = 2 and the
    // byte rate 96000, so the channel count is the only fault. With block align forced to 6, the
    // byte rate follows as 288000.
    const ValidateCase cases[] = {
        {"PCM 16 at 48000", Pcm(48000, 16), true},
        {"PCM 24 at 44100", Pcm(44100, 24), true},
        {"PCM 16 at 96000", Pcm(96000, 16), true},
        {"PCM 32", Pcm(48000, 32), false},
        {"PCM 8", Pcm(48000, 8), false},
        {"PCM 20 (not whole bytes)", Pcm(48000, 20), false},
        {"PCM 31", Pcm(48000, 31), false},
        {"PCM 22050", Pcm(22050, 16), false},
        {"PCM 88200", Pcm(88200, 16), false},
        {"PCM one channel", With(Pcm(48000, 16), [](FormatSpec& f) { f.channels = 1; }), false},
        {"PCM block align wrong", With(Pcm(48000, 16), [](FormatSpec& f) { f.blockAlign = 6; }), false},
        {"PCM byte rate wrong", With(Pcm(48000, 16), [](FormatSpec& f) { f.avgBytes = 1; }), false},
        {"PCM by DirectSound",
         With(Pcm(48000, 16), [](FormatSpec& f) { f.specifier = KSDATAFORMAT_SPECIFIER_DSOUND; }), true},
        {"specifier none",
         With(Pcm(48000, 16), [](FormatSpec& f) { f.specifier = KSDATAFORMAT_SPECIFIER_NONE; }), false},
        {"major not audio",
         With(Pcm(48000, 16), [](FormatSpec& f) { f.major = KSDATAFORMAT_SUBTYPE_ANALOG; }), false},
        {"one byte short", With(Pcm(48000, 16), [](FormatSpec& f) { f.trim = 1; }), false},
        {"wave tag 3 under the PCM subtype", With(Pcm(48000, 32), [](FormatSpec& f) { f.waveTag = 3; }),
         false},
        {"subtype tag 3", With(Pcm(48000, 32), [](FormatSpec& f) { f.subtypeTag = 3; }), false},
        {"subtype tag 0", With(Pcm(48000, 16), [](FormatSpec& f) { f.subtypeTag = 0; }), false},
        {"extensible 32", Extensible(48000, 32), true},
        {"extensible 32 with 24 valid", Extensible(96000, 32, 24), true},
        {"extensible 24", Extensible(44100, 24), true},
        {"extensible 16", Extensible(44100, 16), true},
        {"extensible 20 (not whole bytes)", Extensible(48000, 20), false},
        {"extensible valid above container", Extensible(48000, 16, 24), false},
        {"extensible valid 8", Extensible(48000, 16, 8), false},
        {"extensible float",
         With(Extensible(48000, 32), [](FormatSpec& f) { f.extSubFormat = KsWaveFormatSubtype(3); }), false},
        {"extensible by its subtype",
         With(Extensible(48000, 24), [](FormatSpec& f) { f.subtypeTag = WAVE_FORMAT_EXTENSIBLE; }), true},
        {"extensible too short", With(Extensible(48000, 32), [](FormatSpec& f) { f.trim = 1; }), false},
        {"extensible 22050", Extensible(22050, 32), false},
        {"AC-3 over S/PDIF", With(Pcm(48000, 16), [](FormatSpec& f) { f.subtypeTag = f.waveTag = 0x92; }),
         true},
        {"WMA Pro over S/PDIF mono 24",
         With(Pcm(44100, 24),
              [](FormatSpec& f) {
                  f.subtypeTag = f.waveTag = 0x164;
                  // One channel is accepted under this tag, although it is refused for PCM. Block
                  // align is then 1 x 24 / 8 = 3.
                  f.channels = 1;
              }),
         true},
        {"AC-3 32 bits", With(Pcm(48000, 32), [](FormatSpec& f) { f.subtypeTag = f.waveTag = 0x92; }), false},
        {"AC-3 at 32000", With(Pcm(32000, 16), [](FormatSpec& f) { f.subtypeTag = f.waveTag = 0x92; }),
         false},
    };
    for (const ValidateCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The vector has to outlive the pointer that AsFormat takes into it. It is exactly
        // FormatSize bytes long, so a trimmed row really ends where its size says.
        const std::vector<std::uint8_t> bytes = MakeFormat(c.format);
        EXPECT_EQ(ValidateFormat(AsFormat(bytes)), c.accepted ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER);
    }
}

TEST(ValidateFormatTest, TheWaveFormatIsLocatedInsideTheDeclaredSize) {
    const std::vector<std::uint8_t> dsound =
        MakeFormat(With(Pcm(44100, 16), [](FormatSpec& f) { f.specifier = KSDATAFORMAT_SPECIFIER_DSOUND; }));
    // Starts as true, so the false expected below must have been written by LocateWaveFormat.
    bool extensible = true;
    const WAVEFORMATEX* w = LocateWaveFormat(AsFormat(dsound), &extensible);
    ASSERT_NE(w, nullptr);
    // 64 bytes of KSDATAFORMAT, then the 8 bytes of KSDSOUND_BUFFERDESC that come before its
    // WaveFormatEx.
    EXPECT_EQ(reinterpret_cast<const std::uint8_t*>(w) - dsound.data(), 64 + 8);
    EXPECT_FALSE(extensible);
    // A head alone, or a head whose size stops inside the wave format, locates nothing.
    std::vector<std::uint8_t> head = MakeFormat(Pcm(48000, 16));
    // The buffer and FormatSize are cut to 64 together, because MakeFormat wrote the full 64 + 18
    // = 82 into the head.
    head.resize(sizeof(KSDATAFORMAT));
    reinterpret_cast<KSDATAFORMAT*>(head.data())->FormatSize = sizeof(KSDATAFORMAT);
    EXPECT_EQ(LocateWaveFormat(AsFormat(head), &extensible), nullptr);
    // The declared size is 81 here, one byte less than a whole WAVEFORMATEX needs. The temporary
    // vector lives until the comparison is done.
    EXPECT_EQ(LocateWaveFormat(AsFormat(MakeFormat(With(Pcm(48000, 16), [](FormatSpec& f) { f.trim = 1; }))),
                               &extensible),
              nullptr);
}

} // namespace
} // namespace wdmtest
