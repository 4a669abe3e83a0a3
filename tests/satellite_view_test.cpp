/*
 * Builds decoded frames by hand and follows them through a satellite's kept values, its plotted
 * series, its section of the page and its metrics lines. Frames from frame_of and lumen go either
 * to a satellite_part, whose state page_with renders, or to keep_values, whose result is looked up
 * directly or handed to metrics_text. The page tests cut the HTML down with section_of and text_at
 * and compare exact markup, so a changed class name or attribute order in the page fails here.
 * Times are offsets from t0, and page_with puts the page's clock ten minutes after it.
 */
#include "formats/fields.hpp"
#include "formats/metrics_text.hpp"
#include "formats/page.hpp"
#include "formats/satellite_view.hpp"
#include "support/fixtures.hpp"
#include "support/page_text.hpp"
#include "support/sha256.hpp"
#include "support/status_samples.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using core::value_kind;

// One value for frame_of, filled by position: the tests' braces rely on this member order and
// leave off the tail they don't need. Text and number are independent here, so a test has to give
// both in agreement, as in "3.7" with 3.7.
struct given_value {
    std::string_view name;
    value_kind kind = value_kind::number;
    std::string_view text;  // as the description's reader writes it
    double number = 0;
    bool flag = false;
    std::string_view unit = {};
    bool present = true;
};

// A frame as a description reads it: a value's kind, number and text together.
core::decoded frame_of(std::initializer_list<given_value> values, std::string_view error = {}) {
    core::decoded out;
    out.start("LUMEN-1");
    out.error = error;
    for (const auto& one : values) {
        auto& value = out.add(one.name, one.unit, one.kind);
        // A frame with an error has no present value, whatever the value itself asks for.
        value.present = one.present && error.empty();
        value.number = one.number;
        value.flag = one.flag;
        // The values share one string, so a value's text has to be appended after its add and
        // before its end_text. An absent value appends nothing, even where a text was given, as
        // lumen's "-217" is when current_present is false.
        if (value.present) out.texts += one.text;
        out.end_text(value);
    }
    return out;
}

// The usual four-value frame: a text with characters HTML must escape, a voltage with a unit, a
// current without one, and a flag. The caller gives the voltage twice, as number and as text.
// Turning current_present off keeps the current's place in the frame but makes it absent, which is
// how a gap in a plot is made.
core::decoded lumen(double volts, bool heater, std::string_view volts_text, bool current_present = true) {
    return frame_of({
        {"src_callsign", value_kind::text, "LUM1<&>"},
        {"batt_voltage", value_kind::number, volts_text, volts, false, "V"},
        {"batt_current", value_kind::number, "-217", -217, false, {}, current_present},
        {"heater_on", value_kind::boolean, heater ? "true" : "false", 0, heater},
    });
}

// Names two of lumen's four values, so the tests also see values without settings. Below 3.5 V the
// battery is a warning and below 3.3 V an alarm, which makes 3.2 an alarm. The heater's normal
// state is off, so a frame with it on is out of normal.
formats::satellite lumen_settings() {
    formats::satellite settings;
    settings.name = "LUMEN-1";
    settings.norad = 99101;
    formats::satellite_field battery;
    battery.key = "batt_voltage";
    battery.name = "Battery";
    battery.unit = "V";
    battery.bounds.warn_low = 3.5;
    battery.bounds.alarm_low = 3.3;
    formats::satellite_field heater;
    heater.key = "heater_on";
    heater.name = "Heater";
    heater.normal = false;
    settings.fields = {battery, heater};
    return settings;
}

// Its time of day is 06:00:00.123, which is why a frame at t0 + 1min is expected on the page as
// 06:01:00.123Z and in the metrics as a timestamp ending in 460.123.
const core::received_time t0 = fixtures::status_start;

