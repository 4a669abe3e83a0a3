#pragma once
// Where telemetry frames go: the report, and the history and the status page when
// they were asked for.

#include "outputs/share.hpp"
#include "platform/platform.hpp"
#include "telemetry/history.hpp"
#include "telemetry/history_file.hpp"
#include "telemetry/page_file.hpp"
#include "telemetry/report.hpp"
#include "telemetry/report_file.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace telemetry {

inline constexpr const char* default_report_path = "tm.tmp";

// A telemetry frame as a source hands it on: the whole AX.25 frame, and when it was
// received (nothing when a recording does not say).
struct frame {
    std::span<const std::uint8_t> ax25;
    std::optional<received_time> received;
};

struct output_settings {
    std::string report = default_report_path;
    std::string history;  // empty: no history
    std::string page;     // empty: no status page
    std::optional<::outputs::share_options> share;  // nothing: frames are not shared
    // A replay writes the report once, for the newest frame, when it ends, and appends
    // history rows in large batches: nobody reads either while it runs.
    bool replay = false;
};

using console_lines = std::vector<std::string>;

class outputs {
public:
    outputs(platform::file_system& files, const output_settings& settings);

    // What cannot be written is said at start rather than at the first frame; the
    // page starts from the history's last day.
    void start(steady::time_point now, console_lines& said);

    // Decodes the telemetry block of `decoded` into every output. A frame too short to
    // hold the block is skipped and changes nothing.
    void take(const frame& decoded, steady::time_point now, console_lines& said);

    // When an output that waits is next to be tried; nothing when none waits.
    [[nodiscard]] std::optional<steady::time_point> next_try() const;
    void retry(steady::time_point now, console_lines& said);

    // At the end or a stop: the report of a replay is written, and whatever waits gets
    // last tries for a moment; what cannot be written then is said.
    void finish(console_lines& said);

private:
    output_settings settings_;
    report_file report_;
    std::optional<history_file> history_;
    std::optional<page_file> page_;
    std::optional<::outputs::share> share_;
    std::string report_text_;
    std::array<std::uint8_t, block_size> newest_block_{};
    bool report_pending_ = false;  // a replay's newest block, its report not yet written
    std::string row_;              // reused from frame to frame
};

}  // namespace telemetry
