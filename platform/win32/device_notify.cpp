// Device-change messages (contract in device_notify.h): the registrations of the machine, and one
// listener of the kernel's device interface changes, subscribed while a machine runs.
#include "platform/win32/device_notify.h"
#include "platform/kernel/internal/device_interfaces.h"
#include "platform/kernel/internal/machine_hooks.h"
#include "platform/kernel/internal/pnp_manager.h"
#include "platform/win32/internal/window_shell.h"
#include "platform/win32/last_error.h"
#include "platform/win32/window.h"
#include "platform/win32/window_messages.h"

#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

namespace {

struct Registration {
    std::uint64_t id; // the handle's value
    HWND window;
    bool allClasses;
    GUID interfaceClass;
};

std::mutex g_lock;                         // guards everything below
std::vector<Registration> g_registrations; // in the order they were made
std::uint64_t g_nextId = 1;
std::uint64_t g_listener = 0; // the devif subscription while a machine runs

// Sends the change to the windows registered for its class, each in turn, outside the lock, as a system
// send: each window gets its own copy of the record, so one that does not answer in time is left to
// handle it later and the change goes on to the next.
void Deliver(const platform::devif::Change& change) {
    std::vector<HWND> windows;
    {
        std::lock_guard lock(g_lock);
        // Registrations of windows that are gone end here.
        std::erase_if(g_registrations, [](const Registration& r) { return !IsWindow(r.window); });
        for (const Registration& r : g_registrations)
            if (r.allClasses || IsEqualGUID(r.interfaceClass, change.interface.interfaceClass))
                windows.push_back(r.window);
    }
    if (windows.empty())
        return;
    const std::u16string& name = change.interface.path;
    const std::size_t bytes = offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name) + (name.size() + 1) * 2;
    std::vector<std::uint32_t> storage((bytes + 3) / 4); // DWORD-aligned, as the record needs
    auto* record = reinterpret_cast<DEV_BROADCAST_DEVICEINTERFACE_W*>(storage.data());
    record->dbcc_size = static_cast<DWORD>(bytes);
    record->dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    record->dbcc_reserved = 0;
    record->dbcc_classguid = change.interface.interfaceClass;
    std::memcpy(record->dbcc_name, name.c_str(), (name.size() + 1) * 2);
    const WPARAM event = change.arrival ? DBT_DEVICEARRIVAL : DBT_DEVICEREMOVECOMPLETE;
    for (HWND window : windows)
        platform::win32::shell::SendFromSystem(window, WM_DEVICECHANGE, event, 0, record, bytes,
                                               platform::win32::shell::kSystemSendTimeoutMs, nullptr);
}

// An interface that Plug and Play enables while it starts a device is announced once that operation is
// over (the device started, its children enumerated), as the system's notifications reach programs
// after the start: until then the device refuses their requests.
void Announce(const platform::devif::Change& change) {
    if (change.arrival && platform::pnp::OnPnpThread() &&
        platform::pnp::PostToPnpThread([change] { Deliver(change); }))
        return;
    Deliver(change);
}

void Boot() {
    const std::uint64_t id = platform::devif::Subscribe(&Announce);
    std::lock_guard lock(g_lock);
    g_registrations.clear();
    g_listener = id;
}

void Shutdown() {
    std::uint64_t id = 0;
    {
        std::lock_guard lock(g_lock);
        g_registrations.clear();
        id = std::exchange(g_listener, 0);
    }
    if (id != 0)
        platform::devif::Unsubscribe(id);
}

struct RegisterHook {
    RegisterHook() { platform::RegisterMachineHook({"device notifications", 548, &Boot, &Shutdown}); }
} g_hook;

} // namespace

HDEVNOTIFY RegisterDeviceNotificationW(HWND recipient, LPVOID filter, DWORD flags) {
    const HWND window = recipient;
    if ((flags & ~DEVICE_NOTIFY_ALL_INTERFACE_CLASSES) != DEVICE_NOTIFY_WINDOW_HANDLE) {
        SetLastError(ERROR_INVALID_FLAGS);
        return nullptr;
    }
    if (!IsWindow(window)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    const auto* f = static_cast<const DEV_BROADCAST_DEVICEINTERFACE_W*>(filter);
    if (f == nullptr || f->dbcc_size < sizeof(DEV_BROADCAST_DEVICEINTERFACE_W) ||
        f->dbcc_devicetype != DBT_DEVTYP_DEVICEINTERFACE) {
        SetLastError(ERROR_INVALID_DATA);
        return nullptr;
    }
    std::lock_guard lock(g_lock);
    const std::uint64_t id = g_nextId++;
    g_registrations.push_back(
        {id, window, (flags & DEVICE_NOTIFY_ALL_INTERFACE_CLASSES) != 0, f->dbcc_classguid});
    return reinterpret_cast<HDEVNOTIFY>(static_cast<std::uintptr_t>(id));
}

BOOL UnregisterDeviceNotification(HDEVNOTIFY notification) {
    const auto id = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(notification));
    std::lock_guard lock(g_lock);
    const std::size_t erased =
        std::erase_if(g_registrations, [id](const Registration& r) { return r.id == id; });
    if (erased == 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}