// The text of the element whose attribute is `mark` ("data-key=\"x\""), tags left out.
std::string text_at(const std::string& page, const std::string& mark, std::size_t from = 0) {
    // Callers end the mark with the tag's closing bracket. That picks the table cell, where
    // data-key is the last attribute, and passes over a plot's figure, where data-points follows
    // the same data-key.
    const std::size_t at = page.find(mark, from);
    if (at == std::string::npos) return "(none)";
    const std::size_t start = page.find('>', at) + 1;
    const std::size_t end = page.find("</", start);
    return page.substr(start, end - start);
}

// The part of the page from this satellite's section tag up to the next satellite's, or to the end
// of main for the last one. Without it a search could match another satellite's cells. An absent
// satellite gives an empty string.
std::string section_of(const std::string& page, std::string_view name) {
    const std::size_t at = page.find("<section class=\"satellite\" data-satellite=\"" + std::string(name) + "\"");
    if (at == std::string::npos) return {};
    const std::size_t next = page.find("<section class=\"satellite\"", at + 1);
    return page.substr(at, (next == std::string::npos ? page.find("</main>", at) : next) - at);
}

// ---- What is kept of a frame

TEST(SatelliteView, KeepsEveryValueBeyondItsFrame) {
    // Not const, because the test overwrites the frame below to prove that the kept values hold
    // their own copies and don't point into its text.
    auto frame = lumen(3.7, true, "3.7");
    std::vector<formats::kept_value> kept;
    formats::keep_values(frame, kept);
    frame.start("LUMEN-1");  // the reader's next frame
    frame.texts = "overwritten";
    ASSERT_EQ(kept.size(), 4U);
    EXPECT_EQ(kept[0].key, "src_callsign");
    EXPECT_EQ(kept[0].text, "LUM1<&>");
    EXPECT_EQ(kept[1].key, "batt_voltage");
    EXPECT_EQ(kept[1].unit, "V");
    EXPECT_EQ(kept[1].number, 3.7);
    EXPECT_EQ(kept[1].text, "3.7");
    EXPECT_TRUE(kept[3].flag);
    EXPECT_EQ(kept[3].kind, value_kind::boolean);
    // A shorter frame leaves nothing of the longer one.
    formats::keep_values(frame_of({{"mode", value_kind::number, "2", 2}}), kept);
    ASSERT_EQ(kept.size(), 1U);
    EXPECT_EQ(kept[0].key, "mode");
    // The result points into the vector itself, so it is good only until the vector is filled
    // again.
    EXPECT_EQ(formats::find_value(kept, "mode"), &kept[0]);
    EXPECT_EQ(formats::find_value(kept, "batt_voltage"), nullptr);
}

// The plotted keys are chosen from the settings and one frame together: a field counts only if the
// frame has it as a present number. When no field passes, the choice falls back to the frame's
// first twelve present numbers.
TEST(SatelliteView, PlotsTheNumbersTheFileNamesElseTheFirstTwelve) {
    struct row {
        std::vector<std::string> fields;  // the satellites file's
        std::vector<std::string> plotted;
    };
    // Fourteen numbers, one of them absent in this frame, with a text and a flag among them.
    const auto frame = frame_of({
        {"n1", value_kind::number, "1", 1},
        {"t", value_kind::text, "x"},
        {"n2", value_kind::number, "2", 2},
        {"b", value_kind::boolean, "true"},
        {"n3", value_kind::number, "3", 3},
        {"n4", value_kind::number, "4", 4},
        {"gone", value_kind::number, "", 0, false, {}, false},
        {"n5", value_kind::number, "5", 5},
        {"n6", value_kind::number, "6", 6},
        {"n7", value_kind::number, "7", 7},
        {"n8", value_kind::number, "8", 8},
        {"n9", value_kind::number, "9", 9},
        {"n10", value_kind::number, "10", 10},
        {"n11", value_kind::number, "11", 11},
        {"n12", value_kind::number, "12", 12},
        {"n13", value_kind::number, "13", 13},
    });
    // In the first row the absent "gone" stands between n4 and n5 and takes none of the twelve
    // places: if it did, n12 would drop out. As it is, n13 is the one left over.
    const std::vector<row> rows{
        {{}, {"n1", "n2", "n3", "n4", "n5", "n6", "n7", "n8", "n9", "n10", "n11", "n12"}},
        // In the frame's order, not the file's; a flag and a text are not plotted.
        {{"n13", "n2", "b", "t"}, {"n2", "n13"}},
        // Fields for no number at all: as if none were given.
        {{"b", "t", "gone", "unknown"}, {"n1", "n2", "n3", "n4", "n5", "n6", "n7", "n8", "n9", "n10", "n11", "n12"}},
    };
    for (const auto& [fields, plotted] : rows) {
        formats::satellite settings;
        // Filled by position with the key alone, so a new member placed ahead of the key in
        // satellite_field would change what this line sets.
        for (const auto& key : fields) settings.fields.push_back({key, {}, {}, {}, {}, std::nullopt});
        EXPECT_EQ(formats::plotted_keys(settings, frame), plotted) << ::testing::PrintToString(fields);
    }
}

