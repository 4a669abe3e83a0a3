/*
 * Merges the copies of a frame that several stations heard into one frame, and keeps a tally of
 * what each station contributed. A payload checked by read_frame_message goes to
 * frame_merge::offer, which holds a new frame for a set time while further copies join it; due()
 * then releases it and remembers it, so that later copies still count as repeats. The journal and
 * station rows are text forms of these copies, each with a reader that mirrors its writer.
 * station_tally counts released frames, late copies and rows read back through one shared count(),
 * and joins the result with the online or offline word said under each prefix.
 */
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

// Bytes above 0x7F fail whether char is signed or not. An empty text passes, so callers check for
// that themselves.
bool printable(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= ' ' && c <= '~'; });
}

}  // namespace

// Returns the reason for a refusal, or an empty string when the message is good. After a refusal
// `out` may be partly filled and must not be used.
std::string read_frame_message(std::string_view payload, core::received_time now, frame_message& out) {
    out = {};
    // With exceptions turned off, bad JSON comes back as a discarded value instead of a throw.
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
    // Two hex digits make a byte; checking the length first keeps an oversized text from being
    // decoded at all.
    if (hex.size() > 2 * longest_message_frame) return "the frame is longer than any source takes";
    if (read_hex(hex, out.frame) != hex_fault::none) return "the frame is not hex";

    const auto time = message.find("time");
    // A missing or null time is allowed: offer() then uses the time of arrival.
    if (time != message.end() && !time->is_null()) {
        if (!time->is_string()) return "the time is not a text";
        out.time = read_iso_time(time->get_ref<const std::string&>());
        if (!out.time) return "the time is not an ISO 8601 UTC time";
        if (*out.time > now + furthest_future) return "the time is more than a day ahead of this clock";
    }

    const auto id = message.find("id");
    // Unlike the time, an id that is present may not be null. Negative numbers and fractions are
    // refused too, and sent_before() treats 0 as no number.
    if (id != message.end()) {
        if (!id->is_number_unsigned()) return "the id is not a whole number";
        out.id = id->get<std::uint64_t>();
    }
    return {};
}

// At least one frame is remembered; with none, keep() would forget each frame as soon as it had
// added it.
frame_merge::frame_merge(std::chrono::milliseconds window, core::steady::duration hold, std::size_t remembered)
    : window_(window), hold_(hold), most_kept_(std::max<std::size_t>(remembered, 1)) {}

// Asking also records: the first call for a numbered message returns false and stores its digest,
// so a second call with the same station, id, time and frame returns true.
bool frame_merge::sent_before(const frame_message& message) {
    // Only a station's own number tells a copy sent again from the same frame heard again.
    if (message.id == 0) return false;
    // FNV-1a: the same on every platform, and 64 bits, so that a team's million copies
    // meet no false match.
    std::uint64_t digest = 14695981039346656037ULL;
    const auto mix = [&digest](const void* data, std::size_t size) {
        const auto* bytes = static_cast<const unsigned char*>(data);
        for (std::size_t i = 0; i < size; ++i) digest = (digest ^ bytes[i]) * 1099511628211ULL;
    };
    mix(message.station.data(), message.station.size());
    mix("", 1);
    mix(&message.id, sizeof message.id);
    // -1 stands for a missing time, so that the digest takes in the same number of bytes either
    // way.
    const std::int64_t time = message.time ? message.time->time_since_epoch().count() : -1;
    mix(&time, sizeof time);
    mix(message.frame.data(), message.frame.size());
    if (!copies_taken_.insert(digest).second) return true;
    // The queue gives the set an age order. With 1000 frames remembered, 4000 digests stay; the
    // next one pushes out the oldest, whose copy would then no longer be known.
    copies_order_.push_back(digest);
    // Several copies a frame: a team's stations each send one.
    while (copies_order_.size() > 4 * most_kept_) {
        copies_taken_.erase(copies_order_.front());
        copies_order_.pop_front();
    }
    return false;
}

// Subtracts the earlier from the later, so the result is never negative; any part of a millisecond
// is dropped.
std::chrono::milliseconds frame_merge::distance(core::received_time a, core::received_time b) const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(a > b ? a - b : b - a);
}

