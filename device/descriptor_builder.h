// A small writer for USB descriptor byte strings. Each descriptor is opened with its type, filled
// field by field (little-endian), and closed, which writes its bLength. The device's tables
// (veska_descriptors.cpp) are turned into bytes with it; nothing here knows about the VESKA-2.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vdev {

class DescriptorBuilder {
public:
    // Opens a descriptor: reserves bLength and writes bDescriptorType.
    DescriptorBuilder& open(std::uint8_t type);
    DescriptorBuilder& u8(std::uint8_t v);
    DescriptorBuilder& u16(std::uint16_t v);
    DescriptorBuilder& u24(std::uint32_t v); // 3 bytes, as Audio Class sampling frequencies
    // Closes the open descriptor by writing its length into its first byte.
    DescriptorBuilder& close();

    // Offset the next byte will be written at.
    std::size_t size() const { return bytes_.size(); }
    // Overwrites a 16-bit field already written (a total length known only at the end).
    void patchU16(std::size_t offset, std::uint16_t v);

    const std::vector<std::uint8_t>& bytes() const { return bytes_; }

private:
    std::vector<std::uint8_t> bytes_;
    std::size_t openAt_ = 0;
};

} // namespace vdev
