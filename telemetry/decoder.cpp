#include "telemetry/decoder.hpp"

#include "platform/platform.hpp"
#include "telemetry/report.hpp"
#include "telemetry/report_file.hpp"

namespace telemetry {

std::string telemetry_decoder(std::span<const std::uint8_t> frame, std::string& scratch) {
    if (frame.size() < min_frame_size) return {};
    format_report(frame.subspan<block_offset, block_size>(), platform::line_end(), scratch);
    std::string reason = write_report(report_path, scratch);
    if (reason.empty()) return {};
    return std::string("Cannot write ") + report_path + ": " + reason;
}

}  // namespace telemetry
