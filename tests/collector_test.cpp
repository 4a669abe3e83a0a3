#include "formats/collector.hpp"
#include "sources/collector.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using core::received_time;
using formats::frame_merge;

// 2026-12-15T06:00:00.000Z
const received_time base{std::chrono::milliseconds(1797314400000)};

TEST(FrameMessage, ReadsWhatAStationPublishes) {
    formats::frame_message found;
    const auto why = formats::read_frame_message(
        R"({"id": 17, "time": "2026-12-15T06:00:00.123Z", "station": "n0call", "frame": "A4a6", "values": {"voltage_1": 3.3}})",
        base, found);
    ASSERT_EQ(why, "");
    EXPECT_EQ(found.id, 17U);
    EXPECT_EQ(found.time, base + 123ms);
    EXPECT_EQ(found.station, "n0call");
    EXPECT_EQ(found.frame, (std::vector<std::uint8_t>{0xA4, 0xA6}));

    ASSERT_EQ(formats::read_frame_message(R"({"time": null, "station": "s", "frame": "00"})", base, found), "");
    EXPECT_FALSE(found.time);
    EXPECT_EQ(found.id, 0U);
}

TEST(FrameMessage, RefusesWhatIsNoFrameWithTheReason) {
    const std::string far_ahead = R"({"time": "2026-12-16T06:00:01.000Z", "station": "s", "frame": "00"})";
    const std::string a_day_ahead = R"({"time": "2026-12-16T06:00:00.000Z", "station": "s", "frame": "00"})";
    const struct {
        std::string payload;
        std::string why;
    } table[] = {
        {"", "not JSON"},
        {"{\"station\": \"s\", \"frame\": \"00\"", "not JSON"},
        {"[1, 2]", "not a JSON object"},
        {R"({"frame": "00"})", "no station"},
        {R"({"station": 7, "frame": "00"})", "no station"},
        {R"({"station": "", "frame": "00"})", "the station is not a printable name of at most 64 characters"},
        {R"({"station": "a\nb", "frame": "00"})", "the station is not a printable name of at most 64 characters"},
        {R"({"station": "s"})", "no frame"},
        {R"({"station": "s", "frame": 12})", "no frame"},
        {R"({"station": "s", "frame": "0G"})", "the frame is not hex"},
        {R"({"station": "s", "frame": "000"})", "the frame is not hex"},
        {R"({"station": "s", "frame": ""})", "the frame is not hex"},
        {R"({"station": "s", "frame": "00", "time": 5})", "the time is not a text"},
        {R"({"station": "s", "frame": "00", "time": "yesterday"})", "the time is not an ISO 8601 UTC time"},
        {far_ahead, "the time is more than a day ahead of this clock"},
        {R"({"station": "s", "frame": "00", "id": -1})", "the id is not a whole number"},
        {R"({"station": "s", "frame": "00", "id": "1"})", "the id is not a whole number"},
    };
    for (const auto& row : table) {
        formats::frame_message found;
        EXPECT_EQ(formats::read_frame_message(row.payload, base, found), row.why) << row.payload;
    }
    formats::frame_message found;
    EXPECT_EQ(formats::read_frame_message(a_day_ahead, base, found), "");
}

formats::frame_message copy(std::string station, std::vector<std::uint8_t> frame, std::optional<received_time> time) {
    return {0, time, std::move(station), std::move(frame)};
}

struct merge_fixture : ::testing::Test {
    frame_merge merge{10min, 5s};
    core::steady::time_point now{};
};

TEST_F(merge_fixture, CopiesHeldTogetherCarryTheEarliestTimeWhateverTheirOrder) {
    const std::vector<std::uint8_t> bytes{1, 2, 3};
    EXPECT_EQ(merge.offer(copy("b", bytes, base + 2s), base, now), frame_merge::offered::held);
    EXPECT_EQ(merge.offer(copy("c", bytes, base + 3s), base, now + 1s), frame_merge::offered::repeat);
    EXPECT_EQ(merge.offer(copy("a", bytes, base + 1s), base, now + 2s), frame_merge::offered::repeat);
    EXPECT_TRUE(merge.due(now + 4s).empty());
    EXPECT_EQ(merge.next_due(), now + 5s);

    const auto ready = merge.due(now + 5s);
    ASSERT_EQ(ready.size(), 1U);
    EXPECT_EQ(ready[0].earliest, base + 1s);
    ASSERT_EQ(ready[0].copies.size(), 3U);
    std::vector<std::string> first;
    for (const auto& c : ready[0].copies)
        if (c.first) first.push_back(c.station);
    EXPECT_EQ(first, std::vector<std::string>{"a"});
    EXPECT_FALSE(merge.next_due());
}

