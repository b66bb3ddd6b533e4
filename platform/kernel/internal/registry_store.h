// Platform-internal: the machine's registry tree. Keys hold subkeys and values; names keep their case
// and compare without regard to ASCII case. One lock guards the whole tree. Every change goes through
// Changed(), which rewrites the registry's file when one is named (sim::registry::setFile). Not for
// system code.
#pragma once

#include "platform/kernel/internal/driver_package.h"
#include "platform/kernel/nt_types.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace platform::reg {

struct Value {
    std::u16string name;
    ULONG type;
    std::vector<UCHAR> data;
};

struct Key {
    std::u16string name;
    Key* parent = nullptr;                                  // null at the root and once deleted
    std::map<std::u16string, std::shared_ptr<Key>> subkeys; // by folded name
    std::vector<Value> values;                              // in the order they were first set
    bool deleted = false;
};
using KeyPtr = std::shared_ptr<Key>;

// Guards every Key and the file name. Never held while calling out of the registry.
std::mutex& Lock();

// ---- with Lock() held ----------------------------------------------------------------------------
KeyPtr Root(); // the namespace root: its one child is "Registry"
std::u16string Fold(const std::u16string& name);
// Path components, without empty ones ("\Registry\Machine" gives Registry, Machine).
std::vector<std::u16string> Split(const std::u16string& path);
std::u16string PathOf(const Key& key); // "\Registry\..."
// The key at parts below from, or null.
KeyPtr Find(const KeyPtr& from, const std::vector<std::u16string>& parts);
// The subkey named name of parent, created when missing (*created tells).
KeyPtr Child(const KeyPtr& parent, const std::u16string& name, bool* created);
// Creates every missing key on the path.
KeyPtr CreatePath(const KeyPtr& from, const std::vector<std::u16string>& parts);
Value* FindValue(Key& key, const std::u16string& name);
void SetValue(Key& key, const std::u16string& name, ULONG type, const UCHAR* data, std::size_t size);
bool DeleteValue(Key& key, const std::u16string& name);
// Unlinks key and marks it and everything below deleted.
void DeleteKey(const KeyPtr& key);
// Empties the tree and recreates the machine's base keys.
void Reset();
// Call after every change: rewrites the file when one is named.
void Changed();

// ---- the file (with Lock() held) -----------------------------------------------------------------
std::string& FileName();
// Replaces the tree with the file's content; false when the file cannot be read (the tree is then
// only reset).
bool LoadFile(const std::string& path);
bool SaveFile(const std::string& path);
std::string Dump();

// ---- without the lock ----------------------------------------------------------------------------
// A key handle on an absolute path, creating every missing key on it (device keys).
NTSTATUS OpenCreatingPath(const std::u16string& path, ACCESS_MASK desiredAccess, HANDLE* keyHandle);
// The driver key of the device instance ("{class}\NNNN"), from its Enum key or newly assigned there.
std::u16string AssignDriverKey(const std::u16string& instancePath, const std::u16string& classGuid);
// What Plug and Play records of a device instance in its Enum key: "HardwareID" and "CompatibleIDs"
// (REG_MULTI_SZ), "DeviceDesc" (REG_SZ).
void RecordDeviceIds(const std::u16string& instancePath, const std::vector<std::u16string>& hardwareIds,
                     const std::vector<std::u16string>& compatibleIds, const std::u16string& description);
// The driver Plug and Play installed on the instance: "Service" in the Enum key ("" removes it); with a
// package, in the driver key "DriverDesc", "Manufacturer", "ProviderName", "DriverVersion" ("a.b.c.d"),
// "DriverDate" ("m-d-yyyy") and "MatchingDeviceId" (without one these are removed).
void RecordInstalledDriver(const std::u16string& instancePath, const std::u16string& driverKey,
                           const std::u16string& service, const platform::loader::DriverPackage* package,
                           const std::u16string& matchingId);
// What the two record again, for the driver database.
struct DeviceRecord {
    std::vector<std::u16string> hardwareIds;
    std::vector<std::u16string> compatibleIds;
    std::u16string description;
    std::u16string classGuid;
    std::u16string service;
    bool hasDriver = false; // the installed driver's package was recorded
    platform::loader::DriverPackage driver;
    std::u16string matchingId;
};
// False when the instance has no Enum key.
bool ReadDeviceRecord(const std::u16string& instancePath, DeviceRecord* record);

// The key path IoOpenDeviceRegistryKey opens; "" when devInstKeyType names neither key.
std::u16string DeviceKeyPath(const std::u16string& instancePath, const std::u16string& driverKey,
                             ULONG devInstKeyType);

} // namespace platform::reg
