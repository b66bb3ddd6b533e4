/*
 * Appends descriptors to one byte string, with open and close bracketing the fields of each. open
 * remembers where the descriptor starts, and close uses that to fill in the length. Only one start
 * is remembered, so a descriptor must be closed before the next is opened.
 */
#include "device/descriptor_builder.h"

namespace vdev {

DescriptorBuilder& DescriptorBuilder::open(std::uint8_t type) {
    openAt_ = bytes_.size();
    bytes_.push_back(0);
    bytes_.push_back(type);
    return *this;
}

DescriptorBuilder& DescriptorBuilder::u8(std::uint8_t v) {
    bytes_.push_back(v);
    return *this;
}

DescriptorBuilder& DescriptorBuilder::u16(std::uint16_t v) {
    bytes_.push_back(static_cast<std::uint8_t>(v & 0xFF));
    bytes_.push_back(static_cast<std::uint8_t>(v >> 8));
    return *this;
}

DescriptorBuilder& DescriptorBuilder::u24(std::uint32_t v) {
    bytes_.push_back(static_cast<std::uint8_t>(v & 0xFF));
    bytes_.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
    bytes_.push_back(static_cast<std::uint8_t>((v >> 16) & 0xFF));
    return *this;
}

DescriptorBuilder& DescriptorBuilder::close() {
    // The length counts its own byte and the type: open, u16, close gives 4.
    bytes_[openAt_] = static_cast<std::uint8_t>(bytes_.size() - openAt_);
    return *this;
}

void DescriptorBuilder::patchU16(std::size_t offset, std::uint16_t v) {
    bytes_[offset] = static_cast<std::uint8_t>(v & 0xFF);
    bytes_[offset + 1] = static_cast<std::uint8_t>(v >> 8);
}

} // namespace vdev
