#include "outputs/history.hpp"

#include "core/frame.hpp"

#include "formats/history_csv.hpp"

#include <algorithm>
#include <utility>

namespace outputs {

namespace {

constexpr std::size_t batch_size = std::size_t{1} << 20U;
// The longest wait between tries that land nothing.
constexpr auto longest_stall = std::chrono::seconds(5);

}  // namespace

history_file::history_file(platform::file_system& files, const output_settings& settings, std::size_t waiting_bound)
    : files_(files), path_(settings.history), replay_(settings.replay), waiting_bound_(waiting_bound) {}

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
        return;
    }
    platform::unique_file file(files_, opened.file);
}

void history_file::take(const core::frame& telemetry, steady::time_point now, core::lines& said) {
    if (replay_ && !waiting_.empty() && waiting_.size() < batch_size) {
        // Within a batch a replay's row is written straight into it, never apart and copied.
        const std::size_t before = waiting_.size();
        formats::append_history_row(telemetry.ax25, telemetry.received, platform::line_end(), waiting_);
        if (waiting_.size() <= waiting_bound_) {
            ++rows_waiting_;
            if (waiting_.size() >= batch_size && now >= next_try_) after_try(write_waiting(), now, said);
            return;
        }
        waiting_.resize(before);
    }
    formats::format_history_row(telemetry.ax25, telemetry.received, platform::line_end(), row_);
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
std::optional<history_file::failure> history_file::write_waiting() {
    const auto opened = files_.open_for_append(path_);
    if (opened.file == platform::no_file) return failure{opened.reason};
    platform::unique_file file(files_, opened.file);
    if (auto lock = files_.lock(file.get()); !lock.locked) return failure{lock.reason};
    std::string reason;
    platform::file_end end;
    if (!files_.read_end(file.get(), end, reason)) return failure{reason};
    const auto cut_back = [&](std::uint64_t size) {
        // Part of a row must never stay: it would look whole to a spreadsheet.
        if (files_.truncate(file.get(), size).empty()) static_cast<void>(files_.flush(file.get()));
    };

    const auto line_end = platform::line_end();
    std::string_view prefix;
    std::string heading;
    if (end.size == 0) {
        heading = heading_.empty() ? formats::history_header(line_end) : heading_;
        prefix = heading;
    } else if (end.last != line_end.back()) {
        prefix = line_end;  // the row being written when the power went stays torn, alone
    }
    std::uint64_t size = end.size;
    if (!prefix.empty()) {
        if (reason = files_.write(file.get(), prefix); !reason.empty()) {
            cut_back(end.size);
            return failure{reason};
        }
        size += prefix.size();
    }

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
        cut_back(end.size);
        return failure{reason};
    }
    if (std::string flushed = files_.flush(file.get()); !flushed.empty()) {
        cut_back(end.size);
        return failure{flushed};
    }
    // Flushed: the rows are on the disk whatever the close says.
    static_cast<void>(file.close());
    const auto landed = static_cast<std::size_t>(std::count(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(done), '\n'));
    waiting_.erase(0, done);
    rows_waiting_ -= landed;
    rows_landed_ += landed;
    if (!reason.empty()) return failure{reason, landed > 0};
    return std::nullopt;
}


// Adds `row` to the waiting ones, or counts it dropped when they fill their bound.
void history_file::hold(std::string_view row, steady::time_point now, std::vector<std::string>& said) {
    if (waiting_.size() + row.size() > waiting_bound_) {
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
    }
}

void history_file::append(std::string_view row, steady::time_point now, std::vector<std::string>& said) {
    hold(row, now, said);
    // Rows already waiting keep their turn: the new one goes with them at the next try.
    if (rows_waiting_ > 1 && now < next_try_) return;
    after_try(write_waiting(), now, said);
}

void history_file::queue(std::string_view row, steady::time_point now, std::vector<std::string>& said) {
    hold(row, now, said);
    if (waiting_.size() < batch_size || now < next_try_) return;
    after_try(write_waiting(), now, said);
}

void history_file::write_queued(steady::time_point now, std::vector<std::string>& said) {
    if (waiting_.empty() || (failing_ && now < next_try_)) return;
    after_try(write_waiting(), now, said);
}

std::optional<steady::time_point> history_file::next_try() const {
    // A batch being filled is no try: a replay asks after every read, and would flush
    // the file as often as it reads instead of once a batch.
    if (waiting_.empty() || !failing_) return std::nullopt;
    return next_try_;
}

void history_file::retry(steady::time_point now, std::vector<std::string>& said) {
    if (waiting_.empty()) return;
    ++tries_;
    after_try(write_waiting(), now, said);
}

void history_file::after_try(std::optional<failure> failed, steady::time_point now, std::vector<std::string>& said) {
    failing_ = failed.has_value();
    if (!failed) {
        if (!said_reason_.empty() || rows_dropped_ > 0) {
            std::string line = what_ + " " + path_ + " written again: " + std::to_string(rows_landed_) +
                               (rows_landed_ == 1 ? " row" : " rows") + " that waited " +
                               whole_seconds(now - waiting_since_) + " seconds appended";
            if (rows_dropped_ > 0) line += "; " + std::to_string(rows_dropped_) + " rows were dropped";
            said.push_back(std::move(line));
        }
        // A backlog's memory goes back to the system once it has landed; a replay's
        // batch keeps its room for the next.
        if (waiting_.capacity() > 2 * batch_size) {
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
    if (rows_waiting_ == 0 && rows_dropped_ == 0) return;
    said.push_back(what_ + " " + path_ + " could not be written before the stop: " +
                   std::to_string(rows_waiting_ + rows_dropped_) + " rows are lost");
}

}  // namespace outputs
