#include "decoder_src/command_line.hpp"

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

TEST(CommandLine, HostPortAndExtraArguments) {
    const std::vector<const char*> args{"engine.local", "008001", "ignored", "too"};
    const auto parsed = agw::parse_command_line(args);
    EXPECT_EQ(parsed.error, "");
    EXPECT_EQ(parsed.host, "engine.local");
    EXPECT_EQ(parsed.port, 8001);
}

TEST(CommandLine, UnusableArgumentsSayWhatIsWrongAndHowToCall) {
    const std::vector<std::vector<const char*>> cases{{}, {"localhost"}, {"localhost", "80a"}, {"h", "70000"}};
    for (const auto& args : cases) {
        const auto parsed = agw::parse_command_line(args);
        EXPECT_NE(parsed.error.find("Usage: decoder HOST PORT"), std::string::npos) << parsed.error;
    }
    EXPECT_NE(agw::parse_command_line(cases[2]).error.find("\"80a\""), std::string::npos);
}

}  // namespace
