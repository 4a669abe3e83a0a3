#include "outputs/service_notice.hpp"

#include "formats/status_json.hpp"

#include <algorithm>

namespace outputs {

namespace {

// Pinged at least twice within the timeout, so that one late turn of a busy loop is no
// restart.
steady::duration ping_every(std::optional<std::chrono::microseconds> watchdog) {
    return watchdog ? std::min<steady::duration>(*watchdog / 3, service_notice::status_every)
                    : steady::duration(service_notice::status_every);
}

}  // namespace

service_notice::service_notice(platform::service::manager& manager, const formats::health& station,
                               platform::clock& clock)
    : manager_(manager), station_(station), every_(ping_every(manager.watchdog_timeout())), clock_(clock) {}

void service_notice::start(steady::time_point now, core::lines&) {
    // A replay has no connection to wait for.
    if (station_.kind == formats::source_kind::replay) {
        manager_.ready();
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
        manager_.ready();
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
    manager_.stopping();
}

void service_notice::abandon(core::lines&) {}

void service_notice::tell(steady::time_point now) {
    manager_.status(formats::status_summary(station_, clock_.utc()));
    manager_.watchdog_ping();
    next_ = now + every_;
}

}  // namespace outputs
