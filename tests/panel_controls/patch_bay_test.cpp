// The patchbay model over a routing table: jack geometry, plugging, pulling and moving cables with the
// mouse (the table checked after each step), the lights during a drag, the reset, entries the view
// cannot show, and the cables' drawing.
#include "tests/panel_controls/controls_fixture.h"

#include "panel/controls/patch_bay.h"

#include <set>

// Shown by failing comparisons (found by argument lookup beside PatchJack).
void PrintTo(const PatchJack& j, std::ostream* out) {
    *out << "(" << j.group << ", " << j.side << ", " << j.index << ")";
}

namespace controlstest {
namespace {

// Jacks of the advanced layout at (41, 52) with two capture and two playback channels, by centre.
constexpr POINT kInput0{53, 59}, kInput1{53, 82};           // INPUT sources
constexpr POINT kMmeSource0{101, 59};                       // MME source 0
constexpr POINT kMmeTarget0{140, 59}, kMmeTarget1{140, 82}; // MME targets
constexpr POINT kAsioTarget0{227, 59};                      // ASIO target 0
constexpr POINT kBeside{300, 300};                          // no jack

struct Fields {
    LONG route, takeLoopback, targetKind, targetColumn, targetChannel;
    bool operator==(const Fields&) const = default;
};
void PrintTo(const Fields& f, std::ostream* out) {
    *out << "{route " << f.route << ", count " << f.takeLoopback << ", to " << f.targetKind << "/"
         << f.targetColumn << "/" << f.targetChannel << "}";
}
Fields Of(const RoutingEntry& e) {
    return {e.route, e.takeLoopback, e.targetKind, e.targetColumn, e.targetChannel};
}

class PatchBayTest : public ControlsTest {
protected:
    void SetUp() override {
        ControlsTest::SetUp();
        table_.assign(ROUTING_ENTRY_COUNT, RoutingEntry{});
        lit_ = loadBitmapCached(art(), u"IDB_FADER_ON");
        jack_ = loadBitmapCached(art(), u"IDB_FADER_OFF");
        bay_ = CPatchBay::CreateAdvanced(host(), 2, 2, 41, 52, lit_, jack_, table_.data());
        ASSERT_NE(bay_, nullptr);
    }
    void TearDown() override {
        bay_.reset();
        ControlsTest::TearDown();
    }
    void dragCable(POINT from, POINT to) {
        bay_->press(from.x, from.y);
        bay_->dragTo((from.x + to.x) / 2, (from.y + to.y) / 2);
        bay_->dragTo(to.x, to.y);
        bay_->release(to.x, to.y);
    }
    // The entries that differ from an empty one, as (index, fields).
    std::vector<std::pair<int, Fields>> cables() const {
        std::vector<std::pair<int, Fields>> out;
        for (int i = 0; i < static_cast<int>(table_.size()); ++i)
            if (Of(table_[i]) != Fields{})
                out.emplace_back(i, Of(table_[i]));
        return out;
    }
    // Every lit jack as (group, side, index).
    std::vector<PatchJack> litJacks() const {
        std::vector<PatchJack> out;
        for (LONG g = 0; g < 4; ++g)
            for (LONG side = 0; side < 2; ++side)
                for (LONG i = 0; i < bay_->group(g).count(side); ++i)
                    if (bay_->group(g).lit(side, i))
                        out.push_back({g, side, i});
        return out;
    }

