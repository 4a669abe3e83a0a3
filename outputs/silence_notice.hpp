#pragma once
// The --silence watch as an output: it hears every telemetry frame and the engine's
// comings and goings, and says when the station has heard nothing for too long.

#include "core/frame.hpp"
#include "formats/silence.hpp"
#include "formats/station_state.hpp"
#include "outputs/output.hpp"
#include "platform/platform.hpp"

#include <chrono>
#include <optional>

namespace outputs {

class silence_notice final : public output {
public:
    // How often the watch looks at the time: a silence of hours is said within this.
    static constexpr auto look_every = std::chrono::seconds(10);

    silence_notice(std::chrono::milliseconds after, const formats::health& station,
                   platform::clock& clock = platform::system_clock());

    void start(steady::time_point now, core::lines& said) override;
    void take(const core::frame& telemetry, steady::time_point now, core::lines& said) override;
    void station_changed(steady::time_point now, core::lines& said) override;
    [[nodiscard]] std::optional<steady::time_point> next_try() const override;
    void retry(steady::time_point now, core::lines& said) override;
    void finish(steady::time_point now, core::lines& said) override;
    void abandon(core::lines& said) override;
    void describe(formats::health& station) const override { station.silence = watch_.health(); }

private:
    formats::silence_watch watch_;
    const formats::health& station_;
    platform::clock& clock_;
    bool connected_ = false;
    bool finished_ = false;
    steady::time_point next_look_;
};

}  // namespace outputs
