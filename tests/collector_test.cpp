#include "formats/collector.hpp"
#include "formats/fields.hpp"
#include "outputs/fan_out.hpp"
#include "sources/collector.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_files.hpp"
#include "support/files.hpp"
#include "support/fixtures.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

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

// The window runs from the earliest copy a frame holds, whichever copy came last; and
// the same bytes twice more than a window apart are two frames, each with its window.
TEST(FrameMerge, EachFrameOfTheSameBytesKeepsItsOwnWindow) {
    using offered = frame_merge::offered;
    const std::vector<std::uint8_t> bytes{6, 1};
    struct step {
        std::chrono::milliseconds time;  // from base
        bool handed_on_first;            // the frames held so far go before this copy
    };
    const struct {
        const char* what;
        std::vector<step> steps;
        std::size_t frames;
    } table[] = {
        {"a copy after one beyond the window, then two earlier ones",
         {{0ms, false}, {59900ms, false}, {60200ms, false}, {-53s, false}, {-55s, false}},
         2},
        {"the same, the first two handed on before the others come",
         {{0ms, false}, {59900ms, false}, {60200ms, true}, {-53s, false}, {-55s, false}},
         2},
        {"two frames held a window apart, then a copy of the first", {{0ms, false}, {70s, false}, {5s, false}}, 2},
        {"two frames handed on a window apart, then a copy of the first", {{0ms, false}, {70s, true}, {5s, true}}, 2},
    };
    for (const auto& row : table) {
        frame_merge merge(1min, 5s);
        core::steady::time_point now{};
        std::size_t frames = 0;
        for (const auto& s : row.steps) {
            if (s.handed_on_first) frames += merge.due(now += 6s).size();
            const auto got = merge.offer(copy("a", bytes, base + s.time), base, now);
            EXPECT_TRUE(got == offered::held || got == offered::repeat) << row.what;
        }
        frames += merge.all().size();
        EXPECT_EQ(frames, row.frames) << row.what;
    }
}

TEST(FrameMerge, TheFirstOfTwoFramesOfTheSameBytesHandedOnLeavesTheSecondHeld) {
    frame_merge merge(1min, 5s);
    const core::steady::time_point now{};
    const std::vector<std::uint8_t> bytes{6, 2};
    merge.offer(copy("a", bytes, base), base, now);
    merge.offer(copy("a", bytes, base + 70s), base, now + 3s);
    ASSERT_EQ(merge.due(now + 5s).size(), 1U);
    EXPECT_TRUE(merge.holds(bytes, base + 75s));
    EXPECT_EQ(merge.offer(copy("b", bytes, base + 75s), base, now + 5s), frame_merge::offered::repeat);
    const auto rest = merge.all();
    ASSERT_EQ(rest.size(), 1U);
    EXPECT_EQ(rest[0].copies.size(), 2U);
}

TEST(FrameMerge, TheWindowsEdgeJoinsAHeldFrameAndAMillisecondPastItDoesNot) {
    for (const auto offset : {1min, -1min}) {
        frame_merge merge(1min, 5s);
        const core::steady::time_point now{};
        const std::vector<std::uint8_t> bytes{3};
        merge.offer(copy("a", bytes, base), base, now);
        EXPECT_EQ(merge.offer(copy("b", bytes, base + offset), base, now), frame_merge::offered::repeat);
        const auto beyond = offset > 0ms ? offset + 1ms : offset - 1ms;
        // Measured from the earliest copy: base or base - 1 min.
        const auto past = offset > 0ms ? base + beyond : base + offset + beyond;
        EXPECT_EQ(merge.offer(copy("c", bytes, past), base, now), frame_merge::offered::held) << offset.count();
        EXPECT_EQ(merge.all().size(), 2U);
    }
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
    EXPECT_TRUE(merge.holds(bytes, base));
    EXPECT_FALSE(merge.kept_at(bytes, base));
    merge.offer(copy("b", bytes, base), base, now + 1s);
    ASSERT_EQ(merge.due(now + 5s).size(), 1U);
    EXPECT_FALSE(merge.holds(bytes, base));
    EXPECT_EQ(merge.kept_at(bytes, base + 1s), base);
    EXPECT_FALSE(merge.kept_at({4}, base));
    // Past the window the same bytes are another frame, neither held nor kept.
    EXPECT_FALSE(merge.kept_at(bytes, base + 10min + 1ms));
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
    for (const std::string damaged :
         {"2026-12-15T06:00:00.000Z,2026-12-15T06:00:00.000Z,abc,s", "2026-12-15T06:00:00.000Z,yesterday,abcd,s",
          "yesterday,,abcd,s", "2026-12-15T06:00:00.000Z,,abcd,s\x01", "2026-12-15T06:00:00.000Z,,,s"}) {
        EXPECT_FALSE(formats::read_journal_line(damaged, arrived, read)) << damaged;
    }
}

