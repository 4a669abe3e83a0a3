/*
 * Turns an HTTP answer into a class and that class into the time of the next request, with a count
 * of consecutive failures as the only state carried from one answer to the next.
 */
#include "outputs/forward_schedule.hpp"

#include <algorithm>

namespace outputs {

answer_class classify(const platform::http_answer& answer) {
    switch (answer.failure) {
    case platform::http_failure::none: break;
    case platform::http_failure::cancelled: return answer_class::cancelled;
    case platform::http_failure::resolve:
    case platform::http_failure::connect:
    case platform::http_failure::tls:
    case platform::http_failure::timeout:
    case platform::http_failure::other: return answer_class::transient;
    }
    const long status = answer.status;
    if (status >= 200 && status < 300) return answer_class::accepted;
    if (status == 400) return answer_class::refused;
    // Tested before the fall-through, so that only 3xx and the 4xx other than 400 and 429 are left
    // as misconfigured.
    if (status == 429 || status >= 500 || status < 200) return answer_class::transient;
    return answer_class::misconfigured;
}

core::steady::time_point forward_schedule::after(answer_class kind, core::steady::time_point now, double jitter,
                                                 std::chrono::seconds asked) {
    using std::chrono::milliseconds;
    if (kind == answer_class::accepted || kind == answer_class::refused) {
        failures_ = 0;
        return now + pacing_.interval;
    }
    // Leaves the failure count as it was, so a stop neither resets nor lengthens the backoff.
    if (kind == answer_class::cancelled) return now;
    const auto first = kind == answer_class::misconfigured ? pacing_.misconfigured_backoff : pacing_.first_backoff;
    // Doubling from the first wait; the shift stops growing long before it could overflow.
    const unsigned doublings = std::min(failures_, 16U);
    ++failures_;
    // With the default pacing, transient failures wait 5, 10, 20 s and so on to 320 s, then 600 s.
    // Both failure kinds share the count: a misconfigured answer after three transient ones starts
    // at 480 s.
    const auto wait = std::min<milliseconds::rep>(first.count() << doublings, pacing_.longest_backoff.count());
    // Applied after the cap, so a 600 s wait can become 750 s.
    const double spread = 0.75 + 0.5 * std::clamp(jitter, 0.0, 1.0);
    const auto backoff = milliseconds(static_cast<milliseconds::rep>(static_cast<double>(wait) * spread));
    return now + std::max<milliseconds>(backoff, std::min<milliseconds>(asked, pacing_.longest_backoff));
}

}  // namespace outputs
