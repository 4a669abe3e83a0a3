#include "decoder_src/command_line.hpp"
#include "link/engine.hpp"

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
    for (const auto& c : cases) EXPECT_EQ(agw::parse_port(c.text), c.port) << '"' << c.text << '"';
}

TEST(CommandLine, HostPortOptionsAnywhereAndExtraArguments) {
    struct line_case {
        std::vector<const char*> args;
        std::string history;
        unsigned keepalive;
    };
    const line_case cases[] = {
        {{"engine.local", "008001", "ignored", "too"}, "", agw::default_keepalive_seconds},
        {{"--history", "h.csv", "engine.local", "8001"}, "h.csv", agw::default_keepalive_seconds},
        {{"engine.local", "8001", "--history", "h.csv", "ignored"}, "h.csv", agw::default_keepalive_seconds},
        {{"engine.local", "--history=h.csv", "8001", "--keepalive", "9"}, "h.csv", 9},
        {{"--keepalive=7200", "--", "engine.local", "8001"}, "", 7200},
    };
    for (const auto& c : cases) {
        const auto parsed = agw::parse_command_line(c.args);
        EXPECT_EQ(parsed.error, "") << c.args[0];
        EXPECT_EQ(parsed.asks, agw::command::run);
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
        const auto alive = agw::keepalive_for(c.seconds);
        EXPECT_EQ(alive.idle_seconds, c.idle) << c.seconds;
        EXPECT_EQ(alive.interval_seconds, c.interval) << c.seconds;
        EXPECT_EQ(alive.probes, 3U) << c.seconds;
    }
}

TEST(CommandLine, HelpAndVersionWinOverAnythingElse) {
    const std::pair<std::vector<const char*>, agw::command> cases[] = {
        {{"--help"}, agw::command::help},
        {{"-h", "x"}, agw::command::help},
        {{"localhost", "80a", "--help"}, agw::command::help},
        {{"--version"}, agw::command::version},
        {{"--bogus", "--version"}, agw::command::version},
        {{"--version", "--help"}, agw::command::help},
    };
    for (const auto& [args, asks] : cases) {
        const auto parsed = agw::parse_command_line(args);
        EXPECT_EQ(parsed.asks, asks) << args[0];
        EXPECT_EQ(parsed.error, "");
    }
    EXPECT_EQ(agw::version_line("decoder").rfind("decoder ", 0), 0U);
    const auto help = agw::help_text("telemetry-decoder");
    EXPECT_EQ(help.rfind("Usage: telemetry-decoder [--history FILE] [--keepalive SECONDS] HOST PORT\n", 0), 0U);
    EXPECT_NE(help.find("--history FILE"), std::string::npos);
}

TEST(CommandLine, ProgramNameWithoutFolderOrExe) {
    const std::pair<const char*, std::string> cases[] = {
        {"/usr/bin/telemetry-decoder", "telemetry-decoder"}, {"C:\\Radio\\decoder.exe", "decoder"},
        {"build/decoder", "decoder"}, {"decoder.EXE", "decoder"}, {"", "decoder"}, {nullptr, "decoder"},
    };
    for (const auto& [argv0, name] : cases) EXPECT_EQ(agw::program_name(argv0), name);
}

TEST(CommandLine, UnusableArgumentsSayWhatIsWrongAndHowToCall) {
    const std::vector<std::vector<const char*>> cases{
        {},
        {"localhost"},
        {"localhost", "80a"},
        {"h", "70000"},
        {"--history", "h.csv", "localhost"},
        {"localhost", "80", "--history"},
        {"localhost", "80", "--history="},
        {"localhost", "80", "--keepalive", "3"},
        {"localhost", "80", "--keepalive", "7201"},
        {"localhost", "80", "--keepalive=9s"},
        {"localhost", "80", "--bogus"},
        {"localhost", "80", "--help=yes"},
    };
    for (const auto& args : cases) {
        const auto parsed = agw::parse_command_line(args, "decoder");
        EXPECT_NE(parsed.error.find(". Usage: decoder [--history FILE] [--keepalive SECONDS] HOST PORT"),
                  std::string::npos)
            << parsed.error;
    }
    EXPECT_NE(agw::parse_command_line(cases[2]).error.find("\"80a\""), std::string::npos);
    EXPECT_NE(agw::parse_command_line(cases[10]).error.find("\"--bogus\""), std::string::npos);
}

}  // namespace
