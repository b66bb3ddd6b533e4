// The devices of device information sets: their registry properties and installation parameters, and
// the driver database: a device's compatible drivers are the packages of the machine's services that
// serve one of its ids; its installed driver is what Plug and Play recorded in its driver key when it
// installed the service (platform/kernel/internal/registry_store.h).
#include "platform/kernel/internal/driver_loader.h"
#include "platform/kernel/internal/pnp_manager.h"
#include "platform/kernel/internal/registry_store.h"
#include "platform/kernel/registry.h"
#include "platform/win32/internal/device_info_sets.h"
#include "platform/win32/internal/status_errors.h"
#include "platform/win32/last_error.h"
#include "platform/win32/setupapi.h"

#include <algorithm>
#include <cstring>

namespace {

using platform::win32::FailWithError;
using platform::win32::InfoSet;
using platform::win32::SetAccess;
using platform::win32::SetDevice;
using platform::win32::SetDriver;

// The device a record names in the calling process's set, with the set held; null with the last error.
struct HeldDevice {
    explicit HeldDevice(HDEVINFO set, PSP_DEVINFO_DATA data) : access(set) {
        if (access.get() == nullptr)
            SetLastError(ERROR_INVALID_HANDLE);
        else
            device = platform::win32::DeviceOf(*access.get(), access.serial(), data);
    }
    SetAccess access;
    SetDevice* device = nullptr;
};

std::vector<UCHAR> MultiString(const std::vector<std::u16string>& entries) {
    std::u16string z;
    for (const std::u16string& e : entries)
        z += e + u'\0';
    z.push_back(0);
    const auto* bytes = reinterpret_cast<const UCHAR*>(z.data());
    return std::vector<UCHAR>(bytes, bytes + z.size() * sizeof(char16_t));
}

std::vector<UCHAR> String(const std::u16string& text) {
    const std::u16string z = text + u'\0';
    const auto* bytes = reinterpret_cast<const UCHAR*>(z.data());
    return std::vector<UCHAR>(bytes, bytes + z.size() * sizeof(char16_t));
}

// Copies text into a fixed field of count units, cut to count - 1 and null-terminated.
void CopyText(WCHAR* field, std::size_t count, const std::u16string& text) {
    const std::size_t n = std::min(text.size(), count - 1);
    std::copy(text.begin(), text.begin() + n, field);
    field[n] = 0;
}

// Days since 1601-01-01 of a civil date (proleptic Gregorian).
std::int64_t DaysSince1601(int year, unsigned month, unsigned day) {
    year -= month <= 2 ? 1 : 0;
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(year - era * 400);
    const unsigned doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    const std::int64_t sinceEpoch = era * 146097 + doe - 719468; // days since 1970-01-01
    return sinceEpoch + 134774;                                  // 1601-01-01 to 1970-01-01
}

FILETIME FileTimeOf(const platform::loader::DriverPackage& p) {
    FILETIME t{};
    if (p.year == 0 || p.month == 0 || p.day == 0)
        return t;
    const auto ticks = static_cast<std::uint64_t>(DaysSince1601(p.year, p.month, p.day)) * 864'000'000'000ull;
    t.dwLowDateTime = static_cast<DWORD>(ticks);
    t.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
    return t;
}

// The drivers a device's list holds (see SetupDiBuildDriverInfoList). Reads the registry and the service
// table; takes no lock of the sets.
std::vector<SetDriver> DriversOf(const std::u16string& instancePath, bool installedOnly) {
    std::vector<SetDriver> out;
    platform::reg::DeviceRecord record;
    if (instancePath.empty() || !platform::reg::ReadDeviceRecord(instancePath, &record))
        return out;
    if (installedOnly) {
        if (record.hasDriver) {
            std::vector<std::u16string> ids = {record.matchingId};
            out.push_back({SPDIT_COMPATDRIVER, record.service, record.driver, ids});
        }
        return out;
    }
    std::vector<std::u16string> ids = record.hardwareIds;
    ids.insert(ids.end(), record.compatibleIds.begin(), record.compatibleIds.end());
    std::vector<platform::loader::Match> matches;
    platform::pnp::RunOnPnpThread([&] { matches = platform::loader::CompatibleServices(ids); });
    for (const platform::loader::Match& m : matches) {
        std::vector<std::u16string> served = {m.matchedId};
        for (const std::u16string& h : m.service.hardwareIds)
            if (platform::reg::Fold(h) != platform::reg::Fold(m.matchedId))
                served.push_back(h);
        out.push_back({SPDIT_COMPATDRIVER, m.service.name, m.service.package, served});
    }
    return out;
}

} // namespace

