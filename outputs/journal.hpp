#pragma once
// The one journal every forwarding output (sharing, InfluxDB, MQTT) takes its frames
// from. Each telemetry frame is appended and flushed once, with the names of the
// outputs that are to take it; each output marks there what it is done with. So a
// SIGKILL or a power cut at any instant leaves every frame either waiting for all of
// them or for none, and each output catches up from its own marks at the next start.
//
// The outputs run on the frames' thread, one after the other: each stages the frame
// it takes, and the journal, handed the frame after them, appends it once for all.
// Lines wait in memory until the next write, so a burst costs one flush, not one a
// frame; an output sends a frame only once its line is on the disk.

#include "formats/journal_lines.hpp"
#include "outputs/output.hpp"
#include "platform/platform.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace outputs {

// The history's name in the journal.
inline constexpr std::string_view history_name = "history";

// What each output keeps waiting at most (the forwarders' bound): frames read back
// past it, the oldest, are dropped at start.
struct journal_bound {
    std::size_t frames = 100000;
    std::size_t bytes = std::size_t{64} << 20U;  // of frames in hex
};

class journal final : public output {
public:
    using bound = journal_bound;
    // `what` names the file in console lines: "Journal", or "Outbox" for an output
    // that keeps one of its own.
    journal(platform::file_system& files, std::string path, std::string what = "Journal", bound read_bound = {});

    // An output's frames from before, oldest first; the first to join reads the file.
    // Frames still waiting in `older_outbox` (an outbox of the kind each output kept
    // before they shared this journal) move here, and that file goes once they are
    // on the disk.
    // The frames stay here, one copy for every output: each holds them until it marks them.
    // An output that keeps one point per time (InfluxDB) asks for `distinct_times`:
    // from then on a frame whose millisecond a recent frame has is kept at the next
    // free one, the same time for every output and every send, across restarts too.
    std::vector<const formats::journal_lines::record*> join(const std::string& name, const std::string& older_outbox,
                                                            steady::time_point now, core::lines& said,
                                                            bool distinct_times = false);

    // `frame` is for output `name`: the frame as kept here, with the number it will
    // have. Every output that takes the frame being handed on gets the same one.
    const formats::journal_lines::record* stage(const std::string& name, const formats::journal_lines::record& frame);
    // `name` staged the frame being handed on, but keeps it its own way after all.
    void leave(const std::string& name);
    // The staged frame, appended once for every output that staged it.
    void commit(steady::time_point now);

    // `name` is done with frame `sequence`; the mark is written with the next lines.
    void mark(const std::string& name, formats::journal_lines::mark kind, std::uint64_t sequence,
              steady::time_point now);

    // Whether the line of frame `sequence` is on the disk.
    [[nodiscard]] bool durable(std::uint64_t sequence) const { return sequence < first_unwritten_; }
    // Whether every mark made so far is on the disk: the next frame goes only then,
    // so that a SIGKILL sends at most the ones in flight twice.
    [[nodiscard]] bool marks_durable() const { return unwritten_marks_ == 0; }
    [[nodiscard]] std::size_t unwritten_bytes() const { return unwritten_.size(); }
    // The last write failed: frames wait in memory until the next works.
    [[nodiscard]] bool failing() const { return write_failing_; }
    [[nodiscard]] const std::string& path() const { return path_; }
    // How console lines name it: "Journal", or "Outbox".
    [[nodiscard]] const std::string& what() const { return what_; }

    // Writes whatever waits, if a failed write's retry is due.
    void write_due(steady::time_point now, core::lines& said);

    void start(steady::time_point now, core::lines& said) override;
    void take(const core::frame& telemetry, steady::time_point now, core::lines& said) override;
    [[nodiscard]] std::optional<steady::time_point> next_try() const override;
    void retry(steady::time_point now, core::lines& said) override { write_due(now, said); }
    void finish(steady::time_point now, core::lines& said) override;
    void abandon(core::lines& said) override;

private:
    void read_file(core::lines& said);
    void write(steady::time_point now, core::lines& said);
    void compact_if_due(steady::time_point now, core::lines& said);
    std::string compact_in_place(const std::string& text, bool& emptied);
    // A frame some output still takes, and which: bit i for names_[i].
    struct waiting_frame {
        formats::journal_lines::record frame;
        std::uint32_t outputs = 0;
    };
    void queue_frame(const waiting_frame& frame, steady::time_point now);
    std::uint32_t bit(std::string_view name);
    void take_distinct_time(core::received_time& time);
    void remember_time(core::received_time time);
    void forget_time(core::received_time time);
    [[nodiscard]] std::vector<std::string> names_of(std::uint32_t outputs) const;

    platform::file_system& files_;
    std::string path_;
    std::string what_;
    bound read_bound_;
    bool read_ = false;
    std::uint64_t next_sequence_ = 1;

    // Frames some output still takes, by number.
    std::map<std::uint64_t, waiting_frame> waiting_;
    std::vector<std::string> names_;
    std::optional<std::uint64_t> staged_;  // the frame being handed on, in waiting_ already
    bool distinct_times_ = false;
    // The newest frames' times as runs of milliseconds taken one after another (first
    // to last, apart from one another): a burst's next frame finds the end of its run
    // at once, where it would step through each time taken.
    std::map<core::received_time, core::received_time> times_taken_;
    std::deque<core::received_time> times_order_;  // the same times, oldest first

    std::string unwritten_;  // whole lines, oldest first
    std::uint64_t first_unwritten_ = 1;  // frames from this number on are only in memory
    std::size_t unwritten_frames_ = 0;
    std::size_t unwritten_marks_ = 0;
    std::size_t done_in_file_ = 0;  // marks that compacting would leave out
    std::size_t compact_at_;
    std::vector<std::string> older_outboxes_;  // to remove once the frames they held are written
    steady::time_point unwritten_since_;
    steady::time_point next_write_;
    unsigned write_tries_ = 0;
    std::string write_reason_said_;
    bool write_failing_ = false;
    bool in_place_said_ = false;
    bool dropped_at_read_ = false;  // frames past the bound were left out: compact soon
    std::vector<std::string> joined_;
};

// The journal among the outputs, after every forwarding output: it appends the frame
// they staged, and writes.
class journal_output final : public output {
public:
    explicit journal_output(std::shared_ptr<journal> shared) : journal_(std::move(shared)) {}
    void start(steady::time_point now, core::lines& said) override { journal_->start(now, said); }
    void take(const core::frame& telemetry, steady::time_point now, core::lines& said) override {
        journal_->take(telemetry, now, said);
    }
    // A named satellite's frame, staged by its history and whatever forwards it.
    void take_described(const described_frame& heard, steady::time_point now, core::lines& said) override {
        journal_->take(heard.frame, now, said);
    }
    [[nodiscard]] std::optional<steady::time_point> next_try() const override { return journal_->next_try(); }
    void retry(steady::time_point now, core::lines& said) override { journal_->retry(now, said); }
    void finish(steady::time_point now, core::lines& said) override { journal_->finish(now, said); }
    void abandon(core::lines& said) override { journal_->abandon(said); }

private:
    std::shared_ptr<journal> journal_;
};

}  // namespace outputs
