#include "decoder_src/command_line.hpp"

namespace agw {

namespace {
constexpr std::string_view usage = "Usage: decoder HOST PORT";
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::uint32_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10U + static_cast<std::uint32_t>(c - '0');
        if (value > 65535U) return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

command_line parse_command_line(std::span<const char* const> args) {
    command_line parsed;
    if (args.size() < 2) {
        parsed.error = "Missing arguments: give the packet engine's host and TCP port. " + std::string(usage);
        return parsed;
    }
    parsed.host = args[0];
    const auto port = parse_port(args[1]);
    if (!port) {
        parsed.error = "Invalid port \"" + std::string(args[1]) + "\": give a number from 0 to 65535. " +
                       std::string(usage);
        return parsed;
    }
    parsed.port = *port;
    return parsed;
}

}  // namespace agw
