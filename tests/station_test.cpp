// What the station makes of each frame before the outputs see it; what the fan-out
// keeps of the station and the outputs that watch it over hours: the silence watch
// and the status file, on a clock that runs hours in a moment.

#include "outputs/fan_out.hpp"
#include "outputs/station.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_files.hpp"
#include "support/files.hpp"
#include "support/fixtures.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using namespace std::chrono_literals;
using core::steady;
using formats::engine_state;

// The sample block with voltage 1 (report line 1) set to `millivolts`, as a frame.
fixtures::bytes with_voltage_1(std::uint16_t millivolts) {
    // Voltage 1 sits in the first two bytes of the block, low byte first and in millivolts: 7500
    // is 0x1D4C, so block[0] becomes 0x4C and block[1] 0x1D. The block is changed before frame_of
    // wraps it, so the frame is built around the new value.
    auto block = fixtures::sample_block();
    block[0] = static_cast<std::uint8_t>(millivolts & 0xFFU);
    block[1] = static_cast<std::uint8_t>(millivolts >> 8U);
    return test_support::frame_of(block);
}

std::shared_ptr<const formats::channels> battery_channels() {
    auto table = std::make_shared<formats::channels>();
    table->lines[0].name = "Battery";
    table->lines[0].bounds = {7.0, 8.4, 6.6, 8.6};
    return table;
}

core::received_time at(std::int64_t milliseconds) {
    return core::received_time(std::chrono::milliseconds(milliseconds));
}

// Returns only what this one frame made the station say, because `said` starts empty on each call.
// Pass std::nullopt for a frame whose time of receipt is unknown; leaving the argument out means
// at(1000).
core::lines take(outputs::station& station, const fixtures::bytes& frame,
                 std::optional<core::received_time> received = at(1000)) {
    core::lines said;
    station.take({frame, received}, said);
    return said;
}

TEST(StationFrames, EachKindIsCountedAndOnlyTelemetryIsHandedOn) {
    const auto telemetry = test_support::frame_of(fixtures::sample_block());
    auto short_telemetry = telemetry;
    short_telemetry.pop_back();
    auto other = telemetry;
    other[0] = 0x9C;  // another destination
    // The four destination bytes alone are enough to count as telemetry cut short, while an empty
    // frame has no destination to match and is `other`.
    const struct {
        const char* what;
        fixtures::bytes frame;
        outputs::taken expected;
    } cases[] = {
        {"telemetry", telemetry, outputs::taken::telemetry},
        {"one byte short", short_telemetry, outputs::taken::short_telemetry},
        {"another destination", other, outputs::taken::other},
        {"the destination alone", fixtures::bytes(telemetry.begin(), telemetry.begin() + 4),
         outputs::taken::short_telemetry},
        {"empty", {}, outputs::taken::other},
    };
    // Each case gets a new station, so its counts can be compared with 0 or 1. The constructor
    // takes the channels, then whether to say every telemetry frame, then whether frames come live
    // rather than from a replay.
    for (const auto& c : cases) {
        outputs::station station(nullptr, false, true);
        core::lines said;
        EXPECT_EQ(station.take({c.frame, at(5000)}, said), c.expected) << c.what;
        const auto counts = station.counts();
        EXPECT_EQ(counts.frames, 1U) << c.what;
        EXPECT_EQ(counts.telemetry, c.expected == outputs::taken::telemetry ? 1U : 0U) << c.what;
        EXPECT_EQ(counts.short_telemetry, c.expected == outputs::taken::short_telemetry ? 1U : 0U) << c.what;
        // Whatever kind a frame is, even an empty one, it moves last_frame; only whole telemetry
        // sets last_telemetry.
        EXPECT_EQ(station.state().last_frame, at(5000)) << c.what;
        EXPECT_EQ(station.state().last_telemetry.has_value(), c.expected == outputs::taken::telemetry) << c.what;
    }
}