TEST(SatelliteView, WindowKeepsTheDayInTimeOrderWithinItsBound) {
    // Two values to a frame and room for three frames. In value(row, column) the row counts from
    // the oldest frame, not from the first one added.
    formats::series_window window(2, 3);
    const double a[] = {1, 10};
    const double b[] = {2, 20};
    const double c[] = {3, std::numeric_limits<double>::quiet_NaN()};
    // Added newest first on purpose: the window has to sort by time, and the NaN, which marks a
    // missing value, has to move along with its frame.
    window.add(t0 + 2min, b);
    window.add(t0, a);
    window.add(t0 + 1min, c);
    ASSERT_EQ(window.size(), 3U);
    EXPECT_EQ(window.received(0), t0);
    EXPECT_EQ(window.value(0, 1), 10);
    EXPECT_EQ(window.received(1), t0 + 1min);
    EXPECT_EQ(window.value(1, 0), 3);
    EXPECT_TRUE(std::isnan(window.value(1, 1)));
    EXPECT_EQ(window.value(2, 1), 20);
    // Full: the oldest goes, each value with its own frame.
    window.add(t0 + 3min, a);
    // The frame of t0 went, leaving those of 1, 2 and 3 minutes. Row 2 is now the second adding of
    // a, whose first value is 1.
    ASSERT_EQ(window.size(), 3U);
    EXPECT_EQ(window.received(0), t0 + 1min);
    EXPECT_EQ(window.value(2, 0), 1);
    // A day on, the day before is gone.
    window.add(t0 + 25h, b);
    // The newest frame sets where the day begins. The latest of the others, at 3 minutes, is 24 h
    // 57 min older than this one, so all three go at once.
    ASSERT_EQ(window.size(), 1U);
    EXPECT_EQ(window.value(0, 1), 20);
    // Dated beyond the clock: left out and counted.
    window.set_now(t0 + 25h);
    // Before set_now the window had no clock to compare with and took t0 + 25h as it came. Now a
    // frame an hour ahead is refused, and it doesn't push out the one already held.
    window.add(t0 + 26h, a);
    EXPECT_EQ(window.size(), 1U);
    EXPECT_EQ(window.left_out(), 1U);
}

