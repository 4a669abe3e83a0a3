#include "formats/collector.hpp"

#include "core/report.hpp"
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

bool frame_merge::holds(const std::vector<std::uint8_t>& frame) const { return held_index_.contains(key_of(frame)); }

std::optional<core::received_time> frame_merge::kept_at(const std::vector<std::uint8_t>& frame) const {
    const auto kept = kept_.find(key_of(frame));
    if (kept == kept_.end()) return std::nullopt;
    return kept->second;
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

std::string stations_header(std::string_view line_end) {
    std::string header = "frame_time,station,station_time,first,frame";
    header.append(line_end);
    return header;
}

void append_station_row(std::optional<core::received_time> frame_time, const copy_heard& copy,
                        const std::vector<std::uint8_t>& frame, std::string_view line_end, std::string& out) {
    if (frame_time) core::append_iso_time(out, *frame_time);
    out += ',';
    // Read as a name, never a number or a formula, by a spreadsheet: the station's
    // name is printable, and a comma or a quote in it is quoted.
    if (copy.station.find_first_of(",\"") == std::string::npos) {
        out += copy.station;
    } else {
        out += '"';
        for (const char c : copy.station) {
            if (c == '"') out += '"';
            out += c;
        }
        out += '"';
    }
    out += ',';
    if (copy.time) core::append_iso_time(out, *copy.time);
    out += copy.first ? ",yes," : ",no,";
    append_hex(frame, out);
    out.append(line_end);
}

void append_journal_line(core::received_time arrived, const frame_message& message, std::string& out) {
    core::append_iso_time(out, arrived);
    out += ',';
    if (message.time) core::append_iso_time(out, *message.time);
    out += ',';
    append_hex(message.frame, out);
    out += ',';
    // Last, so that any comma in it stays its own; read_frame_message took only
    // printable names, without a line end.
    out += message.station;
    out += '\n';
}

bool read_journal_line(std::string_view line, core::received_time& arrived, frame_message& out) {
    out = {};
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const auto first = line.find(',');
    if (first == std::string_view::npos) return false;
    const auto second = line.find(',', first + 1);
    if (second == std::string_view::npos) return false;
    const auto third = line.find(',', second + 1);
    if (third == std::string_view::npos) return false;
    const auto when = read_iso_time(line.substr(0, first));
    if (!when) return false;
    arrived = *when;
    if (second > first + 1) {
        out.time = read_iso_time(line.substr(first + 1, second - first - 1));
        if (!out.time) return false;
    }
    if (read_hex(line.substr(second + 1, third - second - 1), out.frame) != hex_fault::none) return false;
    out.station = line.substr(third + 1);
    return !out.station.empty() && printable(out.station);
}

}  // namespace formats
