// Arbitrary engine bytes, cut at arbitrary points, through the framer, the selection,
// the report formatting and the history row. The first bytes of the input choose the cuts.

#include "formats/agw.hpp"
#include "formats/history_csv.hpp"
#include "core/report.hpp"

#include <algorithm>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::size_t cut_seed = data[0];
    const std::span<const std::uint8_t> stream(data + 1, size - 1);

    formats::agw::framer framer;
    std::string report;
    std::string row;
    std::size_t delivered = 0;
    auto on_message = [&](std::span<const std::uint8_t> message) {
        delivered += message.size();
        if (message.size() < formats::agw::header_size || formats::agw::message_size(message) != message.size()) std::abort();
        const auto frame = formats::agw::ax25_frame(message);
        if (frame.size() < core::min_frame_size) return;
        core::format_report(frame.subspan<core::block_offset, core::block_size>(), "\r\n", report);
        if (std::count(report.begin(), report.end(), '\n') != static_cast<long>(core::report_lines)) std::abort();
        // One history row: 45 columns, and the frame's hex the only thing after the last comma.
        formats::format_history_row(frame, core::received_time{}, "\r\n", row);
        if (std::count(row.begin(), row.end(), ',') != 44 || std::count(row.begin(), row.end(), '\n') != 1) std::abort();
        if (row.size() - row.rfind(',') - 3 != 2 * frame.size()) std::abort();
    };

    std::size_t at = 0;
    std::size_t step = 1;
    bool in_step = true;
    while (at < stream.size() && in_step) {
        // Piece sizes from 1 byte up, varied by the seed.
        step = (step * 31 + cut_seed) % 257 + 1;
        const std::size_t piece = std::min(step, stream.size() - at);
        in_step = framer.feed(stream.subspan(at, piece), on_message);
        at += piece;
    }
    // Whatever is not handed on stays pending, and never more than one message.
    if (in_step && delivered + framer.pending() != stream.size()) std::abort();
    if (framer.pending() > formats::agw::max_message_size) std::abort();
    return 0;
}