TEST_F(merge_fixture, ALateCopyWithinTheWindowIsARepeatAndOneOutsideANewFrame) {
    const std::vector<std::uint8_t> bytes{9};
    merge.offer(copy("a", bytes, base), base, now);
    ASSERT_EQ(merge.due(now + 5s).size(), 1U);
    EXPECT_EQ(merge.offer(copy("b", bytes, base + 10min), base, now + 6s), frame_merge::offered::repeat);
    EXPECT_EQ(merge.offer(copy("c", bytes, base + 10min + 1ms), base, now + 7s), frame_merge::offered::held);
    const auto ready = merge.all();
    ASSERT_EQ(ready.size(), 1U);
    EXPECT_EQ(ready[0].earliest, base + 10min + 1ms);
}

TEST_F(merge_fixture, DistinctFramesComeOutInTheOrderTheyFirstCame) {
    merge.offer(copy("a", {2}, base + 1s), base, now);
    merge.offer(copy("a", {1}, base), base, now + 1s);
    const auto ready = merge.due(now + 6s);
    ASSERT_EQ(ready.size(), 2U);
    EXPECT_EQ(ready[0].frame, std::vector<std::uint8_t>{2});
    EXPECT_EQ(ready[1].frame, std::vector<std::uint8_t>{1});
}

TEST_F(merge_fixture, AFrameRememberedAtARestartIsNotKeptTwice) {
    merge.remember({7, 7}, base);
    EXPECT_EQ(merge.offer(copy("a", {7, 7}, base + 1s), base, now), frame_merge::offered::repeat);
    EXPECT_EQ(merge.offer(copy("a", {7, 8}, base + 1s), base, now), frame_merge::offered::held);
}

TEST_F(merge_fixture, ACopyWithoutATimeMergesByItsArrival) {
    merge.offer(copy("a", {5}, base), base, now);
    const auto ready = merge.all();
    ASSERT_EQ(ready.size(), 1U);
    EXPECT_EQ(merge.offer(copy("b", {5}, std::nullopt), base + 1min, now + 1min), frame_merge::offered::repeat);
    EXPECT_EQ(merge.offer(copy("b", {5}, std::nullopt), base + 11min, now + 11min), frame_merge::offered::held);
    EXPECT_FALSE(merge.all()[0].earliest);
}

// Stations catching up after an outage: each one's backlog in turn, hours of frames
// older than the newest already kept, are still repeats of what another sent.
TEST(FrameMerge, BacklogsHandedOverOneStationAfterAnotherAreKeptOnce) {
    frame_merge merge(10min, 5s);
    const core::steady::time_point now{};
    for (const char* station : {"a", "b"}) {
        std::size_t held = 0;
        for (int i = 0; i < 1000; ++i) {
            const auto time = base + std::chrono::seconds(10 * i);
            const std::vector<std::uint8_t> bytes{static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8)};
            held += merge.offer(copy(station, bytes, time), base, now) == frame_merge::offered::held ? 1U : 0U;
        }
        EXPECT_EQ(held, std::string(station) == "a" ? 1000U : 0U) << station;
        merge.all();
    }
}

TEST(FrameMerge, TheFirstKeptAreForgottenPastTheBound) {
    frame_merge merge(10min, 5s, 50);
    const core::steady::time_point now{};
    for (int i = 0; i < 100; ++i)
        merge.offer(copy("a", {static_cast<std::uint8_t>(i)}, base + std::chrono::seconds(i)), base, now);
    merge.all();
    EXPECT_EQ(merge.remembered(), 50U);
    EXPECT_EQ(merge.offer(copy("b", {49}, base + 49s), base, now), frame_merge::offered::held);
    merge.all();
    EXPECT_EQ(merge.offer(copy("b", {50}, base + 50s), base, now), frame_merge::offered::held);
    EXPECT_EQ(merge.offer(copy("b", {99}, base + 99s), base, now), frame_merge::offered::repeat);
}

}  // namespace

