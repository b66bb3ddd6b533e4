// The rig's user-mode settings client (see settings_client.h).
#include "rig/settings_client.h"

#include <cstdio>

#include "common/control_interface.h"
#include "common/device_request.h"
#include "platform/sim/process.h"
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

} // namespace rig
