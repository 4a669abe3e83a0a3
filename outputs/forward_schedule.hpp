#pragma once
// When a forwarder sends next: after a frame went or was refused, at a courteous pace;
// after a failure, backing off from seconds to about ten minutes, with jitter so that
// stations cut off by one outage do not all come back in the same second.

#include "core/frame.hpp"
#include "platform/http.hpp"
#include "platform/platform.hpp"

#include <chrono>

namespace outputs {

enum class answer_class {
    accepted,       // 2xx: the frame is done
    refused,        // 400: this frame never will be; the others go on
    misconfigured,  // another 4xx but 429, a redirect: the URL or the settings are wrong
    transient,      // 429, 5xx, no answer: the same frame later
    cancelled,      // a stop: nothing is learnt
};

answer_class classify(const platform::http_answer& answer);

struct forward_pacing {
    std::chrono::milliseconds interval{250};  // between two requests that went well
    std::chrono::milliseconds first_backoff{5000};
    std::chrono::milliseconds misconfigured_backoff{60000};
    std::chrono::milliseconds longest_backoff{600000};
};

// What a forwarding output's sender runs on: the system's clock and a thread of its
// own, or a test's clock and the frames' thread (for a poster that answers at once).
struct sender_seams {
    platform::clock* clock = nullptr;
    bool own_thread = true;
};

class forward_schedule {
public:
    explicit forward_schedule(forward_pacing pacing = {}) : pacing_(pacing) {}

    // The earliest time of the next request after an answer of `kind` at `now`;
    // `jitter` from [0, 1) spreads a backoff over 75 % to 125 % of its length. A
    // failure's wait is at least the server's Retry-After, `asked`, up to the longest
    // backoff.
    core::steady::time_point after(answer_class kind, core::steady::time_point now, double jitter,
                                   std::chrono::seconds asked = {});

    // Failures in a row since the last answer that was no failure.
    [[nodiscard]] unsigned failures() const { return failures_; }
    [[nodiscard]] const forward_pacing& pacing() const { return pacing_; }

private:
    forward_pacing pacing_;
    unsigned failures_ = 0;
};

}  // namespace outputs
