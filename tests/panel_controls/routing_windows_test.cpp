// The routing windows: the two patchbay windows over a routing table and the output routing window
// over an order table, driven through sim::desktop, with the tables checked after each step and the
// owner's notifications.
#include "tests/panel_controls/controls_fixture.h"

#include "panel/controls/routing_windows.h"
#include "platform/sim/desktop_shell.h"

#include <array>

namespace controlstest {
namespace {

constexpr UINT_PTR kWindowId = 0x12345678ABCD; // notifications carry its low 16 bits

// Base for the window tests. The windows get a bare pointer to table_, so a test can change an
// entry behind a window's back, and what a window does is checked in the table and in the notes
// the host receives.
class RoutingTest : public ControlsTest {
protected:
    // Runs before the fixture's members are destroyed, so the windows go while the tables they
    // point into still exist, and before the base class takes down its own part.
    void TearDown() override {
        for (HWND w : made_)
            DestroyWindow(w);
        ControlsTest::TearDown();
    }
    // A null result passes through unrecorded, so a test can still compare it with nullptr and
    // TearDown destroys real windows only.
    HWND keep(HWND w) {
        if (w != nullptr)
            made_.push_back(w);
        return w;
    }
    HWND showBasic(LONG channels = 2) {
        HWND w = keep(createPatchBay(art(), host(), kWindowId, channels, u"PLOOM_BASIC", u"PLOOM_JACK_LIT",
                                     u"PLOOM_JACK", table_.data()));
        if (w != nullptr)
            ShowWindow(w, SW_SHOW);
        pump();
        return w;
    }
    // The channel counts are parameters because 3 capture channels exceed the table's two entries
    // per row, which gives a window without a patchbay model.
    HWND showAdvanced(LONG capture = 2, LONG playback = 2) {
        HWND w = keep(createPatchBayAdvance(art(), host(), kWindowId, 300, 200, capture, playback,
                                            u"PLOOM_ADVANCED", u"PL_JACK_LIT", u"PL_JACK", table_.data()));
        if (w != nullptr)
            ShowWindow(w, SW_SHOW);
        pump();
        return w;
    }
    // The expected note is a WM_COMMAND whose wParam is the id cut to 16 bits, here 0xABCD, with a
    // zero high word. The sender is known from the window handle in lParam.
    static Note Notice(HWND window) {
        return {WM_COMMAND, kWindowId & 0xFFFF, reinterpret_cast<LPARAM>(window), 0};
    }
    // Looks for a direct child by control id and gives nullptr when there is none.
    static HWND Child(HWND window, int id) {
        for (const sim::desktop::Window& w : sim::desktop::windows())
            if (w.parent == window && w.id == id)
                return w.handle;
        return nullptr;
    }
    // Clicks a child control at its middle.
    static void ClickChild(HWND window, int id) {
        // The child must exist, since the lookup result is dereferenced at once. The click point
        // is relative to the child's own client area, hence half its width and height.
        const RECT r = sim::desktop::window(Child(window, id))->clientRect;
        ASSERT_TRUE(sim::desktop::click(Child(window, id), (r.right - r.left) / 2, (r.bottom - r.top) / 2));
    }
    // Copies from (x, y) of the source to the origin of a new image, so that parts of two pictures
    // can be compared without the controls around them.
    static Image Crop(const Image& from, int x, int y, int width, int height) {
        Image part = Filled(width, height, 0);
        blit(part, from, 0, 0, x, y);
        return part;
    }
    // Asks the control itself through BM_GETCHECK, where 1 is BST_CHECKED. The table's flag is
    // checked separately, so a switch that disagrees with the table is noticed.
    static bool Checked(HWND window, int id) {
        return SendMessageW(Child(window, id), BM_GETCHECK, 0, 0) == 1;
    }
    // The cables in the table: (entry, route, count, kind, column, channel) of each entry not empty.
    std::vector<std::array<LONG, 6>> cables() const {
        std::vector<std::array<LONG, 6>> out;
        // An entry's index is row * 2 + channel, with the rows in the order MME, WDM, ASIO, INPUT:
        // INPUT channel 1 is 3 * 2 + 1 = 7. The exclusive flag and inputMarker are left out on
        // purpose, so a muted row or the -1 written by a reset does not count as a cable.
        for (LONG i = 0; i < static_cast<LONG>(table_.size()); ++i) {
            const RoutingEntry& e = table_[i];
            if (e.route != 0 || e.takeLoopback != 0 || e.targetKind != 0 || e.targetColumn != 0 ||
                e.targetChannel != 0)
                out.push_back({i, e.route, e.takeLoopback, e.targetKind, e.targetColumn, e.targetChannel});
        }
        return out;
    }

