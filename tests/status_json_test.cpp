#include "formats/frame_window.hpp"
#include "formats/metrics_text.hpp"
#include "formats/page.hpp"
#include "formats/silence.hpp"
#include "formats/status_json.hpp"
#include "support/fixtures.hpp"
#include "support/forwarding.hpp"
#include "support/status_samples.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <map>
#include <set>
#include <string>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

std::map<std::string, json> parsed_samples() {
    std::map<std::string, json> parsed;
    for (const auto& [name, sample] : fixtures::status_samples())
        parsed[name] = json::parse(formats::status_json(sample.first, sample.second));
    return parsed;
}

// ---- The status file

TEST(StatusJson, BeforeAnythingHappenedEverythingIsNullOrZero) {
    const auto document = parsed_samples()["connecting"];
    EXPECT_EQ(document["version"], "1.0.0");
    EXPECT_EQ(document["started"], "2026-12-15T06:00:00.123Z");
    EXPECT_EQ(document["written"], "2026-12-15T06:00:00.123Z");
    EXPECT_EQ(document["process_id"], 4321);
    EXPECT_TRUE(document["stopped"].is_null());
    EXPECT_EQ(document["clock_synchronised"], true);
    EXPECT_EQ(document["source"], (json{{"kind", "agwpe"}, {"address", "127.0.0.1:8000"}}));
    EXPECT_EQ(document["engine"], (json{{"state", "connecting"}, {"since", nullptr}, {"reason", nullptr}}));
    EXPECT_TRUE(document["last_frame"].is_null());
    EXPECT_TRUE(document["last_telemetry"].is_null());
    EXPECT_EQ(document["counts"], (json{{"frames", 0},
                                        {"telemetry_frames", 0},
                                        {"short_frames_skipped", 0},
                                        {"history_rows_waiting", 0},
                                        {"frames_waiting_to_share", nullptr}}));
    EXPECT_TRUE(document["sharing"].is_null());
    EXPECT_TRUE(document["silence"].is_null());
    EXPECT_EQ(document["out_of_normal"], json::array());
}

TEST(StatusJson, UnreachableEngineSaysSinceWhenAndWhy) {
    const auto document = parsed_samples()["unreachable"];
    EXPECT_EQ(
        document["engine"],
        (json{{"state", "unreachable"}, {"since", "2026-12-15T06:00:01.123Z"}, {"reason", "connection refused"}}));
    EXPECT_EQ(document["silence"], (json{{"after_hours", 6}, {"silent", false}, {"since", nullptr}}));
}

TEST(StatusJson, ConnectedWithFramesCountsAndValuesOutOfNormal) {
    const auto document = parsed_samples()["connected"];
    EXPECT_EQ(document["source"]["kind"], "kiss");
    EXPECT_EQ(document["engine"]["state"], "connected");
    EXPECT_TRUE(document["engine"]["reason"].is_null());  // a reason left from before is not shown
    EXPECT_EQ(document["last_telemetry"], "2026-12-15T06:03:00.123Z");
    EXPECT_EQ(document["counts"]["frames"], 1234);
    EXPECT_EQ(document["counts"]["short_frames_skipped"], 3);
    EXPECT_EQ(document["counts"]["history_rows_waiting"], 12);
    EXPECT_EQ(document["counts"]["frames_waiting_to_share"], 7);
    EXPECT_EQ(document["sharing"], (json{{"waiting", 7},
                                         {"last_accepted", "2026-12-15T06:03:00.123Z"},
                                         {"last_refused", "2026-12-15T06:01:00.123Z"},
                                         {"refusal", "HTTP 400: bad frame"},
                                         {"kept_aside", 0}}));
    EXPECT_EQ(document["influx"], (json{{"waiting", 2},
                                        {"last_accepted", "2026-12-15T06:03:00.123Z"},
                                        {"last_refused", "2026-12-15T06:02:00.123Z"},
                                        {"refusal", "HTTP 400: partial write"},
                                        {"kept_aside", 0}}));
    EXPECT_TRUE(parsed_samples()["replay"]["influx"].is_null());
    EXPECT_EQ(document["mqtt"], (json{{"waiting", 1},
                                      {"last_accepted", "2026-12-15T06:03:00.123Z"},
                                      {"last_refused", nullptr},
                                      {"refusal", nullptr},
                                      {"kept_aside", 0}}));
    EXPECT_TRUE(parsed_samples()["replay"]["mqtt"].is_null());
    EXPECT_EQ(document["silence"]["since"], "2026-12-15T06:03:00.123Z");
    ASSERT_EQ(document["out_of_normal"].size(), 2U);
    EXPECT_EQ(document["out_of_normal"][0], (json{{"line", 1},
                                                  {"name", "Battery \"A\" \xC3\xA9"},
                                                  {"generic_name", "voltage 1 (V)"},
                                                  {"level", "alarm"},
                                                  {"value", "6.2 V"}}));
    EXPECT_EQ(document["out_of_normal"][1]["level"], "warning");
}

