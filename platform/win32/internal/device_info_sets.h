// Platform-internal: the machine's device information sets (setupapi.cpp makes and enumerates them,
// setupapi_drivers.cpp answers their devices' properties and driver lists). A set holds the enabled
// interfaces of its class taken when it was made, and the devices they belong to, once each, in the
// order their first interface comes. Not for system code.
#pragma once

#include "platform/kernel/internal/driver_package.h"
#include "platform/win32/setupapi.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace platform::win32 {

// One driver of a device's driver list.
struct SetDriver {
    DWORD type; // SPDIT_COMPATDRIVER
    std::u16string service;
    platform::loader::DriverPackage package;
    std::vector<std::u16string> hardwareIds; // the ids the driver serves, the matched one first
};

struct SetDevice {
    std::u16string instancePath;
    GUID classGuid{};
    DWORD flags = 0; // install parameters
    DWORD flagsEx = 0;
    bool driversBuilt = false;
    std::vector<SetDriver> drivers;
};

struct SetMember {
    GUID interfaceClass;
    std::u16string path;
    std::string path8;
    std::size_t device; // index in the set's devices
};

struct InfoSet {
    PEPROCESS owner;
    std::vector<SetMember> members;
    std::vector<SetDevice> devices;
};

// The set a handle names when it belongs to the calling process, with the table's lock held while the
// access lives; null otherwise.
class SetAccess {
public:
    explicit SetAccess(HDEVINFO handle);
    InfoSet* get() const { return set_; }
    std::uint64_t serial() const { return serial_; }

private:
    std::unique_lock<std::mutex> lock_;
    InfoSet* set_ = nullptr;
    std::uint64_t serial_ = 0;
};

// A device record names a device of a set by its Reserved field: the set's serial, the device's index.
void FillDeviceData(const InfoSet& set, std::uint64_t serial, std::size_t device, PSP_DEVINFO_DATA data);
// The device a record names in the set; null (with the last error set) when it names none.
SetDevice* DeviceOf(InfoSet& set, std::uint64_t serial, PSP_DEVINFO_DATA data);

} // namespace platform::win32