    // Keeps its size for the whole test, because the windows hold the address of its first entry
    // and a reallocation would leave them with a dangling pointer.
    std::vector<RoutingEntry> table_ = std::vector<RoutingEntry>(ROUTING_ENTRY_COUNT);
    std::vector<HWND> made_;
};

TEST_F(RoutingTest, ThePatchBayWindowsAreHiddenPopupsAroundTheirPicture) {
    HWND basic = keep(createPatchBay(art(), host(), kWindowId, 2, u"PLOOM_BASIC", u"PLOOM_JACK_LIT",
                                     u"PLOOM_JACK", table_.data()));
    HWND advanced = keep(createPatchBayAdvance(art(), host(), kWindowId, 300, 200, 2, 2, u"PLOOM_ADVANCED",
                                               u"PL_JACK_LIT", u"PL_JACK", table_.data()));
    ASSERT_NE(basic, nullptr);
    ASSERT_NE(advanced, nullptr);
    const sim::desktop::Window b = *sim::desktop::window(basic), a = *sim::desktop::window(advanced);
    EXPECT_FALSE(b.visible);
    EXPECT_EQ(b.text, "PatchLOOM(R)-3.0");
    EXPECT_EQ(a.text, "PatchLOOM");
    EXPECT_EQ(b.owner, host());
    EXPECT_EQ(b.style, WS_POPUPWINDOW | WS_DLGFRAME);
    // The basic window at a third of its owner's window rectangle (100, 100) - (328, 390).
    EXPECT_EQ(b.windowRect.left, 142);
    // Both expected coordinates are the sum of the owner's two opposite edges over three, rounded
    // down: (100 + 328) / 3 = 142 and (100 + 390) / 3 = 163.
    EXPECT_EQ(b.windowRect.top, 163);
    EXPECT_EQ(b.windowRect.right - b.windowRect.left,
              380 + 2 * GetSystemMetrics(SM_CXBORDER) + GetSystemMetrics(SM_CXFRAME));
    EXPECT_EQ(b.windowRect.bottom - b.windowRect.top, 150 + 2 * GetSystemMetrics(SM_CYBORDER) +
                                                          GetSystemMetrics(SM_CYFRAME) +
                                                          GetSystemMetrics(SM_CYCAPTION));
    EXPECT_EQ(a.windowRect.left, 300);
    // The advanced window is 15 larger each way than its 270 by 140 area, which makes a client
    // area of 285 by 155. Its height also includes SM_CYMENU, as it has a menu bar and the basic
    // window has none.
    EXPECT_EQ(a.windowRect.right - a.windowRect.left,
              270 + 2 * GetSystemMetrics(SM_CXBORDER) + GetSystemMetrics(SM_CXFRAME) + 15);
    EXPECT_EQ(a.windowRect.bottom - a.windowRect.top,
              140 + 2 * GetSystemMetrics(SM_CYBORDER) + GetSystemMetrics(SM_CYFRAME) +
                  GetSystemMetrics(SM_CYCAPTION) + GetSystemMetrics(SM_CYMENU) + 15);
    EXPECT_TRUE(sim::desktop::menuBar(basic).empty());
    ASSERT_EQ(sim::desktop::menuBar(advanced).size(), 1u);
    EXPECT_EQ(sim::desktop::menuBar(advanced)[0].text, "Reset");
    EXPECT_EQ(sim::desktop::menuBar(advanced)[0].id, kPloomReset);
    // The advanced window's WDM switch is there, hidden.
    EXPECT_FALSE(sim::desktop::window(Child(advanced, kPloomMuteWdm))->visible);
    EXPECT_TRUE(sim::desktop::window(Child(advanced, kPloomMuteAsio))->visible);
}

TEST_F(RoutingTest, CablesDraggedInTheBasicWindowLandInTheTableAndEveryReleaseNotifies) {
    HWND w = showBasic();
    ASSERT_NE(w, nullptr);
    // Basic layout at (28, 53), N 2: INPUT source jacks centred at (75, 76) and (75, 99); MME targets at
    // (162, 76) and (162, 99); ASIO targets at (336, 76) and (336, 99).
    ASSERT_TRUE(sim::desktop::drag(w, {75, 99}, {162, 76}, 6));
    // Entry 7, the source, holds route 1 and its target: kind 0 (MME), column 1 (the target side),
    // channel 0. Entry 0, the target, only counts the one cable that ends in it.
    EXPECT_EQ(cables(), (std::vector<std::array<LONG, 6>>{{0, 0, 1, 0, 0, 0}, {7, 1, 0, 0, 1, 0}}));
    EXPECT_EQ(takeNotes(), std::vector<Note>{Notice(w)});
    ASSERT_TRUE(sim::desktop::drag(w, {162, 76}, {336, 99}, 6)); // the target end moves to ASIO 1
    // Pressing on a plugged target picks up that end of the cable. The count therefore leaves
    // entry 0 and arrives at entry 5 (ASIO row 2, channel 1), while source entry 7 keeps its route
    // and now names kind 2, channel 1.
    EXPECT_EQ(cables(), (std::vector<std::array<LONG, 6>>{{5, 0, 1, 0, 0, 0}, {7, 1, 0, 2, 1, 1}}));
    ASSERT_TRUE(sim::desktop::click(w, 10, 140)); // beside every jack: nothing changes, still told
    // One note is for the moved cable and one for the click that hit nothing: the window reports
    // each release and does not compare the table first.
    EXPECT_EQ(takeNotes(), (std::vector<Note>{Notice(w), Notice(w)}));
    // A drag that ends outside the window plugs nothing and ends the drag.
    ASSERT_TRUE(sim::desktop::drag(w, {75, 76}, {500, 300}, 6));
    EXPECT_EQ(cables(), (std::vector<std::array<LONG, 6>>{{5, 0, 1, 0, 0, 0}, {7, 1, 0, 2, 1, 1}}));
    // The release must give the mouse capture back even outside the window, or later mouse input
    // would still go to this window.
    EXPECT_EQ(sim::desktop::capture(), nullptr);
    std::string error;
    EXPECT_TRUE(sim::desktop::writeWindowPng(w, CONTROLS_TEST_OUTPUT_DIR "/patchbay_basic.png", &error))
        << error;
    // Closing only hides; the table keeps every change.
    SendMessageW(w, WM_SYSCOMMAND, SC_CLOSE, 0);
    pump();
    EXPECT_TRUE(IsWindow(w));
    EXPECT_FALSE(sim::desktop::window(w)->visible);
    // Two entries, but one cable: its source, 7, and the count at its target, 5.
    EXPECT_EQ(cables().size(), 2u);
}

TEST_F(RoutingTest, AMuteSwitchFlipsItsRowsFlagAndShowsIt) {
    HWND w = showBasic();
    takeNotes();
    struct Case {
        int id;
        int entry; // the row's first entry with N 2
    };
    // The steps build on nothing but the flag itself: each switch is clicked on and off again, and
    // both clicks must send a note. The flag lives in the first entry of the row, so the entries
    // are 0, 2 and 4.
    for (const Case& c : {Case{kPloomMuteMme, 0}, Case{kPloomMuteWdm, 2}, Case{kPloomMuteAsio, 4}}) {
        ClickChild(w, c.id);
        EXPECT_EQ(table_[c.entry].exclusive, 1) << c.id;
        EXPECT_TRUE(Checked(w, c.id));
        EXPECT_EQ(difference(client(Child(w, c.id)), bitmap(u"PLOOMMUTE_F")), "");
        EXPECT_EQ(takeNotes(), std::vector<Note>{Notice(w)});
        ClickChild(w, c.id);
        EXPECT_EQ(table_[c.entry].exclusive, 0);
        EXPECT_FALSE(Checked(w, c.id));
        EXPECT_EQ(takeNotes(), std::vector<Note>{Notice(w)});
    }
    // A flag the owner sets shows after the next paint.
    table_[4].exclusive = 1;
    // The owner writes to the table without telling the window, so the switch can only catch up
    // when a paint reads the flag again.
    InvalidateRect(w, nullptr, TRUE);
    pump();
    EXPECT_TRUE(Checked(w, kPloomMuteAsio));
}

TEST_F(RoutingTest, TheAdvancedWindowResetsOnlyWhenConfirmedAndFollowsThePointerInsideItsArea) {
    HWND w = showAdvanced();
    ASSERT_TRUE(sim::desktop::drag(w, {53, 82}, {140, 59}, 6));  // INPUT 1 -> MME capture 0
    ASSERT_TRUE(sim::desktop::drag(w, {101, 59}, {227, 82}, 6)); // MME playback 0 -> ASIO capture 1
    // The mute gives the reset below a flag to clear. It does not show in cables(), which skips
    // that field.
    ClickChild(w, kPloomMuteAsio);
    // Three entries for two cables, because entry 0 plays both parts: as MME playback 0 it is
    // routed to ASIO 1, and as MME capture 0 it counts the cable from INPUT 1.
    EXPECT_EQ(cables(),
              (std::vector<std::array<LONG, 6>>{{0, 1, 1, 2, 1, 1}, {5, 0, 1, 0, 0, 0}, {7, 1, 0, 0, 1, 0}}));
    std::string error;
    EXPECT_TRUE(sim::desktop::writeWindowPng(w, CONTROLS_TEST_OUTPUT_DIR "/patchbay_advanced.png", &error))
        << error;
    takeNotes();
    sim::desktop::takeMessageBoxes();

    // The answer is queued before the menu item is chosen, since the box opens while that command
    // is being handled.
    sim::desktop::answerNextMessageBox(IDCANCEL);
    ASSERT_TRUE(sim::desktop::chooseMenuItem(w, kPloomReset));
    pump();
    const std::vector<sim::desktop::MessageBox> asked = sim::desktop::takeMessageBoxes();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].text, "Are you sure ?");
    EXPECT_EQ(asked[0].caption, "Reset PatchLOOM settings");
    EXPECT_EQ(asked[0].owner, nullptr);
    // The mask keeps only the button set, so an icon or other flag in the type does not matter
    // here.
    EXPECT_EQ(asked[0].type & MB_TYPEMASK, MB_OKCANCEL);
    EXPECT_EQ(cables().size(), 3u) << "cancelled: nothing changes";
    EXPECT_TRUE(takeNotes().empty());

