#pragma once

#include "core/frame.hpp"
#include "outputs/journal.hpp"
#include "outputs/output.hpp"
#include "outputs/settings.hpp"
#include "platform/platform.hpp"
#include "outputs/retry_schedule.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace outputs {

// The history file, only ever appended to: opened for each append and closed after
// it, so that a file moved away (log rotation) is simply started anew. Rows that
// cannot be written now (a spreadsheet holds the file, the disk is full, the folder
// is not there yet) wait in memory, in order, and are appended as soon as the file
// can be written again: as many whole rows as the disk takes, never part of one.
class history_file final : public output {
public:
    // Rows waiting beyond this are dropped, and counted.
    static constexpr std::size_t default_waiting_bound = std::size_t{64} << 20U;
    // A replay's rows are written together once they fill this; a named satellite's
    // in smaller batches, as each satellite costs a replay its batch in memory.
    static constexpr std::size_t replay_batch = std::size_t{1} << 20U;
    static constexpr std::size_t satellite_replay_batch = std::size_t{256} << 10U;

    // With `journal` (a station's, when frames are forwarded too), each live frame's
    // row is appended once the frame is in the journal and marked there once it
    // landed: a SIGKILL or a power cut at any instant then loses the row for no
    // output, and the next start appends what the history had not taken.
    history_file(platform::file_system& files, const output_settings& settings,
                 std::size_t waiting_bound = default_waiting_bound, std::shared_ptr<journal> journal = nullptr);
    // Which of settings.satellites a history is for.
    struct satellite_index {
        std::size_t index;
    };
    // That satellite's history: a row of its description's values for each of its
    // frames, under the heading its :field names make, kept as QX7T's is, on the same
    // journal.
    history_file(platform::file_system& files, const output_settings& settings, satellite_index satellite,
                 std::size_t waiting_bound = default_waiting_bound, std::shared_ptr<journal> journal = nullptr);
    // Another file of rows kept the same way, under its own heading (with its line end).
    history_file(platform::file_system& files, std::string path, std::string heading,
                 std::size_t waiting_bound = default_waiting_bound);

    // Opens the file once, so that one that cannot be written is said at start, not
    // at the first frame.
    void start(steady::time_point now, core::lines& said) override;

    // The frame's row: appended at once when live, in batches in a replay.
    void take(const core::frame& telemetry, steady::time_point now, core::lines& said) override;
    // Its satellite's frame, readable or not: an unreadable one's row holds the reason.
    void take_described(const described_frame& heard, steady::time_point now, core::lines& said) override;

    // Appends `row` (and whatever waits before it), after the heading when the file is
    // new or empty and on a line of its own when the file ends in a torn line; flushed
    // to the disk. Console lines go to `said`.
    void append(std::string_view row, steady::time_point now, std::vector<std::string>& said);

    // Adds `row` to those waiting, written once they fill a batch: for a replay, where
    // one write per row would cost more than all the decoding.
    void queue(std::string_view row, steady::time_point now, std::vector<std::string>& said);

    // Writes the rows queued, in one write and one flush, unless a failed write waits
    // for its next try: rows that come together (a collector's pass) share them.
    void write_queued(steady::time_point now, std::vector<std::string>& said);

    // When rows that a failed write left waiting are to be tried again; nothing when
    // none wait, or when they only wait to fill a batch.
    [[nodiscard]] std::optional<steady::time_point> next_try() const override;
    void retry(steady::time_point now, core::lines& said) override;

    // Rows a replay queued are written now.
    void finish(steady::time_point now, core::lines& said) override { retry(now, said); }

    // What still waits is lost with the process.
    void abandon(core::lines& said) override;

    [[nodiscard]] std::size_t rows_waiting() const { return rows_waiting_; }
    // Every history's rows waiting, together (the fan-out starts them at 0).
    void describe(formats::health& station) const override { station.history_rows_waiting += rows_waiting_; }
    [[nodiscard]] const std::string& path() const { return path_; }

private:
    // The frame's row, QX7T's or its satellite's, appended to `out`.
    void append_row(const core::frame& frame, const core::decoded* values, std::optional<core::received_time> received,
                    std::string& out) const;
    void keep(const core::frame& frame, const core::decoded* values, steady::time_point now, core::lines& said);
    // Whether a frame the journal gives back is this history's.
    [[nodiscard]] bool owns(std::span<const std::uint8_t> frame) const;
    void hold(std::string_view row, steady::time_point now, std::vector<std::string>& said,
              std::uint64_t sequence = 0);
    // Rows whose frames are now on the disk in the journal join those waiting.
    bool take_durable(steady::time_point now, std::vector<std::string>& said);
    void release_awaiting(steady::time_point now, std::vector<std::string>& said);
    void catch_up(steady::time_point now, core::lines& said);

    struct failure {
        std::string reason;
        bool landed_some = false;  // rows landed before the write failed
    };
    std::optional<failure> write_waiting(steady::time_point now);
    void after_try(std::optional<failure> failed, steady::time_point now, std::vector<std::string>& said);

    platform::file_system& files_;
    std::string path_;
    std::string heading_;  // empty: the history's
    std::string what_ = "History";  // how console lines name the file
    // A described satellite's history: the satellites and which one; nothing: QX7T's.
    std::shared_ptr<const satellite_catalogue> satellites_;
    std::optional<std::size_t> satellite_;
    bool replay_;
    std::size_t batch_ = replay_batch;  // a replay's rows written together
    std::string row_;  // reused from frame to frame
    std::size_t waiting_bound_;
    std::string waiting_;  // whole rows, oldest first
    std::size_t rows_waiting_ = 0;
    std::size_t rows_landed_ = 0;  // since the rows began to wait
    std::size_t rows_dropped_ = 0;
    steady::time_point waiting_since_;
    steady::time_point next_try_;
    unsigned tries_ = 0;
    unsigned stalled_ = 0;  // tries in a row that landed nothing
    bool failing_ = false;     // the last write failed; cleared by one that works
    std::shared_ptr<journal> journal_;
    // Rows whose frames the journal has not written yet, with their numbers there.
    std::deque<std::pair<std::uint64_t, std::string>> awaiting_;
    // The journal's number for each row waiting, oldest first; 0: a row not in it.
    std::deque<std::uint64_t> sequences_;
    std::string said_reason_;  // the failure said last, empty when none was
};

}  // namespace outputs
