// Window classes and windows: registration rules, creation and destruction with their messages, a
// window's data, geometry and z-order, finding windows, and the default processing programs rely on.
#include "tests/platform_gui/gui_fixture.h"

#include "platform/win32/internal/window_shell.h"

#include <gmock/gmock.h>

namespace guitest {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

// A module handle that differs from TestInstance(). This file passes it only as the owner of a
// class, to tell two registrations of one name apart, and never reads through it.
const HINSTANCE kOtherInstance = reinterpret_cast<HINSTANCE>(0x500000);

// Returns a description that registers as it stands. A test changes one field of it to get its
// special case, and fields not set here stay zero. The record holds the name pointer and not a
// copy, so the name must live until the registration call; callers pass literals.
WNDCLASSEXW Description(LPCWSTR name, HINSTANCE instance, UINT style = 0) {
    WNDCLASSEXW c{};
    c.cbSize = sizeof c;
    c.style = style;
    c.lpfnWndProc = &RecordingProcedure;
    c.hInstance = instance;
    c.lpszClassName = name;
    return c;
}

// Goes to CreateWindowExW directly so that a test can choose both class and module. className may
// also be an atom packed by MAKEINTATOM, so don't treat it as readable text. On failure the null
// comes back with the last error still there for the caller to check.
HWND MakeOf(LPCWSTR className, HINSTANCE instance) {
    return CreateWindowExW(0, className, u"", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, instance, nullptr);
}

// Gives at most 63 characters, as the terminator takes the last place. The zeroed buffer makes the
// result an empty string if nothing is written.
std::u16string TextOf(HWND window) {
    char16_t text[64] = {};
    GetWindowTextW(window, text, 64);
    return text;
}

TEST_F(GuiTest, ClassesBelongToAProcessAndAnInstanceUnlessGlobal) {
    WNDCLASSEXW local = Description(u"Local", TestInstance());
    const ATOM atom = RegisterClassExW(&local);
    ASSERT_NE(atom, 0);
    EXPECT_EQ(RegisterClassExW(&local), 0);
    EXPECT_EQ(GetLastError(), ERROR_CLASS_ALREADY_EXISTS);
    WNDCLASSEXW sameNameOtherModule = Description(u"LOCAL", kOtherInstance);
    EXPECT_EQ(RegisterClassExW(&sameNameOtherModule), atom); // one atom per name, whatever the case
    // Class names and registered messages draw from one atom table, so the same name gives the
    // same number, again whatever the case.
    EXPECT_EQ(RegisterWindowMessageW(u"local"), atom);

    WNDCLASSEXW global = Description(u"Shared", TestInstance(), CS_GLOBALCLASS);
    ASSERT_NE(RegisterClassExW(&global), 0);
    // Like the "LOCAL" pair above this differs in case and module, yet it is refused: a global
    // class holds its name for every module of the process.
    WNDCLASSEXW clash = Description(u"shared", kOtherInstance);
    EXPECT_EQ(RegisterClassExW(&clash), 0);
    EXPECT_EQ(GetLastError(), ERROR_CLASS_ALREADY_EXISTS);

    // A local class is found only with its module; a global one with any module of the process.
    const HINSTANCE third = reinterpret_cast<HINSTANCE>(0x600000);
    // "Local" is registered for TestInstance() and kOtherInstance, and this third module is
    // neither.
    EXPECT_EQ(MakeOf(u"Local", third), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_CANNOT_FIND_WND_CLASS);
    HWND viaAtom = MakeOf(MAKEINTATOM(atom), TestInstance());
    EXPECT_NE(viaAtom, nullptr);
    HWND shared = MakeOf(u"Shared", third);
    EXPECT_NE(shared, nullptr);

    // Another process sees none of them.
    PEPROCESS other = sim::process::create("other");
    // Starts as non-null, so the null expected below can only come from the failed creation inside
    // the other process.
    HWND fromOther = reinterpret_cast<HWND>(1);
    sim::process::runInProcess(other, [&] { fromOther = MakeOf(u"Shared", TestInstance()); });
    EXPECT_EQ(fromOther, nullptr);
    sim::process::exitProcess(other);

    // The window made through the third module still counts against the class, so it has to be
    // destroyed before the class can go.
    EXPECT_FALSE(UnregisterClassW(u"Shared", TestInstance()));
    EXPECT_EQ(GetLastError(), ERROR_CLASS_HAS_WINDOWS);
    DestroyWindow(shared);
    DestroyWindow(viaAtom);
    EXPECT_TRUE(UnregisterClassW(u"Shared", TestInstance()));
    EXPECT_FALSE(UnregisterClassW(u"Shared", TestInstance()));
    EXPECT_EQ(GetLastError(), ERROR_CLASS_DOES_NOT_EXIST);
}

// Each case spoils one field of a description that is otherwise valid, so the refusal can be put
// down to that field. All cases share the name "Bad" because none of them may end up registered.
TEST_F(GuiTest, ClassDescriptionsOutOfRangeAreRefused) {
    struct Case {
        const char* what;
        // A plain function pointer is enough because the lambdas below capture nothing; a case
        // that captures would not convert to it.
        void (*change)(WNDCLASSEXW&);
    };
    const Case cases[] = {
        {"no procedure", [](WNDCLASSEXW& c) { c.lpfnWndProc = nullptr; }},
        {"no name", [](WNDCLASSEXW& c) { c.lpszClassName = nullptr; }},
        {"empty name", [](WNDCLASSEXW& c) { c.lpszClassName = u""; }},
        {"41 class bytes", [](WNDCLASSEXW& c) { c.cbClsExtra = kMaxClassExtraBytes + 1; }},
        {"negative window bytes", [](WNDCLASSEXW& c) { c.cbWndExtra = -1; }},
        {"wrong record size", [](WNDCLASSEXW& c) { c.cbSize = sizeof c - 8; }},
    };
    for (const Case& c : cases) {
        WNDCLASSEXW d = Description(u"Bad", TestInstance());
        c.change(d);
        EXPECT_EQ(RegisterClassExW(&d), 0) << c.what;
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER) << c.what;
    }
}

