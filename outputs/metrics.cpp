#include "outputs/metrics.hpp"

#include <algorithm>

namespace outputs {

metrics_file::metrics_file(platform::file_system& files, const output_settings& settings,
                           const formats::health& station)
    : scheduled_file(files, settings.metrics, "Metrics file"), station_(station) {
    if (settings.satellites) described_.resize(settings.satellites->satellites().size());
}

void metrics_file::start(steady::time_point now, core::lines& said) {
    static_cast<void>(check_folder("every 10 s", said));
    static_cast<void>(write(now, said));
}

void metrics_file::take(const core::frame& telemetry, steady::time_point, core::lines&) {
    const auto data = telemetry.ax25.subspan<core::block_offset, core::block_size>();
    latest_.emplace();
    std::copy(data.begin(), data.end(), latest_->begin());
}

void metrics_file::take_described(const described_frame& heard, steady::time_point, core::lines&) {
    // An unreadable frame is counted; the values shown stay those last read.
    if (heard.values.error.empty() && heard.satellite < described_.size())
        formats::keep_values(heard.values, described_[heard.satellite]);
}

std::optional<steady::time_point> metrics_file::due() const {
    // A write lost is not hurried: the next comes at the file's pace.
    if (finished() || !written_at()) return std::nullopt;
    return *written_at() + steady::duration(interval);
}

void metrics_file::finish(steady::time_point now, core::lines& said) {
    // The last counts stay behind for the collector, whenever the last write was.
    write_last(now, said);
}

void metrics_file::compose(std::string& text) { text = formats::metrics_text(station_, latest_, described_); }

}  // namespace outputs
