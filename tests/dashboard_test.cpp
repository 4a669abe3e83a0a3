// The Grafana dashboard in docs/grafana against the points the decoder writes: every
// query reads fields and tags that exist, every value is shown somewhere, and the
// example channels file's names and limits are the ones it shows.

#include "core/report.hpp"
#include "formats/channels.hpp"
#include "support/channels_example.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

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

}  // namespace
