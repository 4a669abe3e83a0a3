#include "formats/fields.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>

namespace formats {

namespace {

// `count` decimal digits at `at`.
bool read_number(std::string_view text, std::size_t at, std::size_t count, unsigned& value) {
    value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        const auto digit = static_cast<unsigned>(static_cast<unsigned char>(text[i]) - '0');
        if (digit > 9U) return false;
        value = value * 10U + digit;
    }
    return true;
}

// A hex digit's value as the high and as the low half of a byte, with bit 8 set for
// any other character: one load and an OR a character on the hot path.
constexpr std::uint16_t not_hex = 0x100;
template <unsigned Shift>
constexpr std::array<std::uint16_t, 256> hex_half = [] {
    std::array<std::uint16_t, 256> table{};
    table.fill(not_hex);
    for (unsigned c = 0; c < 10; ++c) table['0' + c] = static_cast<std::uint16_t>(c << Shift);
    for (unsigned c = 0; c < 6; ++c) {
        table['a' + c] = static_cast<std::uint16_t>((10U + c) << Shift);
        table['A' + c] = static_cast<std::uint16_t>((10U + c) << Shift);
    }
    return table;
}();

}  // namespace

std::optional<std::chrono::sys_seconds> read_date_time(std::string_view text, char between) {
    using namespace std::chrono;
    unsigned y = 0;
    unsigned mo = 0;
    unsigned d = 0;
    unsigned h = 0;
    unsigned mi = 0;
    unsigned s = 0;
    if (text.size() != date_time_size || !read_number(text, 0, 4, y) || text[4] != '-' ||
        !read_number(text, 5, 2, mo) || text[7] != '-' || !read_number(text, 8, 2, d) || text[10] != between ||
        !read_number(text, 11, 2, h) || text[13] != ':' || !read_number(text, 14, 2, mi) || text[16] != ':' ||
        !read_number(text, 17, 2, s) || h > 23 || mi > 59 || s > 59)
        return std::nullopt;
    const year_month_day date{year{static_cast<int>(y)}, month{mo}, day{d}};
    if (!date.ok()) return std::nullopt;
    return sys_days{date} + hours{h} + minutes{mi} + std::chrono::seconds{s};
}

std::optional<core::received_time> read_iso_time(std::string_view text) {
    unsigned ms = 0;
    if (text.size() != iso_time_size || text[19] != '.' || !read_number(text, 20, 3, ms) || text[23] != 'Z')
        return std::nullopt;
    const auto second = read_date_time(text.substr(0, date_time_size), 'T');
    if (!second) return std::nullopt;
    return *second + std::chrono::milliseconds{ms};
}

hex_fault read_hex(std::string_view text, std::vector<std::uint8_t>& out) {
    if (text.empty()) return hex_fault::empty;
    if (text.size() % 2 != 0) return hex_fault::odd;
    out.resize(text.size() / 2);
    const auto* in = reinterpret_cast<const unsigned char*>(text.data());
    // A bad digit is told once at the end: a branch a byte costs more than the tables.
    unsigned bad = 0;
    for (std::uint8_t& byte : out) {
        const unsigned value = static_cast<unsigned>(hex_half<4>[in[0]]) | static_cast<unsigned>(hex_half<0>[in[1]]);
        bad |= value;
        byte = static_cast<std::uint8_t>(value);
        in += 2;
    }
    return (bad & not_hex) != 0 ? hex_fault::bad_digit : hex_fault::none;
}

void append_hex(std::span<const std::uint8_t> bytes, std::string& out) {
    // Two digits a byte from one table: the frame is half the history's row.
    static constexpr auto pairs = [] {
        constexpr std::string_view digits = "0123456789abcdef";
        std::array<char, 512> table{};
        for (std::size_t byte = 0; byte < 256; ++byte) {
            table[2 * byte] = digits[byte >> 4U];
            table[2 * byte + 1] = digits[byte & 0x0FU];
        }
        return table;
    }();
    const std::size_t start = out.size();
    out.resize(start + 2 * bytes.size());
    char* at = out.data() + start;
    for (const std::uint8_t byte : bytes) {
        std::memcpy(at, &pairs[std::size_t{2} * byte], 2);
        at += 2;
    }
}

// std::to_chars for doubles would bring its tables (over 100 kB) into the Windows
// program.
void append_number(double value, std::string& out) {
    std::array<char, 32> text{};
    const int size = std::snprintf(text.data(), text.size(), "%.15g", value);
    out.append(text.data(), static_cast<std::size_t>(std::clamp(size, 0, static_cast<int>(text.size()) - 1)));
}

}  // namespace formats
