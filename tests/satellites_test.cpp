/*
 * Satellites files are given to formats::parse_satellites as TOML text, with the folder they are
 * taken to lie in, and the tests check what comes back: a list of satellites, or one error with a
 * line number and a message for the operator. Good input is compared setting by setting. Bad input
 * is mostly one good satellite with a line changed or added, so the line an error must name can be
 * counted from the text. The example file and the README's copy of it are parsed too and must give
 * the same settings.
 */
#include "formats/satellites.hpp"
#include "support/satellites_example.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

constexpr std::string_view two_satellites = R"(# The satellites this station listens for besides QX7T.
[[satellite]]
name = "CUBEBEL-1"
norad = 43666
description = "cubebel1.ksy"
callsigns = ["EU10S", "eu10s-3"]

[satellite.field.batt_voltage]
name = "Battery"
unit = "V"
note = "Main bus"
warn_low = 3.5
alarm_low = 3.2

[satellite.field.heater_on]
normal = false

[[satellite]]
name = "Other_sat.2"
norad = 12345
description = '/srv/ksy/other.ksy'
callsigns = ["OT"]
destinations = ["CQ", "BEACON-1"]
history = "histories/other.csv"
)";

TEST(Satellites, EveryKeyRead) {
    const auto result = formats::parse_satellites(two_satellites, "/etc/decoder");
    // The streamed message is evaluated when the assertion fails, so the error is dereferenced
    // only where there is one.
    ASSERT_FALSE(result.error) << result.error->line << ": " << result.error->what;
    ASSERT_EQ(result.satellites.size(), 2U);
    const auto& first = result.satellites[0];
    EXPECT_EQ(first.name, "CUBEBEL-1");
    EXPECT_EQ(first.norad, 43666U);
    EXPECT_EQ(first.line, 2U);
    EXPECT_EQ(first.description, "/etc/decoder/cubebel1.ksy");
    // Without a history key the path is made from the folder, the satellite's name and ".csv",
    // which is one reason a name has to be usable as a file name.
    EXPECT_EQ(first.history, "/etc/decoder/CUBEBEL-1.csv");
    ASSERT_EQ(first.addresses.sources.size(), 2U);
    EXPECT_EQ(first.addresses.sources[0].callsign, "EU10S");
    EXPECT_FALSE(first.addresses.sources[0].ssid);
    // "eu10s-3" is put in upper case and split at the hyphen into EU10S and 3. The entry before it
    // has no hyphen and so no SSID at all, which is not the same as SSID 0.
    EXPECT_EQ(first.addresses.sources[1].callsign, "EU10S");
    EXPECT_EQ(first.addresses.sources[1].ssid, 3);
    EXPECT_TRUE(first.addresses.destinations.empty());
    ASSERT_EQ(first.fields.size(), 2U);
    // Fields are looked up by the key in the table header, "batt_voltage", not by the display name
    // "Battery" set inside the table.
    const auto* battery = formats::field_settings(first, "batt_voltage");
    ASSERT_NE(battery, nullptr);
    EXPECT_EQ(battery->name, "Battery");
    EXPECT_EQ(battery->unit, "V");
    EXPECT_EQ(battery->note, "Main bus");
    EXPECT_EQ(battery->bounds.warn_low, 3.5);
    EXPECT_EQ(battery->bounds.alarm_low, 3.2);
    EXPECT_FALSE(battery->bounds.warn_high);
    // normal has three states. This asks that it is absent; the check on heater_on below needs it
    // present and false, since an empty optional does not equal false.
    EXPECT_FALSE(battery->normal);
    const auto* heater = formats::field_settings(first, "heater_on");
    ASSERT_NE(heater, nullptr);
    EXPECT_EQ(heater->normal, false);
    // A field the file says nothing about gives a null pointer, so callers have to test the result
    // before using it.
    EXPECT_EQ(formats::field_settings(first, "nothing"), nullptr);

    const auto& second = result.satellites[1];
    EXPECT_EQ(second.name, "Other_sat.2");
    EXPECT_EQ(second.description, "/srv/ksy/other.ksy");
    // The same folder is put before a relative history, while the absolute description above is
    // kept as written.
    EXPECT_EQ(second.history, "/etc/decoder/histories/other.csv");
    ASSERT_EQ(second.addresses.destinations.size(), 2U);
    EXPECT_EQ(second.addresses.destinations[1].callsign, "BEACON");
    EXPECT_EQ(second.addresses.destinations[1].ssid, 1);
    EXPECT_TRUE(second.fields.empty());
}