// The index holds running numbers, not positions: with held_base_ at 100, number 103 is held_[3].
// The same bytes can be held more than once, when heard further apart than the window, so the
// nearest in time is chosen. Returns held_index_.end() when none is near enough.
std::multimap<std::string, std::uint64_t>::const_iterator frame_merge::held_near(const std::string& key,
                                                                                 core::received_time time) const {
    auto nearest = held_index_.end();
    const auto [from, to] = held_index_.equal_range(key);
    for (auto entry = from; entry != to; ++entry) {
        const auto apart = distance(time, held_[static_cast<std::size_t>(entry->second - held_base_)].merge_time);
        // A copy exactly one window away still belongs to the frame.
        if (apart > window_) continue;
        if (nearest == held_index_.end() ||
            apart < distance(time, held_[static_cast<std::size_t>(nearest->second - held_base_)].merge_time))
            nearest = entry;
    }
    return nearest;
}

// The same search as held_near(), among the frames already released or remembered; it yields the
// time the nearest was kept under.
std::optional<core::received_time> frame_merge::kept_near(const std::string& key, core::received_time time) const {
    std::optional<core::received_time> nearest;
    const auto [from, to] = kept_.equal_range(key);
    for (auto entry = from; entry != to; ++entry) {
        const auto apart = distance(time, entry->second);
        if (apart <= window_ && (!nearest || apart < distance(time, *nearest))) nearest = entry->second;
    }
    return nearest;
}

frame_merge::offered frame_merge::offer(const frame_message& message, core::received_time arrived,
                                        core::steady::time_point now) {
    // Must come before the merge: a copy sent again would otherwise join its own frame as if
    // another station had heard it.
    if (sent_before(message)) return offered::again;
    const core::received_time time = message.time.value_or(arrived);
    copy_heard copy{message.station, message.time, false};
    const std::string key = key_of(message.frame);

    // With a window of 4 s and a frame held at 12:00:05, a copy of 12:00:02 is 3 s away and joins,
    // moving merge_time to 12:00:02. A copy of 12:00:08 is then 6 s away and no longer joins.
    if (const auto held = held_near(key, time); held != held_index_.end()) {
        auto& frame = held_[static_cast<std::size_t>(held->second - held_base_)];
        // One copy carries the first mark. It starts with the copy that opened the frame and
        // passes to a copy with an earlier time of its own; if the opener had no time, the first
        // copy with one takes it. A copy without a time never takes the mark from another.
        if (message.time && (!frame.merged.earliest || *message.time < *frame.merged.earliest)) {
            frame.merged.earliest = message.time;
            for (auto& other : frame.merged.copies) other.first = false;
            copy.first = true;
        }
        // The window runs from the earliest copy kept, whichever came last.
        frame.merge_time = std::min(frame.merge_time, time);
        frame.merged.copies.push_back(std::move(copy));
        return offered::repeat;
    }
    // The merged frame has already gone out, so this copy is not stored here; kept_at() gives the
    // time needed to record it as a late one.
    if (kept_near(key, time)) return offered::repeat;

    copy.first = true;
    // The due time is fixed here and later copies do not extend it. As the hold is the same for
    // all, held_ stays in order of due time so long as callers pass a `now` that does not go back;
    // due() and next_due() rely on that.
    held_frame frame{{message.frame, message.time, {std::move(copy)}}, time, now + hold_};
    // The number is taken before push_back, while the size is still the position the frame is
    // about to get.
    held_index_.emplace(key, held_base_ + held_.size());
    held_.push_back(std::move(frame));
    return offered::held;
}

std::vector<merged_frame> frame_merge::due(core::steady::time_point now) {
    std::vector<merged_frame> ready;
    while (!held_.empty() && held_.front().due <= now) {
        auto& front = held_.front();
        // Remembered first, while the frame's bytes are still here: the move into `ready` below
        // empties them, and the index lookup needs them too.
        keep(front.merged.frame, front.merge_time);
        const auto [from, to] = held_index_.equal_range(key_of(front.merged.frame));
        for (auto entry = from; entry != to; ++entry) {
            // Other held frames may have the same bytes; the front one is the entry whose number
            // equals held_base_.
            if (entry->second != held_base_) continue;
            held_index_.erase(entry);
            break;
        }
        ready.push_back(std::move(front.merged));
        held_.pop_front();
        // Goes up with each pop_front, so the numbers left in the index stay right: after frame
        // 100 leaves, frame 101 is at position 0.
        ++held_base_;
    }
    return ready;
}

// Every due time is at or before the maximum, so this empties the hold and remembers the frames
// just as a normal release does.
std::vector<merged_frame> frame_merge::all() { return due(core::steady::time_point::max()); }

std::optional<core::steady::time_point> frame_merge::next_due() const {
    if (held_.empty()) return std::nullopt;
    return held_.front().due;
}

