// The panel's settings rules and strip arithmetic on their own: validation of a stored record (damaged
// or foreign ones included), the level text of fader positions, the meters' fall-back and row counts.
#include "panel/app/channel_strip.h"
#include "panel/app/panel_settings.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

// Each row takes the factory record, damages one thing in it, runs validateSettings and checks
// what the damage became. The rows show different repairs. A choice that is not on offer falls
// back to one fixed value, so 22050 becomes 44100 and a buffer size of 300 becomes 256. A fader
// position is moved to the nearer end of its travel, so 200 becomes 128 and -5 becomes 0. The rows
// marked "kept" guard against a validation that overwrites values it should accept.
TEST(PanelSettingsTest, ValidationBringsEveryActedOnFieldIntoItsRange) {
    const struct {
        // Names the row in the failure message, since the lambdas themselves print nothing useful.
        const char* what;
        // Every lambda has a type of its own; std::function lets them share one array.
        std::function<void(PanelSettings&)> damage;
        // Looks at the damaged field and, for strip 1, also at its undamaged right side, which has
        // to stay at 80.
        std::function<bool(const PanelSettings&)> expected;
    } cases[] = {
        {"panel mode 4", [](PanelSettings& s) { s.panelMode = 4; },
         [](const PanelSettings& s) { return s.panelMode == 1; }},
        {"panel mode 3 kept", [](PanelSettings& s) { s.panelMode = 3; },
         [](const PanelSettings& s) { return s.panelMode == 3; }},
        {"rate 22050", [](PanelSettings& s) { s.deviceConfig.sampleRate = 22050; },
         [](const PanelSettings& s) { return s.deviceConfig.sampleRate == 44100; }},
        {"rate 96000 kept", [](PanelSettings& s) { s.deviceConfig.sampleRate = 96000; },
         [](const PanelSettings& s) { return s.deviceConfig.sampleRate == 96000; }},
        {"buffer size 300", [](PanelSettings& s) { s.deviceConfig.bufferSize = 300; },
         [](const PanelSettings& s) { return s.deviceConfig.bufferSize == 256; }},
        {"buffer size 32 kept", [](PanelSettings& s) { s.deviceConfig.bufferSize = 32; },
         [](const PanelSettings& s) { return s.deviceConfig.bufferSize == 32; }},
        {"buffer count 9 (the driver's, not the panel's)",
         [](PanelSettings& s) { s.deviceConfig.bufferCount = 9; },
         [](const PanelSettings& s) { return s.deviceConfig.bufferCount == 4; }},
        {"buffer count 1", [](PanelSettings& s) { s.deviceConfig.bufferCount = 1; },
         [](const PanelSettings& s) { return s.deviceConfig.bufferCount == 4; }},
        {"buffer count 5 kept", [](PanelSettings& s) { s.deviceConfig.bufferCount = 5; },
         [](const PanelSettings& s) { return s.deviceConfig.bufferCount == 5; }},
        {"wheel step 3", [](PanelSettings& s) { s.mouseWheelStep = 3; },
         [](const PanelSettings& s) { return s.mouseWheelStep == 1; }},
        {"wheel step 0x7FFFFFFF", [](PanelSettings& s) { s.mouseWheelStep = 0x7FFFFFFF; },
         [](const PanelSettings& s) { return s.mouseWheelStep == 1; }},
        {"wheel step 8 kept", [](PanelSettings& s) { s.mouseWheelStep = 8; },
         [](const PanelSettings& s) { return s.mouseWheelStep == 8; }},
        {"strip 0 at 200 and -5", [](PanelSettings& s) { s.strips[0].left = 200, s.strips[0].right = -5; },
         [](const PanelSettings& s) { return s.strips[0].left == 128 && s.strips[0].right == 0; }},
        {"strip 1 at 105 (past its 104)", [](PanelSettings& s) { s.strips[1].left = 105; },
         [](const PanelSettings& s) { return s.strips[1].left == 104 && s.strips[1].right == 80; }},
        {"mute 7", [](PanelSettings& s) { s.strips[0].mute = 7; },
         [](const PanelSettings& s) { return s.strips[0].mute == 1; }},
        {"routing and endpoint words untouched",
         [](PanelSettings& s) { s.deviceConfig.routing[3].targetKind = 99; },
         [](const PanelSettings& s) { return s.deviceConfig.routing[3].targetKind == 99; }},
    };
    for (const auto& c : cases) {
        // A fresh record for each row keeps one row's damage from reaching the next.
        PanelSettings s = factorySettings();
        c.damage(s);
        validateSettings(s);
        // EXPECT lets the remaining rows run after one fails.
        EXPECT_TRUE(c.expected(s)) << c.what;
    }
}

// Kind 0 has its zero at position 128 and kind 1 at 80, and each step away is worth 0.5 dB: (104 -
// 80) / 2 gives +12.0. The zero itself has neither sign nor decimals. In the last row the
// distance, -2147483647 - 128 = -2147483775, no longer fits 32 bits, so the subtraction has to be
// done in a wider type.
TEST(ChannelStripTest, LevelTextIsHalfADecibelPerStepFromTheStripsZero) {
    const struct {
        int kind;
        LONG position;
        std::u16string text;
    } cases[] = {
        {0, 128, u"0dB"},     {0, 127, u"-0.5dB"}, {0, 0, u"-64.0dB"},
        {1, 80, u"0dB"},      {1, 81, u"+0.5dB"},  {1, 79, u"-0.5dB"},
        {1, 104, u"+12.0dB"}, {1, 0, u"-40.0dB"},  {0, -2147483647, u"-1073741887.5dB"},
    };
    for (const auto& c : cases) {
        // The "x" already there makes a call that writes nothing fail the comparison.
        WCHAR text[kLevelTextUnits] = {u'x', 0};
        formatGainText(c.kind, c.position, text);
        EXPECT_EQ(std::u16string(text), c.text) << "kind " << c.kind << " at " << c.position;
    }
    // A kind other than 0 and 1 must leave the caller's buffer as it was.
    WCHAR untouched[kLevelTextUnits] = {u'x', 0};
    formatGainText(2, 80, untouched);
    EXPECT_EQ(std::u16string(untouched), u"x");
}

TEST(ChannelStripTest, PeaksFallBackTwoPerTickAndLightTheirRows) {
    std::vector<int> shown;
    // The first argument is the new peak and the second the value now shown, so 127 over 0 shows
    // at once.
    int value = decayPeak(127, 0);
    while (value > 0) {
        value = decayPeak(0, value);
        shown.push_back(value);
    }
    std::vector<int> expected;
    // The fall from 127 visits the odd values 125 down to 1. The closing 0 is added apart, because
    // 1 - 2 would pass below zero and the meter has to stop there.
    for (int v = 125; v >= 1; v -= 2)
        expected.push_back(v);
    expected.push_back(0);
    EXPECT_EQ(shown, expected);
    EXPECT_EQ(decayPeak(60, 40), 60); // a higher peak shows at once
    // An equal peak holds the meter where it is.
    EXPECT_EQ(decayPeak(2, 2), 2);
    // From 2 the silent meter goes to 1, not straight to 0.
    EXPECT_EQ(decayPeak(0, 2), 1);

    // The top value 127 lights 145 rows, and the smallest value above silence already lights two.
    EXPECT_EQ(meterRows(127), 145);
    EXPECT_EQ(meterRows(1), 2);
    EXPECT_EQ(meterRows(0), 0);
}

} // namespace