// A rule added to the parser that the example breaks shows up here. The defaults count too: the
// first satellite gets its history path from its name, the second from its own key.
TEST(Satellites, TheExampleFileParsesAsItIsShipped) {
    const auto result = formats::parse_satellites(fixtures::satellites_example, "/etc/decoder");
    ASSERT_FALSE(result.error) << result.error->line << ": " << result.error->what;
    ASSERT_EQ(result.satellites.size(), 2U);
    EXPECT_EQ(result.satellites[0].name, "CUBEBEL-1");
    EXPECT_EQ(result.satellites[0].history, "/etc/decoder/CUBEBEL-1.csv");
    EXPECT_EQ(result.satellites[1].description, "/etc/decoder/descriptions/examplesat2.ksy");
    EXPECT_EQ(result.satellites[1].history, "/etc/decoder/histories/examplesat2.csv");
}

// A satellite as one line of text, every setting in it, for comparing two files.
std::string settings_of(const formats::satellite& one) {
    // The line number is left out of the text, because the same satellite may stand on different
    // lines in the two files. Fields are written in the order the parser gives them, so a changed
    // order counts as a difference.
    std::ostringstream out;
    // A missing SSID is written as "any", so EU10S becomes "EU10S-any" and cannot be taken for
    // "EU10S-0". The bar after the list keeps a callsign moved from sources to destinations from
    // giving the same text.
    const auto prefixes = [&out](const std::vector<core::address_prefix>& list) {
        for (const auto& prefix : list)
            out << prefix.callsign << '-' << (prefix.ssid ? std::to_string(*prefix.ssid) : "any") << ' ';
        out << "| ";
    };
    out << one.name << " | " << one.norad << " | " << one.description << " | " << one.history << " | ";
    prefixes(one.addresses.sources);
    prefixes(one.addresses.destinations);
    for (const auto& field : one.fields) {
        // A limit that is not set is written as -1e300, a value no sensible limit has, so that an
        // absent limit and a limit of 0 differ. The normal setting gets "-" when absent for the
        // same reason.
        out << field.key << '=' << field.name << ',' << field.unit << ',' << field.note << ','
            << field.bounds.warn_low.value_or(-1e300) << ',' << field.bounds.warn_high.value_or(-1e300) << ','
            << field.bounds.alarm_low.value_or(-1e300) << ',' << field.bounds.alarm_high.value_or(-1e300) << ','
            << (field.normal ? (*field.normal ? "true" : "false") : "-") << ' ';
    }
    return out.str();
}

// The README's example file: the indented block of its section on satellites that
// begins with a [[satellite]] table.
std::string readme_example() {
    // If the file cannot be opened, the loop reads nothing and the result is empty, which the
    // caller checks for. DECODER_SOURCE_DIR has to be defined by the build.
    std::ifstream in(std::filesystem::path(DECODER_SOURCE_DIR) / "README.md", std::ios::binary);
    std::string text;
    bool section = false;
    bool block = false;
    for (std::string line; std::getline(in, line);) {
        // Binary mode keeps the carriage returns of a checkout with Windows line ends. Left in
        // place, they would spoil the exact comparisons with the heading and the table header
        // below.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // Each second-level heading decides afresh, so the next one ends the section. A "### "
        // heading does not begin with "## " and leaves the section open.
        if (line.starts_with("## ")) section = line == "## Every satellite you hear";
        if (!section) continue;
        // The line must match in full, four spaces included. Other indented blocks earlier in the
        // section, such as commands, are passed over.
        if (!block && line == "    [[satellite]]") block = true;
        if (!block) continue;
        // Blank lines belong to the block, as they separate its tables; the first line of ordinary
        // text ends it.
        if (!line.empty() && !line.starts_with("    ")) break;
        // A line that gets here is empty or begins with four spaces, so substr(4) cannot go past
        // its end. "    norad = 1" becomes "norad = 1".
        text += line.empty() ? "" : line.substr(4);
        text += '\n';
    }
    return text;
}

