#include "formats/limits.hpp"
#include "support/fixtures.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using fixtures::bytes;
using formats::level;

core::block block_of(const bytes& data) { return core::block(data.data(), core::block_size); }

// The sample block with voltage 1 (report line 1) set to `millivolts`.
bytes with_voltage_1(std::uint16_t millivolts) {
    bytes data = fixtures::sample_block();
    data[0] = static_cast<std::uint8_t>(millivolts & 0xFFU);
    data[1] = static_cast<std::uint8_t>(millivolts >> 8U);
    return data;
}

// Status bit 0 (report line 27) is the top bit of byte 30.
bytes with_status_bit_0(bool set) {
    bytes data = fixtures::sample_block();
    data[30] = static_cast<std::uint8_t>(set ? data[30] | 0x80U : data[30] & 0x7FU);
    return data;
}

formats::channels battery_channels() {
    formats::channels table;
    table.lines[0].name = "Battery";
    table.lines[0].bounds = {7.0, 8.4, 6.6, 8.6};
    table.lines[26].name = "Deployed";
    table.lines[26].normal = true;
    return table;
}

TEST(Limits, LevelsAreInclusiveAtEachLimit) {
    const formats::limits bounds{7.0, 8.4, 6.6, 8.6};
    const struct {
        double value;
        level expected;
    } cases[] = {
        {6.5, level::alarm},  {6.6, level::warning},  {6.9, level::warning}, {7.0, level::normal},
        {8.4, level::normal}, {8.41, level::warning}, {8.6, level::warning}, {8.61, level::alarm},
    };
    for (const auto& c : cases) EXPECT_EQ(formats::level_of(bounds, c.value), c.expected) << c.value;
}

TEST(Limits, OnlyTheLimitsGivenApply) {
    EXPECT_EQ(formats::level_of({}, -1e9), level::normal);
    EXPECT_EQ(formats::level_of({std::nullopt, std::nullopt, std::nullopt, 60.0}, 61), level::alarm);
    EXPECT_EQ(formats::level_of({std::nullopt, std::nullopt, std::nullopt, 60.0}, -300), level::normal);
    // An alarm limit alone inside a value's range, without warning limits around it.
    EXPECT_EQ(formats::level_of({std::nullopt, 40.0, std::nullopt, std::nullopt}, 50), level::warning);
}

TEST(Limits, ValuesAreComparedInTheirReportUnit) {
    const auto table = battery_channels();
    // Volts, not the millivolts of the block.
    EXPECT_EQ(formats::line_level(table, block_of(with_voltage_1(7000)), 1), level::normal);
    EXPECT_EQ(formats::line_level(table, block_of(with_voltage_1(6999)), 1), level::warning);
    EXPECT_EQ(formats::line_level(table, block_of(with_voltage_1(8601)), 1), level::alarm);
    // A signed temperature: -20 Deg. C in the sample.
    formats::channels cold;
    cold.lines[12].bounds.alarm_low = -15;
    EXPECT_EQ(formats::line_level(cold, block_of(fixtures::sample_block()), 13), level::alarm);
}

TEST(Limits, StatusBitsAreInAlarmOutsideTheirNormalState) {
    const auto table = battery_channels();
    EXPECT_EQ(formats::line_level(table, block_of(with_status_bit_0(true)), 27), level::normal);
    EXPECT_EQ(formats::line_level(table, block_of(with_status_bit_0(false)), 27), level::alarm);
    // No normal state given: never flagged.
    EXPECT_EQ(formats::line_level(table, block_of(with_status_bit_0(false)), 28), level::normal);
}

TEST(Limits, OutOfNormalListsWarningsAndAlarmsInReportOrder) {
    auto data = with_voltage_1(6900);
    data[30] &= 0x7FU;
    const auto found = formats::out_of_normal(battery_channels(), block_of(data));
    ASSERT_EQ(found.size(), 2U);
    EXPECT_EQ(found[0].line, 1U);
    EXPECT_EQ(found[0].at, level::warning);
    EXPECT_EQ(found[0].value, "6.9 V");
    EXPECT_EQ(found[1].line, 27U);
    EXPECT_EQ(found[1].at, level::alarm);
    EXPECT_EQ(found[1].value, "NO");
}

