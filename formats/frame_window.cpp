#include "formats/frame_window.hpp"

#include "core/frame.hpp"
#include "core/report.hpp"

#include <algorithm>

namespace formats {

frame_window::frame_window(std::size_t capacity, window_end end)
    : capacity_(std::max<std::size_t>(capacity, 1)), ending_(end) {}

void frame_window::set_now(core::received_time now) {
    now_ = now;
    drop_outside();
}

core::received_time frame_window::end() const {
    if (ending_ == window_end::now && now_) return *now_;
    return frames_.empty() ? core::received_time{} : frames_.back().received;
}

void frame_window::add(core::received_time received, core::block data) {
    if (in_future(received)) {
        ++left_out_;
        return;
    }
    const bool has_end = !frames_.empty() || (ending_ == window_end::now && now_);
    if (has_end && received < end() - span) return;
    if (frames_.size() == capacity_) {
        if (received < frames_.front().received) return;
        frames_.pop_front();
    }
    kept_frame frame{received, {}};
    std::copy(data.begin(), data.end(), frame.block.begin());
    // After the frames of the same time, so that those keep the order they came in.
    const auto at = std::upper_bound(frames_.begin(), frames_.end(), received,
                                     [](core::received_time t, const kept_frame& kept) { return t < kept.received; });
    frames_.insert(at, frame);
    drop_outside();
}

void frame_window::drop_outside() {
    while (!frames_.empty() && in_future(frames_.back().received)) {
        frames_.pop_back();
        ++left_out_;
    }
    if (frames_.empty()) return;
    const core::received_time oldest_kept = end() - span;
    while (!frames_.empty() && frames_.front().received < oldest_kept) frames_.pop_front();
}

void frame_window::clear() {
    frames_.clear();
    left_out_ = 0;
}

}  // namespace formats
