// Device information sets over the kernel's device interface list. A set is a snapshot of the enabled
// interfaces taken when it is made, with the devices they belong to, kept by the layer in a table of the
// machine; its handle value lies in a range of its own, never a value of a process's handle table.
#include "platform/win32/setupapi.h"
#include "platform/kernel/internal/device_interfaces.h"
#include "platform/kernel/internal/io_manager.h"
#include "platform/kernel/internal/machine_hooks.h"
#include "platform/kernel/internal/utf16.h"
#include "platform/kernel/internal/verifier.h"
#include "platform/kernel/process.h"
#include "platform/win32/internal/device_info_sets.h"
#include "platform/win32/internal/status_errors.h"
#include "platform/win32/internal/user_accounting.h"
#include "platform/win32/last_error.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace {

using platform::win32::FailWithError;
using platform::win32::InfoSet;
using platform::win32::SetAccess;
using platform::win32::SetDevice;
using platform::win32::SetMember;

constexpr std::uint64_t kSetHandleBase = 0x7E57'0000'0000'0000; // set handles: base + 8 x serial
constexpr DWORD kDetailFixedPart = 8;                           // cbSize of both detail forms
constexpr DWORD kPathOffset = 4;                                // offsetof(DevicePath)

std::mutex g_lock;                       // guards the two below
std::map<std::uint64_t, InfoSet> g_sets; // serial -> set
std::uint64_t g_nextSerial = 1;          // never reused within a run

// The inverse of the handle made in MakeSet: base + 24 gives 3. Serials start at 1, so the 0
// answered for a value outside the pattern names no set and the lookup that follows fails.
// INVALID_HANDLE_VALUE ends up there too, as its distance from the base is not a multiple of 8.
std::uint64_t SerialOf(HDEVINFO set) {
    const auto value = reinterpret_cast<std::uint64_t>(set);
    if (value <= kSetHandleBase || (value - kSetHandleBase) % 8 != 0)
        return 0;
    return (value - kSetHandleBase) / 8;
}

// "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}", or the null GUID.
GUID ParseGuid(const std::u16string& text16) {
    const std::string text = platform::utf16::ToUtf8(text16.data(), text16.size());
    GUID g{};
    // sscanf stores whole unsigned ints for these conversions, wider than the GUID's short and
    // byte fields, so they land in locals and are narrowed afterwards.
    unsigned d2 = 0, d3 = 0, b[8] = {};
    // All 11 fields must be read. On a partial match g may already hold Data1, which is why a
    // fresh null GUID is returned instead of g.
    if (std::sscanf(text.c_str(), "{%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x}", &g.Data1, &d2, &d3, &b[0], &b[1],
                    &b[2], &b[3], &b[4], &b[5], &b[6], &b[7]) != 11)
        return GUID{};
    g.Data2 = static_cast<USHORT>(d2);
    g.Data3 = static_cast<USHORT>(d3);
    for (int i = 0; i < 8; ++i)
        g.Data4[i] = static_cast<UCHAR>(b[i]);
    return g;
}

