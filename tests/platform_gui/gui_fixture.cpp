/*
 * Backs window tests with a process, a journal of received messages and a worker thread that runs
 * functions sent to it. Window procedures on either thread append to the one journal, which a test
 * then takes and checks. Setup makes the process current before registering the class, and
 * teardown leaves and ends it before counting what remains.
 */
#include "tests/platform_gui/gui_fixture.h"

namespace guitest {
namespace {

LRESULT CALLBACK HelperProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case kRun:
        (*reinterpret_cast<const std::function<void()>*>(lParam))();
        return 0;
    case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
    default:
        return DefWindowProcW(window, message, wParam, lParam);
    }
}

} // namespace

// A single journal outlives each test, which is why SetUp empties it.
Journal& TheJournal() {
    static Journal journal;
    return journal;
}

LRESULT CALLBACK RecordingProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    // Recorded before handling, so messages sent while handling this one come after it in the
    // journal.
    TheJournal().add({window, message, wParam, lParam, GetCurrentThreadId(), GetTickCount()});
    switch (message) {
    case kDouble:
        return static_cast<LRESULT>(wParam * 2);
    case kRun:
        (*reinterpret_cast<const std::function<void()>*>(lParam))();
        return 0;
    default:
        return DefWindowProcW(window, message, wParam, lParam);
    }
}

ATOM RegisterRecordingClass(LPCWSTR name, UINT style, HCURSOR cursor) {
    WNDCLASSEXW c{};
    c.cbSize = sizeof c;
    c.style = style;
    c.lpfnWndProc = &RecordingProcedure;
    c.cbWndExtra = 4;
    c.hInstance = TestInstance();
    c.hCursor = cursor;
    c.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<std::intptr_t>(COLOR_WINDOW + 1));
    c.lpszClassName = name;
    return RegisterClassExW(&c);
}

GuiThread::GuiThread(PEPROCESS process) {
    std::promise<HWND> made;
    std::future<HWND> helper = made.get_future();
    thread_ = sim::process::startThread(process, [&made] {
        WNDCLASSEXW c{};
        c.cbSize = sizeof c;
        c.lpfnWndProc = &HelperProcedure;
        c.hInstance = TestInstance();
        c.lpszClassName = u"Helper";
        RegisterClassExW(&c); // the thread before may have registered it already
        made.set_value(CreateWindowExW(0, u"Helper", u"helper", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                                       TestInstance(), nullptr));
        MSG m;
        while (GetMessageW(&m, nullptr, 0, 0) > 0) {
            TranslateMessage(&m);
            DispatchMessageW(&m);
        }
    });
    // Blocks until the new thread has created its window, so run() has a target once construction
    // ends.
    helper_ = helper.get();
}

GuiThread::~GuiThread() {
    stop();
}

void GuiThread::run(const std::function<void()>& fn) {
    // Passing the address of fn works because SendMessageW returns only after the procedure has
    // run it; a posted message could outlive fn.
    SendMessageW(helper_, kRun, 0, reinterpret_cast<LPARAM>(&fn));
}

void GuiThread::stop() {
    // Makes a second call harmless, as when the destructor follows an explicit stop().
    if (!thread_.joinable())
        return;
    // DefWindowProcW answers WM_CLOSE by destroying the window; WM_DESTROY then posts the quit
    // message that makes GetMessageW return 0, letting join() finish.
    PostMessageW(helper_, WM_CLOSE, 0, 0);
    thread_.join();
}

void GuiTest::SetUp() {
    MachineTest::SetUp();
    TheJournal().take();
    process_ = sim::process::create("app");
    current_.emplace(process_);
    ASSERT_NE(RegisterRecordingClass(u"Rec"), 0);
}

void GuiTest::TearDown() {
    current_.reset();
    sim::process::exitProcess(process_);
    const sim::desktop::Live live = sim::desktop::live();
    EXPECT_EQ(live.windows, 0u);
    EXPECT_EQ(live.classes, 0u);
    EXPECT_EQ(live.queues, 0u);
    EXPECT_EQ(live.timers, 0u);
    MachineTest::TearDown();
}

HWND GuiTest::make(LPCWSTR title, DWORD style, int x, int y, int width, int height, HWND parent,
                   UINT_PTR id) {
    // The menu argument carries the child identifier for WS_CHILD windows; for others it is a menu
    // handle, so id should stay 0.
    return CreateWindowExW(0, u"Rec", title, style, x, y, width, height, parent, reinterpret_cast<HMENU>(id),
                           TestInstance(), nullptr);
}

void GuiTest::pump() {
    MSG m;
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&m);
        DispatchMessageW(&m);
    }
}

} // namespace guitest
