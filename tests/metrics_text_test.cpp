#include "formats/metrics_text.hpp"
#include "support/fixtures.hpp"
#include "support/status_samples.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <vector>

namespace {

using namespace std::chrono_literals;

struct family {
    std::string type;
    int helps = 0;
    int types = 0;
    std::map<std::string, std::string> samples;  // name with labels -> value
};

// Reads the text as Prometheus would, failing the test where its rules are broken:
// HELP and TYPE once each, before the family's samples, which stand together.
std::map<std::string, family> families_of(const std::string& text) {
    std::map<std::string, family> seen;
    std::string current;
    std::set<std::string> closed;
    std::istringstream in(text);
    EXPECT_TRUE(!text.empty() && text.back() == '\n');
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("# HELP ", 0) == 0 || line.rfind("# TYPE ", 0) == 0) {
            std::istringstream words(line.substr(7));
            std::string name;
            std::string rest;
            words >> name >> rest;
            if (name != current) {
                if (!current.empty()) closed.insert(current);
                EXPECT_FALSE(closed.count(name)) << name << " comes back after another family";
                current = name;
            }
            if (line[2] == 'H') {
                ++seen[name].helps;
                EXPECT_FALSE(rest.empty()) << name << " has no help";
                EXPECT_EQ(seen[name].types, 0) << name << ": HELP after TYPE";
            } else {
                ++seen[name].types;
                seen[name].type = rest;
            }
            continue;
        }
        const auto space = line.rfind(' ');
        EXPECT_NE(space, std::string::npos) << line;
        if (space == std::string::npos) continue;
        const std::string series = line.substr(0, space);
        const std::string name = series.substr(0, series.find('{'));
        EXPECT_EQ(name, current) << line << " stands outside its family";
        EXPECT_TRUE(seen[name].samples.emplace(series, line.substr(space + 1)).second) << "twice: " << series;
    }
    for (const auto& [name, facts] : seen) {
        EXPECT_EQ(facts.helps, 1) << name;
        EXPECT_EQ(facts.types, 1) << name;
        const bool total = name.size() > 6 && name.substr(name.size() - 6) == "_total";
        EXPECT_EQ(facts.type == "counter", total) << name << " is a " << facts.type;
    }
    return seen;
}

std::string sample(const std::map<std::string, family>& families, const std::string& series) {
    const auto name = series.substr(0, series.find('{'));
    const auto found = families.find(name);
    if (found == families.end()) return "(no family " + name + ")";
    const auto value = found->second.samples.find(series);
    return value == found->second.samples.end() ? "(none)" : value->second;
}

std::optional<formats::block_bytes> block_of(const fixtures::bytes& data) {
    formats::block_bytes block{};
    std::copy(data.begin(), data.end(), block.begin());
    return block;
}

TEST(MetricsText, BeforeAnyFrameTheAgesAndValuesHaveNoSample) {
    const auto families = families_of(formats::metrics_text(fixtures::started_health(), {}));
    EXPECT_EQ(sample(families, "qx7t_frames_total"), "0");
    EXPECT_EQ(sample(families, "qx7t_telemetry_frames_total"), "0");
    EXPECT_EQ(sample(families, "qx7t_engine_connected"), "0");
    EXPECT_EQ(sample(families, "qx7t_output_waiting{output=\"history\"}"), "0");
    EXPECT_EQ(sample(families, "qx7t_values_in_alarm"), "0");
    EXPECT_EQ(sample(families, "qx7t_up"), "1");
    for (const char* empty : {"qx7t_last_frame_timestamp_seconds", "qx7t_last_telemetry_timestamp_seconds",
                              "qx7t_voltage_volts", "qx7t_current_amperes", "qx7t_temperature_celsius",
                              "qx7t_status_bit", "qx7t_seconds", "qx7t_time_timestamp_seconds", "qx7t_sequence",
                              "qx7t_number", "qx7t_value_in_alarm", "qx7t_output_last_success_timestamp_seconds"}) {
        ASSERT_TRUE(families.count(empty)) << empty;
        EXPECT_TRUE(families.at(empty).samples.empty()) << empty;
    }
    EXPECT_EQ(families.at("qx7t_output_waiting").samples.size(), 1U) << "no sharing, no share sample";
}

