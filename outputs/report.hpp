#pragma once
// The report tm.tmp: the newest telemetry frame's 43 lines, replaced whole.

#include "core/frame.hpp"
#include "core/report.hpp"
#include "outputs/fan_out.hpp"
#include "outputs/output.hpp"
#include "outputs/replaced_file.hpp"

#include <array>
#include <cstdint>
#include <string>

namespace outputs {

class report final : public output {
public:
    report(platform::file_system& files, const output_settings& settings);

    void start(steady::time_point now, core::lines& said) override;
    void take(const core::frame& telemetry, steady::time_point now, core::lines& said) override;
    [[nodiscard]] std::optional<steady::time_point> next_try() const override { return file_.next_try(); }
    void retry(steady::time_point now, core::lines& said) override { file_.retry(now, said); }
    void finish(steady::time_point now, core::lines& said) override;
    void abandon(core::lines& said) override { file_.abandon(said); }

private:
    replaced_file file_;
    // A replay writes only the newest frame's report, at its end: the others need no text.
    bool replay_;
    std::array<std::uint8_t, core::block_size> newest_block_{};
    bool pending_ = false;
    std::string text_;  // reused from frame to frame
};

}  // namespace outputs
