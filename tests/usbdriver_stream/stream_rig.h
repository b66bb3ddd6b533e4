// One simulated VESKA-2 with usbdriver's stream engine on it, for the tests of the USB control layer,
// the device configuration and the isochronous cycle: the device (behind a shim that can bend its
// answers), its physical device object on the simulated bus, a function device object attached on it
// (optionally above a filter that can hold one URB), a zeroed device core, the audio buffer and
// the engine, initialised and ready to open. The rig tears all of it down before the machine goes.
#pragma once

#include "device/veska_device.h"
#include "platform/kernel/io.h"
#include "platform/sim/usb_device.h"
#include "tests/support/urb_filter.h"
#include "usbdriver/device_core_record.h"
#include "usbdriver/stream_engine_record.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace veska::test {

// Forwards everything to the device; can cut the interface-form GET_CUR answer short.
class DeviceShim final : public sim::UsbDeviceModel {
public:
    explicit DeviceShim(vdev::VeskaDevice& device) : device_(device) {}

    std::atomic<int> getCurBytes{-1}; // >= 0: answer only this many bytes of GET_CUR

    sim::ControlResult control(const sim::SetupPacket& setup, std::uint8_t* data,
                               std::uint32_t* actual) override;
    void startFrame(std::uint64_t frame) override { device_.startFrame(frame); }
    sim::PacketResult isoOut(std::uint8_t ep, const std::uint8_t* data, std::uint32_t length) override {
        return device_.isoOut(ep, data, length);
    }
    sim::PacketResult isoIn(std::uint8_t ep, std::uint8_t* data, std::uint32_t maxLength,
                            std::uint32_t* length) override {
        return device_.isoIn(ep, data, maxLength, length);
    }
    void endFrame(std::uint64_t frame) override { device_.endFrame(frame); }
    bool interruptIn(std::uint8_t ep, std::uint8_t* data, std::uint32_t maxLength,
                     std::uint32_t* length) override {
        return device_.interruptIn(ep, data, maxLength, length);
    }
    bool connected() const override { return device_.connected(); }

private:
    vdev::VeskaDevice& device_;
};

struct RigOptions {
    unsigned port = 1;
    vdev::DeviceOptions device;
    bool filter = false; // a UrbFilter below the function device
};

class StreamRig {
public:
    explicit StreamRig(const RigOptions& options = {});
    ~StreamRig(); // closes an opened engine, detaches and deletes the devices, unplugs
    StreamRig(const StreamRig&) = delete;
    StreamRig& operator=(const StreamRig&) = delete;

    vdev::VeskaDevice& device() { return *device_; }
    DeviceShim& shim() { return *shim_; }
    StreamEngine* engine() { return engine_.get(); }
    DeviceCore* core() { return core_.get(); }
    DeviceStatusBlock* status() {
        return reinterpret_cast<DeviceStatusBlock*>(audio() + STATUS_BLOCK_OFFSET);
    }
    PUCHAR audio() { return reinterpret_cast<PUCHAR>(audio_.data()); }
    UrbFilter& filter() { return *filter_; }
    PDEVICE_OBJECT pdo() const { return pdo_; }
    unsigned port() const { return options_.port; }

    // OpenStreamEngine on the rig's buffer; the rig closes it at the end unless close() ran.
    NTSTATUS open();
    // A new zeroed engine record in place of the closed one (the device core's next start).
    void renewEngine();
    void close();
    // What a channel open does once the engine is idle: streaming alternates, then the streams.
    NTSTATUS start();

    // The registry key the configuration lives in, and its value.
    std::string configKey() const;
    void storeConfig(const std::vector<std::uint8_t>& bytes) const;
    std::vector<std::uint8_t> storedConfig() const; // empty when there is none

private:
    RigOptions options_;
    std::unique_ptr<vdev::VeskaDevice> device_;
    std::unique_ptr<DeviceShim> shim_;
    PDEVICE_OBJECT pdo_ = nullptr;
    PDRIVER_OBJECT driver_ = nullptr;
    PDEVICE_OBJECT fdo_ = nullptr;
    std::unique_ptr<UrbFilter> filter_;
    std::unique_ptr<DeviceCore> core_;
    std::unique_ptr<StreamEngine> engine_;
    std::vector<std::uint64_t> audio_;
    bool opened_ = false;
};

inline constexpr const char* kConfigValueName = "MixeVESKA-210";

// The bytes of a configuration record.
std::vector<std::uint8_t> ConfigBytes(const DeviceConfig& cfg);
DeviceConfig ConfigFromBytes(const std::vector<std::uint8_t>& bytes);

} // namespace veska::test
