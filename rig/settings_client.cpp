// The rig's user-mode settings client (see settings_client.h).
#include "rig/settings_client.h"

#include <cstdio>

#include "common/control_interface.h"
#include "common/device_request.h"
#include "common/hid_report.h"
#include "platform/sim/process.h"
#include "platform/win32/windows.h"
#include "usbdriver/device_requests.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace rig {
namespace {

DeviceRequest Request(ULONG group, ULONG command) {
    DeviceRequest r;
    std::memset(&r, 0, sizeof r);
    r.group = group;
    r.command = command;
    return r;
}

std::uint64_t Address(const void* p) {
    return reinterpret_cast<std::uintptr_t>(p);
}

constexpr ULONG kMapView = 1; // view operation of 3/3: map

} // namespace

SettingsClient::SettingsClient(const std::string& processName)
    : process_(sim::process::create(processName)) {}

NTSTATUS SettingsClient::open(PDEVICE_OBJECT controlDevice) {
    if (process_ != nullptr && controlDevice != nullptr && handle_ == nullptr)
        openStatus_ = sim::process::openDevice(process_, controlDevice, &handle_);
    if (!NT_SUCCESS(openStatus_))
        handle_ = nullptr;
    return openStatus_;
}

SettingsClient::~SettingsClient() {
    exit();
}

std::string SettingsClient::deviceGone(bool* stillAnswered) {
    if (handle_ == nullptr) {
        exit();
        return {};
    }
    status_ = nullptr; // the driver withdrew the view at the removal
    std::uint32_t frames = 0;
    const NTSTATUS s = bufferSize(&frames);
    *stillAnswered = NT_SUCCESS(s);
    char text[96];
    std::snprintf(text, sizeof text,
                  "its buffer size request (3/5) %s with 0x%08X, then it closed its handle",
                  NT_SUCCESS(s) ? "still answered" : "failed", static_cast<unsigned>(s));
    exit();
    return text;
}

void SettingsClient::exit() {
    if (process_ != nullptr && !sim::process::exited(process_))
        sim::process::exitProcess(process_);
    handle_ = nullptr;
    status_ = nullptr;
}

NTSTATUS SettingsClient::send(void* request) {
    if (handle_ == nullptr)
        return STATUS_INVALID_HANDLE;
    std::uint32_t returned = 0;
    return sim::process::deviceIoControl(process_, handle_, IOCTL_DEVICE_REQUEST, request,
                                         DEVICE_REQUEST_SIZE, request, DEVICE_REQUEST_SIZE, &returned);
}

NTSTATUS SettingsClient::checkInterface(std::uint32_t* major, std::uint32_t* minor) {
    DeviceRequest r = Request(REQ_GROUP_DEVICE, REQ_CHECK_INTERFACE);
    const NTSTATUS status = send(&r);
    *major = RequestU32(r, REQ_AT_VERSION_MAJOR);
    *minor = RequestU32(r, REQ_AT_VERSION_MINOR);
    return status;
}

NTSTATUS SettingsClient::readConfig(DeviceConfig* config) {
    DeviceRequest r = Request(REQ_GROUP_SETTINGS, REQ_GET_CONFIG);
    SetRequestU64(r, REQ_AT_CONFIG_ADDRESS, Address(config));
    return send(&r);
}

NTSTATUS SettingsClient::applyConfig(DeviceConfig* config) {
    DeviceRequest r = Request(REQ_GROUP_SETTINGS, REQ_SET_CONFIG);
    SetRequestU64(r, REQ_AT_CONFIG_ADDRESS, Address(config));
    return send(&r);
}

NTSTATUS SettingsClient::setBufferSize(std::uint32_t frames) {
    DeviceRequest r = Request(REQ_GROUP_SETTINGS, REQ_SET_BUFFER_SIZE);
    SetRequestU32(r, REQ_AT_PERIOD_SIZE, frames);
    SetRequestU32(r, REQ_AT_FORCE, 0);
    return send(&r);
}

NTSTATUS SettingsClient::bufferSize(std::uint32_t* frames) {
    DeviceRequest r = Request(REQ_GROUP_SETTINGS, REQ_GET_BUFFER_SIZE);
    const NTSTATUS status = send(&r);
    *frames = RequestU32(r, REQ_AT_PERIOD_SIZE);
    return status;
}

