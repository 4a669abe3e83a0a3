/*
 * Checks how recordings are recognised and read back: the kind is judged from the first bytes,
 * then lines or KISS frames become times and frames, and what cannot be read is reported with its
 * place. The reader tests go through read_file, which detects the kind, feeds the input, calls
 * finish and gathers what the two callbacks deliver. Results must not depend on how the input is
 * cut, so the same file is read whole and again in small pieces.
 */
#include "formats/recording.hpp"
#include "support/fixtures.hpp"
#include "formats/history_csv.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using fixtures::bytes;

// Counts from 1970-01-01 00:00:00 UTC: 1'797'314'400'123 is 2026-12-15T06:00:00.123Z.
core::received_time at(std::int64_t milliseconds) {
    return core::received_time(std::chrono::milliseconds(milliseconds));
}

std::span<const std::uint8_t> as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Frames and skips sit in separate lists, so a comparison does not see how the two were
// interleaved. The number beside a skip is a line counted from 1 in text recordings and a byte
// offset from 0 in KISS ones.
struct read_back {
    std::vector<std::pair<std::optional<core::received_time>, bytes>> frames;
    std::vector<std::pair<formats::recording::skip, std::uint64_t>> skips;
    bool operator==(const read_back&) const = default;
};

// A whole file through a reader of its detected kind, in pieces of `piece` bytes (0: at once).
read_back read_file(std::string_view file, std::size_t piece = 0, std::size_t* most_pending = nullptr) {
    const auto data = as_bytes(file);
    // Detection sees the start of the whole file, not the first piece, so feeding single bytes
    // cannot change the kind. The min keeps first() within a file shorter than detection_size.
    formats::recording::reader reader(formats::recording::detect(data.first(std::min(data.size(), formats::recording::detection_size))));
    read_back out;
    auto on_frame = [&](std::span<const std::uint8_t> frame, std::optional<core::received_time> time) {
        out.frames.emplace_back(time, bytes(frame.begin(), frame.end()));
    };
    auto on_skip = [&](formats::recording::skip reason, std::uint64_t where) { out.skips.emplace_back(reason, where); };
    // For an empty file piece stays 0, but the loop then has nothing to run over, so the zero step
    // cannot go round forever.
    if (piece == 0) piece = data.size();
    for (std::size_t from = 0; from < data.size(); from += piece) {
        reader.feed(data.subspan(from, std::min(piece, data.size() - from)), on_frame, on_skip);
        if (most_pending != nullptr) *most_pending = std::max(*most_pending, reader.pending());
    }
    // Only the end of input settles a last line without a line end or a KISS frame left open, so a
    // frame or a skip may still come from this call.
    reader.finish(on_frame, on_skip);
    return out;
}

TEST(ReplayDetect, KindFromTheFirstBytes) {
    const std::string heading = formats::history_header("");
    // The heads are owned strings because several are temporaries built from the heading. A lone
    // 0xC0 is enough for KISS, but only as the very first byte; a history needs the exact heading
    // and a line end right after it.
    struct {
        std::string head;
        formats::recording::kind kind;
    } const cases[] = {
        {"\xC0\x09", formats::recording::kind::kiss},
        {"\xC0", formats::recording::kind::kiss},
        {heading + "\n2026-12-15T10:08:32.839Z,", formats::recording::kind::history},
        {heading + "\r\n", formats::recording::kind::history},
        {"2026-12-15 10:08:32|A2B06EA8", formats::recording::kind::satnogs},
        {"2024-02-29 23:59:59|", formats::recording::kind::satnogs},
        {"", formats::recording::kind::unknown},
        {heading, formats::recording::kind::unknown},  // the heading cut short: no line end yet
        {heading.substr(0, 20), formats::recording::kind::unknown},
        {heading + ",extra\n", formats::recording::kind::unknown},
        {"2026-13-15 10:08:32|A2", formats::recording::kind::unknown},
        {"2026-12-15T10:08:32|A2", formats::recording::kind::unknown},
        {"2026-12-15 10:08:32,A2", formats::recording::kind::unknown},
        {"N0CALL>QX7TAB:TLM v1", formats::recording::kind::unknown},
        {" \xC0", formats::recording::kind::unknown},
    };
    for (const auto& c : cases) EXPECT_EQ(formats::recording::detect(as_bytes(c.head)), c.kind) << c.head;
}