// Follows five frames through one part: unreadable, read, read without a time, read, unreadable.
// The counts and the last reception time take in the unreadable ones, while the newest values and
// their time stay with the last frame read.
TEST(SatelliteView, AnUnreadableFrameKeepsTheLastValuesReadAndSaysWhy) {
    const auto settings = lumen_settings();
    formats::satellite_part part(settings);
    EXPECT_EQ(part.frames(), 0U);
    part.take(frame_of({}, "magic: not the contents the description gives"), t0);
    EXPECT_FALSE(part.read_any());
    // The window's columns are the plotted keys, and those come from a frame that was read, so an
    // unreadable first frame leaves no window yet.
    EXPECT_FALSE(part.window().has_value());
    part.take(lumen(3.7, false, "3.7"), t0 + 1min);
    // A frame that is read clears the error of the one before it.
    EXPECT_TRUE(part.error().empty());
    part.take(lumen(3.6, false, "3.6", false), std::nullopt);  // no time: not plotted
    part.take(lumen(3.5, false, "3.5", false), t0 + 3min);
    part.take(frame_of({}, "too short"), t0 + 4min);
    EXPECT_EQ(part.frames(), 5U);
    EXPECT_EQ(part.unreadable(), 2U);
    EXPECT_EQ(part.error(), "too short");
    // Two times are kept apart: 4 minutes for the last frame heard, 3 minutes for the one whose
    // values are shown. The page needs the second to say how old its values are.
    EXPECT_EQ(part.last_received(), t0 + 4min);
    EXPECT_EQ(part.newest_received(), t0 + 3min);
    ASSERT_NE(formats::find_value(part.newest(), "batt_voltage"), nullptr);
    EXPECT_EQ(formats::find_value(part.newest(), "batt_voltage")->text, "3.5");
    // The battery alone: the file names it and the heater, which is a flag.
    EXPECT_EQ(part.plotted(), std::vector<std::string>{"batt_voltage"});
    // The points are those of minutes 1 and 3. The 3.6 V frame had no time and is counted but not
    // plotted, so row 1 holds 3.5.
    ASSERT_EQ(part.window()->size(), 2U);
    EXPECT_EQ(part.window()->value(1, 0), 3.5);
}

// ---- The page

std::string page_with(const std::vector<formats::satellite_part>& parts, bool qx7t = false) {
    // With qx7t off, the window stays empty and shown stays unset, which is a page that has had no
    // QX7T frame. With it on, one sample block at t0 goes into both, as the plots read the window
    // and the values read the shown frame.
    formats::frame_window window;
    std::optional<formats::shown_frame> shown;
    if (qx7t) {
        const auto block = fixtures::sample_block();
        window.add(t0, core::block(block.data(), block.size()));
        shown = formats::shown_frame{t0, {}};
        std::copy(block.begin(), block.end(), shown->block.begin());
    }
    std::string page;
    // The clock is ten minutes after t0, so frames dated in the first minutes after t0 fall within
    // the day and none of them lies in the future.
    formats::format_page(window, shown, formats::page_facts{"QX7T telemetry", nullptr, nullptr, t0 + 10min, parts},
                         page);
    return page;
}

TEST(SatellitePage, ShowsTheNewestValuesNamedInTheirUnitsAndJudged) {
    const auto settings = lumen_settings();
    std::vector<formats::satellite_part> parts;
    parts.emplace_back(settings);
    parts.back().take(lumen(3.2, true, "3.2"), t0 + 1min);
    const std::string page = section_of(page_with(parts), "LUMEN-1");
    ASSERT_FALSE(page.empty());
    EXPECT_NE(page.find("LUMEN-1<small>NORAD 99101</small>"), std::string::npos) << page;
    EXPECT_EQ(text_at(page, "data-key=\"src_callsign\">"), "LUM1&lt;&amp;&gt;");
    EXPECT_EQ(text_at(page, "data-key=\"batt_voltage\">"), "3.2 V");
    EXPECT_EQ(text_at(page, "data-key=\"batt_current\">"), "-217");
    EXPECT_EQ(text_at(page, "data-key=\"heater_on\">"), "true");
    // The operator's names, with the field's small beside them; levels by word.
    EXPECT_NE(page.find("Battery<small>batt_voltage</small><span class=\"level alarm\">"), std::string::npos) << page;
    // 3.2 is below the alarm limit of 3.3, and the heater is on where off is normal, so both cells
    // are marked. The current has no settings, so its cell carries no class at all, not even
    // "normal".
    EXPECT_NE(page.find("<td class=\"alarm\" data-key=\"batt_voltage\">"), std::string::npos) << page;
    EXPECT_NE(page.find("<td class=\"alarm\" data-key=\"heater_on\">"), std::string::npos) << page;
    EXPECT_NE(page.find("<td data-key=\"batt_current\">"), std::string::npos) << page;
    EXPECT_EQ(page.find("data-error"), std::string::npos);
    // The full stop right after "start" matters: it shows that no count of unreadable frames
    // follows when there are none.
    EXPECT_NE(page.find("1 frame since the start."), std::string::npos) << page;
}

