// The channel names stay inside the record's 32-byte field at every channel number, shortened by the
// fixed rule where the full name does not fit.
#include "asiodriver/channel_names.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace {

TEST(ChannelNames, FitTheirFieldShortenedByTheFixedRule) {
    const struct {
        bool input;
        LONG channel;
        const char* name;
    } table[] = {
        {true, 0, "In ORVANTIS VESKA-2 USB 1/2:L"},
        {true, 1, "In ORVANTIS VESKA-2 USB 1/2:R"},
        {false, 2, "Out ORVANTIS VESKA-2 USB 3/4:L"},
        {false, 3, "Out ORVANTIS VESKA-2 USB 3/4:R"},
        {false, 9, "Out ORVANTIS VESKA-2 USB 9/10:R"}, // 31 characters: fits
        {true, 10, "In ORVANTIS VESKA-2 USB 11/12:L"}, // 31 characters: fits
        {false, 10, "Out VESKA-2 USB 11/12:L"},        // would need 32: the maker is left out
        {false, 15, "Out VESKA-2 USB 15/16:R"},
        {true, 98, "In VESKA-2 USB 99/100:L"},
        {false, INT32_MAX, "Out VESKA-2 USB 2147483647/2147"}, // still too long: cut at 31
    };
    for (const auto& row : table) {
        struct {
            char name[kAsioNameBytes];
            char after[8];
        } field;
        std::memset(&field, 0x5A, sizeof field);
        FormatChannelName(row.input, row.channel, field.name);
        EXPECT_STREQ(field.name, row.name) << row.channel;
        for (char c : field.after)
            EXPECT_EQ(c, 0x5A) << row.channel << ": written past the field";
    }
    for (LONG channel = 0; channel < 64; ++channel) {
        for (bool input : {true, false}) {
            char name[kAsioNameBytes];
            FormatChannelName(input, channel, name);
            EXPECT_LT(std::strlen(name), kAsioNameBytes);
            EXPECT_EQ(std::string(name).find(input ? "In " : "Out "), 0u);
        }
    }
}

} // namespace
