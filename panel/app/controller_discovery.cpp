/*
 * Searches the present devices of one interface class for the controller driver and reports its
 * version and ids. For each device SetupAPI is asked for installed drivers, builds a
 * compatible-driver list and has it scanned for a matching maker and description. A match fills
 * the version text and keeps the device's hardware id, which is parsed once after the loops. The
 * search does not stop at a match, so the last one found decides the results.
 */
#include "panel/app/controller_discovery.h"

#include "panel/app/trace.h"
#include "platform/win32/setupapi.h"

#include <cstring>

namespace {

constexpr WCHAR kMaker[] = u"ORVANTIS";
constexpr WCHAR kControllerDescription[] = u"VESKA-2 Controller driver";
constexpr WCHAR kVersionFormat[] = u"VESKA-2 v%d.%d ";

// Installed driver, similar drivers filtered, system setup, excluded drivers allowed.
constexpr DWORD kDiscoveryFlagsEx = DI_FLAGSEX_INSTALLEDDRIVER | DI_FLAGSEX_FILTERSIMILARDRIVERS |
                                    DI_FLAGSEX_INSYSTEMSETUP | DI_FLAGSEX_ALLOWEXCLUDEDDRVS;
static_assert(kDiscoveryFlagsEx == 0x06010800);

constexpr DWORD kHardwareIdBytes = 2048;
constexpr int kHardwareIdUnits = kHardwareIdBytes / sizeof(WCHAR);

// Gives -1 for anything that is not a hex digit, the string terminator included, which is how
// hardwareIdNumber knows where a number ends.
int HexDigit(WCHAR c) {
    if (c >= u'0' && c <= u'9')
        return c - u'0';
    if (c >= u'A' && c <= u'F')
        return c - u'A' + 10;
    if (c >= u'a' && c <= u'f')
        return c - u'a' + 10;
    return -1;
}

bool IsControllerDriver(const SP_DRVINFO_DATA_V2_W& driver) {
    // Either the manufacturer or the provider may carry the maker's name, but the description must
    // match as well. lstrcmpW is case-sensitive.
    return (lstrcmpW(driver.MfgName, kMaker) == 0 || lstrcmpW(driver.ProviderName, kMaker) == 0) &&
           lstrcmpW(driver.Description, kControllerDescription) == 0;
}

// Must run before SetupDiBuildDriverInfoList, which reads these parameters. The current ones are
// fetched first so that the new flags are added to those already set.
void AskForInstalledDriver(HDEVINFO set, SP_DEVINFO_DATA& device) {
    SP_DEVINSTALL_PARAMS_W params{};
    params.cbSize = sizeof params;
    if (SetupDiGetDeviceInstallParamsW(set, &device, &params)) {
        params.FlagsEx |= kDiscoveryFlagsEx;
        SetupDiSetDeviceInstallParamsW(set, &device, &params);
    }
}

// The device's first hardware id into id (empty when it has none).
void FirstHardwareId(HDEVINFO set, SP_DEVINFO_DATA& device, WCHAR (&id)[kHardwareIdUnits]) {
    std::memset(id, 0, sizeof id);
    DWORD type = 0;
    // One unit short of the buffer, so that a full multi-string still ends in a terminator. A failure
    // writes nothing and leaves the buffer empty.
    SetupDiGetDeviceRegistryPropertyW(set, &device, SPDRP_HARDWAREID, &type, reinterpret_cast<PBYTE>(id),
                                      kHardwareIdBytes - sizeof(WCHAR), nullptr);
}

} // namespace

std::uint32_t hardwareIdNumber(const WCHAR* hardwareId, const WCHAR* marker) {
    const int markerUnits = lstrlenW(marker);
    for (const WCHAR* at = hardwareId; *at != 0; ++at) {
        int matched = 0;
        // A terminator in the id never equals a marker character, so the comparison stops there
        // and does not run past the end of the string.
        while (matched < markerUnits && at[matched] == marker[matched])
            ++matched;
        if (matched < markerUnits)
            continue;
        std::uint32_t value = 0;
        for (int i = 0; i < 4; ++i) {
            // Reads at most four digits after the first marker: "VID_1A2B&" builds 0x1, 0x1A,
            // 0x1A2 and 0x1A2B, while "VID_12&" stops at 0x12. Stopping at the first other
            // character also keeps the loop inside a short string.
            const int digit = HexDigit(at[markerUnits + i]);
            if (digit < 0)
                break;
            value = value << 4 | static_cast<std::uint32_t>(digit);
        }
        return value;
    }
    return 0;
}

bool findControllerDriver(const GUID& interfaceClass, WCHAR (&versionText)[kPanelTextUnits],
                          std::uint32_t* vendorId, std::uint32_t* productId) {
    // Cleared first, so that the caller has a valid empty text when nothing is found. The ids are
    // written only after the device loop, not on the early return below.
    versionText[0] = 0;
    HDEVINFO set =
        SetupDiGetClassDevsW(&interfaceClass, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) {
        trace("No HDEVINFO available for this GUID");
        return false;
    }
    bool found = false;
    // Lives outside the loop to keep the matching device's id for the parsing at the end. Without
    // a match it stays empty and both ids come out as 0.
    WCHAR hardwareId[kHardwareIdUnits] = {};
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    for (DWORD index = 0; SetupDiEnumDeviceInfo(set, index, &device); ++index) {
        AskForInstalledDriver(set, device);
        if (!SetupDiBuildDriverInfoList(set, &device, SPDIT_COMPATDRIVER))
            trace("ERROR %X", GetLastError());
        SP_DRVINFO_DATA_V2_W driver{};
        driver.cbSize = sizeof driver;
        for (DWORD d = 0; SetupDiEnumDriverInfoW(set, &device, SPDIT_COMPATDRIVER, d, &driver); ++d) {
            if (!IsControllerDriver(driver))
                continue;
            FirstHardwareId(set, device, hardwareId);
            trace("%s", hardwareId);
            // The 64-bit version holds four 16-bit parts, of which the top two are shown:
            // 0x0001000200030004 gives "VESKA-2 v1.2 ". The shift binds tighter than the mask, so
            // it is applied first.
            wnsprintfW(versionText, kPanelTextUnits, kVersionFormat,
                       static_cast<int>(driver.DriverVersion >> 48),
                       static_cast<int>(driver.DriverVersion >> 32 & 0xFFFF));
            found = true;
        }
        // The driver list belongs to this device and is released before the next one is examined;
        // the device set goes after the loop.
        SetupDiDestroyDriverInfoList(set, &device, SPDIT_COMPATDRIVER);
    }
    SetupDiDestroyDeviceInfoList(set);
    *vendorId = hardwareIdNumber(hardwareId, u"VID_");
    *productId = hardwareIdNumber(hardwareId, u"PID_");
    trace("[%s]{ %s[%d] -- %s[%d]}", versionText, u"VID_", *vendorId, u"PID_", *productId);
    return found;
}