bool frame_merge::holds(const std::vector<std::uint8_t>& frame, core::received_time time) const {
    return held_near(key_of(frame), time) != held_index_.end();
}

std::optional<core::received_time> frame_merge::kept_at(const std::vector<std::uint8_t>& frame,
                                                        core::received_time time) const {
    return kept_near(key_of(frame), time);
}

std::size_t frame_merge::held_copies() const {
    std::size_t copies = 0;
    for (const auto& held : held_) copies += held.merged.copies.size();
    return copies;
}

// Writes one journal line per copy. merge_time goes in the arrival field, so a copy without a time
// of its own, once read back and offered with that arrival, falls at the same point in time. The
// line has no field for the id, hence the 0.
void frame_merge::append_held(std::string& out) const {
    for (const auto& held : held_) {
        for (const auto& copy : held.merged.copies) {
            append_journal_line(held.merge_time, {0, copy.time, copy.station, held.merged.frame}, out);
        }
    }
}

// Makes a frame known without holding it: a copy offered within the window of `time` counts as a
// repeat.
void frame_merge::remember(const std::vector<std::uint8_t>& frame, core::received_time time) { keep(frame, time); }

// kept_ finds a frame by its bytes and kept_order_ tells which was kept longest ago; each entry in
// one has its partner in the other, so both must change together.
void frame_merge::keep(const std::vector<std::uint8_t>& frame, core::received_time time) {
    std::string key = key_of(frame);
    kept_.emplace(key, time);
    kept_order_.emplace_back(time, std::move(key));
    while (kept_order_.size() > most_kept_) forget_oldest();
}

void frame_merge::forget_oldest() {
    const auto& [time, key] = kept_order_.front();
    // Only this keeping: the same bytes kept at another time stay.
    const auto [from, to] = kept_.equal_range(key);
    // One entry goes, even if the same bytes were kept twice at the same time, because each has
    // its own place in the order. The names `time` and `key` refer into the front element, so it
    // is popped last.
    for (auto entry = from; entry != to; ++entry) {
        if (entry->second != time) continue;
        kept_.erase(entry);
        break;
    }
    kept_order_.pop_front();
}

// The columns must keep the order in which append_station_row() writes them and read_station_row()
// takes them apart.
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
        // A quote inside the name is doubled, so a"b,c is written as "a""b,c".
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

// Splits at the first three commas; whatever follows the third is the station. The line must come
// without its newline, which would fail the printable check. On false, `arrived` and `out` may
// already hold part of the line.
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
    // Two commas side by side mean that the station gave no time; text there that cannot be read
    // as a time fails the line.
    if (second > first + 1) {
        out.time = read_iso_time(line.substr(first + 1, second - first - 1));
        if (!out.time) return false;
    }
    if (read_hex(line.substr(second + 1, third - second - 1), out.frame) != hex_fault::none) return false;
    out.station = line.substr(third + 1);
    return !out.station.empty() && printable(out.station);
}

bool read_station_row(std::string_view line, station_row& out) {
    out = {};
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The station may hold commas, quoted: the fields around it are read from the ends.
    const auto first = line.find(',');
    const auto last = line.rfind(',');
    // Besides finding lines with too few commas, this keeps `last` above 0, so that `last - 1`
    // cannot wrap; the next check does the same for before_last.
    if (first == std::string_view::npos || last <= first) return false;
    const auto before_last = line.rfind(',', last - 1);
    if (before_last == std::string_view::npos || before_last <= first) return false;
    const auto before_time = line.rfind(',', before_last - 1);
    if (before_time == std::string_view::npos || before_time <= first) return false;
    out.frame_time = line.substr(0, first);
    if (!out.frame_time.empty() && !read_iso_time(out.frame_time)) return false;
    // For T1,"a,b",T2,yes,c0 the last three commas stand before c0, yes and T2, so what lies
    // between the first comma and before_time is "a,b" with its quotes.
    std::string_view station = line.substr(first + 1, before_time - first - 1);
    // The size check keeps a lone quote from being taken as both the opening and the closing one.
    if (station.size() >= 2 && station.front() == '"' && station.back() == '"') {
        station = station.substr(1, station.size() - 2);
        for (std::size_t i = 0; i < station.size(); ++i) {
            out.station += station[i];
            // Skips the second quote of a doubled pair, undoing what append_station_row() did.
            if (station[i] == '"' && i + 1 < station.size() && station[i + 1] == '"') ++i;
        }
    } else {
        out.station = station;
    }
    if (out.station.empty()) return false;
    const auto time = line.substr(before_time + 1, before_last - before_time - 1);
    if (!time.empty()) {
        out.station_time = read_iso_time(time);
        if (!out.station_time) return false;
    }
    const auto first_text = line.substr(before_last + 1, last - before_last - 1);
    // This also turns away the header row, whose fourth column reads "first".
    if (first_text != "yes" && first_text != "no") return false;
    out.first = first_text == "yes";
    // Kept as text, not decoded: read_back() only compares it with the row before.
    out.frame = line.substr(last + 1);
    return !out.frame.empty();
}

