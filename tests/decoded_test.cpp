/*
 * Holds core::decode_block to the text report made from the same raw block: line i of the report
 * must be value i of the decoded frame, in text, unit, kind and number. The blocks of test_blocks
 * go through both. A second test pins the order of units and kinds for the sample block, and a
 * third decodes block after block into one core::decoded, whose buffers must stay where they are.
 */
#include "core/decoded.hpp"
#include "core/report.hpp"
#include "support/fixtures.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

// Splits the report into lines without their newlines. It relies on every line, the last included,
// ending in a newline: for "a\nb\n" start goes from 0 to 2 to 4, the size, and the loop ends.
std::vector<std::string> report_lines_of(const fixtures::bytes& block) {
    std::string report;
    core::format_report(core::block(block.data(), core::block_size), "\n", report);
    std::vector<std::string> lines;
    for (std::size_t start = 0; start < report.size();) {
        const auto end = report.find('\n', start);
        lines.push_back(report.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// The blocks the report is checked on: the sample, every bit clear, every bit set,
// and random ones.
std::vector<fixtures::bytes> test_blocks() {
    std::vector<fixtures::bytes> blocks{fixtures::sample_block(), fixtures::bytes(core::block_size, 0x00),
                                        fixtures::bytes(core::block_size, 0xFF)};
    // The fixed seed gives the same 20 blocks on every run, so a failure can be repeated.
    std::mt19937 random(36);
    for (int i = 0; i < 20; ++i) {
        fixtures::bytes block(core::block_size);
        for (auto& byte : block) byte = static_cast<std::uint8_t>(random());
        blocks.push_back(block);
    }
    return blocks;
}

TEST(DecodedBlock, EveryValueIsTheReportsLineWithItsUnitAndKind) {
    // The report's suffix for each unit the decoded values carry.
    const std::map<std::string, std::string, std::less<>> suffix{{"V", " V"},     {"mA", " mA"},  {"deg C", " Deg. C"},
                                                                 {"UTC", " UTC"}, {"s", " Sec."}, {"", ""}};
    core::decoded decoded;
    for (const auto& bytes : test_blocks()) {
        const core::block block(bytes.data(), core::block_size);
        core::decode_block(block, decoded);
        const auto lines = report_lines_of(bytes);
        ASSERT_EQ(lines.size(), core::report_lines);
        ASSERT_EQ(decoded.values.size(), core::report_lines);
        EXPECT_EQ(decoded.satellite, "QX7T");
        EXPECT_TRUE(decoded.error.empty());
        for (std::size_t line = 0; line < core::report_lines; ++line) {
            const auto& value = decoded.values[line];
            SCOPED_TRACE("report line " + std::to_string(line + 1));
            EXPECT_TRUE(value.present);
            EXPECT_EQ(value.name, core::value_key(line));
            ASSERT_TRUE(suffix.contains(value.unit)) << value.unit;
            // The decoded text has no unit in it, so the report's own spelling of the unit is
            // added before comparing.
            EXPECT_EQ(std::string(decoded.text(value)) + suffix.find(value.unit)->second, lines[line]);
            // The numeric lines come first and the status flags after them, so taking
            // numeric_values off a line gives the flag's index from 0.
            if (line >= core::numeric_values) {
                EXPECT_EQ(value.kind, core::value_kind::boolean);
                EXPECT_EQ(value.unit, "");
                EXPECT_EQ(value.flag, core::status_value(block, line - core::numeric_values));
            } else if (core::numeric_is_utc(line)) {
                EXPECT_EQ(value.kind, core::value_kind::time);
                EXPECT_EQ(value.unit, "UTC");
                EXPECT_EQ(value.time.time_since_epoch().count(), core::numeric_value(block, line));
            } else {
                EXPECT_EQ(value.kind, core::value_kind::number);
                EXPECT_EQ(value.number, core::numeric_in_unit(line, core::numeric_value(block, line)));
                // A numeric name ends in its unit in brackets exactly when there is a unit;
                // without one the search is for "()", which must not be found.
                EXPECT_EQ(std::string(core::numeric_name(line)).ends_with("(" + std::string(value.unit) + ")"),
                          !value.unit.empty());
            }
        }
    }
}

TEST(DecodedBlock, TheSampleBlocksKindsAndUnitsInOrder) {
    core::decoded decoded;
    core::decode_block(core::block(fixtures::sample_block().data(), core::block_size), decoded);
    std::string units;
    std::string kinds;
    for (const auto& value : decoded.values) {
        units += std::string(value.unit) + ",";
        // The letter is picked by the enum's number, so this also ties the test to the order
        // number, text, boolean, time.
        kinds += "ntbT"[static_cast<int>(value.kind)];
    }
    // 26 numeric units, the 18th and 23rd of them UTC just where the kinds have a T, then 17 empty
    // ones for the flags.
    EXPECT_EQ(units, "V,V,V,mA,mA,mA,mA,mA,mA,mA,mA,deg C,deg C,deg C,deg C,V,,UTC,,deg C,deg C,,UTC,s,mA,V," +
                         std::string(17, ','));
    EXPECT_EQ(kinds, "nnnnnnnnnnnnnnnnnTnnnnTnnn" + std::string(17, 'b'));
}

// Decoded again into the same frame: nothing of the last one stays, and once its
// buffers have grown a frame allocates nothing.
TEST(DecodedBlock, ReusedFromFrameToFrame) {
    core::decoded decoded;
    decoded.error = "left from another satellite";
    const auto blocks = test_blocks();
    // The block with every bit clear grows the buffers, so the texts of all the blocks below have
    // to fit in the room it leaves.
    core::decode_block(core::block(blocks[1].data(), core::block_size), decoded);
    const auto* values = decoded.values.data();
    const auto* texts = decoded.texts.data();
    for (const auto& bytes : blocks) {
        core::decode_block(core::block(bytes.data(), core::block_size), decoded);
        EXPECT_EQ(decoded.values.size(), core::report_lines);
        EXPECT_TRUE(decoded.error.empty());
        EXPECT_EQ(decoded.values.data(), values);
        EXPECT_EQ(decoded.texts.data(), texts);
        std::string all;
        core::append_values(core::block(bytes.data(), core::block_size), ';', all);
        std::string joined;
        for (const auto& value : decoded.values) joined += std::string(decoded.text(value)) + ";";
        EXPECT_EQ(joined, all);
    }
}

}  // namespace
