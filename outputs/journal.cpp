#include "outputs/journal.hpp"
#include "core/counted.hpp"

#include "outputs/durable_append.hpp"
#include "outputs/retry_schedule.hpp"

#include <algorithm>
#include <utility>

namespace outputs {

namespace {

// The journal read back at start: far more than the outputs' bounds let it hold.
constexpr std::size_t journal_read_limit = std::size_t{512} << 20U;
// Marks made before compacting is worth a rewrite of the frames still waiting.
constexpr std::size_t compact_first = 4096;
constexpr std::size_t compact_when_empty = 256;

std::string plural(std::size_t count, const char* one, const char* many) { return core::counted(count, one, many); }

}  // namespace

journal::journal(platform::file_system& files, std::string path, std::string what)
    : files_(files), path_(std::move(path)), what_(std::move(what)), compact_at_(compact_first) {}

void journal::read_file(core::lines& said) {
    read_ = true;
    platform::file_tail tail;
    if (!files_.read_tail(path_, journal_read_limit, tail) && !tail.missing)
        said.push_back(what_ + " " + path_ + " cannot be read (" + tail.reason + ")");
    auto found = formats::outbox::read_journal(
        std::string_view(reinterpret_cast<const char*>(tail.bytes.data()), tail.bytes.size()));
    next_sequence_ = found.next_sequence;
    first_unwritten_ = next_sequence_;
    done_in_file_ = found.done;
    for (auto& frame : found.waiting) {
        std::uint32_t outputs = 0;
        for (const auto& name : frame.outputs) outputs |= bit(name);
        if (outputs == 0) continue;
        const auto sequence = frame.frame.sequence;
        if (!newest_ || frame.frame.received > *newest_) newest_ = frame.frame.received;
        waiting_.emplace(sequence, waiting_frame{std::move(frame.frame), outputs});
    }
    if (found.unreadable > 0) {
        said.push_back(what_ + " " + path_ + ": " + plural(found.unreadable, "damaged line", "damaged lines") +
                       " skipped");
    }
    const auto opened = files_.open_for_append(path_);
    if (opened.file == platform::no_file) {
        write_reason_said_ = opened.reason;
        said.push_back(what_ + " " + path_ + " cannot be written (" + opened.reason +
                       "); frames to forward wait in memory until it can");
    } else {
        platform::unique_file file(files_, opened.file);
    }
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

std::vector<const formats::outbox::record*> journal::join(const std::string& name, const std::string& older_outbox,
                                                          steady::time_point now, core::lines& said,
                                                          bool distinct_times) {
    if (!read_) read_file(said);
    joined_.push_back(name);
    distinct_times_ = distinct_times_ || distinct_times;
    const auto mine = bit(name);
    std::vector<const formats::outbox::record*> pending;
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
    const auto older = formats::outbox::read(tail.bytes);
    for (const auto& frame : older.pending) {
        waiting_frame moved{frame, mine};
        moved.frame.sequence = next_sequence_++;
        if (!newest_ || moved.frame.received > *newest_) newest_ = moved.frame.received;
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

const formats::outbox::record* journal::stage(const std::string& name, const formats::outbox::record& frame) {
    if (!staged_) {
        staged_ = next_sequence_++;
        auto& kept = waiting_[*staged_];
        kept.frame = frame;
        kept.frame.sequence = *staged_;
        // Frames read in the same millisecond a millisecond apart, in order.
        if (distinct_times_ && newest_ && kept.frame.received <= *newest_)
            kept.frame.received = *newest_ + std::chrono::milliseconds(1);
        if (!newest_ || kept.frame.received > *newest_) newest_ = kept.frame.received;
    }
    auto& kept = waiting_.at(*staged_);
    kept.outputs |= bit(name);
    return &kept.frame;
}

void journal::commit(steady::time_point now) {
    if (!staged_) return;
    const auto sequence = *staged_;
    staged_.reset();
    queue_frame(waiting_.at(sequence), now);
}

void journal::queue_frame(const waiting_frame& frame, steady::time_point now) {
    if (unwritten_.empty()) {
        unwritten_since_ = now;
        write_tries_ = 0;
    }
    formats::outbox::append_frame_line(unwritten_, frame.frame, names_of(frame.outputs));
    ++unwritten_frames_;
    waiting_.emplace(frame.frame.sequence, frame);
}

void journal::mark(const std::string& name, formats::outbox::mark kind, std::uint64_t sequence,
                   steady::time_point now) {
    if (unwritten_.empty()) {
        unwritten_since_ = now;
        write_tries_ = 0;
    }
    formats::outbox::append_mark_line(unwritten_, kind, sequence, name);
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
    const bool due = waiting_.empty() ? done_in_file_ >= compact_when_empty
                                      : done_in_file_ >= std::max(compact_at_, waiting_.size());
    if (!due) return;
    std::string text;
    for (const auto& [sequence, frame] : waiting_) {
        if (sequence < first_unwritten_) formats::outbox::append_frame_line(text, frame.frame, names_of(frame.outputs));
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
    } else {
        compact_at_ = done_in_file_ * 2;  // a full disk is not tried at every frame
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
    if (unwritten_frames_ > 0) {
        said.push_back(what_ + " " + path_ + " could not be written before the stop: " +
                       plural(unwritten_frames_, "frame ", "frames ") + "to forward" +
                       (unwritten_frames_ == 1 ? " is lost" : " are lost"));
    } else if (unwritten_marks_ > 0) {
        said.push_back(what_ + " " + path_ + " could not be written before the stop: " +
                       plural(unwritten_marks_, "frame already ", "frames already ") +
                       "forwarded may be sent again at the next start");
    }
}

}  // namespace outputs