namespace {

std::int64_t hour_of(core::received_time time) {
    // Floor rounds down before the epoch as well, where plain division would round towards zero
    // and make one hour twice as long.
    return std::chrono::floor<std::chrono::hours>(time).time_since_epoch().count();
}

template <typename value>
void keep_latest(std::optional<value>& kept, value time) {
    if (!kept || *kept < time) kept = time;
}

// "a/b/c" gives "c"; a prefix that ends in a slash gives an empty name, which show_status() leaves
// out.
std::string_view last_level(std::string_view prefix) {
    const auto slash = prefix.rfind('/');
    return slash == std::string_view::npos ? prefix : prefix.substr(slash + 1);
}

std::string lowered(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    return out;
}

}  // namespace

// The totals take in every copy, while the hourly counts sit in a ring of 24 slots, each labelled
// with the hour it holds.
void station_tally::count(const std::string& station, std::optional<core::received_time> time, bool alone,
                          core::received_time now) {
    auto& kept = stations_[station];
    ++kept.frames;
    if (alone) ++kept.only_heard;
    const auto when = time ? std::min(*time, now) : now;  // a clock ahead is counted as now
    keep_latest(kept.last_frame, when);
    const auto hour = hour_of(when);
    // With 24 hours kept and now in hour 1000, hours 977 to 1000 go on to a slot; hour 976 counts
    // in the totals alone.
    if (hour <= hour_of(now) - static_cast<std::int64_t>(hours_kept)) return;
    // Hours 976 and 1000 both fall in slot 16, which is why a slot needs its label. Adding 24
    // before the second remainder keeps the slot from being negative for hours before the epoch.
    const auto slot = static_cast<std::size_t>(((hour % 24) + 24) % 24);
    // A slot holding a later hour holds one of the last day: this hour is older than that.
    if (kept.hour_of[slot] > hour && kept.per_hour[slot] != 0) return;
    // The slot still holds an hour from an earlier day, so its count is dropped before the slot is
    // used again.
    if (kept.hour_of[slot] != hour) {
        kept.hour_of[slot] = hour;
        kept.per_hour[slot] = 0;
    }
    ++kept.per_hour[slot];
}

void station_tally::handed_on(const merged_frame& frame, core::received_time now) {
    const bool alone = frame.copies.size() == 1;
    // A copy without a time counts at the frame's earliest time, and if that is missing too,
    // count() uses now.
    for (const auto& copy : frame.copies) count(copy.station, copy.time ? copy.time : frame.earliest, alone, now);
}

void station_tally::late_copy(const copy_heard& copy, std::optional<core::received_time> frame_time,
                              core::received_time now) {
    count(copy.station, copy.time ? copy.time : frame_time, false, now);
}

// Rows must come in the order written. A row is held back until the next one shows whether its
// frame had other copies, so read_back_done() must follow the last row or a lone last one goes
// uncounted. For rows of A, B and C on one frame, A waits, B's row counts A and B, and C's row
// counts C.
void station_tally::read_back(const station_row& row, core::received_time now) {
    // A frame's copies stand together, its first among them; a late copy, on its own,
    // has no first. One written right after its frame's rows reads as one of them.
    const bool same_frame = pending_copies_ > 0 && row.frame == pending_frame_ && row.frame_time == pending_time_ &&
                            row.station != pending_station_;
    if (same_frame) {
        // The frame's first row was not heard alone after all.
        if (pending_copies_ == 1) count(pending_station_, pending_copy_time_, false, now);
        ++pending_copies_;
        count(row.station, row.station_time ? row.station_time : pending_frame_time_, false, now);
        return;
    }
    // Settles the row held back so far before its fields are overwritten.
    read_back_done(now);
    const auto frame_time = row.frame_time.empty() ? std::nullopt : read_iso_time(row.frame_time);
    pending_frame_ = row.frame;
    pending_time_ = row.frame_time;
    pending_station_ = row.station;
    pending_copy_time_ = row.station_time ? row.station_time : frame_time;
    pending_frame_time_ = frame_time;
    // If the row stays alone, it counts as the only station's frame when marked first or without a
    // frame time; a "no" with a frame time marks a late copy.
    pending_first_ = row.first || row.frame_time.empty();
    pending_copies_ = 1;
}

