#include "formats/channels.hpp"
#include "core/report.hpp"
#include "support/channels_example.hpp"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

namespace {

using formats::parse_channels;

// ---- The example file: in step with the report table

TEST(ChannelsExample, NamesEveryReportLineOnceWithItsGenericName) {
    // Each table header carries the generic name as its comment: "[line.1]  # voltage 1 (V)".
    std::map<std::size_t, std::string> generic;
    std::istringstream text{std::string(fixtures::channels_example)};
    for (std::string row; std::getline(text, row);) {
        // Only headers that start in the first column count; commented rows and the keys below a
        // header are passed over.
        if (!row.starts_with("[line.")) continue;
        const auto close = row.find(']');
        const auto hash = row.find("  # ");
        ASSERT_NE(close, std::string::npos) << row;
        ASSERT_NE(hash, std::string::npos) << "no generic name: " << row;
        // "[line." is 6 characters and the mark before the name is 4. In "[line.1]  # voltage 1
        // (V)" close is 7, so one character, "1", is the number; hash is 8, so the name starts at
        // 12.
        const auto line = std::stoul(row.substr(6, close - 6));
        // emplace leaves an existing entry alone and returns false, which is how a second header
        // for the same line shows up.
        EXPECT_TRUE(generic.emplace(line, row.substr(hash + 4)).second) << "line " << line << " twice";
    }
    // The right count, together with finding each line from 1 up below, leaves no room for a
    // header with a number outside the report.
    ASSERT_EQ(generic.size(), core::report_lines);
    for (std::size_t line = 1; line <= core::report_lines; ++line) {
        // Asserted before the lookup with operator[], which would add an empty name for a missing
        // line.
        ASSERT_TRUE(generic.contains(line)) << "line " << line << " missing";
        EXPECT_EQ(generic[line], formats::generic_name(line)) << "line " << line;
    }
}

TEST(ChannelsExample, ParsesAsItIsShipped) {
    const auto parsed = parse_channels(fixtures::channels_example);
    ASSERT_FALSE(parsed.error) << parsed.error->line << ": " << parsed.error->what;
    EXPECT_EQ(parsed.table.title, "QX7T");
    for (std::size_t line = 1; line <= core::report_lines; ++line)
        EXPECT_FALSE(parsed.table.lines[line - 1].name.empty()) << "line " << line;
    const auto& first = parsed.table.lines[0].bounds;
    // The bounds are optional, so these comparisons fail on a missing limit as well as on a wrong
    // one.
    EXPECT_EQ(first.alarm_low, 6.6);
    EXPECT_EQ(first.warn_low, 7.0);
    EXPECT_EQ(first.warn_high, 8.4);
    EXPECT_EQ(first.alarm_high, 8.6);
}

// ---- What a good file gives

TEST(Channels, ReadsNamesNotesLimitsAndNormalStates) {
    const auto parsed = parse_channels(R"(
title = "QX7T-B"
[line.2]
name = "Battery"
note = "two cells"
warn_low = 7
alarm_high = 8.75
[line.12]
alarm_low = -20
[line.27]
name = "Antenna deployed"
normal = "yes"
[line.31]
normal = "OFF"
[line.35]
normal = true
)");
    ASSERT_FALSE(parsed.error) << parsed.error->line << ": " << parsed.error->what;
    const auto& table = parsed.table;
    EXPECT_EQ(table.title, "QX7T-B");
    EXPECT_EQ(table.lines[1].name, "Battery");
    EXPECT_EQ(table.lines[1].note, "two cells");
    EXPECT_EQ(table.lines[1].bounds.warn_low, 7.0);  // an integer is taken as a number too
    EXPECT_FALSE(table.lines[1].bounds.warn_high);
    EXPECT_FALSE(table.lines[1].bounds.alarm_low);
    EXPECT_EQ(table.lines[1].bounds.alarm_high, 8.75);
    EXPECT_EQ(table.lines[11].bounds.alarm_low, -20.0);
    EXPECT_EQ(table.lines[26].normal, true);  // the report's "YES", in any case
    EXPECT_EQ(table.lines[30].normal, false);
    EXPECT_EQ(table.lines[34].normal, true);
    EXPECT_FALSE(table.lines[27].normal);
    EXPECT_EQ(formats::display_name(table, 2), "Battery");
    EXPECT_EQ(formats::display_name(table, 12), "temperature 1 (deg C)");  // no name: the generic one
    EXPECT_EQ(formats::display_name(table, 43), "status bit 24");
}

// A file of comments alone is valid: it gives no fault, and the names come from the report.
TEST(Channels, AnEmptyFileNamesNothing) {
    const auto parsed = parse_channels("# nothing yet\n");
    ASSERT_FALSE(parsed.error);
    EXPECT_TRUE(parsed.table.title.empty());
    EXPECT_EQ(formats::display_name(parsed.table, 1), "voltage 1 (V)");
}

// ---- Faults: the first one in the file, with its line

struct bad_file {
    const char* text;
    // Counted from 1 within text: the header's line when the table's number is wrong, the key's
    // own line when a key or its value is.
    std::size_t line;
    const char* what;
};

TEST(Channels, FaultsNameTheLineAndWhatIsWrong) {
    const bad_file cases[] = {
        {"title = \"x\"\n[line.44]\nname = \"a\"\n", 2, "Unknown report line \"44\": the report has lines 1 to 43"},
        {"[line.0]\n", 1, "Unknown report line \"0\": the report has lines 1 to 43"},
        {"[line.01]\n", 1, "Unknown report line \"01\": the report has lines 1 to 43"},
        {"[line.battery]\n", 1, "Unknown report line \"battery\": the report has lines 1 to 43"},
        {"[line.27]\nname = \"Deployed\"\nwarn_low = 1\n", 3,
         "[line.27] is a status bit: it takes no \"warn_low\", only \"normal\""},
        {"[line.3]\nnormal = \"NO\"\n", 2, "[line.3] is a number: \"normal\" is for status bits; give limits"},
        {"[line.1]\nwarn_low = 8\nwarn_high = 7.5\n", 2, "[line.1]: warn_low 8 is above warn_high 7.5"},
        {"[line.1]\nalarm_high = 9\nalarm_low = 9.5\n", 3, "[line.1]: alarm_low 9.5 is above alarm_high 9"},
        {"[line.1]\nwarn_low = 7\nalarm_low = 7.2\n", 3, "[line.1]: alarm_low 7.2 is above warn_low 7"},
        {"[line.1]\nwarn_high = 8.5\nalarm_high = 8.4\n", 2, "[line.1]: warn_high 8.5 is above alarm_high 8.4"},
        {"[line.1]\nalarm_low = 8\nwarn_high = 7\n", 2, "[line.1]: alarm_low 8 is above warn_high 7"},
        {"[line.5]\nwarn_low = \"low\"\n", 2, "\"warn_low\" in [line.5] must be a number"},
        {"[line.5]\nwarn_high = nan\n", 2, "\"warn_high\" in [line.5] must be a finite number"},
        {"[line.5]\nname = 5\n", 2, "\"name\" in [line.5] must be a string"},
        {"[line.5]\nnote = [\"a\"]\n", 2, "\"note\" in [line.5] must be a string"},
        {"[line.5]\nwarn_lo = 3\n", 2, "Unknown key \"warn_lo\" in [line.5]"},
        {"[line.18]\nalarm_high = 5\n", 2, "[line.18] is a time of day: it takes no limits"},
        {"[line.30]\nnormal = \"ON\"\n", 2, "\"normal\" in [line.30] must be \"NO\" or \"YES\" (or false or true)"},
        {"[line.35]\nnormal = 1\n", 2, "\"normal\" in [line.35] must be \"0\" or \"1\" (or false or true)"},
        {"title = 3\n", 1, "\"title\" must be a string"},
        {"titel = \"QX7T\"\n", 1, "Unknown key \"titel\": the file holds a \"title\" and [line.N] tables"},
        {"line = 3\n", 1, "\"line\" must hold one table per report line, [line.1] to [line.43]"},
        {"[line]\n2 = \"Battery\"\n", 2, "[line.2] must be a table"},
    };
    for (const auto& bad : cases) {
        SCOPED_TRACE(bad.text);
        const auto parsed = parse_channels(bad.text);
        // An assertion, because the fault is dereferenced next; when it fails, the test ends and
        // the remaining cases are not run. The trace above tells which text it was.
        ASSERT_TRUE(parsed.error);
        EXPECT_EQ(parsed.error->line, bad.line);
        EXPECT_EQ(parsed.error->what, bad.what);
    }
}

TEST(Channels, TellsTheFaultThatComesFirstInTheFile) {
    // The parsed table sorts its keys ("10" before "9"); the operator reads top down.
    const auto parsed = parse_channels("[line.9]\nwarn_lo = 1\n[line.10]\nwarn_hi = 2\n");
    ASSERT_TRUE(parsed.error);
    EXPECT_EQ(parsed.error->line, 2U);
    EXPECT_EQ(parsed.error->what, "Unknown key \"warn_lo\" in [line.9]");
}

TEST(Channels, SyntaxErrorsCarryTheirLineAndLeaveNoTable) {
    const auto parsed = parse_channels("title = \"QX7T\"\n[line.1]\nname = \"Battery\"\nname = \"again\"\n");
    ASSERT_TRUE(parsed.error);
    EXPECT_EQ(parsed.error->line, 4U);
    EXPECT_FALSE(parsed.error->what.empty());
    EXPECT_TRUE(parsed.table.title.empty());

    const auto unclosed = parse_channels("[line.1]\nname = \"Battery\n");
    ASSERT_TRUE(unclosed.error);
    EXPECT_EQ(unclosed.error->line, 2U);
}

TEST(Channels, UsageErrorNamesFileLineAndFault) {
    EXPECT_EQ(formats::describe({7, "Unknown key \"x\" in [line.5]"}, "/etc/qx7t.toml"),
              "Channels file \"/etc/qx7t.toml\", line 7: Unknown key \"x\" in [line.5]");
    EXPECT_EQ(formats::describe({0, "cannot be read"}, "c.toml"), "Channels file \"c.toml\": cannot be read");
}

}  // namespace