// One session per host and folder, the same at every start: a second collector in
// another folder must never take the first one's frames from the broker.
TEST(CollectorSession, TheDefaultClientIdNamesTheHostTheMachineAndTheFolder) {
    const std::string machine = "4c4c4544004a3510804bb4c04f4e3132";
    const auto id = sources::default_client_id("Shack-PC", machine, "/home/op/team");
    EXPECT_EQ(id, sources::default_client_id("Shack-PC", machine, "/home/op/team"));
    EXPECT_TRUE(id.starts_with("qx7t-collector-shack-pc-")) << id;
    const auto hashes = id.substr(std::string("qx7t-collector-shack-pc-").size());
    ASSERT_EQ(hashes.size(), 17U) << id;
    EXPECT_EQ(hashes[8], '-');
    EXPECT_EQ(hashes.find_first_not_of("0123456789abcdef-"), std::string::npos) << id;
    // Another folder, or another machine of the same name (two Pis named raspberrypi
    // in the same folder): another session.
    EXPECT_NE(id, sources::default_client_id("Shack-PC", machine, "/home/op/team2"));
    EXPECT_NE(id, sources::default_client_id("Shack-PC", "0c4c4544004a3510804bb4c04f4e3132", "/home/op/team"));
    EXPECT_EQ(hashes.substr(9), sources::default_client_id("Shack-PC", "", "/home/op/team").substr(24));
    EXPECT_TRUE(sources::default_client_id("a b/c+#", machine, "/").starts_with("qx7t-collector-a-b-c---"));
    // A system that keeps no machine id: the host and the folder, as before.
    const auto without = sources::default_client_id("Shack-PC", "", "/home/op/team");
    EXPECT_EQ(without.size(), std::string("qx7t-collector-shack-pc-").size() + 8) << without;
}

// What a journal rewritten in a burst holds: merged again after a restart, the same
// frames with the same copies and times, a copy without a time among them.
TEST_F(merge_fixture, TheCopiesHeldReadBackAsTheSameMerge) {
    const std::vector<std::uint8_t> one{1, 2};
    const std::vector<std::uint8_t> two{3, 4};
    merge.offer(copy("a", one, base + 2s), base + 3s, now);
    merge.offer(copy("b", one, base + 1s), base + 3s, now);
    merge.offer(copy("c, portable", two, std::nullopt), base + 4s, now);
    merge.offer(copy("a", two, base + 5s), base + 6s, now);
    std::string journal;
    merge.append_held(journal);
    EXPECT_EQ(merge.held_copies(), 4U);

    frame_merge again{10min, 5s};
    std::string_view rest = journal;
    for (auto end = rest.find('\n'); end != std::string_view::npos; end = rest.find('\n')) {
        received_time arrived;
        formats::frame_message message;
        ASSERT_TRUE(formats::read_journal_line(rest.substr(0, end), arrived, message));
        again.offer(message, arrived, now);
        rest.remove_prefix(end + 1);
    }
    EXPECT_TRUE(rest.empty());
    const auto before = merge.all();
    const auto after = again.all();
    ASSERT_EQ(after.size(), before.size());
    for (std::size_t i = 0; i < before.size(); ++i) {
        EXPECT_EQ(after[i].frame, before[i].frame);
        EXPECT_EQ(after[i].earliest, before[i].earliest);
        ASSERT_EQ(after[i].copies.size(), before[i].copies.size());
        for (std::size_t c = 0; c < before[i].copies.size(); ++c) {
            EXPECT_EQ(after[i].copies[c].station, before[i].copies[c].station);
            EXPECT_EQ(after[i].copies[c].time, before[i].copies[c].time);
            EXPECT_EQ(after[i].copies[c].first, before[i].copies[c].first);
        }
    }
    EXPECT_EQ(before[1].earliest, base + 5s);
}

