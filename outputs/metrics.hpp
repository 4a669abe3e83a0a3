#pragma once
// The metrics file (--metrics): the station's health in Prometheus' text format for a
// textfile collector, replaced whole every 10 s, so that the file's own time shows the
// decoder alive, and never more often: a collector reads it at its own pace.

#include "core/frame.hpp"
#include "formats/metrics_text.hpp"
#include "formats/station_state.hpp"
#include "outputs/output.hpp"
#include "outputs/settings.hpp"
#include "outputs/scheduled_file.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace outputs {

class metrics_file final : public scheduled_file {
public:
    static constexpr auto interval = std::chrono::seconds(10);

    metrics_file(platform::file_system& files, const output_settings& settings, const formats::health& station);

    void start(steady::time_point now, core::lines& said) override;
    // A frame is kept for the next write, which comes at the file's own pace.
    void take(const core::frame& telemetry, steady::time_point now, core::lines& said) override;
    // A named satellite's values, from the newest frame its description could read.
    void take_described(const described_frame& heard, steady::time_point now, core::lines& said) override;
    void finish(steady::time_point now, core::lines& said) override;

private:
    [[nodiscard]] std::optional<steady::time_point> due() const override;
    void compose(std::string& text) override;

    const formats::health& station_;
    std::optional<formats::block_bytes> latest_;
    std::vector<std::vector<formats::kept_value>> described_;  // by satellite
};

}  // namespace outputs