TEST(AlarmCrossings, ABurstSwingingInAndOutGivesOneLinePerCrossing) {
    const auto table = battery_channels();
    formats::alarm_crossings crossings;
    core::lines said;
    const std::uint16_t burst[] = {
        7500,              // normal
        6500, 6400, 6500,  // into the alarm range, three frames there
        6800,              // out, into warning
        6800, 8700,        // in again, above
        8700, 8700, 7500,  // out
        7500, 7500,
    };
    for (const auto millivolts : burst) crossings.update(table, block_of(with_voltage_1(millivolts)), said);
    EXPECT_EQ(said, (core::lines{
                        "Alarm: Battery 6.5 V (line 1, voltage 1 (V))",
                        "Alarm over: Battery 6.8 V (line 1, voltage 1 (V))",
                        "Alarm: Battery 8.7 V (line 1, voltage 1 (V))",
                        "Alarm over: Battery 7.5 V (line 1, voltage 1 (V))",
                    }));
}

TEST(AlarmCrossings, EachValueCrossesOnItsOwn) {
    auto table = battery_channels();
    table.lines[26].name.clear();  // unnamed: the generic name alone
    formats::alarm_crossings crossings;
    core::lines said;
    // Starting in alarm is a crossing too: nothing was said before.
    auto both = with_voltage_1(6000);
    both[30] &= 0x7FU;
    crossings.update(table, block_of(both), said);
    crossings.update(table, block_of(both), said);
    auto bit_back = with_voltage_1(6000);
    bit_back[30] |= 0x80U;
    crossings.update(table, block_of(bit_back), said);
    EXPECT_EQ(said, (core::lines{
                        "Alarm: Battery 6.0 V (line 1, voltage 1 (V))",
                        "Alarm: status bit 0 NO (line 27)",
                        "Alarm over: status bit 0 YES (line 27)",
                    }));
}

// Every report line crosses into alarm and out again on its own, with the report's
// own text for its value: a loop that stops one line short leaves the last silent.
TEST(AlarmCrossings, EveryLineCrossesWithItsReportText) {
    const bytes data = fixtures::sample_block();
    std::string report;
    core::format_report(block_of(data), "\n", report);
    std::vector<std::string> report_lines;
    for (std::size_t start = 0, end = 0; (end = report.find('\n', start)) != std::string::npos; start = end + 1)
        report_lines.push_back(report.substr(start, end - start));
    ASSERT_EQ(report_lines.size(), core::report_lines);

    for (std::size_t line = 1; line <= core::report_lines; ++line) {
        SCOPED_TRACE(line);
        formats::channels table;
        if (line <= core::numeric_values) {
            const double value = core::numeric_in_unit(line - 1, core::numeric_value(block_of(data), line - 1));
            table.lines[line - 1].bounds.alarm_high = value - 1;
        } else {
            table.lines[line - 1].normal = !core::status_value(block_of(data), line - 1 - core::numeric_values);
        }
        formats::alarm_crossings crossings;
        core::lines said;
        crossings.update(table, block_of(data), said);
        crossings.update(table, block_of(data), said);
        crossings.update(formats::channels{}, block_of(data), said);
        const std::string where = " (line " + std::to_string(line) + ")";
        const std::string value = report_lines[line - 1];
        EXPECT_EQ(said, (core::lines{"Alarm: " + formats::generic_name(line) + " " + value + where,
                                     "Alarm over: " + formats::generic_name(line) + " " + value + where}));
    }
}

TEST(FrameLine, ShowsTimeCounterAndWhatIsOutOfNormal) {
    const auto table = battery_channels();
    const core::received_time at{std::chrono::sys_days{std::chrono::year{2026} / 12 / 15} + std::chrono::hours{6}};
    EXPECT_EQ(formats::frame_line(table, block_of(with_voltage_1(7500)), at),
              "Telemetry 2026-12-15T06:00:00.000Z, counter 305419896");
    auto data = with_voltage_1(8500);
    data[30] &= 0x7FU;
    EXPECT_EQ(formats::frame_line(table, block_of(data), std::nullopt),
              "Telemetry (time unknown), counter 305419896; warning Battery 8.5 V (line 1, voltage 1 (V)); "
              "alarm Deployed NO (line 27, status bit 0)");
}

}  // namespace
