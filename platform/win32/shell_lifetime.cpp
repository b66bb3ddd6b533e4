// The shell's records follow the machine, the processes and the windows: made empty at boot and
// shutdown, a process's records let go when it exits, a window's when it is destroyed. Installed from
// static initialisers.
#include "platform/kernel/internal/machine_hooks.h"
#include "platform/kernel/internal/process_state.h"
#include "platform/kernel/process.h"
#include "platform/win32/internal/menus.h"
#include "platform/win32/internal/notify_icons.h"
#include "platform/win32/internal/window_shell.h"
#include "platform/win32/menus.h"

#include <cstdint>

namespace {

namespace win32 = platform::win32;

void Reset() {
    win32::menus::Reset();
    win32::tray::Reset();
}

void ProcessExited(PEPROCESS process) {
    const auto id = static_cast<ULONG>(reinterpret_cast<std::uintptr_t>(PsGetProcessId(process)));
    win32::menus::ProcessExited(id);
}

void WindowGone(HWND window, HMENU menu) {
    if (menu != nullptr)
        DestroyMenu(menu);
    win32::tray::WindowGone(window);
}

struct Install {
    Install() {
        platform::RegisterMachineHook({"shell", 541, &Reset, &Reset});
        platform::process::AddExitObserver(&ProcessExited);
        win32::shell::SetShellHooks({&LoadMenuW, &WindowGone});
    }
} g_install;

} // namespace
