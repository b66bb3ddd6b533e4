// The patchbay: the model behind the two routing windows. Four jack groups, one per stream kind (rows
// MME, MMEDOLBY shown as "WDM", ASIO and INPUT), each with source jacks on its left (the kind's playback
// channels; the physical inputs for INPUT) and target jacks on its right (capture channels), and cables
// the user plugs from sources to targets with the mouse. Every cable lives in the routing table the
// window's owner hands over, read and written in place; the model keeps no copy and sends nothing.
//
// The model's use of the RoutingEntry words (common/device_config.h):
//   route          1 while the source jack of this row and channel has a cable, else 0
//   takeLoopback   the number of cables that end on the target jack of this row and channel
//   targetKind, targetColumn, targetChannel   where the cable of this source ends: group, side
//                  (1, the target side, for every cable the user plugs), jack
//   exclusive      the row's mute flag, kept in its first entry (the window's mute switch)
//   inputMarker    -1 after resetCables, else left alone
//
// Two layouts run the same algorithms on different geometry: the advanced one (row stride 2 entries,
// the DeviceConfig table itself; at most 2 capture and 2 playback channels) and the basic one (one count
// N for everything, row stride N). Jack rectangles are in window client coordinates, right and bottom
// exclusive.
//
// An entry the view cannot show is not a cable of the model: its source has no jack in the layout, or
// its end (targetKind 0..3, targetColumn 0 or 1, targetChannel below that side's jack count) names no
// jack. Such entries are neither drawn, found, pulled nor counted down; resetCables still clears them.
//
// Everything runs on the panel's window thread.
#pragma once

#include "common/device_config.h"
#include "common/stream_kind.h"
#include "platform/win32/windows.h"

#include <array>
#include <memory>
#include <optional>
#include <vector>

enum class PatchLayout { Basic, Advanced };

// A jack: its group (a row of the table, 0..3), side (0 source, 1 target) and index on that side.
struct PatchJack {
    LONG group, side, index;
    bool operator==(const PatchJack&) const = default;
};

// One jack group.
class CPatchGroup {
public:
    // Lays sourceCount and targetCount jacks out from the group's origin (x, y); none is lit. The two
    // images are the cache's.
    CPatchGroup(PatchLayout layout, LONG sourceCount, LONG targetCount, LONG x, LONG y, HBITMAP litImage,
                HBITMAP jackImage);

    LONG count(LONG side) const { return side == 0 ? sourceCount : targetCount; }
    bool hasJack(LONG side, LONG index) const {
        return (side == 0 || side == 1) && index >= 0 && index < count(side);
    }
    // The side and index of the first source jack, else the first target jack, that holds the point;
    // nothing outside bounds.
    std::optional<std::pair<LONG, LONG>> hitTest(LONG x, LONG y) const;
    // The centre of a jack (callers name a jack the group has).
    POINT jackCentre(LONG side, LONG index) const;
    const RECT& jackRect(LONG side, LONG index) const;
    bool lit(LONG side, LONG index) const;
    void setLit(LONG side, LONG index, bool on);
    void clearLit();
    // Draws the jack's image (lit or not) at its own size, offset into the jack rectangle, into the DC
    // drawAll keeps for the pass.
    void drawJack(LONG side, LONG index) const;
    void drawAll(HDC dc);

private:
    PatchLayout layout;
    HBITMAP litImage, jackImage;
    HDC drawDc = nullptr; // of the current drawing pass
    LONG sourceCount, targetCount;
    std::vector<RECT> sourceRects, targetRects;
    std::optional<RECT> bounds; // origin to the last target jack (or source jack); none without jacks
    std::vector<LONG> sourceLit, targetLit;
};