TEST(SatellitePage, AnUnreadableFrameShowsItsErrorAndWhoseValuesAreShown) {
    const auto settings = lumen_settings();
    std::vector<formats::satellite_part> parts;
    parts.emplace_back(settings);
    parts.back().take(frame_of({}, "bad <magic>"), t0);
    std::string page = section_of(page_with(parts), "LUMEN-1");
    EXPECT_NE(page.find("<p class=\"unreadable\" data-error>Its description cannot read the newest frame: bad "
                        "&lt;magic&gt;</p>"),
              std::string::npos)
        << page;
    // This covers the plots as well as the table, since a series figure has a data-key too.
    EXPECT_EQ(page.find("data-key="), std::string::npos) << "values before any frame was read";

    parts.back().take(lumen(3.7, false, "3.7"), t0 + 1min);
    parts.back().take(frame_of({}, "too short"), t0 + 2min);
    page = section_of(page_with(parts), "LUMEN-1");
    EXPECT_NE(page.find("cannot read the newest frame: too short"), std::string::npos) << page;
    EXPECT_NE(page.find("those of the last frame it read, received <time datetime=\"2026-12-15T06:01:00.123Z\""),
              std::string::npos)
        << page;
    // The table still holds the values of minute 1, although the newest frame is that of minute 2.
    EXPECT_EQ(text_at(page, "data-key=\"batt_voltage\">"), "3.7 V");
    EXPECT_NE(page.find("3 frames since the start, 2 of them unreadable"), std::string::npos) << page;
}

TEST(SatellitePage, PlotsAPointPerFrameAndBreaksWhereAValueIsMissing) {
    formats::satellite settings;  // no fields: the first numbers
    settings.name = "ORBIS-2";
    settings.norad = 99102;
    std::vector<formats::satellite_part> parts;
    parts.emplace_back(settings);
    for (int i = 0; i < 5; ++i) {
        const std::string volts = std::to_string(3 + i);
        // Volts run 3, 4, 5, 6, 7 over five minutes. The third frame lacks its current, so that
        // series has four points with a gap in the middle.
        parts.back().take(lumen(3 + i, false, volts, i != 2), t0 + std::chrono::minutes(i));
    }
    const std::string page = section_of(page_with(parts), "ORBIS-2");
    const auto figure = [&](std::string_view key) {
        const std::size_t at = page.find("<figure class=\"series\" data-key=\"" + std::string(key) + "\"");
        return at == std::string::npos ? std::string() : page.substr(at, page.find("</figure>", at) - at);
    };
    const std::string volts = figure("batt_voltage");
    const std::string current = figure("batt_current");
    ASSERT_FALSE(volts.empty()) << page;
    ASSERT_FALSE(current.empty()) << page;
    EXPECT_NE(volts.find("data-points=\"5\""), std::string::npos) << volts;
    EXPECT_NE(current.find("data-points=\"4\""), std::string::npos) << current;
    EXPECT_EQ(text_at(volts, "data-stat=\"newest\">"), "7 V");
    EXPECT_EQ(text_at(volts, "data-stat=\"min\">"), "3 V");
    EXPECT_EQ(text_at(volts, "data-stat=\"max\">"), "7 V");
    const auto path_of = [](const std::string& plot) {
        // The search starts at the line's own path, as the figure may draw others. The 4 skips the
        // space, the d, the equals sign and the quote.
        const std::size_t d = plot.find(" d=\"", plot.find("<path class=\"line\"")) + 4;
        return plot.substr(d, plot.find('"', d) - d);
    };
    const std::string volts_path = path_of(volts);
    const std::string current_path = path_of(current);
    EXPECT_EQ(test_support::path_vertices(volts_path).size(), 5U) << volts_path;
    // Each M in an SVG path lifts the pen and starts a new stretch. Volts are one unbroken line,
    // while the current needs two, minutes 0 to 1 and 3 to 4, so the gap isn't bridged by a line
    // that no frame supports.
    EXPECT_EQ(std::count(volts_path.begin(), volts_path.end(), 'M'), 1) << volts_path;
    EXPECT_EQ(test_support::path_vertices(current_path).size(), 4U) << current_path;
    EXPECT_EQ(std::count(current_path.begin(), current_path.end(), 'M'), 2) << current_path;
    // Lower volts lower on the plot: its first point below its last.
    const auto vertices = test_support::path_vertices(volts_path);
    // SVG counts y downwards, so the lower value has the greater y.
    EXPECT_GT(vertices.front().second, vertices.back().second);
    // The text and the flag are not plotted.
    EXPECT_TRUE(figure("src_callsign").empty());
    EXPECT_TRUE(figure("heater_on").empty());
}

