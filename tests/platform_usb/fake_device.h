// A small USB device model for the bus tests: it answers GET_DESCRIPTOR from its descriptor bytes,
// accepts SET_CONFIGURATION / SET_INTERFACE / CLEAR_FEATURE and class requests (GET requests answer
// `classAnswer`), and exchanges isochronous packets: IN packets are filled with a per-frame pattern of
// `inPacketBytes` bytes, OUT packets are recorded; the interrupt endpoint sends the packets queued for it
// and NAKs without one. Requests can be stalled or left unanswered.
#pragma once

#include "platform/sim/usb_device.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <vector>

namespace usbtest {

// Descriptor bytes of a small audio-style device: interface 0 HID with interrupt IN 0x81 (8 bytes),
// interface 1 audio control (no endpoints), interface 2 capture (alt 0 none; alt 1 and 2 iso IN 0x82 of
// 392 and 300 bytes), interface 3 playback (alt 0 none; alt 1 and 2 iso OUT 0x03 of 388 and 576 bytes),
// with class-specific descriptors in between.
std::vector<std::uint8_t> DeviceDescriptor();
std::vector<std::uint8_t> ConfigurationDescriptor();

struct IsoOutRecord {
    std::uint64_t frame; // the device's frame count
    std::uint8_t endpoint;
    std::vector<std::uint8_t> data;
};

class FakeDevice : public sim::UsbDeviceModel {
public:
    FakeDevice();

    sim::ControlResult control(const sim::SetupPacket& setup, std::uint8_t* data,
                               std::uint32_t* actual) override;
    void startFrame(std::uint64_t frame) override;
    sim::PacketResult isoOut(std::uint8_t endpoint, const std::uint8_t* data, std::uint32_t length) override;
    sim::PacketResult isoIn(std::uint8_t endpoint, std::uint8_t* data, std::uint32_t maxLength,
                            std::uint32_t* length) override;
    void endFrame(std::uint64_t frame) override;
    bool interruptIn(std::uint8_t endpoint, std::uint8_t* data, std::uint32_t maxLength,
                     std::uint32_t* length) override;
    bool connected() const override { return present.load(); }

    // Configuration of the model; set before traffic starts.
    std::vector<std::uint8_t> device = DeviceDescriptor();
    std::vector<std::uint8_t> configuration = ConfigurationDescriptor();
    std::vector<std::uint8_t> classAnswer{0x80, 0xBB, 0x00}; // 48000 little-endian
    std::uint8_t stallRequest = 0xFF;                        // bRequest to stall (0xFF: none)
    bool silent = false;                                     // answer nothing (NoResponse)
    std::uint32_t inPacketBytes = 100;
    sim::PacketResult isoResult = sim::PacketResult::Ok; // how every packet exchanged goes
    std::atomic<bool> present{true};

    // What the model saw (the bus calls it with its lock held; tests read after the fact).
    std::vector<sim::SetupPacket> setups;
    std::vector<IsoOutRecord> outPackets;
    std::vector<std::uint64_t> inFrames;                    // device frame of each IN packet
    std::deque<std::vector<std::uint8_t>> interruptPackets; // sent on 0x81 one per poll, oldest first
    std::vector<std::uint64_t> interruptPolls;              // device frame of each poll of 0x81
    std::uint64_t framesStarted = 0;
    std::uint64_t framesEnded = 0;
    std::uint64_t lastFrame = 0;

private:
    std::uint64_t frame_ = 0;
};

} // namespace usbtest
