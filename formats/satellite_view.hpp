#pragma once
// What the page and the metrics keep of a described satellite between frames: its
// newest values, owned (a decoded frame's names point into its decoder, which belongs
// to another thread), and for the page the frames of its plots. Pure code.

#include "core/decoded.hpp"
#include "core/frame.hpp"
#include "formats/frame_window.hpp"
#include "formats/satellites.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace formats {

// One value of a frame, kept after the frame.
struct kept_value {
    std::string key;  // the :field name
    std::string unit;
    core::value_kind kind = core::value_kind::number;
    bool present = false;
    bool flag = false;
    double number = 0;
    std::chrono::sys_seconds time{};
    std::string text;
};

// Replaces `out` with the values of `frame`, reusing the strings it holds.
void keep_values(const core::decoded& frame, std::vector<kept_value>& out);

// The value named `key` in `values`, or nothing; `hint` is where it was last found,
// as a frame's values keep their order.
const kept_value* find_value(const std::vector<kept_value>& values, std::string_view key, std::size_t hint = 0);

// The numbers a satellite's plots show: those the operator gives fields for, in the
// frame's order, else the first `most_plotted` of the frame. Read from a frame that
// its description read, where each value's kind is known.
inline constexpr std::size_t most_plotted = 12;
std::vector<std::string> plotted_keys(const satellite& settings, const core::decoded& frame);

// A satellite's frames for its plots: for each, its time and one number a plotted key
// (NaN where the frame did not hold it). The last day, in time order, bounded in
// number, as frame_window keeps QX7T's.
class series_window {
public:
    // A satellite heard as often as QX7T would keep some 2,000 frames of a day; each
    // costs a point in each of its plots on a page rewritten every second.
    static constexpr std::size_t default_capacity = 2000;

    series_window(std::size_t series, std::size_t capacity = default_capacity,
                  window_end end = window_end::newest_frame);

    void set_now(core::received_time now);
    // `values` holds one number per series.
    void add(core::received_time received, std::span<const double> values);

    [[nodiscard]] core::received_time end() const;
    [[nodiscard]] std::uint64_t left_out() const { return left_out_; }
    [[nodiscard]] std::size_t series() const { return series_; }
    [[nodiscard]] std::size_t size() const { return times_.size(); }
    [[nodiscard]] bool empty() const { return times_.empty(); }
    [[nodiscard]] core::received_time received(std::size_t i) const { return times_[i]; }
    [[nodiscard]] double value(std::size_t i, std::size_t series) const { return values_[i * series_ + series]; }

private:
    [[nodiscard]] bool in_future(core::received_time received) const {
        return now_ && received > *now_ + frame_window::ahead;
    }
    void drop_outside();
    void pop_front();

    std::size_t series_;
    std::size_t capacity_;
    window_end ending_;
    std::deque<core::received_time> times_;
    std::deque<double> values_;  // series_ a frame
    std::optional<core::received_time> now_;
    std::uint64_t left_out_ = 0;
};

// What the page shows of one described satellite.
class satellite_part {
public:
    // `settings` outlives the part: the catalogue holds it.
    explicit satellite_part(const satellite& settings, window_end end = window_end::newest_frame);

    // A frame of the satellite, read or not (`frame.error`).
    void take(const core::decoded& frame, std::optional<core::received_time> received);
    // A frame from its history, before the first taken: shown and plotted as one
    // taken, not counted as heard since the start.
    void seed(const core::decoded& frame, std::optional<core::received_time> received);
    void set_now(core::received_time now);

    [[nodiscard]] const satellite& settings() const { return *settings_; }
    [[nodiscard]] std::uint64_t frames() const { return frames_; }
    [[nodiscard]] std::uint64_t unreadable() const { return unreadable_; }
    // Whether a frame is on its part: taken, or from its history.
    [[nodiscard]] bool shown() const { return frames_ > 0 || seeded_; }
    // The newest frame's time, read or not; nothing before the first or when unknown.
    [[nodiscard]] const std::optional<core::received_time>& last_received() const { return last_received_; }
    // Why the newest frame could not be read; empty when it could.
    [[nodiscard]] const std::string& error() const { return error_; }
    // The values of the newest frame read, and its time.
    [[nodiscard]] bool read_any() const { return read_any_; }
    [[nodiscard]] const std::vector<kept_value>& newest() const { return newest_; }
    [[nodiscard]] const std::optional<core::received_time>& newest_received() const { return newest_received_; }
    [[nodiscard]] const std::vector<std::string>& plotted() const { return plotted_; }
    // Chosen at the first frame read: empty before it.
    [[nodiscard]] const std::optional<series_window>& window() const { return window_; }

private:
    const satellite* settings_;
    window_end ending_;
    std::uint64_t frames_ = 0;
    std::uint64_t unreadable_ = 0;
    bool seeded_ = false;
    std::optional<core::received_time> last_received_;
    std::string error_;
    bool read_any_ = false;
    std::vector<kept_value> newest_;
    std::optional<core::received_time> newest_received_;
    std::vector<std::string> plotted_;
    std::vector<std::size_t> plotted_at_;  // where each was last found in the frame
    std::vector<double> row_;
    void show(const core::decoded& frame, std::optional<core::received_time> received);
    std::optional<series_window> window_;
    std::optional<core::received_time> now_;
};

}  // namespace formats