// Ticks at steps of 1, 2 or 5 times a power of ten, at most four steps, as QX7T's,
// fractions included, labelled as a person writes them: "0 V", never "-0 V" or
// 0.30000000000000004.
TEST(SatellitePage, TicksAtRoundStepsInTheValuesUnit) {
    struct row {
        std::vector<double> values;
        std::vector<std::string> ticks;
    };
    // From 3.1 to 3.9 a step of 0.1 would make eight steps, so 0.2 is taken and the ticks start at
    // 3.2. From -0.7 to 0.3 a step of 0.2 makes five, one too many, so it is 0.5, and of its
    // multiples only -0.5 and 0 lie in the range. Equal values have no range to divide and get one
    // tick at the value itself.
    const std::vector<row> rows{
        {{3.1, 3.9}, {"3.2 V", "3.4 V", "3.6 V", "3.8 V"}},
        {{-0.7, 0.3}, {"-0.5 V", "0 V"}},
        {{-40, 60}, {"0 V", "50 V"}},
        {{0.0012, 0.0019}, {"0.0012 V", "0.0014 V", "0.0016 V", "0.0018 V"}},
        {{3.3, 3.3}, {"3.3 V"}},
    };
    formats::satellite settings;
    settings.name = "ORBIS-2";
    for (const auto& [values, ticks] : rows) {
        std::vector<formats::satellite_part> parts;
        parts.emplace_back(settings);
        for (std::size_t i = 0; i < values.size(); ++i) {
            std::string text;
            formats::append_number(values[i], text);
            parts.back().take(frame_of({{"batt_voltage", value_kind::number, text, values[i], false, "V"}}),
                              t0 + std::chrono::minutes(i));
        }
        const std::string page = section_of(page_with(parts), "ORBIS-2");
        // The ticks are read from the day's drawing alone, so labels elsewhere in the section
        // don't mix in.
        const std::size_t day = page.find("<svg class=\"day\"");
        const std::string svg = page.substr(day, page.find("</svg>", day) - day);
        std::vector<std::string> seen;
        const std::string mark = "<text class=\"tick\"";
        for (std::size_t at = svg.find(mark); at != std::string::npos; at = svg.find(mark, at + 1))
            seen.push_back(svg.substr(svg.find('>', at) + 1, svg.find("</text>", at) - svg.find('>', at) - 1));
        EXPECT_EQ(seen, ticks) << ::testing::PrintToString(values);
    }
}

