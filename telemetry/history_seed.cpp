/*
 * Fills the window from the end of the history, passing on whether that was the whole file, since
 * a tail cut mid-file may begin inside a row.
 */
#include "telemetry/history_seed.hpp"

#include "platform/platform.hpp"
#include "telemetry/history_tail.hpp"

namespace telemetry {

std::string seed_from_history(const std::string& path, frame_window& window) {
    platform::file_tail tail;
    if (!platform::read_file_tail(path, history_tail_bytes, tail)) {
        if (tail.missing) return {};
        return "Cannot read " + path + " for the page's plots: " + tail.reason;
    }
    add_history_rows(tail.bytes, tail.whole_file, window);
    return {};
}

}  // namespace telemetry
