/*
 * Runs description::frame_decoder on small hand-made frames and checks the core::decoded it fills.
 * The tests load a description from text, build a decoder from it with a satellite name and
 * perhaps units, and decode bytes. They cover each kind of value a field can give, a frame cut
 * short, text with awkward bytes, and one decoded object reused from frame to frame.
 */
#include "core/decoded.hpp"
#include "description/decode.hpp"
#include "description/ksy.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

// Loads a description for a test; if that fails, the test fails with the loader's own account of
// why.
description::ksy loaded(std::string_view text) {
    auto result = description::load(text);
    if (!result.loaded) ADD_FAILURE() << description::describe(result);
    return std::move(*result.loaded);
}

// Every kind a :field can give, a name given twice, one whose path is absent here.
constexpr std::string_view every_kind = R"(meta: {id: kinds, endian: le, encoding: ASCII}
doc: |
  :field volts: volts
  :field temp: temp
  :field big: big
  :field ratio: ratio
  :field ok: ok
  :field mode: mode
  :field call: call
  :field city: city
  :field raw: raw
  :field absent: nothing.missing
  :field list: many
  :field volts: volts_again
seq:
  - {id: volts, type: u2}
  - {id: temp, type: s1}
  - {id: big, type: u8}
  - {id: ratio, type: f4}
  - {id: ok, type: b1}
  - {id: pad, type: b7}
  - {id: mode, type: u1, enum: modes}
  - {id: call, type: str, size: 3}
  - {id: city, type: str, size: 3, encoding: UTF-8}
  - {id: raw, size: 2}
  - {id: many, type: u1, repeat: expr, repeat-expr: 2}
instances:
  volts_again: {value: volts * 2}
enums:
  modes: {1: safe, 2: nominal}
)";

// The bytes follow the order of seq, with the low byte first as the description's endian says:
// 0x10 0x27 is 0x2710, or 10000, and the ratio's four bytes are 0x3FC00000, or 1.5.
std::vector<std::uint8_t> every_kind_frame() {
    return {0x10, 0x27,                                      // volts 10000
            0xF6,                                            // temp -10
            0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,  // big
            0x00, 0x00, 0xC0, 0x3F,                          // ratio 1.5
            0x80,                                            // ok
            0x02,                                            // mode nominal
            'E',  'U',  0xE4,                                // ASCII text, a byte over 0x7F
            'L',  0xC3, 0xBC,                                // UTF-8: "Lü"
            0xAB, 0x0C,                                      // raw
            0x01, 0x02};
}

struct expected_value {
    const char* name;
    const char* unit;
    core::value_kind kind;
    bool present;
    const char* text;
};

TEST(DescriptionDecode, EveryKindInTheOrderOfItsNames) {
    const auto ksy = loaded(every_kind);
    // The last unit is for a name the description does not have; it must neither add a value nor
    // disturb the others.
    const description::field_unit units[] = {{"volts", "mV"}, {"temp", "deg C"}, {"nowhere", "m"}};
    description::frame_decoder decoder(ksy, "CUBEBEL-1", units);
    core::decoded decoded;
    decoder.decode(every_kind_frame(), decoded);
    EXPECT_EQ(decoded.satellite, "CUBEBEL-1");
    EXPECT_EQ(decoded.error, "");
    using enum core::value_kind;
    // Twelve field lines give eleven values, because volts is named twice: it keeps its first
    // place but takes the later value, 10000 * 2. A missing path and a repeated field both stay in
    // the list as absent numbers. The byte 0xE4 in the ASCII text comes out as the UTF-8 for
    // U+00E4.
    const expected_value expected[] = {
        {"volts", "mV", number, true, "20000"},  // the last of its lines present
        {"temp", "deg C", number, true, "-10"}, {"big", "", number, true, "18446744073709551615"},
        {"ratio", "", number, true, "1.5"},     {"ok", "", boolean, true, "true"},
        {"mode", "", number, true, "2"},        {"call", "", text, true, "EU\xC3\xA4"},
        {"city", "", text, true, "L\xC3\xBC"},  {"raw", "", text, true, "ab0c"},
        {"absent", "", number, false, ""},      {"list", "", number, false, ""},
    };
    ASSERT_EQ(decoded.values.size(), std::size(expected));
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        const auto& value = decoded.values[i];
        const auto& want = expected[i];
        SCOPED_TRACE(want.name);
        EXPECT_EQ(value.name, want.name);
        EXPECT_EQ(value.unit, want.unit);
        EXPECT_EQ(value.kind, want.kind);
        EXPECT_EQ(value.present, want.present);
        EXPECT_EQ(decoded.text(value), want.text);
    }
    EXPECT_EQ(decoded.values[0].number, 20000);
    EXPECT_EQ(decoded.values[1].number, -10);
    // A double cannot hold 2^64 - 1 and rounds it to 2^64, as the literal here does too; only the
    // text keeps the exact digits.
    EXPECT_EQ(decoded.values[2].number, 18446744073709551615.0);
    EXPECT_EQ(decoded.values[3].number, 1.5);
    EXPECT_TRUE(decoded.values[4].flag);
    // An enum gives its number, 2, and not the name nominal.
    EXPECT_EQ(decoded.values[5].number, 2);
}

