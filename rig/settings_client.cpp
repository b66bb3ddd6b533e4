// The rig's user-mode settings client (see settings_client.h).
#include "rig/settings_client.h"

#include "common/device_request.h"
#include "platform/sim/process.h"

#include <algorithm>
#include <atomic>

namespace rig {
SettingsClient::SettingsClient(const std::string& processName) : process_(sim::process::create(processName)) {
    link_.reset();
}

SettingsClient::~SettingsClient() {
    exit();
}

template <class Call>
bool SettingsClient::call(Call&& request) {
    if (!opened_)
        return false;
    sim::process::ScopedCurrent in(process_);
    const bool done = request() != FALSE;
    lastError_ = done ? 0 : GetLastError();
    return done;
}

bool SettingsClient::open() {
    if (process_ == nullptr || opened_)
        return opened_;
    sim::process::ScopedCurrent in(process_);
    if (link_.open() > 0) {
        link_.select(0);
        opened_ = link_.checkInterface(1, 0) != FALSE;
    }
    return opened_;
}

void SettingsClient::exit() {
    if (process_ != nullptr && !sim::process::exited(process_))
        sim::process::exitProcess(process_);
    opened_ = false;
    status_ = nullptr;
}

bool SettingsClient::readConfig(DeviceConfig* config) {
    return call([&] { return link_.readConfig(config); });
}

bool SettingsClient::applyConfig(DeviceConfig* config) {
    return call([&] { return link_.writeConfig(config); });
}

bool SettingsClient::setBufferSize(std::uint32_t frames) {
    return call([&] { return link_.setBufferSize(frames, 0); });
}

bool SettingsClient::stopStreaming() {
    return call([&] { return link_.stopStreaming(); });
}

bool SettingsClient::mapStatusBlock() {
    ULONGLONG token = 0;
    void* address = nullptr;
    const bool mapped = call([&] { return link_.mapStatusBlock(REQ_VIEW_MAP, &token, &address); });
    if (mapped)
        status_ = static_cast<const DeviceStatusBlock*>(address);
    return mapped && status_ != nullptr;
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
