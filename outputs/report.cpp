#include "outputs/report.hpp"

#include "core/frame.hpp"
#include "core/report.hpp"

#include <algorithm>

namespace outputs {

report::report(platform::file_system& files, const output_settings& settings)
    : file_(files, settings.report, "Report"), replay_(settings.replay) {}

void report::start(steady::time_point, core::lines&) { file_.remove_stale(); }

void report::take(const core::frame& telemetry, steady::time_point now, core::lines& said) {
    const auto data = telemetry.ax25.subspan<core::block_offset, core::block_size>();
    if (replay_) {
        std::copy(data.begin(), data.end(), newest_block_.begin());
        pending_ = true;
        return;
    }
    core::format_report(data, platform::line_end(), text_);
    write(now, said);
}

std::optional<steady::time_point> report::next_try() const {
    auto next = file_.next_try();
    if (stale_ && (!next || next_write_ < *next)) next = next_write_;
    return next;
}

void report::retry(steady::time_point now, core::lines& said) {
    file_.retry(now, said);
    if (stale_ && now >= next_write_) write(now, said);
}

void report::write(steady::time_point now, core::lines& said) {
    stale_ = !file_.write(text_, now, said);
    if (stale_) {
        next_write_ = now + retry_delay(tries_++);
    } else {
        tries_ = 0;
    }
}

void report::finish(steady::time_point now, core::lines& said) {
    if (!pending_) return;
    pending_ = false;
    core::format_report(core::block(newest_block_), platform::line_end(), text_);
    write(now, said);
}

}  // namespace outputs
