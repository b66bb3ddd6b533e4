// The registry keys Plug and Play keeps for a device instance. The instance's Enum key
// ("...\Enum\<instance path>") names its driver key in its "Driver" value ("{class}\NNNN", under
// "...\Control\Class"), so the instance finds the same driver key again after a stop and start, on a new
// physical device object, and after a restart of the rig. The device key is the Enum key's
// "Device Parameters". With PLUGPLAY_REGKEY_CURRENT_HWPROFILE the same paths lie under the current
// hardware profile's copy of CurrentControlSet. The Enum key also keeps the instance's identifiers and
// service, and the driver key the installed driver's package: the driver database reads them.
#include "platform/kernel/internal/io_manager.h"
#include "platform/kernel/internal/registry_store.h"
#include "platform/kernel/internal/verifier.h"
#include "platform/kernel/registry.h"

#include <cstdio>

namespace platform::reg {
namespace {

// Writes and reads back the registry values that tie a device instance to its class key and its
// installed driver. AssignDriverKey picks the driver key, RecordDeviceIds and
// RecordInstalledDriver fill in values, and ReadDeviceRecord gathers them into one DeviceRecord,
// parsing version and date from the text the writer made. These four hold Lock() while they work,
// and the small helpers they call rely on that. IoOpenDeviceRegistryKey gets its path from
// DeviceKeyPath and leaves the locking to OpenCreatingPath.
const std::u16string kControlSet = u"\\Registry\\Machine\\System\\CurrentControlSet";
const std::u16string kProfileControlSet =
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Hardware Profiles\\Current\\System\\CurrentControlSet";

std::u16string ValueString(const Value& v) {
    // The size is in bytes, so it is halved to count characters, and an odd last byte drops out.
    // Trailing nuls go, so text compares equal with or without a stored terminator.
    std::u16string s(reinterpret_cast<const char16_t*>(v.data.data()), v.data.size() / sizeof(char16_t));
    while (!s.empty() && s.back() == 0)
        s.pop_back();
    return s;
}

void SetString(Key& key, const std::u16string& name, const std::u16string& text) {
    // The terminator is part of the stored data: "AB" is stored as 6 bytes, three 2-byte
    // characters.
    std::u16string z = text;
    z.push_back(0);
    SetValue(key, name, REG_SZ, reinterpret_cast<const UCHAR*>(z.data()), z.size() * sizeof(char16_t));
}

void SetMultiString(Key& key, const std::u16string& name, const std::vector<std::u16string>& entries) {
    // Each entry ends in a nul and one more nul ends the list: {"A", "B"} becomes A 0 B 0 0, 10
    // bytes. An empty list is the single closing nul. Entries must not be empty, since
    // MultiStringOf takes an empty one as the end of the list.
    std::u16string z;
    for (const std::u16string& e : entries) {
        z += e;
        z.push_back(0);
    }
    z.push_back(0);
    SetValue(key, name, REG_MULTI_SZ, reinterpret_cast<const UCHAR*>(z.data()), z.size() * sizeof(char16_t));
}

std::u16string StringOf(Key& key, const std::u16string& name) {
    const Value* v = FindValue(key, name);
    return v != nullptr && v->type == REG_SZ ? ValueString(*v) : std::u16string();
}

std::vector<std::u16string> MultiStringOf(Key& key, const std::u16string& name) {
    std::vector<std::u16string> out;
    const Value* v = FindValue(key, name);
    if (v == nullptr || v->type != REG_MULTI_SZ)
        return out;
    std::u16string entry;
    const auto* at = reinterpret_cast<const char16_t*>(v->data.data());
    // For A 0 B 0 0 the nul at index 1 stores A, the one at 3 stores B, and the one at 4 finds
    // entry empty and stops the loop.
    for (std::size_t i = 0; i < v->data.size() / sizeof(char16_t); ++i) {
        if (at[i] != 0) {
            entry.push_back(at[i]);
        } else if (!entry.empty()) {
            out.push_back(entry);
            entry.clear();
        } else {
            break; // the empty entry that ends the list
        }
    }
    return out;
}

// Every conversion in format must be %u, as the arguments are unsigned. Four numbers of ten digits
// and three dots take 43 characters and a nul, which fits buf. A format with three conversions
// leaves d unused, which snprintf permits.
std::u16string Text(const char* format, unsigned a, unsigned b, unsigned c, unsigned d = 0) {
    char buf[48];
    std::snprintf(buf, sizeof buf, format, a, b, c, d);
    return std::u16string(buf, buf + std::char_traits<char>::length(buf));
}

// The installed driver's values of a driver key.
const char16_t* const kDriverValues[] = {u"DriverDesc",    u"Manufacturer", u"ProviderName",
                                         u"DriverVersion", u"DriverDate",   u"MatchingDeviceId"};

} // namespace

std::u16string AssignDriverKey(const std::u16string& instancePath, const std::u16string& classGuid) {
    std::lock_guard<std::mutex> g(Lock());
    KeyPtr enumKey = CreatePath(Root(), Split(kControlSet + u"\\Enum\\" + instancePath));
    // An instance that already has a Driver value keeps it, whatever classGuid says. Its Enum key
    // existed in that case, so nothing changed and the file needn't be rewritten.
    if (const Value* v = FindValue(*enumKey, u"Driver"); v && v->type == REG_SZ && !ValueString(*v).empty())
        return ValueString(*v);
    KeyPtr classKey = CreatePath(Root(), Split(kControlSet + u"\\Control\\Class\\" + classGuid));
    std::u16string number;
    // Takes the lowest free number: with 0000 and 0002 present, n = 1 gives "0001". The lock is
    // held from this search until Child adds the key, so no other caller can take the number in
    // between.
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

void RecordDeviceIds(const std::u16string& instancePath, const std::vector<std::u16string>& hardwareIds,
                     const std::vector<std::u16string>& compatibleIds, const std::u16string& description) {
    std::lock_guard<std::mutex> g(Lock());
    KeyPtr enumKey = CreatePath(Root(), Split(kControlSet + u"\\Enum\\" + instancePath));
    SetMultiString(*enumKey, u"HardwareID", hardwareIds);
    SetMultiString(*enumKey, u"CompatibleIDs", compatibleIds);
    SetString(*enumKey, u"DeviceDesc", description);
    Changed();
}

void RecordInstalledDriver(const std::u16string& instancePath, const std::u16string& driverKey,
                           const std::u16string& service, const platform::loader::DriverPackage* package,
                           const std::u16string& matchingId) {
    std::lock_guard<std::mutex> g(Lock());
    KeyPtr enumKey = CreatePath(Root(), Split(kControlSet + u"\\Enum\\" + instancePath));
    // An empty service removes the value, so the name of an earlier service doesn't stay behind.
    if (service.empty())
        DeleteValue(*enumKey, u"Service");
    else
        SetString(*enumKey, u"Service", service);
    KeyPtr driver = CreatePath(Root(), Split(kControlSet + u"\\Control\\Class\\" + driverKey));
    // With no package the values of the previous one must go: ReadDeviceRecord takes the presence
    // of DriverVersion as the sign of an installed driver. A value added to the branch below also
    // belongs in kDriverValues, or it would outlive its package.
    if (package == nullptr) {
        for (const char16_t* name : kDriverValues)
            DeleteValue(*driver, name);
    } else {
        const std::uint64_t v = package->version;
        SetString(*driver, u"DriverDesc", package->description);
        SetString(*driver, u"Manufacturer", package->manufacturer);
        SetString(*driver, u"ProviderName", package->provider);
        SetString(*driver, u"DriverVersion",
                  Text("%u.%u.%u.%u", static_cast<unsigned>(v >> 48), static_cast<unsigned>(v >> 32 & 0xFFFF),
                       static_cast<unsigned>(v >> 16 & 0xFFFF), static_cast<unsigned>(v & 0xFFFF)));
        SetString(*driver, u"DriverDate", Text("%u-%u-%u", package->month, package->day, package->year));
        SetString(*driver, u"MatchingDeviceId", matchingId);
    }
    Changed();
}

// The record is reset first, so a false return leaves default contents. Keys are looked up with
// Find rather than CreatePath, so asking about an unknown instance adds nothing to the tree.
bool ReadDeviceRecord(const std::u16string& instancePath, DeviceRecord* record) {
    *record = DeviceRecord{};
    std::lock_guard<std::mutex> g(Lock());
    KeyPtr enumKey = Find(Root(), Split(kControlSet + u"\\Enum\\" + instancePath));
    if (enumKey == nullptr)
        return false;
    record->hardwareIds = MultiStringOf(*enumKey, u"HardwareID");
    record->compatibleIds = MultiStringOf(*enumKey, u"CompatibleIDs");
    record->description = StringOf(*enumKey, u"DeviceDesc");
    record->classGuid = StringOf(*enumKey, u"ClassGUID");
    record->service = StringOf(*enumKey, u"Service");
    const std::u16string driverKey = StringOf(*enumKey, u"Driver");
    KeyPtr driver =
        driverKey.empty() ? nullptr : Find(Root(), Split(kControlSet + u"\\Control\\Class\\" + driverKey));
    // AssignDriverKey creates the driver key without these values, so the key alone doesn't prove
    // that a driver is installed.
    if (driver != nullptr && FindValue(*driver, u"DriverVersion") != nullptr) {
        platform::loader::DriverPackage& p = record->driver;
        record->hasDriver = true;
        p.description = StringOf(*driver, u"DriverDesc");
        p.manufacturer = StringOf(*driver, u"Manufacturer");
        p.provider = StringOf(*driver, u"ProviderName");
        const std::u16string version16 = StringOf(*driver, u"DriverVersion");
        const std::string version(version16.begin(), version16.end());
        unsigned part[4] = {};
        // Parts the text doesn't supply keep their zero: "1.2" gives 1, 2, 0, 0.
        std::sscanf(version.c_str(), "%u.%u.%u.%u", &part[0], &part[1], &part[2], &part[3]);
        p.version = 0;
        // Shifts each part in from the right, undoing the split: 10, 0, 1, 2 gives
        // 0x000A000000010002 again. The mask keeps a part above 65535 from spilling into its
        // neighbour.
        for (unsigned x : part)
            p.version = p.version << 16 | (x & 0xFFFF);
        const std::u16string date16 = StringOf(*driver, u"DriverDate");
        const std::string date(date16.begin(), date16.end());
        unsigned month = 0, day = 0, year = 0;
        std::sscanf(date.c_str(), "%u-%u-%u", &month, &day, &year);
        p.month = static_cast<std::uint16_t>(month);
        p.day = static_cast<std::uint16_t>(day);
        p.year = static_cast<std::uint16_t>(year);
        record->matchingId = StringOf(*driver, u"MatchingDeviceId");
    }
    return true;
}

std::u16string DeviceKeyPath(const std::u16string& instancePath, const std::u16string& driverKey,
                             ULONG devInstKeyType) {
    // Exactly one of the two key types must be set. Neither gives 0 and both give a combined
    // value; each fails the test below, as does an unknown bit, and the empty path tells the
    // caller.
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
    // Missing keys on the way are created, so the first open of a Device Parameters key needs no
    // earlier ZwCreateKey.
    return platform::reg::OpenCreatingPath(path, desiredAccess, devInstRegKey);
}
