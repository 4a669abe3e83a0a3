#pragma once

#include "platform/platform.hpp"
#include "telemetry/retry_schedule.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace telemetry {

// The history file, only ever appended to: opened for each append and closed after
// it, so that a file moved away (log rotation) is simply started anew. Rows that
// cannot be written now (a spreadsheet holds the file, the disk is full, the folder
// is not there yet) wait in memory, in order, and are appended as soon as the file
// can be written again; an append that fails leaves the file as it was.
class history_file {
public:
    // Rows waiting beyond this are dropped, and counted.
    static constexpr std::size_t default_waiting_bound = std::size_t{64} << 20U;

    history_file(platform::file_system& files, std::string path,
                 std::size_t waiting_bound = default_waiting_bound);

    // Opens the file once, so that one that cannot be written is said at start, not
    // at the first frame. A console line, or empty.
    std::string check(steady::time_point now);

    // Appends `row` (and whatever waits before it), after the heading when the file is
    // new or empty and on a line of its own when the file ends in a torn line; flushed
    // to the disk. Console lines go to `said`.
    void append(std::string_view row, steady::time_point now, std::vector<std::string>& said);

    // Adds `row` to those waiting, written once they fill a batch: for a replay, where
    // one write per row would cost more than all the decoding.
    void queue(std::string_view row, steady::time_point now, std::vector<std::string>& said);

    // When rows that a failed write left waiting are to be tried again; nothing when
    // none wait, or when they only wait to fill a batch.
    [[nodiscard]] std::optional<steady::time_point> next_try() const;
    void retry(steady::time_point now, std::vector<std::string>& said);

    // At a stop: what still waits, and is about to be lost with the process.
    void say_lost(std::vector<std::string>& said) const;

    [[nodiscard]] std::size_t rows_waiting() const { return rows_waiting_; }
    [[nodiscard]] const std::string& path() const { return path_; }

private:
    void take(std::string_view row, steady::time_point now, std::vector<std::string>& said);

    struct failure {
        std::string reason;
    };
    std::optional<failure> write_waiting();
    void after_try(std::optional<failure> failed, steady::time_point now, std::vector<std::string>& said);

    platform::file_system& files_;
    std::string path_;
    std::size_t waiting_bound_;
    std::string waiting_;  // whole rows, oldest first
    std::size_t rows_waiting_ = 0;
    std::size_t rows_dropped_ = 0;
    steady::time_point waiting_since_;
    steady::time_point next_try_;
    unsigned tries_ = 0;
    bool failing_ = false;     // the last write failed; cleared by one that works
    std::string said_reason_;  // the failure said last, empty when none was
};

}  // namespace telemetry