    sim::desktop::answerNextMessageBox(IDOK);
    ASSERT_TRUE(sim::desktop::chooseMenuItem(w, kPloomReset));
    pump();
    EXPECT_TRUE(cables().empty());
    for (const RoutingEntry& e : table_) {
        EXPECT_EQ(e.exclusive, 0);
        // A reset leaves -1 here, not the 0 of a freshly made entry, so a reset table differs from
        // a zeroed one.
        EXPECT_EQ(e.inputMarker, -1);
    }
    EXPECT_FALSE(Checked(w, kPloomMuteAsio));
    EXPECT_TRUE(sim::desktop::window(w)->visible);
    EXPECT_EQ(takeNotes(), std::vector<Note>{Notice(w)});

    // Outside (41, 41) - (309, 449) the band stays where it was: a release there plugs nothing.
    const Image before = client(w);
    ASSERT_TRUE(sim::desktop::press(w, 53, 59));
    // At x 20 the pointer is left of the area's edge at 41, so neither this move nor the next one
    // may pull the band along.
    ASSERT_TRUE(sim::desktop::moveTo(w, 20, 59));
    ASSERT_TRUE(sim::desktop::moveTo(w, 20, 20));
    const Image held = client(w);
    ASSERT_TRUE(sim::desktop::release(w, 20, 20));
    EXPECT_TRUE(cables().empty());
    EXPECT_NE(difference(held, before), "") << "the band and the lit jack show while held";
    EXPECT_EQ(difference(client(w), before), "") << "at rest again";
}

