#include "outputs/metrics.hpp"

#include <algorithm>

namespace outputs {

metrics_file::metrics_file(platform::file_system& files, const output_settings& settings,
                           const formats::health& station)
    : file_(files, settings.metrics, "Metrics file"), station_(station) {}

void metrics_file::start(steady::time_point now, core::lines& said) {
    if (std::string reason = file_.try_folder(); !reason.empty()) {
        said.push_back("Metrics file " + file_.path() + " cannot be written (" + reason +
                       "); it is tried again every 10 s");
    }
    write(now, said);
}

void metrics_file::take(const core::frame& telemetry, steady::time_point, core::lines&) {
    const auto data = telemetry.ax25.subspan<core::block_offset, core::block_size>();
    latest_.emplace();
    std::copy(data.begin(), data.end(), latest_->begin());
}

std::optional<steady::time_point> metrics_file::next_write() const {
    if (finished_ || !written_at_) return std::nullopt;
    return *written_at_ + steady::duration(interval);
}

std::optional<steady::time_point> metrics_file::next_try() const {
    const auto waiting = file_.next_try();
    const auto due = next_write();
    if (!waiting || !due) return waiting ? waiting : due;
    return std::min(*waiting, *due);
}

void metrics_file::retry(steady::time_point now, core::lines& said) {
    if (const auto waiting = file_.next_try(); waiting && *waiting <= now) file_.retry(now, said);
    if (const auto due = next_write(); due && now >= *due) write(now, said);
}

void metrics_file::finish(steady::time_point now, core::lines& said) {
    // The last counts stay behind for the collector, whenever the last write was.
    finished_ = true;
    write(now, said);
}

void metrics_file::write(steady::time_point now, core::lines& said) {
    text_ = formats::metrics_text(station_, latest_);
    file_.write(text_, now, said);
    written_at_ = now;
}

}  // namespace outputs
