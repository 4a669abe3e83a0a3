#pragma once

#include "platform/platform.hpp"
#include "telemetry/frame_window.hpp"
#include "telemetry/report_file.hpp"

#include <optional>
#include <string>
#include <vector>

namespace telemetry {

// The status page, kept beside the report: replaced whole like it, at most once a
// second however fast frames come, so that a burst costs the report next to nothing
// and the newest frame is still on the page within a second.
class page_file {
public:
    static constexpr auto least_interval = std::chrono::seconds(1);

    page_file(platform::file_system& files, std::string path);

    // Starts the plots from the history's last day, and shows them at once. Console
    // lines go to `said`.
    void seed(const std::string& history, steady::time_point now, std::vector<std::string>& said);

    // Adds a frame received at `received` to the plots.
    void add(received_time received, block data);

    // Writes the page when frames came and its second is due.
    void catch_up(steady::time_point now, std::vector<std::string>& said);

    // When the page is next to be written or tried again; nothing when it is up to date.
    [[nodiscard]] std::optional<steady::time_point> next_try() const;
    void retry(steady::time_point now, std::vector<std::string>& said);

    // Writes what waits at once: the end of a replay, a stop.
    void flush(steady::time_point now, std::vector<std::string>& said);

private:
    void write(steady::time_point now, std::vector<std::string>& said);
    void say(std::string line, std::vector<std::string>& said);

    report_file file_;
    frame_window window_;
    std::string text_;  // reused from page to page
    bool behind_ = false;  // frames came since the last page
    std::optional<steady::time_point> written_at_;
    std::string last_said_;  // a failure is said once for each cause
};

}  // namespace telemetry