// Each named satellite with its counts, its last frame and why its last unreadable
// frame was; a station without a satellites file writes no such key at all.
TEST(StatusJson, NamedSatellitesWithTheirCountsAndLastError) {
    const auto document = parsed_samples()["satellites"];
    ASSERT_TRUE(document["satellites"].is_array());
    ASSERT_EQ(document["satellites"].size(), 2U);
    EXPECT_EQ(document["satellites"][0], (json{{"name", "LUMEN-1"},
                                               {"norad", 99101},
                                               {"frames", 20},
                                               {"unreadable", 4},
                                               {"last_frame", "2026-12-15T06:05:00.123Z"},
                                               {"last_error", "magic: not the contents the description gives"},
                                               {"out_of_normal", json::array({json{{"line", 2},
                                                                                   {"name", "Battery"},
                                                                                   {"generic_name", "batt_voltage"},
                                                                                   {"level", "alarm"},
                                                                                   {"value", "3.2 V"}},
                                                                              json{{"line", 7},
                                                                                   {"name", "heater_on"},
                                                                                   {"generic_name", "heater_on"},
                                                                                   {"level", "alarm"},
                                                                                   {"value", "true"}}})}}));
    EXPECT_EQ(document["satellites"][1], (json{{"name", "ORBIS-2"},
                                               {"norad", 99102},
                                               {"frames", 0},
                                               {"unreadable", 0},
                                               {"last_frame", nullptr},
                                               {"last_error", nullptr},
                                               {"out_of_normal", json::array()}}));
    for (const auto& [name, sample] : parsed_samples()) {
        if (name != "satellites") {
            EXPECT_FALSE(sample.contains("satellites")) << name;
        }
    }
}

// A stop is the file's last write: a reader tells it from a decoder watching, and one
// killed from its process id and written time.
TEST(StatusJson, SaysTheStopTheClockAndTheFramesKeptAside) {
    const auto document = parsed_samples()["stopped, clock not synchronised"];
    EXPECT_EQ(document["stopped"], "2026-12-15T16:00:00.123Z");
    EXPECT_EQ(document["written"], "2026-12-15T16:00:00.123Z");
    EXPECT_EQ(document["clock_synchronised"], false);
    EXPECT_EQ(document["sharing"]["kept_aside"], 5);
    EXPECT_EQ(parsed_samples()["connected"]["sharing"]["kept_aside"], 0);
    std::string summary;
    for (const auto& [name, sample] : fixtures::status_samples()) {
        if (name == "stopped, clock not synchronised") summary = formats::status_summary(sample.first, sample.second);
    }
    EXPECT_TRUE(summary.starts_with("stopped, ")) << summary;
    EXPECT_NE(summary.find("system clock not synchronised"), std::string::npos) << summary;
}

