/*
 * Checks how command-line words become the settings the decoder runs with, and what the user is
 * told when they cannot. The tests are mostly tables: a row holds the arguments as typed, without
 * the program's own name, and the expected outcome, and a loop passes them to
 * app::parse_command_line and compares the fields of the result. A mistake comes back as text in
 * the result's error field, which is empty when the line is usable, so the error is what to look
 * at before the other fields. The help text is read as data too, and its option list is fed back
 * to the parser so that the two cannot drift apart. What is expected of the MQTT options depends
 * on what platform::mqtt_available and platform::mqtt_tls_available report for the build.
 */
#include "app/command_line.hpp"
#include "platform/mqtt.hpp"
#include "sources/engine_link.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>

#include <vector>

namespace {

// The range is judged by value and not by length: 25 digits that come to 65535 pass, while 65536
// is refused and not wrapped round to 0. Only digits count, so a sign, a blank, a hex prefix or a
// trailing letter refuses the whole text.
TEST(CommandLine, DecimalNumbersUpTo65535) {
    struct port_case {
        const char* text;
        // Empty means the text is refused, which keeps a refusal apart from the valid port 0.
        std::optional<std::uint16_t> port;
    };
    const port_case cases[] = {
        {"8000", 8000},  {"08000", 8000},   {"0000000000000000000065535", 65535},
        {"0", 0},        {"65536", std::nullopt}, {"99999999999999999999", std::nullopt},
        {"", std::nullopt}, {"-1", std::nullopt}, {"+80", std::nullopt},
        {"80a", std::nullopt}, {" 80", std::nullopt}, {"0x50", std::nullopt},
    };
    // The quotes in the message make the empty text and the one with a leading blank visible when
    // a row fails.
    for (const auto& c : cases) EXPECT_EQ(app::parse_decimal_u16(c.text), c.port) << '"' << c.text << '"';
}

TEST(CommandLine, HostPortOptionsAnywhereAndExtraArguments) {
    struct line_case {
        std::vector<const char*> args;
        std::string history;
        unsigned keepalive;
    };
    // The rows move the options before, between and after host and port, in both the "--name
    // value" and "--name=value" forms. Port 008001 must still come out as 8001, and a bare "--"
    // ends the options without being taken for the host.
    const line_case cases[] = {
        {{"engine.local", "008001", "ignored", "too"}, "", app::default_keepalive_seconds},
        {{"--history", "h.csv", "engine.local", "8001"}, "h.csv", app::default_keepalive_seconds},
        {{"engine.local", "8001", "--history", "h.csv", "ignored"}, "h.csv", app::default_keepalive_seconds},
        {{"engine.local", "--history=h.csv", "8001", "--keepalive", "9"}, "h.csv", 9},
        {{"--keepalive=7200", "--", "engine.local", "8001"}, "", 7200},
    };
    // Host and port are the same in each row, so they are written out here; a new row must use
    // engine.local and 8001 too, and needs at least one argument because the message reads
    // args[0].
    for (const auto& c : cases) {
        const auto parsed = app::parse_command_line(c.args);
        EXPECT_EQ(parsed.error, "") << c.args[0];
        EXPECT_EQ(parsed.asks, app::command::run);
        EXPECT_EQ(parsed.host, "engine.local");
        EXPECT_EQ(parsed.port, 8001);
        EXPECT_EQ(parsed.history, c.history);
        EXPECT_EQ(parsed.keepalive_seconds, c.keepalive);
    }
}

// The system gives a silent connection up after idle + probes * interval seconds.
TEST(CommandLine, KeepaliveSecondsBecomeIdleTimeAndThreeProbes) {
    struct keepalive_case {
        unsigned seconds;
        unsigned idle;
        unsigned interval;
    };
    // Idle time plus three intervals must give back the seconds asked for: 90 is 60 + 3 * 10 and
    // 7200 is 4800 + 3 * 800. For 6 and 4 the interval stays at one second and the idle time
    // shrinks instead, 3 + 3 * 1 and 1 + 3 * 1. With three probes, 4 is the smallest whole number
    // that leaves both at least 1, and it is also the lowest keepalive the parser takes.
    const keepalive_case cases[] = {{90, 60, 10}, {9, 6, 1}, {6, 3, 1}, {4, 1, 1}, {7200, 4800, 800}};
    for (const auto& c : cases) {
        const auto alive = sources::keepalive_for(c.seconds);
        EXPECT_EQ(alive.idle_seconds, c.idle) << c.seconds;
        EXPECT_EQ(alive.interval_seconds, c.interval) << c.seconds;
        EXPECT_EQ(alive.probes, 3U) << c.seconds;
    }
}

// --describe reads frames from standard input and goes with nothing else; help wins.
TEST(CommandLine, DescribeGoesAlone) {
    // With extra arguments the result still asks for describe but carries an error, whichever side
    // of --describe they stand on. When the value is missing, asks stays at run, so a caller
    // cannot tell from asks alone that the line was unusable.
    const struct {
        std::vector<const char*> args;
        app::command asks;
        const char* error_start;
    } cases[] = {
        {{"--describe", "sat.ksy"}, app::command::describe, ""},
        {{"--describe=sat.ksy"}, app::command::describe, ""},
        {{"--describe", "sat.ksy", "localhost", "8000"}, app::command::describe, "--describe FILE goes alone"},
        {{"--history", "h.csv", "--describe", "sat.ksy"}, app::command::describe, "--describe FILE goes alone"},
        {{"--describe"}, app::command::run, "--describe needs a value"},
        {{"--describe", "sat.ksy", "--help"}, app::command::help, ""},
    };
    for (const auto& c : cases) {
        const auto parsed = app::parse_command_line(c.args);
        EXPECT_EQ(parsed.asks, c.asks) << c.args.size();
        // rfind with position 0 can only match at the very start, so this tests a prefix; the
        // usage text that follows the message is left out of the comparison.
        EXPECT_EQ(parsed.error.rfind(c.error_start, 0), 0U) << parsed.error;
        if (parsed.asks == app::command::describe && parsed.error.empty()) {
            EXPECT_EQ(parsed.description, "sat.ksy");
        }
    }
}

TEST(CommandLine, HelpAndVersionWinOverAnythingElse) {
    // Asking for help or the version also silences mistakes elsewhere on the line: the bad port
    // 80a and the unknown --bogus leave the error empty. Between the two, help wins even when
    // --version comes first.
    const std::pair<std::vector<const char*>, app::command> cases[] = {
        {{"--help"}, app::command::help},
        {{"-h", "x"}, app::command::help},
        {{"localhost", "80a", "--help"}, app::command::help},
        {{"--version"}, app::command::version},
        {{"--bogus", "--version"}, app::command::version},
        {{"--version", "--help"}, app::command::help},
    };
    for (const auto& [args, asks] : cases) {
        const auto parsed = app::parse_command_line(args);
        EXPECT_EQ(parsed.asks, asks) << args[0];
        EXPECT_EQ(parsed.error, "");
    }
    EXPECT_EQ(app::version_line("decoder").rfind("decoder ", 0), 0U);
    const auto help = app::help_text("telemetry-decoder");
    // The text must open with exactly this usage, newline included, so a change to the synopsis
    // has to be made here and in the usage string of the test for unusable arguments.
    EXPECT_EQ(help.rfind("Usage: telemetry-decoder [--kiss] [--history FILE] [--page FILE] [--keepalive SECONDS] [--wait-for-engine] HOST PORT, or "
                         "telemetry-decoder --replay FILE... [--history FILE] [--page FILE]\n",
                         0),
              0U);
    EXPECT_NE(help.find("--history FILE"), std::string::npos);
}

// The option list of --help is made from the same table as the parser: every option
// listed is one the parser takes, with a value exactly where the list shows one.
// A build whose MQTT client has no TLS (64-bit Windows) refuses mqtts://: its --help
// does not offer it.
TEST(CommandLine, TheHelpOffersMqttsOnlyWhereTheBuildTakesIt) {
    const auto help = app::help_text("decoder");
    // The newline and two blanks tie the match to the start of a list entry, and the blank after
    // --mqtt keeps it from stopping at --mqtt-topic or another longer name.
    const auto from = help.find("\n  --mqtt URL");
    ASSERT_NE(from, std::string::npos) << help;
    // Cuts out this one entry, up to the start of the next. The search begins one character
    // further on, as it would otherwise find the same entry again and give an empty text.
    const auto mqtt = help.substr(from, help.find("\n  --", from + 1) - from);
    EXPECT_EQ(mqtt.find("mqtts://...") != std::string::npos, platform::mqtt_tls_available()) << mqtt;
    if (platform::mqtt_available() && !platform::mqtt_tls_available()) {
        // The sentence is matched across its line break and indentation, so wrapping the help
        // differently means changing this text too.
        EXPECT_NE(mqtt.find("mqtts://\n                        is not in this Windows build"), std::string::npos)
            << mqtt;
    }
    EXPECT_NE(mqtt.find("DECODER_MQTT_PASSWORD"), std::string::npos) << mqtt;
}

TEST(CommandLine, EveryOptionInTheHelpIsParsedAsListed) {
    const auto help = app::help_text("decoder");
    // If the heading is reworded, find returns npos and substr throws std::out_of_range, which
    // fails the test here instead of leaving an empty list.
    const auto list = help.substr(help.find("Options (before or after HOST PORT):\n"));
    std::vector<std::string> listed;
    // Stepping on by one after each entry matters, since find would otherwise return the same
    // newline for ever.
    for (std::size_t at = 0; (at = list.find("\n  --", at)) != std::string::npos; ++at) {
        // An entry begins 3 characters after the match, past the newline and two blanks, and ends
        // at the first double blank or line end. A single blank does not end it, so "--keepalive
        // SECONDS" stays whole. If one of the two ends is not found, npos is the larger number and
        // min takes the other.
        const auto end = std::min(list.find("  ", at + 3), list.find('\n', at + 3));
        listed.push_back(list.substr(at + 3, end - at - 3));
    }
    // Order counts as well as content. A new option has to be added here, and also to the samples
    // below if a file name would not do as its value.
    EXPECT_EQ(listed, (std::vector<std::string>{"--kiss", "--replay FILE...", "--history FILE", "--page FILE",
                                                "--channels FILE", "--satellites FILE", "--status FILE", "--metrics FILE", "--silence HOURS", "--verbose",
                                                "--keepalive SECONDS", "--wait-for-engine", "--share NORAD_ID",
                                                "--callsign CALL", "--location LAT,LON", "--share-url URL",
                                                "--share-queue FILE", "--share-ca FILE", "--share-dry-run",
                                                "--share-replayed", "--influx URL", "--influx-queue FILE",
                                                "--influx-ca FILE", "--mqtt URL", "--mqtt-topic PREFIX",
                                                "--mqtt-ca FILE", "--mqtt-queue FILE", "--mqtt-discovery[=PREFIX]",
                                                "--journal FILE", "--mqtt-source URL", "--mqtt-client-id ID", "--merge-window MINUTES",
                                                "--stations FILE", "--describe FILE", "--help", "--version"}));
    // A value each option takes; sharing's options go with the three it needs.
    const std::map<std::string, std::string> sample{{"--keepalive", "60"},
                                                    {"--silence", "6"},
                                                    {"--share", "99123"},
                                                    {"--callsign", "DL1ABC"},
                                                    {"--location", "49.73145,8.95564"},
                                                    {"--share-url", "https://example.org/api/telemetry/"},
                                                    {"--influx", "http://localhost:8086/write?db=qx7t"},
                                                    {"--mqtt", "mqtt://broker.example"},
                                                    {"--mqtt-topic", "station/qx7t"},
                                                    {"--mqtt-source", "mqtt://b.example"},
                                                    {"--merge-window", "20"}};
    const std::vector<std::string> sharing{"--share", "99123", "--callsign", "DL1ABC", "--location", "49.7,8.9"};
    for (const auto& entry : listed) {
        // For an entry without a blank this is npos, and substr then takes the whole entry as the
        // name. That leaves "--mqtt-discovery[=PREFIX]" with its bracket, which is cut off further
        // down.
        const auto space = entry.find(' ');
        const std::string name = entry.substr(0, space);
        // These two override the rest of the line and its errors, so parsing them here would show
        // nothing; they have a test of their own.
        if (name == "--help" || name == "--version") continue;
        // Refused where this build has no MQTT, or no TLS for --mqtt-ca; their help says so.
        if (name.rfind("--mqtt", 0) == 0 && !platform::mqtt_available()) continue;
        if (name == "--mqtt-ca" && !platform::mqtt_tls_available()) continue;
        // The line is built in order: first what the option depends on, then the option with its
        // value, then the source of frames.
        std::vector<std::string> words;
        // The option under test is added again after these, so a sharing option that is already
        // among the three stands twice on the line, and the parser must accept that without an
        // error.
        if (name.rfind("--share", 0) == 0 || name == "--callsign" || name == "--location") words = sharing;
        // The trailing dash leaves out --influx itself, which needs no other option.
        if (name.rfind("--influx-", 0) == 0) words = {"--influx", "http://localhost:8086/write?db=qx7t"};
        // --mqtt-ca goes with an mqtts:// broker; the others need one at all.
        if (name.rfind("--mqtt-", 0) == 0) words = {"--mqtt", name == "--mqtt-ca" ? "mqtts://b.example" : "mqtt://b.example"};
        // The collector's options go with its broker, in the place of HOST PORT.
        const bool collector = name == "--mqtt-source" || name == "--mqtt-client-id" || name == "--merge-window" ||
                               name == "--stations";
        // This must come after the --mqtt- line above, because it replaces what that line set for
        // --mqtt-source and --mqtt-client-id: --mqtt and --mqtt-source on one line are an error.
        // --mqtt-source starts from nothing, as it brings its own broker.
        if (collector) words = name == "--mqtt-source" ? std::vector<std::string>{} : std::vector<std::string>{"--mqtt-source", "mqtt://b"};
        // Drops the optional part, so --mqtt-discovery is tried without a prefix.
        words.push_back(name.substr(0, name.find('[')));
        // Whether a value follows is decided by the help entry alone. An option listed with a
        // value but parsed as a flag, or the reverse, is thereby put on the line as the help
        // promises it. "f.kss" serves where no sample is given, for file names and for the client
        // id.
        if (space != std::string::npos) words.push_back(sample.contains(name) ? sample.at(name) : "f.kss");
        if (name == "--share-replayed") {
            words.insert(words.end(), {"--replay", "f.kss"});
        } else if (name != "--replay" && name != "--describe" && !collector) {
            // --replay, --describe and the collector's options are left without host and port
            // because they name another source or, for --describe, must stand alone.
            words.insert(words.end(), {"localhost", "8000"});
        }
        // These pointers refer to the strings in words, so words must be complete before they are
        // taken; adding to it afterwards could move the strings and leave the pointers dangling.
        std::vector<const char*> args;
        for (const auto& word : words) args.push_back(word.c_str());
        EXPECT_EQ(app::parse_command_line(args).error, "") << entry;
    }
}

// Hours as an operator writes them; anything else is a usage error, never a silence
// of no time or of years.
TEST(CommandLine, SilenceTakesHoursAboveZeroUpToAMonth) {
    const struct {
        const char* given;
        // Empty stands for a refused value, for which both an unset silence_hours and an error are
        // expected. The limit of 720 is 30 days of 24 hours, and itself still allowed.
        std::optional<double> hours;
    } cases[] = {
        {"6", 6.0},    {"0.5", 0.5},      {"720", 720.0}, {"0", std::nullopt},  {"-1", std::nullopt},
        {"", std::nullopt}, {"6h", std::nullopt}, {"1e3", std::nullopt}, {"721", std::nullopt},
        {"nan", std::nullopt}, {"inf", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto parsed = app::parse_command_line(std::vector<const char*>{"--silence", c.given, "localhost", "8000"});
        EXPECT_EQ(parsed.silence_hours, c.hours) << c.given;
        EXPECT_EQ(parsed.error.empty(), c.hours.has_value()) << c.given << ": " << parsed.error;
    }
}

// The flag stands between host and port on purpose: it takes no value, so the 8000 after it must
// still be read as the port.
TEST(CommandLine, WaitForEngineIsAFlag) {
    EXPECT_FALSE(app::parse_command_line(std::vector<const char*>{"localhost", "8000"}).wait_for_engine);
    const auto waits = app::parse_command_line(std::vector<const char*>{"localhost", "--wait-for-engine", "8000"});
    EXPECT_EQ(waits.error, "");
    EXPECT_TRUE(waits.wait_for_engine);
    EXPECT_EQ(waits.port, 8000);
}

// Arguments after HOST PORT do nothing; each is said, with the option it was probably
// meant for where its name tells.
TEST(CommandLine, ArgumentsAfterHostAndPortAreNotedWithALikelyOption) {
    // The hint goes by the ending, in upper or lower case, and repeats the argument as it was
    // typed. It needs a name before the dot and looks at the last ending only, so ".csv", "csv"
    // and "a.csv.bak" are noted without a hint. An option after the port, such as --kiss, still
    // works and gets no note, but after "--" even --page is a plain argument.
    const std::pair<std::vector<const char*>, std::vector<std::string>> cases[] = {
        {{"localhost", "8000"}, {}},
        {{"localhost", "8000", "history.csv"}, {"ignored: history.csv \u2014 did you mean --history history.csv?"}},
        {{"localhost", "8000", "TM.HTML", "--kiss", "tm.htm"},
         {"ignored: TM.HTML \u2014 did you mean --page TM.HTML?", "ignored: tm.htm \u2014 did you mean --page tm.htm?"}},
        {{"localhost", "8000", "x.kss", ".csv", "csv", "a.csv.bak"},
         {"ignored: x.kss", "ignored: .csv", "ignored: csv", "ignored: a.csv.bak"}},
        {{"localhost", "8000", "--", "--page"}, {"ignored: --page"}},
    };
    for (const auto& [args, notes] : cases) {
        const auto parsed = app::parse_command_line(args);
        EXPECT_EQ(parsed.error, "") << args.back();
        EXPECT_EQ(parsed.notes, notes) << args.back();
    }
    // A replay takes every plain argument as a recording: nothing is ignored.
    const auto replay = app::parse_command_line(std::vector<const char*>{"--replay", "a.kss", "h.csv"});
    // h.csv would earn a --history hint after host and port; here it is simply the second
    // recording.
    EXPECT_EQ(replay.replay_files, (std::vector<std::string>{"a.kss", "h.csv"}));
    EXPECT_EQ(replay.notes, std::vector<std::string>{});
}

TEST(CommandLine, AFileInTheHostsPlaceGetsItsOptionSuggested) {
    // The hint first; the usage on a line of its own, which a console does not wrap into it.
    const std::string usage = "\nUsage: decoder [--kiss]";
    const std::pair<std::vector<const char*>, std::string> cases[] = {
        {{"--page", "tm.html", "history.csv", "127.0.0.1", "18060"},
         "Did you mean --history history.csv? Invalid port \"127.0.0.1\": give a number from 0 to 65535"},
        {{"TM.HTM", "localhost", "8000"},
         "Did you mean --page TM.HTM? Invalid port \"localhost\": give a number from 0 to 65535"},
    };
    for (const auto& [args, what] : cases) {
        const auto error = app::parse_command_line(args, "decoder").error;
        EXPECT_EQ(error.substr(0, what.size() + usage.size()), what + usage) << error;
        // One newline in all: the hint and the port message share a line, and the usage is not
        // broken up either.
        EXPECT_EQ(std::count(error.begin(), error.end(), '\n'), 1) << error;
    }
    // Nothing to suggest: the usage line follows after a full stop, as for any other mistake.
    EXPECT_EQ(app::parse_command_line(std::vector<const char*>{"history.txt", "127.0.0.1"}).error.substr(0, 80),
              "Invalid port \"127.0.0.1\": give a number from 0 to 65535. Usage: decoder [--kiss]");

    // An empty text means there is nothing to suggest. A path is kept whole in the suggestion,
    // folder and backslashes included, and only its ending decides.
    const std::pair<const char*, std::string> meant[] = {
        {"history.csv", "--history history.csv"}, {"C:\\QX7T\\TM.HTML", "--page C:\\QX7T\\TM.HTML"},
        {"tm.htm", "--page tm.htm"}, {"a.kss", ""}, {".csv", ""}, {"a.csv.bak", ""}, {"-", ""},
    };
    for (const auto& [arg, option] : meant) EXPECT_EQ(app::meant_option(arg), option) << arg;
}

// The Usage line names the program as it was started (decoder.exe on Windows), the
// version line without the extension.
TEST(CommandLine, ProgramNameWithoutFolder) {
    // Slashes and backslashes both end the folder part, on whichever system the test runs. An
    // empty or null argv[0] falls back to "decoder". The expected version stops after "1.", so
    // later 1.x versions pass unchanged.
    const struct {
        const char* argv0;
        std::string name;
        std::string version_starts;
    } cases[] = {
        {"/usr/bin/telemetry-decoder", "telemetry-decoder", "telemetry-decoder 1."},
        {"C:\\Radio\\decoder.exe", "decoder.exe", "decoder 1."},
        {"build/decoder", "decoder", "decoder 1."},
        {"decoder.EXE", "decoder.EXE", "decoder 1."},
        {"", "decoder", "decoder 1."},
        {nullptr, "decoder", "decoder 1."},
    };
    for (const auto& c : cases) {
        // The name found here goes into both texts below, so ".exe" must survive program_name for
        // the usage and be dropped by version_line, whatever its case.
        const auto name = app::program_name(c.argv0);
        EXPECT_EQ(name, c.name);
        EXPECT_EQ(app::version_line(name).substr(0, c.version_starts.size()), c.version_starts) << name;
        EXPECT_TRUE(app::help_text(name).starts_with("Usage: " + c.name + " [--kiss]")) << name;
    }
}

TEST(CommandLine, UnusableArgumentsSayWhatIsWrongAndHowToCall) {
    // Begins with the full stop that joins it to the message, as the errors are compared whole and
    // not just by their start.
    const std::string usage =
        ". Usage: decoder [--kiss] [--history FILE] [--page FILE] [--keepalive SECONDS] [--wait-for-engine] HOST PORT, or decoder --replay FILE... "
        "[--history FILE] [--page FILE]";
    const std::string missing = "Missing arguments: give the packet engine's host and TCP port";
    // Begins with the closing quote of the rejected value, so a row only supplies the text up to
    // there.
    const std::string keepalive = "\": give whole seconds from 4 to 7200";
    // A missing value and an empty one are told apart: "--history" at the end needs a value,
    // "--history=" needs a file name. Option names must match in full, so --wait is not short for
    // --wait-for-engine and --historyx is not --history. With several mistakes the first on the
    // line is reported, as the last row shows with --bogus.
    const std::pair<std::vector<const char*>, std::string> cases[] = {
        {{}, missing},
        {{"localhost"}, missing},
        {{"--history", "h.csv", "localhost"}, missing},
        {{"--kiss", "localhost"}, missing},
        {{"localhost", "80a"}, "Invalid port \"80a\": give a number from 0 to 65535"},
        {{"h", "70000"}, "Invalid port \"70000\": give a number from 0 to 65535"},
        {{"localhost", "80", "--history"}, "--history needs a value"},
        {{"localhost", "80", "--history="}, "--history needs a file name"},
        {{"--replay="}, "--replay needs a file name"},
        {{"localhost", "80", "--page="}, "--page needs a file name"},
        {{"localhost", "80", "--metrics="}, "--metrics needs a file name"},
        {{"--replay", "a.kss", "--kiss"}, "--kiss and --replay cannot go together: a replay connects to no engine"},
        {{"localhost", "80", "--keepalive", "3"}, "Invalid keepalive \"3" + keepalive},
        {{"localhost", "80", "--keepalive", "7201"}, "Invalid keepalive \"7201" + keepalive},
        {{"localhost", "80", "--keepalive=9s"}, "Invalid keepalive \"9s" + keepalive},
        {{"localhost", "80", "--bogus"}, "Unknown option \"--bogus\""},
        {{"localhost", "80", "--help=yes"}, "--help takes no value"},
        {{"localhost", "80", "--kiss=yes"}, "--kiss takes no value"},
        {{"localhost", "80", "--wait-for-engine=yes"}, "--wait-for-engine takes no value"},
        {{"localhost", "80", "--wait"}, "Unknown option \"--wait\""},
        {{"localhost", "80", "--historyx=h.csv"}, "Unknown option \"--historyx=h.csv\""},
        {{"localhost", "80", "-k"}, "Unknown option \"-k\""},
        {{"localhost", "80", "--keepalive"}, "--keepalive needs a value"},
        {{"--bogus", "--history="}, "Unknown option \"--bogus\""},
    };
    for (const auto& [args, what] : cases) EXPECT_EQ(app::parse_command_line(args, "decoder").error, what + usage);
}

TEST(CommandLine, InfluxTakesAWriteUrlAndItsOptionsNeedIt) {
    const auto parsed = app::parse_command_line(std::vector<const char*>{
        "--influx", "http://127.0.0.1:8086/api/v2/write?org=club&bucket=qx7t", "--influx-queue", "i.outbox",
        "--influx-ca=ca.pem", "localhost", "8000"});
    EXPECT_EQ(parsed.error, "");
    EXPECT_TRUE(parsed.influx);
    // The parser adds precision=ms to the address given, so the stored URL is longer than the one
    // typed.
    EXPECT_EQ(parsed.influx_to.url, "http://127.0.0.1:8086/api/v2/write?org=club&bucket=qx7t&precision=ms");
    EXPECT_EQ(parsed.influx_to.queue, "i.outbox");
    EXPECT_EQ(parsed.influx_to.ca_file, "ca.pem");
    EXPECT_FALSE(app::parse_command_line(std::vector<const char*>{"localhost", "8000"}).influx);

    // In the second row --influx takes the next word, localhost, as its URL, so the complaint is
    // about the URL and not about a missing value or port.
    const std::pair<std::vector<const char*>, std::string> wrong[] = {
        {{"--influx", "http://127.0.0.1:8086/query?db=qx7t", "localhost", "80"},
         "--influx: Invalid InfluxDB URL \"http://127.0.0.1:8086/query?db=qx7t\": the path is neither"},
        {{"--influx", "localhost", "80"}, "--influx: Invalid InfluxDB URL \"localhost\""},
        {{"--influx-queue", "i.outbox", "localhost", "80"}, "--influx-queue needs --influx URL"},
        {{"--influx-ca", "ca.pem", "localhost", "80"}, "--influx-ca needs --influx URL"},
        {{"--influx", "http://h/write?db=x", "--influx-queue=", "localhost", "80"}, "--influx-queue needs a file name"},
        {{"localhost", "80", "--influx"}, "--influx needs a value"},
    };
    for (const auto& [args, start] : wrong) {
        const auto error = app::parse_command_line(args).error;
        EXPECT_EQ(error.substr(0, start.size()), start);
        EXPECT_NE(error.find(". Usage: "), std::string::npos) << error;
    }
}

TEST(CommandLine, SourcesAndTheirArguments) {
    const auto kiss = app::parse_command_line(std::vector<const char*>{"--kiss", "127.0.0.1", "8001"});
    EXPECT_EQ(kiss.error, "");
    EXPECT_EQ(kiss.from, app::source::kiss);
    EXPECT_EQ(kiss.port, 8001);

    // Options may stand between the recordings. Plain arguments are collected in the order given,
    // and a lone "-" counts as one of them and not as an option.
    const auto replay =
        app::parse_command_line(std::vector<const char*>{"--replay", "a.kss", "b.txt", "--history", "h.csv", "-", "--page=tm.html", "--metrics", "decoder.prom"});
    EXPECT_EQ(replay.error, "");
    EXPECT_EQ(replay.from, app::source::replay);
    EXPECT_EQ(replay.replay_files, (std::vector<std::string>{"a.kss", "b.txt", "-"}));
    EXPECT_EQ(replay.history, "h.csv");
    EXPECT_EQ(replay.page, "tm.html");
    EXPECT_EQ(replay.metrics, "decoder.prom");
}

}  // namespace

namespace {

// The collector takes the broker in the place of HOST PORT; what cannot go with it is
// a usage error naming the option.
TEST(CollectorCommandLine, OptionsAndTheirErrors) {
    // A build without MQTT can only be tested for refusing the option by name; the rest of the
    // test would fail there, hence the early return.
    if (!platform::mqtt_available()) {
        const std::vector<const char*> args{"--mqtt-source", "mqtt://b"};
        EXPECT_TRUE(app::parse_command_line(args).error.starts_with("--mqtt-source is not in this Windows build. "));
        return;
    }
    // With the collector, --mqtt-topic is a filter to subscribe to, so it may hold the wildcard
    // "+", and it does not turn publishing on, which is checked below.
    const std::vector<const char*> given{"--mqtt-source", "mqtt://team@b:1884", "--mqtt-topic", "club/+/qx7t",
                                         "--mqtt-client-id", "club-collector", "--merge-window", "30",
                                         "--stations", "stations.csv", "--history", "h.csv"};
    const auto parsed = app::parse_command_line(given);
    // Stops the test here on an error, since the fields below would then say nothing useful.
    ASSERT_EQ(parsed.error, "");
    EXPECT_EQ(parsed.from, app::source::mqtt);
    EXPECT_EQ(parsed.collector.parsed.host, "b");
    EXPECT_EQ(parsed.collector.parsed.port, 1884);
    EXPECT_EQ(parsed.collector.parsed.user, "team");
    EXPECT_EQ(parsed.mqtt.topic, "club/+/qx7t");
    EXPECT_EQ(parsed.collector.client_id, "club-collector");
    EXPECT_EQ(parsed.collector.window_minutes, 30U);
    EXPECT_EQ(parsed.collector.stations, "stations.csv");
    EXPECT_FALSE(parsed.publishing);

    const auto defaults = app::parse_command_line(std::vector<const char*>{"--mqtt-source", "mqtt://b"});
    ASSERT_EQ(defaults.error, "");
    EXPECT_EQ(defaults.collector.window_minutes, 10U);
    // The topic is left empty when the option is not given. Giving it as empty is an error, as a
    // row below shows.
    EXPECT_EQ(defaults.mqtt.topic, "");

    // "+" must fill a whole topic level, so "qx7t/a+" is refused although "club/+/qx7t" passes,
    // and "qx7t/#" is refused as well. A merge window of 1441 is one minute more than a day, 24 *
    // 60 = 1440. The last three rows give host and port instead of a broker, which leaves the
    // collector's options without the one they need.
    const std::pair<std::vector<const char*>, std::string> cases[] = {
        {{"--mqtt-source", "tcp://b"}, "--mqtt-source: Invalid MQTT URL"},
        {{"--mqtt-source", "mqtt://b", "h", "1"}, "--mqtt-source takes the place of HOST PORT: \"h\" cannot go with it"},
        {{"--mqtt-source", "mqtt://b", "--kiss"}, "--mqtt-source and --kiss cannot go together"},
        {{"--mqtt-source", "mqtt://b", "--replay", "f.kss"}, "--mqtt-source and --replay cannot go together"},
        {{"--mqtt-source", "mqtt://b", "--mqtt", "mqtt://c"}, "--mqtt-source and --mqtt cannot go together"},
        {{"--mqtt-source", "mqtt://b", "--mqtt-topic", "qx7t/#"}, "Invalid topic filter \"qx7t/#\" for --mqtt-topic"},
        {{"--mqtt-source", "mqtt://b", "--mqtt-topic", "qx7t/a+"}, "Invalid topic filter \"qx7t/a+\" for --mqtt-topic"},
        {{"--mqtt-source", "mqtt://b", "--mqtt-topic="}, "Invalid topic filter \"\" for --mqtt-topic"},
        {{"--mqtt-source", "mqtt://b", "--merge-window", "0"}, "Invalid merge window \"0\" for --merge-window"},
        {{"--mqtt-source", "mqtt://b", "--merge-window", "1441"}, "Invalid merge window \"1441\" for --merge-window"},
        {{"--mqtt-source", "mqtt://b", "--mqtt-client-id", "a b"}, "Invalid client id \"a b\" for --mqtt-client-id"},
        {{"--mqtt-source", "mqtt://b", "--mqtt-ca", "ca.pem"}, "--mqtt-ca goes with an mqtts:// URL"},
        {{"--stations", "s.csv", "h", "1"}, "--stations needs --mqtt-source URL"},
        {{"--merge-window", "5", "h", "1"}, "--merge-window needs --mqtt-source URL"},
        {{"--mqtt-client-id", "x", "h", "1"}, "--mqtt-client-id needs --mqtt-source URL"},
    };
    for (const auto& [args, what] : cases) {
        const auto error = app::parse_command_line(args).error;
        EXPECT_TRUE(error.starts_with(what)) << error;
    }
}

}  // namespace
