#pragma once
// The report tm.tmp: the newest telemetry frame's 43 lines, replaced whole.

#include "core/frame.hpp"
#include "core/report.hpp"
#include "outputs/output.hpp"
#include "outputs/settings.hpp"
#include "outputs/scheduled_file.hpp"

#include <array>
#include <cstdint>
#include <string>

namespace outputs {

class report final : public scheduled_file {
public:
    report(platform::file_system& files, const output_settings& settings);

    void start(steady::time_point now, core::lines& said) override;
    void take(const core::frame& telemetry, steady::time_point now, core::lines& said) override;
    void finish(steady::time_point now, core::lines& said) override;

private:
    [[nodiscard]] std::optional<steady::time_point> due() const override;
    void compose(std::string& text) override;

    // A replay writes only the newest frame's report, at its end: the others need no text.
    bool replay_;
    std::array<std::uint8_t, core::block_size> newest_block_{};
    bool pending_ = false;
};

}  // namespace outputs
