#include "device/hid_panel.h"

namespace vdev {
namespace {

// Offsets within the report (without the report id byte).
constexpr std::uint32_t kMagic0At = 0, kMagic1At = 1, kRegisterAt = 2, kReservedAt = 3, kLengthAt = 4,
                        kPayloadAt = 5, kCommandAt = 21;
constexpr std::uint8_t kMagic0 = 0x12, kMagic1 = 0x34;
constexpr std::uint32_t kMinReportBytes = kCommandAt + 1; // a host may send a shorter report

} // namespace

const std::vector<std::uint8_t>& hidReportDescriptor() {
    static const std::vector<std::uint8_t> descriptor = {
        0x06, 0x00,
        0xFF,       // Usage Page (vendor 0xFF00)
        0x09, 0x01, // Usage (1: panel)
        0xA1, 0x01, // Collection (Application)
        0x15, 0x00, //   Logical Minimum (0)
        0x26, 0xFF,
        0x00,                  //   Logical Maximum (255)
        0x75, 0x08,            //   Report Size (8 bits)
        0x95, kHidReportBytes, //   Report Count (32)
        0x09, 0x02,            //   Usage (2: status)
        0x81, 0x02,            //   Input (Data, Variable, Absolute)
        0x95, kHidReportBytes, //   Report Count (32)
        0x09, 0x03,            //   Usage (3: register message)
        0x91, 0x02,            //   Output (Data, Variable, Absolute)
        0xC0,                  // End Collection
    };
    return descriptor;
}

bool HidRegisterFile::receive(const std::uint8_t* data, std::uint32_t length, std::uint64_t frame) {
    bool accepted = false;
    // A leading 0 is the report id byte of a device without report ids; a message starts with 0x12.
    const std::uint32_t skip = (length > 0 && data[0] == 0) ? 1 : 0;
    const std::uint32_t bytes = length - skip;
    if (length > 0 && bytes >= kMinReportBytes && bytes <= kHidReportBytes) {
        accepted = true;
        const std::uint8_t* r = data + skip;
        reports_.emplace_back(data, data + length);
        const bool write = r[kMagic0At] == kMagic0 && r[kMagic1At] == kMagic1 && r[kReservedAt] == 0 &&
                           r[kLengthAt] == 1 && r[kCommandAt] == kHidCommandWrite;
        if (write) {
            registers_[r[kRegisterAt]] = r[kPayloadAt];
            writes_.push_back({frame, r[kRegisterAt], r[kPayloadAt]});
        } else {
            ++ignored_;
        }
    }
    return accepted;
}

} // namespace vdev
