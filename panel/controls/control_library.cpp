// Start-up and shut-down of the control library: its class table, the library font and the state kept
// for each process.
#include "panel/controls/control_library.h"

#include "panel/controls/digit_display.h"
#include "panel/controls/knob.h"
#include "panel/controls/label.h"
#include "panel/controls/level_meter.h"
#include "panel/controls/library_state.h"
#include "panel/controls/peak_meter.h"
#include "panel/controls/routing_windows.h"
#include "panel/controls/slider.h"
#include "panel/controls/state_buttons.h"
#include "panel/controls/stereo_fader.h"
#include "panel/controls/text_button.h"
#include "panel/controls/text_button_bmp.h"
#include "panel/controls/toggle.h"
#include "panel/controls/value_ring.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

namespace controls {
namespace {

// One state per simulated process: the panel's image is shared by every process of the machine.
struct States {
    std::mutex lock; // guards map (each state itself is used by its process's window thread only)
    std::map<DWORD, std::unique_ptr<LibraryState>> map;
};
States& TheStates() {
    static States states;
    return states;
}

constexpr UINT kStyle = CS_GLOBALCLASS | CS_HREDRAW | CS_VREDRAW;                          // 0x4003
constexpr UINT kStyleDoubleClicks = CS_GLOBALCLASS | CS_DBLCLKS | CS_HREDRAW | CS_VREDRAW; // 0x400B
constexpr WORD kIconId = 129;

enum class Cursor { Arrow, Psize };
enum class Icon { None, Large, LargeAndSmall };

struct ControlClass {
    LPCWSTR name;
    UINT style;
    Cursor cursor;
    Icon icon;
    WNDPROC procedure;
};

// The classes in the order of registration.
const ControlClass kClasses[] = {
    {u"Kel_DigitExClass", kStyle, Cursor::Arrow, Icon::None, digitExProc},
    {u"Kel_State3Class", kStyle, Cursor::Arrow, Icon::None, state3Proc},
    {u"Kel_State4Class", kStyle, Cursor::Arrow, Icon::None, state4Proc},
    {u"Kel_KnobClass", kStyleDoubleClicks, Cursor::Psize, Icon::None, knobProc},
    {u"Kel_VSClass", kStyleDoubleClicks, Cursor::Psize, Icon::None, vsProc},
    {u"Kel_SmallTextClass", kStyle, Cursor::Arrow, Icon::None, smallTextProc},
    {u"Kel_DBLVSClass", kStyleDoubleClicks, Cursor::Arrow, Icon::None, dblvsProc},
    {u"Kel_PeakClass", kStyleDoubleClicks, Cursor::Arrow, Icon::None, peakProc},
    {u"Kel_PeakMonoClass", kStyleDoubleClicks, Cursor::Arrow, Icon::None, peakMonoProc},
    {u"Kel_TextBtnClass", kStyle, Cursor::Arrow, Icon::None, textBtnProc},
    {u"Kel_TextBtnBmpClass", kStyle, Cursor::Arrow, Icon::None, textBtnBmpProc},
    {u"Kel_TogleClass", kStyle, Cursor::Arrow, Icon::None, toggleProc},
    {u"Kel_PloomClass", kStyle, Cursor::Arrow, Icon::LargeAndSmall, patchBayProc},
    {u"Kel_PloomAdvanceClass", kStyle, Cursor::Arrow, Icon::Large, patchBayAdvanceProc},
    {u"Kel_OutputRoutingClass", kStyle, Cursor::Arrow, Icon::Large, outputRoutingProc},
    {u"Kel_RoundVSClass", kStyleDoubleClicks, Cursor::Psize, Icon::None, roundVSProc},
};

// Registration results are not checked: a class that is there already stays as it is.
void Register(const ControlClass& c, HINSTANCE instance) {
    // "psize" is asked of the program's own resources, which hold no such cursor: no class cursor then.
    HCURSOR cursor =
        c.cursor == Cursor::Arrow ? LoadCursorW(nullptr, IDC_ARROW) : LoadCursorW(instance, u"psize");
    HICON icon = c.icon == Icon::None ? nullptr : LoadIconW(instance, MAKEINTRESOURCEW(kIconId));
    HBRUSH brush = reinterpret_cast<HBRUSH>(static_cast<std::intptr_t>(COLOR_WINDOW + 1));
    WNDCLASSEXW description{};
    description.cbSize = sizeof description;
    description.style = c.style;
    description.lpfnWndProc = c.procedure;
    description.cbWndExtra = 4; // not used: the data block hangs on GWLP_USERDATA
    description.hInstance = instance;
    description.hIcon = icon;
    description.hCursor = cursor;
    description.hbrBackground = brush;
    description.lpszClassName = c.name;
    description.hIconSm = c.icon == Icon::LargeAndSmall ? icon : nullptr;
    RegisterClassExW(&description);
}

} // namespace

LibraryState& ThisProcessLibrary() {
    States& states = TheStates();
    std::lock_guard guard(states.lock);
    std::unique_ptr<LibraryState>& state = states.map[GetCurrentProcessId()];
    if (!state)
        state = std::make_unique<LibraryState>();
    return *state;
}

void ForgetThisProcessLibrary() {
    States& states = TheStates();
    std::lock_guard guard(states.lock);
    states.map.erase(GetCurrentProcessId());
}

} // namespace controls

void initCustomControls(HINSTANCE instance) {
    // A state left by an earlier process of the same id (one that never shut the library down) names
    // objects that went with it: start afresh.
    controls::ForgetThisProcessLibrary();
    controls::LibraryState& library = controls::ThisProcessLibrary();
    library.libInstance = instance;
    for (const controls::ControlClass& c : controls::kClasses)
        controls::Register(c, instance);
    library.labelFont = CreateFontW(14, 0, 0, 0, FW_NORMAL, 0, 0, 0, ANSI_CHARSET, 0, 0, 0, 0, u"Arial");
}

void exitCustomControls() {
    controls::LibraryState& library = controls::ThisProcessLibrary();
    for (const controls::ControlClass& c : controls::kClasses)
        UnregisterClassW(c.name, library.libInstance);
    for (controls::BitmapCacheEntry& entry : library.bitmapCache) {
        if (entry.bitmap != nullptr)
            DeleteObject(entry.bitmap);
        entry = {};
    }
    if (library.labelFont != nullptr)
        DeleteObject(library.labelFont);
    controls::ForgetThisProcessLibrary();
}

void setControlBackground(HBITMAP bitmap) {
    controls::ThisProcessLibrary().hostBackground = bitmap;
}

void setWheelStep(LONG step) {
    controls::ThisProcessLibrary().wheelStep = step;
}
