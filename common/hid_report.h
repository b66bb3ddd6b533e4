// The VESKA-2's register protocol over its HID interface: the output reports the control panel writes
// and the input reports the device answers with. Offsets are those of the report buffer as the host
// writes and reads it: byte 0 is the report id, 0 because the device numbers no reports. On the wire
// (the data stage of SET_REPORT, an interrupt IN packet) the id byte is not sent, so the device sees
// every offset one lower.
//
// Output report: as long as the device's output report and at least kHidReportMinBytes; every byte
// not listed is 0.
//   0       report id 0
//   1..5    message: 0x12 (bit 6 set: a read request), 0x34, register, 0x00, payload length n
//   6..     the n payload bytes (a register write: n = 1, the value)
//   22      command: 0x80 write, 0x81 transaction (answered), 0x01 query (answered)
//   23..27  the extra bytes of a transaction or a query
// A reset report is all zeros but for 0x80 at offset 2; it drops the answers not yet read.
//
// Input report (an answer to a transaction or a query, in order):
//   0       report id 0
//   1       the answer's sequence number (the device counts its answers, modulo 256)
//   2       bit 7: done; bits 0-4: the payload length of the answer
//   3..     the payload: a read request's register values, from its register on
#pragma once

#include <cstdint>

namespace hidreg {

inline constexpr std::uint32_t kReportIdAt = 0;
inline constexpr std::uint32_t kMessageAt = 1; // message byte i lies at kMessageAt + i
inline constexpr std::uint32_t kMagic0At = 1, kMagic1At = 2, kRegisterAt = 3, kReservedAt = 4, kLengthAt = 5,
                               kPayloadAt = 6;
inline constexpr std::uint32_t kCommandAt = 22;
inline constexpr std::uint32_t kExtraAt = 23; // five extra bytes, 23..27
inline constexpr std::uint32_t kExtraBytes = 5;
inline constexpr std::uint32_t kResetAt = 2;

inline constexpr std::uint32_t kReportMinBytes = 32; // what the panel's buffers hold at least
inline constexpr std::uint32_t kMessageBytes = 6;    // a register write's message
inline constexpr std::uint32_t kMaxPayload = kCommandAt - kPayloadAt; // payload bytes before the command

inline constexpr std::uint8_t kMagic0 = 0x12, kMagic1 = 0x34;
inline constexpr std::uint8_t kReadRequestBit = 0x40; // in message byte 0
inline constexpr std::uint8_t kCommandWrite = 0x80;
inline constexpr std::uint8_t kCommandTransaction = 0x81;
inline constexpr std::uint8_t kCommandQuery = 0x01;
inline constexpr std::uint8_t kResetMarker = 0x80;

// Input report.
inline constexpr std::uint32_t kAnswerSequenceAt = 1, kAnswerStateAt = 2, kAnswerPayloadAt = 3;
inline constexpr std::uint8_t kAnswerDone = 0x80;
inline constexpr std::uint8_t kAnswerLengthMask = 0x1F;

} // namespace hidreg

// The registers the control panel writes.
inline constexpr std::uint8_t HID_REG_STRIP0_LEFT = 0x07;
inline constexpr std::uint8_t HID_REG_STRIP0_RIGHT = 0x09;
inline constexpr std::uint8_t HID_REG_INIT = 0x1A;
inline constexpr std::uint8_t HID_REG_STRIP1_LEFT = 0x1C;
inline constexpr std::uint8_t HID_REG_STRIP1_RIGHT = 0x1E;
inline constexpr std::uint8_t HID_REG_STRIP1_MUTE = 0x2A;
inline constexpr std::uint8_t HID_REG_SYNC_DONE = 0x2C;
