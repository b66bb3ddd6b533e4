// Wave formats as data formats: what the engine asks a pin for, and what it reads back from a proposal.
#include "platform/audio/wave_format_block.h"

#include "platform/portcls/ks_guids.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using audio::WaveFormat;

// Takes each format out through KsWaveFormat and back through ReadKsWaveFormat, checking the bytes
// in between.
TEST(WaveFormatBlock, CarriesEachDepthPlainAndExtensibleAndReadsBack) {
    const WaveFormat cases[] = {
        {44100, 16, 0, false}, {48000, 24, 0, false}, {96000, 16, 16, true},
        {48000, 24, 24, true}, {44100, 32, 24, true}, {96000, 32, 32, true},
    };
    for (const WaveFormat& f : cases) {
        SCOPED_TRACE(testing::Message() << f.rate << " Hz, " << f.bits << "/" << f.validBits
                                        << (f.extensible ? " extensible" : ""));
        const std::vector<std::uint8_t> block = audio::KsWaveFormat(f);
        KSDATAFORMAT head{};
        WAVEFORMATEXTENSIBLE wave{};
        // 82 is the 64 bytes of KSDATAFORMAT and the 18 of a plain WAVEFORMATEX; 104 has the 40 of
        // WAVEFORMATEXTENSIBLE instead. Asserted first, because the second copy takes its length
        // from the block and must fit into wave.
        ASSERT_EQ(block.size(), f.extensible ? 104u : 82u);
        std::memcpy(&head, block.data(), sizeof head);
        std::memcpy(&wave, block.data() + sizeof head, block.size() - sizeof head);
        EXPECT_EQ(head.FormatSize, block.size());
        EXPECT_EQ(head.Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX);
        // Two channels: 24 bits make a frame of 2 * 24 / 8 = 6 bytes, and 48000 Hz then gives
        // 288000 bytes a second.
        EXPECT_EQ(wave.Format.nBlockAlign, 2 * f.bits / 8);
        EXPECT_EQ(wave.Format.nAvgBytesPerSec, f.rate * 2 * f.bits / 8);
        // 22 is what the extensible form adds to the plain one, 40 - 18.
        EXPECT_EQ(wave.Format.cbSize, f.extensible ? 22 : 0);
        if (f.extensible) {
            EXPECT_EQ(wave.Samples.wValidBitsPerSample, f.significantBits());
            // Front left is 1 and front right is 2, together 3.
            EXPECT_EQ(wave.dwChannelMask, 3u);
        }
        WaveFormat back{};
        ASSERT_TRUE(audio::ReadKsWaveFormat(block.data(), block.size(), &back));
        EXPECT_EQ(back.rate, f.rate);
        EXPECT_EQ(back.bits, f.bits);
        EXPECT_EQ(back.significantBits(), f.significantBits());
        EXPECT_EQ(back.extensible, f.extensible);
        // Cut short or with its size overstated, it is not read.
        EXPECT_FALSE(audio::ReadKsWaveFormat(block.data(), block.size() - 1, &back));
    }
}

} // namespace
