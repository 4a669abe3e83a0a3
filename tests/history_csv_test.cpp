#include "core/report.hpp"
#include "formats/frame_window.hpp"
#include "formats/history_csv.hpp"
#include "formats/recording.hpp"
#include "outputs/page.hpp"
#include "platform/platform.hpp"
#include "support/files.hpp"
#include "support/fixtures.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <string>

namespace {

using namespace std::chrono_literals;
using core::received_time;
using fixtures::bytes;
using formats::frame_window;
using formats::row_fault;
using test_support::split;

received_time at(std::int64_t milliseconds) { return received_time(std::chrono::milliseconds(milliseconds)); }

const received_time t0 = at(1'797'292'800'123);  // 2026-12-15T00:00:00.123Z

std::string hex(const bytes& data) {
    std::string text;
    for (const auto byte : data) {
        constexpr const char* digits = "0123456789abcdef";
        text += digits[byte >> 4];
        text += digits[byte & 15];
    }
    return text;
}

// The sample block with `n` in its counter (bytes 36-39), in a frame that runs on past
// the block as frames may.
bytes counted(std::uint32_t n) {
    auto block = fixtures::sample_block();
    for (unsigned i = 0; i < 4; ++i) block[36 + i] = static_cast<std::uint8_t>(n >> (8 * i));
    auto frame = fixtures::telemetry_frame(block);
    frame.push_back(0x0D);
    return frame;
}

std::string row(const bytes& frame, std::optional<received_time> time, std::string_view line_end = "\n") {
    std::string text;
    formats::format_history_row(frame, time, line_end, text);
    return text;
}

std::string row(std::uint32_t n, received_time time, std::string_view line_end = "\n") {
    return row(counted(n), time, line_end);
}

// The largest frame any source takes, every byte value in it.
bytes longest_frame() {
    bytes frame = counted(7);
    for (std::size_t i = frame.size(); i < formats::recording::longest_frame; ++i)
        frame.push_back(static_cast<std::uint8_t>(i * 7));
    return frame;
}

// Spreadsheets and station scripts find columns by these names: every one is pinned.
TEST(HistoryCsv, TheHeadingNamesEveryColumnWithItsUnit) {
    const std::string heading =
        "received (UTC),voltage 1 (V),voltage 2 (V),voltage 3 (V),current 1 (mA),current 2 (mA),"
        "current 3 (mA),current 4 (mA),current 5 (mA),current 6 (mA),current 7 (mA),current 8 (mA),"
        "temperature 1 (deg C),temperature 2 (deg C),temperature 3 (deg C),temperature 4 (deg C),"
        "voltage 4 (V),counter,time 1 (UTC),number 1,temperature 5 (deg C),temperature 6 (deg C),"
        "number 2,time 2 (UTC),seconds (s),current 9 (mA),voltage 5 (V),status bit 0,status bit 1,"
        "status bit 2,status bit 3,status bit 4,status bit 5,status bit 6,status bit 7,"
        "status bit 8,status bit 9,status bit 10,status bit 11,status bit 12,status bit 13,"
        "status bit 14,status bit 15,status bit 24,frame (hex)";
    EXPECT_EQ(formats::history_header("\n"), heading + "\n");
    EXPECT_EQ(formats::history_header("\r\n"), heading + "\r\n");
}

TEST(HistoryCsv, RowTimeValuesWithoutUnitsAndTheWholeFrame) {
    // Blocks whose values exercise every form, each checked against its own report.
    auto negative = fixtures::sample_block();
    for (auto& byte : negative) byte = static_cast<std::uint8_t>(~byte);
    auto frame = test_support::frame_of(fixtures::sample_block());
    frame.insert(frame.end(), {0x0D, 0x0A, 0x2C});  // bytes after the block belong to the frame too
    for (const auto& f : {frame, test_support::frame_of(negative), test_support::frame_of(bytes(66, 0))}) {
        const std::string text = row(f, at(1'797'314'400'123), "\r\n");
        ASSERT_TRUE(text.ends_with("\r\n"));
        const auto columns = split(text.substr(0, text.size() - 2), ",");
        ASSERT_EQ(columns.size(), 45U) << text;
        EXPECT_EQ(columns[0], "2026-12-15T06:00:00.123Z");
        std::string report;
        core::format_report(std::span(f).subspan<24, 66>(), "\n", report);
        const auto lines = split(report, "\n");
        for (std::size_t i = 0; i < 43; ++i) {
            std::string expected = lines[i];
            for (const std::string suffix : {" V", " mA", " Deg. C", " UTC", " Sec."})
                if (expected.ends_with(suffix)) expected.resize(expected.size() - suffix.size());
            EXPECT_EQ(columns[i + 1], expected) << "report line " << i + 1;
        }
        EXPECT_EQ(columns[44], hex(f));
    }
}

TEST(HistoryCsv, ReceptionTimesWrittenAndReadBack) {
    const std::pair<std::int64_t, std::string> cases[] = {
        {0, "1970-01-01T00:00:00.000Z"},
        {1'797'314'400'123, "2026-12-15T06:00:00.123Z"},
        {4'294'967'295'999, "2106-02-07T06:28:15.999Z"},
        {951'825'600'007, "2000-02-29T12:00:00.007Z"},
        {253'402'300'799'999, "9999-12-31T23:59:59.999Z"},
    };
    for (const auto& [milliseconds, text] : cases) {
        std::string out;
        core::append_iso_time(out, at(milliseconds));
        EXPECT_EQ(out, text);
        EXPECT_EQ(formats::read_iso_time(text), at(milliseconds)) << text;
    }
}

// No value is longer than the bound the readers take rows by: the blocks that give
// every field its longest form (the largest and the most negative numbers, the times
// of day at their widest).
TEST(HistoryCsv, NoValueIsLongerThanTheLongestRowAllows) {
    for (const int fill : {0x00, 0x80, 0x88, 0xFF}) {
        const auto frame = test_support::frame_of(bytes(66, static_cast<std::uint8_t>(fill)));
        const std::string text = row(frame, at(253'402'300'799'999), "");
        EXPECT_LE(text.size(), formats::longest_history_row(frame.size())) << fill;
        const auto columns = split(text, ",");
        ASSERT_EQ(columns.size(), formats::history_columns);
        for (std::size_t i = 1; i + 1 < columns.size(); ++i)
            EXPECT_LE(columns[i].size(), formats::longest_history_value) << columns[i];
    }
}

// Every row the history might meet, as one reader takes or refuses it: the replay
// and the status page both read through it, and the page also passes over rows with
// no reception time or no whole block.
TEST(HistoryCsv, RowsTakenAndRefused) {
    const std::string good = row(9, t0, "");
    const std::string after_time = good.substr(24);  // from the comma after the time on
    const std::string before_frame = good.substr(0, good.rfind(',') + 1);
    const std::string time = good.substr(0, 24);
    std::string upper = good;
    std::transform(upper.begin() + static_cast<std::ptrdiff_t>(upper.rfind(',')), upper.end(),
                   upper.begin() + static_cast<std::ptrdiff_t>(upper.rfind(',')),
                   [](char c) { return c >= 'a' && c <= 'f' ? static_cast<char>(c - 32) : c; });
    // 43 made-up values: the reader counts the columns, the frame holds the values.
    auto made_up = [](std::string_view time_column, std::string_view frame, int values = 43) {
        std::string text(time_column);
        for (int i = 0; i < values; ++i) text += ",1";
        return text + "," + std::string(frame);
    };
    struct {
        std::string what;
        std::string line;
        row_fault fault;
        std::optional<received_time> time = std::nullopt;
        bytes frame = {};
    } const cases[] = {
        {"as written", good, row_fault::none, t0, counted(9)},
        {"upper-case digits", upper, row_fault::none, t0, counted(9)},
        {"no reception time", after_time, row_fault::none, std::nullopt, counted(9)},
        {"a short frame", made_up("2026-12-15T06:00:00.123Z", "a2b06ea8"), row_fault::none, at(1'797'314'400'123),
         {0xA2, 0xB0, 0x6E, 0xA8}},
        {"a short frame without time", made_up("", "a2b0"), row_fault::none, std::nullopt, {0xA2, 0xB0}},
        {"empty", "", row_fault::columns},
        {"no comma at all", "garbage", row_fault::columns},
        {"commas only", ",,,", row_fault::columns},
        {"a value short", made_up("2026-12-15T06:00:00.123Z", "a2b0", 42), row_fault::columns},
        {"a value too many", made_up("2026-12-15T06:00:00.123Z", "a2b0", 44), row_fault::columns},
        {"a column in front", time + ",1" + after_time, row_fault::columns},
        {"the frame missing", good.substr(0, good.rfind(',')), row_fault::columns},
        {"no such day", "2026-02-30T00:00:00.000Z" + after_time, row_fault::bad_time},
        {"no such hour", "2026-12-15T24:00:00.000Z" + after_time, row_fault::bad_time},
        {"no such minute", "2026-12-15T23:60:00.000Z" + after_time, row_fault::bad_time},
        {"no such second", "2026-12-15T23:59:60.000Z" + after_time, row_fault::bad_time},
        {"a SatNOGS time", "2026-12-15 00:00:00.000Z" + after_time, row_fault::bad_time},
        {"no milliseconds", "2026-12-15T06:00:00Z" + after_time, row_fault::bad_time},
        {"two-digit milliseconds", "2026-12-15T06:00:00.12Z" + after_time, row_fault::bad_time},
        {"no Z", "2026-12-15T06:00:00.123" + after_time, row_fault::bad_time},
        {"a space after", time + " " + after_time, row_fault::bad_time},
        {"a space alone", " " + after_time, row_fault::bad_time},
        {"a sign for a digit", "+026-12-15T06:00:00.123Z" + after_time, row_fault::bad_time},
        {"an empty frame", before_frame, row_fault::no_frame},
        {"an odd number of digits", good.substr(0, good.size() - 1), row_fault::odd_hex},
        {"not a digit", before_frame + "a2bx", row_fault::bad_hex},
        {"a sign", before_frame + "-1", row_fault::bad_hex},
        {"a space in the frame", before_frame + "a2 b06e", row_fault::odd_hex},
        {"a space in the frame, even", before_frame + "a2 b", row_fault::bad_hex},
        {"a byte above 127", before_frame + "a2\xE0" "0", row_fault::bad_hex},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        formats::history_row read;
        read.received = at(1);  // a time left from an earlier row must not stay
        ASSERT_EQ(formats::parse_history_row(c.line, read), c.fault) << c.line;
        if (c.fault == row_fault::none) {
            EXPECT_EQ(read.received, c.time);
            EXPECT_EQ(read.frame, c.frame);
            EXPECT_EQ(std::count(read.values.begin(), read.values.end(), ','), 42);
        }
        // The page's reader: the same rows, and only those with a time and a block.
        const bool plotted = c.fault == row_fault::none && c.time && c.frame.size() >= core::min_frame_size;
        frame_window window;
        EXPECT_EQ(formats::add_history_rows(c.line + "\n" + row(10, t0 + 1s), true, window), plotted ? 2U : 1U);
    }
}

// Whatever the formatter writes, the reader gives back: the time (or none), the frame
// byte for byte, and the same row when written again; either line end.
// A history written by version 1.0.0, byte for byte: the heading and two rows, one
// with its time and CR LF, one of unknown time. Histories already on the stations'
// disks are replayed and seed the page, so today's program must write these bytes
// and read them back as these frames, whatever else changes.
// QX7T from N0CALL, the block after "TLM v1: ", a CR after it.
const std::string pinned_frame_hex =
    "a2b06ea84040609c60868298986103f0544c4d2076313a20e40c8813ff0f0080"
    "2c0100000080ffff01000a00e8031400ecffff7f0080a53cff80ffff78563412"
    "00000080ffaaff7f555555552a99ffffffff34121027c40980000d";

bytes from_hex(std::string_view hex) {
    bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoul(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

TEST(HistoryCsv, TodaysRowsArePinnedByteForByte) {
    const std::string golden_with_time =
        "2026-12-15T06:00:00.123Z,3.3,5.0,4.095,32768,300,0,-32768,65535,1,10,1000,20,-20,32767,-32768,-0.001,305419896,2038-01-19 03:14:08,"
        "255,-1,127,42,2106-02-07 06:28:15,655364660,2500,0.128,YES,NO,YES,NO,OFF,ON,NO,YES,0,0,1,1,YES,YES,NO,NO,YES,"
        "a2b06ea84040609c60868298986103f0544c4d2076313a20e40c8813ff0f0080"
        "2c0100000080ffff01000a00e8031400ecffff7f0080a53cff80ffff78563412"
        "00000080ffaaff7f555555552a99ffffffff34121027c40980000d\r\n";
    const std::string golden_without_time =
        ",62.235,60.535,61.44,32767,65235,65535,32767,0,65534,65525,64535,-21,19,-32768,32767,0.0,3989547399,2038-01-19 03:14:07,"
        "0,0,-128,213,1970-01-01 00:00:00,3639602635,63035,65.407,NO,YES,NO,YES,ON,OFF,YES,NO,1,1,0,0,NO,NO,YES,YES,NO,"
        "a2b06ea84040609c60868298986103f0544c4d2076313a201bf377ec00f0ff7f"
        "d3feffffff7f0000fefff5ff17fcebff13000080ff7f5ac3007f000087a9cbed"
        "ffffff7f00550080aaaaaaaad56600000000cbedefd83bf67ffff2\n";
    const bytes frame = from_hex(pinned_frame_hex);
    auto negative_frame = frame;
    for (std::size_t i = core::block_offset; i < negative_frame.size(); ++i)
        negative_frame[i] = static_cast<std::uint8_t>(~negative_frame[i]);
    EXPECT_EQ(row(frame, at(1'797'314'400'123), "\r\n"), golden_with_time);
    EXPECT_EQ(row(negative_frame, std::nullopt, "\n"), golden_without_time);

    // Read back as the replay and the page read them.
    const std::string history = formats::history_header("\r\n") + golden_with_time + golden_without_time;
    EXPECT_TRUE(history.starts_with("received (UTC),voltage 1 (V),"));
    formats::history_row read;
    ASSERT_EQ(formats::parse_history_row(golden_with_time.substr(0, golden_with_time.size() - 2), read),
              row_fault::none);
    EXPECT_EQ(read.received, at(1'797'314'400'123));
    EXPECT_EQ(read.frame, frame);
    ASSERT_EQ(formats::parse_history_row(golden_without_time.substr(0, golden_without_time.size() - 1), read),
              row_fault::none);
    EXPECT_EQ(read.received, std::nullopt);
    EXPECT_EQ(read.frame, negative_frame);
    frame_window window;
    EXPECT_EQ(formats::add_history_rows(history, true, window), 1U) << "the row of unknown time is no plot point";
}

TEST(HistoryCsv, RowsReadBackAsWritten) {
    auto negative = fixtures::sample_block();
    for (auto& byte : negative) byte = static_cast<std::uint8_t>(~byte);
    const std::pair<std::optional<received_time>, bytes> frames[] = {
        {t0, counted(1)},
        {std::nullopt, counted(2)},
        {at(0), fixtures::telemetry_frame(negative)},
        {at(253'402'300'799'999), fixtures::telemetry_frame(bytes(66, 0xFF))},
        {t0, longest_frame()},
    };
    for (const std::string_view line_end : {"\n", "\r\n"}) {
        for (const auto& [time, frame] : frames) {
            const std::string text = row(frame, time, line_end);
            ASSERT_TRUE(text.ends_with(line_end));
            ASSERT_LE(text.size() - line_end.size(), formats::recording::max_line_size);
            formats::history_row read;
            ASSERT_EQ(formats::parse_history_row(std::string_view(text).substr(0, text.size() - line_end.size()), read),
                      row_fault::none);
            EXPECT_EQ(read.received, time);
            EXPECT_EQ(read.frame, frame);
            EXPECT_EQ(row(read.frame, read.received, line_end), text);
            const std::size_t first = text.find(',');
            EXPECT_EQ(read.values, std::string_view(text).substr(first + 1, text.rfind(',') - first - 1));
        }
    }
}

// What the window holds, as (counter, seconds after t0).
using held_list = std::vector<std::pair<std::uint32_t, long long>>;

held_list held(const frame_window& window) {
    held_list out;
    for (std::size_t i = 0; i < window.size(); ++i) {
        const auto counter = core::numeric_value(core::block(window[i].block), 16);
        out.emplace_back(static_cast<std::uint32_t>(counter),
                         std::chrono::duration_cast<std::chrono::seconds>(window[i].received - t0).count());
    }
    return out;
}

TEST(HistoryTail, WholeFileWithHeadingInEitherLineEnd) {
    for (const std::string_view line_end : {"\n", "\r\n"}) {
        const std::string history =
            formats::history_header(line_end) + row(1, t0, line_end) + row(2, t0 + 5s, line_end);
        frame_window window;
        ASSERT_EQ(formats::add_history_rows(history, true, window), 2U);
        EXPECT_EQ(held(window), (held_list{{1, 0}, {2, 5}}));
        const bytes expected = counted(2);
        EXPECT_TRUE(std::equal(window.newest().block.begin(), window.newest().block.end(),
                               expected.begin() + core::block_offset));
        EXPECT_EQ(window.newest().received, t0 + 5s);
    }
}

TEST(HistoryTail, CutFirstLineAndUnfinishedLastLineArePassedOver) {
    const std::string rows = row(1, t0) + row(2, t0 + 1s) + row(3, t0 + 2s);
    const std::string last = row(4, t0 + 3s);
    // Cut anywhere in the first row: never read as a row, even when the cut leaves a
    // row of the right shape (at its first comma the time column is empty).
    for (const std::size_t cut : {std::size_t{1}, std::size_t{10}, rows.find(','), rows.find('\n') - 4}) {
        frame_window window;
        const std::string tail = rows.substr(cut) + last.substr(0, last.size() - 1);
        EXPECT_EQ(formats::add_history_rows(tail, false, window), 2U) << cut;
        EXPECT_EQ(held(window), (held_list{{2, 1}, {3, 2}})) << cut;
    }
    // A tail that begins on a line's start still loses its first line: it cannot tell.
    frame_window window;
    EXPECT_EQ(formats::add_history_rows(rows, false, window), 2U);
    EXPECT_EQ(formats::add_history_rows("", false, window), 0U);
    EXPECT_EQ(formats::add_history_rows("no line end at all", true, window), 0U);
}

// After a restart the page shows what the report showed: the last row that reads,
// with a time or without, even one dated in the future that is not plotted.
TEST(HistoryTail, TheLastRowIsTheFrameShownWhateverItsTime) {
    const received_time far{std::chrono::sys_days{std::chrono::year{9999} / 12 / 31}};
    const std::string timeless = row(3, t0).substr(24);  // from the comma after the time on
    struct last_case {
        std::string rows;
        std::uint32_t shown;
        std::optional<received_time> received;
        std::uint64_t left_out;
    };
    const last_case cases[] = {
        {row(1, t0) + row(2, far), 2, far, 1},
        {row(1, t0) + row(2, far) + timeless, 3, std::nullopt, 1},
        {row(1, t0) + timeless + row(2, t0 + 1s) + "garbage\n", 2, t0 + 1s, 0},
    };
    for (const auto& c : cases) {
        frame_window window;
        window.set_now(t0 + 1h);
        std::optional<formats::shown_frame> last;
        formats::add_history_rows(formats::history_header("\n") + c.rows, true, window, &last);
        ASSERT_TRUE(last) << c.rows;
        EXPECT_EQ(core::numeric_value(core::block(last->block), 16), c.shown);
        EXPECT_EQ(last->received, c.received);
        EXPECT_EQ(held(window).front(), (std::pair<std::uint32_t, long long>{1, 0})) << "plotted";
        EXPECT_EQ(window.left_out(), c.left_out);
    }
    frame_window window;
    std::optional<formats::shown_frame> last;
    formats::add_history_rows(formats::history_header("\n"), true, window, &last);
    EXPECT_FALSE(last) << "only a heading";
}

TEST(HistoryTail, KeepsTheLastDayBeforeTheNewestRow) {
    std::string history = formats::history_header("\n");
    for (std::uint32_t hour = 0; hour <= 30; ++hour) history += row(hour, t0 + std::chrono::hours{hour});
    frame_window window;
    EXPECT_EQ(formats::add_history_rows(history, true, window), 31U);
    ASSERT_EQ(window.size(), 25U);
    EXPECT_EQ(held(window).front(), (std::pair<std::uint32_t, long long>{6, 6 * 3600}));
    EXPECT_EQ(held(window).back(), (std::pair<std::uint32_t, long long>{30, 30 * 3600}));
}

TEST(HistoryTail, ReadsOnlyTheEndOfAFile) {
    const test_support::temp_dir dir;
    const std::string path = (dir.path() / "history.csv").string();
    {
        std::ofstream out(path, std::ios::binary);
        out << "0123456789";
    }
    platform::file_tail tail;
    ASSERT_TRUE(platform::system_files().read_tail(path, 4, tail)) << tail.reason;
    EXPECT_EQ(tail.bytes, "6789");
    EXPECT_FALSE(tail.whole_file);
    ASSERT_TRUE(platform::system_files().read_tail(path, 10, tail));
    EXPECT_EQ(tail.bytes, "0123456789");
    EXPECT_TRUE(tail.whole_file);
    ASSERT_TRUE(platform::system_files().read_tail(path, 1000, tail));
    EXPECT_EQ(tail.bytes, "0123456789");
    EXPECT_TRUE(tail.whole_file);

    EXPECT_FALSE(platform::system_files().read_tail((dir.path() / "none.csv").string(), 10, tail));
    EXPECT_TRUE(tail.missing);
    EXPECT_FALSE(platform::system_files().read_tail(dir.path().string(), 10, tail));  // a folder
    EXPECT_FALSE(tail.missing);
    EXPECT_FALSE(tail.reason.empty());
}

TEST(HistoryTail, SeedsAWindowFromAHistoryOfAnySize) {
    const test_support::temp_dir dir;
    const std::string path = (dir.path() / "history.csv").string();
    frame_window window;
    EXPECT_EQ(outputs::seed_from_history(platform::system_files(), path, window), "");  // none yet
    EXPECT_TRUE(window.empty());

    // Longer than what is read from its end: the rows at its start stay unread.
    std::string history = formats::history_header("\n");
    std::uint32_t n = 0;
    while (history.size() < formats::history_tail_bytes + 100'000) history += row(n, t0 + std::chrono::seconds{n}), ++n;
    {
        std::ofstream out(path, std::ios::binary);
        out << history;
    }
    EXPECT_EQ(outputs::seed_from_history(platform::system_files(), path, window), "");
    ASSERT_EQ(window.size(), window.capacity());
    EXPECT_EQ(held(window).back(), (std::pair<std::uint32_t, long long>{n - 1, n - 1}));

    frame_window other;
    const std::string message = outputs::seed_from_history(platform::system_files(), dir.path().string(), other);
    EXPECT_NE(message.find("Cannot read " + dir.path().string()), std::string::npos) << message;
}

}  // namespace