// ---- Each station's counts

formats::merged_frame heard_by(std::vector<std::string> stations, std::optional<received_time> time) {
    formats::merged_frame frame{{0xA4}, time, {}};
    for (auto& station : stations) frame.copies.push_back({std::move(station), time, frame.copies.empty()});
    return frame;
}

const formats::station_health& named(const std::vector<formats::station_health>& stations, const std::string& name) {
    static const formats::station_health none = [] {
        formats::station_health made;
        made.name = "(none)";
        return made;
    }();
    for (const auto& one : stations)
        if (one.name == name) return one;
    return none;
}

TEST(StationTally, FramesOnlyHeardAndTheLastFrameByStation) {
    formats::station_tally tally;
    tally.handed_on(heard_by({"a", "b"}, base), base);
    tally.handed_on(heard_by({"a"}, base + 1s), base + 1s);
    tally.handed_on(heard_by({"b"}, std::nullopt), base + 2s);
    // Late: b heard a's frame too, which stays a's alone.
    tally.late_copy({"b", base + 1s, false}, base + 1s, base + 3s);
    const auto stations = tally.stations(base + 4s);
    ASSERT_EQ(stations.size(), 2U);
    EXPECT_EQ(stations[0].name, "a");
    EXPECT_EQ(stations[0].frames, 2U);
    EXPECT_EQ(stations[0].only_heard, 1U);
    EXPECT_EQ(stations[0].last_frame, base + 1s);
    EXPECT_EQ(stations[1].frames, 3U);
    EXPECT_EQ(stations[1].only_heard, 1U);
    EXPECT_EQ(stations[1].last_frame, base + 2s) << "a frame of no time counts when it was handed on";
    EXPECT_EQ(stations[1].state, formats::station_state::unknown);
    EXPECT_FALSE(stations[1].last_heard) << "handed on is not heard from";
}

TEST(StationTally, TheLastDayIsTheCurrentHourAndTheTwentyThreeBefore) {
    // `now` is 06:59:00.
    const struct {
        std::chrono::milliseconds before_now;  // the frame's time before `now`
        std::uint64_t in_day;
    } table[] = {
        {0ms, 1},      {23h + 59min, 1},  // 07:00:00 yesterday, the 23rd hour before: in
        {24h - 1s, 0},                    // 06:59:59 yesterday, the 24th hour before: out
        {24h, 0},      {-1h, 1},          // a station's clock ahead counts as now
    };
    for (const auto& row : table) {
        formats::station_tally tally;
        const auto now = base + 59min;
        const auto time = now - row.before_now;
        tally.handed_on(heard_by({"a"}, time), now);
        const auto a = named(tally.stations(now), "a");
        EXPECT_EQ(a.frames, 1U) << row.before_now.count();
        EXPECT_EQ(a.frames_24h, row.in_day) << row.before_now.count();
    }
}

