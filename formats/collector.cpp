#include "formats/collector.hpp"

#include "formats/fields.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <utility>

namespace formats {

namespace {

// A station's name goes into CSV rows, the page and console lines: printable and short.
constexpr std::size_t longest_station = 64;

std::string key_of(const std::vector<std::uint8_t>& frame) { return {frame.begin(), frame.end()}; }

bool printable(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= ' ' && c <= '~'; });
}

}  // namespace

std::string read_frame_message(std::string_view payload, core::received_time now, frame_message& out) {
    out = {};
    const auto message = nlohmann::json::parse(payload, nullptr, false);
    if (message.is_discarded()) return "not JSON";
    if (!message.is_object()) return "not a JSON object";

    const auto station = message.find("station");
    if (station == message.end() || !station->is_string()) return "no station";
    const auto& name = station->get_ref<const std::string&>();
    if (name.empty() || name.size() > longest_station || !printable(name))
        return "the station is not a printable name of at most 64 characters";
    out.station = name;

    const auto frame = message.find("frame");
    if (frame == message.end() || !frame->is_string()) return "no frame";
    const auto& hex = frame->get_ref<const std::string&>();
    if (hex.size() > 2 * longest_message_frame) return "the frame is longer than any source takes";
    if (read_hex(hex, out.frame) != hex_fault::none) return "the frame is not hex";

    const auto time = message.find("time");
    if (time != message.end() && !time->is_null()) {
        if (!time->is_string()) return "the time is not a text";
        out.time = read_iso_time(time->get_ref<const std::string&>());
        if (!out.time) return "the time is not an ISO 8601 UTC time";
        if (*out.time > now + furthest_future) return "the time is more than a day ahead of this clock";
    }

    const auto id = message.find("id");
    if (id != message.end()) {
        if (!id->is_number_unsigned()) return "the id is not a whole number";
        out.id = id->get<std::uint64_t>();
    }
    return {};
}

frame_merge::frame_merge(std::chrono::milliseconds window, core::steady::duration hold, std::size_t remembered)
    : window_(window), hold_(hold), most_kept_(std::max<std::size_t>(remembered, 1)) {}

frame_merge::offered frame_merge::offer(const frame_message& message, core::received_time arrived,
                                        core::steady::time_point now) {
    const core::received_time time = message.time.value_or(arrived);
    copy_heard copy{message.station, message.time, false};
    const std::string key = key_of(message.frame);

    if (const auto held = held_index_.find(key); held != held_index_.end()) {
        auto& frame = held_[static_cast<std::size_t>(held->second - held_base_)];
        const auto distance = time > frame.merge_time ? time - frame.merge_time : frame.merge_time - time;
        if (distance <= window_) {
            if (message.time && (!frame.merged.earliest || *message.time < *frame.merged.earliest)) {
                frame.merged.earliest = message.time;
                for (auto& other : frame.merged.copies) other.first = false;
                copy.first = true;
            }
            frame.merge_time = std::min(frame.merge_time, time);
            frame.merged.copies.push_back(std::move(copy));
            return offered::repeat;
        }
    }
    if (const auto kept = kept_.find(key); kept != kept_.end()) {
        const auto distance = time > kept->second ? time - kept->second : kept->second - time;
        if (distance <= window_) return offered::repeat;
    }

    copy.first = true;
    held_frame frame{{message.frame, message.time, {std::move(copy)}}, time, now + hold_};
    held_index_[key] = held_base_ + held_.size();
    held_.push_back(std::move(frame));
    return offered::held;
}

std::vector<merged_frame> frame_merge::due(core::steady::time_point now) {
    std::vector<merged_frame> ready;
    while (!held_.empty() && held_.front().due <= now) {
        auto& front = held_.front();
        keep(front.merged.frame, front.merge_time);
        held_index_.erase(key_of(front.merged.frame));
        ready.push_back(std::move(front.merged));
        held_.pop_front();
        ++held_base_;
    }
    return ready;
}

std::vector<merged_frame> frame_merge::all() { return due(core::steady::time_point::max()); }

std::optional<core::steady::time_point> frame_merge::next_due() const {
    if (held_.empty()) return std::nullopt;
    return held_.front().due;
}

void frame_merge::remember(const std::vector<std::uint8_t>& frame, core::received_time time) { keep(frame, time); }

void frame_merge::keep(const std::vector<std::uint8_t>& frame, core::received_time time) {
    std::string key = key_of(frame);
    kept_[key] = time;
    kept_order_.emplace_back(time, std::move(key));
    while (kept_order_.size() > most_kept_) forget_oldest();
}

void frame_merge::forget_oldest() {
    const auto found = kept_.find(kept_order_.front().second);
    // The same bytes kept again later stay.
    if (found != kept_.end() && found->second == kept_order_.front().first) kept_.erase(found);
    kept_order_.pop_front();
}

}  // namespace formats
