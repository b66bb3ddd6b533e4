// A first-in first-out queue of stereo frames with a fixed room, allocated once when it is made, so
// that the device's per-frame work (the DAC's FIFO, the loop-back line) never allocates under the
// device lock on the bus's frame. Not thread-safe: its owner's lock guards it.
#pragma once

#include "device/wire_format.h"

#include <cstddef>
#include <vector>

namespace vdev {

class FrameFifo {
public:
    explicit FrameFifo(std::size_t room) : slots_(room == 0 ? 1 : room) {}

    std::size_t size() const { return size_; }
    std::size_t room() const { return slots_.size(); }
    bool empty() const { return size_ == 0; }
    bool full() const { return size_ == slots_.size(); }
    void clear() { head_ = size_ = 0; }

    // False (and nothing stored) when full.
    bool push(const StereoFrame& frame) {
        if (full())
            return false;
        slots_[(head_ + size_) % slots_.size()] = frame;
        ++size_;
        return true;
    }
    // The oldest frame; silence when empty.
    StereoFrame pop() {
        if (empty())
            return StereoFrame{};
        const StereoFrame frame = slots_[head_];
        head_ = (head_ + 1) % slots_.size();
        --size_;
        return frame;
    }

private:
    std::vector<StereoFrame> slots_;
    std::size_t head_ = 0; // index of the oldest frame
    std::size_t size_ = 0;
};

} // namespace vdev