// The status file, the metrics and the page show whatever forwarders the station's
// state lists, by their own names: one none of them knows included, after the others.
TEST(StatusJson, EveryForwarderListedIsShownByItsOwnNames) {
    auto facts = fixtures::started_health();
    formats::forwarding_health other;
    static_cast<formats::forwarder_names&>(other) = {"aprs", "aprs_is", "APRS-IS", "sent to APRS-IS"};
    other.waiting = 4;
    other.last_accepted = fixtures::status_start + 1min;
    facts.forwarding = {fixtures::forwarded("influx", 2), other};

    const auto text = formats::status_json(facts, fixtures::status_start + 2min);
    const auto document = json::parse(text);
    EXPECT_TRUE(document["sharing"].is_null());
    EXPECT_TRUE(document["mqtt"].is_null());
    EXPECT_TRUE(document["counts"]["frames_waiting_to_share"].is_null());
    EXPECT_EQ(document["influx"]["waiting"], 2);
    EXPECT_EQ(document["aprs_is"]["waiting"], 4);
    EXPECT_EQ(document["aprs_is"]["last_accepted"], "2026-12-15T06:01:00.123Z");
    // The three readers have always found keep their places; a new one follows the rest.
    EXPECT_LT(text.find("\"counts\""), text.find("\"sharing\": null")) << text;
    EXPECT_LT(text.find("\"mqtt\": null"), text.find("\"silence\"")) << text;
    EXPECT_LT(text.find("\"stations\""), text.find("\"aprs_is\"")) << text;

    const auto metrics = formats::metrics_text(facts, {});
    EXPECT_NE(metrics.find("qx7t_output_waiting{output=\"influx\"} 2\n"), std::string::npos) << metrics;
    EXPECT_NE(metrics.find("qx7t_output_waiting{output=\"aprs\"} 4\n"), std::string::npos) << metrics;
    EXPECT_NE(metrics.find("qx7t_output_last_success_timestamp_seconds{output=\"aprs\"}"), std::string::npos)
        << metrics;
    EXPECT_EQ(metrics.find("output=\"share\""), std::string::npos) << metrics;

    formats::frame_window window;
    std::string page;
    formats::format_page(window, std::nullopt, formats::page_facts{"Station", nullptr, &facts}, page);
    const auto influx_at = page.find("<dt>InfluxDB</dt><dd data-influx>2 frames waiting");
    const auto other_at = page.find("<dt>APRS-IS</dt><dd data-aprs_is>4 frames waiting");
    EXPECT_NE(influx_at, std::string::npos) << page;
    EXPECT_NE(other_at, std::string::npos) << page;
    EXPECT_LT(influx_at, other_at) << "in the order they were built";
}

TEST(StatusJson, ACollectorListsItsStationsOthersNone) {
    const auto samples = parsed_samples();
    EXPECT_TRUE(samples.at("connected")["stations"].is_null());
    EXPECT_TRUE(samples.at("replay")["stations"].is_null());
    const auto& stations = samples.at("collector")["stations"];
    ASSERT_EQ(stations.size(), 3U);
    EXPECT_EQ(stations[0], (json{{"name", "dl1abc"},
                                 {"frames", 40},
                                 {"frames_24h", 12},
                                 {"only_heard", 3},
                                 {"last_frame", "2026-12-15T08:00:00.123Z"},
                                 {"state", "online"},
                                 {"last_heard", "2026-12-15T08:00:00.123Z"}}));
    EXPECT_EQ(stations[1]["state"], "offline");
    EXPECT_TRUE(stations[1]["last_frame"].is_null());
    EXPECT_EQ(stations[2]["state"], "unknown");
    EXPECT_TRUE(stations[2]["last_heard"].is_null());
    // A collector that has heard from no station yet still says it has stations.
    auto none = fixtures::started_health();
    none.kind = formats::source_kind::mqtt;
    EXPECT_EQ(json::parse(formats::status_json(none, fixtures::status_start))["stations"], json::array());
}

TEST(StatusJson, ReplayListsItsFilesAndHasNoEngine) {
    const auto document = parsed_samples()["replay"];
    EXPECT_TRUE(document["engine"].is_null());
    EXPECT_FALSE(document["source"].contains("address"));
    // A name that is no UTF-8 is written with a replacement character, not lost.
    EXPECT_EQ(document["source"]["files"], (json{"pass-1.kss", "-", "bad name \xEF\xBF\xBD.kss"}));
}

TEST(StatusJson, NamedValuesTakeTheOperatorsNameOrTheGenericOne) {
    formats::channels table;
    table.lines[0].name = "Battery";
    const auto values =
        formats::named(table, {{1, formats::level::alarm, "6.2 V"}, {30, formats::level::warning, "NO"}});
    ASSERT_EQ(values.size(), 2U);
    EXPECT_EQ(values[0].name, "Battery");
    EXPECT_EQ(values[0].generic_name, "voltage 1 (V)");
    EXPECT_EQ(values[1].name, "status bit 3");
    EXPECT_EQ(values[1].generic_name, "status bit 3");
}