TEST_F(RoutingTest, APatchBayWithoutAModelIsAPicture) {
    HWND w = showAdvanced(3, 2); // three capture channels do not fit the table's rows
    // The window is still created when the model is refused. From here on each action that would
    // go through the model has to do nothing.
    ASSERT_NE(w, nullptr);
    ASSERT_TRUE(sim::desktop::drag(w, {53, 82}, {140, 59}, 4));
    ClickChild(w, kPloomMuteMme);
    sim::desktop::answerNextMessageBox(IDOK);
    ASSERT_TRUE(sim::desktop::chooseMenuItem(w, kPloomReset));
    pump();
    EXPECT_TRUE(cables().empty());
    EXPECT_EQ(table_[0].exclusive, 0);
    // A reset would have written -1, so the 0 proves that the confirmed menu command did not touch
    // the table.
    EXPECT_EQ(table_[0].inputMarker, 0) << "no reset either";
    // Below the switches the window shows its picture only (no jacks), the menu's margin black.
    Image expected = Filled(285, 155, 0);
    blit(expected, bitmap(u"PLOOM_ADVANCED"), 0, 0);
    EXPECT_EQ(difference(Crop(client(w), 0, 50, 285, 105), Crop(expected, 0, 50, 285, 105)), "");
}

// ---- output routing --------------------------------------------------------------------------------