TEST(StationTally, TheDayMovesOnHourByHourInABoundedRing) {
    formats::station_tally tally;
    // Three frames an hour for two days, each counted when it came.
    for (int hour = 0; hour < 48; ++hour)
        for (int i = 0; i < 3; ++i)
            tally.handed_on(heard_by({"a"}, base + std::chrono::hours(hour) + std::chrono::minutes(i)),
                            base + std::chrono::hours(hour) + std::chrono::minutes(i));
    const auto end = base + 47h + 30min;
    EXPECT_EQ(named(tally.stations(end), "a").frames, 144U);
    EXPECT_EQ(named(tally.stations(end), "a").frames_24h, 72U);
    // Quiet for ten hours: those hours' frames leave the day.
    EXPECT_EQ(named(tally.stations(end + 10h), "a").frames_24h, 42U);
    EXPECT_EQ(named(tally.stations(end + 30h), "a").frames_24h, 0U);
    // A frame of an hour the ring no longer holds is no frame of the day.
    tally.handed_on(heard_by({"a"}, base), end);
    EXPECT_EQ(named(tally.stations(end), "a").frames_24h, 72U);
    EXPECT_EQ(named(tally.stations(end), "a").frames, 145U);
}

TEST(StationTally, OnlineOfflineOrUnknownFromEachPrefixsStatus) {
    formats::station_tally tally;
    tally.copy_arrived("qx7t/one", "DL1ABC", base);
    tally.handed_on(heard_by({"DL1ABC", "W1AW", "N0CALL"}, base), base);
    // Kept by the broker: the state, not a time heard.
    EXPECT_TRUE(tally.status("qx7t/one", "online", true, base + 1s));
    // Not tied by a frame yet: found by its last level, whatever the case.
    EXPECT_TRUE(tally.status("team/w1aw", "online", false, base + 2s));
    // The broker's last will: offline, but nothing heard from the station.
    EXPECT_TRUE(tally.status("qx7t/n0call", "online", false, base + 3s));
    EXPECT_TRUE(tally.status("qx7t/n0call", "offline", false, base + 4s));
    // A prefix of no station known: shown by its last level.
    EXPECT_TRUE(tally.status("qx7t/far", "offline", true, base + 5s));
    EXPECT_FALSE(tally.status("qx7t/odd", "gone fishing", false, base + 5s));
    const auto stations = tally.stations(base + 6s);
    ASSERT_EQ(stations.size(), 4U);
    EXPECT_EQ(named(stations, "DL1ABC").state, formats::station_state::online);
    EXPECT_EQ(named(stations, "DL1ABC").last_heard, base) << "its copy, not the retained status";
    EXPECT_EQ(named(stations, "W1AW").state, formats::station_state::online);
    EXPECT_EQ(named(stations, "W1AW").last_heard, base + 2s);
    EXPECT_EQ(named(stations, "N0CALL").state, formats::station_state::offline);
    EXPECT_EQ(named(stations, "N0CALL").last_heard, base + 3s);
    EXPECT_EQ(named(stations, "far").state, formats::station_state::offline);
    EXPECT_EQ(named(stations, "far").frames, 0U);
    EXPECT_FALSE(named(stations, "far").last_heard);
    EXPECT_EQ(named(stations, "odd").name, "(none)");
    // A frame on a prefix ties it to its station from then on.
    tally.copy_arrived("qx7t/far", "W1AW", base + 7s);
    EXPECT_EQ(named(tally.stations(base + 8s), "W1AW").state, formats::station_state::offline);
    EXPECT_EQ(named(tally.stations(base + 8s), "far").name, "(none)");
}

