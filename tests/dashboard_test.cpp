// The Grafana dashboard in docs/grafana against the points the decoder writes: every
// query reads fields and tags that exist, every value is shown somewhere, and the
// example channels file's names and limits are the ones it shows.

#include "core/report.hpp"
#include "formats/channels.hpp"
#include "formats/metrics_text.hpp"
#include "support/channels_example.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#ifndef DECODER_SOURCE_DIR
#error "DECODER_SOURCE_DIR must name the source folder, where the documents are"
#endif

namespace {

using json = nlohmann::json;

json dashboard() {
    std::ifstream in(std::filesystem::path(DECODER_SOURCE_DIR) / "docs/grafana/qx7t-dashboard.json");
    if (!in) ADD_FAILURE() << "cannot read the dashboard";
    return json::parse(in, nullptr, false);
}

// Every panel with its queries, rows' own panels included.
void collect(const json& panels, std::vector<json>& out) {
    for (const auto& panel : panels) {
        out.push_back(panel);
        if (panel.contains("panels")) collect(panel["panels"], out);
    }
}

// The double-quoted names in an InfluxQL query, each with the word before it ("AS"
// for an alias, "FROM" for the measurement).
std::vector<std::pair<std::string, std::string>> quoted_names(const std::string& query) {
    std::vector<std::pair<std::string, std::string>> names;
    for (std::size_t at = query.find('"'); at != std::string::npos; at = query.find('"', at + 1)) {
        const auto end = query.find('"', at + 1);
        if (end == std::string::npos) break;
        auto before_end = query.find_last_not_of(" (", at == 0 ? 0 : at - 1);
        auto before_start = query.find_last_of(" (", before_end);
        before_start = before_start == std::string::npos ? 0 : before_start + 1;
        const auto before = before_end == std::string::npos ? std::string() : query.substr(before_start, before_end - before_start + 1);
        names.emplace_back(before, query.substr(at + 1, end - at - 1));
        at = end;
    }
    return names;
}

const std::set<std::string> tags{"satellite", "station", "decoder", "source"};

std::map<std::string, std::size_t> value_lines() {
    std::map<std::string, std::size_t> keys;
    for (std::size_t line = 0; line < core::report_lines; ++line) keys.emplace(core::value_key(line), line);
    return keys;
}

TEST(GrafanaDashboard, EveryQueryReadsTheFieldsAndTagsThePointsHave) {
    const auto board = dashboard();
    ASSERT_FALSE(board.is_discarded());
    const auto keys = value_lines();
    const auto example = formats::parse_channels(fixtures::channels_example);
    ASSERT_FALSE(example.error);
    std::vector<json> panels;
    collect(board["panels"], panels);
    std::set<std::string> shown;
    std::size_t queries = 0;
    for (const auto& panel : panels) {
        if (!panel.contains("targets")) continue;
        for (const auto& target : panel["targets"]) {
            ++queries;
            EXPECT_EQ(target["datasource"]["uid"], "${DS_INFLUXDB}");
            const std::string query = target["query"];
            std::string field;  // the one an alias names
            for (const auto& [before, name] : quoted_names(query)) {
                if (before == "FROM") {
                    EXPECT_EQ(name, "$measurement") << query;
                } else if (before == "AS") {
                    // The value's name as the example channels file gives it.
                    ASSERT_TRUE(keys.contains(field)) << query;
                    EXPECT_EQ(name, formats::display_name(example.table, keys.at(field) + 1)) << query;
                } else if (tags.contains(name)) {
                    std::string filter = '"' + name;
                    filter.append("\" =~ /^$").append(name).append("$/");
                    EXPECT_NE(query.find(filter), std::string::npos) << query;
                } else {
                    EXPECT_TRUE(keys.contains(name)) << name << " in " << query;
                    field = name;
                    shown.insert(name);
                }
            }
        }
    }
    EXPECT_GE(queries, 5U);
    EXPECT_EQ(shown.size(), core::report_lines) << "every value in some panel";
    // The measurement is the decoder's unless --share names the satellite, and the
    // station is a tag of every point.
    std::map<std::string, json> variables;
    for (const auto& variable : board["templating"]["list"]) variables[variable["name"]] = variable;
    EXPECT_EQ(variables["measurement"]["query"], "qx7t");
    EXPECT_EQ(variables["station"]["query"], R"(SHOW TAG VALUES FROM "$measurement" WITH KEY = "station")");
    EXPECT_EQ(board["__inputs"][0]["name"], "DS_INFLUXDB");
    EXPECT_EQ(board["__inputs"][0]["pluginId"], "influxdb");
}

TEST(GrafanaDashboard, ThresholdsAreTheExampleChannelsLimits) {
    const auto board = dashboard();
    ASSERT_FALSE(board.is_discarded());
    const auto example = formats::parse_channels(fixtures::channels_example);
    ASSERT_FALSE(example.error);
    std::vector<json> panels;
    collect(board["panels"], panels);
    std::size_t checked = 0;
    for (std::size_t line = 0; line < core::numeric_values; ++line) {
        const auto& bounds = example.table.lines.at(line).bounds;
        if (!bounds.warn_low && !bounds.warn_high && !bounds.alarm_low && !bounds.alarm_high) continue;
        const auto name = formats::display_name(example.table, line + 1);
        std::vector<double> steps;
        for (const auto& panel : panels) {
            if (!panel.contains("fieldConfig")) continue;
            for (const auto& override : panel["fieldConfig"]["overrides"]) {
                if (override["matcher"]["options"] != name) continue;
                for (const auto& property : override["properties"]) {
                    if (property["id"] != "thresholds") continue;
                    for (const auto& step : property["value"]["steps"])
                        if (!step["value"].is_null()) steps.push_back(step["value"]);
                }
            }
        }
        std::vector<double> limits;
        for (const auto& limit : {bounds.alarm_low, bounds.warn_low, bounds.warn_high, bounds.alarm_high})
            if (limit) limits.push_back(*limit);
        EXPECT_EQ(steps, limits) << name;
        ++checked;
    }
    EXPECT_GE(checked, 1U);
}

// A series' name as Grafana's InfluxDB (InfluxQL) backend gives it, for a column of
// a query's answer: without an alias "MEASUREMENT.COLUMN" (and the tags grouped by),
// with one the alias, its $col (or [[col]]) the column, $m or $measurement the
// measurement, $tag_NAME a tag's value. Overrides match this name.
std::string series_name(const json& target, const std::string& measurement, const std::string& column) {
    const std::string alias = target.value("alias", "");
    if (alias.empty()) return measurement + "." + column;
    std::string name;
    for (std::size_t at = 0; at < alias.size();) {
        const bool bracketed = alias.compare(at, 2, "[[") == 0;
        if (alias[at] != '$' && !bracketed) {
            name += alias[at++];
            continue;
        }
        const auto start = at + (bracketed ? 2 : 1);
        auto end = start;
        while (end < alias.size() && (std::isalnum(static_cast<unsigned char>(alias[end])) != 0 || alias[end] == '_'))
            ++end;
        const std::string word = alias.substr(start, end - start);
        if (bracketed && alias.compare(end, 2, "]]") == 0) end += 2;
        if (word == "col") {
            name += column;
        } else if (word == "m" || word == "measurement") {
            name += measurement;
        } else {
            name += alias.substr(at, end - at);  // a tag this test's queries do not group by
        }
        at = end;
    }
    return name;
}

// The columns InfluxDB answers a query with: its AS names, each with the field it reads.
std::vector<std::pair<std::string, std::string>> columns(const std::string& query) {
    std::vector<std::pair<std::string, std::string>> found;
    std::string field;
    for (const auto& [before, name] : quoted_names(query)) {
        if (before == "AS") {
            found.emplace_back(name, field);
        } else if (before != "FROM" && !tags.contains(name)) {
            field = name;
        }
    }
    return found;
}

// Each override names a series its panel draws, as Grafana names them: the limit lines
// of the Voltages panel and every legend without the measurement.
TEST(GrafanaDashboard, EveryOverrideMatchesASeriesNameAsGrafanaGivesIt) {
    const auto board = dashboard();
    ASSERT_FALSE(board.is_discarded());
    std::vector<json> panels;
    collect(board["panels"], panels);
    std::size_t overrides = 0;
    for (const auto& panel : panels) {
        if (!panel.contains("targets")) continue;
        SCOPED_TRACE(panel["title"].get<std::string>());
        std::set<std::string> names;
        for (const auto& target : panel["targets"]) {
            EXPECT_FALSE(target.value("alias", "").empty()) << "no alias: the series would be named qx7t.COLUMN";
            for (const auto& [column, field] : columns(target["query"])) {
                const auto name = series_name(target, "qx7t", column);
                EXPECT_EQ(name, column) << "the legend names the value alone";
                EXPECT_TRUE(names.insert(name).second) << "two series named " << name;
            }
        }
        if (!panel.contains("fieldConfig")) continue;
        for (const auto& override : panel["fieldConfig"]["overrides"]) {
            if (override["matcher"]["id"] != "byName") continue;
            ++overrides;
            EXPECT_TRUE(names.contains(override["matcher"]["options"].get<std::string>()))
                << override["matcher"]["options"] << " matches no series";
        }
    }
    EXPECT_GE(overrides, 1U);
}

// One panel, one axis, one unit: values of different units (a count and seconds) on one
// axis would flatten the small ones to a line at 0.
TEST(GrafanaDashboard, EachPanelDrawsValuesOfOneUnitUnderItsUnit) {
    const auto board = dashboard();
    ASSERT_FALSE(board.is_discarded());
    // Grafana's unit for each kind of value, as InfluxDB holds them (the report's units).
    const std::map<std::string, std::string> unit_of{
        {"qx7t_voltage_volts", "volt"},
        {"qx7t_current_amperes", "mamp"},
        {"qx7t_temperature_celsius", "celsius"},
        {"qx7t_seconds", "s"},
        {"qx7t_time_timestamp_seconds", "dateTimeAsIso"},
        {"qx7t_sequence", "none"},
        {"qx7t_number", "none"},
    };
    std::vector<json> panels;
    collect(board["panels"], panels);
    for (const auto& panel : panels) {
        if (!panel.contains("targets")) continue;
        SCOPED_TRACE(panel["title"].get<std::string>());
        std::set<std::string> kinds;
        for (const auto& target : panel["targets"]) {
            for (const auto& [column, field] : columns(target["query"])) {
                kinds.insert(std::string(formats::value_family_of(field)));
            }
        }
        ASSERT_EQ(kinds.size(), 1U) << testing::PrintToString(kinds);
        const auto& kind = *kinds.begin();
        if (kind == "qx7t_status_bit") {
            EXPECT_EQ(panel["type"], "state-timeline");
            continue;
        }
        ASSERT_TRUE(unit_of.contains(kind)) << kind;
        EXPECT_EQ(panel["fieldConfig"]["defaults"].value("unit", ""), unit_of.at(kind));
    }
}

}  // namespace
