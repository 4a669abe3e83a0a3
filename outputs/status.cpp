#include "outputs/status.hpp"

#include "formats/status_json.hpp"

namespace outputs {

status_file::status_file(platform::file_system& files, const output_settings& settings, const formats::health& station,
                         platform::clock& clock)
    : scheduled_file(files, settings.status, "Status file"), station_(station), clock_(clock) {}

void status_file::start(steady::time_point now, core::lines& said) {
    static_cast<void>(check_folder("whenever it is due", said));
    static_cast<void>(write(now, said));
}

void status_file::take(const core::frame&, steady::time_point, core::lines&) { changed_ = true; }

void status_file::take_described(const described_frame&, steady::time_point, core::lines&) { changed_ = true; }

void status_file::station_changed(steady::time_point now, core::lines& said) {
    changed_ = true;
    // After the stop's write, only what the last tries changed remains to be written.
    if (finished()) static_cast<void>(write(now, said));
}

std::optional<steady::time_point> status_file::due() const {
    // Before the first write nothing is due: start() writes it.
    if (finished() || !written_at()) return std::nullopt;
    // One that failed is due again within a second, not a minute: the disk may have room by then.
    const bool moved = changed_ || lost() || written_stations_ != station_.stations;
    return *written_at() + (moved ? steady::duration(least_interval) : steady::duration(longest_interval));
}

void status_file::finish(steady::time_point now, core::lines& said) {
    write_last(now, said);  // "stopped", so that nobody takes the file for a decoder watching
}

void status_file::compose(std::string& text) {
    text = formats::status_json(station_, clock_.utc());
    changed_ = false;
    written_stations_ = station_.stations;
}

}  // namespace outputs
