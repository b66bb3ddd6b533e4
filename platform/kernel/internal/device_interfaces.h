// Platform-internal: the machine's device interfaces as user mode enumerates them, and the listeners of
// arrivals and removals (the user-mode layer turns them into device-change messages). Not for system
// code.
#pragma once

#include "platform/kernel/io.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace platform::devif {

struct InterfaceInfo {
    GUID interfaceClass;
    std::u16string kernelName; // "\??\..."
    std::u16string path;       // "\\?\...", what user mode opens
    std::string path8;         // the same in 8-bit characters (UTF-8)
    PDEVICE_OBJECT pdo;        // null once the device has been removed
    PDEVICE_OBJECT device;     // the top of the PDO's stack when listed (not referenced); null without pdo
    bool enabled;
};

// Registered interfaces, in registration order; of one class when interfaceClass is given, only the
// enabled ones when enabledOnly.
std::vector<InterfaceInfo> List(const GUID* interfaceClass, bool enabledOnly);

// The top of the stack of the enabled interface named by path (user or kernel form, case-insensitive),
// with a reference the caller drops with ObDereferenceObject; null when there is no such interface.
// With fileName, path may go on past the interface's own name (the part before its reference string):
// *fileName then receives the rest ("\\Wave", "" for the name alone), as a file open names it.
PDEVICE_OBJECT ReferenceDevice(const std::u16string& path, std::u16string* fileName = nullptr);

struct Change {
    bool arrival; // true: enabled; false: disabled (or its device removed)
    InterfaceInfo interface;
};
using Listener = std::function<void(const Change&)>;
// Listeners are called on the thread that changed the interface, outside every lock of the platform,
// in the order they subscribed. Answer an id for Unsubscribe.
std::uint64_t Subscribe(Listener listener);
void Unsubscribe(std::uint64_t id);

// Plug and Play: the device's stack was removed; its enabled interfaces are disabled (announced) and
// forget the PDO.
void DeviceRemoved(PDEVICE_OBJECT pdo);

} // namespace platform::devif
