#include "formats/frame_window.hpp"

#include "core/frame.hpp"
#include "core/report.hpp"

#include <algorithm>

namespace formats {

frame_window::frame_window(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}

void frame_window::add(core::received_time received, core::block data) {
    if (count_ == 0 || received > latest_) latest_ = received;
    const core::received_time oldest_kept = latest_ - span;
    if (received < oldest_kept) return;
    kept_frame frame{received, {}};
    std::copy(data.begin(), data.end(), frame.block.begin());
    if (ring_.size() < capacity_) {
        ring_.push_back(frame);  // first_ stays 0 until the ring is full
        ++count_;
    } else if (count_ < capacity_) {
        ring_[(first_ + count_) % capacity_] = frame;
        ++count_;
    } else {
        ring_[first_] = frame;
        first_ = (first_ + 1) % capacity_;
    }
    while (count_ > 0 && (*this)[0].received < oldest_kept) {
        first_ = (first_ + 1) % capacity_;
        --count_;
    }
}

void frame_window::clear() {
    ring_.clear();  // keeps its memory
    first_ = 0;
    count_ = 0;
}

}  // namespace formats
