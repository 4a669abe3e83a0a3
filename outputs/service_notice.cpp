#include "outputs/service_notice.hpp"

#include "formats/status_json.hpp"
#include "platform/service.hpp"

#include <algorithm>

namespace outputs {

service_notice::service_notice(const formats::health& station, std::optional<std::chrono::microseconds> watchdog,
                               platform::clock& clock)
    : station_(station),
      // Pinged at least twice within the timeout, so that one late turn of a busy loop
      // is no restart.
      every_(watchdog ? std::min<steady::duration>(*watchdog / 3, status_every) : steady::duration(status_every)),
      clock_(clock) {}

void service_notice::start(steady::time_point now, core::lines&) {
    // A replay has no connection to wait for.
    if (station_.kind == formats::source_kind::replay) {
        platform::service::ready();
        ready_ = true;
    }
    tell(now);
}

// The status line shows the last telemetry within a second, however fast frames come.
void service_notice::take(const core::frame&, steady::time_point now, core::lines&) {
    next_ = std::min(next_, now + std::chrono::seconds(1));
}

void service_notice::station_changed(steady::time_point now, core::lines&) {
    if (!ready_ && station_.engine.state != formats::engine_state::connecting) {
        platform::service::ready();
        ready_ = true;
    }
    tell(now);
}

std::optional<steady::time_point> service_notice::next_try() const {
    if (finished_) return std::nullopt;
    return next_;
}

void service_notice::retry(steady::time_point now, core::lines&) { tell(now); }

void service_notice::finish(steady::time_point, core::lines&) {
    finished_ = true;
    platform::service::stopping();
}

void service_notice::abandon(core::lines&) {}

void service_notice::tell(steady::time_point now) {
    platform::service::status(formats::status_summary(station_, clock_.utc()));
    platform::service::watchdog_ping();
    next_ = now + every_;
}

}  // namespace outputs
