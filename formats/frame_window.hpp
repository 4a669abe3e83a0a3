#pragma once
// The frames kept for the status page's plots: the last 24 hours, bounded in number,
// in time order whatever order they came in.

#include "core/frame.hpp"
#include "core/report.hpp"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>

namespace formats {

struct kept_frame {
    core::received_time received;
    std::array<std::uint8_t, core::block_size> block{};
};

// The frame whose values the page shows: the last one taken, as the report shows it,
// whether it is plotted or not.
struct shown_frame {
    std::optional<core::received_time> received;  // nothing: not known
    std::array<std::uint8_t, core::block_size> block{};
};

// Where the plots end: a station's at its own clock, a recording's at its newest frame.
enum class window_end : std::uint8_t { newest_frame, now };

class frame_window {
public:
    // Hours that a plot spans, measured back from its end.
    static constexpr std::chrono::hours span{24};
    // How far ahead of the clock a frame may be dated and still be plotted, at the end:
    // a station's clocks are seldom set closer. Frames further ahead are left out.
    static constexpr std::chrono::minutes ahead{2};
    // A point per frame in each of 24 plots: 5,000 frames keep a page near 1 MB,
    // still quick to write every second and to draw on a phone. A frame every few
    // seconds of each pass still fits a day of passes.
    static constexpr std::size_t default_capacity = 5000;

    explicit frame_window(std::size_t capacity = default_capacity, window_end end = window_end::newest_frame);

    // The clock's time. Frames dated more than `ahead` after it go and are counted as
    // left out; so does what a window ending now finds older than a day. Until it is
    // first called nothing is in the future.
    void set_now(core::received_time now);

    // Keeps the frame in time order. One dated in the future is left out; one older
    // than the window is not kept; when the window is full the oldest goes.
    void add(core::received_time received, core::block data);
    void clear();

    // The plots' end: the clock's time, or the newest frame kept.
    [[nodiscard]] core::received_time end() const;
    // Frames left out for being dated in the future, since the start or clear().
    [[nodiscard]] std::uint64_t left_out() const { return left_out_; }

    [[nodiscard]] std::size_t size() const { return frames_.size(); }
    [[nodiscard]] bool empty() const { return frames_.empty(); }
    [[nodiscard]] std::size_t capacity() const { return capacity_; }
    // 0 is the oldest kept, size() - 1 the newest.
    [[nodiscard]] const kept_frame& operator[](std::size_t i) const { return frames_[i]; }
    [[nodiscard]] const kept_frame& newest() const { return frames_.back(); }

private:
    [[nodiscard]] bool in_future(core::received_time received) const { return now_ && received > *now_ + ahead; }
    void drop_outside();

    std::size_t capacity_;
    window_end ending_;
    std::deque<kept_frame> frames_;  // in time order; frames mostly come in it, so inserts are at the end
    std::optional<core::received_time> now_;
    std::uint64_t left_out_ = 0;
};

}  // namespace formats