// The table also fixes the order of the checks. Length comes before digits: "A2B0 " has five
// characters and gives odd_hex despite its space, while "A2 B" has four and gives bad_hex. The
// date must exist, so 29 February passes in 2024 and is refused in 2023.
TEST(ReplayParse, SatnogsLines) {
    struct {
        std::string_view line;
        formats::recording::skip result;
        std::optional<core::received_time> time;
        bytes frame;
    } const cases[] = {
        {"2026-12-15 06:00:00|A2B06EA8", formats::recording::skip::none, at(1'797'314'400'000), {0xA2, 0xB0, 0x6E, 0xA8}},
        {"1970-01-01 00:00:00|00ff", formats::recording::skip::none, at(0), {0x00, 0xFF}},
        {"2024-02-29 23:59:59|c0DB", formats::recording::skip::none, at(1'709'251'199'000), {0xC0, 0xDB}},
        {"2026-12-15 06:00:00 A2B0", formats::recording::skip::no_separator, {}, {}},
        {"2023-02-29 00:00:00|A2B0", formats::recording::skip::bad_time, {}, {}},
        {"2026-12-15 24:00:00|A2B0", formats::recording::skip::bad_time, {}, {}},
        {"2026-12-15 23:60:00|A2B0", formats::recording::skip::bad_time, {}, {}},
        {"2026-12-15 23:59:60|A2B0", formats::recording::skip::bad_time, {}, {}},
        {"2026-12-32 00:00:00|A2B0", formats::recording::skip::bad_time, {}, {}},
        {"2026-00-01 00:00:00|A2B0", formats::recording::skip::bad_time, {}, {}},
        {"2026-1-15 06:00:00|A2B0", formats::recording::skip::bad_time, {}, {}},
        {"2026-12-15T06:00:00|A2B0", formats::recording::skip::bad_time, {}, {}},
        {"2026-12-15 06:00:00.000|A2B0", formats::recording::skip::bad_time, {}, {}},
        {"2026-12-15 0a:00:00|A2B0", formats::recording::skip::bad_time, {}, {}},
        {"+026-12-15 06:00:00|A2B0", formats::recording::skip::bad_time, {}, {}},
        {"2026-12-15 06:00:00|", formats::recording::skip::no_frame, {}, {}},
        {"2026-12-15 06:00:00|A2B", formats::recording::skip::odd_hex, {}, {}},
        {"2026-12-15 06:00:00|A2G0", formats::recording::skip::bad_hex, {}, {}},
        {"2026-12-15 06:00:00|A2B0 ", formats::recording::skip::odd_hex, {}, {}},
        {"2026-12-15 06:00:00|A2 B", formats::recording::skip::bad_hex, {}, {}},
    };
    for (const auto& c : cases) {
        formats::recording::entry entry;
        ASSERT_EQ(formats::recording::parse_satnogs_line(c.line, entry), c.result) << c.line;
        if (c.result != formats::recording::skip::none) continue;
        EXPECT_EQ(entry.time, c.time) << c.line;
        EXPECT_EQ(entry.frame, c.frame) << c.line;
    }
}

// A history row with the given time and frame columns and 43 made-up values.
std::string row(std::string_view time, std::string_view frame, int values = 43) {
    std::string text(time);
    // Each value brings its comma in front, so a default row has 44 commas, and an empty time
    // leaves it starting with one.
    for (int i = 0; i < values; ++i) text += ",1";
    text += ',';
    text += frame;
    return text;
}

TEST(ReplayHistory, ReplayingAHistoryGivesTheSameRows) {
    auto negative = fixtures::sample_block();
    for (auto& byte : negative) byte = static_cast<std::uint8_t>(~byte);
    auto longer = fixtures::telemetry_frame(fixtures::sample_block());
    // These are the codes of carriage return, line feed and comma, which would split the row if
    // the frame were written raw.
    longer.insert(longer.end(), {0x0D, 0x0A, 0x2C});  // a frame may run past the block
    // The longest frames an AGWPE engine sends, and one a byte short of them.
    auto longest = longer;
    for (std::size_t i = longest.size(); i < formats::recording::longest_frame; ++i)
        longest.push_back(static_cast<std::uint8_t>(i));
    const std::vector<std::pair<core::received_time, bytes>> frames{
        {at(1'797'314'400'123), fixtures::telemetry_frame(fixtures::sample_block())},
        {at(1'709'251'199'999), fixtures::telemetry_frame(negative)},
        {at(0), fixtures::telemetry_frame(bytes(66, 0))},
        {at(1'797'314'400'000), longer},
        {at(1'797'314'400'001), longest},
        {at(1'797'314'400'002), bytes(longest.begin(), longest.end() - 1)},
    };
    for (const std::string_view line_end : {"\n", "\r\n"}) {
        std::string history = formats::history_header(line_end);
        std::string text;
        for (const auto& [time, frame] : frames) {
            // The string is reused without being cleared, so the formatter has to replace its
            // contents. If it appended, earlier rows would repeat and the frame count below would
            // not match.
            formats::format_history_row(frame, time, line_end, text);
            history += text;
        }
        for (const std::size_t piece : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{100}}) {
            const auto back = read_file(history, piece);
            ASSERT_TRUE(back.skips.empty()) << piece;
            ASSERT_EQ(back.frames.size(), frames.size()) << piece;
            std::string again = formats::history_header(line_end);
            for (const auto& [time, frame] : back.frames) {
                ASSERT_TRUE(time.has_value());
                formats::format_history_row(frame, *time, line_end, text);
                again += text;
            }
            // The rows are rebuilt from nothing but the time and frame read back, so equal text
            // means both survived exactly.
            EXPECT_EQ(again, history) << "pieces of " << piece;
        }
    }
}

