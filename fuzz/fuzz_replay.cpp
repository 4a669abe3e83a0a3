// Arbitrary files, cut at arbitrary points, through the replay readers: the cuts
// change nothing, memory stays within one line or frame, and every frame read from a
// SatNOGS export or a history comes back unchanged when written in that form again.
// The first byte of the input chooses the cuts, the second the kind (or detection) and
// how far the rest is repeated without its line ends (or FENDs), so that lines and
// frames longer than the bounds are tried too. A described satellite's history is
// a history whose first line is its heading.

#include "formats/recording.hpp"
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
    std::vector<std::pair<std::optional<core::received_time>, std::vector<std::uint8_t>>> frames;
    std::vector<std::pair<formats::recording::skip, std::uint64_t>> skips;
    bool operator==(const seen&) const = default;
};

std::size_t pending_bound(formats::recording::kind kind) {
    return kind == formats::recording::kind::kiss ? formats::kiss::max_kiss_frame_size : formats::recording::max_line_size + 2;
}

seen read(formats::recording::kind kind, std::span<const std::uint8_t> file, std::size_t cut_seed) {
    formats::recording::reader reader(kind);
    seen out;
    auto on_frame = [&](std::span<const std::uint8_t> frame, std::optional<core::received_time> time) {
        if (frame.empty() && kind != formats::recording::kind::kiss) std::abort();
        out.frames.emplace_back(time, std::vector<std::uint8_t>(frame.begin(), frame.end()));
    };
    auto on_skip = [&](formats::recording::skip reason, std::uint64_t where) {
        if (reason == formats::recording::skip::none || formats::recording::describe(reason).empty()) std::abort();
        out.skips.emplace_back(reason, where);
    };
    const std::size_t bound = pending_bound(kind);
    std::size_t at = 0;
    std::size_t step = 1;
    while (at < file.size()) {
        step = cut_seed == 0 ? file.size() : (step * 31 + cut_seed) % 257 + 1;
        const std::size_t piece = std::min(step, file.size() - at);
        reader.feed(file.subspan(at, piece), on_frame, on_skip);
        at += piece;
        if (reader.pending() > bound) std::abort();
    }
    reader.finish(on_frame, on_skip);
    return out;
}

std::string hex(std::span<const std::uint8_t> bytes, const char* digits) {
    std::string text;
    for (const std::uint8_t byte : bytes) {
        text += digits[byte >> 4U];
        text += digits[byte & 0x0FU];
    }
    return text;
}

// A described satellite's history: a row that reads is its cells with commas between,
// as many as its heading names, and every frame with a time read from it comes back
// unchanged when written again.
void described_rows(std::span<const std::uint8_t> file, const seen& whole) {
    std::string_view text(reinterpret_cast<const char*>(file.data()), file.size());
    const auto line_of = [&text]() {
        const std::size_t end = std::min(text.find('\n'), text.size());
        std::string_view line = text.substr(0, end);
        text.remove_prefix(std::min(end + 1, text.size()));
        if (line.ends_with('\r')) line.remove_suffix(1);
        return line;
    };
    const std::size_t columns = formats::described_history_columns(line_of());
    if (columns == 0) return;
    formats::described_row row;
    while (!text.empty()) {
        const std::string_view line = line_of();
        if (formats::parse_described_row(line, columns, row) != formats::row_fault::none) continue;
        if (row.cells.size() != columns || row.frame.empty()) std::abort();
        std::string joined;
        for (const auto cell : row.cells) joined.append(cell).push_back(',');
        joined.pop_back();
        if (joined != line) std::abort();
    }
    std::string line;
    for (const auto& [time, frame] : whole.frames) {
        if (!time) continue;
        line.clear();
        core::append_iso_time(line, *time);
        line.append(columns - 1, ',');
        line += hex(frame, "0123456789abcdef");
        if (formats::parse_described_row(line, columns, row) != formats::row_fault::none || row.received != time ||
            row.frame != frame)
            std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    const std::size_t cut_seed = data[0] | 1U;
    const std::span<const std::uint8_t> rest(data + 2, size - 2);
    constexpr formats::recording::kind kinds[] = {formats::recording::kind::unknown, formats::recording::kind::kiss, formats::recording::kind::satnogs,
                                      formats::recording::kind::history};
    formats::recording::kind kind = kinds[data[1] & 3U];
    if (kind == formats::recording::kind::unknown) kind = formats::recording::detect(rest.first(std::min(rest.size(), formats::recording::detection_size)));
    // Copies without the line ends (or FENDs) to up to a quarter beyond the bound (at
    // least 30 KiB): lines and frames beyond it even from the short inputs fuzzing starts with.
    const std::uint8_t delimiter = kind == formats::recording::kind::kiss ? formats::kiss::fend : std::uint8_t{'\n'};
    const std::size_t at_least = (data[1] >> 4U) * std::max<std::size_t>(2048, pending_bound(kind) / 12);
    std::vector<std::uint8_t> repeated(rest.begin(), rest.end());
    while (repeated.size() < at_least) {
        const std::size_t before = repeated.size();
        std::copy_if(rest.begin(), rest.end(), std::back_inserter(repeated),
                     [delimiter](std::uint8_t b) { return b != delimiter; });
        if (repeated.size() == before) break;
    }
    const std::span<const std::uint8_t> file(repeated);

    const seen whole = read(kind, file, 0);
    if (read(kind, file, cut_seed) != whole) std::abort();
    if (kind != formats::recording::kind::satnogs && kind != formats::recording::kind::history) return 0;

    std::string line;
    formats::recording::entry entry;
    formats::history_row row;
    for (const auto& [time, frame] : whole.frames) {
        if (kind == formats::recording::kind::satnogs) {
            // 2026-12-15T10:08:32.000Z back to 2026-12-15 10:08:32.
            if (!time || time->time_since_epoch().count() % 1000 != 0) std::abort();
            line.clear();
            core::append_iso_time(line, *time);
            line[10] = ' ';
            line.resize(19);
            line += '|';
            line += hex(frame, "0123456789ABCDEF");
            if (formats::recording::parse_satnogs_line(line, entry) != formats::recording::skip::none || entry.time != time ||
                entry.frame != frame)
                std::abort();
        } else if (time && frame.size() >= core::min_frame_size) {
            formats::format_history_row(frame, *time, "\r\n", line);
            line.resize(line.size() - 2);
            if (formats::parse_history_row(line, row) != formats::row_fault::none || row.received != time ||
                row.frame != frame)
                std::abort();
        }
    }
    if (kind == formats::recording::kind::history) described_rows(file, whole);
    return 0;
}
