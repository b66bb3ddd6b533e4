// Reading a bus capture back in tests: the pcap file's records with the usbmon header's fields
// (platform/usb/internal/usbmon_capture.h gives the layout), little-endian throughout.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace veska::test {

// Bytes are least significant first: 78 56 34 12 reads as 0x12345678. The top byte is widened
// before the shift because a value of 0x80 or more would not fit a signed int at bit 24. Nothing
// checks the range, so at + 3 must lie inside b.
inline std::uint32_t U32(const std::vector<std::uint8_t>& b, std::size_t at) {
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}
inline std::int32_t S32(const std::vector<std::uint8_t>& b, std::size_t at) {
    return static_cast<std::int32_t>(U32(b, at));
}
// The high word is widened first, since a 32-bit value cannot be shifted by 32.
inline std::uint64_t U64(const std::vector<std::uint8_t>& b, std::size_t at) {
    return U32(b, at) | (static_cast<std::uint64_t>(U32(b, at + 4)) << 32);
}

// The accessors index bytes at fixed offsets, so they hold only for a record of at least 64 bytes.
struct UsbmonRecord {
    std::uint32_t tsSec, tsUsec, caplen, len;
    std::vector<std::uint8_t> bytes; // the usbmon header and what follows

    std::uint64_t id() const { return U64(bytes, 0); }
    char type() const { return static_cast<char>(bytes[8]); }
    int xferType() const { return bytes[9]; }
    int epnum() const { return bytes[10]; }
    int devnum() const { return bytes[11]; }
    int busnum() const { return bytes[12] | (bytes[13] << 8); }
    int flagSetup() const { return bytes[14]; }
    int flagData() const { return bytes[15]; }
    std::uint64_t sec() const { return U64(bytes, 16); }
    std::int32_t usec() const { return S32(bytes, 24); }
    std::int32_t status() const { return S32(bytes, 28); }
    std::uint32_t length() const { return U32(bytes, 32); }
    std::uint32_t lenCap() const { return U32(bytes, 36); }
    std::int32_t errorCount() const { return S32(bytes, 40); }
    std::int32_t numdesc() const { return S32(bytes, 44); }
    std::int32_t interval() const { return S32(bytes, 48); }
    std::int32_t startFrame() const { return S32(bytes, 52); }
    std::uint32_t xferFlags() const { return U32(bytes, 56); }
    std::uint32_t ndesc() const { return U32(bytes, 60); }
    // These eight bytes are the ones errorCount() and numdesc() read, so only one of the two views
    // is meaningful for a given record.
    std::vector<std::uint8_t> setup() const { return {bytes.begin() + 40, bytes.begin() + 48}; }
    // Isochronous descriptor i: status, offset, length.
    std::int32_t descStatus(std::size_t i) const { return S32(bytes, 64 + 16 * i); }
    // Descriptors are 16 bytes apart from byte 64, so descriptor 2 has its offset field at 68 + 32
    // = 100. i must be below ndesc().
    std::uint32_t descOffset(std::size_t i) const { return U32(bytes, 68 + 16 * i); }
    std::uint32_t descLength(std::size_t i) const { return U32(bytes, 72 + 16 * i); }
    // The payload follows the descriptors: it starts at byte 64 with none and at 96 with two. The
    // descriptors must all be inside bytes, or the range is invalid.
    std::vector<std::uint8_t> data() const { return {bytes.begin() + 64 + 16 * ndesc(), bytes.end()}; }
};

// A file that is missing or shorter than 24 bytes gives an empty result, with fileHeader untouched
// and no failed expectation; otherwise fileHeader must not be null.
inline std::vector<UsbmonRecord> ReadUsbmonCapture(const std::string& path,
                                                   std::vector<std::uint8_t>* fileHeader) {
    std::ifstream in(path, std::ios::binary);
    std::vector<std::uint8_t> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<UsbmonRecord> out;
    if (b.size() < 24)
        return out;
    fileHeader->assign(b.begin(), b.begin() + 24);
    std::size_t at = 24;
    while (at + 16 <= b.size()) {
        UsbmonRecord r{U32(b, at), U32(b, at + 4), U32(b, at + 8), U32(b, at + 12), {}};
        at += 16;
        if (at + r.caplen > b.size())
            break;
        r.bytes.assign(b.begin() + at, b.begin() + at + r.caplen);
        // The step is caplen, the bytes stored in the file, and not len.
        at += r.caplen;
        out.push_back(std::move(r));
    }
    // A tail too short for a 16-byte record header fails here, but the records read before it are
    // still returned.
    EXPECT_EQ(at, b.size()) << "trailing bytes in the capture";
    return out;
}

} // namespace veska::test