TEST(StationFrames, AFrameWithoutATimeLeavesTheLastTimesAsTheyWere) {
    outputs::station station(nullptr, false, true);
    const auto frame = test_support::frame_of(fixtures::sample_block());
    take(station, frame, at(1000));
    // The second frame has no time, so the times of the first must stand rather than be cleared,
    // yet it is still counted as telemetry.
    take(station, frame, std::nullopt);
    EXPECT_EQ(station.state().last_frame, at(1000));
    EXPECT_EQ(station.state().last_telemetry, at(1000));
    EXPECT_EQ(station.counts().telemetry, 2U);
}

TEST(StationFrames, AShortFrameIsSaidOnceLiveAndNeverInAReplay) {
    // The sample frame is 90 bytes long, so with one byte taken off the message must speak of 89.
    auto frame = test_support::frame_of(fixtures::sample_block());
    frame.pop_back();
    outputs::station live(nullptr, false, true);
    EXPECT_EQ(take(live, frame), core::lines{"A telemetry frame of 89 bytes was too short to hold the block and "
                                             "was dropped (said once)"});
    EXPECT_TRUE(take(live, frame).empty());
    outputs::station replay(nullptr, false, false);
    EXPECT_TRUE(take(replay, frame).empty());
    // A replay keeps quiet about the short frame but still counts it.
    EXPECT_EQ(replay.counts().short_telemetry, 1U);
}

TEST(StationFrames, VerboseSaysEveryTelemetryFrameWithTheOperatorsNames) {
    // 7.5 V is inside the normal range, so a station that is not verbose has nothing to say about
    // this frame.
    outputs::station quiet(battery_channels(), false, true);
    EXPECT_TRUE(take(quiet, with_voltage_1(7500)).empty());

    // Frames without a time give "(time unknown)", which keeps the expected lines free of any
    // formatted time.
    outputs::station generic(nullptr, true, true);
    EXPECT_EQ(take(generic, with_voltage_1(8500), std::nullopt),
              core::lines{"Telemetry (time unknown), counter 305419896"})
        << "without channels no value has limits";
    // Verbose covers telemetry only: the same contents sent to another destination produce no
    // line.
    auto other = with_voltage_1(8500);
    other[0] = 0x9C;
    EXPECT_TRUE(take(generic, other).empty());

    outputs::station named(battery_channels(), true, true);
    EXPECT_EQ(
        take(named, with_voltage_1(8500), std::nullopt),
        core::lines{"Telemetry (time unknown), counter 305419896; warning Battery 8.5 V (line 1, voltage 1 (V))"});
}

TEST(StationFrames, AlarmsAreSaidAtEachCrossingAndTheValuesOutOfNormalFollowTheNewestFrame) {
    outputs::station station(battery_channels(), false, true);
    // The frames in this test build on each other: 6.5 V enters the alarm, 6.4 V stays in it, a
    // short frame changes nothing and 7.5 V ends it. Reordering them changes which lines are
    // expected.
    EXPECT_EQ(take(station, with_voltage_1(6500)), core::lines{"Alarm: Battery 6.5 V (line 1, voltage 1 (V))"});
    ASSERT_EQ(station.state().out_of_normal.size(), 1U);
    EXPECT_EQ(station.state().out_of_normal[0].name, "Battery");
    EXPECT_EQ(station.state().out_of_normal[0].generic_name, "voltage 1 (V)");
    EXPECT_EQ(station.state().out_of_normal[0].at, formats::level::alarm);
    EXPECT_EQ(station.state().out_of_normal[0].value, "6.5 V");

    EXPECT_TRUE(take(station, with_voltage_1(6400)).empty()) << "still in alarm: nothing more to say";
    // Silence about a lasting alarm does not freeze the state: the value shown moves on from 6.5 V
    // to 6.4 V.
    EXPECT_EQ(station.state().out_of_normal[0].value, "6.4 V");

    // The short frame carries a normal 7.5 V on purpose. Were its values read, the alarm would end
    // here and the list would be empty.
    auto short_frame = with_voltage_1(7500);
    short_frame.pop_back();
    take(station, short_frame);
    EXPECT_EQ(station.state().out_of_normal.size(), 1U) << "a short frame holds no values";

    EXPECT_EQ(take(station, with_voltage_1(7500)), core::lines{"Alarm over: Battery 7.5 V (line 1, voltage 1 (V))"});
    EXPECT_TRUE(station.state().out_of_normal.empty());
}

