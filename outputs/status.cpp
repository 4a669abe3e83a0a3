#include "outputs/status.hpp"

#include "formats/status_json.hpp"

#include <algorithm>

namespace outputs {

status_file::status_file(platform::file_system& files, const output_settings& settings,
                         const formats::health& station, platform::clock& clock)
    : file_(files, settings.status, "Status file"), station_(station), clock_(clock) {}

void status_file::start(steady::time_point now, core::lines& said) {
    if (std::string reason = file_.try_folder(); !reason.empty()) {
        said.push_back("Status file " + file_.path() + " cannot be written (" + reason +
                       "); it is tried again whenever it is due");
    }
    write(now, said);
}

void status_file::take(const core::frame&, steady::time_point, core::lines&) { due_ = true; }

void status_file::station_changed(steady::time_point now, core::lines& said) {
    due_ = true;
    // After the stop's write, only what the last tries changed remains to be written.
    if (finished_) write(now, said);
}

std::optional<steady::time_point> status_file::next_write() const {
    // Before the first write nothing is due: start() writes it.
    if (finished_ || !written_at_) return std::nullopt;
    const bool moved = due_ || written_stations_ != station_.stations;
    return *written_at_ + (moved ? steady::duration(least_interval) : steady::duration(longest_interval));
}

std::optional<steady::time_point> status_file::next_try() const {
    const auto waiting = file_.next_try();
    const auto due = next_write();
    if (!waiting || !due) return waiting ? waiting : due;
    return std::min(*waiting, *due);
}

void status_file::retry(steady::time_point now, core::lines& said) {
    if (const auto waiting = file_.next_try(); waiting && *waiting <= now) file_.retry(now, said);
    if (const auto due = next_write(); due && now >= *due) write(now, said);
}

void status_file::finish(steady::time_point now, core::lines& said) {
    finished_ = true;
    write(now, said);  // "stopped", so that nobody takes the file for a decoder watching
}

void status_file::write(steady::time_point now, core::lines& said) {
    text_ = formats::status_json(station_, clock_.utc());
    // One that failed is due again within a second, not a minute: the disk may have room by then.
    due_ = !file_.write(text_, now, said);
    written_at_ = now;
    written_stations_ = station_.stations;
}

}  // namespace outputs