TEST(Satellites, TheReadmesExampleIsTheExampleFile) {
    const auto readme = readme_example();
    // Empty text would parse without an error and give no satellites, so a renamed heading is told
    // here by name instead of as a difference in counts further down.
    ASSERT_FALSE(readme.empty()) << "no [[satellite]] block in the README's section \"Every satellite you hear\"";
    const auto shown = formats::parse_satellites(readme, "/etc/decoder");
    ASSERT_FALSE(shown.error) << shown.error->line << ": " << shown.error->what;
    const auto shipped = formats::parse_satellites(fixtures::satellites_example, "/etc/decoder");
    ASSERT_FALSE(shipped.error);
    // The loop indexes both lists by the length of the first, so unequal lengths have to end the
    // test here.
    ASSERT_EQ(shown.satellites.size(), shipped.satellites.size());
    EXPECT_GE(shown.satellites.size(), 2U) << "the README shows two satellites";
    for (std::size_t i = 0; i < shown.satellites.size(); ++i)
        EXPECT_EQ(settings_of(shown.satellites[i]), settings_of(shipped.satellites[i])) << "satellite " << i + 1;
}

// A relative path gets the folder in front, with '/' between them unless the folder already ends
// in a separator of either kind. Paths that begin with '/', a drive letter or two backslashes stay
// as they are. The cases hold on every platform, so a Windows path is recognised on Linux too,
// where std::filesystem would call it relative.
TEST(Satellites, PathsResolvedAgainstTheFilesFolder) {
    struct {
        const char* folder;
        const char* path;
        const char* expected;
    } const cases[] = {
        {"", "sat.ksy", "sat.ksy"},
        {"conf", "sat.ksy", "conf/sat.ksy"},
        {"conf/", "ksy/sat.ksy", "conf/ksy/sat.ksy"},
        {"C:\\Decoder\\", "sat.ksy", "C:\\Decoder\\sat.ksy"},
        {"conf", "/abs/sat.ksy", "/abs/sat.ksy"},
        {"conf", "C:\\ksy\\sat.ksy", "C:\\ksy\\sat.ksy"},
        {"conf", "D:/ksy/sat.ksy", "D:/ksy/sat.ksy"},
        {"conf", "\\\\server\\ksy\\sat.ksy", "\\\\server\\ksy\\sat.ksy"},
    };
    for (const auto& c : cases) EXPECT_EQ(formats::resolved_path(c.folder, c.path), c.expected) << c.folder << c.path;
}

// A file of comments alone is a valid start for a station, so an empty list comes back without an
// error. Code that uses the result has to look at the error, not at the length of the list, to
// tell a bad file.
TEST(Satellites, NoSatelliteIsNoFault) {
    const auto result = formats::parse_satellites("# none yet\n", "");
    EXPECT_FALSE(result.error);
    EXPECT_TRUE(result.satellites.empty());
}

// A satellite whose keys are all good, for the mistakes below to change one line of.
std::string with(std::string_view extra, std::string_view name = "\"SAT-A\"", std::string_view norad = "1",
                 std::string_view callsigns = "[\"AA1\"]") {
    return "[[satellite]]\nname = " + std::string(name) + "\nnorad = " + std::string(norad) +
           "\ndescription = \"a.ksy\"\ncallsigns = " + std::string(callsigns) + "\n" + std::string(extra);
}

constexpr std::string_view second_satellite = R"(
[[satellite]]
name = "SAT-B"
norad = 2
description = "b.ksy"
)";