void station_tally::read_back_done(core::received_time now) {
    // A row alone: the frame of one station, or a late copy, which no first tells.
    if (pending_copies_ == 1) count(pending_station_, pending_copy_time_, pending_first_, now);
    // At zero nothing is pending, so a further call counts nothing.
    pending_copies_ = 0;
}

// Returns true when the prefix was new or belonged to another station, and false when the tie
// already stood. The arrival alone creates the station's entry, even before any frame is counted.
bool station_tally::copy_arrived(std::string_view prefix, std::string_view station, core::received_time now) {
    keep_latest(stations_[std::string(station)].last_heard, now);
    const auto found = prefix_station_.find(prefix);
    if (found != prefix_station_.end() && found->second == station) return false;
    tie(prefix, station);
    return true;
}

void station_tally::tie(std::string_view prefix, std::string_view station) {
    const auto found = prefix_station_.find(prefix);
    if (found == prefix_station_.end()) {
        prefix_station_.emplace(std::string(prefix), std::string(station));
    } else {
        found->second = station;
    }
}

// Any other payload, including one in another case, returns false and changes nothing.
bool station_tally::status(std::string_view prefix, std::string_view payload, bool retained, core::received_time now) {
    if (payload != "online" && payload != "offline") return false;
    auto found = statuses_.find(prefix);
    if (found == statuses_.end()) found = statuses_.emplace(std::string(prefix), said_status{}).first;
    found->second.state = payload == "online" ? station_state::online : station_state::offline;
    // A retained message may have been said long before now, so it sets the state but does not
    // show that the station was heard.
    if (!retained && payload == "online") keep_latest(found->second.last_heard, now);
    return true;
}

void station_tally::show_status(std::string name, std::string_view prefix, const said_status& said,
                                std::map<std::string, station_health>& named) const {
    // Without a tied station the name is guessed from the prefix: "x/Alpha" is shown under "alpha"
    // if the tally knows a station by that spelling, and under "Alpha" otherwise.
    if (name.empty()) {
        name = last_level(prefix);
        for (const auto& entry : stations_) {
            if (lowered(entry.first) == lowered(name)) {
                name = entry.first;
                break;
            }
        }
    }
    if (name.empty()) return;
    // Creates the entry when the station is known by its status alone; its frame counts then stay
    // as they start.
    auto& shown = named[name];
    shown.name = name;
    shown.state = said.state;
    if (said.last_heard) keep_latest(shown.last_heard, *said.last_heard);
}

std::vector<station_health> station_tally::stations(core::received_time now) const {
    std::map<std::string, station_health> named;
    const auto now_hour = hour_of(now);
    for (const auto& [name, kept] : stations_) {
        auto& shown = named[name];
        shown.name = name;
        shown.frames = kept.frames;
        shown.only_heard = kept.only_heard;
        shown.last_frame = kept.last_frame;
        shown.last_heard = kept.last_heard;
        for (std::size_t slot = 0; slot < hours_kept; ++slot) {
            // Nothing clears a slot as time passes, so those that have aged out are skipped here,
            // as are hours later than now.
            if (kept.hour_of[slot] > now_hour - static_cast<std::int64_t>(hours_kept) && kept.hour_of[slot] <= now_hour)
                shown.frames_24h += kept.per_hour[slot];
        }
    }
    // Prefixes tied to a station by its frames last: they say more than a name guessed.
    for (const bool tied_pass : {false, true}) {
        // When a guessed and a tied prefix lead to the same name, the later pass overwrites the
        // state, while last_heard keeps the latest of both.
        for (const auto& [prefix, said] : statuses_) {
            const auto tied = prefix_station_.find(prefix);
            if ((tied != prefix_station_.end()) != tied_pass) continue;
            show_status(tied_pass ? tied->second : std::string(), prefix, said, named);
        }
    }
    std::vector<station_health> out;
    out.reserve(named.size());
    // The map yields its entries by name, so the list comes out sorted.
    for (auto& [name, shown] : named) out.push_back(std::move(shown));
    return out;
}

}  // namespace formats
