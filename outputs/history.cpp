#include "outputs/history.hpp"
#include "core/counted.hpp"

#include "core/frame.hpp"
#include "core/selection.hpp"

#include "formats/fields.hpp"
#include "formats/history_csv.hpp"
#include "formats/sids.hpp"
#include "outputs/durable_append.hpp"

#include <algorithm>
#include <utility>

namespace outputs {

namespace {

// The longest wait between tries that land nothing.
constexpr auto longest_stall = std::chrono::seconds(5);

}  // namespace

// The journal's name for the history's marks.
constexpr const char* journal_name = "history";
static_assert(history_name == journal_name);
// How far back the history is read at start for rows appended before their marks.
constexpr std::size_t tail_read = std::size_t{1} << 20U;

history_file::history_file(platform::file_system& files, const output_settings& settings, std::size_t waiting_bound,
                           std::shared_ptr<journal> journal)
    : files_(files),
      path_(settings.history),
      replay_(settings.replay),
      waiting_bound_(waiting_bound),
      journal_(settings.replay ? nullptr : std::move(journal)) {}

history_file::history_file(platform::file_system& files, const output_settings& settings, satellite_index satellite,
                           std::size_t waiting_bound, std::shared_ptr<journal> journal)
    : files_(files),
      path_(settings.satellites->satellites().at(satellite.index).settings.history),
      heading_(formats::described_history_header(
          settings.satellites->satellites()[satellite.index].description->field_names(), platform::line_end())),
      satellites_(settings.satellites),
      satellite_(satellite.index),
      replay_(settings.replay),
      batch_(satellite_replay_batch),
      waiting_bound_(waiting_bound),
      journal_(settings.replay ? nullptr : std::move(journal)) {}

history_file::history_file(platform::file_system& files, std::string path, std::string heading,
                           std::size_t waiting_bound)
    : files_(files), path_(std::move(path)), heading_(std::move(heading)), what_("Stations file"), replay_(false), waiting_bound_(waiting_bound) {}

void history_file::start(steady::time_point now, core::lines& said) {
    const auto opened = files_.open_for_append(path_);
    if (opened.file == platform::no_file) {
        said_reason_ = opened.reason;
        waiting_since_ = now;
        said.push_back(what_ + " " + path_ + " cannot be written (" + opened.reason +
                       "); its rows will wait in memory until it can");
    } else {
        platform::unique_file file(files_, opened.file);
    }
    if (journal_) catch_up(now, said);
}

// The rows of frames the journal holds and the history has not marked: those the
// history ends with already (appended, then the process ended before the mark was
// written) are marked, the others appended.
void history_file::catch_up(steady::time_point now, core::lines& said) {
    // Every history takes the journal's frames under one name: each frame is one
    // satellite's (or QX7T's), and so one history's.
    std::vector<const formats::journal_lines::record*> pending;
    std::vector<std::string> rows;
    std::vector<std::uint8_t> bytes;
    std::optional<satellite_readers> readers;
    for (const auto* frame : journal_->join(journal_name, {}, now, said)) {
        const bool read = formats::read_hex(frame->hex, bytes) == formats::hex_fault::none;
        // A frame that cannot be read is nobody's: QX7T's history drops it, once.
        if (read ? !owns(bytes) : satellite_.has_value()) continue;
        pending.push_back(frame);
        rows.emplace_back();
        if (!read) continue;
        if (satellite_) {
            if (!readers) readers.emplace(*satellites_);
            const core::decoded& values = readers->decode(bytes, *satellite_);
            formats::append_described_row(values, bytes, frame->received, platform::line_end(), rows.back());
        } else {
            formats::format_history_row(bytes, frame->received, platform::line_end(), rows.back());
        }
    }
    if (pending.empty()) return;
    platform::file_tail tail;
    static_cast<void>(files_.read_tail(path_, tail_read, tail));
    const std::string_view ending(reinterpret_cast<const char*>(tail.bytes.data()), tail.bytes.size());
    std::size_t there = 0;
    for (std::size_t count = rows.size(); count > 0 && there == 0; --count) {
        std::string run;
        for (std::size_t i = 0; i < count; ++i) run += rows[i];
        if (!run.empty() && ending.ends_with(run)) there = count;
    }
    for (std::size_t i = 0; i < there; ++i)
        journal_->mark(journal_name, formats::journal_lines::mark::sent, pending[i]->sequence, now);
    for (std::size_t i = there; i < pending.size(); ++i) {
        if (rows[i].empty()) {
            journal_->mark(journal_name, formats::journal_lines::mark::dropped, pending[i]->sequence, now);
        } else {
            hold(rows[i], now, said, pending[i]->sequence);
        }
    }
    if (pending.size() > there) {
        const auto count = pending.size() - there;
        said.push_back(what_ + " " + path_ + ": " + std::to_string(count) + (count == 1 ? " row" : " rows") +
                       " from before appended from " + journal_->path());
        after_try(write_waiting(now), now, said);
    }
}

bool history_file::owns(std::span<const std::uint8_t> frame) const {
    if (!satellite_) return core::select(frame) == core::selected::telemetry;
    const auto whose = satellites_->owner(frame);
    return whose.is == core::owner::kind::satellite && whose.satellite == *satellite_;
}

void history_file::append_row(const core::frame& frame, const core::decoded* values,
                              std::optional<core::received_time> received, std::string& out) const {
    if (values != nullptr) {
        formats::append_described_row(*values, frame.ax25, received, platform::line_end(), out);
    } else {
        formats::append_history_row(frame.ax25, received, platform::line_end(), out);
    }
}

void history_file::take(const core::frame& telemetry, steady::time_point now, core::lines& said) {
    if (!satellite_) keep(telemetry, nullptr, now, said);
}

void history_file::take_described(const described_frame& heard, steady::time_point now, core::lines& said) {
    if (satellite_ && heard.satellite == *satellite_) keep(heard.frame, &heard.values, now, said);
}

void history_file::keep(const core::frame& frame, const core::decoded* values, steady::time_point now,
                        core::lines& said) {
    if (replay_ && !waiting_.empty() && waiting_.size() < batch_) {
        // Within a batch a replay's row is written straight into it, never apart and copied.
        const std::size_t before = waiting_.size();
        append_row(frame, values, frame.received, waiting_);
        if (waiting_.size() <= waiting_bound_) {
            ++rows_waiting_;
            if (waiting_.size() >= batch_ && now >= next_try_) after_try(write_waiting(now), now, said);
            return;
        }
        waiting_.resize(before);
    }
    if (journal_ && frame.received) {
        formats::journal_lines::record record{0, *frame.received, {}};
        formats::append_upper_hex(record.hex, frame.ax25);
        // The journal's time, which every output that takes the frame shows.
        const auto* kept = journal_->stage(journal_name, record);
        row_.clear();
        append_row(frame, values, kept->received, row_);
        if (!journal_->failing()) {
            awaiting_.emplace_back(kept->sequence, row_);
            return;
        }
        // The journal's disk (full, gone) must not hold the history up: the row goes
        // as it would with no output forwarding, after those that waited for it.
        journal_->leave(journal_name);
        release_awaiting(now, said);
        append(row_, now, said);
        return;
    }
    row_.clear();
    append_row(frame, values, frame.received, row_);
    if (replay_) {
        queue(row_, now, said);
    } else {
        append(row_, now, said);
    }
}

// The waiting rows, oldest first, under a lock, so that two decoders appending to one
// history neither interleave nor both write the heading. As many whole rows land as
// the disk takes: a write cut short is cut back off, and the whole rows that fit in
// what it took are written again. What landed leaves the waiting rows.
std::optional<history_file::failure> history_file::write_waiting(steady::time_point now) {
    const auto line_end = platform::line_end();
    const auto place =
        open_append(files_, path_, line_end, heading_.empty() ? formats::history_header(line_end) : heading_);
    if (!place.reason.empty()) return failure{place.reason};
    platform::unique_file file(files_, place.file);
    // Part of a row must never stay: it would look whole to a spreadsheet.
    const auto cut_back = [&](std::uint64_t size) { outputs::cut_back(files_, file.get(), size); };
    std::string reason;
    std::uint64_t size = place.end;

    const std::string_view rows = waiting_;
    std::size_t done = 0;
    std::size_t piece = rows.size();
    while (done < rows.size()) {
        // Whole rows only: the piece ends at a line end, and holds one row at least.
        std::size_t stop = done + std::min(piece, rows.size() - done);
        if (stop < rows.size()) {
            const std::size_t row_end = rows.rfind('\n', stop - 1);
            stop = row_end == std::string_view::npos || row_end < done ? rows.find('\n', done) + 1 : row_end + 1;
        }
        reason = files_.write(file.get(), rows.substr(done, stop - done));
        if (reason.empty()) {
            size += stop - done;
            done = stop;
            continue;
        }
        // What the disk took tells how much room there is: the next piece fits it.
        platform::file_end reached;
        std::string ignored;
        const std::uint64_t took = files_.read_end(file.get(), reached, ignored) && reached.size > size
                                       ? reached.size - size
                                       : 0;
        cut_back(size);
        if (took < rows.find('\n', done) + 1 - done || took >= stop - done) break;  // not even one row fits
        piece = static_cast<std::size_t>(took);
    }
    if (done == 0 && !reason.empty()) {
        cut_back(place.size);
        return failure{reason};
    }
    if (std::string flushed = files_.flush(file.get()); !flushed.empty()) {
        cut_back(place.size);
        return failure{flushed};
    }
    // Flushed: the rows are on the disk whatever the close says.
    static_cast<void>(file.close());
    const auto landed = static_cast<std::size_t>(std::count(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(done), '\n'));
    for (std::size_t i = 0; i < landed && !sequences_.empty(); ++i) {
        if (sequences_.front() != 0)
            journal_->mark(journal_name, formats::journal_lines::mark::sent, sequences_.front(), now);
        sequences_.pop_front();
    }
    waiting_.erase(0, done);
    rows_waiting_ -= landed;
    rows_landed_ += landed;
    if (!reason.empty()) return failure{reason, landed > 0};
    return std::nullopt;
}


// Adds `row` to the waiting ones, or counts it dropped when they fill their bound.
void history_file::hold(std::string_view row, steady::time_point now, std::vector<std::string>& said,
                        std::uint64_t sequence) {
    if (waiting_.size() + row.size() > waiting_bound_) {
        // The journal keeps the frame for no one: the row is dropped for good.
        if (sequence != 0) journal_->mark(journal_name, formats::journal_lines::mark::dropped, sequence, now);
        if (rows_dropped_++ == 0) {
            said.push_back(what_ + " " + path_ + ": the rows waiting fill " +
                           std::to_string(waiting_bound_ >> 20U) +
                           " MiB of memory; newer rows are dropped until the file can be written");
        }
    } else {
        if (waiting_.empty()) {
            waiting_since_ = now;
            tries_ = 0;
        }
        waiting_.append(row);
        ++rows_waiting_;
        if (journal_) sequences_.push_back(sequence);
    }
}

// The journal cannot write: rows waiting for it are appended now, and marked there
// once they land, so that a journal written later does not give them again.
void history_file::release_awaiting(steady::time_point now, std::vector<std::string>& said) {
    for (const auto& [sequence, row] : awaiting_) hold(row, now, said, sequence);
    awaiting_.clear();
}

bool history_file::take_durable(steady::time_point now, std::vector<std::string>& said) {
    bool took = false;
    while (!awaiting_.empty() && journal_->durable(awaiting_.front().first)) {
        hold(awaiting_.front().second, now, said, awaiting_.front().first);
        awaiting_.pop_front();
        took = true;
    }
    return took;
}

void history_file::append(std::string_view row, steady::time_point now, std::vector<std::string>& said) {
    hold(row, now, said);
    // Rows already waiting keep their turn: the new one goes with them at the next try.
    if (rows_waiting_ > 1 && now < next_try_) return;
    after_try(write_waiting(now), now, said);
}

void history_file::queue(std::string_view row, steady::time_point now, std::vector<std::string>& said) {
    hold(row, now, said);
    if (waiting_.size() < batch_ || now < next_try_) return;
    after_try(write_waiting(now), now, said);
}

void history_file::write_queued(steady::time_point now, std::vector<std::string>& said) {
    if (waiting_.empty() || (failing_ && now < next_try_)) return;
    after_try(write_waiting(now), now, said);
}

std::optional<steady::time_point> history_file::next_try() const {
    if (!awaiting_.empty()) {
        // Due once the journal wrote their frames; it says when it tries next.
        std::optional<steady::time_point> due = journal_->durable(awaiting_.front().first) || journal_->failing()
                                                    ? std::optional(steady::time_point{})
                                                    : journal_->next_try();
        if (failing_ && !waiting_.empty() && (!due || next_try_ < *due)) due = next_try_;
        return due;
    }
    // A batch being filled is no try: a replay asks after every read, and would flush
    // the file as often as it reads instead of once a batch.
    if (waiting_.empty() || !failing_) return std::nullopt;
    return next_try_;
}

void history_file::retry(steady::time_point now, std::vector<std::string>& said) {
    if (journal_) {
        static_cast<void>(take_durable(now, said));
        if (journal_->failing() && !awaiting_.empty()) {
            release_awaiting(now, said);
            // Rows that waited for the journal go now, whatever the history's own schedule.
            if (!failing_ || now >= next_try_) {
                after_try(write_waiting(now), now, said);
                return;
            }
        }
    }
    if (waiting_.empty() || (failing_ && now < next_try_)) return;
    if (failing_) ++tries_;
    after_try(write_waiting(now), now, said);
}

void history_file::after_try(std::optional<failure> failed, steady::time_point now, std::vector<std::string>& said) {
    failing_ = failed.has_value();
    if (!failed) {
        if (!said_reason_.empty() || rows_dropped_ > 0) {
            std::string line = what_ + " " + path_ + " written again: " + core::counted(rows_landed_, "row", "rows") +
                               " that waited " + whole_seconds(now - waiting_since_) + " seconds appended";
            if (rows_dropped_ > 0) line += "; " + core::counted(rows_dropped_, "row was", "rows were") + " dropped";
            said.push_back(std::move(line));
        }
        // A backlog's memory goes back to the system once it has landed; a replay's
        // batch keeps its room for the next.
        if (waiting_.capacity() > 2 * batch_) {
            std::string().swap(waiting_);
        } else {
            waiting_.clear();
        }
        rows_waiting_ = 0;
        rows_landed_ = 0;
        rows_dropped_ = 0;
        tries_ = 0;
        stalled_ = 0;
        said_reason_.clear();
        return;
    }
    // A full disk that takes nothing costs little: tries that land no row back off.
    stalled_ = failed->landed_some ? 0 : stalled_ + 1;
    auto delay = retry_delay(tries_);
    for (unsigned n = 1; n < stalled_ && delay < longest_stall; ++n) delay *= 2;
    next_try_ = now + std::min<steady::duration>(delay, longest_stall);
    // A moment's hold (a virus scanner, a backup) is nobody's concern; a longer one is
    // said once for each new reason.
    if (now - waiting_since_ < worth_a_line || failed->reason == said_reason_) return;
    said_reason_ = failed->reason;
    said.push_back(what_ + " " + path_ + " cannot be written (" + failed->reason + "); " +
                   std::to_string(rows_waiting_) + (rows_waiting_ == 1 ? " row waits" : " rows wait") +
                   " in memory and will be appended when it can");
}

void history_file::abandon(core::lines& said) {
    // Rows whose frames are on the disk in the journal are appended at the next start.
    const auto in_journal = [this](std::uint64_t sequence) { return sequence != 0 && journal_->durable(sequence); };
    auto kept = static_cast<std::size_t>(std::count_if(sequences_.begin(), sequences_.end(), in_journal));
    for (const auto& [sequence, row] : awaiting_) if (in_journal(sequence)) ++kept;
    if (kept > 0) {
        said.push_back(what_ + " " + path_ + " could not be written before the stop: " + std::to_string(kept) +
                       (kept == 1 ? " row waits in " : " rows wait in ") + journal_->path() + " for the next start");
    }
    const auto lost = rows_waiting_ + awaiting_.size() + rows_dropped_ - kept;
    if (lost == 0) return;
    said.push_back(what_ + " " + path_ +
                   " could not be written before the stop: " + core::counted(lost, "row is", "rows are") + " lost");
}

}  // namespace outputs
