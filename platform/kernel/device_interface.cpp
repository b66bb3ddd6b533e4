// Device interfaces: the registered interfaces of the machine, their states, and the listeners of their
// arrivals and removals. A registration is kept for the life of the machine (as an installed interface
// is), so that a device that comes back finds its name again; it holds a reference on its physical
// device object until Plug and Play removes that device's stack.
#include "platform/kernel/device_interface.h"

#include "platform/kernel/internal/device_interfaces.h"
#include "platform/kernel/internal/io_manager.h"
#include "platform/kernel/internal/machine_hooks.h"
#include "platform/kernel/internal/utf16.h"
#include "platform/kernel/internal/verifier.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/rtl_string.h"

#include <algorithm>
#include <cstdio>
#include <mutex>

namespace platform::devif {
namespace {

// An enabled entry has a non-null pdo: IoSetDeviceInterfaceState refuses to enable one without a
// device, and DeviceRemoved clears both together. Entries are told apart by kernelName without
// regard to case.
struct Entry {
    GUID interfaceClass;
    std::u16string kernelName; // "\??\..."
    PDEVICE_OBJECT pdo;        // referenced; null once the device's stack was removed
    bool enabled;
};

struct Listening {
    std::uint64_t id;
    Listener listener;
};

std::mutex g_lock; // guards g_entries, g_listeners, g_nextId
std::vector<Entry> g_entries;
std::vector<Listening> g_listeners;
std::uint64_t g_nextId = 1;

// Changes ASCII letters only and keeps the length, so an offset found in a folded name also fits
// the unfolded one; ReferenceDevice relies on that.
std::u16string Fold(std::u16string s) {
    for (char16_t& c : s)
        if (c >= u'a' && c <= u'z')
            c = static_cast<char16_t>(c - u'a' + u'A');
    return s;
}

std::u16string GuidText(const GUID& g) {
    // The text takes 38 characters, braces and dashes included, plus the terminator.
    char text[40];
    std::snprintf(text, sizeof text, "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", g.Data1, g.Data2,
                  g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6],
                  g.Data4[7]);
    return platform::utf16::FromUtf8(text);
}

// The kernel form of a name given in either form.
std::u16string KernelForm(const std::u16string& name) {
    if (name.size() >= 4 && (name.compare(0, 4, u"\\\\?\\") == 0 || name.compare(0, 4, u"\\??\\") == 0))
        return u"\\??\\" + name.substr(4);
    return name;
}

// The caller holds g_lock. The pointer leads into g_entries, so it is good only until the lock is
// released or an entry is added. Either form of the name matches, in any case.
Entry* FindLocked(const std::u16string& name) {
    const std::u16string wanted = Fold(KernelForm(name));
    for (Entry& e : g_entries)
        if (Fold(e.kernelName) == wanted)
            return &e;
    return nullptr;
}

InterfaceInfo InfoOf(const Entry& e) {
    InterfaceInfo info;
    info.interfaceClass = e.interfaceClass;
    info.kernelName = e.kernelName;
    info.path = u"\\\\?\\" + e.kernelName.substr(4);
    info.path8 = platform::utf16::ToUtf8(info.path.data(), info.path.size());
    info.pdo = e.pdo;
    info.device = nullptr;
    if (e.pdo != nullptr) {
        // The top of the stack as it is now. The reference is dropped at once, so info carries a
        // plain pointer that its receiver must not dereference as an object reference of its own.
        info.device = IoGetAttachedDeviceReference(e.pdo);
        ObDereferenceObject(info.device);
    }
    info.enabled = e.enabled;
    return info;
}

// Must be called without g_lock: the mutex is not recursive, and listeners run on a copy of the
// list so that they can call List, Subscribe or Unsubscribe themselves. A listener added or
// dropped meanwhile counts from the next announcement.
void Announce(const std::vector<Change>& changes) {
    std::vector<Listening> listeners;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        listeners = g_listeners;
    }
    for (const Change& c : changes)
        for (const Listening& l : listeners)
            l.listener(c);
}

// Runs at both machine boot and shutdown. g_nextId is left alone, so an id from an earlier machine
// never matches a later listener. The device references are gathered under the lock and dropped
// after it.
void Reset() {
    std::vector<PDEVICE_OBJECT> held;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        for (const Entry& e : g_entries)
            if (e.pdo != nullptr)
                held.push_back(e.pdo);
        g_entries.clear();
        g_listeners.clear();
    }
    for (PDEVICE_OBJECT pdo : held)
        ObDereferenceObject(pdo);
}

