// Arbitrary KISS bytes, cut at arbitrary points, through the deframer and the time
// frames: the cuts change nothing, memory stays within one frame, and every frame
// handed on comes back unchanged when written as KISS again. The first byte of the
// input chooses the cuts and how far the rest is repeated without its FENDs, so that
// frames longer than the largest are tried too.

#include "core/selection.hpp"
#include "formats/kiss.hpp"
#include "formats/history_csv.hpp"
#include "core/report.hpp"

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace {

struct seen {
    std::vector<std::vector<std::uint8_t>> frames;
    std::vector<std::optional<core::received_time>> times;
    std::vector<std::pair<formats::kiss::fault, std::uint64_t>> faults;
    bool operator==(const seen&) const = default;
};

// Reads `stream` in pieces whose sizes follow `cut_seed` (0: at once).
seen read(std::span<const std::uint8_t> stream, std::size_t cut_seed) {
    formats::kiss::reader reader;
    seen out;
    auto on_data = [&](std::span<const std::uint8_t> ax25, std::optional<core::received_time> time) {
        if (ax25.size() > formats::kiss::max_frame_size) std::abort();
        out.frames.emplace_back(ax25.begin(), ax25.end());
        out.times.push_back(time);
    };
    auto on_fault = [&](formats::kiss::fault fault, std::uint64_t offset) {
        // Each fault lies in the stream, after the one before.
        if (offset >= stream.size()) std::abort();
        if (!out.faults.empty() && offset <= out.faults.back().second) std::abort();
        out.faults.emplace_back(fault, offset);
    };
    std::size_t at = 0;
    std::size_t step = 1;
    while (at < stream.size()) {
        step = cut_seed == 0 ? stream.size() : (step * 31 + cut_seed) % 257 + 1;
        const std::size_t piece = std::min(step, stream.size() - at);
        reader.feed(stream.subspan(at, piece), on_data, on_fault);
        at += piece;
        if (reader.frames().pending() > formats::kiss::max_kiss_frame_size) std::abort();
    }
    if (reader.frames().offset() != stream.size()) std::abort();
    return out;
}

void append_escaped(std::vector<std::uint8_t>& out, std::uint8_t command, std::span<const std::uint8_t> data) {
    out.push_back(formats::kiss::fend);
    out.push_back(command);
    for (const std::uint8_t byte : data) {
        if (byte == formats::kiss::fend || byte == formats::kiss::fesc) {
            out.push_back(formats::kiss::fesc);
            out.push_back(byte == formats::kiss::fend ? formats::kiss::tfend : formats::kiss::tfesc);
        } else {
            out.push_back(byte);
        }
    }
    out.push_back(formats::kiss::fend);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::size_t cut_seed = data[0] | 1U;
    std::vector<std::uint8_t> stream;
    // Copies without FENDs to up to 7 KiB: frames beyond the largest even from the
    // short inputs fuzzing starts with.
    const std::size_t at_least = (data[0] >> 5U) * std::size_t{1024};
    stream.assign(data + 1, data + size);
    while (stream.size() < at_least) {
        const std::size_t before = stream.size();
        std::copy_if(data + 1, data + size, std::back_inserter(stream), [](std::uint8_t b) { return b != formats::kiss::fend; });
        if (stream.size() == before) break;
    }

    const seen whole = read(stream, 0);
    if (read(stream, cut_seed) != whole) std::abort();

    // Written again as KISS, with a time frame where there was a time: the same frames.
    std::vector<std::uint8_t> again;
    std::string text;
    for (std::size_t i = 0; i < whole.frames.size(); ++i) {
        if (const auto time = whole.times[i]) {
            if (*time < core::received_time{} || *time > formats::kiss::latest_time) std::abort();
            text.clear();
            core::append_iso_time(text, *time);
            if (text.size() != 24) std::abort();
            std::array<std::uint8_t, formats::kiss::time_size> bytes{};
            const auto milliseconds = static_cast<std::uint64_t>(time->time_since_epoch().count());
            for (std::size_t b = 0; b < bytes.size(); ++b)
                bytes[b] = static_cast<std::uint8_t>(milliseconds >> (56 - 8 * b));
            append_escaped(again, formats::kiss::time_command, bytes);
        }
        append_escaped(again, formats::kiss::data_command, whole.frames[i]);
        const auto& frame = whole.frames[i];
        if (core::is_telemetry_destination(frame) && frame.size() >= core::min_frame_size) {
            core::format_report(std::span(frame).subspan<core::block_offset, core::block_size>(), "\n",
                                     text);
            if (std::count(text.begin(), text.end(), '\n') != static_cast<long>(core::report_lines)) std::abort();
        }
    }
    const seen rewritten = read(again, 0);
    if (!rewritten.faults.empty() || rewritten.frames != whole.frames || rewritten.times != whole.times) std::abort();
    return 0;
}