TEST(MetricsText, ConnectedStationCountsTimesWaitingAndAlarms) {
    auto facts = fixtures::status_samples()[2].second.first;
    facts.last_frame = fixtures::status_start + 2500ms;
    const auto families = families_of(formats::metrics_text(facts, {}));
    EXPECT_EQ(sample(families, "qx7t_frames_total"), "1234");
    EXPECT_EQ(sample(families, "qx7t_telemetry_frames_total"), "1000");
    EXPECT_EQ(sample(families, "qx7t_short_frames_total"), "3");
    // Times, not ages: what a file left behind says stays true. 2026-12-15 06:00:02.623 UTC.
    EXPECT_EQ(sample(families, "qx7t_last_frame_timestamp_seconds"), "1797314402.623");
    EXPECT_EQ(sample(families, "qx7t_last_telemetry_timestamp_seconds"), "1797314580.123");
    EXPECT_FALSE(families.count("qx7t_seconds_since_last_frame"));
    EXPECT_FALSE(families.count("qx7t_seconds_since_last_telemetry"));
    EXPECT_EQ(sample(families, "qx7t_up"), "1");
    EXPECT_EQ(sample(families, "qx7t_engine_connected"), "1");
    EXPECT_EQ(sample(families, "qx7t_output_waiting{output=\"history\"}"), "12");
    EXPECT_EQ(sample(families, "qx7t_output_waiting{output=\"share\"}"), "7");
    // 2026-12-15 06:03:00.123 UTC.
    EXPECT_EQ(sample(families, "qx7t_output_last_success_timestamp_seconds{output=\"share\"}"), "1797314580.123");
    // Every forwarding output the same way: InfluxDB and MQTT beside sharing.
    EXPECT_EQ(sample(families, "qx7t_output_waiting{output=\"influx\"}"), "2");
    EXPECT_EQ(sample(families, "qx7t_output_waiting{output=\"mqtt\"}"), "1");
    EXPECT_EQ(sample(families, "qx7t_output_last_success_timestamp_seconds{output=\"mqtt\"}"), "1797314580.123");
    // One alarm, one warning: the warning is no alarm.
    EXPECT_EQ(sample(families, "qx7t_values_in_alarm"), "1");
    EXPECT_EQ(families.at("qx7t_value_in_alarm").samples,
              (std::map<std::string, std::string>{
                  {"qx7t_value_in_alarm{key=\"voltage_1\",name=\"Battery \\\"A\\\" \xC3\xA9\"}", "1"}}));
}

// The stop's last write: no collector serving the file afterwards takes the decoder
// for running, or its engine for connected.
TEST(MetricsText, AStopSaysTheDecoderIsDownAndItsEngineGone) {
    const auto samples = fixtures::status_samples();
    const auto named =
        std::find_if(samples.begin(), samples.end(), [](const auto& s) { return s.first.starts_with("stopped"); });
    ASSERT_NE(named, samples.end());
    ASSERT_EQ(named->second.first.engine.state, formats::engine_state::connected) << "as it was until the stop";
    const auto families = families_of(formats::metrics_text(named->second.first, {}));
    EXPECT_EQ(sample(families, "qx7t_up"), "0");
    EXPECT_EQ(sample(families, "qx7t_engine_connected"), "0");
    EXPECT_EQ(sample(families, "qx7t_last_telemetry_timestamp_seconds"), "1797314580.123") << "still when it came";
}

TEST(MetricsText, AReplayHasNoEngine) {
    const auto samples = fixtures::status_samples();
    const auto named = std::find_if(samples.begin(), samples.end(), [](const auto& s) { return s.first == "replay"; });
    ASSERT_NE(named, samples.end());
    const auto& replay = named->second;
    const auto families = families_of(formats::metrics_text(replay.first, {}));
    EXPECT_TRUE(families.at("qx7t_engine_connected").samples.empty());
    EXPECT_EQ(sample(families, "qx7t_last_frame_timestamp_seconds"), "1797314400.123");
}