// Refuses WM_CREATE when the creation parameter is 1.
LRESULT CALLBACK Refusing(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    // For WM_CREATE, lParam points to the creation record, and lpCreateParams is the last argument
    // given to CreateWindowExW. The value 1 is compared as a pointer and never followed.
    if (message == WM_CREATE &&
        reinterpret_cast<const CREATESTRUCTW*>(lParam)->lpCreateParams == reinterpret_cast<void*>(1)) {
        // This branch does not reach RecordingProcedure, so it must write its own journal entry;
        // otherwise the refused window's WM_CREATE would be absent from the four messages the test
        // counts.
        TheJournal().add({window, message, wParam, lParam, GetCurrentThreadId(), GetTickCount()});
        // An answer of -1 to WM_CREATE makes the creation fail, and CreateWindowExW then returns
        // null.
        return -1;
    }
    return RecordingProcedure(window, message, wParam, lParam);
}

TEST_F(GuiTest, CreationSendsItsMessagesBeforeItReturnsAndARefusalDestroysTheWindow) {
    // The filter names the destruction messages too, so the exact list for the first window also
    // proves that it got neither of them.
    const std::vector<UINT> life{WM_NCCREATE,   WM_CREATE,  WM_SIZE,     WM_MOVE,
                                 WM_SHOWWINDOW, WM_DESTROY, WM_NCDESTROY};
    HWND w = make(u"first", WS_OVERLAPPED | WS_VISIBLE, 5, 6, 100, 80);
    ASSERT_NE(w, nullptr);
    EXPECT_THAT(TheJournal().take(life),
                ElementsAre(Pair(w, WM_NCCREATE), Pair(w, WM_CREATE), Pair(w, WM_SIZE), Pair(w, WM_MOVE),
                            Pair(w, WM_SHOWWINDOW)));
    EXPECT_EQ(TextOf(w), u"first");
    EXPECT_TRUE(IsWindowVisible(w));

    WNDCLASSEXW refusing = Description(u"Refusing", TestInstance());
    refusing.lpfnWndProc = &Refusing;
    ASSERT_NE(RegisterClassExW(&refusing), 0);
    EXPECT_EQ(CreateWindowExW(0, u"Refusing", u"no", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, TestInstance(),
                              reinterpret_cast<void*>(1)),
              nullptr);
    EXPECT_EQ(GetLastError(), ERROR_CANCELLED);
    const auto refused = TheJournal().take(life);
    // Stops the test here on a wrong count, since the lines below index four entries.
    ASSERT_EQ(refused.size(), 4u);
    EXPECT_EQ(refused[0].second, UINT(WM_NCCREATE));
    EXPECT_EQ(refused[1].second, UINT(WM_CREATE));
    EXPECT_EQ(refused[2].second, UINT(WM_DESTROY));
    EXPECT_EQ(refused[3].second, UINT(WM_NCDESTROY));
    // The caller got null from CreateWindowExW, so the journal is the only source of the refused
    // window's handle.
    EXPECT_FALSE(IsWindow(refused[0].first));
    EXPECT_TRUE(UnregisterClassW(u"Refusing", TestInstance())); // the refused window left no count behind

    // A child needs a parent: none at all and a handle that names no window are refused with
    // different errors.
    EXPECT_EQ(make(u"child", WS_CHILD, 0, 0, 1, 1), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_TLW_WITH_WSCHILD);
    EXPECT_EQ(make(u"child", WS_CHILD, 0, 0, 1, 1, reinterpret_cast<HWND>(0x7777)), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
    DestroyWindow(w);
}

TEST_F(GuiTest, AWindowKeepsItsDataInFieldsAndExtraBytes) {
    HWND parent = make(u"parent", WS_POPUP, 0, 0, 50, 50);
    HWND child = make(u"child", WS_CHILD | WS_VISIBLE, 1, 2, 3, 4, parent, 42);
    int block = 0;
    EXPECT_EQ(GetWindowLongPtrW(child, GWLP_USERDATA), 0);
    // The setter returns the previous value, which is 0 for a field not yet set.
    EXPECT_EQ(SetWindowLongPtrW(child, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&block)), 0);
    EXPECT_EQ(GetWindowLongPtrW(child, GWLP_USERDATA), reinterpret_cast<LONG_PTR>(&block));
    EXPECT_EQ(GetDlgCtrlID(child), 42);
    EXPECT_EQ(GetWindowLongPtrW(child, GWLP_WNDPROC), reinterpret_cast<LONG_PTR>(&RecordingProcedure));
    EXPECT_EQ(GetParent(child), parent);

    // The class gives 4 extra bytes: a 32-bit field at 0 fits, a pointer-sized one does not.
    EXPECT_EQ(SetWindowLongW(child, 0, 0x1234), 0);
    EXPECT_EQ(GetWindowLongW(child, 0), 0x1234);
    // Index 4 starts just past the 4 extra bytes (0 to 3), and the negative ones name no field.
    for (int index : {4, -1, -100}) {
        // A stored field may hold 0 too, so only the last error tells failure from data. It is
        // cleared each round so that an error from the round before cannot satisfy the check.
        SetLastError(0);
        EXPECT_EQ(GetWindowLongW(child, index), 0) << index;
        EXPECT_EQ(GetLastError(), ERROR_INVALID_INDEX) << index;
    }
    EXPECT_EQ(GetWindowLongPtrW(child, 0), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_INDEX);

    // WS_CHILD stays what the window was made with.
    const LONG style = GetWindowLongW(child, GWL_STYLE);
    EXPECT_EQ(static_cast<DWORD>(style), WS_CHILD | WS_VISIBLE);
    SetWindowLongW(child, GWL_STYLE, static_cast<LONG>(WS_VISIBLE | WS_BORDER));
    EXPECT_EQ(static_cast<DWORD>(GetWindowLongW(child, GWL_STYLE)), WS_CHILD | WS_VISIBLE | WS_BORDER);

    // A class may give a system colour in place of a brush, as the colour's index plus one, which
    // keeps 0 free to mean no brush.
    EXPECT_EQ(GetClassLongPtrW(child, GCLP_HBRBACKGROUND), ULONG_PTR(COLOR_WINDOW + 1));
    EXPECT_EQ(GetClassLongPtrW(child, GCL_CBWNDEXTRA), 4u);
    EXPECT_EQ(GetClassLongPtrW(child, 0), 0u); // no class bytes
    EXPECT_EQ(GetLastError(), ERROR_INVALID_INDEX);
    char16_t name[8] = {};
    // The size counts the terminator: 3 places hold two characters of "Rec" and the closing zero,
    // and the return value is 2.
    EXPECT_EQ(GetClassNameW(child, name, 3), 2);
    EXPECT_EQ(std::u16string(name), u"Re");

    DestroyWindow(parent);
    // The child went with its parent, so its handle now names nothing and the stored pointer
    // cannot be read back.
    EXPECT_EQ(GetWindowLongPtrW(child, GWLP_USERDATA), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
}

// The tree is P with children A and B, G inside A, and O owned by P. The focus leaves first, then
// O goes completely. WM_DESTROY runs from the parent down, front sibling first (P, B, A, G), and
// WM_NCDESTROY runs from the children up (B, G, A, P).
TEST_F(GuiTest, DestroyingAWindowTakesItsOwnedWindowsAndChildrenInOrderAndLeavesNothingBehind) {
    HWND parent = make(u"P", WS_POPUP | WS_VISIBLE, 0, 0, 100, 100);
    HWND a = make(u"A", WS_CHILD | WS_VISIBLE, 0, 0, 50, 50, parent);
    HWND g = make(u"G", WS_CHILD | WS_VISIBLE, 0, 0, 10, 10, a);
    HWND b = make(u"B", WS_CHILD | WS_VISIBLE, 50, 0, 50, 50, parent); // in front of A
    // For a pop-up the parent argument names an owner, and GetParent returns that owner. O is
    // therefore destroyed with P without being one of its children.
    HWND owned = make(u"O", WS_POPUP, 0, 0, 10, 10, parent);
    EXPECT_EQ(GetParent(owned), parent);
    SetTimer(a, 1, 10, nullptr);
    PostMessageW(b, WM_APP, 0, 0);
    // The focus sits on the deepest window, so destroying the root has to take it from a
    // descendant.
    SetFocus(g);
    pump();
    TheJournal().take();

    EXPECT_TRUE(DestroyWindow(parent));
    EXPECT_THAT(TheJournal().take({WM_KILLFOCUS, WM_DESTROY, WM_NCDESTROY}),
                ElementsAre(Pair(g, WM_KILLFOCUS), Pair(owned, WM_DESTROY), Pair(owned, WM_NCDESTROY),
                            Pair(parent, WM_DESTROY), Pair(b, WM_DESTROY), Pair(a, WM_DESTROY),
                            Pair(g, WM_DESTROY), Pair(b, WM_NCDESTROY), Pair(g, WM_NCDESTROY),
                            Pair(a, WM_NCDESTROY), Pair(parent, WM_NCDESTROY)));
    for (HWND gone : {parent, a, g, b, owned})
        EXPECT_FALSE(IsWindow(gone));
    EXPECT_EQ(GetFocus(), nullptr);

    // Its timer and posted message went with it, and no handle comes back for a new window.
    sim::clock::advance(30);
    // The 30 ms just passed cover three deadlines of the 10 ms timer set on A; none may produce a
    // message now.
    pump();
    EXPECT_TRUE(TheJournal().take().empty());
    HWND next = make(u"next", WS_POPUP, 0, 0, 1, 1);
    for (HWND gone : {parent, a, g, b, owned})
        EXPECT_NE(next, gone);
    EXPECT_EQ(sim::desktop::live().timers, 0u);
    DestroyWindow(next);
}

TEST_F(GuiTest, OnlyTheWindowsThreadDestroysIt) {
    HWND mine = make(u"mine", WS_POPUP, 0, 0, 1, 1);
    GuiThread other(process_);
    BOOL destroyed = TRUE;
    DWORD error = 0;
    other.run([&] {
        destroyed = DestroyWindow(mine);
        // The last error is kept per thread, so it has to be read here, on the thread whose call
        // failed.
        error = GetLastError();
    });
    EXPECT_FALSE(destroyed);
    EXPECT_EQ(error, ERROR_ACCESS_DENIED);
    EXPECT_TRUE(IsWindow(mine));
    DestroyWindow(mine);
}

// Expected sizes are built from GetSystemMetrics. The client width comes to 228 + 2 * SM_CXBORDER
// + 12 - SM_CXDLGFRAME, so it holds the background as long as the dialog frame is no wider than
// two borders plus 12. The height works the same way with 290.
TEST_F(GuiTest, FramesCaptionAndMenuBarTakeTheirPartOfTheWindow) {
    // The panel's main window: a captioned pop-up with a system menu and a menu bar, sized from its
    // 228 x 290 background as the panel computes it.
    const int width = 228 + 2 * GetSystemMetrics(SM_CXBORDER) + 12 + GetSystemMetrics(SM_CXDLGFRAME);
    const int height = 290 + 2 * GetSystemMetrics(SM_CYBORDER) + 12 + GetSystemMetrics(SM_CYDLGFRAME) +
                       GetSystemMetrics(SM_CYCAPTION) + GetSystemMetrics(SM_CYMENU);
    HWND panel = make(u"panel", 0x80C80000, 100, 50, width, height);
    // The menu bar is attached after creation and takes its height from the client area, so both
    // rectangles are read only after this call.
    ASSERT_TRUE(platform::win32::shell::SetWindowMenu(panel, reinterpret_cast<HMENU>(1)));
    RECT window{};
    RECT client{};
    GetWindowRect(panel, &window);
    GetClientRect(panel, &client);
    EXPECT_EQ(window.left, 100);
    EXPECT_EQ(window.right - window.left, width);
    // GetClientRect counts from the client area's own corner, so right and bottom are its width
    // and height, while GetWindowRect gives screen coordinates.
    EXPECT_EQ(client.right, width - 2 * GetSystemMetrics(SM_CXDLGFRAME));
    EXPECT_EQ(client.bottom, height - 2 * GetSystemMetrics(SM_CYDLGFRAME) - GetSystemMetrics(SM_CYCAPTION) -
                                 GetSystemMetrics(SM_CYMENU));
    EXPECT_GE(client.right, 228);
    EXPECT_GE(client.bottom, 290);
    POINT origin{0, 0};
    ClientToScreen(panel, &origin);
    EXPECT_EQ(origin.x, 100 + GetSystemMetrics(SM_CXDLGFRAME));
    EXPECT_EQ(origin.y, 50 + GetSystemMetrics(SM_CYDLGFRAME) + GetSystemMetrics(SM_CYCAPTION) +
                            GetSystemMetrics(SM_CYMENU));

    // A child is placed in its parent's client area; its border is its own non-client part.
    HWND child = make(u"child", WS_CHILD | WS_BORDER, 10, 20, 30, 40, panel);
    GetWindowRect(child, &window);
    GetClientRect(child, &client);
    EXPECT_EQ(window.left, origin.x + 10);
    EXPECT_EQ(window.top, origin.y + 20);
    // The border takes one pixel on each side: 30 - 2 = 28 and 40 - 2 = 38.
    EXPECT_EQ(client.right, 28);
    EXPECT_EQ(client.bottom, 38);
    // The child's offset (10, 20) plus its one-pixel border gives (11, 21), which is the child's
    // client origin.
    POINT p{origin.x + 11, origin.y + 21};
    ScreenToClient(child, &p);
    EXPECT_EQ(p.x, 0);
    EXPECT_EQ(p.y, 0);

    // CW_USEDEFAULT: an overlapped window is placed and sized, a pop-up left at nothing.
    HWND overlapped = make(u"o", WS_OVERLAPPED, CW_USEDEFAULT, 0, CW_USEDEFAULT, 0);
    HWND popup = make(u"p", WS_POPUP, CW_USEDEFAULT, 0, CW_USEDEFAULT, 0);
    GetWindowRect(overlapped, &window);
    // The default width is three quarters of the 1920-pixel screen: 1440.
    EXPECT_EQ(window.right - window.left, 1920 * 3 / 4);
    GetWindowRect(popup, &window);
    EXPECT_TRUE(IsRectEmpty(&window));
    DestroyWindow(panel);
    DestroyWindow(overlapped);
    DestroyWindow(popup);
}

// Lists the texts front to back, with "^" after a topmost window. The desktop lists child windows
// as well, so those with a parent are left out.
std::vector<std::string> TopLevelTexts() {
    std::vector<std::string> out;
    for (const sim::desktop::Window& w : sim::desktop::windows())
        if (w.parent == nullptr)
            out.push_back(w.text + (w.topmost ? "^" : ""));
    return out;
}

TEST_F(GuiTest, TopLevelWindowsKeepAZOrderWithATopmostBand) {
    HWND a = make(u"a", WS_POPUP, 0, 0, 1, 1);
    HWND b = make(u"b", WS_POPUP, 0, 0, 1, 1);
    HWND c = make(u"c", WS_POPUP, 0, 0, 1, 1);
    EXPECT_THAT(TopLevelTexts(), ElementsAre("c", "b", "a"));
    // SWP_NOMOVE and SWP_NOSIZE make the four zeros count for nothing; only the order changes.
    SetWindowPos(a, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
    HWND d = make(u"d", WS_POPUP, 0, 0, 1, 1); // new windows go in front of the normal band only
    EXPECT_THAT(TopLevelTexts(), ElementsAre("a^", "d", "c", "b"));
    SetWindowPos(c, HWND_BOTTOM, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
    // The second argument is the window to stand behind. After c went to the bottom the order was
    // a^, d, b, c; putting d behind b gives a^, b, d, c.
    SetWindowPos(d, b, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
    EXPECT_THAT(TopLevelTexts(), ElementsAre("a^", "b", "d", "c"));
    // Leaving the topmost band puts a window at the front of the normal one, so a stays first and
    // loses only its mark.
    SetWindowPos(a, HWND_NOTOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
    EXPECT_THAT(TopLevelTexts(), ElementsAre("a", "b", "d", "c"));

    // FindWindowEx walks the same order; hidden windows are found too.
    EXPECT_EQ(FindWindowExW(nullptr, nullptr, u"rec", nullptr), a);
    // The search starts behind the window given, so a, which also matches, is passed over.
    EXPECT_EQ(FindWindowExW(nullptr, a, u"Rec", nullptr), b);
    // Titles are matched without regard to case, as class names are, and the narrow-character call
    // finds the same windows.
    EXPECT_EQ(FindWindowExA(nullptr, nullptr, "REC", "D"), d);
    EXPECT_EQ(FindWindowW(u"Rec", u"c"), c);
    EXPECT_EQ(FindWindowW(u"Nothing", nullptr), nullptr);
    for (HWND w : {a, b, c, d})
        DestroyWindow(w);
}

TEST_F(GuiTest, DefaultProcessingDoesWhatProgramsLeaveToIt) {
    HWND hidden = make(u"hidden", WS_POPUP, 0, 0, 10, 10);
    // The message only reports a change of visibility. Sent by hand with an lParam of 0, it does
    // not show the window, whatever wParam says.
    EXPECT_EQ(SendMessageW(hidden, WM_SHOWWINDOW, 9, 0), 0);
    EXPECT_FALSE(IsWindowVisible(hidden));
    EXPECT_EQ(SendMessageW(hidden, WM_QUERYENDSESSION, 0, 0), TRUE);
    EXPECT_EQ(SendMessageW(hidden, WM_ERASEBKGND, 0, 0), 1); // the class has a brush

    EXPECT_TRUE(SetWindowTextW(hidden, u"renamed"));
    char16_t shortBuffer[4] = {};
    // The 4 places include the terminator, so three characters of "renamed" fit; the full length
    // is still 7.
    EXPECT_EQ(SendMessageW(hidden, WM_GETTEXT, 4, reinterpret_cast<LPARAM>(shortBuffer)), 3);
    EXPECT_EQ(std::u16string(shortBuffer), u"ren");
    EXPECT_EQ(GetWindowTextLengthW(hidden), 7);

    // The close command closes; the close destroys.
    TheJournal().take();
    // The low four bits of a system command belong to the system and must be masked off before
    // comparing, so SC_CLOSE with 0x2 added is still a close. The whole chain runs inside this
    // send.
    SendMessageW(hidden, WM_SYSCOMMAND, SC_CLOSE | 0x2, 0);
    EXPECT_THAT(TheJournal().take({WM_SYSCOMMAND, WM_CLOSE, WM_DESTROY}),
                ElementsAre(Pair(hidden, WM_SYSCOMMAND), Pair(hidden, WM_CLOSE), Pair(hidden, WM_DESTROY)));
    EXPECT_FALSE(IsWindow(hidden));

    // The cursor: the parent is asked first; a child in its client area shows its class cursor.
    const HCURSOR hand = reinterpret_cast<HCURSOR>(0x77);
    ASSERT_NE(RegisterRecordingClass(u"Hand", 0, hand), 0);
    HWND parent = make(u"parent", WS_POPUP | WS_VISIBLE, 0, 0, 100, 100);
    HWND child = CreateWindowExW(0, u"Hand", u"", WS_CHILD | WS_VISIBLE, 0, 0, 10, 10, parent, nullptr,
                                 TestInstance(), nullptr);
    // With no cursor set beforehand, the hand found below can only come from this WM_SETCURSOR.
    SetCursor(nullptr);
    TheJournal().take();
    EXPECT_EQ(SendMessageW(child, WM_SETCURSOR, reinterpret_cast<WPARAM>(child),
                           MAKELPARAM(HTCLIENT, WM_MOUSEMOVE)),
              TRUE);
    EXPECT_EQ(GetCursor(), hand);
    // The wheel goes up to the parent.
    SendMessageW(child, WM_MOUSEWHEEL, MAKEWPARAM(0, WHEEL_DELTA), 0);
    // Each message is recorded at the child, where it was sent, and again at the parent when the
    // child's default processing passes it up.
    EXPECT_THAT(TheJournal().take({WM_SETCURSOR, WM_MOUSEWHEEL}),
                ElementsAre(Pair(child, WM_SETCURSOR), Pair(parent, WM_SETCURSOR), Pair(child, WM_MOUSEWHEEL),
                            Pair(parent, WM_MOUSEWHEEL)));

    // Alt+F4 on a child closes its top-level window.
    SendMessageW(child, WM_SYSKEYDOWN, VK_F4, LPARAM(1) << 29);
    // Closing the parent destroys the child with it, so neither needs a DestroyWindow here.
    EXPECT_FALSE(IsWindow(parent));
}

} // namespace
} // namespace guitest
