// The operator's view of a running decoder: the status file through the engine's
// comings and goings, the channels file's mistakes, alarms said once per crossing and
// the --verbose trace.

#include "support/fake_engine.hpp"
#include "support/files.hpp"
#include "support/fixtures.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <functional>

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using test_support::clock;
using test_support::decoder_process;

// The status file once it parses and `holds` is true of it; a null document when it
// never does in time. Every document seen is kept in `seen` for the schema check.
json wait_status(const std::filesystem::path& file, const std::function<bool(const json&)>& holds,
                 std::chrono::milliseconds timeout, std::vector<std::string>& seen) {
    const auto deadline = clock::now() + timeout;
    for (;;) {
        std::ifstream in(file, std::ios::binary);
        const std::string text(std::istreambuf_iterator<char>(in), {});
        const json document = json::parse(text, nullptr, false);
        if (!document.is_discarded() && holds(document)) {
            seen.push_back(text);
            return document;
        }
        if (clock::now() >= deadline) return json();
        std::this_thread::sleep_for(50ms);
    }
}

// Every file seen, checked against docs/status.schema.json by the schema's own tool.
void expect_valid(const std::vector<std::string>& documents, const std::filesystem::path& folder) {
    std::string command = std::string("python3 ") + STATUS_SCHEMA_CHECK + " " + STATUS_SCHEMA;
    for (std::size_t n = 0; n < documents.size(); ++n) {
        const auto path = folder / ("seen-" + std::to_string(n) + ".json");
        std::ofstream(path, std::ios::binary) << documents[n];
        command += " " + path.string();
    }
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
}

TEST(Operator, TheStatusFileFollowsConnectionLossReconnectionAndABurst) {
    test_support::connected_decoder station{10s, {"--status", "status.json"}};
    ASSERT_TRUE(station.connected);
    const auto file = station.folder.path() / "status.json";
    std::vector<std::string> seen;

    auto now = wait_status(
        file, [](const json& d) { return d["engine"]["state"] == "connected"; }, 10s, seen);
    ASSERT_FALSE(now.is_null()) << station.decoder.console();
    EXPECT_EQ(now["source"]["kind"], "agwpe");
    EXPECT_TRUE(now["last_frame"].is_null());
    EXPECT_TRUE(now["sharing"].is_null());

    constexpr std::uint32_t burst = 300;
    station.engine->send(fixtures::counted_burst(1, burst));
    now = wait_status(
        file, [](const json& d) { return d["counts"]["telemetry_frames"] == burst; }, 20s, seen);
    ASSERT_FALSE(now.is_null());
    EXPECT_EQ(now["counts"]["frames"], burst);
    EXPECT_FALSE(now["last_telemetry"].is_null());
    EXPECT_EQ(now["last_frame"], now["last_telemetry"]);

    station.engine->drop();
    now = wait_status(
        file, [](const json& d) { return d["engine"]["state"] == "unreachable"; }, 10s, seen);
    ASSERT_FALSE(now.is_null());
    EXPECT_EQ(now["engine"]["reason"], "closed by the engine");
    EXPECT_EQ(now["counts"]["telemetry_frames"], burst) << "counts are since the start, not the connection";

    station.expect_request(20s);
    ASSERT_TRUE(station.connected);
    now = wait_status(
        file, [](const json& d) { return d["engine"]["state"] == "connected"; }, 10s, seen);
    ASSERT_FALSE(now.is_null());
    EXPECT_TRUE(now["engine"]["reason"].is_null());

    station.decoder.stop();
    expect_valid(seen, station.folder.path());
}

// A channels file the decoder cannot use stops it at start with the file, the line in
// it and what is wrong, before it connects.
TEST(Operator, AnUnusableChannelsFileIsAUsageErrorNamingItsLine) {
    const struct {
        std::string text;  // nothing: no such file
        std::string said;
    } cases[] = {
        {"title = \"QX7T\"\n[line.44]\nname = \"x\"\n", "Channels file \"channels.toml\", line 2: "},
        {"[line.1]\nwarn_low = 8.0\nwarn_high = 7.0\n", "Channels file \"channels.toml\", line "},
        {"[line.27]\nalarm_high = 1\n", "Channels file \"channels.toml\", line 2: "},
        {"[line.1\n", "Channels file \"channels.toml\", line 1: "},
        {"", "Channels file \"channels.toml\" cannot be read ("},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        test_support::temp_dir folder;
        if (!c.text.empty()) std::ofstream(folder.path() / "channels.toml", std::ios::binary) << c.text;
        test_support::fake_engine engine;
        decoder_process decoder(folder.path(),
                                {"--channels", "channels.toml", "127.0.0.1", std::to_string(engine.port())});
        EXPECT_EQ(decoder.wait_exit(20s), 2);
        EXPECT_NE(decoder.console().find(c.said), std::string::npos) << decoder.console();
        // A file not found names the folder it was looked for in, as the program sees it.
        if (c.text.empty()) {
            EXPECT_NE(decoder.console().find(") in the folder "), std::string::npos) << decoder.console();
            EXPECT_NE(decoder.console().find(folder.path().filename().string() + ", where the program was started"),
                      std::string::npos)
                << decoder.console();
        }
        EXPECT_FALSE(engine.accept(0ms)) << "connected with an unusable channels file";
    }
}

// The counter (report line 17) with an alarm above 5: a burst that swings in and out
// twice says each crossing once; --verbose adds a line per frame.
TEST(Operator, AlarmsAreSaidOncePerCrossingAndVerboseTracesEveryFrame) {
    test_support::temp_dir channels_folder;
    const auto channels = channels_folder.path() / "channels.toml";
    std::ofstream(channels, std::ios::binary) << "[line.17]\nname = \"Frame counter\"\nalarm_high = 5\n";
    test_support::connected_decoder station{10s, {"--channels", channels.string(), "--verbose"}};
    ASSERT_TRUE(station.connected);
    auto swing = fixtures::counted_burst(1, 10);
    const auto again = fixtures::counted_burst(1, 10);
    swing.insert(swing.end(), again.begin(), again.end());
    station.engine->send(swing);
    std::string console;
    const auto count = [&console](const std::string& text) {
        std::size_t n = 0;
        for (auto at = console.find(text); at != std::string::npos; at = console.find(text, at + 1)) ++n;
        return n;
    };
    for (const auto deadline = clock::now() + 10s; count("Telemetry 2") < 20 && clock::now() < deadline;) {
        std::this_thread::sleep_for(50ms);
        console = station.decoder.console();
    }
    station.decoder.stop();
    console = station.decoder.console();
    EXPECT_EQ(count("Alarm: Frame counter"), 2U) << console;
    EXPECT_EQ(count("Alarm over: Frame counter"), 1U) << console;
    EXPECT_EQ(count("Telemetry 20"), 20U) << console;
    EXPECT_EQ(count("; alarm Frame counter"), 10U) << console;
}

}  // namespace