TEST(MetricsText, ACollectorCountsEachStationAndItsState) {
    const auto samples = fixtures::status_samples();
    const auto named =
        std::find_if(samples.begin(), samples.end(), [](const auto& s) { return s.first == "collector"; });
    ASSERT_NE(named, samples.end());
    auto team = named->second.first;
    team.stations[0].name = "dl\\1\"abc\"";
    const auto families = families_of(formats::metrics_text(team, {}));
    const std::string first = "{station=\"dl\\\\1\\\"abc\\\"\"}";
    EXPECT_EQ(sample(families, "qx7t_station_frames_total" + first), "40");
    EXPECT_EQ(sample(families, "qx7t_station_frames_24h" + first), "12");
    EXPECT_EQ(sample(families, "qx7t_station_only_heard_total" + first), "3");
    EXPECT_EQ(sample(families, "qx7t_station_online" + first), "1");
    EXPECT_EQ(sample(families, "qx7t_station_last_heard_timestamp_seconds" + first), "1797321600.123");
    EXPECT_EQ(sample(families, "qx7t_station_online{station=\"n0call\"}"), "0");
    EXPECT_EQ(sample(families, "qx7t_station_last_heard_timestamp_seconds{station=\"n0call\"}"), "1797318000.123");
    EXPECT_EQ(sample(families, "qx7t_station_online{station=\"w1aw\"}"), "(none)") << "unknown is neither";
    EXPECT_EQ(sample(families, "qx7t_station_last_heard_timestamp_seconds{station=\"w1aw\"}"), "(none)");
    EXPECT_EQ(sample(families, "qx7t_station_only_heard_total{station=\"w1aw\"}"), "7");
    // A station's own decoder has no team.
    const auto own = families_of(formats::metrics_text(fixtures::started_health(), {}));
    EXPECT_FALSE(own.count("qx7t_station_frames_total"));
    EXPECT_FALSE(own.count("qx7t_station_online"));
}

// Each unit a family of its own, in base units: volts, amperes (the block's mA),
// degrees Celsius, seconds; status bits 0 or 1. A family never mixes units.
TEST(MetricsText, TheNewestValuesAreGaugesAFamilyAUnitInBaseUnits) {
    const auto families =
        families_of(formats::metrics_text(fixtures::started_health(), block_of(fixtures::sample_block())));
    EXPECT_FALSE(families.count("qx7t_value"));
    struct expected_t {
        const char* family;
        const char* key;
        const char* value;
    };
    const expected_t expected[] = {
        {"qx7t_voltage_volts", "voltage_1", "3.3"},
        {"qx7t_voltage_volts", "voltage_4", "-0.001"},
        {"qx7t_voltage_volts", "voltage_5", "65.535"},
        {"qx7t_current_amperes", "current_1", "32.768"},
        {"qx7t_current_amperes", "current_4", "-32.768"},
        {"qx7t_temperature_celsius", "temperature_4", "-32768"},
        {"qx7t_temperature_celsius", "temperature_5", "-1"},
        {"qx7t_sequence", "counter", "305419896"},
        {"qx7t_time_timestamp_seconds", "time_1", "2147483648"},
        {"qx7t_time_timestamp_seconds", "time_2", "4294967295"},
        {"qx7t_seconds", "seconds", "86400"},
        {"qx7t_status_bit", "status_bit_0", "1"},
        {"qx7t_status_bit", "status_bit_1", "0"},
        {"qx7t_status_bit", "status_bit_24", "1"},
    };
    for (const auto& [family, key, value] : expected) {
        EXPECT_EQ(sample(families, std::string(family) + "{key=\"" + key + "\"}"), value) << key;
    }
    // Every value once, in the family its key names, and nothing else in those families.
    std::set<std::string> value_families;
    for (std::size_t line = 0; line < core::report_lines; ++line) {
        const std::string key(core::value_key(line));
        const std::string family(formats::value_family_of(key));
        ASSERT_FALSE(family.empty()) << key;
        EXPECT_NE(sample(families, family + "{key=\"" + key + "\"}"), "(none)") << key;
        value_families.insert(family);
    }
    std::size_t values = 0;
    for (const auto& name : value_families) values += families.at(name).samples.size();
    EXPECT_EQ(values, core::report_lines);
    // The unit in the name, as Prometheus' naming asks.
    for (const auto& [name, suffix] : {std::pair{"qx7t_voltage_volts", "_volts"},
                                       {"qx7t_current_amperes", "_amperes"},
                                       {"qx7t_temperature_celsius", "_celsius"},
                                       {"qx7t_seconds", "_seconds"}}) {
        EXPECT_TRUE(std::string_view(name).ends_with(suffix));
        EXPECT_EQ(families.at(name).type, "gauge") << name;
    }
}

TEST(MetricsText, LabelValuesAreEscapedAsPrometheusReadsThem) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"Battery", "Battery"},
        {"say \"hi\"", "say \\\"hi\\\""},
        {"C:\\temp", "C:\\\\temp"},
        {"two\nlines", "two\\nlines"},
        {"\\\"\n", "\\\\\\\"\\n"},
        {"caf\xC3\xA9 {a=b}, 'x'", "caf\xC3\xA9 {a=b}, 'x'"},
        {"", ""},
    };
    for (const auto& [raw, escaped] : cases) EXPECT_EQ(formats::escaped_label(raw), escaped) << raw;
}

}  // namespace