TEST(StationFrames, WithoutChannelsNothingIsInAlarm) {
    // 100 mV is 0.1 V, far under the battery's alarm limit of 6.6 V, but without a channel table
    // there is no limit to cross.
    outputs::station station(nullptr, false, true);
    EXPECT_TRUE(take(station, with_voltage_1(100)).empty());
    EXPECT_TRUE(station.state().out_of_normal.empty());
}

TEST(StationFrames, TimesAreHandedOnUntrustedWhileTheClockIsNotSynchronised) {
    const auto frame = test_support::frame_of(fixtures::sample_block());
    const struct {
        bool received_untrusted;
        bool clock_synchronised;
        bool expected;
    } cases[] = {{false, true, false}, {true, true, true}, {false, false, true}, {true, false, true}};
    // The four cases are the full truth table: a handed-on time is untrusted if it came so or if
    // the clock is not synchronised. A synchronised clock does not clear a mark the frame already
    // had.
    for (const auto& c : cases) {
        outputs::station station(nullptr, false, true);
        station.state().clock_synchronised = c.clock_synchronised;
        const core::frame received{frame, at(1000), c.received_untrusted};
        const auto handed = station.handed_on(received);
        EXPECT_EQ(handed.time_untrusted, c.expected) << c.received_untrusted << c.clock_synchronised;
        EXPECT_EQ(handed.received, at(1000));
        // Equal pointers show that the handed-on frame refers to the same bytes and not to a copy,
        // so the buffer behind it has to outlive both.
        EXPECT_EQ(handed.ax25.data(), received.ax25.data());
    }
}

// Runs a whole fan-out against a temporary directory and a clock that moves only when told to.
// Each test makes its fan_out as a local, so it is gone before the directory, files and clock it
// was built with. The usual order is start, then engine changes and frames mixed with run_for,
// then finish where the stop itself is tested.
class Station : public ::testing::Test {
protected:
    outputs::output_settings settings() {
        // Only the report path is set; a test switches on the silence watch, the status file or
        // the metrics file itself.
        outputs::output_settings chosen;
        chosen.report = (dir_.path() / "tm.tmp").string();
        return chosen;
    }
    // Runs the main loop's tries for `span` of the fake clock; what they said.
    core::lines run_for(outputs::fan_out& out, steady::duration span) {
        core::lines said;
        const auto until = clock_.now() + span;
        // A try due exactly at `until` still runs, so 9 s followed by 1 s does reach a ten-second
        // deadline. The loop ends only because retry moves next_try onward or clears it.
        for (auto due = out.next_try(); due && *due <= until; due = out.next_try()) {
            // A try that is already overdue runs at the present time, since the clock is only ever
            // moved forward.
            if (*due > clock_.now()) clock_.advance(*due - clock_.now());
            out.retry(clock_.now(), said);
        }
        // Passes what is left of the span, so that the full time goes by even when no try was due.
        if (until > clock_.now()) clock_.advance(until - clock_.now());
        return said;
    }
    core::lines frame(outputs::fan_out& out) {
        core::lines said;
        // The frame's bytes are a temporary that lasts until this call returns. The frame is
        // stamped with the wall clock, while the fan-out is told the steady time; both come from
        // the same fake clock.
        out.take({test_support::frame_of(fixtures::sample_block()), clock_.utc()}, clock_.now(), said);
        return said;
    }
    core::lines engine(outputs::fan_out& out, engine_state state) {
        core::lines said;
        // Only an unreachable engine comes with a reason; the other states pass an empty one.
        out.engine(state, state == engine_state::unreachable ? "Connection refused" : "", clock_.now(), said);
        return said;
    }

