// The registry keys Plug and Play keeps for a device instance. The instance's Enum key
// ("...\Enum\<instance path>") names its driver key in its "Driver" value ("{class}\NNNN", under
// "...\Control\Class"), so the instance finds the same driver key again after a stop and start, on a new
// physical device object, and after a restart of the rig. The device key is the Enum key's
// "Device Parameters". With PLUGPLAY_REGKEY_CURRENT_HWPROFILE the same paths lie under the current
// hardware profile's copy of CurrentControlSet.
#include "platform/kernel/internal/io_manager.h"
#include "platform/kernel/internal/registry_store.h"
#include "platform/kernel/internal/verifier.h"
#include "platform/kernel/registry.h"

#include <cstdio>

namespace platform::reg {
namespace {

const std::u16string kControlSet = u"\\Registry\\Machine\\System\\CurrentControlSet";
const std::u16string kProfileControlSet =
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Hardware Profiles\\Current\\System\\CurrentControlSet";

std::u16string ValueString(const Value& v) {
    std::u16string s(reinterpret_cast<const char16_t*>(v.data.data()), v.data.size() / sizeof(char16_t));
    while (!s.empty() && s.back() == 0)
        s.pop_back();
    return s;
}

void SetString(Key& key, const std::u16string& name, const std::u16string& text) {
    std::u16string z = text;
    z.push_back(0);
    SetValue(key, name, REG_SZ, reinterpret_cast<const UCHAR*>(z.data()), z.size() * sizeof(char16_t));
}

} // namespace

std::u16string AssignDriverKey(const std::u16string& instancePath, const std::u16string& classGuid) {
    std::lock_guard<std::mutex> g(Lock());
    KeyPtr enumKey = CreatePath(Root(), Split(kControlSet + u"\\Enum\\" + instancePath));
    if (const Value* v = FindValue(*enumKey, u"Driver"); v && v->type == REG_SZ && !ValueString(*v).empty())
        return ValueString(*v);
    KeyPtr classKey = CreatePath(Root(), Split(kControlSet + u"\\Control\\Class\\" + classGuid));
    std::u16string number;
    for (int n = 0; n < 10000; ++n) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "%04d", n);
        number.assign(buf, buf + 4);
        if (!Find(classKey, {number}))
            break;
    }
    Child(classKey, number, nullptr);
    std::u16string driverKey = classGuid + u"\\" + number;
    SetString(*enumKey, u"Driver", driverKey);
    SetString(*enumKey, u"ClassGUID", classGuid);
    Changed();
    return driverKey;
}

std::u16string DeviceKeyPath(const std::u16string& instancePath, const std::u16string& driverKey,
                             ULONG devInstKeyType) {
    const ULONG which = devInstKeyType & (PLUGPLAY_REGKEY_DEVICE | PLUGPLAY_REGKEY_DRIVER);
    if ((devInstKeyType &
         ~(PLUGPLAY_REGKEY_DEVICE | PLUGPLAY_REGKEY_DRIVER | PLUGPLAY_REGKEY_CURRENT_HWPROFILE)) ||
        (which != PLUGPLAY_REGKEY_DEVICE && which != PLUGPLAY_REGKEY_DRIVER))
        return {};
    const std::u16string& base =
        (devInstKeyType & PLUGPLAY_REGKEY_CURRENT_HWPROFILE) ? kProfileControlSet : kControlSet;
    if (which == PLUGPLAY_REGKEY_DRIVER)
        return base + u"\\Control\\Class\\" + driverKey;
    return base + u"\\Enum\\" + instancePath + u"\\Device Parameters";
}

} // namespace platform::reg

NTSTATUS IoOpenDeviceRegistryKey(PDEVICE_OBJECT device, ULONG devInstKeyType, ACCESS_MASK desiredAccess,
                                 PHANDLE devInstRegKey) {
    if (KeGetCurrentIrql() != PASSIVE_LEVEL)
        platform::VerifierFail("IoOpenDeviceRegistryKey", "called at IRQL %u (PASSIVE_LEVEL only)",
                               KeGetCurrentIrql());
    if (!devInstRegKey)
        return STATUS_INVALID_PARAMETER;
    *devInstRegKey = nullptr;
    if (!platform::io::IsDeviceObject(device)) {
        platform::VerifierFail("IoOpenDeviceRegistryKey", "%p is not a device object",
                               static_cast<void*>(device));
        return STATUS_INVALID_PARAMETER;
    }
    std::shared_ptr<DeviceNode> node = platform::io::GetDeviceNode(device);
    if (!node)
        return STATUS_INVALID_DEVICE_REQUEST; // not a physical device object Plug and Play knows
    std::u16string path = platform::reg::DeviceKeyPath(node->instancePath, node->driverKey, devInstKeyType);
    if (path.empty())
        return STATUS_INVALID_PARAMETER;
    return platform::reg::OpenCreatingPath(path, desiredAccess, devInstRegKey);
}
