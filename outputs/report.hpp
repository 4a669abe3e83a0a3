#pragma once
// The report tm.tmp: the newest telemetry frame's 43 lines, replaced whole.

#include "core/frame.hpp"
#include "core/report.hpp"
#include "outputs/output.hpp"
#include "outputs/settings.hpp"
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
    [[nodiscard]] std::optional<steady::time_point> next_try() const override;
    void retry(steady::time_point now, core::lines& said) override;
    void finish(steady::time_point now, core::lines& said) override;
    void abandon(core::lines& said) override { file_.abandon(said); }

private:
    void write(steady::time_point now, core::lines& said);

    replaced_file file_;
    // A replay writes only the newest frame's report, at its end: the others need no text.
    bool replay_;
    std::array<std::uint8_t, core::block_size> newest_block_{};
    bool pending_ = false;
    std::string text_;  // reused from frame to frame
    // The newest report could not be written (a full disk): it is tried again until it
    // is, so that the last frame of a pass is not left unshown.
    bool stale_ = false;
    steady::time_point next_write_;
    unsigned tries_ = 0;
};

}  // namespace outputs
