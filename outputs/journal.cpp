#include "outputs/journal.hpp"
#include "core/counted.hpp"

#include "outputs/durable_append.hpp"
#include "outputs/retry_schedule.hpp"

#include <algorithm>
#include <utility>

namespace outputs {

namespace {

// An older outbox read back at start: far more than the outputs' bounds let it hold.
constexpr std::size_t journal_read_limit = std::size_t{512} << 20U;
// Marks made before compacting is worth a rewrite of the frames still waiting.
constexpr std::size_t compact_first = 4096;
constexpr std::size_t compact_when_empty = 256;
// The times of the newest frames, which a frame of the same millisecond must not take:
// far more than arrive in one millisecond.
constexpr std::size_t recent_times = 4096;

std::string plural(std::size_t count, const char* one, const char* many) { return core::counted(count, one, many); }

}  // namespace

journal::journal(platform::file_system& files, std::string path, std::string what, bound read_bound)
    : files_(files),
      path_(std::move(path)),
      what_(std::move(what)),
      read_bound_(read_bound),
      compact_at_(compact_first) {}

namespace {

constexpr std::size_t read_piece = std::size_t{1} << 20U;
// Longer than any line the journal writes (a frame of 65,535 bytes in hex): a damaged
// file without line ends is not carried whole.
constexpr std::size_t longest_line = 2 * formats::journal_lines::max_frame_size + 1024;

// Each line of `path` without its end, the last one also when it has none (`last`),
// read a piece at a time: a journal of a million frames is never all in memory.
template <class Line>
bool each_line(platform::file_system& files, const std::string& path, std::string& reason, Line&& on_line) {
    const auto opened = files.open_for_reading(path);
    if (opened.file == platform::no_file) {
        reason = opened.reason;
        return false;
    }
    platform::unique_file file(files, opened.file);
    std::vector<std::uint8_t> buffer(read_piece);
    std::string carried;
    bool overlong = false;
    for (;;) {
        const auto got = files.read(file.get(), buffer, reason);
        if (got < 0) {
            if (reason.empty()) reason = "stopped";
            return false;
        }
        if (got == 0) break;
        std::string_view piece(reinterpret_cast<const char*>(buffer.data()), static_cast<std::size_t>(got));
        while (!piece.empty()) {
            const auto end = piece.find('\n');
            if (end == std::string_view::npos) {
                if (!overlong) carried.append(piece);
                break;
            }
            if (overlong) {
                on_line(std::string_view("overlong"), false);  // no line: counted as damaged
            } else if (carried.empty()) {
                on_line(piece.substr(0, end), false);
            } else {
                carried.append(piece.substr(0, end));
                on_line(std::string_view(carried), false);
            }
            carried.clear();
            overlong = false;
            piece.remove_prefix(end + 1);
        }
        if (carried.size() > longest_line) {
            carried.clear();
            overlong = true;
        }
    }
    if (!carried.empty()) on_line(std::string_view(carried), true);
    return true;
}

}  // namespace

// Read in two passes, so that a backlog far past what the outputs keep costs only a
// few bytes a frame: the first finds which frames wait and for whom, the second keeps
// only those, up to each output's bound from the newest back.
void journal::read_file(core::lines& said) {
    read_ = true;
    struct seen {
        std::uint64_t sequence;
        std::uint32_t outputs;
        std::uint32_t bytes;
    };
    std::vector<seen> frames;
    std::vector<std::pair<std::uint64_t, std::uint32_t>> marks;
    std::size_t unreadable = 0;
    formats::journal_lines::journal_line line;
    std::string reason;
    const bool there = files_.kind_of(path_) != platform::path_kind::missing;
    const auto first_pass = [&](std::string_view text, bool last) {
        if (!formats::journal_lines::read_line(text, line, false)) {
            if (!text.empty() && !last) ++unreadable;
            return;
        }
        const auto sequence = line.frame.sequence;
        if (line.kind == 'N') {
            next_sequence_ = std::max(next_sequence_, sequence);
            return;
        }
        if (sequence >= next_sequence_) next_sequence_ = sequence + 1;
        if (line.outputs.empty()) line.outputs.emplace_back(formats::journal_lines::untagged_output);
        if (line.kind != 'F') {
            marks.emplace_back(sequence, bit(line.outputs.front()));
            return;
        }
        std::uint32_t outputs = 0;
        for (const auto& name : line.outputs) outputs |= bit(name);
        frames.push_back({sequence, outputs, static_cast<std::uint32_t>(line.hex_size)});
    };
    if (there && !each_line(files_, path_, reason, first_pass)) {
        said.push_back(what_ + " " + path_ + " cannot be read (" + reason + ")");
        frames.clear();
        marks.clear();
    }
    // By number; of a number written twice the first counts, as when the file is read whole.
    std::vector<std::pair<std::uint64_t, std::uint32_t>> by_number;
    by_number.reserve(frames.size());
    for (std::size_t i = 0; i < frames.size(); ++i)
        by_number.emplace_back(frames[i].sequence, static_cast<std::uint32_t>(i));
    std::stable_sort(by_number.begin(), by_number.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (std::size_t i = 1; i < by_number.size(); ++i)
        if (by_number[i].first == by_number[i - 1].first) frames[by_number[i].second].outputs = 0;
    const auto find = [&](std::uint64_t sequence) -> seen* {
        const auto at = std::lower_bound(by_number.begin(), by_number.end(), sequence,
                                         [](const auto& entry, std::uint64_t n) { return entry.first < n; });
        return at == by_number.end() || at->first != sequence ? nullptr : &frames[at->second];
    };
    // A mark counts wherever it stands: an outbox torn and appended to may hold it first.
    for (const auto& [sequence, of] : marks) {
        ++done_in_file_;
        if (auto* frame = find(sequence)) frame->outputs &= ~of;
    }
    marks = {};
    // Past its bound an output would drop the oldest at once: they are not read.
    std::vector<std::size_t> beyond(names_.size());
    bool any_waiting = false;
    for (std::size_t b = 0; b < names_.size(); ++b) {
        const std::uint32_t mine = 1U << b;
        std::size_t count = 0;
        std::size_t bytes = 0;
        for (auto i = frames.size(); i-- > 0;) {
            if ((frames[i].outputs & mine) == 0) continue;
            if (count < read_bound_.frames && bytes + frames[i].bytes <= read_bound_.bytes) {
                ++count;
                bytes += frames[i].bytes;
                any_waiting = true;
            } else {
                frames[i].outputs &= ~mine;
                ++beyond[b];
            }
        }
    }
    const auto second_pass = [&](std::string_view text, bool) {
        if (text.size() < 2 || text[0] != 'F' || !formats::journal_lines::read_line(text, line)) return;
        auto* frame = find(line.frame.sequence);
        if (frame == nullptr || frame->outputs == 0) return;
        remember_time(line.frame.received);
        waiting_.emplace(line.frame.sequence, waiting_frame{std::move(line.frame), frame->outputs});
        frame->outputs = 0;  // taken: a copy of the line later on is no second frame
    };
    if (any_waiting && !each_line(files_, path_, reason, second_pass))
        said.push_back(what_ + " " + path_ + " cannot be read (" + reason + ")");
    first_unwritten_ = next_sequence_;
    for (std::size_t b = 0; b < beyond.size(); ++b) {
        if (beyond[b] == 0) continue;
        said.push_back(what_ + " " + path_ + ": " + plural(beyond[b], "frame", "frames") + " for " + names_[b] +
                       " waited beyond the " + std::to_string(read_bound_.frames) + " frames or " +
                       std::to_string(read_bound_.bytes >> 20U) + " MiB it keeps; the oldest are dropped");
        // Left out of the file at the next write, which compacts it.
        done_in_file_ += beyond[b];
        dropped_at_read_ = true;
    }
    if (unreadable > 0) {
        said.push_back(what_ + " " + path_ + ": " + plural(unreadable, "damaged line", "damaged lines") +
                       " skipped");
    }
    const auto opened = files_.open_for_append(path_);
    if (opened.file == platform::no_file) {
        write_reason_said_ = opened.reason;
        write_failing_ = true;  // tried again at the first write
        said.push_back(what_ + " " + path_ + " cannot be written (" + opened.reason +
                       "); frames to forward wait in memory until it can");
    } else {
        platform::unique_file file(files_, opened.file);
    }
}

namespace {

constexpr auto one_millisecond = std::chrono::milliseconds(1);

// The run of `runs` that holds `time`, or their end.
template <typename Runs>
auto run_holding(Runs& runs, core::received_time time) {
    auto after = runs.upper_bound(time);
    if (after == runs.begin()) return runs.end();
    const auto run = std::prev(after);
    return run->second >= time ? run : runs.end();
}

}  // namespace

// Only frames that share a millisecond are parted, each the next free one: a frame
// dated far ahead (a source's wrong clock) keeps its own time and moves no other.
// The runs are apart from one another, so the millisecond after a run is free.
void journal::take_distinct_time(core::received_time& time) {
    if (const auto run = run_holding(times_taken_, time); run != times_taken_.end())
        time = run->second + one_millisecond;
    remember_time(time);
}

void journal::remember_time(core::received_time time) {
    if (run_holding(times_taken_, time) != times_taken_.end()) return;
    const auto next = times_taken_.upper_bound(time);
    const bool joins_next = next != times_taken_.end() && next->first == time + one_millisecond;
    const auto previous = next == times_taken_.begin() ? times_taken_.end() : std::prev(next);
    const bool joins_previous = previous != times_taken_.end() && previous->second + one_millisecond == time;
    if (joins_previous) {
        previous->second = joins_next ? next->second : time;
        if (joins_next) times_taken_.erase(next);
    } else if (joins_next) {
        const auto last = next->second;
        times_taken_.erase(next);
        times_taken_.emplace(time, last);
    } else {
        times_taken_.emplace(time, time);
    }
    times_order_.push_back(time);
    if (times_order_.size() <= recent_times) return;
    forget_time(times_order_.front());
    times_order_.pop_front();
}

void journal::forget_time(core::received_time time) {
    const auto run = run_holding(times_taken_, time);
    if (run == times_taken_.end()) return;
    const auto last = run->second;
    if (run->first == time) {
        times_taken_.erase(run);
        if (last != time) times_taken_.emplace(time + one_millisecond, last);
        return;
    }
    run->second = time - one_millisecond;
    if (last != time) times_taken_.emplace(time + one_millisecond, last);
}

void journal::leave(const std::string& name) {
    if (!staged_) return;
    auto& kept = waiting_.at(*staged_);
    kept.outputs &= ~bit(name);
}

std::uint32_t journal::bit(std::string_view name) {
    const auto found = std::find(names_.begin(), names_.end(), name);
    if (found != names_.end()) return 1U << static_cast<unsigned>(found - names_.begin());
    // More names than any decoder has: a damaged file's, whose frames are no one's.
    if (names_.size() == 32) return 0;
    names_.emplace_back(name);
    return 1U << static_cast<unsigned>(names_.size() - 1);
}

std::vector<std::string> journal::names_of(std::uint32_t outputs) const {
    std::vector<std::string> names;
    for (std::size_t i = 0; i < names_.size(); ++i)
        if ((outputs & (1U << i)) != 0) names.push_back(names_[i]);
    return names;
}

std::vector<const formats::journal_lines::record*> journal::join(const std::string& name,
                                                                 const std::string& older_outbox,
                                                                 steady::time_point now, core::lines& said,
                                                                 bool distinct_times) {
    if (!read_) read_file(said);
    joined_.push_back(name);
    distinct_times_ = distinct_times_ || distinct_times;
    const auto mine = bit(name);
    std::vector<const formats::journal_lines::record*> pending;
    for (const auto& [sequence, frame] : waiting_) {
        if ((frame.outputs & mine) != 0) pending.push_back(&frame.frame);
    }
    if (older_outbox.empty() || older_outbox == path_) return pending;
    platform::file_tail tail;
    if (!files_.read_tail(older_outbox, journal_read_limit, tail)) {
        if (!tail.missing) said.push_back("Outbox " + older_outbox + " cannot be read (" + tail.reason + ")");
        return pending;
    }
    // Whatever output the older outbox was sharing's or another's, its frames are this one's.
    const auto older = formats::journal_lines::read(tail.bytes);
    for (const auto& frame : older.pending) {
        waiting_frame moved{frame, mine};
        moved.frame.sequence = next_sequence_++;
        remember_time(moved.frame.received);
        queue_frame(moved, now);
        pending.push_back(&waiting_.at(moved.frame.sequence).frame);
    }
    older_outboxes_.push_back(older_outbox);
    if (!older.pending.empty()) {
        said.push_back("Outbox " + older_outbox + ": " + plural(older.pending.size(), "frame", "frames") +
                       " from before move into " + path_);
    }
    write(now, said);
    return pending;
}

const formats::journal_lines::record* journal::stage(const std::string& name,
                                                     const formats::journal_lines::record& frame) {
    if (!staged_) {
        staged_ = next_sequence_++;
        auto& kept = waiting_[*staged_];
        kept.frame = frame;
        kept.frame.sequence = *staged_;
        if (distinct_times_) take_distinct_time(kept.frame.received);
    }
    auto& kept = waiting_.at(*staged_);
    kept.outputs |= bit(name);
    return &kept.frame;
}

void journal::commit(steady::time_point now) {
    if (!staged_) return;
    const auto sequence = *staged_;
    staged_.reset();
    const auto kept = waiting_.find(sequence);
    // Every output that staged it left it: no line, which would name no output.
    if (kept->second.outputs == 0) {
        waiting_.erase(kept);
        return;
    }
    queue_frame(kept->second, now);
}

void journal::queue_frame(const waiting_frame& frame, steady::time_point now) {
    if (unwritten_.empty()) {
        unwritten_since_ = now;
        write_tries_ = 0;
    }
    formats::journal_lines::append_frame_line(unwritten_, frame.frame, names_of(frame.outputs));
    ++unwritten_frames_;
    waiting_.emplace(frame.frame.sequence, frame);
}

void journal::mark(const std::string& name, formats::journal_lines::mark kind, std::uint64_t sequence,
                   steady::time_point now) {
    if (unwritten_.empty()) {
        unwritten_since_ = now;
        write_tries_ = 0;
    }
    formats::journal_lines::append_mark_line(unwritten_, kind, sequence, name);
    ++unwritten_marks_;
    const auto found = waiting_.find(sequence);
    if (found == waiting_.end()) return;
    found->second.outputs &= ~bit(name);
    if (found->second.outputs == 0 && staged_ != sequence) waiting_.erase(found);
}

void journal::start(steady::time_point now, core::lines& said) {
    // No output forwards this run (a dry run, a replay not shared): the file is not touched.
    if (joined_.empty()) return;
    // Frames for an output not on now stay for when it is again.
    std::map<std::string, std::size_t> left;
    for (const auto& [sequence, frame] : waiting_) {
        for (const auto& name : names_of(frame.outputs)) {
            if (std::find(joined_.begin(), joined_.end(), name) == joined_.end()) ++left[name];
        }
    }
    for (const auto& [name, count] : left) {
        said.push_back(what_ + " " + path_ + ": " + plural(count, "frame waits", "frames wait") + " for " + name +
                       ", which is not on now; " + (count == 1 ? "it stays" : "they stay") + " for when it is");
    }
    write_due(now, said);
}

void journal::take(const core::frame& telemetry, steady::time_point now, core::lines& said) {
    (void)telemetry;
    (void)said;
    commit(now);
}

std::optional<steady::time_point> journal::next_try() const {
    if (unwritten_.empty()) return std::nullopt;
    return write_failing_ ? next_write_ : unwritten_since_;
}

void journal::write_due(steady::time_point now, core::lines& said) {
    commit(now);
    if (!unwritten_.empty() && (!write_failing_ || now >= next_write_)) write(now, said);
}

// Everything unwritten in one write under the lock, flushed; a write that fails is cut
// back off, so that the journal never holds part of a line that a later one would end.
void journal::write(steady::time_point now, core::lines& said) {
    if (unwritten_.empty()) return;
    // A line torn by a power cut is ended first; its checksum keeps it unread.
    const auto reason = durable_append(files_, path_, unwritten_);
    if (!reason.empty()) {
        write_failing_ = true;
        next_write_ = now + retry_delay(write_tries_++);
        if (now - unwritten_since_ >= worth_a_line && reason != write_reason_said_) {
            write_reason_said_ = reason;
            said.push_back(what_ + " " + path_ + " cannot be written (" + reason + "); " +
                           plural(unwritten_frames_, "frame waits", "frames wait") +
                           " in memory and will be forwarded once it can");
        }
        return;
    }
    if (!write_reason_said_.empty()) {
        said.push_back(what_ + " " + path_ + " written again: " + plural(unwritten_frames_, "frame", "frames") +
                       " that waited " + whole_seconds(now - unwritten_since_) + " seconds kept");
    }
    done_in_file_ += unwritten_marks_;
    unwritten_.clear();
    first_unwritten_ = next_sequence_;
    if (staged_) first_unwritten_ = *staged_;
    unwritten_frames_ = 0;
    unwritten_marks_ = 0;
    write_tries_ = 0;
    write_failing_ = false;
    write_reason_said_.clear();
    for (const auto& older : older_outboxes_) files_.remove(older);
    older_outboxes_.clear();
    compact_if_due(now, said);
}

// Rewrites the journal with only what waits, once the marks outweigh it.
void journal::compact_if_due(steady::time_point now, core::lines& said) {
    const bool due = dropped_at_read_ || (waiting_.empty() ? done_in_file_ >= compact_when_empty
                                                           : done_in_file_ >= std::max(compact_at_, waiting_.size()));
    if (!due) return;
    // The numbering goes on past a journal emptied (MQTT's ids, which subscribers
    // tell repeats by).
    std::string text;
    // Made at its size at once: grown by doubling, a big backlog's copy would leave
    // its earlier pieces in the heap for good.
    std::size_t size = 32;
    for (const auto& [sequence, frame] : waiting_) size += frame.frame.hex.size() + 64;
    text.reserve(size);
    formats::journal_lines::append_next_line(text, next_sequence_);
    for (const auto& [sequence, frame] : waiting_) {
        if (sequence < first_unwritten_)
            formats::journal_lines::append_frame_line(text, frame.frame, names_of(frame.outputs));
    }
    const std::string name = path_ + ".new";
    files_.remove(name);
    const auto opened = files_.create_new(name);
    std::string reason;
    if (opened.file == platform::no_file) {
        // A folder that takes no new file (the journal alone writable): rewritten in
        // place, under the lock that appends take too.
        bool emptied = false;
        reason = compact_in_place(text, emptied);
        if (!reason.empty() && emptied) {
            // What waits is written again from memory, as frames not yet on the disk.
            unwritten_ = text;
            unwritten_frames_ = waiting_.size();
            first_unwritten_ = waiting_.empty() ? next_sequence_ : waiting_.begin()->first;
            unwritten_since_ = now;
            next_write_ = now;
            write_failing_ = true;
        }
        if (!in_place_said_) {
            in_place_said_ = true;
            said.push_back(what_ + " " + path_ + ": no new file can be made beside it (" + opened.reason +
                           "), so it is compacted in place" +
                           (reason.empty() ? std::string() : " (which failed too: " + reason + ")"));
        }
    } else {
        platform::unique_file file(files_, opened.file);
        reason = files_.write(file.get(), text);
        if (reason.empty()) reason = files_.flush(file.get());
        if (std::string closed = file.close(); reason.empty()) reason = std::move(closed);
        if (reason.empty() && files_.replace(name, path_).status != platform::replace_status::replaced)
            reason = "not replaced";
        if (!reason.empty()) files_.remove(name);
    }
    if (reason.empty()) {
        done_in_file_ = 0;
        compact_at_ = compact_first;
        dropped_at_read_ = false;
    } else {
        compact_at_ = done_in_file_ * 2;  // a full disk is not tried at every frame
        dropped_at_read_ = false;
    }
}

std::string journal::compact_in_place(const std::string& text, bool& emptied) {
    const auto opened = files_.open_for_append(path_);
    if (opened.file == platform::no_file) return opened.reason;
    platform::unique_file file(files_, opened.file);
    if (auto lock = files_.lock(file.get()); !lock.locked) return lock.reason;
    std::string reason = files_.truncate(file.get(), 0);
    if (!reason.empty()) return reason;
    emptied = true;
    reason = files_.write(file.get(), text);
    if (reason.empty()) reason = files_.flush(file.get());
    return reason;
}

void journal::finish(steady::time_point now, core::lines& said) {
    commit(now);
    if (!unwritten_.empty()) write(now, said);
}

void journal::abandon(core::lines& said) {
    // The frames not on the disk that a forwarding output still takes; the history
    // says its own rows.
    std::size_t lost = 0;
    const auto history = std::find(names_.begin(), names_.end(), history_name);
    const std::uint32_t forwarders =
        history == names_.end() ? ~0U : ~(1U << static_cast<unsigned>(history - names_.begin()));
    for (auto at = waiting_.lower_bound(first_unwritten_); at != waiting_.end(); ++at)
        if ((at->second.outputs & forwarders) != 0) ++lost;
    if (lost > 0) {
        said.push_back(what_ + " " + path_ + " could not be written before the stop: " +
                       plural(lost, "frame ", "frames ") + "to forward" + (lost == 1 ? " is lost" : " are lost"));
    } else if (unwritten_marks_ > 0) {
        said.push_back(what_ + " " + path_ + " could not be written before the stop: " +
                       plural(unwritten_marks_, "frame already ", "frames already ") +
                       "forwarded may be sent again at the next start");
    }
}

}  // namespace outputs
