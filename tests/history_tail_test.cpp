#include "platform/platform.hpp"
#include "formats/frame_window.hpp"
#include "formats/history_csv.hpp"
#include "outputs/page.hpp"
#include "formats/history_tail.hpp"
#include "support/fixtures.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>

namespace {

using namespace std::chrono_literals;
using fixtures::bytes;
using formats::frame_window;
using core::received_time;

const received_time t0 = received_time{std::chrono::sys_days{std::chrono::year{2026} / 12 / 15}} + 123ms;

bytes counted(std::uint32_t n) {
    bytes data = fixtures::sample_block();
    for (unsigned i = 0; i < 4; ++i) data[36 + i] = static_cast<std::uint8_t>(n >> (8 * i));
    return data;
}

bytes frame_of(const bytes& data) {
    auto frame = fixtures::ax25_header();
    frame.insert(frame.end(), data.begin(), data.end());
    frame.push_back(0x0D);  // frames run on past the block
    return frame;
}

std::string row(std::uint32_t n, received_time at, std::string_view line_end = "\n") {
    std::string text;
    formats::format_history_row(frame_of(counted(n)), at, line_end, text);
    return text;
}

// What the window holds, as (counter, seconds after t0).
std::vector<std::pair<std::uint32_t, long long>> held(const frame_window& window) {
    std::vector<std::pair<std::uint32_t, long long>> out;
    for (std::size_t i = 0; i < window.size(); ++i) {
        const auto counter = core::numeric_value(core::block(window[i].block), 16);
        out.emplace_back(static_cast<std::uint32_t>(counter),
                         std::chrono::duration_cast<std::chrono::seconds>(window[i].received - t0).count());
    }
    return out;
}

using held_list = std::vector<std::pair<std::uint32_t, long long>>;

TEST(HistoryTail, WholeFileWithHeadingInEitherLineEnd) {
    for (const std::string_view line_end : {"\n", "\r\n"}) {
        const std::string history =
            formats::history_header(line_end) + row(1, t0, line_end) + row(2, t0 + 5s, line_end);
        frame_window window;
        EXPECT_EQ(formats::add_history_rows(history, true, window), 2U);
        EXPECT_EQ(held(window), (held_list{{1, 0}, {2, 5}}));
        const bytes expected = counted(2);
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), window.newest().block.begin()));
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

TEST(HistoryTail, RowsThatDoNotReadArePassedOver) {
    const std::string good = row(9, t0);
    const std::string body = good.substr(24);  // from the comma after the time on
    std::string hex_cut = good;
    hex_cut.erase(hex_cut.size() - 3, 1);  // odd number of digits
    std::string bad_digit = good;
    bad_digit[bad_digit.size() - 4] = 'g';
    std::string short_frame = good;
    short_frame.erase(short_frame.rfind(',') + 1, 4);  // 88 bytes: no whole block
    const std::string junk[] = {
        body,                                   // empty time: a frame received without one
        "2026-02-30T00:00:00.000Z" + body,      // no such day
        "2026-12-15T24:00:00.000Z" + body,      // no such hour
        "2026-12-15 00:00:00.000Z" + body,      // not the history's form
        "2026-12-15T00:00:00.000Z,1" + body,    // a column too many
        good.substr(0, good.rfind(',')) + "\n", // the frame missing
        hex_cut, bad_digit, short_frame,
        "\n", "\r\n", ",,,\n", "garbage\n",
    };
    for (const auto& line : junk) {
        frame_window window;
        EXPECT_EQ(formats::add_history_rows(line + good, true, window), 1U) << line;
        EXPECT_EQ(held(window), (held_list{{9, 0}})) << line;
    }
    // Upper-case digits read as well; a frame longer than the block's end is whole.
    std::string upper = good;
    std::transform(upper.begin() + static_cast<std::ptrdiff_t>(upper.rfind(',')), upper.end(), upper.begin() +
                   static_cast<std::ptrdiff_t>(upper.rfind(',')), [](char c) { return c >= 'a' && c <= 'f' ? static_cast<char>(c - 32) : c; });
    frame_window window;
    EXPECT_EQ(formats::add_history_rows(upper, true, window), 1U);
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