TEST(Satellites, MistakesRefusedWithTheirLine) {
    struct {
        const char* what;
        std::string text;
        std::size_t line;
        // The message word for word, so a change of wording in the parser has to be made here as
        // well.
        std::string said;
    } const cases[] = {
        {"unknown key in a satellite", with("colour = \"red\"\n"), 6,
         "Unknown key \"colour\" in satellite \"SAT-A\": a satellite has \"name\", \"norad\", \"description\", "
         "\"callsigns\", \"destinations\", \"history\" and [satellite.field.NAME] tables"},
        {"unknown key at the top", "title = \"x\"\n" + with(""), 1,
         "Unknown key \"title\": the file holds [[satellite]] tables"},
        {"one bracket", "[satellite]\nname = \"A\"\n", 1,
         "Write each satellite as a table of its own, under [[satellite]] with two brackets"},
        {"NORAD ID in quotes", with("", "\"SAT-A\"", "\"43666\""), 3,
         "\"norad\" in satellite \"SAT-A\" must be a whole number, its NORAD ID (norad = 43666), without quotes"},
        {"NORAD ID a fraction", with("", "\"SAT-A\"", "43666.5"), 3,
         "\"norad\" in satellite \"SAT-A\" must be a whole number, its NORAD ID (norad = 43666)"},
        {"NORAD ID zero", with("", "\"SAT-A\"", "0"), 3,
         "\"norad\" in satellite \"SAT-A\" must be from 1 to 999999999, a NORAD ID"},
        {"no name", "[[satellite]]\nnorad = 1\ndescription = \"a.ksy\"\ncallsigns = [\"AA\"]\n", 1,
         "[[satellite]] has no \"name\", which every satellite needs: name = \"CUBEBEL-1\""},
        {"no description", "\n[[satellite]]\nname = \"X\"\nnorad = 1\ncallsigns = [\"AA\"]\n", 2,
         "satellite \"X\" has no \"description\", which every satellite needs: its Kaitai Struct description, "
         "description = \"cubebel1.ksy\""},
        {"no callsigns", "[[satellite]]\nname = \"X\"\nnorad = 1\ndescription = \"a.ksy\"\n", 1,
         "satellite \"X\" has no \"callsigns\", which every satellite needs: the callsigns it sends from, "
         "callsigns = [\"EU10S\"]"},
        {"no NORAD ID", "[[satellite]]\nname = \"X\"\ndescription = \"a.ksy\"\ncallsigns = [\"AA\"]\n", 1,
         "satellite \"X\" has no \"norad\", which every satellite needs: its NORAD ID, norad = 43666"},
        {"a name with a slash", with("", "\"SAT/A\""), 2,
         "Satellite \"SAT/A\": a satellite's name is a file name and a topic name: letters, digits, '-', '_' and "
         "'.' only (CUBEBEL-1)"},
        {"a name with a space", with("", "\"SAT A\""), 2,
         "Satellite \"SAT A\": a satellite's name is a file name and a topic name: letters, digits, '-', '_' and "
         "'.' only (CUBEBEL-1)"},
        {"an MQTT wildcard", with("", "\"SAT+\""), 2,
         "Satellite \"SAT+\": a satellite's name is a file name and a topic name: letters, digits, '-', '_' and "
         "'.' only (CUBEBEL-1)"},
        {"an empty name", with("", "\"\""), 2, "Satellite \"\": a satellite's name cannot be empty"},
        {"a dot at the end", with("", "\"SAT.\""), 2,
         "Satellite \"SAT.\": a satellite's name cannot begin or end with '.'"},
        {"a Windows device", with("", "\"com1.sat\""), 2,
         "Satellite \"com1.sat\": Windows keeps COM1 for a device: choose another name"},
        {"QX7T itself", with("", "\"qx7t\""), 2, "Satellite \"qx7t\": QX7T is built in and needs no entry"},
        {"a name not text", with("", "7"), 2, "\"name\" in [[satellite]] must be text in quotes"},
        {"a name too long", with("", "\"" + std::string(65, 'A') + "\""), 2,
         "Satellite \"" + std::string(65, 'A') + "\": a satellite's name is at most 64 characters"},
        {"callsigns not a list", with("", "\"SAT-A\"", "1", "\"AA1\""), 5,
         "\"callsigns\" in satellite \"SAT-A\" must be a list in brackets: callsigns = [\"EU10S\"]"},
        {"callsigns empty", with("", "\"SAT-A\"", "1", "[]"), 5,
         "\"callsigns\" in satellite \"SAT-A\" names no callsign: callsigns = [\"EU10S\"]"},
        {"a callsign too long", with("", "\"SAT-A\"", "1", "[\"AA1\",\n  \"ABCDEFG\"]"), 6,
         "\"callsigns\" in satellite \"SAT-A\": each is a callsign or its start, up to six letters and digits, "
         "perhaps with an SSID from 0 to 15, in quotes (\"EU10S\", \"EU10S-1\")"},
        {"an SSID past 15", with("", "\"SAT-A\"", "1", "[\"AA1-16\"]"), 5,
         "\"callsigns\" in satellite \"SAT-A\": each is a callsign or its start, up to six letters and digits, "
         "perhaps with an SSID from 0 to 15, in quotes (\"EU10S\", \"EU10S-1\")"},
        {"a bad destination", with("destinations = [\"C Q\"]\n"), 6,
         "\"destinations\" in satellite \"SAT-A\": each is a callsign or its start, up to six letters and digits, "
         "perhaps with an SSID from 0 to 15, in quotes (\"EU10S\", \"EU10S-1\")"},
        {"history not text", with("history = 3\n"), 6, "\"history\" in satellite \"SAT-A\" must be text in quotes"},
        {"an empty description", "[[satellite]]\nname = \"X\"\nnorad = 1\ndescription = \"\"\ncallsigns = [\"AA\"]\n",
         4, "\"description\" in satellite \"X\" names no file"},
        {"one callsign claimed twice", with(std::string(second_satellite) + "callsigns = [\"AA1\"]\n"), 7,
         "Satellite \"SAT-B\" claims frames that satellite \"SAT-A\" (line 1) claims too: no callsign of one may "
         "begin with one of the other's, unless their \"destinations\" tell them apart"},
        {"one callsign the start of another's", with(std::string(second_satellite) + "callsigns = [\"AA1B-2\"]\n"), 7,
         "Satellite \"SAT-B\" claims frames that satellite \"SAT-A\" (line 1) claims too: no callsign of one may "
         "begin with one of the other's, unless their \"destinations\" tell them apart"},
        {"an unknown field key", with("[satellite.field.v]\nunits = \"V\"\n"), 7,
         "Unknown key \"units\" in satellite \"SAT-A\", field \"v\": a field has \"name\", \"unit\", \"note\", "
         "limits (warn_low, warn_high, alarm_low, alarm_high) or, for true and false, \"normal\""},
        {"a limit not a number", with("[satellite.field.v]\nwarn_low = \"3\"\n"), 7,
         "\"warn_low\" in satellite \"SAT-A\", field \"v\" must be a number"},
        {"limits out of order", with("[satellite.field.v]\nwarn_low = 4\nwarn_high = 3\n"), 7,
         "satellite \"SAT-A\", field \"v\": warn_low 4 is above warn_high 3"},
        {"limits and normal", with("[satellite.field.v]\nwarn_low = 4\nnormal = true\n"), 8,
         "satellite \"SAT-A\", field \"v\" takes limits for a number or \"normal\" for true and false, not both"},
        {"normal not a boolean", with("[satellite.field.v]\nnormal = \"YES\"\n"), 7,
         "\"normal\" in satellite \"SAT-A\", field \"v\" must be true or false"},
        {"a unit not text", with("[satellite.field.v]\nunit = 1\n"), 7,
         "\"unit\" in satellite \"SAT-A\", field \"v\" must be text in quotes"},
        {"a field not a table", with("field.v = 3\n"), 6, "[satellite.field.v] must be a table"},
        {"the first fault in the file is told", with("colour = 1\n", "\"SAT A\""), 2,
         "Satellite \"SAT A\": a satellite's name is a file name and a topic name: letters, digits, '-', '_' and "
         "'.' only (CUBEBEL-1)"},
        {"TOML's own fault, with the channels file's advice", with("history = 'C:\\x.csv\n"), 6, ""},
    };
    for (const auto& c : cases) {
        // Names the case in a failure of any assertion in this turn of the loop, since they share
        // the same source lines.
        SCOPED_TRACE(c.what);
        const auto result = formats::parse_satellites(c.text, "conf");
        // A text that is wrongly accepted ends the whole test, because the checks after it
        // dereference the error.
        ASSERT_TRUE(result.error) << c.text;
        // One mistake refuses the whole file: even a good first satellite is not handed back when
        // the second one is wrong.
        EXPECT_TRUE(result.satellites.empty());
        EXPECT_EQ(result.error->line, c.line);
        if (!c.said.empty()) {
            EXPECT_EQ(result.error->what, c.said);
        } else {
            // The start of this message is the TOML parser's own wording, so only the advice added
            // after it on a new line is searched for. It repeats the operator's line with the
            // missing quote put in.
            EXPECT_NE(result.error->what.find("\nClose the text with a second single quote on the same line: history = "
                                              "'C:\\x.csv'"),
                      std::string::npos)
                << result.error->what;
        }
    }
}