class OutputRoutingTest : public RoutingTest {
protected:
    HWND show(LONG rows) {
        HWND w =
            keep(createOutputRouting(art(), host(), kWindowId, 400, 100, 80, 5, rows, u"ROUTING_LINKED",
                                     u"ROUTING_UNLINKED", u"IDB_FADER_ON", u"IDB_FADER_OFF", order_.data()));
        if (w != nullptr)
            ShowWindow(w, SW_SHOW);
        pump();
        takeNotes();
        return w;
    }
    // What the number labels show, read from their pictures.
    std::vector<std::u16string> numbers(HWND w, LONG rows) {
        // Labels are read by drawing each number from -9 to 9 in the label's font and colours and
        // comparing pixels. A label that matches none of them stays "?", so a wrong colour or size
        // fails as well as a wrong number.
        std::vector<std::u16string> out;
        for (LONG i = 0; i < rows; ++i) {
            const Image shown = client(Child(w, kRoutingLabel + i));
            std::u16string found = u"?";
            for (int n = -9; n <= 9; ++n) {
                const std::string digits = std::to_string(n);
                const std::u16string text(digits.begin(), digits.end());
                if (difference(shown, WithLabelText(Filled(20, 23, 0x1A1816), text, 0x989796, 10, 0)) == "")
                    found = text;
            }
            out.push_back(found);
        }
        return out;
    }
    void up(HWND w, LONG row) { ClickChild(w, kRoutingUp + row); }
    void down(HWND w, LONG row) { ClickChild(w, kRoutingDown + row); }

    // Eight slots although the tests show four or six rows: the spare ones reveal a write past the
    // window's last row.
    std::vector<LONG> order_ = {0, 1, 2, 3, 0, 0, 0, 0};
};

TEST_F(OutputRoutingTest, UpAndDownMoveARowOrALinkedPairWithinTheOutputs) {
    HWND w = show(4);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(numbers(w, 4), (std::vector<std::u16string>{u"1", u"2", u"3", u"4"}));
    EXPECT_EQ(sim::desktop::window(w)->text, "PatchLOOM Routing");
    struct Step {
        const char* what;
        bool link; // click the link switch first
        LONG row;
        bool up;
        std::vector<LONG> order;
    };
    // The steps are cumulative: each starts from the order the previous one left. Values may
    // repeat, as in {1, 1, 2, 3}. A linked pair moves as a whole or not at all: up on row 2 would
    // take row 3 from 3 to 4, so row 2 stays at 2 too.
    const Step steps[] = {
        {"up on row 0", false, 0, true, {1, 1, 2, 3}},
        {"up on row 3: 3 + 1 is not below 4", false, 3, true, {1, 1, 2, 3}},
        {"down on row 1", false, 1, false, {1, 0, 2, 3}},
        {"down on row 1 at 0", false, 1, false, {1, 0, 2, 3}},
        {"linked, up on row 0 moves rows 0 and 1", true, 0, true, {2, 1, 2, 3}},
        {"linked, up on row 2: row 3 is at 3", false, 2, true, {2, 1, 2, 3}},
        {"linked, down on row 0", false, 0, false, {1, 0, 2, 3}},
        {"linked, down on row 0: row 1 is at 0", false, 0, false, {1, 0, 2, 3}},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        // The link click sends a note of its own, which is taken here so that the check after the
        // move sees exactly one.
        if (s.link) {
            ClickChild(w, kRoutingLink);
            EXPECT_EQ(takeNotes(), std::vector<Note>{Notice(w)});
        }
        s.up ? up(w, s.row) : down(w, s.row);
        EXPECT_EQ(std::vector<LONG>(order_.begin(), order_.begin() + 4), s.order);
        EXPECT_EQ(takeNotes(), std::vector<Note>{Notice(w)}) << "told whether or not anything moved";
        std::vector<std::u16string> shown;
        for (LONG v : s.order)
            shown.push_back(std::u16string(1, static_cast<char16_t>(u'1' + v)));
        // Labels count from 1 while the order counts from 0, so {2, 1, 2, 3} reads 3, 2, 3, 4.
        EXPECT_EQ(numbers(w, 4), shown);
    }
    // A command for a row the window does not have changes nothing.
    SendMessageW(w, WM_COMMAND, kRoutingUp + 7, 0);
    SendMessageW(w, WM_COMMAND, kRoutingDown + 5, 0);
    EXPECT_EQ(std::vector<LONG>(order_.begin(), order_.end()), (std::vector<LONG>{1, 0, 2, 3, 0, 0, 0, 0}));
}

