// The VESKA-2's descriptors: identity, the one configuration (HID on interface 0, audio control on
// 1, capture on 2, playback on 3, alternates 0 idle / 1 16-bit / 2 24-bit), string descriptors and
// the HID report descriptor, built from the tables in veska_descriptors.cpp. A DescriptorLayout
// selects the shipping layout (its defaults) or one of the malformed variants fault tests need.
#pragma once

#include "device/hid_panel.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace vdev {

inline constexpr std::uint16_t kVendorId = 0x9E61;
inline constexpr std::uint16_t kProductId = 0x0005;
inline constexpr std::uint8_t kConfigurationValue = 1;

inline constexpr std::uint8_t kHidInterface = 0;
inline constexpr std::uint8_t kControlInterface = 1;
inline constexpr std::uint8_t kCaptureInterface = 2;
inline constexpr std::uint8_t kPlaybackInterface = 3;

inline constexpr std::uint8_t kHidEndpoint = 0x81;      // interrupt IN
inline constexpr std::uint8_t kCaptureEndpoint = 0x82;  // isochronous IN
inline constexpr std::uint8_t kPlaybackEndpoint = 0x03; // isochronous OUT

struct DescriptorLayout {
    std::uint16_t vendorId = kVendorId; // another device with the same firmware names other ids
    std::uint16_t productId = kProductId;
    bool hidInterface = true; // false: the 3-interface layout (interfaces 1..3, bNumInterfaces 3)
    std::uint32_t hidReportBytes = kHidReportBytes; // input and output report on the wire, 22..64 bytes
    bool captureAlt2 = true;                        // false: interface 2 lacks alternate 2
    // wMaxPacketSize of the streaming endpoints, bytes per 1 ms packet.
    std::uint16_t captureMaxPacket16 = 392;  // 98 frames x 4 bytes
    std::uint16_t captureMaxPacket24 = 300;  // 50 frames x 6 bytes: 96 kHz capture needs alternate 1
    std::uint16_t playbackMaxPacket16 = 388; // 97 frames x 4 bytes
    std::uint16_t playbackMaxPacket24 = 582; // 97 frames x 6 bytes
    // Above 0: a vendor interface after the audio function whose alternate 0 holds this many bulk
    // endpoints (a device with more pipes than a driver may track).
    std::uint32_t vendorEndpoints = 0;
    // Replaces the configuration's wTotalLength field (a corrupt length such as 4); the bytes
    // themselves stay complete.
    std::optional<std::uint16_t> totalLengthField;
    // Sampling frequencies listed in the Type I format descriptors, Hz.
    std::vector<std::uint32_t> rates = {44100, 48000, 96000};
};

struct EndpointInfo {
    std::uint8_t address;
    std::uint8_t attributes;
    std::uint16_t maxPacket; // bytes
};

struct AlternateInfo {
    std::uint8_t interface;
    std::uint8_t alternate;
    std::uint8_t interfaceClass;
    std::uint8_t bytesPerSample; // audio streaming alternates with an endpoint: 2 or 3; else 0
    std::vector<EndpointInfo> endpoints;
};

// The bytes the device answers GET_DESCRIPTOR with, and the same layout as records the firmware
// consults for SET_INTERFACE and its endpoints.
struct DescriptorSet {
    std::vector<std::uint8_t> device;
    std::vector<std::uint8_t> configuration;
    std::vector<std::vector<std::uint8_t>> strings; // [0]: language ids
    std::vector<std::uint8_t> hid;                  // HID class descriptor; empty without HID
    std::vector<std::uint8_t> hidReport;            // empty without HID
    std::uint8_t numInterfaces = 0;
    std::vector<AlternateInfo> alternates; // every interface alternate, in descriptor order

    const AlternateInfo* find(std::uint8_t interface, std::uint8_t alternate) const;
    // The endpoint with this address in any alternate of the configuration, or null.
    const EndpointInfo* anyEndpoint(std::uint8_t address) const;
    bool hasInterface(std::uint8_t interface) const { return find(interface, 0) != nullptr; }
};

DescriptorSet buildVeskaDescriptors(const DescriptorLayout& layout);

} // namespace vdev
