#pragma once
// The status file for programs (--status): the station's state as JSON, replaced whole
// like the report, at most once a second and at least once a minute, so that a
// monitor can tell a stale file from a quiet station.

#include "core/frame.hpp"
#include "formats/station_state.hpp"
#include "outputs/output.hpp"
#include "outputs/settings.hpp"
#include "outputs/scheduled_file.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace outputs {

class status_file final : public scheduled_file {
public:
    static constexpr auto least_interval = std::chrono::seconds(1);
    static constexpr auto longest_interval = std::chrono::minutes(1);

    status_file(platform::file_system& files, const output_settings& settings, const formats::health& station,
                platform::clock& clock = platform::system_clock());

    void start(steady::time_point now, core::lines& said) override;
    // Frames and changes only mark the file due: it is written at the next try, once
    // every output has told the station's state its part.
    void take(const core::frame& telemetry, steady::time_point now, core::lines& said) override;
    // A named satellite's frame changes its counts: written at the same pace.
    void take_described(const described_frame& heard, steady::time_point now, core::lines& said) override;
    // After the stop, what the last tries changed is written at once.
    void station_changed(steady::time_point now, core::lines& said) override;
    void finish(steady::time_point now, core::lines& said) override;

private:
    // Within a second of a change, a minute after the last write otherwise; nothing
    // after the stop's last write.
    [[nodiscard]] std::optional<steady::time_point> due() const override;
    void compose(std::string& text) override;

    const formats::health& station_;
    platform::clock& clock_;
    bool changed_ = false;  // a frame or the station's state since the last write
    // A team's stations as last written: a station's state or counts moving without a
    // frame (its status message) is written within a second too.
    std::vector<formats::station_health> written_stations_;
};

}  // namespace outputs
