// CChannelStrip: one channel strip of the main window, strip 0 (kind 0, the playback side, on the
// right) or strip 1 (kind 1, the capture side, on the left): a stereo fader, a text button showing the
// level in decibels, a mute toggle and two one-bar peak meters, all controls of the control library and
// children of the main window. The strip only displays: the main window takes the controls' input into
// the current settings, and sync brings the controls in line with them. A strip of another kind has no
// controls, and every operation skips the missing windows. Everything runs on the window thread.
//
// The controls are the main window's children and go with it; deleting a strip leaves them in place.
#pragma once

#include "panel/app/panel_settings.h"
#include "platform/win32/windows.h"

inline constexpr int kLevelTextUnits = 32;

class CChannelStrip {
public:
    // Creates the five controls at their places around the origin (x, y), hidden until shown.
    CChannelStrip(HINSTANCE instance, HWND parent, int x, int y, int kind);
    CChannelStrip(const CChannelStrip&) = delete;
    CChannelStrip& operator=(const CChannelStrip&) = delete;

    // Sets the controls from current where it differs from lastSent: the fader's positions with the
    // level text of the side that changed (the right side's when both did), the toggle's check. True
    // when anything differed.
    bool sync(int kind, const StripSettings& lastSent, const StripSettings& current);
    // Fader positions, the left position's level text and the toggle's check, unconditionally.
    void showValues(int kind, LONG left, LONG right, LONG mute);
    // The toggle's check state (0 without a toggle).
    LONG isMuted() const;
    // ShowWindow with the command on each control.
    void show(int showCommand);
    // Sends WM_CTRL_SETMETER with the lit row count to the left or right meter.
    void setMeter(bool right, LONG rows) const;

    int kind() const { return m_kind; }
    HWND fader() const { return m_hFader; }
    HWND gainText() const { return m_hGainText; }
    HWND mute() const { return m_hMute; }
    HWND peakLeft() const { return m_hPeakLeft; }
    HWND peakRight() const { return m_hPeakRight; }
    // The level text showValues last gave the text button (the button paints it; it keeps no text).
    const WCHAR* levelText() const { return m_levelText; }

private:
    void setFaderPositions(LONG left, LONG right) const;
    void setLevelText(const WCHAR* text) const;
    void setMuteCheck(LONG mute) const;

    int m_kind;
    HWND m_hFader = nullptr;
    HWND m_hGainText = nullptr;
    HWND m_hMute = nullptr;
    HWND m_hPeakLeft = nullptr;
    HWND m_hPeakRight = nullptr;
    WCHAR m_levelText[kLevelTextUnits] = {};
};

// The level of a fader position as the text button shows it: half a decibel per step from the kind's
// 0 dB position, "0dB", "+0.5dB" or "-64.0dB". Nothing is written for a kind other than 0 or 1.
void formatGainText(int kind, LONG position, WCHAR (&text)[kLevelTextUnits]);

// The value a peak meter shows next: a new peak at or above the previous value at once, otherwise the
// previous value falls by 2 per tick (by 1 from 2 or 1).
int decayPeak(int peak, int previous);

// Lit rows of a one-bar meter for a shown peak of 0 .. 127: 127 lights all 145 rows, 1 lights 2.
LONG meterRows(int shown);
