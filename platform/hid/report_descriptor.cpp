// Reading a HID report descriptor into the collection's preparsed data (internal/report_descriptor.h).
#include "platform/hid/internal/report_descriptor.h"

#include <algorithm>
#include <map>
#include <utility>
#include <vector>

namespace platform::hid {
namespace {

// Item prefix: bits 0-1 size (0, 1, 2 or 4 bytes), bits 2-3 type, bits 4-7 tag.
enum ItemType : std::uint8_t { kMain = 0, kGlobal = 1, kLocal = 2 };
// This exact prefix must be tested before the bit fields are split, because a long item keeps its
// data length in its second byte and not in bits 0-1.
constexpr std::uint8_t kLongItem = 0xFE;

// Main tags.
constexpr std::uint8_t kInput = 0x8, kOutput = 0x9, kCollection = 0xA, kFeature = 0xB, kEndCollection = 0xC;
constexpr std::uint32_t kApplication = 1;
constexpr std::uint32_t kConstant = 0x1; // data bit 0 of a main item
// Global tags.
constexpr std::uint8_t kUsagePage = 0x0, kLogicalMinimum = 0x1, kLogicalMaximum = 0x2, kReportSize = 0x7,
                       kReportId = 0x8, kReportCount = 0x9, kPush = 0xA, kPop = 0xB;
// Local tags.
constexpr std::uint8_t kUsage = 0x0;

// Global state carries over from one main item to the next until an item replaces it. Push and Pop
// copy the struct whole, so a Pop also brings back the earlier report id.
struct Globals {
    std::uint32_t usagePage = 0;
    std::int64_t logicalMinimum = 0;
    std::int64_t logicalMaximum = 0;
    std::uint32_t reportSize = 0;  // bits per field
    std::uint32_t reportCount = 0; // fields
    std::uint32_t reportId = 0;
};

// The values index counts, longest and lengths in ParseReportDescriptor, so those tables must keep
// this order.
enum Report { kInputReport = 0, kOutputReport = 1, kFeatureReport = 2, kReports = 3 };

// Pointers into the caller's HID_PREPARSED_COLLECTION, one set per report type, so one piece of
// code can count all three types.
struct Counts {
    USHORT* buttons;
    USHORT* values;
    USHORT* indices;
};

// Flips the sign bit, then subtracts its weight: the one-byte 0xFF becomes 0x7F - 0x80 = -1, and
// 0x7F becomes 0xFF - 0x80 = 127. Size 0 returns early because the shift count would otherwise be
// negative.
std::int64_t SignExtend(std::uint32_t value, std::uint32_t size) {
    if (size == 0)
        return 0;
    const std::uint64_t sign = std::uint64_t{1} << (8 * size - 1);
    return static_cast<std::int64_t>(value ^ sign) - static_cast<std::int64_t>(sign);
}

// Saturates instead of wrapping, so 0x10002 is stored as 0xFFFF and not as 2.
USHORT Clamp16(std::uint64_t v) {
    return static_cast<USHORT>(std::min<std::uint64_t>(v, 0xFFFF));
}

} // namespace

// One pass over the items gathers bits per report and counts per type; the lengths are worked out
// afterwards. caps is reset first and filled on the way, so after false it can hold partial
// results.
bool ParseReportDescriptor(const std::uint8_t* d, std::uint32_t length, HID_PREPARSED_COLLECTION* caps,
                           bool* reportIds) {
    *caps = HID_PREPARSED_COLLECTION{};
    *reportIds = false;
    caps->Magic = kHidPreparsedMagic;
    const Counts counts[kReports] = {
        {&caps->NumberInputButtonCaps, &caps->NumberInputValueCaps, &caps->NumberInputDataIndices},
        {&caps->NumberOutputButtonCaps, &caps->NumberOutputValueCaps, &caps->NumberOutputDataIndices},
        {&caps->NumberFeatureButtonCaps, &caps->NumberFeatureValueCaps, &caps->NumberFeatureDataIndices},
    };
    Globals g;
    std::vector<Globals> pushed;
    std::vector<std::uint32_t> usages; // local usages of the next main item, page in the high half
    std::map<std::pair<int, std::uint32_t>, std::uint64_t> bits; // (report type, id) -> bits
    std::uint32_t depth = 0;
    std::uint32_t collections = 0;
    bool topLevel = false;
    bool ok = d != nullptr || length == 0;

    for (std::uint32_t i = 0; ok && i < length;) {
        const std::uint8_t prefix = d[i];
        if (prefix == kLongItem) {
            // The first test keeps the read of the length byte inside the buffer; the item is
            // three bytes plus its data.
            ok = i + 2 < length && i + 3 + d[i + 1] <= length;
            i += ok ? 3 + d[i + 1] : 0;
            continue;
        }
        // Size code 3 means four bytes. For example, prefix 0x75 splits into size 1, type 1
        // (global) and tag 7 (report size).
        const std::uint32_t size = (prefix & 3) == 3 ? 4 : prefix & 3;
        if (i + 1 + size > length) {
            ok = false;
            break;
        }
        std::uint32_t value = 0;
        for (std::uint32_t k = 0; k < size; ++k)
            value |= static_cast<std::uint32_t>(d[i + 1 + k]) << (8 * k);
        const std::int64_t signedValue = SignExtend(value, size);
        const auto type = static_cast<ItemType>((prefix >> 2) & 3);
        const std::uint8_t tag = prefix >> 4;
        i += 1 + size;

        if (type == kMain) {
            if (tag == kInput || tag == kOutput || tag == kFeature) {
                const int report =
                    tag == kInput ? kInputReport : (tag == kOutput ? kOutputReport : kFeatureReport);
                bits[{report, g.reportId}] += static_cast<std::uint64_t>(g.reportSize) * g.reportCount;
                // Constant fields are padding: their bits lengthen the report, but they are not
                // counted. Five 1-bit buttons and 3 constant bits give 8 bits, one button cap and
                // five data indices.
                if ((value & kConstant) == 0) {
                    const bool button = g.reportSize == 1 && g.logicalMaximum == 1;
                    ++*(button ? counts[report].buttons : counts[report].values);
                    *counts[report].indices = Clamp16(*counts[report].indices + std::uint64_t{g.reportCount});
                }
            } else if (tag == kCollection) {
                if (depth == 0 && !topLevel && value == kApplication) {
                    topLevel = true;
                    const std::uint32_t usage = usages.empty() ? g.usagePage << 16 : usages.back();
                    caps->UsagePage = static_cast<USHORT>(usage >> 16);
                    caps->Usage = static_cast<USHORT>(usage);
                }
                ++depth;
                ++collections;
            } else if (tag == kEndCollection) {
                // depth is unsigned, so it is lowered only when a collection is open.
                ok = depth > 0;
                depth -= ok ? 1 : 0;
            }
            // Local usages last for one main item, whichever it is; the global state stays.
            usages.clear();
        } else if (type == kGlobal) {
            switch (tag) {
            case kUsagePage:
                g.usagePage = value & 0xFFFF;
                break;
            case kLogicalMinimum:
                g.logicalMinimum = signedValue;
                break;
            case kLogicalMaximum:
                // Read without sign when the minimum is not negative (0xFF after a minimum of 0 is 255).
                g.logicalMaximum = g.logicalMinimum >= 0 ? static_cast<std::int64_t>(value) : signedValue;
                break;
            case kReportSize:
                g.reportSize = value;
                break;
            case kReportId:
                // Id 0 is refused, as it stands for reports without a number, and an id must fit
                // its one byte.
                ok = value != 0 && value <= 0xFF;
                g.reportId = value;
                *reportIds = true;
                break;
            case kReportCount:
                g.reportCount = value;
                break;
            case kPush:
                pushed.push_back(g);
                break;
            case kPop:
                ok = !pushed.empty();
                if (ok) {
                    g = pushed.back();
                    pushed.pop_back();
                }
                break;
            default:
                break;
            }
        } else if (type == kLocal && tag == kUsage) {
            usages.push_back(size == 4 ? value : (g.usagePage << 16) | (value & 0xFFFF));
        }
    }
    ok = ok && depth == 0 && topLevel;

    // Reports with different ids travel separately, so the longest counts, not the sum: 24 bits
    // under id 1 and 60 under id 2 give 8 bytes plus the id, 9.
    std::uint64_t longest[kReports] = {};
    for (const auto& [key, n] : bits)
        longest[key.first] = std::max(longest[key.first], n);
    USHORT* lengths[kReports] = {&caps->InputReportByteLength, &caps->OutputReportByteLength,
                                 &caps->FeatureReportByteLength};
    for (int r = 0; ok && r < kReports; ++r) {
        // A type without any bits keeps length 0, with no id byte added, which StartInput takes as
        // having no input reports.
        const std::uint64_t bytes = longest[r] == 0 ? 0 : (longest[r] + 7) / 8 + 1; // with the id byte
        ok = bytes <= kMaxReportBytes;
        *lengths[r] = static_cast<USHORT>(bytes);
    }
    caps->NumberLinkCollectionNodes = Clamp16(collections);
    return ok;
}

} // namespace platform::hid