TEST(SatellitePage, StandsBesideQx7tOrAloneWithItsOwnDotAndViews) {
    const auto settings = lumen_settings();
    std::vector<formats::satellite_part> parts;
    parts.emplace_back(settings);
    formats::satellite quiet;
    quiet.name = "ORBIS-2";
    parts.emplace_back(quiet);
    // ORBIS-2 gets no frame, so one page shows a satellite with values beside one still waiting.
    parts.front().take(lumen(3.7, false, "3.7"), t0);
    for (const bool qx7t : {false, true}) {
        const std::string page = page_with(parts, qx7t);
        const auto count = [&page](const std::string& what) {
            std::size_t n = 0;
            for (std::size_t at = page.find(what); at != std::string::npos; at = page.find(what, at + 1)) ++n;
            return n;
        };
        // Both QX7T's plots and the satellites' use the dot, and an id may stand only once in an
        // HTML document, so it has to be there once whichever of them is on the page.
        EXPECT_EQ(count("<marker id=\"dot\""), 1U) << qx7t;
        EXPECT_EQ(count("data-view=\"pass\""), 1U) << qx7t;
        EXPECT_EQ(count("<main>"), 1U) << qx7t;
        // With QX7T the satellite's plots come after QX7T's. Without it the second search finds
        // nothing and gives npos, which no position exceeds, so the comparison is false, just as
        // qx7t is.
        EXPECT_EQ(page.find("figure class=\"series\"") > page.find("figure class=\"plot\""), qx7t) << qx7t;
        EXPECT_NE(page.find("data-satellite=\"ORBIS-2\" data-norad=\"0\">\n<h2>ORBIS-2<small>NORAD 0</small></h2>\n"
                            "<p class=\"newest\">No frame received yet.</p>"),
                  std::string::npos)
            << page;
        EXPECT_EQ(page.find("Waiting for the first frame.") != std::string::npos, !qx7t);
    }
    // Without a satellite, the page is the one it always was.
    formats::frame_window window;
    std::string plain;
    formats::format_page(window, std::nullopt, formats::page_facts{"QX7T telemetry", nullptr, nullptr, t0 + 10min},
                         plain);
    // page_with({}) hands over an empty list and the call above leaves the list out. Both have to
    // give the same page to the byte.
    EXPECT_EQ(page_with({}), plain);
    EXPECT_EQ(plain.find("class=\"satellite"), std::string::npos);
    EXPECT_EQ(plain.find("<main>"), std::string::npos);
}

// A page with satellites has its style's addition, named in its policy as the one
// style it holds; a stale hash would leave it unstyled.
TEST(SatellitePage, ThePolicyNamesTheStyleWithTheSatellitesPart) {
    const auto settings = lumen_settings();
    std::vector<formats::satellite_part> parts;
    parts.emplace_back(settings);
    const std::string with = page_with(parts, true);
    const std::string without = page_with({}, true);
    const auto between = [](const std::string& page, const std::string& open, const std::string& close) {
        const std::size_t at = page.find(open);
        if (at == std::string::npos) return std::string("(none)");
        const std::size_t start = at + open.size();
        return page.substr(start, page.find(close, start) - start);
    };
    const std::string style = between(with, "<style>", "</style>");
    EXPECT_EQ(with.find("<style>", with.find("<style>") + 1), std::string::npos) << "one style only";
    // A browser hashes the exact text between the style tags, so the hash is worked out here from
    // the page as written, spaces and line breaks included.
    EXPECT_EQ(between(with, "style-src 'sha256-", "'"), test_support::sha256_base64(style));
    // The satellites' rules are added after the usual style, which stays unchanged in front of
    // them.
    EXPECT_TRUE(style.starts_with(between(without, "<style>", "</style>")));
    EXPECT_NE(style.find("section.satellite"), std::string::npos);
    EXPECT_EQ(without.find("section.satellite"), std::string::npos);
}

// ---- The metrics

