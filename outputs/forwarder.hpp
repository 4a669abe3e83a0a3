#pragma once
// Telemetry frames forwarded to a server: SatNOGS DB's SiDS and InfluxDB over HTTP, an
// MQTT broker. Every frame is in the journal on disk before it is sent and marked there
// once the server took it, so that an outage, a stop, a SIGKILL or a power cut loses
// none and sends none twice but those whose answer was lost. One thread of its own
// waits on the network; the frames' thread only ever hands it a request and picks up the
// answer, so a server that hangs never holds up the report. What differs between
// servers (what a batch of frames becomes and how it goes, the words the console
// uses) is the target's.

#include "formats/journal_lines.hpp"
#include "formats/station_state.hpp"
#include "outputs/forwarding_options.hpp"
#include "outputs/journal.hpp"
#include "outputs/output.hpp"
#include "outputs/forward_schedule.hpp"
#include "platform/http.hpp"
#include "platform/platform.hpp"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <string>
#include <thread>

namespace outputs {

// What came of a batch, whatever carried it: how the forwarder goes on, and the
// answer in a few words for the console ("HTTP 400: …", "no connection: …").
struct forward_answer {
    answer_class kind = answer_class::transient;
    std::string text;
    long code = 0;                        // a wrong setting is said once for each: HTTP's status
    std::chrono::seconds retry_after{0};  // what the server asked for, 0 when nothing
};

// One batch on its way: made on the frames' thread, run on the sender thread, where
// it may wait on the network until `cancel`.
using forward_send = std::function<forward_answer(const std::atomic<bool>& cancel)>;

// How a forwarder's frames go out: HTTP requests, an MQTT broker's messages.
class forward_target {
public:
    virtual ~forward_target() = default;

    // The most frames one batch carries.
    [[nodiscard]] virtual std::size_t batch_size() const { return 1; }
    // The sending of `frames`, oldest first (at least one, at most batch_size()). It
    // runs while the target lives.
    [[nodiscard]] virtual forward_send batch(std::span<const formats::journal_lines::record> frames) const = 0;
    // A dry run's lines for one frame: what would go.
    virtual void show_request(const formats::journal_lines::record& frame, core::lines& said) const {
        (void)frame;
        (void)said;
    }
};

// The URL as the console shows it: a password in it is the operator's secret.
std::string shown_url(const std::string& url);

using http_poster = std::function<platform::http_answer(const platform::http_request&, const std::atomic<bool>&)>;

// An HTTP server's answer as the forwarder reads it.
forward_answer http_forward_answer(const platform::http_answer& answer);

// A target whose batches are HTTP requests, each posted with `post`.
class http_target : public forward_target {
public:
    explicit http_target(http_poster post) : post_(std::move(post)) {}

    // The request for `frames`, oldest first: made on the thread that sends it, one
    // at a time.
    [[nodiscard]] virtual platform::http_request request(std::span<const formats::journal_lines::record> frames) const = 0;
    [[nodiscard]] forward_send batch(std::span<const formats::journal_lines::record> frames) const final;

private:
    http_poster post_;
};

// The words a forwarder's console lines are made of, e.g. for SatNOGS DB:
// "Sharing: 3 frames wait in decoder.journal", "Sharing with URL fails (…)",
// "frames to share", "are not shared".
struct forward_words {
    std::string name;       // "Sharing"
    std::string with;       // "Sharing with ": put before the URL
    std::string frames_for; // "to share"
    std::string done;       // "shared"
};

// Which named satellites' frames a forwarder takes besides QX7T's.
enum class described_frames : std::uint8_t {
    none,
    all,       // every one, as heard
    readable,  // those its description could read: the others hold nothing for it
};

struct forwarder_options {
    // The output's name in the journal: "share", "influx", "mqtt".
    std::string name;
    // The journal the forwarding outputs share; none: the output keeps one of its own
    // in `own_journal`.
    std::shared_ptr<journal> shared_journal;
    std::string own_journal;
    // With a shared journal, the outbox this output kept before: frames still waiting
    // there move into the journal at start, and no line names it for frames that wait
    // (they are in the journal). Empty: there is none.
    std::string older_outbox;
    // Where the frames a server refused for good are kept, one line each.
    std::string refused;
    std::string url;        // where requests go: the console shows it with its password masked
    forward_words words;
    bool active = true;     // false: frames are not forwarded, and inactive_line says why
    std::string inactive_line;
    bool dry_run = false;   // each request is shown and none is sent
    bool replay = false;    // the frames come from recordings: they go before the program ends
    // Frames get distinct reception times in the journal, each at least a millisecond
    // past the one before, for servers that keep one point per time.
    bool distinct_times = false;
    described_frames described = described_frames::none;
    forward_pacing pacing;
    std::size_t max_frames = 100000;  // waiting for it in the journal; past it the oldest go
    std::size_t max_bytes = std::size_t{64} << 20U;
    // The clock for the wall-clock times it shows and the pauses of a replay's last
    // tries; none: the system's.
    platform::clock* clock = nullptr;
    // Whether requests go from a thread of their own, so that a server that hangs
    // never holds the frames up; false: each is posted at once, on the frames'
    // thread, for a poster that answers at once (a test's).
    bool own_thread = true;
    // Its words where the station's state shows what waits; an empty name: nowhere.
    formats::forwarder_names shown;
};

class forwarder final : public output {
public:
    forwarder(platform::file_system& files, forwarder_options options, std::unique_ptr<forward_target> target);
    ~forwarder() override;
    forwarder(const forwarder&) = delete;
    forwarder& operator=(const forwarder&) = delete;

