#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace agw {

inline constexpr int usage_status = 2;

struct command_line {
    std::string host;
    std::uint16_t port = 0;
    std::string error;  // a console line when the arguments are unusable
};

// Decimal digits only, leading zeros allowed, at most 65535.
std::optional<std::uint16_t> parse_port(std::string_view text);

// `args` without the program name; arguments after the second are ignored.
command_line parse_command_line(std::span<const char* const> args);

}  // namespace agw
