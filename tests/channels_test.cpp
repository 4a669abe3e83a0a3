#include "formats/channels.hpp"
#include "core/report.hpp"
#include "support/channels_example.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <tuple>
#include <sstream>

namespace {

using formats::parse_channels;

// ---- The example file: in step with the report table

TEST(ChannelsExample, NamesEveryReportLineOnceWithItsGenericName) {
    // Each table header carries the generic name as its comment: "[line.1]  # voltage 1 (V)".
    std::map<std::size_t, std::string> generic;
    // The rows are read as plain text, not through the parser, because the generic names stand in
    // comments, which parsing would drop.
    std::istringstream text{std::string(fixtures::channels_example)};
    for (std::string row; std::getline(text, row);) {
        if (!row.starts_with("[line.")) continue;
        const auto close = row.find(']');
        // Two blanks before the hash are part of the search, so a header with only one blank
        // before its comment fails as having no generic name.
        const auto hash = row.find("  # ");
        ASSERT_NE(close, std::string::npos) << row;
        ASSERT_NE(hash, std::string::npos) << "no generic name: " << row;
        // "[line." is six characters long, so in "[line.12]" the bracket is at 8 and substr(6, 2)
        // gives "12".
        const auto line = std::stoul(row.substr(6, close - 6));
        // emplace leaves an existing entry alone and returns false in `second`, which is how a
        // line given twice shows. The name starts four characters after the match, past the two
        // blanks, the hash and the blank behind it.
        EXPECT_TRUE(generic.emplace(line, row.substr(hash + 4)).second) << "line " << line << " twice";
    }
    // The count here and the presence of each line from 1 on below belong together: only both
    // prove that the file has no header outside the report's range.
    ASSERT_EQ(generic.size(), core::report_lines);
    for (std::size_t line = 1; line <= core::report_lines; ++line) {
        // Checked before the subscript below, which would quietly insert an empty name for a
        // missing line.
        ASSERT_TRUE(generic.contains(line)) << "line " << line << " missing";
        EXPECT_EQ(generic[line], formats::generic_name(line)) << "line " << line;
    }
}

TEST(ChannelsExample, ParsesAsItIsShipped) {
    const auto parsed = parse_channels(fixtures::channels_example);
    // The streamed text is evaluated only when the assertion fails, so the error is not
    // dereferenced on a good parse.
    ASSERT_FALSE(parsed.error) << parsed.error->line << ": " << parsed.error->what;
    EXPECT_EQ(parsed.table.title, "QX7T");
    for (std::size_t line = 1; line <= core::report_lines; ++line)
        EXPECT_FALSE(parsed.table.lines[line - 1].name.empty()) << "line " << line;
    // The limits are compared exactly. This holds because the decimal text in the file and the
    // literal here are both rounded to the same nearest double. A limit that is not set would be
    // unequal to any number and fail too.
    const auto& first = parsed.table.lines[0].bounds;
    EXPECT_EQ(first.alarm_low, 3.0);
    EXPECT_EQ(first.warn_low, 3.1);
    EXPECT_EQ(first.warn_high, 3.5);
    EXPECT_EQ(first.alarm_high, 3.6);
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
    // display_name takes the report's line number, counted from 1, not the index used above: 2
    // here is the same entry as lines[1].
    EXPECT_EQ(formats::display_name(table, 2), "Battery");
    EXPECT_EQ(formats::display_name(table, 12), "temperature 1 (deg C)");  // no name: the generic one
    EXPECT_EQ(formats::display_name(table, 43), "status bit 24");
}

// A file with only a comment is valid, not a fault: the title is empty and each name falls back to
// the generic one.
TEST(Channels, AnEmptyFileNamesNothing) {
    const auto parsed = parse_channels("# nothing yet\n");
    ASSERT_FALSE(parsed.error);
    EXPECT_TRUE(parsed.table.title.empty());
    EXPECT_EQ(formats::display_name(parsed.table, 1), "voltage 1 (V)");
}

// ---- Faults: the first one in the file, with its line

struct bad_file {
    // The whole text of the file, with its line breaks written out so that the expected line can
    // be counted.
    const char* text;
    // The line the error must carry, counted from 1.
    std::size_t line;
    // The full message, compared for equality, so a change of wording in the reader has to be made
    // here too.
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
        {"[line.18]\nalarm_high = 5\n", 2, "[line.18] is a UTC date and time: it takes no limits"},
        {"[line.30]\nnormal = \"ON\"\n", 2, "\"normal\" in [line.30] must be \"NO\" or \"YES\" (or false or true)"},
        {"[line.35]\nnormal = 1\n", 2, "\"normal\" in [line.35] must be \"0\" or \"1\" (or false or true)"},
        {"title = 3\n", 1, "\"title\" must be a string"},
        {"titel = \"QX7T\"\n", 1, "Unknown key \"titel\": the file holds a \"title\" and [line.N] tables"},
        {"line = 3\n", 1, "\"line\" must hold one table per report line, [line.1] to [line.43]"},
        {"[line]\n2 = \"Battery\"\n", 2, "[line.2] must be a table"},
    };
    for (const auto& bad : cases) {
        // Adds the file's text to a failure message, since the assertions below are the same for
        // each case.
        SCOPED_TRACE(bad.text);
        const auto parsed = parse_channels(bad.text);
        // A failed ASSERT leaves the whole test, not just this case, so the cases after it are not
        // run. It has to be an ASSERT because the lines below dereference the error.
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
    // The second `name` is the fault, not the first, so the line is 4. The message comes from the
    // TOML reader, so only its presence is checked and not its wording.
    EXPECT_EQ(parsed.error->line, 4U);
    EXPECT_FALSE(parsed.error->what.empty());
    EXPECT_TRUE(parsed.table.title.empty());

    const auto unclosed = parse_channels("[line.1]\nname = \"Battery\n");
    ASSERT_TRUE(unclosed.error);
    // The line is the one where the quote was opened, although the text runs to the end of the
    // file.
    EXPECT_EQ(unclosed.error->line, 2U);
}

// ---- What an editor saves: encodings, and the mistakes the TOML reader words its own way

std::string utf16(std::u16string_view text, bool little_endian) {
    // Starts with the byte order mark, U+FEFF, in the chosen byte order. The units are written as
    // they come, so a character beyond U+FFFF, already a surrogate pair in a u"" literal, gives
    // four bytes: U+1F6F0 is D83D DEF0.
    std::string out = little_endian ? "\xFF\xFE" : "\xFE\xFF";
    for (const char16_t unit : text) {
        const auto high = static_cast<char>(unit >> 8U);
        const auto low = static_cast<char>(unit & 0xFFU);
        // Single characters are appended, so the zero high byte of an ASCII letter is kept: "t"
        // becomes 74 00 in little endian and 00 74 in big endian.
        out += little_endian ? low : high;
        out += little_endian ? high : low;
    }
    return out;
}

TEST(Channels, ReadsUtf8WithOrWithoutItsMarkAndUtf16AsNotepadSavesIt) {
    const std::u16string_view text = u"title = \"QX7T\"\r\n[line.1]\r\nname = \"Spannung \u00e4 \U0001F6F0\"\r\n";
    // The same text as the u"" literal above, in UTF-8: two bytes for U+00E4 and four for U+1F6F0.
    // Whatever the file's encoding, the table must hold these bytes.
    const std::string expected = "Spannung \xC3\xA4 \xF0\x9F\x9B\xB0";
    const std::pair<const char*, std::string> files[] = {
        {"UTF-8", "title = \"QX7T\"\r\n[line.1]\r\nname = \"" + expected + "\"\r\n"},
        {"UTF-8 with its mark", "\xEF\xBB\xBFtitle = \"QX7T\"\n[line.1]\nname = \"" + expected + "\"\n"},
        {"UTF-16 LE", utf16(text, true)},
        {"UTF-16 BE", utf16(text, false)},
    };
    for (const auto& [kind, file] : files) {
        const auto parsed = parse_channels(file);
        ASSERT_FALSE(parsed.error) << kind << ": " << parsed.error->line << ": " << parsed.error->what;
        EXPECT_EQ(parsed.table.title, "QX7T") << kind;
        EXPECT_EQ(parsed.table.lines[0].name, expected) << kind;
    }
    // Its faults keep their lines after the conversion.
    const auto fault = parse_channels(utf16(u"title = \"QX7T\"\n[line.1]\nwarn_lo = 3\n", true));
    ASSERT_TRUE(fault.error);
    EXPECT_EQ(fault.error->line, 3U);
    EXPECT_EQ(fault.error->what, "Unknown key \"warn_lo\" in [line.1]");
}

TEST(Channels, AnyOtherEncodingIsRefusedWithTheWayToSaveItRight) {
    const std::string advice = "save it as UTF-8 (Notepad: Save As, Encoding: UTF-8)";
    const std::pair<std::string, std::size_t> files[] = {
        {"title = \"QX7T\"\n[line.1]\nname = \"Spannung \xE4\"\n", 3},  // ANSI (Windows-1252)
        {std::string("t\0i\0t\0l\0e\0", 10), 1},                           // UTF-16 without its mark
        {"title = \"QX7T\"\nname = \"\xC3\"\n", 2},                          // cut in a character
        {"title = \"\xED\xA0\x80\"\n", 1},                                   // a lone surrogate
        {"title = \"\xC0\xAF\"\n", 1},                                       // an overlong form
        {std::string("\xFF\xFEt\0\x00\xDC", 6), 1},                          // UTF-16 with a lone low surrogate
        {std::string("\xFF\xFEt\0i", 5), 0},                                 // UTF-16 cut in half a unit
    };
    for (const auto& [file, line] : files) {
        SCOPED_TRACE(file);
        const auto parsed = parse_channels(file);
        ASSERT_TRUE(parsed.error);
        EXPECT_EQ(parsed.error->line, line);
        // Only the end is compared: what comes before the advice may differ from one encoding
        // fault to the next.
        EXPECT_TRUE(parsed.error->what.ends_with(advice)) << parsed.error->what;
    }
}

TEST(Channels, TheReadersOwnWordsGetALineOfOursForCommonMistakes) {
    // Each expected text begins with a line break, because our line follows the reader's message.
    // The suggestion repeats the operator's own key and value, without a trailing comment, blanks
    // or carriage return. Some literals are split because a hex escape takes in all hex digits
    // after it: "\x9F" followed directly by "en" would swallow the "e".
    const std::tuple<const char*, std::size_t, const char*> cases[] = {
        {"[line.1]\nwarn_low = 7,0\n", 2, "\nWrite numbers with a decimal point, not a comma: 7.0"},
        {"[line.1]\nalarm_low = -12,25 # cold\n", 2, "\nWrite numbers with a decimal point, not a comma: -12.25"},
        {"[line.1]\nname = Battery 1\n", 2, "\nPut text in double quotes: name = \"Battery 1\""},
        {"[line.27]\n  normal = YES  # deployed\n", 2, "\nPut text in double quotes: normal = \"YES\""},
        // A quote not closed, the line's end taken for the text's.
        {"[line.1]\nname = \"Spannung\n", 2,
         "\nClose the text with a second double quote on the same line: name = \"Spannung\""},
        {"[line.1]\r\nname = 'Spannung  \r\n", 2,
         "\nClose the text with a second single quote on the same line: name = 'Spannung'"},
        // A word processor's quotes, German and English.
        {"[line.1]\nname = \xE2\x80\x9ESpannung\xE2\x80\x9C\n", 2,
         "\nUse straight double quotes (\"), not typographic ones: name = \"Spannung\""},
        {"[line.1]\nname = \xE2\x80\x9C"
         "Au\xC3\x9F"
         "en 1\xE2\x80\x9D # outside\n",
         2,
         "\nUse straight double quotes (\"), not typographic ones: name = \"Au\xC3\x9F"
         "en 1\""},
        // A Windows path in double quotes: "\D" is no escape TOML knows.
        {"title = \"C:\\Daten\"\n", 1,
         "\nIn double quotes a backslash begins an escape: write a Windows path in single quotes, title = "
         "'C:\\Daten', or with each backslash doubled, title = \"C:\\\\Daten\""},
        {"title = \"QX7T \\t C:\\QX7T\\Daten\"\n", 1,
         "\nIn double quotes a backslash begins an escape: write a Windows path in single quotes, title = "
         "'QX7T \\t C:\\QX7T\\Daten', or with each backslash doubled, title = \"QX7T \\\\t C:\\\\QX7T\\\\Daten\""},
    };
    for (const auto& [text, line, ours] : cases) {
        SCOPED_TRACE(text);
        const auto parsed = parse_channels(text);
        ASSERT_TRUE(parsed.error);
        EXPECT_EQ(parsed.error->line, line);
        // A view into `parsed`, which lives until the end of the loop's body.
        const std::string_view what = parsed.error->what;
        ASSERT_TRUE(what.ends_with(ours)) << what;
        // ends_with would also hold if our line were the whole message, so the length must be
        // greater.
        EXPECT_GT(what.size(), std::string_view(ours).size()) << "the reader's own words come first";
    }
    // A mistake of another kind gets the reader's words alone.
    const auto other = parse_channels("[line.1]\nname = \"Battery\"\nname = \"again\"\n");
    ASSERT_TRUE(other.error);
    // The line break is what separates the reader's words from ours, so its absence shows that no
    // advice was added.
    EXPECT_EQ(other.error->what.find('\n'), std::string::npos) << other.error->what;
}

// Letters beyond ASCII outside quotes: TOML takes them only in text and comments, and
// the TOML reader runs into undefined behaviour over many of them (U+00A1 to U+0499,
// U+FB26 to U+FEFE) where it looks for blanks. Refused before it sees them.
TEST(Channels, CharactersBeyondAsciiOutsideQuotesAreRefusedWithTheirLine) {
    // The expected texts are parts of the message: some name the character, others are the advice
    // that takes the place of that when the value looks like unquoted or wrongly quoted text. The
    // quoting cases check that quotes are followed just as the TOML reader follows them. Taking a
    // character to be inside a string when the reader sees it outside would let it through.
    const std::tuple<const char*, std::size_t, const char*> cases[] = {
        {"[line.1]\nnam\xC3\xA9 = \"x\"\n", 2, "The character \"\xC3\xA9\" stands outside quotes"},
        {"\xC3\xA9 = 1\n", 1, "The character \"\xC3\xA9\" stands outside quotes"},
        {"[line.1]\nwarn_low = 3 \xEF\xB8\x8F\n", 2, "The character \"\xEF\xB8\x8F\" stands outside quotes"},
        {"[line.1]\nwarn_low = 3\xC2\xA0\n", 2, "The character \"\xC2\xA0\" stands outside quotes"},
        {"[line.1]\nname = Spannung \xC3\xBC\n", 2, "\nPut text in double quotes: name = \"Spannung \xC3\xBC\""},
        {"[line.1]\nname = \xC2\xABSpannung\xC2\xBB\n", 2,
         "\nUse straight double quotes (\"), not typographic ones: name = \"Spannung\""},
        {"[line.1]\nname = \"a\"\n\n[line.\xD0\x96]\n", 4, "The character \"\xD0\x96\" stands outside quotes"},
        // A quote where no string can begin is part of a bare value, as the TOML reader reads it.
        {"[line.1]\nwarn_low = 6'x\xC2\xAB'\n", 2, "The character \"\xC2\xAB\" stands outside quotes"},
        {"[line.1]\nwarn_low = 3.\"x\xC2\xAB\"\n", 2, "The character \"\xC2\xAB\" stands outside quotes"},
        {"[line.1]\nx = [1, {a = 2}, [\n3.\"\xC2\xAB\"]]\n", 3, "The character \"\xC2\xAB\" stands outside quotes"},
        // More than five quotes: the string ends after five, the rest is outside.
        {"[line.1]\nnote = '''x'''''''\xC2\xAB'\n", 2, "The character \"\xC2\xAB\" stands outside quotes"},
        // After a backslash in triple double quotes the reader looks for blanks, lines on.
        {"[line.1]\nnote = \"\"\"x \\\n\n  \xC2\xA1\"\"\"\n", 4,
         "The TOML reader cannot take \"\xC2\xA1\" right after a backslash and blanks in triple quotes"},
        {"[line.1]\nnote = \"\"\"x \\  \xC2\xA1\"\"\"\n", 2,
         "The TOML reader cannot take \"\xC2\xA1\" right after a backslash and blanks in triple quotes"},
        // A quote not closed ends with its line: the lines after it still count right.
        {"[line.1]\nname = \"a\nnote = 'b\n\nwarn_low = 1\xC2\xA0\n", 5,
         "The character \"\xC2\xA0\" stands outside quotes"},
    };
    for (const auto& [text, line, said] : cases) {
        SCOPED_TRACE(text);
        const auto parsed = parse_channels(text);
        ASSERT_TRUE(parsed.error);
        EXPECT_EQ(parsed.error->line, line);
        // A search, not a comparison, as some of the expected texts stand at the start of a line
        // and others begin with the line break before the advice.
        EXPECT_NE(parsed.error->what.find(said), std::string::npos) << parsed.error->what;
    }
    // In text and comments they are the operator's to write.
    const auto parsed = parse_channels(
        "title = \"Spannung \xC3\xBC \xE2\x9A\xA0\xEF\xB8\x8F\" # \xC2\xB0"
        "C \xEF\xB8\x8F\n"
        "[line.1]\nname = '\xC2\xAB\xD0\x96\xC2\xBB'\nnote = \"\"\"\n\xEF\xBB\xBB\n\"\"\"\n"
        "[line.\"2\"]\nname=\"\xC3\xA9\\\"\xC3\xA9\"\nnote = '''a ''\xC3\xA9'''''\n[line.3]\nnote = \"\"\"b \\\n  "
        "c\xC3\xA9\"\"\"\n");
    // The file mixes the places where such letters are allowed: both kinds of quotes, their triple
    // forms and a comment.
    ASSERT_FALSE(parsed.error) << parsed.error->what;
    EXPECT_EQ(parsed.table.title, "Spannung \xC3\xBC \xE2\x9A\xA0\xEF\xB8\x8F");
    EXPECT_EQ(parsed.table.lines[0].name, "\xC2\xAB\xD0\x96\xC2\xBB");
    // The table was written [line."2"], and a quoted key is the same key as a bare one. The
    // escaped quote inside the name must not end the string, or the second letter would count as
    // outside.
    EXPECT_EQ(parsed.table.lines[1].name, "\xC3\xA9\"\xC3\xA9");
    // Two single quotes inside the triple form are text. Of the five at the end, the first two are
    // text as well and the last three close the string.
    EXPECT_EQ(parsed.table.lines[1].note, "a ''\xC3\xA9''");
    // The backslash at the end of the line removes the line break and the blanks after it. This is
    // allowed here because the next character is an ASCII "c".
    EXPECT_EQ(parsed.table.lines[2].note, "b c\xC3\xA9");
}

// ---- Files the reader must never be given: nesting that would use up the stack

TEST(Channels, DeepNestingIsRefusedBeforeParsingWithItsLine) {
    // Four ways to nest, each far beyond the bound: a dotted key, a dotted table header, inline
    // tables and arrays. The expected line is where the nesting gets too deep.
    std::string dotted = "title = \"QX7T\"\n";
    for (int i = 0; i < 300000; ++i) dotted += "x.";
    dotted += "x = 1\n";
    std::string header = "\n\n[line";
    for (int i = 0; i < 40000; ++i) header += ".\"a\"";
    header += "]\n";
    std::string inline_tables = "[line.1]\nnote = \"ok\"\nx = ";
    for (int i = 0; i < 40000; ++i) inline_tables += "{a = ";
    std::string arrays = "x = [1.5, 2.5, 3.5, 4.5, 5.5, 6.5, 7.5, 8.5, 9.5, 10.5, 11.5, 12.5, 13.5, 14.5, 15.5, "
                         "16.5, 17.5, 18.5, 19.5, 20.5, 21.5, 22.5, 23.5, 24.5, 25.5, 26.5, 27.5, 28.5, 29.5, 30.5, "
                         "31.5, 32.5, 33.5]\ny = \n[\n";
    for (int i = 0; i < 40000; ++i) arrays += "[";
    const std::pair<std::string, std::size_t> files[] = {
        {dotted, 2}, {header, 3}, {inline_tables, 3}, {arrays, 4},
    };
    for (const auto& [file, line] : files) {
        const auto parsed = parse_channels(file);
        // Only the first 40 characters are shown, as these files run to hundreds of thousands.
        ASSERT_TRUE(parsed.error) << file.substr(0, 40);
        EXPECT_EQ(parsed.error->line, line) << parsed.error->what;
        // The message has to tell the operator the bound itself.
        EXPECT_NE(parsed.error->what.find("32"), std::string::npos) << parsed.error->what;
    }
    // Up to the bound, and dots in strings, comments and numbers, are the reader's to judge.
    std::string deep_enough = "[line.1]\n# a.b.c.d.e.f.g.h.i.j.k.l.m.n.o.p.q.r.s.t.u.v.w.x.y.z.a.b.c.d.e.f.g.h\n"
                              "note = \"a.b.c.d.e.f.g.h.i.j.k.l.m.n.o.p.q.r.s.t.u.v.w.x.y.z.a.b.c.d.e.f.g.h\"\n"
                              "name = '''a.b.c.d.e.f.g.h.i.j.k.l.m.n.o.\np.q.r.s.t.u.v.w.x.y.z.a.b.c.d.e.f.g.h'''\n"
                              "warn_low = 1.5\nx = ";
    // Thirty inline tables stay within the bound. The comment, note and name above hold 33 dots
    // each, so counting dots in any of them would refuse the file.
    for (int i = 0; i < 30; ++i) deep_enough += "{a = ";
    deep_enough += "1";
    for (int i = 0; i < 30; ++i) deep_enough += "}";
    const auto parsed = parse_channels(deep_enough + "\n");
    ASSERT_TRUE(parsed.error);
    EXPECT_EQ(parsed.error->line, 7U);
    EXPECT_EQ(parsed.error->what, "Unknown key \"x\" in [line.1]");
}

TEST(Channels, UsageErrorNamesFileLineAndFault) {
    EXPECT_EQ(formats::describe({7, "Unknown key \"x\" in [line.5]"}, "/etc/qx7t.toml"),
              "Channels file \"/etc/qx7t.toml\", line 7: Unknown key \"x\" in [line.5]");
    EXPECT_EQ(formats::describe({0, "cannot be read"}, "c.toml"), "Channels file \"c.toml\": cannot be read");
}

}  // namespace