    test_support::temp_dir dir_;
    test_support::fake_files files_;
    test_support::fake_clock clock_;
};

TEST_F(Station, SilenceIsSaidOnceAfterItsHoursConnectedAndUnsaidByAFrame) {
    auto chosen = settings();
    chosen.silence_hours = 6;
    outputs::fan_out out(files_, chosen, clock_);
    core::lines said;
    out.start(clock_.now(), said);
    EXPECT_TRUE(engine(out, engine_state::connected).empty());

    // The clock stands at 5 h 59 min after this and at 6 h 1 min after the next run, so the line
    // due at 6 h falls inside the second one.
    EXPECT_EQ(run_for(out, 5h + 59min), core::lines{});
    EXPECT_FALSE(out.station().silence->silent);
    const auto began = run_for(out, 2min);
    ASSERT_EQ(began.size(), 1U);
    EXPECT_EQ(began[0], "No telemetry for 6 h with the engine connected (last telemetry none since start)");
    EXPECT_TRUE(out.station().silence->silent);
    EXPECT_EQ(run_for(out, 48h), core::lines{}) << "said once, however long it lasts";

    const auto ended = frame(out);
    ASSERT_EQ(ended.size(), 1U);
    // 5 h 59 min, 2 min and 48 h add up to 54 h 1 min, so the silence is measured from the
    // connection and not from the moment it was announced.
    EXPECT_EQ(ended[0], "Telemetry again, after 54 h 1 min of silence") << "counted from the connection";
    EXPECT_FALSE(out.station().silence->silent);
}

// Only time with the engine connected counts: an engine away is another fault, and
// frames every few hours are no silence.
TEST_F(Station, SilenceCountsOnlyConnectedTimeSinceTheLastFrame) {
    auto chosen = settings();
    chosen.silence_hours = 6;
    outputs::fan_out out(files_, chosen, clock_);
    core::lines said;
    out.start(clock_.now(), said);
    EXPECT_EQ(run_for(out, 10h), core::lines{}) << "never connected";
    engine(out, engine_state::connected);
    // These 4 h connected must not carry over. Added to the first 5 h after the reconnection they
    // would make 9 h and break the 6 h limit.
    EXPECT_EQ(run_for(out, 4h), core::lines{});
    engine(out, engine_state::unreachable);
    EXPECT_EQ(run_for(out, 8h), core::lines{}) << "away";
    engine(out, engine_state::connected);
    // Five rounds, 25 h in all, but no gap between frames is longer than 5 h.
    for (int hour = 0; hour < 24; hour += 5) {
        EXPECT_EQ(run_for(out, 5h), core::lines{});
        EXPECT_EQ(frame(out), core::lines{});
    }
    EXPECT_EQ(run_for(out, 6h + 1min).size(), 1U);
}