// The model of one routing window.
class CPatchBay {
public:
    // Advanced layout: captureCount and playbackCount in 0..2 over a table of 8 entries (the
    // DeviceConfig routing table). Null for counts outside that range.
    static std::unique_ptr<CPatchBay> CreateAdvanced(HWND window, LONG captureCount, LONG playbackCount,
                                                     LONG x, LONG y, HBITMAP litImage, HBITMAP jackImage,
                                                     RoutingEntry* table);
    // Basic layout: N channels for every group over a table of 4 x N entries. Null for a negative N.
    static std::unique_ptr<CPatchBay> CreateBasic(HWND window, LONG channels, LONG x, LONG y,
                                                  HBITMAP litImage, HBITMAP jackImage, RoutingEntry* table);
    ~CPatchBay();
    CPatchBay(const CPatchBay&) = delete;
    CPatchBay& operator=(const CPatchBay&) = delete;

    // Plugs the source (row k, entry j) into jack (t, s, c); a cable the source had comes out first.
    void connect(LONG t, LONG s, LONG c, LONG k, LONG j);
    // Pulls the cable of the source (row k, entry j) out; nothing for an entry without one.
    void disconnect(LONG k, LONG j);
    // The source (row, entry) of the first cable, rows 0..3 and entries in order, that ends on the jack.
    std::optional<std::pair<LONG, LONG>> findCableInto(LONG kind, LONG column, LONG channel) const;
    void disconnectInto(LONG kind, LONG column, LONG channel);

    // The mouse: a press on a jack starts a cable or pulls one end of a plugged one out; the band then
    // follows the pointer; the release plugs it when it lands on a jack of the other side.
    void press(LONG x, LONG y);
    void dragTo(LONG x, LONG y);
    void trackHover(LONG x, LONG y);
    void release(LONG x, LONG y);

    // Every entry of the four rows without cable, count and mute, inputMarker -1.
    void resetCables();

    // The drawing passes, in this order over the window's background.
    void drawJacks(HDC dc);
    void drawCables(HDC dc) const;
    void drawBand(HDC dc) const;
    void clearBand();

    // ---- what the windows and tests read ----
    PatchLayout layout() const { return layout_; }
    const CPatchGroup& group(LONG row) const { return *groups[row]; }
    RoutingEntry& entry(LONG row, LONG index) const { return rows[row][index]; }
    LONG entriesPerRow() const { return rowLength; }
    LONG captureChannels() const { return captureCount; }
    LONG playbackChannels() const { return playbackCount; }
    bool dragging() const { return moved == 1 || bandActive == 1; }
    const std::array<POINT, 4>& band() const { return bandPoints; }
    // The pen of a set (0..3 the rows' cables, 4 the band) and layer (0 the widest, darkest).
    HPEN pen(int set, int layer) const { return cablePens[set][layer]; }

    static constexpr int kPenSets = 5, kPenLayers = 4;

private:
    CPatchBay(PatchLayout layout, HWND window, LONG captureCount, LONG playbackCount, LONG x, LONG y,
              HBITMAP litImage, HBITMAP jackImage, RoutingEntry* table);
    // The jack a plugged source's cable ends on, when the entry is a cable of the view.
    std::optional<PatchJack> cableEnd(LONG k, LONG j) const;
    std::optional<PatchJack> hitTest(LONG x, LONG y, bool lastHit) const;
    void setLit(const PatchJack& jack, bool on);
    void strokeCurve(HDC dc, const std::array<POINT, 4>& points, int set) const;

    PatchLayout layout_;
    std::array<std::unique_ptr<CPatchGroup>, 4> groups;
    LONG currentGroup = 0, currentSide = 0, currentJack = 0;
    LONG startGroup = 0, startSide = 0, startJack = 0;
    LONG captureCount, playbackCount;
    LONG rowLength;
    HWND window;
    std::array<POINT, 4> bandPoints{};
    LONG anchorX = 0, anchorY = 0;
    HPEN cablePens[kPenSets][kPenLayers] = {};
    LOGBRUSH penBrushes[kPenSets][kPenLayers] = {};
    std::array<RoutingEntry*, 4> rows{};
    LONG moved = 0;
    LONG bandActive = 0;
};

// a x c / b in single precision, plus 0.5, truncated toward zero; b = 0 answers 0.
LONG scaleRounded(LONG a, LONG b, LONG c);