TEST_F(OutputRoutingTest, TheLinkHidesTheOddRowsButtonsAndResetRestoresEverything) {
    HWND w = show(4);
    const Image unlinked = client(w);
    // Left of the buttons the window shows its background alone.
    EXPECT_EQ(difference(Crop(unlinked, 0, 0, 40, 226), Crop(bitmap(u"ROUTING_UNLINKED"), 0, 0, 40, 226)), "")
        << "the unlinked picture first";
    // Makes the order {0, 1, 3, 3}, so the reset has a changed value as well as the link to undo.
    up(w, 2);
    ClickChild(w, kRoutingLink);
    EXPECT_TRUE(Checked(w, kRoutingLink));
    for (LONG row = 0; row < 4; ++row) {
        // The even row's buttons move both rows of a pair, so the odd row's are hidden while the
        // link is on.
        EXPECT_EQ(sim::desktop::window(Child(w, kRoutingUp + row))->visible, row % 2 == 0) << row;
        EXPECT_EQ(sim::desktop::window(Child(w, kRoutingDown + row))->visible, row % 2 == 0) << row;
    }
    EXPECT_EQ(difference(Crop(client(w), 0, 0, 40, 226), Crop(bitmap(u"ROUTING_LINKED"), 0, 0, 40, 226)), "")
        << "linked: the linked picture";
    std::string error;
    EXPECT_TRUE(sim::desktop::writeWindowPng(w, CONTROLS_TEST_OUTPUT_DIR "/output_routing.png", &error))
        << error;
    takeNotes();

    sim::desktop::takeMessageBoxes();
    sim::desktop::answerNextMessageBox(IDOK);
    ASSERT_TRUE(sim::desktop::chooseMenuItem(w, kRoutingReset));
    pump();
    const std::vector<sim::desktop::MessageBox> asked = sim::desktop::takeMessageBoxes();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].caption, "Reset output channels");
    EXPECT_EQ(numbers(w, 4), (std::vector<std::u16string>{u"1", u"2", u"3", u"4"}));
    EXPECT_EQ(std::vector<LONG>(order_.begin(), order_.begin() + 4), (std::vector<LONG>{0, 1, 2, 3}));
    EXPECT_FALSE(Checked(w, kRoutingLink));
    for (LONG row = 0; row < 4; ++row)
        EXPECT_TRUE(sim::desktop::window(Child(w, kRoutingUp + row))->visible) << row;
    // Compares the whole client area with the first snapshot, which covers the background, labels,
    // buttons and link switch together.
    EXPECT_EQ(difference(client(w), unlinked), "");
    EXPECT_EQ(takeNotes(), std::vector<Note>{Notice(w)});
    // Closing hides it; the order keeps every change.
    up(w, 0);
    SendMessageW(w, WM_SYSCOMMAND, SC_CLOSE, 0);
    EXPECT_FALSE(sim::desktop::window(w)->visible);
    EXPECT_EQ(order_[0], 1);
}

TEST_F(OutputRoutingTest, RowCountsAndOrderValuesOutsideTheWindowsRangeAreRefusedOrMended) {
    // Zero, odd, too large and negative row counts all give no window. The order array is not at
    // risk from the 10, as nothing is created over it.
    for (LONG rows : {0, 3, 10, -2})
        EXPECT_EQ(show(rows), nullptr) << rows;
    order_ = {-4, 9, 1, 6, 0, 0, 0, 0};
    HWND w = show(6);
    ASSERT_NE(w, nullptr);
    // With 6 rows the valid values are 0 to 5. A value outside is replaced by its row's own index
    // in the owner's array: -4 becomes 0, 9 becomes 1 and 6 becomes 3. Values in range stay, even
    // the repeated zeros of rows 4 and 5.
    EXPECT_EQ(std::vector<LONG>(order_.begin(), order_.begin() + 6), (std::vector<LONG>{0, 1, 1, 3, 0, 0}));
    EXPECT_EQ(numbers(w, 6), (std::vector<std::u16string>{u"1", u"2", u"2", u"4", u"1", u"1"}));
    // An order the owner changes shows when the window is shown again.
    order_[5] = 5;
    // Hiding first matters: the labels are brought up to date as the window appears, and a window
    // already visible would not appear again.
    ShowWindow(w, SW_HIDE);
    ShowWindow(w, SW_SHOW);
    pump();
    EXPECT_EQ(numbers(w, 6).back(), u"6");
}

} // namespace
} // namespace controlstest
