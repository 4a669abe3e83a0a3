#pragma once
// Sharing telemetry frames with a SiDS server (SatNOGS DB). Every frame is written to
// the outbox on disk before it is sent and marked there once the server took it, so
// that an outage, a stop, a SIGKILL or a power cut loses none and sends none twice
// but the one whose answer was lost. One thread of its own waits on the network; the
// frames' thread only ever hands it a request and picks up the answer, so a server
// that hangs never holds up the report.

#include "formats/outbox.hpp"
#include "formats/sids.hpp"
#include "outputs/output.hpp"
#include "outputs/share_schedule.hpp"
#include "platform/http.hpp"
#include "platform/platform.hpp"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>

namespace outputs {

inline constexpr const char* default_outbox_path = "share.outbox";

struct share_options {
    formats::share_settings settings;
    std::string outbox = default_outbox_path;
    std::string version;  // this program's, sent with every frame
    bool replay = false;  // the frames come from recordings
    share_pacing pacing;
    std::size_t max_frames = 100000;  // waiting in the outbox; past it the oldest go
    std::size_t max_bytes = std::size_t{64} << 20U;
};

using http_poster = std::function<platform::http_answer(const platform::http_request&, const std::atomic<bool>&)>;

class share final : public output {
public:
    share(platform::file_system& files, share_options options, http_poster post = platform::http_post);
    ~share() override;
    share(const share&) = delete;
    share& operator=(const share&) = delete;

    void start(steady::time_point now, core::lines& said) override;
    void take(const core::frame& telemetry, steady::time_point now, core::lines& said) override;
    [[nodiscard]] std::optional<steady::time_point> next_try() const override;
    void retry(steady::time_point now, core::lines& said) override;
    void finish(steady::time_point now, core::lines& said) override;
    void abandon(core::lines& said) override;
    void describe(formats::health& station) const override;

    [[nodiscard]] std::size_t waiting() const { return pending_.size(); }
    [[nodiscard]] bool in_flight() const { return in_flight_; }
    [[nodiscard]] const std::string& refused_path() const { return refused_path_; }

private:
    void pump(steady::time_point now, core::lines& said);
    void answered(const platform::http_answer& answer, steady::time_point now, core::lines& said);
    void send_front(steady::time_point now);
    void write_unwritten(steady::time_point now, core::lines& said);
    void mark(formats::outbox::mark kind);
    bool drop_oldest(core::lines& said);
    bool keep_refused(const formats::outbox::record& frame, const platform::http_answer& answer);
    void compact_if_due(steady::time_point now, core::lines& said);
    std::string compact_in_place(const std::string& text, bool& emptied);
    void sender();
    [[nodiscard]] bool front_durable() const { return pending_.size() > unwritten_frames_; }
    [[nodiscard]] std::string frames_text(std::size_t count) const;

    platform::file_system& files_;
    share_options options_;
    http_poster post_;
    std::string refused_path_;
    std::string url_;  // as the console shows it
    bool active_ = true;    // false for a replay whose frames are not shared
    bool stopped_ = false;  // finish() was called: nothing more is sent
    std::uint64_t next_sequence_ = 1;

    // Frames not yet done, oldest first; the last unwritten_frames_ of them are only
    // in memory, their lines in unwritten_.
    std::deque<formats::outbox::record> pending_;
    std::size_t pending_bytes_ = 0;
    std::string unwritten_;  // whole outbox lines, oldest first
    std::size_t unwritten_frames_ = 0;
    std::size_t unwritten_marks_ = 0;
    std::size_t done_in_file_ = 0;  // marked frames that compacting would leave out
    std::size_t compact_at_ = 4096;
    steady::time_point next_write_;
    steady::time_point unwritten_since_;
    unsigned write_tries_ = 0;
    std::string write_reason_said_;
    bool write_failing_ = false;

    // The request in flight and the sender thread.
    bool in_flight_ = false;
    steady::time_point poll_at_;  // when to look for its answer next
    steady::duration poll_delay_{};
    steady::time_point next_send_;
    share_schedule schedule_;
    std::minstd_rand jitter_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::optional<platform::http_request> job_;
    std::optional<platform::http_answer> answer_;
    bool quit_ = false;
    std::atomic<bool> cancel_{false};

    // What was said, so that each thing is said once.
    bool failing_ = false;
    bool recovering_ = false;
    steady::time_point failing_since_;
    std::size_t sent_since_failing_ = 0;
    std::set<long> misconfigured_said_;
    std::set<std::string> refusals_said_;
    std::size_t dropped_ = 0;
    std::size_t lost_in_memory_ = 0;
    bool untimed_said_ = false;
    bool in_place_said_ = false;
    std::uint64_t kept_aside_ = 0;  // received while the clock was not synchronised

    // For the page and the status file.
    std::optional<core::received_time> last_accepted_;
    std::optional<core::received_time> last_refused_;
    std::string last_refusal_;
};

}  // namespace outputs
