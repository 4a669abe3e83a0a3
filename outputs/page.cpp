#include "outputs/page.hpp"

#include "core/frame.hpp"
#include "core/report.hpp"

#include "formats/fields.hpp"
#include "formats/history_csv.hpp"
#include "formats/page.hpp"
#include "outputs/station.hpp"

#include <algorithm>
#include <string_view>
#include <vector>

namespace outputs {

namespace {

constexpr std::string_view page_title = "QX7T telemetry";

}  // namespace

std::string seed_from_history(platform::file_system& files, const std::string& path, formats::frame_window& window,
                              std::optional<formats::shown_frame>* last) {
    platform::file_tail tail;
    if (!files.read_tail(path, formats::history_tail_bytes, tail)) {
        if (tail.missing) return {};
        return "Cannot read " + path + " for the page's plots: " + tail.reason;
    }
    formats::add_history_rows(tail.bytes, tail.whole_file, window, last);
    return {};
}

page::page(platform::file_system& files, const output_settings& settings, const formats::health& station,
           platform::clock& clock)
    : scheduled_file(files, settings.page, "Status page"),
      files_(files),
      history_(settings.replay ? std::string() : settings.history),
      replay_(settings.replay),
      clock_(clock),
      station_(station),
      channels_(settings.channels),
      window_(formats::frame_window::default_capacity,
              settings.replay ? formats::window_end::newest_frame : formats::window_end::now),
      satellites_(settings.satellites) {
    if (!satellites_) return;
    for (const auto& satellite : satellites_->satellites()) {
        parts_.emplace_back(satellite.settings,
                            settings.replay ? formats::window_end::newest_frame : formats::window_end::now);
    }
}

bool page::shows_frames() const {
    return shown_ || std::any_of(parts_.begin(), parts_.end(), [](const auto& part) { return part.shown(); });
}

namespace {

// Starts a named satellite's part from the last day of its history, each frame read
// again with its description: its first cell the reception time, its last the frame,
// as every history writes them. A line when the history cannot be read.
std::string seed_from_described_history(platform::file_system& files, const std::string& path,
                                        satellite_readers& readers, std::size_t index, formats::satellite_part& part) {
    platform::file_tail tail;
    if (!files.read_tail(path, formats::history_tail_bytes, tail)) {
        if (tail.missing) return {};
        return "Cannot read " + path + " for " + part.settings().name + "'s plots on the page: " + tail.reason;
    }
    std::string_view rest(tail.bytes);
    // A tail that starts within the file starts within a row.
    if (!tail.whole_file) rest.remove_prefix(std::min(rest.size(), rest.find('\n') + 1));
    std::vector<std::uint8_t> frame;
    for (auto end = rest.find('\n'); end != std::string_view::npos; end = rest.find('\n')) {
        std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        const auto first = line.find(',');
        const auto last = line.rfind(',');
        if (first == std::string_view::npos || first == last) continue;
        // The heading, and anything else that is no row, has no time there.
        std::optional<core::received_time> received;
        if (first > 0) {
            received = formats::read_iso_time(line.substr(0, first));
            if (!received) continue;
        }
        if (formats::read_hex(line.substr(last + 1), frame) != formats::hex_fault::none) continue;
        part.seed(readers.decode(frame, index), received);
    }
    // A last line without its end was being written when the power went.
    return {};
}

}  // namespace

void page::start(steady::time_point now, core::lines& said) {
    folder_failed_ = !check_folder("whenever the page is due", said);
    if (replay_) return;  // written once, at the end
    if (!history_.empty()) {
        window_.set_now(clock_.utc());
        if (std::string line = seed_from_history(files_, history_, window_, &shown_); !line.empty())
            said.push_back(std::move(line));
    }
    if (satellites_ && !satellites_->empty()) {
        satellite_readers readers(*satellites_);
        for (std::size_t i = 0; i < parts_.size(); ++i) {
            const std::string& path = satellites_->satellites()[i].settings.history;
            if (path.empty()) continue;
            parts_[i].set_now(clock_.utc());
            if (std::string line = seed_from_described_history(files_, path, readers, i, parts_[i]); !line.empty())
                said.push_back(std::move(line));
        }
    }
    // A folder that takes no files is not tried again for a page with nothing on it:
    // once said is enough until there is.
    if (!shows_frames() && folder_failed_) return;
    behind_ = true;
    static_cast<void>(write(now, said));
}

void page::take(const core::frame& telemetry, steady::time_point now, core::lines& said) {
    const auto data = telemetry.ax25.subspan<core::block_offset, core::block_size>();
    shown_.emplace();
    shown_->received = telemetry.received;
    std::copy(data.begin(), data.end(), shown_->block.begin());
    // Frames of unknown time have no place on the time axis.
    if (telemetry.received) {
        window_.set_now(clock_.utc());
        window_.add(*telemetry.received, data);
    }
    behind_ = true;
    if (!replay_) catch_up(now, said);
}

void page::take_described(const described_frame& heard, steady::time_point now, core::lines& said) {
    auto& part = parts_.at(heard.satellite);
    part.set_now(clock_.utc());
    part.take(heard.values, heard.frame.received);
    behind_ = true;
    if (!replay_) catch_up(now, said);
}

void page::station_changed(steady::time_point now, core::lines& said) {
    // A folder said to take no files is tried again for a frame, not for the engine.
    if ((replay_ && !finished()) || (folder_failed_ && !shows_frames())) return;
    if (finished()) {
        // Only what the last tries at the stop changed: written at once if it shows.
        if (station_moved()) static_cast<void>(write(now, said));
        return;
    }
    behind_ = true;
    catch_up(now, said);
}

namespace {

bool forwarding_moved(const formats::forwarding_health& was, const formats::forwarding_health& is, bool counts_only) {
    if (was.name != is.name) return true;
    if (was.waiting != is.waiting || was.last_accepted != is.last_accepted) return true;
    return !counts_only &&
           (was.last_refused != is.last_refused || was.refusal != is.refusal || was.kept_aside != is.kept_aside);
}

}  // namespace

bool page::forwarders_moved(bool counts_only) const {
    const auto& now_shown = station_.forwarding;
    if (shown_forwarders_.size() != now_shown.size()) return true;
    for (std::size_t i = 0; i < now_shown.size(); ++i) {
        if (forwarding_moved(shown_forwarders_[i], now_shown[i], counts_only)) return true;
    }
    return false;
}

bool page::station_moved() const {
    if (shown_last_frame_ != station_.last_frame || shown_stations_ != station_.stations) return true;
    return forwarders_moved(false);
}

bool page::sharing_moved() const {
    // A team's station going on or off line is on the page within a second.
    const auto states_moved = [this] {
        if (shown_stations_.size() != station_.stations.size()) return true;
        for (std::size_t i = 0; i < shown_stations_.size(); ++i) {
            if (shown_stations_[i].name != station_.stations[i].name ||
                shown_stations_[i].state != station_.stations[i].state)
                return true;
        }
        return false;
    };
    return states_moved() || forwarders_moved(true);
}

std::optional<steady::time_point> page::due() const {
    // The first frame goes on a page that only waited for it at once.
    const auto& written = written_at();
    // A page lost to a full disk is tried again at the page's pace, also when nothing
    // moves: else it would stay old until the next frame. Not after the stop's page,
    // which holds no stop up.
    if (behind_ || (lost() && !finished()))
        return written && !(waited_ && shows_frames()) ? *written + least_interval : steady::time_point{};
    if (finished() || !written) return std::nullopt;
    // What waits to be shared is what the status file shows within a second.
    if (sharing_moved()) return *written + least_interval;
    if (station_moved()) return *written + quiet_interval;
    return std::nullopt;
}

void page::catch_up(steady::time_point now, core::lines& said) {
    if (const auto at = due(); at && now >= *at) static_cast<void>(write(now, said));
}

std::optional<steady::time_point> page::next_try() const {
    if (replay_) return std::nullopt;  // written once, at the end
    return scheduled_file::next_try();
}

void page::finish(steady::time_point now, core::lines& said) {
    stop();
    // An empty replay, or a folder said to take no files, has no page to correct.
    if (!shows_frames() && (replay_ || folder_failed_)) return;
    // "Decoder stopped", whether or not anything else moved.
    static_cast<void>(write(now, said));
}

void page::compose(std::string& text) {
    // A station's plots move on with its clock, also when it is set back.
    window_.set_now(clock_.utc());
    for (auto& part : parts_) part.set_now(clock_.utc());
    formats::format_page(window_, shown_,
                         formats::page_facts{page_title, channels_.get(), &station_, clock_.utc(), parts_}, text);
    behind_ = false;
    shown_last_frame_ = station_.last_frame;
    shown_forwarders_ = station_.forwarding;
    shown_stations_ = station_.stations;
    waited_ = !shows_frames();
}

}  // namespace outputs
