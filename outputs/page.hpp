#pragma once
// The status page, kept beside the report: replaced whole like it, at most once a
// second however fast frames come, so that a burst costs the report next to nothing
// and the newest frame is still on the page within a second. It shows the station's
// state too: the engine coming or going and sharing's progress are on it within a
// second, frames of other kinds within a minute.

#include "core/frame.hpp"
#include "formats/frame_window.hpp"
#include "formats/satellite_view.hpp"
#include "outputs/output.hpp"
#include "outputs/settings.hpp"
#include "outputs/scheduled_file.hpp"

#include <optional>
#include <string>
#include <vector>

namespace outputs {

// Starts `window` from the last day of the history at `path`, read from its end in
// bounded time, and `last` from its last row. A line when the history cannot be read;
// empty when it was read or does not exist yet.
std::string seed_from_history(platform::file_system& files, const std::string& path, formats::frame_window& window,
                              std::optional<formats::shown_frame>* last = nullptr);

class page final : public scheduled_file {
public:
    static constexpr auto least_interval = std::chrono::seconds(1);
    // A busy channel's other frames would rewrite a page of up to a megabyte every
    // second on an SD card for a time that moves by seconds.
    static constexpr auto quiet_interval = std::chrono::seconds(60);

    // The plots of a station end at `clock`'s time; those of a replay at the newest
    // frame not dated in the future by it.
    page(platform::file_system& files, const output_settings& settings, const formats::health& station,
         platform::clock& clock = platform::system_clock());

    // A page that cannot be written is said at once, not at the first frame, which may
    // be hours away; one that can is written at once, waiting for the first frame, so
    // that a browser opened on it shows the engine's state and keeps reloading. A
    // station restarted keeps its plots: they start from the history's last day.
    void start(steady::time_point now, core::lines& said) override;
    void take(const core::frame& telemetry, steady::time_point now, core::lines& said) override;
    // A named satellite's frame goes on its part of the page at the same pace.
    void take_described(const described_frame& heard, steady::time_point now, core::lines& said) override;
    // A replay's page is written once, at the end.
    [[nodiscard]] std::optional<steady::time_point> next_try() const override;
    // What waits is written at once, saying the decoder stopped: the end of a replay,
    // a stop. Nothing is due after it but what the last tries change.
    void finish(steady::time_point now, core::lines& said) override;
    void station_changed(steady::time_point now, core::lines& said) override;

private:
    // When the page is next to be written; nothing when it is up to date.
    [[nodiscard]] std::optional<steady::time_point> due() const override;
    // Whether what the page shows of the station moved on without a word: a frame of
    // another kind, sharing's counts.
    [[nodiscard]] bool station_moved() const;
    // Whether what waits to be shared, or its last acceptance, moved: the page shows
    // that as soon as the status file does.
    [[nodiscard]] bool sharing_moved() const;
    // Whether a forwarder's counts moved, or with `counts_only` false anything it shows.
    [[nodiscard]] bool forwarders_moved(bool counts_only) const;
    void catch_up(steady::time_point now, core::lines& said);
    // Whether any frame is on the page: QX7T's or a named satellite's.
    [[nodiscard]] bool shows_frames() const;
    void compose(std::string& text) override;

    platform::file_system& files_;
    std::string history_;  // to start from; empty when there is none or a replay brings its own frames
    bool replay_;
    platform::clock& clock_;
    const formats::health& station_;
    std::shared_ptr<const formats::channels> channels_;
    formats::frame_window window_;
    // The last frame taken, whatever its time: the report's.
    std::optional<formats::shown_frame> shown_;
    std::shared_ptr<const satellite_catalogue> satellites_;  // holds what each part's settings point at
    std::vector<formats::satellite_part> parts_;             // by the catalogue's index
    bool behind_ = false;  // frames came, or the station changed, since the last page
    bool folder_failed_ = false;  // start() found the folder taking no files
    bool waited_ = false;         // the last page was written before any frame
    // What the page last written shows of the station, to see it move.
    std::optional<core::received_time> shown_last_frame_;
    std::vector<formats::forwarding_health> shown_forwarders_;
    std::vector<formats::station_health> shown_stations_;
};

}  // namespace outputs