// ---- The service manager's line

TEST(StatusSummary, SaysTheEngineAndTheAgeOfTheLastTelemetry) {
    const auto t0 = fixtures::status_start;
    auto facts = fixtures::started_health();
    EXPECT_EQ(formats::status_summary(facts, t0), "connecting to 127.0.0.1:8000, no telemetry yet");

    facts.engine = {formats::engine_state::connected, t0, ""};
    const struct {
        std::chrono::milliseconds ago;
        const char* said;
    } ages[] = {
        {-5s, "connected to 127.0.0.1:8000, last telemetry 0 s ago"},  // clock set back
        {59s, "connected to 127.0.0.1:8000, last telemetry 59 s ago"},
        {3min + 59s, "connected to 127.0.0.1:8000, last telemetry 3 min ago"},
        {119min, "connected to 127.0.0.1:8000, last telemetry 119 min ago"},
        {5h, "connected to 127.0.0.1:8000, last telemetry 5 h ago"},
        {72h, "connected to 127.0.0.1:8000, last telemetry 3 days ago"},
    };
    facts.last_telemetry = t0;
    for (const auto& age : ages) EXPECT_EQ(formats::status_summary(facts, t0 + age.ago), age.said);

    facts.engine = {formats::engine_state::unreachable, t0 + 1h, "connection refused"};
    facts.out_of_normal = {{1, "Battery", "voltage 1 (V)", formats::level::alarm, "6.2 V"},
                           {2, "Bus", "voltage 2 (V)", formats::level::warning, "4.0 V"}};
    EXPECT_EQ(
        formats::status_summary(facts, t0 + 1h + 10min),
        "127.0.0.1:8000 unreachable for 10 min (connection refused), last telemetry 70 min ago, 1 value in alarm");

    auto replay = fixtures::started_health();
    replay.kind = formats::source_kind::replay;
    replay.replay_files = {"a.kss"};
    EXPECT_EQ(formats::status_summary(replay, t0), "replaying 1 file, no telemetry yet");
}

// ---- Silence

TEST(Silence, OneLineWhenItBeginsOneWhenFramesComeBack) {
    const auto t0 = fixtures::status_start;
    formats::silence_watch watch(6h);
    core::lines said;
    watch.connected(t0);
    watch.telemetry(t0 + 1h, said);
    watch.tick(t0 + 7h - 1ms, said);
    EXPECT_TRUE(said.empty());
    EXPECT_FALSE(watch.health().silent);
    for (auto at = t0 + 7h; at < t0 + 9h; at += 10min) watch.tick(at, said);
    EXPECT_EQ(said, (core::lines{"No telemetry for 6 h with the engine connected (last telemetry "
                                 "2026-12-15T07:00:00.123Z)"}));
    EXPECT_TRUE(watch.health().silent);
    EXPECT_EQ(watch.health().since, t0 + 1h);
    EXPECT_EQ(watch.health().after_hours, 6.0);

    said.clear();
    watch.telemetry(t0 + 9h + 30min, said);
    watch.telemetry(t0 + 9h + 31min, said);
    EXPECT_EQ(said, (core::lines{"Telemetry again, after 8 h 30 min of silence"}));
    EXPECT_FALSE(watch.health().silent);
    EXPECT_FALSE(watch.health().since);
}

TEST(Silence, CountsOnlyTimeConnected) {
    const auto t0 = fixtures::status_start;
    formats::silence_watch watch(90min);
    core::lines said;
    watch.tick(t0 + 100h, said);  // never connected: an unreachable engine is no silence
    watch.connected(t0);
    watch.tick(t0 + 1h, said);
    watch.disconnected();
    watch.tick(t0 + 5h, said);
    watch.connected(t0 + 5h);  // counted again from the new connection
    watch.tick(t0 + 6h + 29min, said);
    EXPECT_TRUE(said.empty());
    watch.tick(t0 + 6h + 30min, said);
    EXPECT_EQ(said, (core::lines{"No telemetry for 1 h 30 min with the engine connected (last telemetry none "
                                 "since start)"}));
    EXPECT_EQ(watch.health().since, t0 + 5h);
}