TEST(StationTally, TheStationsFileCountsAgainAsTheRunThatWroteIt) {
    // Written by the merge: a frame two heard, one heard alone, a late copy, a frame of
    // no time heard alone, a row cut by the process's end.
    std::vector<formats::merged_frame> frames{heard_by({"a", "b"}, base), heard_by({"a"}, base + 1h),
                                              heard_by({"b"}, std::nullopt)};
    frames[0].copies[1].time = base + 1s;
    std::string rows = formats::stations_header("\n");
    formats::station_tally live;
    const auto now = base + 2h;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        frames[i].frame = {0xA4, static_cast<std::uint8_t>(i)};
        for (const auto& copy : frames[i].copies)
            formats::append_station_row(frames[i].earliest, copy, frames[i].frame, "\n", rows);
        live.handed_on(frames[i], now);
    }
    // A late copy of the second frame. Right after its frame's rows it would read as
    // one of them: the file does not tell the two apart.
    const formats::copy_heard late{"c", base + 1h, false};
    formats::append_station_row(base + 1h, late, frames[1].frame, "\n", rows);
    live.late_copy(late, base + 1h, now);
    rows += "2026-12-15T06:00:00.000Z,d,,yes,a4";
    formats::station_tally read;
    std::string_view rest = rows;
    for (auto end = rest.find('\n'); end != std::string_view::npos; end = rest.find('\n')) {
        formats::station_row row;
        if (formats::read_station_row(rest.substr(0, end), row)) read.read_back(row, now);
        rest.remove_prefix(end + 1);
    }
    read.read_back_done(now);
    EXPECT_EQ(read.stations(now), live.stations(now));
    EXPECT_EQ(named(read.stations(now), "a").only_heard, 1U);
    EXPECT_EQ(named(read.stations(now), "b").only_heard, 1U);
    EXPECT_EQ(named(read.stations(now), "c").frames, 1U);
    EXPECT_EQ(named(read.stations(now), "c").only_heard, 0U);

    formats::station_row row;
    for (const std::string_view damaged : {"frame_time,station,station_time,first,frame", ",,,yes,a4",
                                           "2026-12-15T06:00:00.000Z,a,,maybe,a4", "x,a,,yes,a4", ",a,,yes,"}) {
        EXPECT_FALSE(formats::read_station_row(damaged, row)) << damaged;
    }
    ASSERT_TRUE(formats::read_station_row("2026-12-15T06:00:00.000Z,\"a, \"\"b\"\"\",,no,a40f\r", row));
    EXPECT_EQ(row.station, "a, \"b\"");
    EXPECT_EQ(row.frame, "a40f");
    EXPECT_FALSE(row.first);
}

// A station's copy sent once more after a lost connection (MQTT delivers at least
// once) carries the station's own number again: not a second copy, while the frame
// is held or after it was handed on. The same frame heard again by the station has
// another number, and another station's copy is one of its own.
TEST_F(merge_fixture, AStationsCopySentAgainIsNoSecondCopy) {
    const std::vector<std::uint8_t> bytes{1, 2, 3};
    const auto numbered = [&](std::string station, std::uint64_t id) {
        auto message = copy(std::move(station), bytes, base);
        message.id = id;
        return message;
    };
    EXPECT_EQ(merge.offer(numbered("a", 7), base, now), frame_merge::offered::held);
    EXPECT_EQ(merge.offer(numbered("a", 7), base, now + 1s), frame_merge::offered::again);
    EXPECT_EQ(merge.offer(numbered("b", 7), base, now + 1s), frame_merge::offered::repeat);
    const auto merged = merge.all();
    ASSERT_EQ(merged.size(), 1U);
    EXPECT_EQ(merged[0].copies.size(), 2U);
    // Handed on: sent again still no copy; heard again (another number) a repeat.
    EXPECT_EQ(merge.offer(numbered("a", 7), base, now + 10s), frame_merge::offered::again);
    EXPECT_EQ(merge.offer(numbered("a", 8), base, now + 10s), frame_merge::offered::repeat);
}

// A station's number alone tells no copy sent again: the same number with other bytes
// or another time is another copy.
TEST_F(merge_fixture, ACopySentAgainIsTheSameNumberBytesAndTime) {
    auto first = copy("a", {1, 2, 3}, base);
    first.id = 7;
    EXPECT_EQ(merge.offer(first, base, now), frame_merge::offered::held);
    auto other_bytes = first;
    other_bytes.frame = {1, 2, 4};
    EXPECT_EQ(merge.offer(other_bytes, base, now), frame_merge::offered::held);
    auto other_time = first;
    other_time.time = base + 1s;
    EXPECT_EQ(merge.offer(other_time, base, now), frame_merge::offered::repeat);
    auto no_time = first;
    no_time.time.reset();
    EXPECT_EQ(merge.offer(no_time, base, now), frame_merge::offered::repeat);
    EXPECT_EQ(merge.offer(first, base, now), frame_merge::offered::again);
    EXPECT_EQ(merge.held_copies(), 4U);
}

