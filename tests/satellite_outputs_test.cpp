// A described satellite's frames through the page, the status file and the metrics
// file as the fan-out hands them on, and its part of the page started from its
// history.

#include "outputs/fan_out.hpp"
#include "outputs/page.hpp"
#include "outputs/satellites.hpp"
#include "support/fake_files.hpp"
#include "support/files.hpp"
#include "support/fixtures.hpp"
#include "support/temp_dir.hpp"
#include "formats/fields.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

namespace {

using core::steady;
using namespace std::chrono_literals;

// Two bytes after a UI frame's 16-byte header: a level, and a flag in the top bit.
constexpr const char* tiny_ksy = R"(meta:
  id: tiny
doc: |
  :field level: body.level
  :field flag: body.flag
seq:
  - id: header
    size: 16
  - id: body
    type: body
types:
  body:
    seq:
      - id: magic
        contents: [0x54]
      - id: level
        type: u1
      - id: flag
        type: b1
)";

fixtures::bytes alpha(std::uint8_t level, bool flag = false) {
    return fixtures::ui_frame("AL1", {0x54, level, static_cast<std::uint8_t>(flag ? 0x80U : 0x00U)});
}
const fixtures::bytes unreadable = fixtures::ui_frame("AL1", {0x00, 1, 0x00});

// ALPHA-1, its level in % with limits, and its history where the test says.
std::shared_ptr<const outputs::satellite_catalogue> alpha_at(const std::string& history) {
    auto loaded = description::load(tiny_ksy);
    EXPECT_TRUE(loaded.loaded) << loaded.error;
    outputs::described_satellite one;
    one.settings.name = "ALPHA-1";
    one.settings.norad = 99000;
    one.settings.history = history;
    one.settings.addresses.sources.push_back(*core::parse_address_prefix("AL1"));
    formats::satellite_field level;
    level.key = "level";
    level.name = "Level";
    level.unit = "%";
    level.bounds.alarm_high = 50;
    one.settings.fields = {level};
    one.description = std::make_shared<const description::ksy>(std::move(*loaded.loaded));
    std::vector<outputs::described_satellite> all;
    all.push_back(std::move(one));
    return std::make_shared<const outputs::satellite_catalogue>(std::move(all));
}

const core::received_time morning{std::chrono::milliseconds(1'797'314'400'000)};

class set_clock final : public platform::clock {
public:
    explicit set_clock(core::received_time utc) : utc_(utc) {}
    std::chrono::steady_clock::time_point now() override { return steady::now(); }
    core::received_time utc() override { return utc_; }
    void sleep(std::chrono::milliseconds duration) override { platform::system_clock().sleep(duration); }
    core::received_time utc_;
};

class SatelliteOutputs : public ::testing::Test {
protected:
    outputs::output_settings settings(bool replay) {
        outputs::output_settings out;
        out.report = (dir_.path() / "tm.tmp").string();
        out.journal = (dir_.path() / "decoder.journal").string();
        out.page = (dir_.path() / "tm.html").string();
        out.status = (dir_.path() / "status.json").string();
        out.metrics = (dir_.path() / "decoder.prom").string();
        out.replay = replay;
        out.satellites = alpha_at((dir_.path() / "ALPHA-1.csv").string());
        return out;
    }
    std::string file(const std::string& name) { return test_support::read_all(dir_.path() / name); }

    test_support::temp_dir dir_;
    test_support::fake_files files_;
    set_clock clock_{morning + 10min};
};

// A replay's frames: each output shows the satellite's newest frame read, its counts
// and the error of the one it could not read; QX7T's report is untouched by them.
TEST_F(SatelliteOutputs, EachOutputShowsTheSatellitesFrames) {
    outputs::fan_out out(files_, settings(true), clock_);
    core::lines said;
    out.start(steady::now(), said);
    for (const auto& [frame, minute] :
         std::vector<std::pair<fixtures::bytes, int>>{{alpha(10), 0}, {alpha(60, true), 1}, {unreadable, 2}}) {
        EXPECT_EQ(out.take({frame, morning + std::chrono::minutes(minute)}, steady::now(), said),
                  outputs::taken::satellite);
    }
    out.finish(said);

    const std::string page = file("tm.html");
    EXPECT_NE(page.find("<td class=\"alarm\" data-key=\"level\">60 %</td>"), std::string::npos) << page;
    EXPECT_NE(page.find("<td data-key=\"flag\">true</td>"), std::string::npos) << page;
    EXPECT_NE(page.find("Its description cannot read the newest frame: magic: not the contents"), std::string::npos);
    EXPECT_NE(page.find("3 frames since the start, 1 of them unreadable"), std::string::npos) << page;
    EXPECT_NE(page.find("<figure class=\"series\" data-key=\"level\" data-points=\"2\""), std::string::npos) << page;

    const auto status = nlohmann::json::parse(file("status.json"));
    ASSERT_EQ(status["satellites"].size(), 1U);
    EXPECT_EQ(status["satellites"][0]["frames"], 3);
    EXPECT_EQ(status["satellites"][0]["unreadable"], 1);
    EXPECT_EQ(status["satellites"][0]["out_of_normal"].size(), 1U);

    const std::string metrics = file("decoder.prom");
    const std::string labels = R"({satellite="ALPHA-1",norad="99000")";
    for (const std::string& line :
         {"qx7t_satellite_frames_total" + labels + "} 3", "qx7t_satellite_unreadable_frames_total" + labels + "} 1",
          "qx7t_satellite_value" + labels + R"(,key="level"} 60)", "qx7t_satellite_flag" + labels + R"(,key="flag"} 1)",
          "qx7t_satellite_values_in_alarm" + labels + "} 1"}) {
        EXPECT_NE(metrics.find("\n" + line + "\n"), std::string::npos) << line << "\n" << metrics;
    }
    EXPECT_FALSE(std::filesystem::exists(dir_.path() / "tm.tmp"));
}