TEST(Satellites, TwoNamedAlikeToldOnTheSecond) {
    // "SAT-A" and "sat-a" count as one name. Their default history files would differ in case
    // alone, and some file systems take those for the same file. The callsigns AA1 and BB do not
    // clash, so the name is the only fault.
    const auto result = formats::parse_satellites(
        with("\n[[satellite]]\nname = \"sat-a\"\nnorad = 2\ndescription = \"b.ksy\"\ncallsigns = [\"BB\"]\n"), "");
    ASSERT_TRUE(result.error);
    EXPECT_EQ(result.error->line, 7U);
    EXPECT_EQ(result.error->what,
              "Satellite \"sat-a\" is named twice, here and on line 1: each needs a name of its own");
}

// Destinations that tell two satellites of one callsign apart; the same ones do not.
TEST(Satellites, DestinationsTellOneCallsignApart) {
    // Both satellites send from AA1, but one to CQ and the other to BEACON, so no frame fits both.
    const std::string apart = with("destinations = [\"CQ\"]\n") + std::string(second_satellite) +
                              "callsigns = [\"AA1\"]\ndestinations = [\"BEACON\"]\n";
    EXPECT_FALSE(formats::parse_satellites(apart, "").error);
    // The second satellite names no destinations and so takes frames to all of them, CQ included,
    // which the first claims.
    const std::string only_one =
        with("destinations = [\"CQ\"]\n") + std::string(second_satellite) + "callsigns = [\"AA1\"]\n";
    EXPECT_TRUE(formats::parse_satellites(only_one, "").error);
    // With an SSID on both sides, AA1-1 and AA1-2 are different senders and need no destinations
    // to tell them apart.
    const std::string ssids =
        with("", "\"SAT-A\"", "1", "[\"AA1-1\"]") + std::string(second_satellite) + "callsigns = [\"AA1-2\"]\n";
    EXPECT_FALSE(formats::parse_satellites(ssids, "").error);
}