// ---- The collector source, on a broker and a clock of the test's

// Delivers what the test says at each turn of the collector's loop; a turn takes the
// fake clock's time, not the machine's.
class scripted_broker final : public sources::collector_broker {
public:
    explicit scripted_broker(test_support::fake_clock& clock) : clock_(clock) {}
    std::function<void(int turn)> each_turn;

    [[nodiscard]] bool connected() const override { return connected_; }
    platform::mqtt_result connect(const std::atomic<bool>&) override {
        connected_ = true;
        return {};
    }
    platform::mqtt_result subscribe(const std::string&, const std::atomic<bool>&) override { return {}; }
    void on_message(std::function<void(const platform::mqtt_message&)> handle) override { handle_ = std::move(handle); }
    platform::mqtt_result receive(std::chrono::milliseconds time, const std::atomic<bool>&) override {
        clock_.sleep(time);
        if (each_turn) each_turn(turns_);
        ++turns_;
        if (close) {
            // As a broker does when another client connects with the same id.
            close = false;
            connected_ = false;
            return {platform::mqtt_failure::connect, platform::closed_by_broker};
        }
        return {};
    }
    bool close = false;  // the broker closes the connection at the end of this turn
    void disconnect() override { connected_ = false; }

    [[nodiscard]] int turns() const { return turns_; }
    // A station's copy of a telemetry frame, its time unknown: merged by its arrival.
    void deliver(std::uint32_t counter) {
        auto block = fixtures::sample_block();
        block[36] = static_cast<std::uint8_t>(counter);
        std::string hex;
        formats::append_hex(fixtures::telemetry_frame(block), hex);
        handle_({"qx7t/alpha/frame", R"({"station": "alpha", "frame": ")" + hex + R"("})", 1, false});
    }

private:
    test_support::fake_clock& clock_;
    std::function<void(const platform::mqtt_message&)> handle_;
    bool connected_ = false;
    int turns_ = 0;
};

class collector_source : public ::testing::Test {
protected:
    class quiet final : public core::line_out {
    public:
        void say(std::string_view line) override { said.emplace_back(line); }
        std::vector<std::string> said;
    };

    outputs::output_settings outputs_in(const std::string& history) {
        outputs::output_settings made;
        made.report = (dir.path() / "tm.tmp").string();
        made.journal = (dir.path() / "decoder.journal").string();
        made.history = history;
        return made;
    }
    sources::collector_settings settings() {
        sources::collector_settings made;
        made.journal = (dir.path() / "collector.journal").string();
        made.shown_url = "mqtt://broker:1883";
        made.broker.client_id = "test";
        return made;
    }
    // Runs the collector until `turns` turns of its loop have passed.
    sources::collector_counts run(outputs::fan_out& out, const sources::collector_settings& given, int turns) {
        sources::collector_seams seams;
        seams.broker = &broker;
        seams.clock = &clock;
        seams.stop = [this, turns] { return broker.turns() >= turns; };
        return sources::collect(files, given, out, console, seams);
    }
    // The journal's lines, each of which must read back as a copy.
    std::vector<std::string> journal_lines(const sources::collector_settings& given) {
        auto lines = test_support::split(test_support::read_all(given.journal), "\n");
        if (!lines.empty() && lines.back().empty()) lines.pop_back();
        return lines;
    }

    test_support::temp_dir dir;
    test_support::fake_files files;
    test_support::fake_clock clock;
    scripted_broker broker{clock};
    quiet console;
};

