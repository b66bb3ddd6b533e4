// The HID side of the VESKA-2 firmware: the report descriptor of interface 0 and the register file
// that the control panel writes through output reports.
//
// Output report (32 bytes, no report ids; offsets within the report):
//   0: 0x12, 1: 0x34, 2: register, 3: 0x00, 4: payload length n (1), 5: value, ..., 21: command,
//   all other bytes 0. Command 0x80 writes the register. The host's write buffer leads with the
//   report id byte 0, so the message is seen there at offsets 1.. and the command at 22; both
//   framings are taken (with the id byte: 33 bytes or fewer, leading 0).
// Registers the panel writes: 0x07/0x09 strip 0 left/right, 0x2A strip 1 mute, 0x1C/0x1E strip 1
// left/right, 0x2C sync done, 0x1A init.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace vdev {

inline constexpr std::uint32_t kHidReportBytes = 32; // input and output report length
inline constexpr std::uint8_t kHidCommandWrite = 0x80;

// The report descriptor of interface 0.
const std::vector<std::uint8_t>& hidReportDescriptor();

struct HidRegisterWrite {
    std::uint64_t frame; // USB frame the report arrived in
    std::uint8_t reg;
    std::uint8_t value;
};

class HidRegisterFile {
public:
    // Takes one output report as the host wrote it. False when its length fits neither framing;
    // a report of the right size that carries no register write is kept but changes nothing.
    bool receive(const std::uint8_t* data, std::uint32_t length, std::uint64_t frame);

    std::optional<std::uint8_t> reg(std::uint8_t number) const { return registers_[number]; }
    const std::vector<HidRegisterWrite>& writes() const { return writes_; }
    const std::vector<std::vector<std::uint8_t>>& reports() const { return reports_; }
    std::uint64_t ignoredReports() const { return ignored_; } // accepted, but not a register write

private:
    std::array<std::optional<std::uint8_t>, 256> registers_{};
    std::vector<HidRegisterWrite> writes_;
    std::vector<std::vector<std::uint8_t>> reports_;
    std::uint64_t ignored_ = 0;
};

} // namespace vdev