    void start(steady::time_point now, core::lines& said) override;
    void take(const core::frame& telemetry, steady::time_point now, core::lines& said) override;
    void take_described(const described_frame& heard, steady::time_point now, core::lines& said) override;
    [[nodiscard]] std::optional<steady::time_point> next_try() const override;
    void retry(steady::time_point now, core::lines& said) override;
    void finish(steady::time_point now, core::lines& said) override;
    void abandon(core::lines& said) override;
    void describe(formats::health& station) const override;

    [[nodiscard]] std::size_t waiting() const { return pending_.size(); }
    [[nodiscard]] bool in_flight() const { return in_flight_ > 0; }
    [[nodiscard]] const std::string& refused_path() const { return refused_path_; }

private:
    void pump(steady::time_point now, core::lines& said, bool write);
    void answered(const forward_answer& answer, steady::time_point now, core::lines& said);
    void send_front(steady::time_point now);
    void mark(formats::journal_lines::mark kind, steady::time_point now);
    bool drop_oldest(steady::time_point now, core::lines& said);
    bool keep_refused(std::size_t count, const forward_answer& answer);
    void sender();
    [[nodiscard]] std::size_t durable() const;
    [[nodiscard]] bool may_send() const;
    [[nodiscard]] std::string frames_text(std::size_t count) const;

    platform::file_system& files_;
    forwarder_options options_;
    std::unique_ptr<forward_target> target_;
    platform::clock& clock_;
    std::shared_ptr<journal> journal_;
    bool own_journal_;  // not shared: written and tried by this output
    std::string refused_path_;
    std::string url_;  // as the console shows it
    bool stopped_ = false;  // finish() was called: nothing more is sent

    // Frames not yet done, oldest first, in the journal's order: the journal's own
    // copies, which stay there until this output marks them.
    std::deque<const formats::journal_lines::record*> pending_;
    std::size_t pending_bytes_ = 0;

    // The request in flight (the first in_flight_ frames) and the sender thread.
    std::size_t in_flight_ = 0;
    steady::time_point poll_at_;  // when to look for its answer next
    steady::duration poll_delay_{};
    steady::time_point next_send_;
    forward_schedule schedule_;
    std::minstd_rand jitter_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable wake_;
    forward_send job_;  // empty when none waits for the thread
    std::optional<forward_answer> answer_;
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
    std::uint64_t kept_aside_ = 0;  // received while the clock was not synchronised

    // For the page and the status file.
    std::optional<core::received_time> last_accepted_;
    std::optional<core::received_time> last_refused_;
    std::string last_refusal_;
};

// A forwarder from what every forwarding output is told, `common`, and what is this
// one's own, `own`: its name, URL, words and names where the station's state is shown.
std::unique_ptr<forwarder> make_forwarder(platform::file_system& files, const forwarding_options& common,
                                          forwarder_options own, std::unique_ptr<forward_target> target);

}  // namespace outputs
