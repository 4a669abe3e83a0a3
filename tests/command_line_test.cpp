#include "decoder_src/command_line.hpp"
#include "link/network_source.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(CommandLine, PortText) {
    struct port_case {
        const char* text;
        std::optional<std::uint16_t> port;
    };
    const port_case cases[] = {
        {"8000", 8000},  {"08000", 8000},   {"0000000000000000000065535", 65535},
        {"0", 0},        {"65536", std::nullopt}, {"99999999999999999999", std::nullopt},
        {"", std::nullopt}, {"-1", std::nullopt}, {"+80", std::nullopt},
        {"80a", std::nullopt}, {" 80", std::nullopt}, {"0x50", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(cli::parse_port(c.text), c.port) << '"' << c.text << '"';
}

TEST(CommandLine, HostPortOptionsAnywhereAndExtraArguments) {
    struct line_case {
        std::vector<const char*> args;
        std::string history;
        unsigned keepalive;
    };
    const line_case cases[] = {
        {{"engine.local", "008001", "ignored", "too"}, "", cli::default_keepalive_seconds},
        {{"--history", "h.csv", "engine.local", "8001"}, "h.csv", cli::default_keepalive_seconds},
        {{"engine.local", "8001", "--history", "h.csv", "ignored"}, "h.csv", cli::default_keepalive_seconds},
        {{"engine.local", "--history=h.csv", "8001", "--keepalive", "9"}, "h.csv", 9},
        {{"--keepalive=7200", "--", "engine.local", "8001"}, "", 7200},
    };
    for (const auto& c : cases) {
        const auto parsed = cli::parse_command_line(c.args);
        EXPECT_EQ(parsed.error, "") << c.args[0];
        EXPECT_EQ(parsed.asks, cli::command::run);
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
    const keepalive_case cases[] = {{90, 60, 10}, {9, 6, 1}, {6, 3, 1}, {4, 1, 1}, {7200, 4800, 800}};
    for (const auto& c : cases) {
        const auto alive = station::keepalive_for(c.seconds);
        EXPECT_EQ(alive.idle_seconds, c.idle) << c.seconds;
        EXPECT_EQ(alive.interval_seconds, c.interval) << c.seconds;
        EXPECT_EQ(alive.probes, 3U) << c.seconds;
    }
}

TEST(CommandLine, HelpAndVersionWinOverAnythingElse) {
    const std::pair<std::vector<const char*>, cli::command> cases[] = {
        {{"--help"}, cli::command::help},
        {{"-h", "x"}, cli::command::help},
        {{"localhost", "80a", "--help"}, cli::command::help},
        {{"--version"}, cli::command::version},
        {{"--bogus", "--version"}, cli::command::version},
        {{"--version", "--help"}, cli::command::help},
    };
    for (const auto& [args, asks] : cases) {
        const auto parsed = cli::parse_command_line(args);
        EXPECT_EQ(parsed.asks, asks) << args[0];
        EXPECT_EQ(parsed.error, "");
    }
    EXPECT_EQ(cli::version_line("decoder").rfind("decoder ", 0), 0U);
    const auto help = cli::help_text("telemetry-decoder");
    EXPECT_EQ(help.rfind("Usage: telemetry-decoder [--kiss] [--history FILE] [--page FILE] [--keepalive SECONDS] HOST PORT, or "
                         "telemetry-decoder --replay FILE... [--history FILE] [--page FILE]\n",
                         0),
              0U);
    EXPECT_NE(help.find("--history FILE"), std::string::npos);
}

TEST(CommandLine, ProgramNameWithoutFolderOrExe) {
    const std::pair<const char*, std::string> cases[] = {
        {"/usr/bin/telemetry-decoder", "telemetry-decoder"}, {"C:\\Radio\\decoder.exe", "decoder"},
        {"build/decoder", "decoder"}, {"decoder.EXE", "decoder"}, {"", "decoder"}, {nullptr, "decoder"},
    };
    for (const auto& [argv0, name] : cases) EXPECT_EQ(cli::program_name(argv0), name);
}

TEST(CommandLine, UnusableArgumentsSayWhatIsWrongAndHowToCall) {
    const std::string usage =
        ". Usage: decoder [--kiss] [--history FILE] [--page FILE] [--keepalive SECONDS] HOST PORT, or decoder --replay FILE... "
        "[--history FILE] [--page FILE]";
    const std::string missing = "Missing arguments: give the packet engine's host and TCP port";
    const std::string keepalive = "\": give whole seconds from 4 to 7200";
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
        {{"--replay", "a.kss", "--kiss"}, "--kiss and --replay cannot go together: a replay connects to no engine"},
        {{"localhost", "80", "--keepalive", "3"}, "Invalid keepalive \"3" + keepalive},
        {{"localhost", "80", "--keepalive", "7201"}, "Invalid keepalive \"7201" + keepalive},
        {{"localhost", "80", "--keepalive=9s"}, "Invalid keepalive \"9s" + keepalive},
        {{"localhost", "80", "--bogus"}, "Unknown option \"--bogus\""},
        {{"localhost", "80", "--help=yes"}, "--help takes no value"},
        {{"localhost", "80", "--kiss=yes"}, "--kiss takes no value"},
    };
    for (const auto& [args, what] : cases) EXPECT_EQ(cli::parse_command_line(args, "decoder").error, what + usage);
}

TEST(CommandLine, SourcesAndTheirArguments) {
    const auto kiss = cli::parse_command_line(std::vector<const char*>{"--kiss", "127.0.0.1", "8001"});
    EXPECT_EQ(kiss.error, "");
    EXPECT_EQ(kiss.from, cli::source::kiss);
    EXPECT_EQ(kiss.port, 8001);

    const auto replay =
        cli::parse_command_line(std::vector<const char*>{"--replay", "a.kss", "b.txt", "--history", "h.csv", "-", "--page=tm.html"});
    EXPECT_EQ(replay.error, "");
    EXPECT_EQ(replay.from, cli::source::replay);
    EXPECT_EQ(replay.replay_files, (std::vector<std::string>{"a.kss", "b.txt", "-"}));
    EXPECT_EQ(replay.history, "h.csv");
    EXPECT_EQ(replay.page, "tm.html");
}

}  // namespace

