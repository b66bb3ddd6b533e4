/*
 * Builds a simulated device stack for the streaming tests and runs a stream engine on top of it.
 * The bus's device object lies at the bottom, an optional filter sits above it, and a function
 * device on top sends the engine's requests down. Control requests reach the virtual device
 * through a shim that can shorten certain answers. The destructor closes an engine that is still
 * open before it takes the stack apart from the top.
 */
#include "tests/usbdriver_stream/stream_rig.h"

#include "device/usb_codes.h"
#include "platform/kernel/ke.h"
#include "platform/kernel/registry.h"
#include "platform/sim/io.h"
#include "platform/sim/registry.h"
#include "platform/sim/usb.h"
#include "platform/usb/urb.h"
#include "usbdriver/iso_cycle.h"
#include "usbdriver/stream_engine.h"
#include "usbdriver/stream_engine_lifecycle.h"
#include "usbdriver/usb_control.h"

#include <cstring>
#include <gtest/gtest.h>

namespace veska::test {

sim::ControlResult DeviceShim::control(const sim::SetupPacket& setup, std::uint8_t* data,
                                       std::uint32_t* actual) {
    const sim::ControlResult result = device_.control(setup, data, actual);
    const int cut = getCurBytes.load();
    // A negative setting leaves answers alone. Otherwise only the reported length shrinks, never
    // grows: with 2 set, a 3-byte answer reports 2 bytes, while the data and the device's own
    // result stay as they were.
    if (cut >= 0 && setup.bmRequestType == 0xA1 && setup.bRequest == vdev::kAudioGetCur &&
        *actual > static_cast<std::uint32_t>(cut))
        *actual = static_cast<std::uint32_t>(cut);
    return result;
}

StreamRig::StreamRig(const RigOptions& options)
    : options_(options), device_(std::make_unique<vdev::VeskaDevice>(options.device)),
      shim_(std::make_unique<DeviceShim>(*device_)), core_(std::make_unique<DeviceCore>()),
      engine_(std::make_unique<StreamEngine>()), audio_(AUDIO_BUFFER_SIZE / 8 + 1, 0) {
    pdo_ = sim::usb::plug(*shim_, options_.port);
    EXPECT_NE(pdo_, nullptr);
    sim::io::assignDeviceNode(pdo_, "USB\\VID_9E61&PID_0005\\" + std::to_string(options_.port));
    PDEVICE_OBJECT below = pdo_;
    if (options_.filter) {
        filter_ = std::make_unique<UrbFilter>("holdfilter" + std::to_string(options_.port), pdo_);
        below = filter_->device();
    }
    driver_ = sim::io::loadDriver("usbstream" + std::to_string(options_.port));
    fdo_ = sim::io::createDevice(driver_);
    PDEVICE_OBJECT lower = IoAttachDeviceToDeviceStack(fdo_, below);
    // The attach returns the device it landed on, so this proves that nothing else sat on top of
    // the stack. The engine sends to this device, which puts the filter, if there is one, in its
    // path.
    EXPECT_EQ(lower, below);
    core_->functionDevice = fdo_;
    core_->engine = engine_.get();
    core_->audioBuffer = audio();
    core_->audioBufferSize = AUDIO_BUFFER_SIZE;
    core_->statusBlock = status();
    InitStreamEngine(engine_.get(), fdo_, lower, core_.get());
}

StreamRig::~StreamRig() {
    if (opened_)
        close();
    // The detach takes the device below fdo_, so this has to pick the same one the constructor
    // attached to, and do so before the filter is destroyed.
    IoDetachDevice(filter_ != nullptr ? filter_->device() : pdo_);
    filter_.reset();
    IoDeleteDevice(fdo_);
    sim::io::unloadDriver(driver_);
    sim::usb::unplug(options_.port);
}

NTSTATUS StreamRig::open() {
    const NTSTATUS status = OpenStreamEngine(engine_.get(), audio(), this->status());
    opened_ = true; // a failed open is closed too: the close must cope with it
    return status;
}

void StreamRig::renewEngine() {
    // Read first, because the assignment below destroys the engine that holds this pointer.
    PDEVICE_OBJECT lower = engine_->lowerDevice;
    engine_ = std::make_unique<StreamEngine>();
    core_->engine = engine_.get();
    InitStreamEngine(engine_.get(), fdo_, lower, core_.get());
}

void StreamRig::close() {
    CloseStreamEngine(engine_.get());
    opened_ = false;
}

NTSTATUS StreamRig::start() {
    NTSTATUS status = UsbSelectStreamingAlternates(engine_.get());
    // If selecting the alternates fails, streaming is not started and that failure is returned.
    if (NT_SUCCESS(status))
        status = StartStreaming(engine_.get());
    return status;
}

std::string StreamRig::configKey() const {
    return sim::io::deviceKeyPath(pdo_, PLUGPLAY_REGKEY_DRIVER | PLUGPLAY_REGKEY_CURRENT_HWPROFILE);
}

void StreamRig::storeConfig(const std::vector<std::uint8_t>& bytes) const {
    sim::registry::setBinary(configKey(), kConfigValueName, bytes);
}

std::vector<std::uint8_t> StreamRig::storedConfig() const {
    auto value = sim::registry::getValue(configKey(), kConfigValueName);
    // A missing value and an empty one both come back as an empty vector.
    return value ? value->data : std::vector<std::uint8_t>{};
}

std::vector<std::uint8_t> ConfigBytes(const DeviceConfig& cfg) {
    std::vector<std::uint8_t> bytes(sizeof(cfg));
    std::memcpy(bytes.data(), &cfg, sizeof(cfg));
    return bytes;
}

DeviceConfig ConfigFromBytes(const std::vector<std::uint8_t>& bytes) {
    DeviceConfig cfg{};
    // Short input leaves the remaining fields zero, and bytes beyond the structure are ignored.
    std::memcpy(&cfg, bytes.data(), bytes.size() < sizeof(cfg) ? bytes.size() : sizeof(cfg));
    return cfg;
}

} // namespace veska::test
