/*
 * Formats a telemetry frame's block as text for the replaced file: at once when live, from a kept
 * copy at finish() in a replay.
 */
#include "outputs/report.hpp"

#include "core/frame.hpp"
#include "core/report.hpp"

#include <algorithm>

namespace outputs {

report::report(platform::file_system& files, const output_settings& settings)
    : file_(files, settings.report, "Report"), replay_(settings.replay) {}

void report::start(steady::time_point, core::lines&) {}

void report::take(const core::frame& telemetry, steady::time_point now, core::lines& said) {
    const auto data = telemetry.ax25.subspan<core::block_offset, core::block_size>();
    if (replay_) {
        // Each frame overwrites the one before, so after frames 1, 2 and 3 finish() writes only 3.
        std::copy(data.begin(), data.end(), newest_block_.begin());
        pending_ = true;
        return;
    }
    core::format_report(data, platform::line_end(), text_);
    file_.write(text_, now, said);
}

void report::finish(steady::time_point now, core::lines& said) {
    // Nothing is pending when live or after a replay without frames: the report already there
    // stays.
    if (!pending_) return;
    pending_ = false;
    core::format_report(core::block(newest_block_), platform::line_end(), text_);
    file_.write(text_, now, said);
}

}  // namespace outputs