const bool g_registered = [] {
    platform::RegisterMachineHook({"device interfaces", 405, &Reset, &Reset});
    return true;
}();

} // namespace

// A null interfaceClass matches every class. The results are copies, so later state changes do not
// show in them.
std::vector<InterfaceInfo> List(const GUID* interfaceClass, bool enabledOnly) {
    std::vector<InterfaceInfo> out;
    std::lock_guard<std::mutex> guard(g_lock);
    for (const Entry& e : g_entries)
        if ((interfaceClass == nullptr || e.interfaceClass == *interfaceClass) && (!enabledOnly || e.enabled))
            out.push_back(InfoOf(e));
    return out;
}

// Answers the top of the device's stack with a reference that the caller must drop, or null when
// no enabled interface matches. Without fileName the whole name must match, reference string
// included; with it, the path is split into interface and file name.
PDEVICE_OBJECT ReferenceDevice(const std::u16string& path, std::u16string* fileName) {
    std::lock_guard<std::mutex> guard(g_lock);
    Entry* e = nullptr;
    if (fileName == nullptr) {
        e = FindLocked(path);
    } else {
        // The interface's own name ends before the first backslash after the "\??\" prefix; what follows
        // (a reference string, and anything after it) is the file name.
        const std::u16string wanted = Fold(KernelForm(path));
        const std::size_t end = std::min(wanted.find(u'\\', 4), wanted.size());
        for (Entry& candidate : g_entries) {
            const std::u16string name = Fold(candidate.kernelName);
            if (!candidate.enabled ||
                name.compare(0, std::min(name.find(u'\\', 4), name.size()), wanted, 0, end) != 0)
                continue;
            // Of the registrations under that name, the one whose reference string the path names.
            const bool named = wanted.compare(0, name.size(), name) == 0 &&
                               (wanted.size() == name.size() || wanted[name.size()] == u'\\');
            if (e == nullptr || named)
                e = &candidate;
        }
        // Cut from the unfolded path, so the driver sees the file name in the caller's own case.
        if (e != nullptr)
            *fileName = KernelForm(path).substr(end);
    }
    return e != nullptr && e->enabled && e->pdo != nullptr ? IoGetAttachedDeviceReference(e->pdo) : nullptr;
}

std::uint64_t Subscribe(Listener listener) {
    std::lock_guard<std::mutex> guard(g_lock);
    const std::uint64_t id = g_nextId++;
    g_listeners.push_back({id, std::move(listener)});
    return id;
}

void Unsubscribe(std::uint64_t id) {
    std::lock_guard<std::mutex> guard(g_lock);
    std::erase_if(g_listeners, [id](const Listening& l) { return l.id == id; });
}

// One device can have several interfaces, each holding its own reference, so released can list the
// same object more than once.
void DeviceRemoved(PDEVICE_OBJECT pdo) {
    std::vector<Change> changes;
    std::vector<PDEVICE_OBJECT> released;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        for (Entry& e : g_entries) {
            if (e.pdo != pdo)
                continue;
            if (e.enabled) {
                e.enabled = false;
                // Taken before pdo is cleared, so that listeners still learn which device left;
                // enabled is already false in it.
                changes.push_back({false, InfoOf(e)});
            }
            released.push_back(e.pdo);
            e.pdo = nullptr;
        }
    }
    Announce(changes);
    // Dropped only after the announcement, which keeps the device object alive while listeners
    // look at it.
    for (PDEVICE_OBJECT d : released)
        ObDereferenceObject(d);
}

} // namespace platform::devif

using namespace platform::devif;

