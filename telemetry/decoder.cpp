/*
 * Formats one frame into the report and, when one was asked for, the history, using the same
 * scratch string for each in turn; a writer's non-empty answer becomes a console line.
 */
#include "telemetry/decoder.hpp"

#include "platform/platform.hpp"
#include "telemetry/history.hpp"
#include "telemetry/report.hpp"

namespace telemetry {

std::vector<std::string> telemetry_decoder(std::span<const std::uint8_t> frame, outputs& out) {
    std::vector<std::string> lines;
    if (frame.size() < min_frame_size) return lines;
    const auto received = platform::utc_now();
    format_report(frame.subspan<block_offset, block_size>(), platform::line_end(), out.scratch);
    if (std::string line = out.report.write(out.scratch, steady::now()); !line.empty())
        lines.push_back(std::move(line));
    // Reached even when the report could not be written, so one output's trouble does not cost the
    // other its frame.
    if (out.history) {
        format_history_row(frame, received, platform::line_end(), out.scratch);
        if (std::string line = out.history->append(out.scratch); !line.empty()) lines.push_back(std::move(line));
    }
    return lines;
}

}  // namespace telemetry