TEST(Silence, DurationsReadAtAGlance) {
    EXPECT_EQ(formats::duration_text(-3s), "0 s");
    EXPECT_EQ(formats::duration_text(59s), "59 s");
    EXPECT_EQ(formats::duration_text(45min + 10s), "45 min");
    EXPECT_EQ(formats::duration_text(6h), "6 h");
    EXPECT_EQ(formats::duration_text(26h + 5min), "26 h 5 min");
}

// ---- The fields, pinned

// Every field the status file can hold, with its JSON types over all the samples.
void collect_fields(const json& value, const std::string& path, std::map<std::string, std::set<std::string>>& out) {
    out[path].insert(value.type_name());
    if (value.is_object()) {
        for (const auto& [key, item] : value.items()) collect_fields(item, path + "/" + key, out);
    } else if (value.is_array()) {
        for (const auto& item : value) collect_fields(item, path + "/[]", out);
    }
}

// Programs read the status file by these names and types, and the schema's $id is
// how they tell one field set from another: a field added, renamed or retyped is a
// new schema, with a new $id in docs/status.schema.json and here, never one alone.
TEST(StatusJson, TheFieldSetGoesWithTheSchemaId) {
    std::map<std::string, std::set<std::string>> fields;
    for (const auto& [name, document] : parsed_samples()) collect_fields(document, "", fields);
    std::string listed;
    for (const auto& [path, types] : fields) {
        listed += path.empty() ? "/" : path;
        for (const auto& type : types) listed += " " + type;
        listed += "\n";
    }
    EXPECT_EQ(listed, R"(/ object
/clock_synchronised boolean
/counts object
/counts/frames number
/counts/frames_waiting_to_share null number
/counts/history_rows_waiting number
/counts/short_frames_skipped number
/counts/telemetry_frames number
/engine null object
/engine/reason null string
/engine/since null string
/engine/state string
/influx null object
/influx/kept_aside number
/influx/last_accepted string
/influx/last_refused string
/influx/refusal string
/influx/waiting number
/last_frame null string
/last_telemetry null string
/mqtt null object
/mqtt/kept_aside number
/mqtt/last_accepted string
/mqtt/last_refused null
/mqtt/refusal null
/mqtt/waiting number
/out_of_normal array
/out_of_normal/[] object
/out_of_normal/[]/generic_name string
/out_of_normal/[]/level string
/out_of_normal/[]/line number
/out_of_normal/[]/name string
/out_of_normal/[]/value string
/process_id number
/satellites array
/satellites/[] object
/satellites/[]/frames number
/satellites/[]/last_error null string
/satellites/[]/last_frame null string
/satellites/[]/name string
/satellites/[]/norad number
/satellites/[]/out_of_normal array
/satellites/[]/out_of_normal/[] object
/satellites/[]/out_of_normal/[]/generic_name string
/satellites/[]/out_of_normal/[]/level string
/satellites/[]/out_of_normal/[]/line number
/satellites/[]/out_of_normal/[]/name string
/satellites/[]/out_of_normal/[]/value string
/satellites/[]/unreadable number
/sharing null object
/sharing/kept_aside number
/sharing/last_accepted string
/sharing/last_refused string
/sharing/refusal string
/sharing/waiting number
/silence null object
/silence/after_hours number
/silence/silent boolean
/silence/since null string
/source object
/source/address string
/source/files array
/source/files/[] string
/source/kind string
/started string
/stations array null
/stations/[] object
/stations/[]/frames number
/stations/[]/frames_24h number
/stations/[]/last_frame null string
/stations/[]/last_heard null string
/stations/[]/name string
/stations/[]/only_heard number
/stations/[]/state string
/stopped null string
/version string
/written string
)");
    std::ifstream schema_file(DECODER_SOURCE_DIR "/docs/status.schema.json");
    ASSERT_TRUE(schema_file) << "docs/status.schema.json";
    const auto schema = json::parse(schema_file);
    EXPECT_EQ(schema["$id"], "https://example.invalid/telemetry-decoder/status-v5.schema.json");
}

}  // namespace
