/*
 * Builds a strip's five child windows and turns settings into the messages that update them. sync
 * compares the last sent settings with the current ones and touches just the controls that differ,
 * while showValues pushes everything. Both go through the same private setters, which skip a
 * window that does not exist. The free functions at the end hold the arithmetic for the level
 * text, the fall of a peak and the lit meter rows.
 */
#include "panel/app/channel_strip.h"

#include "panel/app/panel_ids.h"
#include "panel/controls/control_library.h"
#include "panel/controls/level_meter.h"
#include "panel/controls/stereo_fader.h"
#include "panel/controls/text_button.h"
#include "panel/controls/toggle.h"

#include <cmath>

namespace {

// Places and sizes of a strip's controls, from the strip's origin.
constexpr int kFaderDx = -52, kFaderDy = 0, kFaderWidth = 29, kFaderHeight = 164;
constexpr int kTextDx = -57, kTextDy = 167, kTextWidth = 40, kTextHeight = 14;
constexpr int kMuteDx = -55, kMuteDy = 194;
constexpr int kMeterLeftDx = -63, kMeterRightDx = -20, kMeterDy = 8, kMeterWidth = 9, kMeterHeight = 145;

// The text button: light grey on black (the panel never checks it), black on light grey when checked.
constexpr COLORREF kTextChecked = 0x000000, kFillChecked = 0xDBDBDB;
constexpr COLORREF kTextUnchecked = 0xDBDBDB, kFillUnchecked = 0x000000;

constexpr float kRowsPerPeak = 1.1417323f; // 145 rows / 127, in single precision

bool KnownKind(int kind) {
    return kind == 0 || kind == 1;
}

} // namespace

CChannelStrip::CChannelStrip(HINSTANCE instance, HWND parent, int x, int y, int kind) : m_kind(kind) {
    // kind indexes the position tables and offsets the control ids, so it is checked before either
    // use. After this return every handle is still null, which the other methods take as "no
    // control".
    if (!KnownKind(kind))
        return;
    m_hFader = createDBLVS(instance, parent, IDC_STRIP_FADER + kind, x + kFaderDx, y + kFaderDy, kFaderWidth,
                           kFaderHeight, 0, kStripMaxPosition[kind], nullptr, u"IDB_FADER_OFF",
                           u"IDB_FADER_ON", u"IDB_FADER_OFF", u"IDB_FADER_ON", nullptr);
    m_hGainText =
        createTextBtn(instance, parent, IDC_STRIP_GAINTEXT + kind, x + kTextDx, y + kTextDy, kTextWidth,
                      kTextHeight, kTextChecked, kFillChecked, kTextUnchecked, kFillUnchecked, u"Mute");
    m_hMute = createToggle(instance, parent, IDC_STRIP_MUTE + kind, x + kMuteDx, y + kMuteDy,
                           u"IDB_IN_MUTE_ON", u"IDB_IN_MUTE_OFF");
    // Both meters of a strip get the same control id, so they can be told apart by handle but not
    // by id.
    m_hPeakLeft = createPeakMono(instance, parent, IDC_STRIP_PEAK + kind, x + kMeterLeftDx, y + kMeterDy,
                                 kMeterWidth, kMeterHeight, nullptr, u"IDB_PEAK");
    m_hPeakRight = createPeakMono(instance, parent, IDC_STRIP_PEAK + kind, x + kMeterRightDx, y + kMeterDy,
                                  kMeterWidth, kMeterHeight, nullptr, u"IDB_PEAK");
}

