// What the fan-out keeps of the station and the outputs that watch it over hours: the
// silence watch and the status file, on a clock that runs hours in a moment.

#include "outputs/fan_out.hpp"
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

class Station : public ::testing::Test {
protected:
    outputs::output_settings settings() {
        outputs::output_settings chosen;
        chosen.report = (dir_.path() / "tm.tmp").string();
        return chosen;
    }
    // Runs the main loop's tries for `span` of the fake clock; what they said.
    core::lines run_for(outputs::fan_out& out, steady::duration span) {
        core::lines said;
        const auto until = clock_.now() + span;
        for (auto due = out.next_try(); due && *due <= until; due = out.next_try()) {
            if (*due > clock_.now()) clock_.advance(*due - clock_.now());
            out.retry(clock_.now(), said);
        }
        if (until > clock_.now()) clock_.advance(until - clock_.now());
        return said;
    }
    core::lines frame(outputs::fan_out& out) {
        core::lines said;
        out.take({test_support::frame_of(fixtures::sample_block()), clock_.utc()}, clock_.now(), said);
        return said;
    }
    core::lines engine(outputs::fan_out& out, engine_state state) {
        core::lines said;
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

    EXPECT_EQ(run_for(out, 5h + 59min), core::lines{});
    EXPECT_FALSE(out.station().silence->silent);
    const auto began = run_for(out, 2min);
    ASSERT_EQ(began.size(), 1U);
    EXPECT_EQ(began[0], "No telemetry for 6 h with the engine connected (last telemetry none since start)");
    EXPECT_TRUE(out.station().silence->silent);
    EXPECT_EQ(run_for(out, 48h), core::lines{}) << "said once, however long it lasts";

    const auto ended = frame(out);
    ASSERT_EQ(ended.size(), 1U);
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
    EXPECT_EQ(run_for(out, 4h), core::lines{});
    engine(out, engine_state::unreachable);
    EXPECT_EQ(run_for(out, 8h), core::lines{}) << "away";
    engine(out, engine_state::connected);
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
    platform::file_system& files = platform::system_files();
    outputs::fan_out out(files, chosen, clock_);
    const auto read = [&status] { return nlohmann::json::parse(test_support::read_all(status)); };
    core::lines said;
    out.start(clock_.now(), said);
    ASSERT_TRUE(std::filesystem::exists(status));
    EXPECT_EQ(read()["engine"]["state"], "connecting");

    engine(out, engine_state::connected);
    for (int n = 0; n < 100; ++n) {
        frame(out);
        clock_.advance(5ms);
    }
    EXPECT_EQ(run_for(out, 0ms), core::lines{});
    auto seen = read();
    EXPECT_EQ(seen["engine"]["state"], "connecting") << "changes wait for the second to pass";
    EXPECT_EQ(seen["counts"]["telemetry_frames"], 0);
    run_for(out, 1s);
    seen = read();
    EXPECT_EQ(seen["engine"]["state"], "connected");
    EXPECT_EQ(seen["counts"]["telemetry_frames"], 100);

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
    EXPECT_TRUE(has("qx7t_seconds_since_last_telemetry 10"));
    EXPECT_TRUE(has("qx7t_value{key=\"voltage_1\"} 3.3"));
    // No frame: the ages still grow.
    run_for(out, 10s);
    EXPECT_TRUE(has("qx7t_seconds_since_last_telemetry 20"));

    frame(out);
    out.finish(said);
    EXPECT_TRUE(has("qx7t_telemetry_frames_total 2")) << "the stop writes the last counts";
    EXPECT_FALSE(out.next_try()) << "nothing keeps a stop waiting";
}

}  // namespace
