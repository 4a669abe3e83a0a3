#include "outputs/history.hpp"

#include "core/frame.hpp"

#include "formats/history_csv.hpp"

namespace outputs {

namespace {

constexpr std::size_t batch_size = std::size_t{1} << 20U;

}  // namespace

history_file::history_file(platform::file_system& files, const output_settings& settings, std::size_t waiting_bound)
    : files_(files), path_(settings.history), replay_(settings.replay), waiting_bound_(waiting_bound) {}

void history_file::start(steady::time_point now, core::lines& said) {
    const auto opened = files_.open_for_append(path_);
    if (opened.file == platform::no_file) {
        said_reason_ = opened.reason;
        waiting_since_ = now;
        said.push_back("History " + path_ + " cannot be written (" + opened.reason +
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

// Everything waiting in one write, under a lock, so that two decoders appending to one
// history neither interleave nor both write the heading. A failed write is cut back off.
std::optional<history_file::failure> history_file::write_waiting() {
    const auto opened = files_.open_for_append(path_);
    if (opened.file == platform::no_file) return failure{opened.reason};
    platform::unique_file file(files_, opened.file);
    if (auto lock = files_.lock(file.get()); !lock.locked) return failure{lock.reason};
    std::string reason;
    platform::file_end end;
    if (!files_.read_end(file.get(), end, reason)) return failure{reason};

    // The heading or a line end goes in front of the rows for the one write, and off
    // again if it fails: a replay's batch is never copied.
    const auto line_end = platform::line_end();
    std::string prefix;
    if (end.size == 0) {
        prefix = formats::history_header(line_end);
    } else if (end.last != line_end.back()) {
        prefix = line_end;  // the row being written when the power went stays torn, alone
    }
    waiting_.insert(0, prefix);
    reason = files_.write(file.get(), waiting_);
    waiting_.erase(0, prefix.size());
    if (reason.empty()) reason = files_.flush(file.get());
    if (!reason.empty()) {
        // Part of a row must never stay: it would look whole to a spreadsheet.
        if (files_.truncate(file.get(), end.size).empty()) static_cast<void>(files_.flush(file.get()));
        return failure{reason};
    }
    // Flushed: the rows are on the disk whatever the close says.
    static_cast<void>(file.close());
    return std::nullopt;
}

// Adds `row` to the waiting ones, or counts it dropped when they fill their bound.
void history_file::hold(std::string_view row, steady::time_point now, std::vector<std::string>& said) {
    if (waiting_.size() + row.size() > waiting_bound_) {
        if (rows_dropped_++ == 0) {
            said.push_back("History " + path_ + ": the rows waiting fill " +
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
            std::string line = "History " + path_ + " written again: " + std::to_string(rows_waiting_) +
                               (rows_waiting_ == 1 ? " row" : " rows") + " that waited " +
                               whole_seconds(now - waiting_since_) + " seconds appended";
            if (rows_dropped_ > 0) line += "; " + std::to_string(rows_dropped_) + " rows were dropped";
            said.push_back(std::move(line));
        }
        waiting_.clear();
        rows_waiting_ = 0;
        rows_dropped_ = 0;
        tries_ = 0;
        said_reason_.clear();
        return;
    }
    next_try_ = now + retry_delay(tries_);
    // A moment's hold (a virus scanner, a backup) is nobody's concern; a longer one is
    // said once for each new reason.
    if (now - waiting_since_ < worth_a_line || failed->reason == said_reason_) return;
    said_reason_ = failed->reason;
    said.push_back("History " + path_ + " cannot be written (" + failed->reason + "); " +
                   std::to_string(rows_waiting_) + (rows_waiting_ == 1 ? " row waits" : " rows wait") +
                   " in memory and will be appended when it can");
}

void history_file::abandon(core::lines& said) {
    if (rows_waiting_ == 0 && rows_dropped_ == 0) return;
    said.push_back("History " + path_ + " could not be written before the stop: " +
                   std::to_string(rows_waiting_ + rows_dropped_) + " rows are lost");
}

}  // namespace outputs
