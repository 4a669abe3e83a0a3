#include "outputs/report.hpp"

#include "core/frame.hpp"
#include "core/report.hpp"

#include <algorithm>

namespace outputs {

report::report(platform::file_system& files, const output_settings& settings)
    : scheduled_file(files, settings.report, "Report"), replay_(settings.replay) {}

void report::start(steady::time_point, core::lines&) { file_.remove_stale(); }

void report::take(const core::frame& telemetry, steady::time_point now, core::lines& said) {
    const auto data = telemetry.ax25.subspan<core::block_offset, core::block_size>();
    std::copy(data.begin(), data.end(), newest_block_.begin());
    if (replay_) {
        pending_ = true;
        return;
    }
    static_cast<void>(write(now, said));
}

// The newest report could not be written (a full disk): it is tried again until it
// is, so that the last frame of a pass is not left unshown.
std::optional<steady::time_point> report::due() const { return lost_retry(); }

void report::compose(std::string& text) { core::format_report(core::block(newest_block_), platform::line_end(), text); }

void report::finish(steady::time_point now, core::lines& said) {
    if (!pending_) return;
    pending_ = false;
    static_cast<void>(write(now, said));
}

}  // namespace outputs
