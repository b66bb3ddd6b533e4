/*
 * Builds the descriptor bytes of a small USB audio device with a HID interface and plays that
 * device towards the simulated bus. Control requests are answered from the stored descriptors or
 * the configured class answer, after a possible silence or stall. Per-frame traffic depends on
 * startFrame being called first, since the frame number it stores stamps the packets and polls
 * that follow. What arrives is appended to public records that the tests read, while the public
 * settings steer the answers.
 */
#include "tests/platform_usb/fake_device.h"

#include <algorithm>
#include <cstring>

namespace usbtest {

namespace {

// Descriptors belong to the interface descriptor before them, so the calls have to follow the
// order in which the device lists its parts.
void Interface(std::vector<std::uint8_t>& out, std::uint8_t number, std::uint8_t alt, std::uint8_t endpoints,
               std::uint8_t cls, std::uint8_t subclass) {
    out.insert(out.end(), {9, 4, number, alt, endpoints, cls, subclass, 0, 0});
}

// Audio Class 1 isochronous endpoints are 9 bytes long (bRefresh, bSynchAddress).
void IsoEndpoint(std::vector<std::uint8_t>& out, std::uint8_t address, std::uint16_t maxPacket) {
    // wMaxPacketSize is stored low byte first: 392 is 0x0188 and becomes 0x88, 0x01.
    out.insert(out.end(), {9, 5, address, 0x05, static_cast<std::uint8_t>(maxPacket),
                           static_cast<std::uint8_t>(maxPacket >> 8), 1, 0, 0});
    out.insert(out.end(), {7, 0x25, 1, 1, 0, 0, 0}); // class-specific endpoint descriptor
}

// Alternate 0 has no endpoint and so takes no bandwidth; alternates 1 and 2 share one endpoint
// address and differ in packet size and sample format.
void StreamingInterface(std::vector<std::uint8_t>& out, std::uint8_t number, std::uint8_t endpoint,
                        std::uint16_t alt1Packet, std::uint16_t alt2Packet) {
    Interface(out, number, 0, 0, 1, 2);
    for (std::uint8_t alt = 1; alt <= 2; ++alt) {
        Interface(out, number, alt, 1, 1, 2);
        out.insert(out.end(), {7, 0x24, 1, 1, 1, 1, 0}); // AS_GENERAL
        // Both formats are two-channel at the single rate 0x00BB80, which is 48000. Alternate 1
        // has 16-bit samples in 2 bytes, alternate 2 has 24-bit samples in 3.
        out.insert(out.end(),
                   {11, 0x24, 2, 1, 2, alt == 1 ? std::uint8_t{2} : std::uint8_t{3},
                    alt == 1 ? std::uint8_t{16} : std::uint8_t{24}, 1, 0x80, 0xBB, 0x00}); // FORMAT_TYPE
        IsoEndpoint(out, endpoint, alt == 1 ? alt1Packet : alt2Packet);
    }
}

} // namespace

std::vector<std::uint8_t> DeviceDescriptor() {
    return {18, 1, 0x10, 0x01, 0, 0, 0, 64, 0x61, 0x9E, 0x05, 0x00, 0x00, 0x01, 1, 2, 0, 1};
}

std::vector<std::uint8_t> ConfigurationDescriptor() {
    // The total length in bytes 2 and 3 stays zero until everything is appended. The 4 is the
    // number of interfaces and must match those added below.
    std::vector<std::uint8_t> out{9, 2, 0, 0, 4, 1, 0, 0x80, 50};
    Interface(out, 0, 0, 1, 3, 0);
    out.insert(out.end(), {9, 0x21, 0x11, 0x01, 0, 1, 0x22, 30, 0}); // HID descriptor
    out.insert(out.end(), {7, 5, 0x81, 0x03, 8, 0, 10});             // interrupt IN
    Interface(out, 1, 0, 0, 1, 1);
    out.insert(out.end(), {9, 0x24, 1, 0, 1, 9, 0, 2, 2}); // AC header
    StreamingInterface(out, 2, 0x82, 392, 300);
    StreamingInterface(out, 3, 0x03, 388, 576);
    // Has to come last, as it stores the final size: 242 bytes give 0xF2 and 0x00.
    out[2] = static_cast<std::uint8_t>(out.size());
    out[3] = static_cast<std::uint8_t>(out.size() >> 8);
    return out;
}

FakeDevice::FakeDevice() = default;

sim::ControlResult FakeDevice::control(const sim::SetupPacket& setup, std::uint8_t* data,
                                       std::uint32_t* actual) {
    // Recorded before any failure is decided, so a test can see that a stalled or unanswered
    // request did arrive.
    setups.push_back(setup);
    *actual = 0;
    if (silent)
        return sim::ControlResult::NoResponse;
    // Compares the request number alone, so a standard and a class request with the same number
    // both stall.
    if (setup.bRequest == stallRequest)
        return sim::ControlResult::Stall;
    const bool in = (setup.bmRequestType & 0x80) != 0;
    const bool standard = (setup.bmRequestType & 0x60) == 0;
    const std::vector<std::uint8_t>* answer = nullptr;
    if (standard && setup.bRequest == 6) {
        const std::uint8_t type = static_cast<std::uint8_t>(setup.wValue >> 8);
        if (type == 1)
            answer = &device;
        else if (type == 2)
            answer = &configuration;
        else
            return sim::ControlResult::Stall;
    } else if (in) {
        // Reached by each IN request other than GET_DESCRIPTOR, whether standard or class.
        answer = &classAnswer;
    } else {
        *actual = setup.wLength; // OUT: every byte taken
    }
    // The answer is cut to wLength, and a shorter answer is a short transfer: two bytes for a
    // request of three set actual to 2.
    if (answer != nullptr) {
        *actual = static_cast<std::uint32_t>(std::min<std::size_t>(answer->size(), setup.wLength));
        std::memcpy(data, answer->data(), *actual);
    }
    return sim::ControlResult::Ok;
}

void FakeDevice::startFrame(std::uint64_t frame) {
    frame_ = frame;
    lastFrame = frame;
    framesStarted++;
}

sim::PacketResult FakeDevice::isoOut(std::uint8_t endpoint, const std::uint8_t* data, std::uint32_t length) {
    outPackets.push_back({frame_, endpoint, std::vector<std::uint8_t>(data, data + length)});
    return isoResult;
}

sim::PacketResult FakeDevice::isoIn(std::uint8_t, std::uint8_t* data, std::uint32_t maxLength,
                                    std::uint32_t* length) {
    *length = std::min(maxLength, inPacketBytes);
    // The pattern is the low byte of the frame number, so frame 0x0123 fills its packet with 0x23.
    std::memset(data, static_cast<int>(frame_ & 0xFF), *length);
    inFrames.push_back(frame_);
    return isoResult;
}

void FakeDevice::endFrame(std::uint64_t) {
    framesEnded++;
}

bool FakeDevice::interruptIn(std::uint8_t, std::uint8_t* data, std::uint32_t maxLength,
                             std::uint32_t* length) {
    // Polls are recorded even when the answer is a NAK, which lets tests check the polling
    // interval.
    interruptPolls.push_back(frame_);
    *length = 0;
    if (interruptPackets.empty())
        return false;
    // The packet is moved out before pop_front destroys its slot in the queue.
    const std::vector<std::uint8_t> packet = std::move(interruptPackets.front());
    interruptPackets.pop_front();
    *length = std::min<std::uint32_t>(maxLength, static_cast<std::uint32_t>(packet.size()));
    // An empty queued packet is sent as a zero-length packet: the result is true with length 0,
    // unlike the NAK above. A packet longer than maxLength is cut, and the rest is dropped.
    if (*length > 0)
        std::memcpy(data, packet.data(), *length);
    return true;
}

} // namespace usbtest
