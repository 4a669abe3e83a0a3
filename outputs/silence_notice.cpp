#include "outputs/silence_notice.hpp"

namespace outputs {

silence_notice::silence_notice(std::chrono::milliseconds after, const formats::health& station,
                               platform::clock& clock)
    : watch_(after), station_(station), clock_(clock) {}

void silence_notice::start(steady::time_point now, core::lines&) { next_look_ = now + look_every; }

void silence_notice::take(const core::frame&, steady::time_point, core::lines& said) {
    watch_.telemetry(clock_.utc(), said);
}

void silence_notice::station_changed(steady::time_point, core::lines&) {
    const bool connected = station_.engine.state == formats::engine_state::connected;
    if (connected == connected_) return;
    connected_ = connected;
    if (connected) {
        watch_.connected(clock_.utc());
    } else {
        watch_.disconnected();
    }
}

std::optional<steady::time_point> silence_notice::next_try() const {
    if (finished_ || !connected_ || watch_.silent()) return std::nullopt;
    return next_look_;
}

void silence_notice::retry(steady::time_point now, core::lines& said) {
    watch_.tick(clock_.utc(), said);
    next_look_ = now + look_every;
}

void silence_notice::finish(steady::time_point, core::lines&) { finished_ = true; }

void silence_notice::abandon(core::lines&) {}

}  // namespace outputs