    std::vector<RoutingEntry> table_;
    HBITMAP lit_ = nullptr, jack_ = nullptr;
    std::unique_ptr<CPatchBay> bay_;
};

TEST_F(PatchBayTest, JacksAreLaidOutByLayout) {
    struct Case {
        const char* what;
        PatchLayout layout;
        LONG channels, row, side, index;
        RECT rect;
        POINT centre;
    };
    const Case cases[] = {
        {"advanced INPUT source 0", PatchLayout::Advanced, 2, INPUT, 0, 0, {41, 52, 64, 64}, {53, 59}},
        {"advanced INPUT source 1", PatchLayout::Advanced, 2, INPUT, 0, 1, {41, 75, 64, 87}, {53, 82}},
        {"advanced MME target 0", PatchLayout::Advanced, 2, MME, 1, 0, {128, 52, 151, 64}, {140, 59}},
        {"advanced MME target 1", PatchLayout::Advanced, 2, MME, 1, 1, {128, 75, 151, 87}, {140, 82}},
        {"advanced ASIO source 0", PatchLayout::Advanced, 2, ASIO, 0, 0, {176, 52, 199, 64}, {188, 59}},
        {"basic INPUT source 0", PatchLayout::Basic, 2, INPUT, 0, 0, {67, 68, 84, 85}, {75, 76}},
        {"basic MME target 0", PatchLayout::Basic, 2, MME, 1, 0, {154, 68, 171, 85}, {162, 76}},
        {"basic, N 9: INPUT source 8", PatchLayout::Basic, 9, INPUT, 0, 8, {67, 258, 84, 275}, {75, 266}},
        {"basic, N 9: ASIO target 7", PatchLayout::Basic, 9, ASIO, 1, 7, {328, 229, 345, 246}, {336, 237}},
    };
    std::vector<RoutingEntry> big(36);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto bay =
            c.layout == PatchLayout::Advanced
                ? CPatchBay::CreateAdvanced(host(), c.channels, c.channels, 41, 52, lit_, jack_, big.data())
                : CPatchBay::CreateBasic(host(), c.channels, 28, 53, lit_, jack_, big.data());
        ASSERT_NE(bay, nullptr);
        const CPatchGroup& g = bay->group(c.row);
        const RECT r = g.jackRect(c.side, c.index);
        EXPECT_EQ((std::vector<LONG>{r.left, r.top, r.right, r.bottom}),
                  (std::vector<LONG>{c.rect.left, c.rect.top, c.rect.right, c.rect.bottom}));
        const POINT centre = g.jackCentre(c.side, c.index);
        EXPECT_EQ(centre.x, c.centre.x);
        EXPECT_EQ(centre.y, c.centre.y);
        // The rectangle's left and top edges hit, its right and bottom edges do not.
        EXPECT_EQ(g.hitTest(r.left, r.top), (std::pair{c.side, c.index}));
        EXPECT_EQ(g.hitTest(r.right - 1, r.bottom - 1), (std::pair{c.side, c.index}));
        EXPECT_NE(g.hitTest(r.right, r.top), (std::pair{c.side, c.index}));
        EXPECT_NE(g.hitTest(r.left, r.bottom), (std::pair{c.side, c.index}));
    }
    EXPECT_EQ(bay_->captureChannels(), 2);
    EXPECT_EQ(bay_->playbackChannels(), 2);
    EXPECT_EQ(bay_->entriesPerRow(), 2);
    // The WDM group of the advanced layout has no jacks and is never hit.
    EXPECT_EQ(bay_->group(MMEDOLBY).count(0) + bay_->group(MMEDOLBY).count(1), 0);
    EXPECT_FALSE(bay_->group(MMEDOLBY).hitTest(176, 52));
    // Counts a row stride of 2 cannot hold make no model.
    EXPECT_EQ(CPatchBay::CreateAdvanced(host(), 3, 2, 41, 52, lit_, jack_, big.data()), nullptr);
    EXPECT_EQ(CPatchBay::CreateAdvanced(host(), 2, -1, 41, 52, lit_, jack_, big.data()), nullptr);
    EXPECT_EQ(CPatchBay::CreateBasic(host(), -1, 28, 53, lit_, jack_, big.data()), nullptr);
}

TEST_F(PatchBayTest, CablesArePluggedPulledAndCountedInTheTable) {
    dragCable(kInput1, kMmeTarget0);
    // INPUT channel 1 is the table's entry 7; MME capture channel 0 its entry 0.
    EXPECT_EQ(cables(), (std::vector<std::pair<int, Fields>>{{0, {0, 1, 0, 0, 0}}, {7, {1, 0, 0, 1, 0}}}));
    dragCable(kInput0, kMmeTarget0);
    EXPECT_EQ(Of(table_[0]).takeLoopback, 2);
    EXPECT_EQ(Of(table_[6]), (Fields{1, 0, 0, 1, 0}));

    // A press and release on one jack without moving plugs the pulled cable back where it was.
    bay_->press(kMmeTarget0.x, kMmeTarget0.y);
    EXPECT_EQ(Of(table_[0]).takeLoopback, 1) << "pulled while held";
    bay_->release(kMmeTarget0.x, kMmeTarget0.y);
    EXPECT_EQ(Of(table_[0]).takeLoopback, 2);
    EXPECT_EQ(Of(table_[6]).route + Of(table_[7]).route, 2);

    // A press beside the jacks, then a release on the target: the first cable into it comes out
    // (INPUT source 0's: row 3, channel 0 before channel 1).
    bay_->press(kBeside.x, kBeside.y);
    EXPECT_FALSE(bay_->dragging()) << "a press beside every jack starts nothing";
    bay_->release(kMmeTarget0.x, kMmeTarget0.y);
    EXPECT_EQ(cables(), (std::vector<std::pair<int, Fields>>{{0, {0, 1, 0, 0, 0}}, {7, {1, 0, 0, 1, 0}}}));
    // The same on a source jack pulls its own cable.
    bay_->release(kInput1.x, kInput1.y);
    EXPECT_EQ(cables(), (std::vector<std::pair<int, Fields>>{}));
    // Nothing pulls a count below 0.
    bay_->disconnect(INPUT, 1);
    bay_->disconnectInto(MME, 1, 0);
    EXPECT_EQ(cables(), (std::vector<std::pair<int, Fields>>{}));
}

TEST_F(PatchBayTest, EitherEndOfACableMovesAndADropOnItsOwnSidePlugsNothing) {
    dragCable(kInput1, kMmeTarget0);
    // The target end moves to ASIO target 0.
    dragCable(kMmeTarget0, kAsioTarget0);
    EXPECT_EQ(cables(), (std::vector<std::pair<int, Fields>>{{4, {0, 1, 0, 0, 0}}, {7, {1, 0, 2, 1, 0}}}));
    // The source end moves from INPUT source 1 to INPUT source 0.
    dragCable(kInput1, kInput0);
    EXPECT_EQ(cables(), (std::vector<std::pair<int, Fields>>{{4, {0, 1, 0, 0, 0}}, {6, {1, 0, 2, 1, 0}}}));
    // A target end dropped on a source jack, or outside every jack, stays out.
    dragCable(kAsioTarget0, kMmeSource0);
    EXPECT_EQ(cables(), (std::vector<std::pair<int, Fields>>{}));
    dragCable(kInput0, kMmeTarget1);
    dragCable(kInput0, kBeside);
    EXPECT_EQ(cables(), (std::vector<std::pair<int, Fields>>{}));
    // A new cable dropped from a target onto a source plugs from that source.
    dragCable(kMmeTarget1, kMmeSource0);
    EXPECT_EQ(cables(), (std::vector<std::pair<int, Fields>>{{0, {1, 0, 0, 1, 1}}, {1, {0, 1, 0, 0, 0}}}));
}

TEST_F(PatchBayTest, ACableDroppedOnAPluggedSourceLetsGoOfItsFormerTarget) {
    dragCable(kInput1, kMmeTarget0);
    // From MME target 1 onto INPUT source 1, which is plugged into MME target 0: the source now feeds
    // target 1 only, and target 0 counts no cable.
    dragCable(kMmeTarget1, kInput1);
    EXPECT_EQ(cables(), (std::vector<std::pair<int, Fields>>{{1, {0, 1, 0, 0, 0}}, {7, {1, 0, 0, 1, 1}}}));
    bay_->connect(ASIO, 1, 1, INPUT, 1);
    EXPECT_EQ(cables(), (std::vector<std::pair<int, Fields>>{{5, {0, 1, 0, 0, 0}}, {7, {1, 0, 2, 1, 1}}}));
}

TEST_F(PatchBayTest, ADragLightsItsStartAndTheTargetUnderThePointer) {
    bay_->press(kInput0.x, kInput0.y);
    EXPECT_TRUE(bay_->dragging());
    EXPECT_EQ(litJacks(), (std::vector<PatchJack>{{INPUT, 0, 0}}));
    bay_->dragTo(kMmeTarget0.x, kMmeTarget0.y);
    EXPECT_EQ(litJacks(), (std::vector<PatchJack>{{MME, 1, 0}, {INPUT, 0, 0}}));
    bay_->dragTo(kMmeTarget1.x, kMmeTarget1.y);
    EXPECT_EQ(litJacks(), (std::vector<PatchJack>{{MME, 1, 1}, {INPUT, 0, 0}}));
    // From MME target 1 to ASIO target 1: the same side and index in another group lights that jack.
    bay_->dragTo(kAsioTarget0.x, kMmeTarget1.y);
    EXPECT_EQ(litJacks(), (std::vector<PatchJack>{{ASIO, 1, 1}, {INPUT, 0, 0}}));
    // Another source jack, on the start's own side, stays dark; so does the gap between jacks.
    bay_->dragTo(kInput1.x, kInput1.y);
    bay_->dragTo(kBeside.x, kBeside.y);
    EXPECT_EQ(litJacks(), (std::vector<PatchJack>{{INPUT, 0, 0}}));
    // The band hangs from its anchor to the pointer, below the lower end.
    EXPECT_EQ(bay_->band()[0].x, kInput0.x);
    EXPECT_EQ(bay_->band()[1].y, kBeside.y + 20);
    EXPECT_EQ(bay_->band()[3].x, kBeside.x);
    bay_->release(kBeside.x, kBeside.y);
    EXPECT_FALSE(bay_->dragging());
    EXPECT_EQ(litJacks(), (std::vector<PatchJack>{}));
    EXPECT_EQ(bay_->band()[3].x, 0) << "no band at rest";
    // At rest a move changes nothing.
    bay_->dragTo(kMmeTarget0.x, kMmeTarget0.y);
    EXPECT_FALSE(bay_->dragging());
    EXPECT_EQ(litJacks(), (std::vector<PatchJack>{}));
}

TEST_F(PatchBayTest, ResetClearsEveryEntry) {
    dragCable(kInput1, kMmeTarget0);
    dragCable(kMmeSource0, kAsioTarget0);
    table_[0].exclusive = table_[4].exclusive = 1;
    table_[3].inputMarker = 1;
    bay_->resetCables();
    for (const RoutingEntry& e : table_) {
        EXPECT_EQ(Of(e), Fields{});
        EXPECT_EQ(e.exclusive, 0);
        EXPECT_EQ(e.inputMarker, -1);
    }
}

// Entries from a table the view did not write (the registry's, the driver's) may name no jack.
TEST_F(PatchBayTest, EntriesThatNameNoJackAreNoCables) {
    struct Bad {
        int entry;
        LONG kind, column, channel;
    };
    const Bad bad[] = {
        {0, 7, 1, 0},  // no such group
        {1, -1, 1, 0}, // nor this
        {4, 0, 1, 5},  // no such channel
        {5, 2, 1, -3}, // nor this
        {6, 0, 3, 0},  // no such side
        {2, 0, 1, 0},  // the WDM row has no source jacks here
    };
    for (const Bad& b : bad) {
        RoutingEntry& e = table_[b.entry];
        e.route = 1;
        e.targetKind = b.kind;
        e.targetColumn = b.column;
        e.targetChannel = b.channel;
    }
    const std::vector<RoutingEntry> before = table_;
    EXPECT_FALSE(bay_->findCableInto(MME, 1, 0));
    // The picture shows no cable.
    const Image empty = [&] {
        HDC screen = GetDC(host());
        HDC dc = CreateCompatibleDC(screen);
        HBITMAP canvas = CreateCompatibleBitmap(screen, 400, 460);
        HGDIOBJ old = SelectObject(dc, canvas);
        bay_->drawCables(dc);
        SelectObject(dc, old);
        DeleteDC(dc);
        ReleaseDC(host(), screen);
        Image pixels = sim::gdi::bitmapPixels(canvas).value();
        DeleteObject(canvas);
        return pixels;
    }();
    EXPECT_EQ(std::set<std::uint32_t>(empty.pixels.begin(), empty.pixels.end()), std::set<std::uint32_t>{0});
    // A release that no press began finds no cable into a target; on a source jack it clears the
    // source's own entry. No count moves anywhere.
    bay_->release(kMmeTarget0.x, kMmeTarget0.y);
    bay_->release(kMmeSource0.x, kMmeSource0.y);
    EXPECT_EQ(Of(table_[0]), Fields{});
    for (std::size_t i = 1; i < table_.size(); ++i)
        EXPECT_EQ(Of(table_[i]), Of(before[i])) << "entry " << i;
    // A press on such a source starts a new cable; plugging it replaces the entry and counts one cable.
    dragCable(kInput0, kMmeTarget1);
    EXPECT_EQ(Of(table_[6]), (Fields{1, 0, 0, 1, 1}));
    EXPECT_EQ(Of(table_[1]).takeLoopback, 1);
    bay_->resetCables();
    EXPECT_EQ(cables(), (std::vector<std::pair<int, Fields>>{}));
}

TEST_F(PatchBayTest, ACableIsABrightCoreOnADarkRimInItsSourcesColour) {
    dragCable(kInput1, kMmeTarget0);      // magenta: from an INPUT source
    dragCable(kMmeSource0, kAsioTarget0); // red: from an MME source
    HDC screen = GetDC(host());
    HDC dc = CreateCompatibleDC(screen);
    HBITMAP canvas = CreateCompatibleBitmap(screen, 320, 160);
    HGDIOBJ old = SelectObject(dc, canvas);
    RECT all{0, 0, 320, 160};
    HBRUSH grey = CreateSolidBrush(RGB(90, 90, 90));
    FillRect(dc, &all, grey);
    DeleteObject(grey);
    bay_->drawCables(dc);
    // A band from INPUT source 0 to the pointer, in yellow.
    bay_->press(kInput0.x, kInput0.y);
    bay_->dragTo(250, 140);
    bay_->drawBand(dc);
    bay_->release(250, 140);
    SelectObject(dc, old);
    DeleteDC(dc);
    ReleaseDC(host(), screen);
    const Image picture = sim::gdi::bitmapPixels(canvas).value();
    DeleteObject(canvas);
    sim::gdi::writePng(picture, std::string(CONTROLS_TEST_OUTPUT_DIR) + "/patch_cables.png");

    // Down a column across each curve's lowest stretch: grey, black, then ever brighter to the core and
    // back. The magenta cable runs through (140, 59), (140, 102), (53, 102), (53, 82); at x 96 it lies
    // near y 94.
    struct Column {
        const char* what;
        int x, top, bottom;
        std::uint32_t core;
    };
    for (const Column& c :
         {Column{"magenta cable", 96, 80, 110, 0xF000F0}, Column{"red cable", 164, 62, 110, 0xF00000},
          Column{"yellow band", 150, 110, 159, 0xF0F000}}) {
        SCOPED_TRACE(c.what);
        std::vector<std::uint32_t> seen;
        for (int y = c.top; y < c.bottom; ++y)
            if (seen.empty() || seen.back() != picture.at(c.x, y))
                seen.push_back(picture.at(c.x, y));
        const std::uint32_t dim = (c.core / 0xF0) * 0x50, mid = (c.core / 0xF0) * 0xA0;
        EXPECT_EQ(seen, (std::vector<std::uint32_t>{0x5A5A5A, 0, dim, mid, c.core, mid, dim, 0, 0x5A5A5A}));
    }
    EXPECT_EQ(scaleRounded(3, 2, 5), 8);   // 7.5 rounds up
    EXPECT_EQ(scaleRounded(-3, 2, 5), -7); // toward zero
    EXPECT_EQ(scaleRounded(1, 0, 5), 0);
}

} // namespace
} // namespace controlstest
