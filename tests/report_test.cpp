#include "core/report.hpp"
#include "support/fixtures.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <vector>

namespace {

using fixtures::bytes;

std::vector<std::string> report_lines(const bytes& block) {
    std::string text;
    core::format_report(core::block(block.data(), core::block_size), "\n", text);
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

bytes with(bytes block, std::size_t offset, const bytes& values) {
    std::copy(values.begin(), values.end(), block.begin() + static_cast<std::ptrdiff_t>(offset));
    return block;
}

TEST(ValueForms, Volts) {
    struct volts_case {
        std::int32_t millivolts;
        const char* text;
    };
    const volts_case cases[] = {
        {0, "0.0"},     {1, "0.001"},    {10, "0.01"},     {100, "0.1"},       {999, "0.999"},
        {1000, "1.0"},  {1010, "1.01"},  {3300, "3.3"},    {4095, "4.095"},    {65535, "65.535"},
        {-1, "-0.001"}, {-1000, "-1.0"}, {-3300, "-3.3"},  {-32768, "-32.768"},
    };
    for (const auto& c : cases) {
        std::string out;
        core::append_volts(out, c.millivolts);
        EXPECT_EQ(out, c.text) << c.millivolts;
    }
}

TEST(ValueForms, UtcTimesAcrossTheWholeUnsignedRange) {
    struct time_case {
        std::uint32_t seconds;
        const char* text;
    };
    const time_case cases[] = {
        {0, "1970-01-01 00:00:00"},          {59, "1970-01-01 00:00:59"},
        {951782400, "2000-02-29 00:00:00"},  {1798761599, "2026-12-31 23:59:59"},
        {2147483647, "2038-01-19 03:14:07"}, {2147483648U, "2038-01-19 03:14:08"},
        {4102444800U, "2100-01-01 00:00:00"}, {4294967295U, "2106-02-07 06:28:15"},
    };
    for (const auto& c : cases) {
        std::string out;
        core::append_utc(out, c.seconds);
        EXPECT_EQ(out, c.text) << c.seconds;
    }
}

TEST(Report, WholeBlockByHand) {
    std::string text;
    const auto& block = fixtures::sample_block();
    core::format_report(core::block(block.data(), core::block_size), "\r\n", text);
    EXPECT_EQ(text, fixtures::sample_report("\r\n"));
}

TEST(Report, FieldsReadWithTheirWidthAndSign) {
    struct field_case {
        std::size_t offset;
        bytes value;
        std::size_t line;  // 1-based
        const char* text;
    };
    const field_case cases[] = {
        {0, {0x00, 0x00}, 1, "0.0 V"},
        {0, {0xFF, 0xFF}, 1, "65.535 V"},
        {34, {0xFF, 0xFF}, 16, "-0.001 V"},
        {34, {0x00, 0x80}, 16, "-32.768 V"},
        {64, {0xFF, 0xFF}, 26, "65.535 V"},
        {6, {0x00, 0x80}, 4, "32768 mA"},
        {12, {0x00, 0x80}, 7, "-32768 mA"},
        {12, {0xFF, 0x7F}, 7, "32767 mA"},
        {22, {0xFF, 0xFF}, 12, "-1 Deg. C"},
        {36, {0xFF, 0xFF, 0xFF, 0xFF}, 17, "4294967295"},
        {58, {0xFF, 0xFF, 0xFF, 0xFF}, 24, "4294967295 Sec."},
        {44, {0xFF}, 19, "255"},
        {46, {0xFF}, 20, "-1 Deg. C"},
        {47, {0x80}, 21, "-128 Deg. C"},
        {52, {0xFF}, 22, "255"},
    };
    const bytes zero(core::block_size, 0);
    for (const auto& c : cases) {
        const auto lines = report_lines(with(zero, c.offset, c.value));
        ASSERT_EQ(lines.size(), core::report_lines);
        EXPECT_EQ(lines[c.line - 1], c.text) << "offset " << c.offset;
    }
}

TEST(Report, BothTimeFieldsAcrossTheUnsignedRange) {
    const std::pair<bytes, const char*> times[] = {
        {{0x00, 0x00, 0x00, 0x00}, "1970-01-01 00:00:00 UTC"},
        {{0xFF, 0xFF, 0xFF, 0x7F}, "2038-01-19 03:14:07 UTC"},
        {{0x00, 0x00, 0x00, 0x80}, "2038-01-19 03:14:08 UTC"},
        {{0xFF, 0xFF, 0xFF, 0xFF}, "2106-02-07 06:28:15 UTC"},
    };
    const bytes zero(core::block_size, 0);
    for (const auto& [offset, line] : {std::pair<std::size_t, std::size_t>{40, 18}, {54, 23}}) {
        for (const auto& [value, text] : times) {
            const auto lines = report_lines(with(zero, offset, value));
            EXPECT_EQ(lines[line - 1], text) << "offset " << offset;
            // The other time field stays at the epoch.
            EXPECT_EQ(lines[(line == 18 ? 23 : 18) - 1], "1970-01-01 00:00:00 UTC");
        }
    }
}

TEST(Report, EachWrittenStatusBitMovesOnlyItsOwnLine) {
    const bytes zero(core::block_size, 0);
    const auto clear = report_lines(zero);
    const std::pair<unsigned, const char*> written[] = {
        {0, "YES"}, {1, "YES"}, {2, "YES"},  {3, "YES"},  {4, "ON"},   {5, "ON"},   {6, "YES"},  {7, "YES"},
        {8, "1"},   {9, "1"},   {10, "1"},   {11, "1"},   {12, "YES"}, {13, "YES"}, {14, "YES"}, {15, "YES"},
        {24, "YES"},
    };
    for (std::size_t i = 0; i < std::size(written); ++i) {
        const auto [bit, text] = written[i];
        bytes block = zero;
        block[30 + bit / 8] = static_cast<std::uint8_t>(0x80U >> (bit % 8));
        auto expected = clear;
        expected[26 + i] = text;
        EXPECT_EQ(report_lines(block), expected) << "bit " << bit;
    }
}

TEST(Report, BytesItNeverReadsChangeNothing) {
    const auto& sample = fixtures::sample_block();
    const auto expected = report_lines(sample);
    // Unread block bytes, status bits 16 to 23, and 25 to 31.
    for (const std::size_t offset : {std::size_t{45}, std::size_t{48}, std::size_t{49}, std::size_t{50},
                                     std::size_t{51}, std::size_t{53}, std::size_t{32}}) {
        for (const std::uint8_t value : {std::uint8_t{0x00}, std::uint8_t{0xFF}, std::uint8_t{0x5A}}) {
            EXPECT_EQ(report_lines(with(sample, offset, {value})), expected) << offset;
        }
    }
    EXPECT_EQ(report_lines(with(sample, 33, {0xFF})), expected);
    EXPECT_EQ(report_lines(with(sample, 33, {0x80})), expected);
}

// ---- The values for programs

std::string program_value(const bytes& block, std::size_t line) {
    std::string out;
    core::append_program_value(out, core::block(block.data(), core::block_size), line);
    return out;
}

TEST(ProgramNames, AreTheHistoryHeadingsWithoutUnitInSnakeCase) {
    std::string headings;
    core::append_value_names('\n', headings);
    std::istringstream in(headings);
    std::set<std::string_view> seen;
    std::size_t line = 0;
    for (std::string heading; std::getline(in, heading); ++line) {
        std::string expected = heading.substr(0, heading.find(" ("));
        std::replace(expected.begin(), expected.end(), ' ', '_');
        EXPECT_EQ(core::value_key(line), expected) << "line " << line + 1;
        EXPECT_TRUE(seen.insert(core::value_key(line)).second) << core::value_key(line);
    }
    EXPECT_EQ(line, core::report_lines);
    EXPECT_EQ(core::value_key(0), "voltage_1");
    EXPECT_EQ(core::value_key(24), "current_9");
    EXPECT_EQ(core::value_key(42), "status_bit_24");
}

TEST(ProgramValues, NumbersInTheReportsUnitTimesInIsoUtcBitsAsBooleans) {
    const bytes zero(core::block_size, 0);
    struct value_case {
        std::size_t offset;
        bytes set;
        std::size_t line;  // 0-based
        const char* expected;
    };
    const value_case cases[] = {
        {0, {0xE4, 0x0C}, 0, "3.3"},
        {0, {0xFF, 0xFF}, 0, "65.535"},
        {0, {0x00, 0x00}, 0, "0.0"},
        {34, {0xFF, 0xFF}, 15, "-0.001"},
        {34, {0x00, 0x80}, 15, "-32.768"},
        {12, {0x00, 0x80}, 6, "-32768"},
        {6, {0x00, 0x80}, 3, "32768"},
        {46, {0x80}, 19, "-128"},
        {44, {0xFF}, 18, "255"},
        {36, {0xFF, 0xFF, 0xFF, 0xFF}, 16, "4294967295"},
        {40, {0x00, 0x00, 0x00, 0x00}, 17, "\"1970-01-01T00:00:00Z\""},
        {40, {0x00, 0x00, 0x00, 0x80}, 17, "\"2038-01-19T03:14:08Z\""},
        {54, {0xFF, 0xFF, 0xFF, 0xFF}, 22, "\"2106-02-07T06:28:15Z\""},
        {30, {0x80}, 26, "true"},
        {30, {0x7F, 0xFF, 0xFF, 0xFF}, 26, "false"},
        {33, {0x80}, 42, "true"},
        {33, {0x7F}, 42, "false"},
        {31, {0x01}, 41, "true"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(program_value(with(zero, c.offset, c.set), c.line), c.expected)
            << core::value_key(c.line) << " at offset " << c.offset;
    }
}

}  // namespace
