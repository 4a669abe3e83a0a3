/*
 * Appends one row per call, opening and closing the file each time; the file's size and last byte
 * decide whether a heading or a line end goes out before the row.
 */
#include "telemetry/history_file.hpp"

#include "platform/platform.hpp"
#include "telemetry/history.hpp"

namespace telemetry {

std::string history_file::append(std::string_view row) {
    const auto opened = platform::open_for_append(path_);
    if (opened.file == platform::no_file) return "Cannot write " + path_ + ": " + opened.reason;
    std::string reason;
    platform::file_end end;
    if (platform::read_file_end(opened.file, end, reason)) {
        const auto line_end = platform::line_end();
        out_.clear();
        if (end.size == 0) {
            out_ = history_header(line_end);
        } else if (end.last != line_end.back()) {
            out_ = line_end;  // the row being written when the power went stays torn, alone
        }
        out_ += row;
        reason = platform::write_file(opened.file, out_);
        if (reason.empty()) reason = platform::flush_to_disk(opened.file);
    }
    // Closes whether or not the write worked; a fault in closing is told only when nothing failed
    // before it.
    if (std::string closed = platform::close_file(opened.file); reason.empty()) reason = std::move(closed);
    if (reason.empty()) return {};
    return "Cannot write " + path_ + ": " + reason;
}

}  // namespace telemetry
