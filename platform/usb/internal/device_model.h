// Platform-internal: the seam between the simulated USB bus (this area) and a simulated device: what the
// bus asks of a device, at the level of the wire. The bus turns URBs into standard setup packets on the
// control endpoint, exchanges isochronous packets once per 1 ms frame and polls interrupt IN endpoints;
// the device answers as its firmware would. All calls come from the bus with its own lock held, one at a
// time; they must not block. Device models (device/, tests) reach it through platform/sim/usb_device.h. Not
// for system code.
#pragma once

#include <cstdint>

namespace platform::usb {

struct SetupPacket {
    std::uint8_t
        bmRequestType; // bit 7: device to host; bits 5-6: 0 standard, 1 class, 2 vendor; bits 0-4 recipient
    std::uint8_t bRequest;
    std::uint16_t wValue;
    std::uint16_t wIndex;
    std::uint16_t wLength;
};

enum class ControlResult {
    Ok,         // data stage (if any) and status stage completed
    Stall,      // the device stalled the request
    NoResponse, // the device did not answer (unplugged or hung)
};

// How an isochronous packet went at the device, as the wire shows it. The bus turns it into the packet
// status of the URB (its own USBD_STATUS values).
enum class PacketResult : std::uint8_t {
    Ok,            // exchanged
    NotResponding, // no answer: the device is gone or the endpoint has stopped working
    Refused,       // the endpoint does not stream now (not the device's, or no alternate setting with it)
};

class DeviceModel {
public:
    virtual ~DeviceModel() = default;

    // A control transfer on endpoint 0. For a device-to-host request the device writes up to
    // setup.wLength bytes into data and sets *actual; for host-to-device data holds setup.wLength bytes
    // and *actual is set to the bytes taken.
    virtual ControlResult control(const SetupPacket& setup, std::uint8_t* data, std::uint32_t* actual) = 0;

    // The bus starts frame `frame` (1 ms each, counted from the device's attach).
    virtual void startFrame(std::uint64_t frame) = 0;
    // Isochronous OUT: the host's packet for the current frame on `endpoint` (without bit 7).
    virtual PacketResult isoOut(std::uint8_t endpoint, const std::uint8_t* data, std::uint32_t length) = 0;
    // Isochronous IN: the device's packet for the current frame on `endpoint` (with bit 7), at most
    // maxLength bytes; *length receives the bytes written.
    virtual PacketResult isoIn(std::uint8_t endpoint, std::uint8_t* data, std::uint32_t maxLength,
                               std::uint32_t* length) = 0;
    // The frame is over: a device counts here what its converters missed (no OUT packet arrived for a
    // frame it had to play) or dropped (captured audio no IN packet took).
    virtual void endFrame(std::uint64_t frame) = 0;

    // Interrupt IN: the bus polls `endpoint` (with bit 7) for its packet of this frame, at most
    // maxLength bytes. True when the device sent one (*length bytes, possibly 0); false when it had
    // nothing to send (NAK): the transfer waits for a later poll. A device without interrupt endpoints
    // never sends.
    virtual bool interruptIn(std::uint8_t endpoint, std::uint8_t* data, std::uint32_t maxLength,
                             std::uint32_t* length) {
        (void)endpoint;
        (void)data;
        (void)maxLength;
        *length = 0;
        return false;
    }

    // False once unplugged: the bus then fails every transfer.
    virtual bool connected() const = 0;
};

} // namespace platform::usb