// Shared by the 8-bit and wide calls. Only interface sets can be made, an enumerator is refused,
// and a class is required unless DIGCF_ALLCLASSES is given.
HDEVINFO MakeSet(const GUID* classGuid, bool hasEnumerator, DWORD flags) {
    if ((flags & DIGCF_DEVICEINTERFACE) == 0) {
        SetLastError(ERROR_INVALID_FLAGS);
        return INVALID_HANDLE_VALUE;
    }
    if (hasEnumerator || (classGuid == nullptr && (flags & DIGCF_ALLCLASSES) == 0)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    // The calling process becomes the owner; SetAccess and SetupDiDestroyDeviceInfoList turn other
    // processes away.
    InfoSet set{PsGetCurrentProcess(), {}, {}};
    // With DIGCF_ALLCLASSES a class that is passed as well has no effect.
    const GUID* filter = (flags & DIGCF_ALLCLASSES) != 0 ? nullptr : classGuid;
    for (const platform::devif::InterfaceInfo& info : platform::devif::List(filter, true)) {
        const std::shared_ptr<DeviceNode> node =
            info.pdo != nullptr ? platform::io::GetDeviceNode(info.pdo) : nullptr;
        // An interface without a device node gets the empty path, so all of that kind in a set
        // share one device record with a null class GUID.
        const std::u16string instance = node != nullptr ? node->instancePath : std::u16string();
        std::size_t device = 0;
        // Devices are told apart by instance path, so one with several interfaces is listed once.
        // Interfaces of A, B and A give the devices A, B and members with the indices 0, 1, 0.
        // When the search runs off the end, device is already the index the new record will get.
        while (device < set.devices.size() && set.devices[device].instancePath != instance)
            ++device;
        if (device == set.devices.size()) {
            SetDevice d;
            d.instancePath = instance;
            d.classGuid = node != nullptr ? ParseGuid(node->classGuid) : GUID{};
            set.devices.push_back(std::move(d));
        }
        // The member keeps an index and not a pointer, because devices may still grow and move its
        // elements.
        set.members.push_back({info.interfaceClass, info.path, info.path8, device});
    }
    // The set is built without the lock and becomes visible to other threads only here, complete.
    std::lock_guard lock(g_lock);
    const std::uint64_t serial = g_nextSerial++;
    g_sets.emplace(serial, std::move(set));
    SetLastError(ERROR_SUCCESS);
    return reinterpret_cast<HDEVINFO>(kSetHandleBase + 8 * serial);
}

// The member an interface record names; null (with the last error set) when it names none of the set.
const SetMember* MemberOf(const SetAccess& access, PSP_DEVICE_INTERFACE_DATA data) {
    // MemberOf sets the last error on each failure, so its caller only has to return FALSE. The
    // pointer it answers is good only while access exists and holds the table's lock.
    if (access.get() == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (data == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // The size is checked before Reserved is read, as a record of another size may not have that
    // field in the same place.
    if (data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) {
        SetLastError(ERROR_INVALID_USER_BUFFER);
        return nullptr;
    }
    const std::vector<SetMember>& members = access.get()->members;
    // Reserved carries the set's serial in the upper half and the member's position plus 1 in the
    // lower: the second member of set 3 is 0x00000003'00000002. A zeroed record thus has index 0
    // and is refused, and a record from another set fails on the serial. The record lies in the
    // caller's memory, so the range is checked too.
    const std::uint64_t index = data->Reserved & 0xFFFF'FFFF;
    if ((data->Reserved >> 32) != access.serial() || index == 0 || index > members.size()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return &members[index - 1];
}

// Copies text (units characters of charSize bytes, then a null) into the detail block when it fits.
BOOL FillDetail(DWORD* detailCbSize, void* devicePath, DWORD detailSize, PDWORD requiredSize,
                const void* text, std::size_t units, std::size_t charSize, bool haveBlock) {
    // The path starts right after the 4 bytes of cbSize. Ten characters need 4 + 11 = 15 bytes in
    // 8-bit form and 4 + 22 = 26 in wide form.
    const DWORD required = static_cast<DWORD>(kPathOffset + (units + 1) * charSize);
    // Stored before the checks below, so a caller learns the size even from a call that fails.
    if (requiredSize != nullptr)
        *requiredSize = required;
    if (!haveBlock && detailSize != 0)
        return FailWithError(ERROR_INVALID_USER_BUFFER);
    // cbSize holds the size of the record's fixed part, not of the buffer; the buffer's size comes
    // in detailSize.
    if (haveBlock && *detailCbSize != kDetailFixedPart)
        return FailWithError(ERROR_INVALID_USER_BUFFER);
    // A plain size query, with no block and size 0, ends here: it answers FALSE with
    // ERROR_INSUFFICIENT_BUFFER. No part of a path that does not fit is written.
    if (!haveBlock || detailSize < required)
        return FailWithError(ERROR_INSUFFICIENT_BUFFER);
    std::memcpy(devicePath, text, units * charSize);
    std::memset(static_cast<char*>(devicePath) + units * charSize, 0, charSize);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

// The member's path in the detail record's form (8-bit or wide).
const std::string& PathIn(const SetMember& member, const SP_DEVICE_INTERFACE_DETAIL_DATA_A*) {
    // The second parameter only selects the overload by its type and is never read, so a null
    // detail pointer works.
    return member.path8;
}
const std::u16string& PathIn(const SetMember& member, const SP_DEVICE_INTERFACE_DETAIL_DATA_W*) {
    return member.path;
}

template <class Detail>
BOOL GetDetail(HDEVINFO set, PSP_DEVICE_INTERFACE_DATA interfaceData, Detail* detail, DWORD detailSize,
               PDWORD requiredSize, PSP_DEVINFO_DATA device) {
    // Keeps the table locked until the function returns, so another thread cannot destroy the set
    // while member and path refer into it.
    SetAccess access(set);
    const SetMember* member = MemberOf(access, interfaceData);
    if (member == nullptr)
        return FALSE;
    // Checked ahead of all output, so a wrong device record fails the call with nothing written.
    if (device != nullptr && device->cbSize != sizeof(SP_DEVINFO_DATA))
        return FailWithError(ERROR_INVALID_USER_BUFFER);
    // The device record is filled whether or not the path fits (the size query gets it too).
    if (device != nullptr)
        platform::win32::FillDeviceData(*access.get(), access.serial(), member->device, device);
    const auto& path = PathIn(*member, detail);
    return FillDetail(detail ? &detail->cbSize : nullptr, detail ? detail->DevicePath : nullptr, detailSize,
                      requiredSize, path.data(), path.size(), sizeof(path[0]), detail != nullptr);
}

// g_nextSerial is left as it is, so a handle kept from an earlier boot cannot name a new set.
void Boot() {
    std::lock_guard lock(g_lock);
    g_sets.clear();
}

void Shutdown() {
    std::size_t left = 0;
    {
        std::lock_guard lock(g_lock);
        left = g_sets.size();
        g_sets.clear();
    }
    // Reported after the block above has released g_lock, so the verifier runs without it.
    if (left != 0)
        platform::VerifierFail("SetupDiDestroyDeviceInfoList", "%zu device information sets not destroyed",
                               left);
}

struct RegisterHook {
    RegisterHook() { platform::RegisterMachineHook({"device information sets", 510, &Boot, &Shutdown}); }
} g_hook;

} // namespace

// g_lock is taken before the lookup. It is not recursive, so code that holds a SetAccess must not
// call LiveDeviceInfoSets, SetupDiDestroyDeviceInfoList or make a second SetAccess. A handle that
// is unknown or owned by another process finds no set, which callers see as a null get().
platform::win32::SetAccess::SetAccess(HDEVINFO handle) : lock_(g_lock) {
    auto it = g_sets.find(SerialOf(handle));
    if (it != g_sets.end() && it->second.owner == PsGetCurrentProcess()) {
        set_ = &it->second;
        serial_ = it->first;
    }
}

void platform::win32::FillDeviceData(const InfoSet& set, std::uint64_t serial, std::size_t device,
                                     PSP_DEVINFO_DATA data) {
    // The index is not checked here: callers pass one that is in range, and have compared cbSize,
    // which this leaves alone.
    data->ClassGuid = set.devices[device].classGuid;
    // The number is the position in this set plus 1, so the same device can have another number in
    // another set.
    data->DevInst = static_cast<DWORD>(device + 1);
    data->Reserved = (serial << 32) | (device + 1);
}

// Reads back what FillDeviceData packed into Reserved, with the same checks as MemberOf. The
// pointer refers into the set, so the caller must keep its SetAccess while using it.
SetDevice* platform::win32::DeviceOf(InfoSet& set, std::uint64_t serial, PSP_DEVINFO_DATA data) {
    if (data == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (data->cbSize != sizeof(SP_DEVINFO_DATA)) {
        SetLastError(ERROR_INVALID_USER_BUFFER);
        return nullptr;
    }
    const std::uint64_t index = data->Reserved & 0xFFFF'FFFF;
    if ((data->Reserved >> 32) != serial || index == 0 || index > set.devices.size()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return &set.devices[index - 1];
}

// Counts the sets of all processes, not just the caller's.
std::size_t platform::win32::LiveDeviceInfoSets() {
    std::lock_guard lock(g_lock);
    return g_sets.size();
}

// Only the presence of an enumerator matters, so its text is not converted, and a set made here
// serves the wide calls as well.
HDEVINFO SetupDiGetClassDevsA(const GUID* classGuid, LPCSTR enumerator, HWND, DWORD flags) {
    return MakeSet(classGuid, enumerator != nullptr, flags);
}

HDEVINFO SetupDiGetClassDevsW(const GUID* classGuid, LPCWSTR enumerator, HWND, DWORD flags) {
    return MakeSet(classGuid, enumerator != nullptr, flags);
}

BOOL SetupDiEnumDeviceInterfaces(HDEVINFO set, PSP_DEVINFO_DATA device, const GUID* interfaceClassGuid,
                                 DWORD memberIndex, PSP_DEVICE_INTERFACE_DATA interfaceData) {
    SetAccess access(set);
    InfoSet* s = access.get();
    if (s == nullptr)
        return FailWithError(ERROR_INVALID_HANDLE);
    if (interfaceClassGuid == nullptr || interfaceData == nullptr)
        return FailWithError(ERROR_INVALID_PARAMETER);
    if (interfaceData->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA))
        return FailWithError(ERROR_INVALID_USER_BUFFER);
    const SetDevice* only =
        device != nullptr ? platform::win32::DeviceOf(*s, access.serial(), device) : nullptr;
    // DeviceOf has already set the last error.
    if (device != nullptr && only == nullptr)
        return FALSE;
    // memberIndex counts only the members that pass the filter. With classes X, Y, X and a request
    // for X number 1, the first X raises seen to 1, Y is skipped and the third member is the
    // answer. Each call starts from the front, so no position is kept between calls.
    DWORD seen = 0;
    for (std::size_t i = 0; i < s->members.size(); ++i) {
        const SetMember& m = s->members[i];
        if (!(m.interfaceClass == *interfaceClassGuid) || (only != nullptr && &s->devices[m.device] != only))
            continue;
        if (seen++ != memberIndex)
            continue;
        interfaceData->InterfaceClassGuid = m.interfaceClass;
        interfaceData->Flags = SPINT_ACTIVE;
        // The position in the whole set goes into the record, not memberIndex; in the example
        // above that is 3. MemberOf finds the member by it without knowing the filter.
        interfaceData->Reserved = (access.serial() << 32) | (i + 1);
        SetLastError(ERROR_SUCCESS);
        return TRUE;
    }
    return FailWithError(ERROR_NO_MORE_ITEMS);
}

BOOL SetupDiEnumDeviceInfo(HDEVINFO set, DWORD memberIndex, PSP_DEVINFO_DATA device) {
    SetAccess access(set);
    if (access.get() == nullptr)
        return FailWithError(ERROR_INVALID_HANDLE);
    if (device == nullptr)
        return FailWithError(ERROR_INVALID_PARAMETER);
    if (device->cbSize != sizeof(SP_DEVINFO_DATA))
        return FailWithError(ERROR_INVALID_USER_BUFFER);
    // Devices are numbered from 0 without gaps, so a caller counts up until this error.
    if (memberIndex >= access.get()->devices.size())
        return FailWithError(ERROR_NO_MORE_ITEMS);
    platform::win32::FillDeviceData(*access.get(), access.serial(), memberIndex, device);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL SetupDiGetDeviceInterfaceDetailA(HDEVINFO set, PSP_DEVICE_INTERFACE_DATA interfaceData,
                                      PSP_DEVICE_INTERFACE_DETAIL_DATA_A detail, DWORD detailSize,
                                      PDWORD requiredSize, PSP_DEVINFO_DATA device) {
    return GetDetail(set, interfaceData, detail, detailSize, requiredSize, device);
}

BOOL SetupDiGetDeviceInterfaceDetailW(HDEVINFO set, PSP_DEVICE_INTERFACE_DATA interfaceData,
                                      PSP_DEVICE_INTERFACE_DETAIL_DATA_W detail, DWORD detailSize,
                                      PDWORD requiredSize, PSP_DEVINFO_DATA device) {
    return GetDetail(set, interfaceData, detail, detailSize, requiredSize, device);
}

BOOL SetupDiDestroyDeviceInfoList(HDEVINFO set) {
    // Takes the lock directly instead of through SetAccess, as the erase needs the map's iterator.
    std::lock_guard lock(g_lock);
    auto it = g_sets.find(SerialOf(set));
    if (it == g_sets.end() || it->second.owner != PsGetCurrentProcess())
        return FailWithError(ERROR_INVALID_HANDLE);
    // Interface and device records taken from this set are refused from now on, since its serial
    // is not given out again; destroying it twice fails with ERROR_INVALID_HANDLE.
    g_sets.erase(it);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}
