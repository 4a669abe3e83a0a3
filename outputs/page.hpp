#pragma once
// The status page, kept beside the report: replaced whole like it, at most once a
// second however fast frames come, so that a burst costs the report next to nothing
// and the newest frame is still on the page within a second.

#include "core/frame.hpp"
#include "formats/frame_window.hpp"
#include "outputs/fan_out.hpp"
#include "outputs/output.hpp"
#include "outputs/replaced_file.hpp"

#include <optional>
#include <string>

namespace outputs {

// Starts `window` from the last day of the history at `path`, read from its end in
// bounded time, and `last` from its last row. A line when the history cannot be read;
// empty when it was read or does not exist yet.
std::string seed_from_history(platform::file_system& files, const std::string& path, formats::frame_window& window,
                              std::optional<formats::shown_frame>* last = nullptr);

class page final : public output {
public:
    static constexpr auto least_interval = std::chrono::seconds(1);

    // The plots of a station end at `clock`'s time; those of a replay at the newest
    // frame not dated in the future by it.
    page(platform::file_system& files, const output_settings& settings, const formats::health& station,
         platform::clock& clock = platform::system_clock());

    // A page that cannot be written is said at once, not at the first frame, which may
    // be hours away. A station restarted keeps its plots: they start from the
    // history's last day.
    void start(steady::time_point now, core::lines& said) override;
    void take(const core::frame& telemetry, steady::time_point now, core::lines& said) override;
    [[nodiscard]] std::optional<steady::time_point> next_try() const override;
    void retry(steady::time_point now, core::lines& said) override;
    // What waits is written at once: the end of a replay, a stop.
    void finish(steady::time_point now, core::lines& said) override;
    void abandon(core::lines& said) override { file_.abandon(said); }

private:
    void catch_up(steady::time_point now, core::lines& said);
    void write(steady::time_point now, core::lines& said);
    void say(core::lines& lines, core::lines& said);

    platform::file_system& files_;
    replaced_file file_;
    std::string history_;  // to start from; empty when there is none or a replay brings its own frames
    bool replay_;
    platform::clock& clock_;
    const formats::health& station_;
    std::shared_ptr<const formats::channels> channels_;
    formats::frame_window window_;
    // The last frame taken, whatever its time: the report's.
    std::optional<formats::shown_frame> shown_;
    std::string text_;     // reused from page to page
    bool behind_ = false;  // frames came since the last page
    std::optional<steady::time_point> written_at_;
    std::string last_said_;  // a failure is said once for each cause
};

}  // namespace outputs