namespace {

TEST(CommandLine, SharingTakesItsThreeValuesTogether) {
    const auto parsed = cli::parse_command_line(std::vector<const char*>{
        "--share", "99123", "engine", "8000", "--callsign=DL1ABC", "--location", "-33.8688,151.2093",
        "--share-url", "http://10.0.0.5:8000/api/telemetry/", "--share-queue", "/var/q", "--share-ca", "ca.pem",
        "--share-dry-run"});
    ASSERT_EQ(parsed.error, "");
    EXPECT_TRUE(parsed.sharing);
    EXPECT_EQ(parsed.host, "engine");
    EXPECT_EQ(parsed.share.norad_id, 99123U);
    EXPECT_EQ(parsed.share.callsign, "DL1ABC");
    EXPECT_EQ(parsed.share.position.latitude, -3386880);
    EXPECT_EQ(parsed.share.position.longitude, 15120930);
    EXPECT_EQ(parsed.share.url, "http://10.0.0.5:8000/api/telemetry/");
    EXPECT_EQ(parsed.share.queue, "/var/q");
    EXPECT_EQ(parsed.share.ca_file, "ca.pem");
    EXPECT_TRUE(parsed.share.dry_run);
    EXPECT_FALSE(parsed.share.replayed);

    const auto plain = cli::parse_command_line(std::vector<const char*>{"engine", "8000"});
    EXPECT_FALSE(plain.sharing);
    EXPECT_EQ(plain.share.url, formats::default_share_url);
    const auto replayed = cli::parse_command_line(std::vector<const char*>{
        "--replay", "h.csv", "--share", "1", "--callsign", "X", "--location", "0,0", "--share-replayed"});
    EXPECT_EQ(replayed.error, "");
    EXPECT_TRUE(replayed.share.replayed);
}

TEST(CommandLine, SharingValuesThatCannotBeUsedAreUsageErrors) {
    struct error_case {
        std::vector<const char*> args;
        const char* starts;
    };
    const error_case cases[] = {
        {{"e", "1", "--share", "99123", "--callsign", "DL1ABC"}, "--share, --callsign and --location go together"},
        {{"e", "1", "--location", "1,2"}, "--share, --callsign and --location go together"},
        {{"e", "1", "--share", "x", "--callsign", "C", "--location", "1,2"}, "Invalid NORAD ID \"x\""},
        {{"e", "1", "--share", "1", "--callsign", "C D", "--location", "1,2"}, "Invalid callsign \"C D\""},
        {{"e", "1", "--share", "1", "--callsign", "C", "--location", "91,2"}, "Invalid location \"91,2\""},
        {{"e", "1", "--share", "1", "--callsign", "C", "--location", "1,2", "--share-url", "db.satnogs.org"},
         "Invalid share URL"},
        {{"e", "1", "--share", "1", "--callsign", "C", "--location", "1,2", "--share-queue="},
         "--share-queue needs a file name"},
        {{"e", "1", "--share-dry-run"}, "--share-dry-run needs --share NORAD_ID"},
        {{"e", "1", "--share-url", "https://x/"}, "--share-url needs --share NORAD_ID"},
        {{"e", "1", "--share", "1", "--callsign", "C", "--location", "1,2", "--share-replayed"},
         "--share-replayed goes with --replay"},
    };
    for (const auto& c : cases) {
        const auto parsed = cli::parse_command_line(c.args);
        EXPECT_EQ(parsed.error.rfind(c.starts, 0), 0U) << parsed.error;
        EXPECT_NE(parsed.error.find("Usage: decoder"), std::string::npos) << parsed.error;
    }
}

}  // namespace