TEST(Satellites, TheFileAsNotepadSavesIt) {
    // A UTF-8 byte order mark comes before the first bracket; unless it is skipped, the table
    // header is not valid TOML.
    const std::string text = "\xEF\xBB\xBF" + with("");
    EXPECT_FALSE(formats::parse_satellites(text, "").error);
    // The little-endian UTF-16 mark, then two bytes for each character. The text is plain ASCII,
    // so the second byte is zero. It is appended as a char, because a string literal holding just
    // a zero would add nothing.
    std::string utf16 = "\xFF\xFE";
    for (const char c : with("")) {
        utf16 += c;
        utf16 += '\0';
    }
    const auto result = formats::parse_satellites(utf16, "");
    ASSERT_FALSE(result.error) << result.error->what;
    // at() throws on an empty list, which fails the test, where an index would read past the end.
    EXPECT_EQ(result.satellites.at(0).name, "SAT-A");
}

// Lines count from 1, so 0 stands for an error that belongs to no line, and the line part is then
// left out of the message.
TEST(Satellites, TheConsoleLine) {
    EXPECT_EQ(formats::describe_satellites_error({3, "wrong"}, "sats.toml"),
              "Satellites file \"sats.toml\", line 3: wrong");
    EXPECT_EQ(formats::describe_satellites_error({0, "wrong"}, "sats.toml"), "Satellites file \"sats.toml\": wrong");
}

}  // namespace