NTSTATUS SettingsClient::mapStatusBlock() {
    DeviceRequest r = Request(REQ_GROUP_SETTINGS, REQ_MAP_PANEL_STATUS);
    SetRequestU32(r, REQ_AT_VIEW_OPERATION, kMapView);
    const NTSTATUS status = send(&r);
    if (NT_SUCCESS(status))
        status_ = reinterpret_cast<const DeviceStatusBlock*>(
            static_cast<std::uintptr_t>(RequestU64(r, REQ_AT_VIEW_ADDRESS)));
    return status;
}

void SettingsClient::samplePeaks() {
    if (status_ == nullptr)
        return;
    for (int i = 0; i < 4; ++i) {
        // The driver writes the meters from its completions while we read them.
        const std::uint8_t peak = std::atomic_ref<std::uint8_t>(const_cast<std::uint8_t&>(status_->peak[i]))
                                      .load(std::memory_order_acquire);
        maxPeaks_[i] = std::max(maxPeaks_[i], peak);
    }
}

namespace {

// The device interface paths of the HID class, in the order SetupDi lists them.
std::vector<std::u16string> HidPaths() {
    std::vector<std::u16string> paths;
    GUID hid{};
    HidD_GetHidGuid(&hid);
    HDEVINFO set = SetupDiGetClassDevsW(&hid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE)
        return paths;
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof data;
    for (DWORD i = 0; SetupDiEnumDeviceInterfaces(set, nullptr, &hid, i, &data); ++i) {
        DWORD required = 0;
        SetupDiGetDeviceInterfaceDetailW(set, &data, nullptr, 0, &required, nullptr);
        std::vector<std::uint8_t> block(required);
        auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_W>(block.data());
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
        if (SetupDiGetDeviceInterfaceDetailW(set, &data, detail, required, nullptr, nullptr))
            paths.emplace_back(detail->DevicePath);
    }
    SetupDiDestroyDeviceInfoList(set);
    return paths;
}

bool HasIds(const std::u16string& path, std::uint16_t vendorId, std::uint16_t productId) {
    HANDLE query =
        CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (query == INVALID_HANDLE_VALUE)
        return false;
    HIDD_ATTRIBUTES attributes{sizeof(HIDD_ATTRIBUTES), 0, 0, 0};
    const bool match = HidD_GetAttributes(query, &attributes) && attributes.VendorID == vendorId &&
                       attributes.ProductID == productId;
    CloseHandle(query);
    return match;
}

// One register write on an open collection; ERROR_SUCCESS or the write's error.
DWORD WriteRegister(HANDLE file, std::uint8_t reg, std::uint8_t value) {
    PHIDP_PREPARSED_DATA data = nullptr;
    HIDP_CAPS caps{};
    if (!HidD_GetPreparsedData(file, &data))
        return GetLastError();
    HidP_GetCaps(data, &caps);
    HidD_FreePreparsedData(data);
    std::uint8_t report[256] = {}; // the process's own memory: this thread's stack
    if (caps.OutputReportByteLength <= hidreg::kCommandAt || caps.OutputReportByteLength > sizeof report)
        return ERROR_INVALID_USER_BUFFER;
    const std::uint8_t message[hidreg::kMessageBytes] = {
        hidreg::kMagic0, hidreg::kMagic1, reg, 0x00, 0x01, value};
    std::copy(std::begin(message), std::end(message), report + hidreg::kMessageAt);
    report[hidreg::kCommandAt] = hidreg::kCommandWrite;
    DWORD written = 0;
    return WriteFile(file, report, caps.OutputReportByteLength, &written, nullptr) ? ERROR_SUCCESS
                                                                                   : GetLastError();
}

} // namespace

std::string SettingsClient::initHid(std::uint16_t vendorId, std::uint16_t productId, std::uint32_t* error) {
    *error = ERROR_FILE_NOT_FOUND;
    if (process_ == nullptr || sim::process::exited(process_))
        return {};
    sim::process::ScopedCurrent in(process_);
    for (const std::u16string& path : HidPaths()) {
        if (!HasIds(path, vendorId, productId))
            continue;
        HANDLE write = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                   OPEN_EXISTING, 0, nullptr);
        *error = write == INVALID_HANDLE_VALUE ? GetLastError() : WriteRegister(write, HID_REG_INIT, 0);
        if (write != INVALID_HANDLE_VALUE)
            CloseHandle(write);
        return std::string(path.begin(), path.end());
    }
    return {};
}

} // namespace rig