TEST(SatelliteMetrics, CountsAndNewestValuesInBaseUnitsWithTheSatellitesLabels) {
    // The metrics draw on two sources: the station's health gives the counts, times and alarms,
    // and the kept values give the samples. The two lists are matched by position, so described[0]
    // belongs to LUMEN-1 and described[1], left empty, to ORBIS-2.
    auto station = fixtures::started_health();
    station.satellites = {
        {"LUMEN-1",
         99101,
         7,
         2,
         t0 + 1min,
         "too short",
         {{1, "Battery \"A\"", "batt_voltage", formats::level::alarm, "3.7 V"},
          {5, "Antenna", "antenna", formats::level::warning, "false"}}},
        {"ORBIS-2", 99102, 0, 0, {}, {}, {}},
    };
    std::vector<std::vector<formats::kept_value>> described(2);
    formats::keep_values(frame_of({
                             {"batt_voltage", value_kind::number, "3700", 3700, false, "mV"},
                             {"batt_current", value_kind::number, "-217", -217, false, "mA"},
                             {"temp_obc", value_kind::number, "15", 15, false, "deg C"},
                             {"heater_on", value_kind::boolean, "true", 0, true},
                             {"antenna", value_kind::boolean, "false", 0, false},
                             {"callsign", value_kind::text, "LUM1"},
                             {"uptime", value_kind::number, "", 0, false, "s", false},
                             {"mode", value_kind::number, "1", 1},
                         }),
                         described[0]);
    // A value's unit picks its metric and its scale: 3700 mV becomes 3.7 volts and -217 mA becomes
    // -0.217 amperes. A number without a unit, such as mode, goes out unscaled under the general
    // name, and a flag as 1 or 0.
    const std::string text = formats::metrics_text(station, std::nullopt, described);
    const std::string lumen = R"(satellite="LUMEN-1",norad="99101")";
    const std::vector<std::string> lines{
        "qx7t_satellite_frames_total{" + lumen + "} 7",
        R"(qx7t_satellite_frames_total{satellite="ORBIS-2",norad="99102"} 0)",
        "qx7t_satellite_unreadable_frames_total{" + lumen + "} 2",
        "qx7t_satellite_last_frame_timestamp_seconds{" + lumen + "} 1797314460.123",
        "qx7t_satellite_voltage_volts{" + lumen + R"(,key="batt_voltage"} 3.7)",
        "qx7t_satellite_current_amperes{" + lumen + R"(,key="batt_current"} -0.217)",
        "qx7t_satellite_temperature_celsius{" + lumen + R"(,key="temp_obc"} 15)",
        "qx7t_satellite_flag{" + lumen + R"(,key="heater_on"} 1)",
        "qx7t_satellite_flag{" + lumen + R"(,key="antenna"} 0)",
        "qx7t_satellite_value{" + lumen + R"(,key="mode"} 1)",
        // Its alarms as QX7T's, the operator's name escaped; a warning is no alarm.
        "qx7t_satellite_values_in_alarm{" + lumen + "} 1",
        R"(qx7t_satellite_values_in_alarm{satellite="ORBIS-2",norad="99102"} 0)",
        "qx7t_satellite_value_in_alarm{" + lumen + R"(,key="batt_voltage",name="Battery \"A\""} 1)",
    };
    // The line breaks on both sides make this a match of whole lines: without the last one, a
    // sample of 1 would also be found in one of 15.
    for (const auto& line : lines) EXPECT_NE(text.find("\n" + line + "\n"), std::string::npos) << line << "\n" << text;
    // No time for a satellite never heard; no sample for a text or a value absent.
    EXPECT_EQ(text.find(R"(last_frame_timestamp_seconds{satellite="ORBIS-2")"), std::string::npos) << text;
    EXPECT_EQ(text.find(R"(key="callsign")"), std::string::npos) << text;
    EXPECT_EQ(text.find(R"(key="uptime")"), std::string::npos) << text;
    // The antenna is out of normal but only at the warning level, so it has a flag sample and no
    // alarm sample.
    EXPECT_EQ(text.find(R"(value_in_alarm{satellite="LUMEN-1",norad="99101",key="antenna")"), std::string::npos);
    // Every family once, after QX7T's.
    EXPECT_EQ(text.find("# TYPE qx7t_satellite_flag gauge"), text.rfind("# TYPE qx7t_satellite_flag gauge"));
    // QX7T's own families come first in the text, and the satellites' follow.
    EXPECT_GT(text.find("qx7t_satellite_frames_total"), text.find("qx7t_status_bit"));
}

TEST(SatelliteMetrics, AStationWithoutASatellitesFileWritesWhatItAlwaysDid) {
    const auto samples = fixtures::status_samples();
    for (const auto& [name, sample] : samples) {
        // Samples that do have satellites would rightly write these families, so they are passed
        // over. The prefix searched for below is shared by all the satellite metrics checked
        // above.
        if (!sample.first.satellites.empty()) continue;
        const std::string text = formats::metrics_text(sample.first, std::nullopt);
        EXPECT_EQ(text.find("qx7t_satellite_"), std::string::npos) << name;
    }
}

}  // namespace
