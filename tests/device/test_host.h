// A stand-in for the simulated bus in the device's own tests: it sends setup packets the way the
// bus turns URBs into them and runs 1 ms frames (startFrame, the frame's packets, endFrame).
#pragma once

#include "device/usb_codes.h"
#include "device/veska_device.h"
#include "device/wire_format.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace vdev::test {

struct Reply {
    sim::ControlResult result;
    std::vector<std::uint8_t> data; // device-to-host: the answered bytes
};

class TestHost {
public:
    explicit TestHost(VeskaDevice& device) : device_(device) {}

    Reply request(std::uint8_t type, std::uint8_t request, std::uint16_t value, std::uint16_t index,
                  std::uint16_t length, std::vector<std::uint8_t> out = {}) {
        sim::SetupPacket setup{type, request, value, index, length};
        std::vector<std::uint8_t> buffer = out;
        buffer.resize(length);
        std::uint32_t actual = 0xFFFF'FFFF;
        Reply reply{device_.control(setup, buffer.empty() ? nullptr : buffer.data(), &actual), {}};
        if ((type & kDirIn) != 0 && reply.result == sim::ControlResult::Ok) {
            buffer.resize(actual);
            reply.data = buffer;
        }
        return reply;
    }

    sim::ControlResult setConfiguration(std::uint16_t value) {
        return request(0x00, kSetConfiguration, value, 0, 0).result;
    }
    sim::ControlResult setInterface(std::uint8_t interface, std::uint8_t alternate) {
        return request(0x01, kSetInterface, alternate, interface, 0).result;
    }
    // SET_CUR sampling frequency, as the driver's control layer sends it.
    sim::ControlResult setRate(std::uint8_t endpoint, std::uint32_t hz) {
        return request(0x22, kAudioSetCur, kSamplingFreqControl, endpoint, 3,
                       {static_cast<std::uint8_t>(hz), static_cast<std::uint8_t>(hz >> 8),
                        static_cast<std::uint8_t>(hz >> 16)})
            .result;
    }
    // GET_CUR as the driver sends it: interface recipient, index 0.
    Reply getCur(std::uint16_t length = 3) {
        return request(0xA1, kAudioGetCur, kSamplingFreqControl, 0, length);
    }
    Reply getDescriptor(std::uint8_t type, std::uint8_t index, std::uint16_t length,
                        std::uint8_t recipient = 0, std::uint16_t wIndex = 0) {
        return request(static_cast<std::uint8_t>(kDirIn | recipient), kGetDescriptor,
                       static_cast<std::uint16_t>(type << 8 | index), wIndex, length);
    }

    // Configures the device and starts both streams at `rate` with the given alternates.
    void startStreams(std::uint32_t rate, std::uint8_t captureAlt, std::uint8_t playbackAlt) {
        setConfiguration(kConfigurationValue);
        setRate(kPlaybackEndpoint, rate);
        setRate(kCaptureEndpoint, rate);
        setInterface(kPlaybackInterface, playbackAlt);
        setInterface(kCaptureInterface, captureAlt);
    }

    struct FrameResult {
        sim::PacketResult outStatus = sim::PacketResult::Ok;
        sim::PacketResult inStatus = sim::PacketResult::Ok;
        std::vector<std::uint8_t> in; // the IN packet's bytes
    };

    // Runs one 1 ms frame: the OUT packet (if given) on 0x03, an IN packet of inRoom bytes (if
    // given) on 0x82.
    FrameResult frame(const std::vector<std::uint8_t>* out, std::optional<std::uint32_t> inRoom) {
        FrameResult r;
        device_.startFrame(frame_);
        if (out != nullptr) {
            r.outStatus = device_.isoOut(kPlaybackEndpoint & 0x7F, out->data(),
                                         static_cast<std::uint32_t>(out->size()));
        }
        if (inRoom) {
            r.in.resize(*inRoom);
            std::uint32_t length = 0xFFFF'FFFF;
            r.inStatus = device_.isoIn(kCaptureEndpoint, r.in.data(), *inRoom, &length);
            r.in.resize(length);
        }
        device_.endFrame(frame_);
        ++frame_;
        return r;
    }

    std::uint64_t now() const { return frame_; }

private:
    VeskaDevice& device_;
    std::uint64_t frame_ = 0;
};

inline std::vector<std::uint8_t> pack(const std::vector<StereoFrame>& frames, std::uint32_t bytesPerSample) {
    std::vector<std::uint8_t> wire(frames.size() * frameBytes(bytesPerSample));
    packFrames(frames.data(), static_cast<std::uint32_t>(frames.size()), bytesPerSample, wire.data());
    return wire;
}

inline std::vector<StereoFrame> unpack(const std::vector<std::uint8_t>& wire, std::uint32_t bytesPerSample) {
    std::vector<StereoFrame> frames(wire.size() / frameBytes(bytesPerSample));
    unpackFrames(wire.data(), static_cast<std::uint32_t>(frames.size()), bytesPerSample, frames.data());
    return frames;
}

} // namespace vdev::test
