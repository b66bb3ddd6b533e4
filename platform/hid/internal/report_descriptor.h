// Platform-internal: the HID class driver's reading of a report descriptor (HID 1.11 section 6.2.2).
// Not for system code.
//
// Short items are read with their global state (usage page, logical range, report size, count and id,
// push and pop) and local usages; long items are skipped. The first top-level application collection
// names the collection's usage page and usage; main items inside any collection add their fields to the
// report of their type and id. Report lengths are those of the longest report of each type, in bytes,
// plus the report id byte (sent as 0 when the descriptor names no ids).
#pragma once

#include "platform/hid/hidclass.h"

#include <cstdint>

namespace platform::hid {

inline constexpr std::uint32_t kMaxReportBytes = 4096; // a longer report is refused

// False for a descriptor that cannot be read: a truncated item, an End Collection without its
// Collection (or a Collection left open), a Pop without a Push, a report longer than kMaxReportBytes,
// or no top-level collection at all.
// *reportIds tells whether the descriptor numbers its reports (else every report travels without its
// id byte).
bool ParseReportDescriptor(const std::uint8_t* descriptor, std::uint32_t length,
                           HID_PREPARSED_COLLECTION* caps, bool* reportIds);

} // namespace platform::hid
