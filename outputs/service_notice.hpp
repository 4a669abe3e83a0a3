#pragma once
// The service manager's view as an output: ready once the first connection attempt
// has been made, a watchdog ping from the main loop's own tries, and the status line
// that `systemctl status` shows. Built only when a service manager listens.

#include "core/frame.hpp"
#include "formats/station_state.hpp"
#include "outputs/output.hpp"
#include "platform/platform.hpp"
#include "platform/service.hpp"

#include <chrono>
#include <optional>
#include <string>

namespace outputs {

class service_notice final : public output {
public:
    // The status line's "3 min ago" is kept this fresh without a watchdog.
    static constexpr auto status_every = std::chrono::seconds(30);

    // Pings within `manager`'s watchdog timeout, when it watches the program.
    service_notice(platform::service::manager& manager, const formats::health& station,
                   platform::clock& clock = platform::system_clock());

    void start(steady::time_point now, core::lines& said) override;
    void take(const core::frame& telemetry, steady::time_point now, core::lines& said) override;
    void station_changed(steady::time_point now, core::lines& said) override;
    [[nodiscard]] std::optional<steady::time_point> next_try() const override;
    void retry(steady::time_point now, core::lines& said) override;
    void finish(steady::time_point now, core::lines& said) override;
    void abandon(core::lines& said) override;

private:
    void tell(steady::time_point now);

    platform::service::manager& manager_;
    const formats::health& station_;
    steady::duration every_;
    platform::clock& clock_;
    bool ready_ = false;
    bool finished_ = false;
    steady::time_point next_;
};

}  // namespace outputs
