// The HID side of the VESKA-2 firmware: the report descriptor of interface 0 and the register file
// behind it, which speaks the register protocol of common/hid_report.h. Output reports arrive in the
// data stage of SET_REPORT (output report, id 0); the answers to transactions and queries wait, in
// order, for the interrupt IN endpoint to take them. Reports travel without the id byte, so every
// offset of common/hid_report.h is one lower here.
//
// What the registers do to the audio is not modelled: the firmware keeps their values.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

namespace vdev {

inline constexpr std::uint32_t kHidReportBytes = 32;    // input and output report, bytes on the wire
inline constexpr std::uint32_t kHidMaxReportBytes = 64; // one full-speed interrupt packet
inline constexpr std::size_t kHidAnswerQueue = 16;      // answers kept; the oldest goes first

// The report descriptor of interface 0: one vendor collection with an input and an output report of
// reportBytes 8-bit fields, no report ids.
std::vector<std::uint8_t> hidReportDescriptor(std::uint32_t reportBytes = kHidReportBytes);

struct HidRegisterWrite {
    std::uint64_t frame; // USB frame the report arrived in
    std::uint8_t reg;
    std::uint8_t value;
};

class HidRegisterFile {
public:
    explicit HidRegisterFile(std::uint32_t reportBytes = kHidReportBytes) : reportBytes_(reportBytes) {}

    // Takes one output report as it came over the wire. False (the request stalls) when its length is
    // not the output report's. A report that carries no known command is kept and changes nothing.
    bool receive(const std::uint8_t* data, std::uint32_t length, std::uint64_t frame);
    // The oldest answer for the interrupt IN endpoint, at most maxLength bytes of it; false when no
    // answer waits.
    bool takeAnswer(std::uint8_t* data, std::uint32_t maxLength, std::uint32_t* length);

    std::optional<std::uint8_t> reg(std::uint8_t number) const { return registers_[number]; }
    const std::vector<HidRegisterWrite>& writes() const { return writes_; }
    const std::vector<std::vector<std::uint8_t>>& reports() const { return reports_; }
    std::uint64_t ignoredReports() const { return ignored_; } // accepted, but no known command
    std::size_t answersWaiting() const { return answers_.size(); }
    std::uint64_t answersDropped() const { return dropped_; }

private:
    // The message's payload length when it is well formed (magic, reserved byte, 1..16 payload bytes).
    std::optional<std::uint32_t> payloadOf(const std::uint8_t* r) const;
    void write(const std::uint8_t* r, std::uint32_t n, std::uint64_t frame);
    void answer(const std::uint8_t* payload, std::uint32_t n);

    const std::uint32_t reportBytes_;
    std::array<std::optional<std::uint8_t>, 256> registers_{};
    std::vector<HidRegisterWrite> writes_;
    std::vector<std::vector<std::uint8_t>> reports_;
    std::deque<std::vector<std::uint8_t>> answers_;
    std::uint8_t sequence_ = 0;
    std::uint64_t ignored_ = 0;
    std::uint64_t dropped_ = 0;
};

} // namespace vdev
