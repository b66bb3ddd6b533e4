/*
 * Sorts every output report of the right length into a reset, a register write, a transaction, a
 * query or an ignored report. receive decodes the message and picks the case, write updates the
 * register values and their log, and answer builds a reply that takeAnswer later hands out from
 * the front of the same queue. The report descriptor is built independently of that state, but its
 * report size has to equal the register file's, since receive refuses other lengths.
 */
#include "device/hid_panel.h"

#include "common/hid_report.h"

#include <algorithm>

namespace vdev {
namespace {

// The id byte the host's buffers lead with is not on the wire.
constexpr std::uint32_t kIdBytes = 1;
// hostOffset must be at least 1: offset 1 becomes index 0, while 0 would wrap to a huge unsigned
// index.
constexpr std::uint32_t wire(std::uint32_t hostOffset) {
    return hostOffset - kIdBytes;
}

} // namespace

std::vector<std::uint8_t> hidReportDescriptor(std::uint32_t reportBytes) {
    // The Report Count items below carry one data byte, so reportBytes has to fit in 8 bits; 32
    // becomes 0x20.
    const auto count = static_cast<std::uint8_t>(reportBytes);
    return {
        0x06, 0x00,  0xFF, // Usage Page (vendor 0xFF00)
        0x09, 0x01,        // Usage (1: panel)
        0xA1, 0x01,        // Collection (Application)
        0x15, 0x00,        //   Logical Minimum (0)
        0x26, 0xFF,  0x00, //   Logical Maximum (255)
        0x75, 0x08,        //   Report Size (8 bits)
        0x95, count,       //   Report Count
        0x09, 0x02,        //   Usage (2: answer)
        0x81, 0x02,        //   Input (Data, Variable, Absolute)
        0x95, count,       //   Report Count
        0x09, 0x03,        //   Usage (3: register message)
        0x91, 0x02,        //   Output (Data, Variable, Absolute)
        0xC0,              // End Collection
    };
}

std::optional<std::uint32_t> HidRegisterFile::payloadOf(const std::uint8_t* r) const {
    using namespace hidreg;
    // The first magic byte doubles as the read flag, so that bit is masked out to let reads and
    // writes pass the same check.
    const std::uint8_t first = r[wire(kMagic0At)] & static_cast<std::uint8_t>(~kReadRequestBit);
    const std::uint32_t n = r[wire(kLengthAt)];
    std::optional<std::uint32_t> payload;
    if (first == kMagic0 && r[wire(kMagic1At)] == kMagic1 && r[wire(kReservedAt)] == 0 && n >= 1 &&
        n <= kMaxPayload)
        payload = n;
    return payload;
}

void HidRegisterFile::write(const std::uint8_t* r, std::uint32_t n, std::uint64_t frame) {
    const std::uint8_t first = r[wire(hidreg::kRegisterAt)];
    for (std::uint32_t i = 0; i < n; ++i) {
        // The register number wraps at 8 bits: two bytes starting at 0xFF go to registers 0xFF and
        // 0x00, so the index stays inside the 256 entries.
        const auto reg = static_cast<std::uint8_t>(first + i);
        const std::uint8_t value = r[wire(hidreg::kPayloadAt) + i];
        registers_[reg] = value;
        writes_.push_back({frame, reg, value});
    }
}

void HidRegisterFile::answer(const std::uint8_t* payload, std::uint32_t n) {
    using namespace hidreg;
    std::vector<std::uint8_t> a(reportBytes_, 0);
    // The length shares a byte with the done flag and the payload must fit behind the answer's
    // header, so n is clamped before it is either stored or used for the copy.
    n = std::min({n, static_cast<std::uint32_t>(kAnswerLengthMask), reportBytes_ - wire(kAnswerPayloadAt)});
    // The number advances for answers that are later dropped too, so a drop leaves a gap in the
    // sequence; after 255 comes 0.
    a[wire(kAnswerSequenceAt)] = sequence_++;
    a[wire(kAnswerStateAt)] = static_cast<std::uint8_t>(kAnswerDone | n);
    if (payload != nullptr)
        std::copy(payload, payload + n, a.begin() + wire(kAnswerPayloadAt));
    if (answers_.size() == kHidAnswerQueue) {
        answers_.pop_front();
        ++dropped_;
    }
    answers_.push_back(std::move(a));
}

bool HidRegisterFile::receive(const std::uint8_t* data, std::uint32_t length, std::uint64_t frame) {
    using namespace hidreg;
    if (data == nullptr || length != reportBytes_)
        return false;
    reports_.emplace_back(data, data + length);
    const std::uint8_t* r = data;
    // A reset needs zeros from the marker to the end of the report. It discards waiting answers
    // only; registers, the sequence number and the counters keep their values.
    const bool reset = r[wire(kMagic0At)] == 0 && r[wire(kResetAt)] == kResetMarker &&
                       std::all_of(r + wire(kResetAt) + 1, r + length, [](std::uint8_t b) { return b == 0; });
    const std::optional<std::uint32_t> n = payloadOf(r);
    const bool read = (r[wire(kMagic0At)] & kReadRequestBit) != 0;
    const std::uint8_t command = r[wire(kCommandAt)];
    if (reset) {
        answers_.clear();
    } else if (command == kCommandWrite && n && !read) {
        write(r, *n, frame);
    } else if (command == kCommandTransaction && n) {
        std::vector<std::uint8_t> values;
        if (read) {
            // Registers that were never written read as 0.
            for (std::uint32_t i = 0; i < *n; ++i)
                values.push_back(registers_[static_cast<std::uint8_t>(r[wire(kRegisterAt)] + i)].value_or(0));
        } else {
            write(r, *n, frame);
        }
        // A write transaction is acknowledged by an answer with no payload.
        answer(read ? values.data() : nullptr, read ? *n : 0);
    } else if (command == kCommandQuery) {
        answer(nullptr, 0);
    } else {
        // Malformed writes and transactions end here too, as does a plain write with the read bit
        // set.
        ++ignored_;
    }
    return true;
}

bool HidRegisterFile::takeAnswer(std::uint8_t* data, std::uint32_t maxLength, std::uint32_t* length) {
    *length = 0;
    if (answers_.empty())
        return false;
    const std::vector<std::uint8_t>& a = answers_.front();
    *length = std::min(maxLength, static_cast<std::uint32_t>(a.size()));
    // When maxLength is shorter than the answer, the rest is lost, because the whole entry is
    // popped.
    std::copy(a.begin(), a.begin() + *length, data);
    answers_.pop_front();
    return true;
}

} // namespace vdev