TEST(DescriptionDecode, AFrameItCannotReadKeepsTheErrorAndEveryNameAbsent) {
    const auto ksy = loaded(every_kind);
    description::frame_decoder decoder(ksy, "CUBEBEL-1");
    core::decoded decoded;
    decoder.decode(every_kind_frame(), decoded);
    ASSERT_TRUE(decoded.error.empty());
    auto cut = every_kind_frame();
    // Volts and temp use 3 of the 5 bytes, so big, which needs 8, finds only 2.
    cut.resize(5);
    decoder.decode(cut, decoded);
    EXPECT_EQ(decoded.error, "big: 8 bytes needed at 3, 2 left");
    ASSERT_EQ(decoded.values.size(), 11U);
    // This includes volts and temp, whose bytes were there: a frame is read whole or not at all,
    // and nothing of the earlier good frame may remain.
    for (const auto& value : decoded.values) EXPECT_FALSE(value.present) << value.name;
    EXPECT_TRUE(decoded.texts.empty());
    // And the next frame it can read is whole again.
    decoder.decode(every_kind_frame(), decoded);
    EXPECT_TRUE(decoded.error.empty());
    EXPECT_EQ(decoded.text(decoded.values[0]), "20000");
}

TEST(DescriptionDecode, TextIsPlainNotEscaped) {
    const auto ksy = loaded(R"(meta: {id: plain, encoding: UTF-8}
doc: ":field note: note"
seq: [{id: note, type: str, size-eos: true}]
)");
    description::frame_decoder decoder(ksy, "SAT");
    core::decoded decoded;
    // Quotes, a backslash, control characters and 0xFF, a byte that can never occur in UTF-8.
    const std::string text = "a \"b\"\\\n\t\x01 \xFF!";
    decoder.decode(std::vector<std::uint8_t>(text.begin(), text.end()), decoded);
    ASSERT_EQ(decoded.values.size(), 1U);
    // Only the bad byte changes, into the three bytes of U+FFFD, the replacement character; the
    // rest comes through as it was.
    EXPECT_EQ(decoded.text(decoded.values[0]), "a \"b\"\\\n\t\x01 \xEF\xBF\xBD!");
}

// Once the first frame has grown its buffers, the next allocate nothing of the shape.
TEST(DescriptionDecode, TheShapeIsKeptFromFrameToFrame) {
    const auto ksy = loaded(every_kind);
    description::frame_decoder decoder(ksy, "CUBEBEL-1");
    core::decoded decoded;
    decoder.decode(every_kind_frame(), decoded);
    const auto* values = decoded.values.data();
    const auto* texts = decoded.texts.data();
    for (int i = 0; i < 3; ++i) {
        decoder.decode(every_kind_frame(), decoded);
        // The addresses would change if a vector were given new storage, so equal pointers show
        // the buffers were reused.
        EXPECT_EQ(decoded.values.data(), values);
        EXPECT_EQ(decoded.texts.data(), texts);
    }
}

}  // namespace
