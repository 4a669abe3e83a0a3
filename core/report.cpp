/*
 * Turns the fixed-size block into text, numbers and names, driven by two tables whose row order is
 * the report order. A numeric value is read by read_field() and written by the put_ function its
 * row's form selects; a status bit only picks one of two texts. The appending functions collect a
 * value in a small stack buffer, while append_values() lets the same writers work directly in the
 * output string. The writers check no bounds, so the caller provides the room. No state is kept
 * between calls.
 */
#include "core/report.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>

namespace core {

namespace {

// How the raw integer is written: volts takes millivolts, integer goes out unchanged, utc takes
// seconds since 1970.
enum class form : std::uint8_t { volts, integer, utc };

// One numeric field of the block. `offset` counts from the start of the block, not of the frame,
// and offset + width must stay within block_size, because read_field() does not check it.
struct value_line {
    std::uint8_t offset;
    std::uint8_t width;
    bool is_signed;
    form written_as;
    // Begins with its own space, since it is appended straight after the value.
    std::string_view suffix;
    // A unit must stand last and in parentheses: decode_block() cuts it out of this text.
    std::string_view name;  // the history's column heading
    std::string_view key;   // the name for programs
};

constexpr std::string_view volt = " V";
constexpr std::string_view milliamp = " mA";
constexpr std::string_view celsius = " Deg. C";
constexpr std::string_view utc = " UTC";
constexpr std::string_view seconds = " Sec.";
constexpr std::string_view none;

// A row's position is the index callers pass and the column the history gets, so moving a row
// renumbers both. The offsets are not contiguous: bytes 30 to 33 belong to the status bits, and
// some others have no row.
constexpr std::array<value_line, 26> value_lines{{
    {0, 2, false, form::volts, volt, "voltage 1 (V)", "voltage_1"},
    {2, 2, false, form::volts, volt, "voltage 2 (V)", "voltage_2"},
    {4, 2, false, form::volts, volt, "voltage 3 (V)", "voltage_3"},
    {6, 2, false, form::integer, milliamp, "current 1 (mA)", "current_1"},
    {8, 2, false, form::integer, milliamp, "current 2 (mA)", "current_2"},
    {10, 2, false, form::integer, milliamp, "current 3 (mA)", "current_3"},
    {12, 2, true, form::integer, milliamp, "current 4 (mA)", "current_4"},
    {14, 2, false, form::integer, milliamp, "current 5 (mA)", "current_5"},
    {16, 2, false, form::integer, milliamp, "current 6 (mA)", "current_6"},
    {18, 2, false, form::integer, milliamp, "current 7 (mA)", "current_7"},
    {20, 2, false, form::integer, milliamp, "current 8 (mA)", "current_8"},
    {22, 2, true, form::integer, celsius, "temperature 1 (deg C)", "temperature_1"},
    {24, 2, true, form::integer, celsius, "temperature 2 (deg C)", "temperature_2"},
    {26, 2, true, form::integer, celsius, "temperature 3 (deg C)", "temperature_3"},
    {28, 2, true, form::integer, celsius, "temperature 4 (deg C)", "temperature_4"},
    {34, 2, true, form::volts, volt, "voltage 4 (V)", "voltage_4"},
    {36, 4, false, form::integer, none, "counter", "counter"},
    {40, 4, false, form::utc, utc, "time 1 (UTC)", "time_1"},
    {44, 1, false, form::integer, none, "number 1", "number_1"},
    {46, 1, true, form::integer, celsius, "temperature 5 (deg C)", "temperature_5"},
    {47, 1, true, form::integer, celsius, "temperature 6 (deg C)", "temperature_6"},
    {52, 1, false, form::integer, none, "number 2", "number_2"},
    {54, 4, false, form::utc, utc, "time 2 (UTC)", "time_2"},
    {58, 4, false, form::integer, seconds, "seconds (s)", "seconds"},
    {62, 2, false, form::integer, milliamp, "current 9 (mA)", "current_9"},
    {64, 2, false, form::volts, volt, "voltage 5 (V)", "voltage_5"},
}};

struct status_line {
    std::uint8_t bit;
    std::string_view when_clear;
    std::string_view when_set;
    std::string_view key;
};

constexpr std::size_t status_offset = 30;

// Bits 16 to 23 have no row, so an index is not always a bit number: index 16 is bit 24.
constexpr std::array<status_line, 17> status_lines{{
    {0, "NO", "YES", "status_bit_0"},
    {1, "NO", "YES", "status_bit_1"},
    {2, "NO", "YES", "status_bit_2"},
    {3, "NO", "YES", "status_bit_3"},
    {4, "OFF", "ON", "status_bit_4"},
    {5, "OFF", "ON", "status_bit_5"},
    {6, "NO", "YES", "status_bit_6"},
    {7, "NO", "YES", "status_bit_7"},
    {8, "0", "1", "status_bit_8"},
    {9, "0", "1", "status_bit_9"},
    {10, "0", "1", "status_bit_10"},
    {11, "0", "1", "status_bit_11"},
    {12, "NO", "YES", "status_bit_12"},
    {13, "NO", "YES", "status_bit_13"},
    {14, "NO", "YES", "status_bit_14"},
    {15, "NO", "YES", "status_bit_15"},
    {24, "NO", "YES", "status_bit_24"},
}};

// Callers split report lines into numeric and status ones by these constants, so a table that
// changes size must change them too.
static_assert(value_lines.size() == numeric_values && status_lines.size() == status_values);
static_assert(numeric_values + status_values == report_lines);

// Little-endian, two's complement where the field is signed.
std::int64_t read_field(block data, const value_line& line) {
    std::uint32_t raw = 0;
    // Starts at the highest byte, so each shift makes room for the next lower one: E4 0C gives
    // 0x0C, then 0x0CE4, which is 3300.
    for (std::size_t i = line.width; i-- > 0;) raw = raw << 8U | data[line.offset + i];
    if (!line.is_signed) return raw;
    // Narrowing to the field's own width makes its top bit the sign: FE FF becomes -2, where the
    // plain value would be 65534.
    switch (line.width) {
    case 1: return static_cast<std::int8_t>(raw);
    case 2: return static_cast<std::int16_t>(raw);
    default: return static_cast<std::int32_t>(raw);
    }
}

// Status bit 0 is the most significant bit of the first status byte, as sent.
bool status_bit(block data, unsigned bit) {
    const unsigned byte = data[status_offset + bit / 8U];
    // Bit 24 lies in the fourth status byte (30 + 24 / 8 = 33) and is shifted down by 7; bit 3
    // lies in the first and is shifted by 4.
    return ((byte >> (7U - bit % 8U)) & 1U) != 0;
}

// The writers put their text at `at` and return its end: the history formats 43 values
// a frame, and a string append of a few characters each costs more than the values.
char* put_digits(char* at, unsigned value, int width) {
    // Filled from the right, which pads with zeros: 7 in width 2 gives "07". Digits beyond the
    // width are dropped.
    for (int i = width; i-- > 0;) {
        at[i] = static_cast<char>('0' + value % 10U);
        value /= 10U;
    }
    return at + width;
}

// "%Y-%m-%d %H:%M:%S", with `between` standing between the date and the time.
char* put_date_time(char* at, std::chrono::sys_seconds moment, char between) {
    using namespace std::chrono;
    // Rounds down, not towards zero, so the time of day stays between 0 and 24 hours for moments
    // before 1970 too.
    const auto day = floor<days>(moment);
    const year_month_day date{day};
    const hh_mm_ss time{moment - day};
    at = put_digits(at, static_cast<unsigned>(static_cast<int>(date.year())), 4);
    *at++ = '-';
    at = put_digits(at, static_cast<unsigned>(date.month()), 2);
    *at++ = '-';
    at = put_digits(at, static_cast<unsigned>(date.day()), 2);
    *at++ = between;
    at = put_digits(at, static_cast<unsigned>(time.hours().count()), 2);
    *at++ = ':';
    at = put_digits(at, static_cast<unsigned>(time.minutes().count()), 2);
    *at++ = ':';
    return put_digits(at, static_cast<unsigned>(time.seconds().count()), 2);
}

// 20 characters hold any 64-bit value: a sign and 19 digits.
char* put_integer(char* at, std::int64_t value) { return std::to_chars(at, at + 20, value).ptr; }

char* put_volts(char* at, std::int32_t millivolts) {
    // Widened first, because the lowest 32-bit value has no positive counterpart in 32 bits.
    std::int64_t magnitude = millivolts;
    // The sign is written separately, as the division would lose it: -500 / 1000 is 0, yet the
    // text must be "-0.5".
    if (magnitude < 0) {
        *at++ = '-';
        magnitude = -magnitude;
    }
    at = put_integer(at, magnitude / 1000);
    *at++ = '.';
    auto fraction = static_cast<unsigned>(magnitude % 1000);
    int digits = 3;
    // Drops trailing zeros but keeps one decimal: 3300 leaves 300, cut to 3 in one digit, "3.3";
    // 3050 leaves 50, cut to 5 in two digits, "3.05"; 3000 gives "3.0".
    while (digits > 1 && fraction % 10U == 0) {
        fraction /= 10U;
        --digits;
    }
    return put_digits(at, fraction, digits);
}

char* put_utc(char* at, std::uint32_t posix_seconds) {
    // Civil-date arithmetic in 64 bits: right up to 2106 where time_t has 32 bits.
    return put_date_time(at, std::chrono::sys_seconds{std::chrono::seconds{posix_seconds}}, ' ');
}

// Room for any one value a writer puts.
using value_text = std::array<char, 24>;

}  // namespace

void append_integer(std::string& out, std::int64_t value) {
    value_text text{};
    out.append(text.data(), put_integer(text.data(), value));
}

void append_volts(std::string& out, std::int32_t millivolts) {
    value_text text{};
    out.append(text.data(), put_volts(text.data(), millivolts));
}

void append_utc(std::string& out, std::uint32_t posix_seconds) {
    value_text text{};
    out.append(text.data(), put_utc(text.data(), posix_seconds));
}

void append_iso_time(std::string& out, std::chrono::sys_time<std::chrono::milliseconds> moment) {
    // Rounding down keeps the remainder between 0 and 999, which the unsigned cast and the three
    // digits below rely on.
    const auto second = std::chrono::floor<std::chrono::seconds>(moment);
    // The text fills this buffer exactly: 19 characters of date and time, then ".123Z" makes 24. A
    // longer form needs a larger value_text.
    value_text text{};
    char* at = put_date_time(text.data(), second, 'T');
    *at++ = '.';
    at = put_digits(at, static_cast<unsigned>((moment - second).count()), 3);
    *at++ = 'Z';
    out.append(text.data(), at);
}

namespace {

char* put_value(char* at, const value_line& line, std::int64_t value) {
    switch (line.written_as) {
    // The table's volts fields are two bytes wide and its utc fields four bytes unsigned, so these
    // casts lose nothing of a value read from the block.
    case form::volts: return put_volts(at, static_cast<std::int32_t>(value));
    case form::integer: return put_integer(at, value);
    case form::utc: return put_utc(at, static_cast<std::uint32_t>(value));
    }
    return at;
}

void append_value(std::string& out, const value_line& line, std::int64_t value) {
    value_text text{};
    out.append(text.data(), put_value(text.data(), line, value));
}

// Appends every report value to `out` in report order, calling each(suffix) after
// each one.
template <class Each>
void for_each_value(block data, std::string& out, Each&& each) {
    for (const auto& line : value_lines) {
        append_value(out, line, read_field(data, line));
        // The suffix is handed over rather than appended, so the caller decides what follows each
        // value.
        each(line.suffix);
    }
    for (const auto& line : status_lines) {
        out += status_bit(data, line.bit) ? line.when_set : line.when_clear;
        each(none);
    }
}

}  // namespace

std::int64_t numeric_value(block data, std::size_t index) { return read_field(data, value_lines.at(index)); }

void append_numeric(std::string& out, std::size_t index, std::int64_t value) {
    // Only the row's form and suffix are used, so the value need not come from a block. at()
    // throws std::out_of_range for an index past 25.
    const auto& line = value_lines.at(index);
    append_value(out, line, value);
    out += line.suffix;
}

void append_value_text(std::string& out, block data, std::size_t line) {
    if (line >= numeric_values) {
        const auto& status = status_lines.at(line - numeric_values);
        out += status_bit(data, status.bit) ? status.when_set : status.when_clear;
        return;
    }
    const auto& field = value_lines.at(line);
    append_value(out, field, read_field(data, field));
}

std::string_view numeric_name(std::size_t index) { return value_lines.at(index).name; }

bool numeric_is_utc(std::size_t index) { return value_lines.at(index).written_as == form::utc; }

double numeric_in_unit(std::size_t index, std::int64_t value) {
    const auto as_double = static_cast<double>(value);
    // Matches the scaling of the text: 3300 becomes 3.3, while other forms keep their number.
    return value_lines.at(index).written_as == form::volts ? as_double / 1000.0 : as_double;
}

std::string_view value_key(std::size_t line) {
    return line < numeric_values ? value_lines.at(line).key : status_lines.at(line - numeric_values).key;
}

void append_program_value(std::string& out, block data, std::size_t line) {
    if (line >= numeric_values) {
        out += status_value(data, line - numeric_values) ? "true" : "false";
        return;
    }
    const auto& field = value_lines.at(line);
    const std::int64_t value = read_field(data, field);
    if (field.written_as != form::utc) {
        // The report's text is already a JSON number: there is a digit on both sides of the point,
        // no leading zero and no suffix.
        append_value(out, field, value);
        return;
    }
    // The quotes are added by hand, as digits, '-', ':', 'T' and 'Z' need no escaping.
    out += '"';
    value_text text{};
    char* at = put_date_time(text.data(), std::chrono::sys_seconds{std::chrono::seconds{value}}, 'T');
    *at++ = 'Z';
    out.append(text.data(), at);
    out += '"';
}

unsigned status_bit_number(std::size_t index) { return status_lines.at(index).bit; }

bool status_value(block data, std::size_t index) { return status_bit(data, status_lines.at(index).bit); }

std::string_view status_text(std::size_t index, bool set) {
    const auto& line = status_lines.at(index);
    return set ? line.when_set : line.when_clear;
}

void format_report(block data, std::string_view line_end, std::string& out) {
    // Unlike the append functions, this one discards what `out` held; its capacity normally stays
    // for the next report.
    out.clear();
    for_each_value(data, out, [&out, line_end](std::string_view suffix) {
        out += suffix;
        out += line_end;
    });
}

void append_values(block data, char separator, std::string& out) {
    // Sized for the longest values once, written in place, cut to what was written.
    const std::size_t start = out.size();
    // 43 values of at most 19 characters, each with a separator, make 860. A longer value form
    // must raise longest_value, or the writes below run past the end.
    out.resize(start + report_lines * (longest_value + 1));
    // Taken after the resize, which may move the string's storage.
    char* const first = out.data() + start;
    char* at = first;
    for (const auto& line : value_lines) {
        at = put_value(at, line, read_field(data, line));
        *at++ = separator;
    }
    for (const auto& line : status_lines) {
        const std::string_view text = status_bit(data, line.bit) ? line.when_set : line.when_clear;
        at = std::copy(text.begin(), text.end(), at);
        *at++ = separator;
    }
    // Cuts the unused room; what stood before `start` is untouched, and the last value keeps its
    // separator.
    out.resize(start + static_cast<std::size_t>(at - first));
}

// Walks both tables in the same order as append_values(), so that headings and values line up
// column by column, with a separator after the last one here too.
void append_value_names(char separator, std::string& out) {
    for (const auto& line : value_lines) {
        out += line.name;
        out += separator;
    }
    for (const auto& line : status_lines) {
        out += "status bit ";
        append_integer(out, line.bit);
        out += separator;
    }
}

}  // namespace core