// A line torn at the journal's end by a power cut is cut off at start: the copy taken
// next begins a line of its own, which a restart reads back.
TEST_F(collector_source, AJournalLineTornByAPowerCutIsCutOffBeforeTheNextCopy) {
    const auto given = settings();
    test_support::write_all(given.journal, "1970-02-11T16:00:00.000Z,,A4A6A8");
    outputs::fan_out out(files, outputs_in((dir.path() / "history.csv").string()), clock);
    std::vector<std::string> seen;
    broker.each_turn = [&](int turn) {
        if (turn == 0) broker.deliver(1);
        if (turn == 1) seen = journal_lines(given);  // held: in the journal, not yet in the history
    };
    const auto counts = run(out, given, 30);
    core::lines said;
    out.finish(said);
    EXPECT_EQ(counts.copies, 1U);
    EXPECT_EQ(counts.frames, 1U);
    ASSERT_EQ(seen.size(), 1U);
    core::received_time arrived;
    formats::frame_message copy;
    EXPECT_TRUE(formats::read_journal_line(seen[0], arrived, copy)) << seen[0];
    EXPECT_EQ(copy.station, "alpha");
}

// The journal is what a restart has of copies whose rows are not yet in the history:
// while those rows wait, it keeps them, also once the merge holds none.
TEST_F(collector_source, TheJournalKeepsItsCopiesWhileTheHistoryRowsWait) {
    auto given = settings();
    const auto unwritable = (dir.path() / "no such folder" / "history.csv").string();
    outputs::fan_out out(files, outputs_in(unwritable), clock);
    broker.each_turn = [&](int turn) {
        if (turn == 0) broker.deliver(1);
        if (turn == 1) broker.deliver(2);
    };
    // Long enough for both to be handed on and the merge to be empty.
    const auto counts = run(out, given, 60);
    EXPECT_EQ(counts.frames, 2U);
    EXPECT_NE(out.station().history_rows_waiting, 0U);
    EXPECT_EQ(journal_lines(given).size(), 2U);
    core::lines said;
    out.finish(said);
}

// Two collectors with one client id each take the session from the other: the broker
// closes the older connection whenever the other connects.
TEST_F(collector_source, ASessionTakenAgainAndAgainIsSaidOnceNamingTheClientId) {
    const auto given = settings();
    outputs::fan_out out(files, outputs_in({}), clock);
    broker.each_turn = [&](int turn) { broker.close = turn < 3; };
    run(out, given, 10);
    const auto count = [&](const std::string& words) {
        return std::count_if(console.said.begin(), console.said.end(),
                             [&](const std::string& line) { return line.find(words) != std::string::npos; });
    };
    EXPECT_EQ(count("Collecting from mqtt://broker:1883: connection lost (the broker closed the connection: it "
                    "restarted, or another client took session test); connecting again"),
              3);
    EXPECT_EQ(count("Another client keeps taking session test at mqtt://broker:1883: two collectors with one "
                    "--mqtt-client-id split the frames between them; give each its own, or leave it out: the "
                    "default differs between machines and folders"),
              1);
    core::lines said;
    out.finish(said);
}

// A broker that restarts now and then closes a connection that lasted: no session taken.
TEST_F(collector_source, ABrokerThatRestartedTakesNoSession) {
    const auto given = settings();
    outputs::fan_out out(files, outputs_in({}), clock);
    // A turn is a fifth of a second: the connection lasts a minute between two closes.
    broker.each_turn = [&](int turn) { broker.close = turn % 300 == 299; };
    run(out, given, 1000);
    EXPECT_TRUE(std::none_of(console.said.begin(), console.said.end(),
                             [](const std::string& line) { return line.starts_with("Another client"); }));
    core::lines said;
    out.finish(said);
}

// Once the rows are in the history, the journal holds nothing a restart needs.
TEST_F(collector_source, TheJournalIsEmptiedOnceEveryCopyIsKept) {
    auto given = settings();
    outputs::fan_out out(files, outputs_in((dir.path() / "history.csv").string()), clock);
    broker.each_turn = [&](int turn) {
        if (turn == 0) broker.deliver(1);
    };
    EXPECT_EQ(run(out, given, 60).frames, 1U);
    EXPECT_EQ(out.station().history_rows_waiting, 0U);
    EXPECT_TRUE(journal_lines(given).empty());
    core::lines said;
    out.finish(said);
}

}  // namespace