bool CChannelStrip::sync(int kind, const StripSettings& lastSent, const StripSettings& current) {
    const bool leftChanged = lastSent.left != current.left;
    const bool rightChanged = lastSent.right != current.right;
    const bool muteChanged = lastSent.mute != current.mute;
    // Starts zeroed because formatGainText writes nothing for an unknown kind, which then sends an
    // empty text. Being local, it leaves m_levelText as showValues last set it.
    WCHAR text[kLevelTextUnits] = {};
    if (leftChanged || rightChanged) {
        setFaderPositions(current.left, current.right);
        formatGainText(kind, rightChanged ? current.right : current.left, text);
        setLevelText(text);
    }
    if (muteChanged)
        setMuteCheck(static_cast<LONG>(current.mute));
    return leftChanged || rightChanged || muteChanged;
}

void CChannelStrip::showValues(int kind, LONG left, LONG right, LONG mute) {
    setFaderPositions(left, right);
    // Formats into the member rather than a local buffer, so that levelText can return it after
    // the call.
    formatGainText(kind, left, m_levelText);
    setLevelText(m_levelText);
    setMuteCheck(mute);
}

LONG CChannelStrip::isMuted() const {
    return m_hMute != nullptr ? static_cast<LONG>(SendMessageW(m_hMute, BM_GETCHECK, 0, 0)) : 0;
}

void CChannelStrip::show(int showCommand) {
    for (HWND control : {m_hFader, m_hGainText, m_hMute, m_hPeakLeft, m_hPeakRight})
        if (control != nullptr)
            ShowWindow(control, showCommand);
}

void CChannelStrip::setMeter(bool right, LONG rows) const {
    HWND meter = right ? m_hPeakRight : m_hPeakLeft;
    if (meter != nullptr)
        SendMessageW(meter, WM_CTRL_SETMETER, 0, rows);
}

void CChannelStrip::setFaderPositions(LONG left, LONG right) const {
    if (m_hFader == nullptr)
        return;
    // Right goes in the high 16 bits and left in the low 16: left 10 and right 20 give 0x0014000A.
    // The mask keeps the sign bits of a negative left out of the right half.
    const auto packed =
        static_cast<LPARAM>((static_cast<ULONG>(right) << 16) | (static_cast<ULONG>(left) & 0xFFFF));
    SendMessageW(m_hFader, SBM_SETPOS, static_cast<WPARAM>(packed), packed);
}

void CChannelStrip::setLevelText(const WCHAR* text) const {
    if (m_hGainText != nullptr)
        SendMessageW(m_hGainText, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text));
}

void CChannelStrip::setMuteCheck(LONG mute) const {
    if (m_hMute != nullptr)
        SendMessageW(m_hMute, BM_SETCHECK, static_cast<WPARAM>(mute), 0);
}

void formatGainText(int kind, LONG position, WCHAR (&text)[kLevelTextUnits]) {
    if (!KnownKind(kind))
        return;
    // Higher positions are louder: one step above the 0 dB position gives -1 * -0.5 = +0.5, and
    // 128 steps below it give 128 * -0.5 = -64.0. At the 0 dB position the product is negative
    // zero, which still compares equal to 0 and so takes the branch without sign or decimals.
    const double level = (kStripZeroDbPosition[kind] - static_cast<double>(position)) * -0.5;
    if (level == 0)
        wnsprintfW(text, kLevelTextUnits, u"%ddB", 0);
    else
        wnsprintfW(text, kLevelTextUnits, level > 0 ? u"+%.1fdB" : u"%.1fdB", level);
}

int decayPeak(int peak, int previous) {
    if (peak >= previous)
        return peak;
    // With peak at 0, a previous value of 5 falls to 3, 1 and 0, and 6 falls to 4, 2, 1 and 0. The
    // single step at the end keeps the value from going below zero.
    return previous > 2 ? previous - 2 : previous - 1;
}

LONG meterRows(int shown) {
    // Rounding up lights at least one row for any positive peak: 64 gives 73.07 and so 74 rows.
    // The product must stay in single precision, where 127 rounds to exactly 145. In double
    // precision it would stay just above 145 and round up to 146, one row more than the meter has.
    return static_cast<LONG>(std::ceil(static_cast<float>(shown) * kRowsPerPeak));
}