// The status file: at once at start, once a second at most through a burst, the
// engine's comings and goings within a second, and rewritten at least once a minute
// so that a monitor can tell a stale file from a quiet station.
TEST_F(Station, TheStatusFileIsPacedAndNeverStale) {
    auto chosen = settings();
    const auto status = dir_.path() / "status.json";
    chosen.status = status.string();
    // Uses the real file system in place of files_, because the test reads the written file back
    // from the directory.
    platform::file_system& files = platform::system_files();
    outputs::fan_out out(files, chosen, clock_);
    const auto read = [&status] { return nlohmann::json::parse(test_support::read_all(status)); };
    core::lines said;
    out.start(clock_.now(), said);
    ASSERT_TRUE(std::filesystem::exists(status));
    EXPECT_EQ(read()["engine"]["state"], "connecting");

    // The hundred frames take 500 ms of fake time, so the whole burst falls within the first
    // second after the write at start.
    engine(out, engine_state::connected);
    for (int n = 0; n < 100; ++n) {
        frame(out);
        clock_.advance(5ms);
    }
    // A span of zero runs only tries that are already due; here none may write the file yet.
    EXPECT_EQ(run_for(out, 0ms), core::lines{});
    auto seen = read();
    EXPECT_EQ(seen["engine"]["state"], "connecting") << "changes wait for the second to pass";
    EXPECT_EQ(seen["counts"]["telemetry_frames"], 0);
    run_for(out, 1s);
    seen = read();
    EXPECT_EQ(seen["engine"]["state"], "connected");
    EXPECT_EQ(seen["counts"]["telemetry_frames"], 100);

    // The clock is at 1.5 s and the file was written after 0.5 s. At 60.5 s it is therefore less
    // than a minute old, and at 62.5 s more than a minute.
    const auto written = seen["written"];
    run_for(out, 59s);
    EXPECT_EQ(read()["written"], written) << "nothing changed within the minute";
    run_for(out, 2s);
    EXPECT_NE(read()["written"], written) << "rewritten once a minute";

    engine(out, engine_state::unreachable);
    run_for(out, 1s);
    EXPECT_EQ(read()["engine"]["reason"], "Connection refused");
    out.finish(said);
    EXPECT_FALSE(out.next_try()) << "nothing keeps a stop waiting";
}

TEST_F(Station, TheMetricsFileIsRewrittenEveryTenSecondsAndAtTheEnd) {
    auto chosen = settings();
    const auto metrics = dir_.path() / "decoder.prom";
    chosen.metrics = metrics.string();
    platform::file_system& files = platform::system_files();
    outputs::fan_out out(files, chosen, clock_);
    // Looks for a whole line, with the line breaks on both sides, so that a total of 1 is not
    // found inside a total of 10.
    const auto has = [&metrics](const std::string& line) {
        return test_support::read_all(metrics).find("\n" + line + "\n") != std::string::npos;
    };
    core::lines said;
    out.start(clock_.now(), said);
    ASSERT_TRUE(std::filesystem::exists(metrics));
    EXPECT_TRUE(has("qx7t_telemetry_frames_total 0"));

    engine(out, engine_state::connected);
    frame(out);
    run_for(out, 9s);
    EXPECT_TRUE(has("qx7t_telemetry_frames_total 0")) << "not before ten seconds";
    run_for(out, 1s);
    EXPECT_TRUE(has("qx7t_telemetry_frames_total 1"));
    EXPECT_TRUE(has("qx7t_engine_connected 1"));
    EXPECT_TRUE(has("qx7t_up 1"));
    const auto received = out.station().last_telemetry;
    ASSERT_TRUE(received);
    // The metric holds whole seconds since the epoch, with the milliseconds cut off.
    const std::string when =
        "qx7t_last_telemetry_timestamp_seconds " +
        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(received->time_since_epoch()).count());
    EXPECT_TRUE(has(when)) << test_support::read_all(metrics);
    EXPECT_TRUE(has("qx7t_voltage_volts{key=\"voltage_1\"} 3.3"));
    // No frame: the file is still rewritten, the time in it the same.
    std::filesystem::remove(metrics);
    // The file was removed first, so finding it again proves a new write and not a leftover.
    run_for(out, 10s);
    ASSERT_TRUE(std::filesystem::exists(metrics));
    EXPECT_TRUE(has(when));

    // This frame arrives just before the stop with no ten seconds in between, so only the write
    // made by finish can show the total of 2.
    frame(out);
    out.finish(said);
    EXPECT_TRUE(has("qx7t_telemetry_frames_total 2")) << "the stop writes the last counts";
    EXPECT_TRUE(has("qx7t_up 0")) << "and that it stopped";
    EXPECT_TRUE(has("qx7t_engine_connected 0"));
    EXPECT_FALSE(out.next_try()) << "nothing keeps a stop waiting";
}

}  // namespace