TEST(ReplayReader, HistoryNamesBadRowsByLineAndPassesOverHeadings) {
    const std::string heading = formats::history_header("\n");
    // Two histories joined, a blank line, a bad row, a last row without line end.
    const std::string file = heading + row("2026-12-15T06:00:00.123Z", "a2b0") + "\n" + heading + "\n" +
                             row("2026-12-15T06:00:00.123Z", "a2b") + "\n" + row("", "c0db");
    const read_back expected{
        {{at(1'797'314'400'123), {0xA2, 0xB0}}, {std::nullopt, {0xC0, 0xDB}}},
        {{formats::recording::skip::odd_hex, 5}},
    };
    EXPECT_EQ(read_file(file), expected);
    EXPECT_EQ(read_file(file, 1), expected);
}

TEST(ReplayReader, SatnogsExport) {
    const std::string file =
        "2026-12-15 06:00:00|A2B0\r\n"
        "2026-12-15 06:00:01|A2B\r\n"
        "\r\n"
        "2026-12-15 06:00:02|C0DB\r\n";
    const read_back expected{
        {{at(1'797'314'400'000), {0xA2, 0xB0}}, {at(1'797'314'402'000), {0xC0, 0xDB}}},
        {{formats::recording::skip::odd_hex, 2}},
    };
    EXPECT_EQ(read_file(file), expected);
    EXPECT_EQ(read_file(file, 3), expected);
}

TEST(ReplayReader, KissFileNamesFaultsByOffset) {
    // After 0x09 the time takes eight bytes, highest first: 0x1A2 times 2^32 plus 0x78494F7B.
    const bytes time{0xC0, 0x09, 0x00, 0x00, 0x01, 0xA2, 0x78, 0x49, 0x4F, 0x7B, 0xC0};  // 1797314400123 ms
    // In the first data frame DB DC stands for a literal C0, giving A2 C0. In the second, DB is
    // followed by 41, which is no escape, and the third never gets its closing C0.
    const bytes kiss = fixtures::joined({time, {0xC0, 0x00, 0xA2, 0xDB, 0xDC, 0xC0}, {0xC0, 0x00, 0xDB, 0x41, 0xC0},
                                         {0xC0, 0x00, 0x42}});
    const std::string file(kiss.begin(), kiss.end());
    // The offset is that of the byte after DB, not of DB itself: 11 + 6 bytes come before the
    // frame and 3 within it, so 20.
    const std::size_t bad_escape_at = time.size() + 6 + 3;
    const read_back expected{
        {{at(1'797'314'400'123), {0xA2, 0xC0}}},
        {{formats::recording::skip::kiss_bad_escape, bad_escape_at}, {formats::recording::skip::kiss_unfinished, file.size()}},
    };
    EXPECT_EQ(read_file(file), expected);
    EXPECT_EQ(read_file(file, 1), expected);
}

TEST(ReplayReader, ALineTooLongIsSkippedNotKept) {
    const std::string good = "2026-12-15 06:00:00|A2B0";
    // The longest line that holds whole bytes, and one a byte beyond the bound.
    std::string longest = "2026-12-15 06:00:00|";
    // Clearing the lowest bit rounds the room down to an even number of hex digits: room for 101
    // would take 100, which is 50 bytes.
    longest.append((formats::recording::max_line_size - longest.size()) & ~std::size_t{1}, 'A');
    std::string too_long = longest;
    too_long.append(formats::recording::max_line_size + 1 - longest.size(), 'A');
    const std::string huge = "2026-12-15 06:00:00|" + std::string(1'000'000, 'A');
    for (const std::string_view line_end : {"\n", "\r\n"}) {
        std::string file;
        for (const std::string& line : {good, longest, too_long, huge}) (file += line) += line_end;
        file += good;
        for (const std::size_t piece : {std::size_t{0}, std::size_t{1000}, std::size_t{4099}}) {
            std::size_t most_pending = 0;
            const auto back = read_file(file, piece, &most_pending);
            ASSERT_EQ(back.frames.size(), 3U);
            EXPECT_EQ(back.frames[1].second.size(), (formats::recording::max_line_size - 20) / 2);
            const std::vector<std::pair<formats::recording::skip, std::uint64_t>> skips{{formats::recording::skip::line_too_long, 3},
                                                                             {formats::recording::skip::line_too_long, 4}};
            EXPECT_EQ(back.skips, skips) << piece;
            // One line is over a million bytes long, so this holds only if the reader drops an
            // overlong line as it arrives instead of storing it until the line end.
            EXPECT_LE(most_pending, formats::recording::max_line_size + 2) << piece;
        }
    }
}

}  // namespace