NTSTATUS IoRegisterDeviceInterface(PDEVICE_OBJECT physicalDevice, const GUID* interfaceClass,
                                   PUNICODE_STRING referenceString, PUNICODE_STRING symbolicLinkName) {
    NTSTATUS status = STATUS_SUCCESS;
    if (KeGetCurrentIrql() != PASSIVE_LEVEL)
        platform::VerifierFail("IoRegisterDeviceInterface", "called at IRQL %u, not PASSIVE_LEVEL",
                               KeGetCurrentIrql());
    std::shared_ptr<DeviceNode> node;
    // A device qualifies only if it has a Plug and Play node and no device below it, which makes
    // it the bottom of its stack.
    if (interfaceClass == nullptr || symbolicLinkName == nullptr ||
        !platform::io::IsDeviceObject(physicalDevice))
        status = STATUS_INVALID_PARAMETER;
    else if ((node = platform::io::GetDeviceNode(physicalDevice)) == nullptr ||
             platform::io::LowerDevice(physicalDevice) != nullptr)
        status = STATUS_INVALID_DEVICE_REQUEST;
    std::u16string name;
    if (NT_SUCCESS(status)) {
        name = u"\\??\\" + node->instancePath + u"#" + GuidText(*interfaceClass);
        for (std::size_t i = 4; i < name.size(); ++i)
            if (name[i] == u'\\')
                name[i] = u'#';
        // Appended after the replacement, so its backslash is the first one past the prefix, where
        // ReferenceDevice splits the name.
        if (referenceString != nullptr && referenceString->Buffer != nullptr && referenceString->Length > 0)
            name += u"\\" + std::u16string(referenceString->Buffer, referenceString->Length / sizeof(WCHAR));
        // Counts the terminator. UNICODE_STRING lengths are 16-bit, so a larger size is refused
        // below; a 60-character name gives 122 bytes, Length 120 and MaximumLength 122.
        const SIZE_T bytes = (name.size() + 1) * sizeof(WCHAR);
        auto* buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, bytes, RTL_STRING_POOL_TAG));
        if (buffer == nullptr || bytes > 0xFFFF) {
            if (buffer != nullptr)
                ExFreePoolWithTag(buffer, RTL_STRING_POOL_TAG);
            status = STATUS_INSUFFICIENT_RESOURCES;
        } else {
            std::memcpy(buffer, name.c_str(), bytes);
            symbolicLinkName->Buffer = buffer;
            symbolicLinkName->Length = static_cast<USHORT>(bytes - sizeof(WCHAR));
            symbolicLinkName->MaximumLength = static_cast<USHORT>(bytes);
        }
    }
    if (NT_SUCCESS(status)) {
        PDEVICE_OBJECT released = nullptr;
        // Taken before the entry's old reference is dropped, so registering the same device again
        // leaves its count unchanged and never lets it reach zero in between.
        ObReferenceObject(physicalDevice);
        std::lock_guard<std::mutex> guard(g_lock);
        if (Entry* e = FindLocked(name)) {
            released = e->pdo;
            e->pdo = physicalDevice;
        } else {
            // A new interface starts disabled and is not announced; listeners hear of it once it
            // is enabled.
            g_entries.push_back({*interfaceClass, name, physicalDevice, false});
        }
        if (released != nullptr)
            ObDereferenceObject(released);
    }
    return status;
}

NTSTATUS IoSetDeviceInterfaceState(PUNICODE_STRING symbolicLinkName, BOOLEAN enable) {
    if (KeGetCurrentIrql() != PASSIVE_LEVEL)
        platform::VerifierFail("IoSetDeviceInterfaceState", "called at IRQL %u, not PASSIVE_LEVEL",
                               KeGetCurrentIrql());
    if (symbolicLinkName == nullptr || symbolicLinkName->Buffer == nullptr)
        return STATUS_OBJECT_NAME_NOT_FOUND;
    const std::u16string name(symbolicLinkName->Buffer, symbolicLinkName->Length / sizeof(WCHAR));
    // STATUS_OBJECT_NAME_EXISTS is informational, so NT_SUCCESS accepts it, while the other
    // refusals are errors. In each of these cases changes stays empty and nothing is announced.
    NTSTATUS status = STATUS_SUCCESS;
    std::vector<Change> changes;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        Entry* e = FindLocked(name);
        if (e == nullptr)
            status = STATUS_OBJECT_NAME_NOT_FOUND;
        else if (enable && e->enabled)
            status = STATUS_OBJECT_NAME_EXISTS;
        else if (enable && e->pdo == nullptr)
            status = STATUS_INVALID_DEVICE_STATE;
        else if (!enable && !e->enabled)
            status = STATUS_OBJECT_NAME_NOT_FOUND;
        else {
            e->enabled = enable != FALSE;
            // Captured under the lock and announced after it, so listeners get the state as this
            // call set it.
            changes.push_back({e->enabled, InfoOf(*e)});
        }
    }
    Announce(changes);
    return status;
}
