/*
 * Keeps what is shown of one satellite: its newest readable values, its frame counts and a window
 * of plotted numbers. take() and seed() both pass a decoded frame to show(), which copies the
 * values, chooses the plotted series at the first readable frame and adds a row to the
 * series_window. The window keeps times in ascending order and, beside them, one flat run of
 * numbers with `series_` entries for each time, so the two must change together.
 */
#include "formats/satellite_view.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace formats {

// Existing elements are assigned over, so their strings can reuse their memory from frame to
// frame. An absent value gets an empty text.
void keep_values(const core::decoded& frame, std::vector<kept_value>& out) {
    out.resize(frame.values.size());
    for (std::size_t i = 0; i < frame.values.size(); ++i) {
        const core::decoded_value& from = frame.values[i];
        kept_value& to = out[i];
        to.key.assign(from.name);
        to.unit.assign(from.unit);
        to.kind = from.kind;
        to.present = from.present;
        to.flag = from.flag;
        to.number = from.number;
        to.time = from.time;
        to.text.assign(from.present ? frame.text(from) : std::string_view());
    }
}

// A stale or out-of-range hint costs only a search from the start. The pointer leads into `values`
// and lasts until that vector changes.
const kept_value* find_value(const std::vector<kept_value>& values, std::string_view key, std::size_t hint) {
    if (hint < values.size() && values[hint].key == key) return &values[hint];
    const auto at = std::find_if(values.begin(), values.end(), [key](const kept_value& v) { return v.key == key; });
    return at == values.end() ? nullptr : &*at;
}

// Numbers with settings are taken without a cap and shut out the rest; only when there are none do
// the first `most_plotted` numbers stand in.
std::vector<std::string> plotted_keys(const satellite& settings, const core::decoded& frame) {
    const auto is_number = [](const core::decoded_value& value) {
        return value.present && value.kind == core::value_kind::number;
    };
    std::vector<std::string> keys;
    for (const auto& value : frame.values) {
        if (is_number(value) && field_settings(settings, value.name) != nullptr) keys.emplace_back(value.name);
    }
    if (!keys.empty()) return keys;
    for (const auto& value : frame.values) {
        if (keys.size() == most_plotted) break;
        if (is_number(value)) keys.emplace_back(value.name);
    }
    return keys;
}

// At least one row, because add() reads the front time once the size equals the capacity, which at
// 0 would be an empty window.
series_window::series_window(std::size_t series, std::size_t capacity, window_end end)
    : series_(series), capacity_(std::max<std::size_t>(capacity, 1)), ending_(end) {}

void series_window::set_now(core::received_time now) {
    now_ = now;
    drop_outside();
}

// The epoch returned for an empty window is no real end, so add() and drop_outside() check for one
// before they use it.
core::received_time series_window::end() const {
    if (ending_ == window_end::now && now_) return *now_;
    return times_.empty() ? core::received_time{} : times_.back();
}

void series_window::pop_front() {
    times_.pop_front();
    values_.erase(values_.begin(), values_.begin() + static_cast<std::ptrdiff_t>(series_));
}

void series_window::add(core::received_time received, std::span<const double> values) {
    if (in_future(received)) {
        ++left_out_;
        return;
    }
    const bool has_end = !times_.empty() || (ending_ == window_end::now && now_);
    if (has_end && received < end() - frame_window::span) return;
    // With room for three and times 10, 20, 30, a frame of 5 is ignored, while one of 25 pushes
    // out 10 and leaves 20, 25, 30.
    if (times_.size() == capacity_) {
        if (received < times_.front()) return;
        pop_front();
    }
    // After the frames of the same time, so that those keep the order they came in.
    const auto at = std::upper_bound(times_.begin(), times_.end(), received);
    // Taken before the insert, which invalidates `at`. With 3 series, index 2 puts the new row at
    // number 6.
    const auto index = at - times_.begin();
    times_.insert(at, received);
    const auto into = values_.begin() + index * static_cast<std::ptrdiff_t>(series_);
    // The row starts as NaN, so series missing from a short `values` stay gaps.
    const auto from = values_.insert(into, series_, std::numeric_limits<double>::quiet_NaN());
    std::copy_n(values.begin(), std::min(values.size(), series_), from);
    drop_outside();
}

void series_window::drop_outside() {
    while (!times_.empty() && in_future(times_.back())) {
        times_.pop_back();
        values_.resize(values_.size() - series_);
        ++left_out_;
    }
    if (times_.empty()) return;
    // Worked out after the future frames are gone, since the end may be the newest time left.
    const core::received_time oldest_kept = end() - frame_window::span;
    while (!times_.empty() && times_.front() < oldest_kept) pop_front();
}

// Only the address of `settings` is kept, so it must outlive this part.
satellite_part::satellite_part(const satellite& settings, window_end end) : settings_(&settings), ending_(end) {}

// Remembered as well as passed on, for a window that show() makes later.
void satellite_part::set_now(core::received_time now) {
    now_ = now;
    if (window_) window_->set_now(now);
}

void satellite_part::take(const core::decoded& frame, std::optional<core::received_time> received) {
    ++frames_;
    if (!frame.error.empty()) ++unreadable_;
    show(frame, received);
}

void satellite_part::seed(const core::decoded& frame, std::optional<core::received_time> received) {
    seeded_ = true;
    show(frame, received);
}

void satellite_part::show(const core::decoded& frame, std::optional<core::received_time> received) {
    last_received_ = received;
    // An unreadable frame moves only the last time and the error; the values and plots of the last
    // readable one stay.
    if (!frame.error.empty()) {
        error_ = frame.error;
        return;
    }
    error_.clear();
    read_any_ = true;
    keep_values(frame, newest_);
    newest_received_ = received;
    // The series are fixed here for good, as the window's row width depends on their number.
    if (!window_) {
        plotted_ = plotted_keys(*settings_, frame);
        plotted_at_.assign(plotted_.size(), 0);
        row_.assign(plotted_.size(), 0);
        window_.emplace(plotted_.size(), series_window::default_capacity, ending_);
        if (now_) window_->set_now(*now_);
    }
    // Frames of unknown time have no place on the time axis.
    if (!received) return;
    // Each key's last position serves as the next hint, so frames of an unchanged layout need no
    // search.
    for (std::size_t i = 0; i < plotted_.size(); ++i) {
        const kept_value* value = find_value(newest_, plotted_[i], plotted_at_[i]);
        if (value != nullptr) plotted_at_[i] = static_cast<std::size_t>(value - newest_.data());
        row_[i] = value != nullptr && value->present && value->kind == core::value_kind::number
                      ? value->number
                      : std::numeric_limits<double>::quiet_NaN();
    }
    window_->add(*received, row_);
}

}  // namespace formats