namespace {

// Only a late copy of a frame handed on already gets a row of its own: one still held
// is credited when its frame goes.
TEST_F(merge_fixture, TellsAHeldFrameFromOneHandedOn) {
    const std::vector<std::uint8_t> bytes{4, 2};
    merge.offer(copy("a", bytes, base + 1s), base, now);
    EXPECT_TRUE(merge.holds(bytes));
    EXPECT_FALSE(merge.kept_at(bytes));
    merge.offer(copy("b", bytes, base), base, now + 1s);
    ASSERT_EQ(merge.due(now + 5s).size(), 1U);
    EXPECT_FALSE(merge.holds(bytes));
    EXPECT_EQ(merge.kept_at(bytes), base);
    EXPECT_FALSE(merge.kept_at({4}));
}

TEST(StationsFile, OneRowPerCopyWithTheFramesTimeAndTheStations) {
    const std::vector<std::uint8_t> frame{0xA4, 0x0F};
    std::string rows = formats::stations_header("\r\n");
    formats::append_station_row(base + 5ms, {"dl1abc", base + 7ms, false}, frame, "\r\n", rows);
    formats::append_station_row(base + 5ms, {"n0call", std::nullopt, true}, frame, "\r\n", rows);
    formats::append_station_row(std::nullopt, {"a, \"b\"", std::nullopt, true}, frame, "\n", rows);
    EXPECT_EQ(rows,
              "frame_time,station,station_time,first,frame\r\n"
              "2026-12-15T06:00:00.005Z,dl1abc,2026-12-15T06:00:00.007Z,no,a40f\r\n"
              "2026-12-15T06:00:00.005Z,n0call,,yes,a40f\r\n"
              ",\"a, \"\"b\"\"\",,yes,a40f\n");
}

TEST(CollectorJournal, ALineReadsBackAsTheCopyItKept) {
    const formats::frame_message kept{0, base + 1s, "n0call, portable", {0x00, 0xFF, 0x10}};
    std::string line;
    formats::append_journal_line(base + 2s, kept, line);
    ASSERT_TRUE(line.ends_with('\n'));
    line.pop_back();
    received_time arrived;
    formats::frame_message read;
    ASSERT_TRUE(formats::read_journal_line(line, arrived, read));
    EXPECT_EQ(arrived, base + 2s);
    EXPECT_EQ(read.time, base + 1s);
    EXPECT_EQ(read.station, "n0call, portable");
    EXPECT_EQ(read.frame, kept.frame);

    line.clear();
    formats::append_journal_line(base, {0, std::nullopt, "s", {1}}, line);
    line.pop_back();
    ASSERT_TRUE(formats::read_journal_line(line, arrived, read));
    EXPECT_FALSE(read.time);
}

// What a power cut or a damaged disk leaves is passed over, never half read.
TEST(CollectorJournal, TornAndDamagedLinesAreRefused) {
    std::string whole;
    formats::append_journal_line(base, {0, base, "s", {0xAB, 0xCD}}, whole);
    whole.pop_back();
    received_time arrived;
    formats::frame_message read;
    for (std::size_t cut = 0; cut < whole.size(); ++cut) {
        const auto torn = std::string_view(whole).substr(0, cut);
        EXPECT_FALSE(formats::read_journal_line(torn, arrived, read)) << torn;
    }
    for (const std::string damaged : {"2026-12-15T06:00:00.000Z,2026-12-15T06:00:00.000Z,abc,s",
                                      "2026-12-15T06:00:00.000Z,yesterday,abcd,s",
                                      "yesterday,,abcd,s", "2026-12-15T06:00:00.000Z,,abcd,s\x01",
                                      "2026-12-15T06:00:00.000Z,,,s"}) {
        EXPECT_FALSE(formats::read_journal_line(damaged, arrived, read)) << damaged;
    }
}

// One session per host and folder, the same at every start: a second collector in
// another folder must never take the first one's frames from the broker.
TEST(CollectorSession, TheDefaultClientIdNamesTheHostAndTheFolder) {
    const auto id = sources::default_client_id("Shack-PC", "/home/op/team");
    EXPECT_EQ(id, sources::default_client_id("Shack-PC", "/home/op/team"));
    EXPECT_TRUE(id.starts_with("qx7t-collector-shack-pc-")) << id;
    const auto hash = id.substr(std::string("qx7t-collector-shack-pc-").size());
    EXPECT_EQ(hash.size(), 8U);
    EXPECT_EQ(hash.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    EXPECT_NE(id, sources::default_client_id("Shack-PC", "/home/op/team2"));
    EXPECT_TRUE(sources::default_client_id("a b/c+#", "/").starts_with("qx7t-collector-a-b-c---"));
}

}  // namespace