// A station restarted keeps a satellite's plots and newest values: its part starts from
// the last day of its history, each row's frame read again, a cut row, the heading and
// a row without a time left off the plot; nothing of it counts as heard since the start.
TEST_F(SatelliteOutputs, ThePageStartsASatellitesPartFromItsHistory) {
    std::string history = "reception time,level,flag,read error,frame\n";
    const auto row = [&history](std::optional<core::received_time> at, const fixtures::bytes& frame) {
        if (at) core::append_iso_time(history, *at);
        history += ",,,,";
        formats::append_hex(frame, history);
        history += '\n';
    };
    row(morning - 25h, alpha(1));  // older than the day
    row(morning, alpha(20));
    row(std::nullopt, alpha(30));
    row(morning + 1min, alpha(40));
    row(morning + 2min, unreadable);
    history += "2026-12-15T06:03:00.000Z,,,,54";  // cut by a power cut
    test_support::write_all(dir_.path() / "ALPHA-1.csv", history);

    outputs::fan_out out(files_, settings(false), clock_);
    core::lines said;
    out.start(steady::now(), said);
    EXPECT_TRUE(said.empty()) << said.front();
    const std::string page = file("tm.html");
    EXPECT_NE(page.find("<td class=\"normal\" data-key=\"level\">40 %</td>"), std::string::npos) << page;
    EXPECT_NE(page.find("cannot read the newest frame: magic"), std::string::npos) << page;
    EXPECT_NE(page.find("<figure class=\"series\" data-key=\"level\" data-points=\"2\""), std::string::npos) << page;
    EXPECT_NE(page.find("None since the start: these are from its history."), std::string::npos) << page;
    EXPECT_EQ(page.find("No frame received yet"), std::string::npos);
    out.finish(said);
}

// A station's page that waited for the first frame shows a satellite's first at once,
// as it does QX7T's; the next within a second, not before.
TEST_F(SatelliteOutputs, AStationsPageShowsTheFirstFrameAtOnceAndTheNextWithinASecond) {
    outputs::fan_out out(files_, settings(false), clock_);
    core::lines said;
    const auto now = steady::now();
    out.start(now, said);
    EXPECT_NE(file("tm.html").find("No frame received yet."), std::string::npos);
    out.take({alpha(10), morning}, now, said);
    EXPECT_NE(file("tm.html").find("<td class=\"normal\" data-key=\"level\">10 %</td>"), std::string::npos);
    out.take({alpha(20), morning + 1s}, now + 100ms, said);
    EXPECT_NE(file("tm.html").find("data-key=\"level\">10 %</td>"), std::string::npos);
    out.retry(now + 1100ms, said);
    EXPECT_NE(file("tm.html").find("data-key=\"level\">20 %</td>"), std::string::npos);
    out.finish(said);
}

// A history it cannot read is said; the page starts without it.
TEST_F(SatelliteOutputs, AHistoryThePageCannotReadIsSaid) {
    std::filesystem::create_directory(dir_.path() / "ALPHA-1.csv");
    outputs::fan_out out(files_, settings(false), clock_);
    core::lines said;
    out.start(steady::now(), said);
    // The satellite's history says for itself that it cannot be written; the page says
    // what it could not read.
    const auto page_line =
        "Cannot read " + (dir_.path() / "ALPHA-1.csv").string() + " for ALPHA-1's plots on the page: ";
    EXPECT_EQ(
        std::count_if(said.begin(), said.end(), [&](const std::string& line) { return line.starts_with(page_line); }),
        1)
        << testing::PrintToString(said);
    EXPECT_NE(file("tm.html").find("No frame received yet."), std::string::npos);
    out.finish(said);
}

}  // namespace