BOOL SetupDiGetDeviceRegistryPropertyW(HDEVINFO set, PSP_DEVINFO_DATA device, DWORD property,
                                       PDWORD propertyRegDataType, PBYTE propertyBuffer,
                                       DWORD propertyBufferSize, PDWORD requiredSize) {
    std::u16string instancePath;
    {
        HeldDevice held(set, device);
        if (held.device == nullptr)
            return FALSE;
        instancePath = held.device->instancePath;
    }
    platform::reg::DeviceRecord record;
    if (instancePath.empty() || !platform::reg::ReadDeviceRecord(instancePath, &record))
        return FailWithError(ERROR_INVALID_DATA);
    std::vector<UCHAR> value;
    DWORD type = REG_SZ;
    switch (property) {
    case SPDRP_HARDWAREID:
        type = REG_MULTI_SZ;
        value = record.hardwareIds.empty() ? std::vector<UCHAR>{} : MultiString(record.hardwareIds);
        break;
    case SPDRP_COMPATIBLEIDS:
        type = REG_MULTI_SZ;
        value = record.compatibleIds.empty() ? std::vector<UCHAR>{} : MultiString(record.compatibleIds);
        break;
    case SPDRP_DEVICEDESC:
        value = record.description.empty() ? std::vector<UCHAR>{} : String(record.description);
        break;
    case SPDRP_SERVICE:
        value = record.service.empty() ? std::vector<UCHAR>{} : String(record.service);
        break;
    default:
        break;
    }
    if (value.empty())
        return FailWithError(ERROR_INVALID_DATA);
    if (requiredSize != nullptr)
        *requiredSize = static_cast<DWORD>(value.size());
    if (propertyRegDataType != nullptr)
        *propertyRegDataType = type;
    if (propertyBuffer == nullptr || propertyBufferSize < value.size())
        return FailWithError(ERROR_INSUFFICIENT_BUFFER);
    std::memcpy(propertyBuffer, value.data(), value.size());
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

namespace {

// The device whose installation parameters a call reads or writes; null with the last error.
SetDevice* ParamsDevice(HeldDevice& held, PSP_DEVINSTALL_PARAMS_W params) {
    SetDevice* device = held.device;
    if (device != nullptr && (params == nullptr || params->cbSize != sizeof(SP_DEVINSTALL_PARAMS_W))) {
        SetLastError(params == nullptr ? ERROR_INVALID_PARAMETER : ERROR_INVALID_USER_BUFFER);
        device = nullptr;
    }
    return device;
}

} // namespace

BOOL SetupDiGetDeviceInstallParamsW(HDEVINFO set, PSP_DEVINFO_DATA device, PSP_DEVINSTALL_PARAMS_W params) {
    HeldDevice held(set, device);
    SetDevice* d = ParamsDevice(held, params);
    if (d == nullptr)
        return FALSE;
    *params = SP_DEVINSTALL_PARAMS_W{};
    params->cbSize = sizeof(SP_DEVINSTALL_PARAMS_W);
    params->Flags = d->flags;
    params->FlagsEx = d->flagsEx;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL SetupDiSetDeviceInstallParamsW(HDEVINFO set, PSP_DEVINFO_DATA device, PSP_DEVINSTALL_PARAMS_W params) {
    HeldDevice held(set, device);
    SetDevice* d = ParamsDevice(held, params);
    if (d == nullptr)
        return FALSE;
    d->flags = params->Flags;
    d->flagsEx = params->FlagsEx;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL SetupDiBuildDriverInfoList(HDEVINFO set, PSP_DEVINFO_DATA device, DWORD driverType) {
    std::u16string instancePath;
    bool installedOnly = false;
    {
        HeldDevice held(set, device);
        if (held.device == nullptr)
            return FALSE;
        if (driverType != SPDIT_COMPATDRIVER)
            return FailWithError(ERROR_INVALID_PARAMETER);
        instancePath = held.device->instancePath;
        installedOnly = (held.device->flagsEx & DI_FLAGSEX_INSTALLEDDRIVER) != 0;
    }
    std::vector<SetDriver> drivers = DriversOf(instancePath, installedOnly);
    HeldDevice held(set, device); // the set may have gone meanwhile
    if (held.device == nullptr)
        return FALSE;
    held.device->drivers = std::move(drivers);
    held.device->driversBuilt = true;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL SetupDiEnumDriverInfoW(HDEVINFO set, PSP_DEVINFO_DATA device, DWORD driverType, DWORD memberIndex,
                            PSP_DRVINFO_DATA_W driverInfo) {
    HeldDevice held(set, device);
    if (held.device == nullptr)
        return FALSE;
    if (driverType != SPDIT_COMPATDRIVER || driverInfo == nullptr)
        return FailWithError(ERROR_INVALID_PARAMETER);
    const DWORD size = driverInfo->cbSize;
    if (size != sizeof(SP_DRVINFO_DATA_V2_W) && size != SP_DRVINFO_DATA_V1_W_SIZE)
        return FailWithError(ERROR_INVALID_USER_BUFFER);
    if (memberIndex >= held.device->drivers.size())
        return FailWithError(ERROR_NO_MORE_ITEMS);
    const SetDriver& d = held.device->drivers[memberIndex];
    driverInfo->DriverType = d.type;
    driverInfo->Reserved = memberIndex + 1;
    CopyText(driverInfo->Description, LINE_LEN, d.package.description);
    CopyText(driverInfo->MfgName, LINE_LEN, d.package.manufacturer);
    CopyText(driverInfo->ProviderName, LINE_LEN, d.package.provider);
    if (size == sizeof(SP_DRVINFO_DATA_V2_W)) {
        driverInfo->DriverDate = FileTimeOf(d.package);
        driverInfo->DriverVersion = d.package.version;
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL SetupDiGetDriverInfoDetailW(HDEVINFO set, PSP_DEVINFO_DATA device, PSP_DRVINFO_DATA_W driverInfo,
                                 PSP_DRVINFO_DETAIL_DATA_W detail, DWORD detailSize, PDWORD requiredSize) {
    HeldDevice held(set, device);
    if (held.device == nullptr)
        return FALSE;
    if (driverInfo == nullptr || driverInfo->Reserved == 0 ||
        driverInfo->Reserved > held.device->drivers.size())
        return FailWithError(ERROR_INVALID_PARAMETER);
    const SetDriver& d = held.device->drivers[driverInfo->Reserved - 1];
    // HardwareID: the matched id, then the others, each null-terminated, the list ending with a null.
    std::u16string ids;
    for (const std::u16string& id : d.hardwareIds)
        ids += id + u'\0';
    ids.push_back(0);
    const std::size_t fixed = offsetof(SP_DRVINFO_DETAIL_DATA_W, HardwareID);
    const DWORD required = static_cast<DWORD>(fixed + ids.size() * sizeof(WCHAR));
    if (requiredSize != nullptr)
        *requiredSize = required;
    if (detail == nullptr)
        return FailWithError(detailSize == 0 ? ERROR_INSUFFICIENT_BUFFER : ERROR_INVALID_USER_BUFFER);
    if (detail->cbSize != sizeof(SP_DRVINFO_DETAIL_DATA_W) || detailSize < sizeof(SP_DRVINFO_DETAIL_DATA_W))
        return FailWithError(ERROR_INVALID_USER_BUFFER);
    detail->InfDate = FileTimeOf(d.package);
    detail->Reserved = driverInfo->Reserved;
    CopyText(detail->SectionName, LINE_LEN, d.service);
    CopyText(detail->InfFileName, MAX_PATH, d.service + u".inf");
    CopyText(detail->DrvDescription, LINE_LEN, d.package.description);
    const std::size_t firstId = d.hardwareIds.empty() ? 0 : d.hardwareIds.front().size() + 1;
    detail->CompatIDsOffset = d.hardwareIds.size() > 1 ? static_cast<DWORD>(firstId) : 0;
    detail->CompatIDsLength = d.hardwareIds.size() > 1 ? static_cast<DWORD>(ids.size() - firstId) : 0;
    const std::size_t room = (detailSize - fixed) / sizeof(WCHAR);
    if (room < ids.size()) {
        detail->HardwareID[0] = 0;
        return FailWithError(ERROR_INSUFFICIENT_BUFFER);
    }
    std::copy(ids.begin(), ids.end(), detail->HardwareID);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL SetupDiDestroyDriverInfoList(HDEVINFO set, PSP_DEVINFO_DATA device, DWORD driverType) {
    HeldDevice held(set, device);
    if (held.device == nullptr)
        return FALSE;
    if (driverType != SPDIT_COMPATDRIVER)
        return FailWithError(ERROR_INVALID_PARAMETER);
    held.device->drivers.clear();
    held.device->driversBuilt = false;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}
