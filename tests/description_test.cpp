/*
 * Checks a reader of Kaitai Struct descriptions by loading small YAML texts, feeding them frames
 * written in hex and comparing the JSON that comes out. The usual path is load, build a reader on
 * the loaded description, read a frame, then append_json. Two tables carry the bulk of it: one
 * pairs a description and a frame with the exact JSON line, the other pairs a description that
 * must be refused with the place and words of the refusal. The remaining tests cover what a table
 * row cannot show, and the last sets the reader against the program's own decoder.
 */
#include "core/frame.hpp"
#include "core/report.hpp"
#include "description/ksy.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Spaces are dropped before the digits are paired, so a frame may be grouped freely: "d2 34" and
// "d234" give the same two bytes. Apart from spaces the text must be hex digits, since the
// characters are not checked.
std::vector<std::uint8_t> from_hex(std::string_view hex) {
    std::vector<std::uint8_t> bytes;
    // Digits sort below letters in ASCII, so the first branch takes them. Setting bit 0x20 folds
    // upper case to lower, so 'C' and 'c' both give 12.
    const auto nibble = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
    std::string digits;
    for (const char c : hex)
        if (c != ' ') digits += c;
    // The bound i + 1 keeps the second digit of a pair inside the string. An empty text gives no
    // bytes, which is how a test makes an empty frame.
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
        // The first digit is the high half of the byte: "c3" gives 12 * 16 + 3 = 195.
        bytes.push_back(static_cast<std::uint8_t>(nibble(digits[i]) * 16 + nibble(digits[i + 1])));
    }
    return bytes;
}

// For tests whose description is meant to load. The failure is recorded with ADD_FAILURE because
// the ASSERT macros return without a value and so cannot stand in a function that returns one.
description::ksy loaded(std::string_view text) {
    auto result = description::load(text);
    if (!result.loaded) ADD_FAILURE() << description::describe(result) << "\n" << text;
    // The description is a part of result, not a local variable itself, so without std::move the
    // return would copy it.
    return std::move(*result.loaded);
}

// Gives one string for each way a row can end: the reason a load failed, the error line of a frame
// that could not be read, or the fields. A row can then be checked with a single comparison.
std::string reading(std::string_view text, std::string_view hex) {
    auto result = description::load(text);
    // The prefix makes this text differ from a JSON line, so a description that should have loaded
    // fails its row and shows the reason in the test's output.
    if (!result.loaded) return "load: " + description::describe(result);
    description::reader reader(*result.loaded);
    // The result of read is dropped on purpose: after a failed read append_json writes the error
    // object, and the rows about a frame's error compare exactly that.
    reader.read(from_hex(hex));
    std::string out;
    reader.append_json(out);
    return out;
}

// Small descriptions of the project's own, each with frames and the line each gives.
struct reading_case {
    // Printed when the row fails and not used in the comparison. It should say which rule the row
    // holds, because the rows share one test and have no other name.
    const char* what;
    // The :field lines under doc choose what the JSON shows. A seq field without one, such as rest
    // in the row of bit-sized integers, is still read and moves the position, but gets no key.
    const char* ksy;
    // Hex for from_hex. Where it is written as several literals, usually one to a field, the
    // language joins them into one string, so the split is for the human eye.
    const char* frame;
    // Compared as text, so the order of keys, the spaces and the spelling of numbers count: the
    // f8le value 1.0 must come out as 1. A field that is not present has no key at all, not a
    // null, and a frame that cannot be read gives an "error" object in place of "fields".
    const char* expected;
};

// To work out a row, walk its hex in seq order. With process, ror(1) turns 03 into 81, rol(3)
// turns 81 into 0c, and the key [1, 2] starts over on the third byte, so 030303 becomes 020102.
// With bit-endian le, d2 34 is taken as 0x34d2: the low three bits are 2, the rest is 0x34d2 >> 3
// = 1690. In the expressions, f9 as s1 is -7 and division rounds down, so n / 2 is -4 and n % 3 is
// 2. Bytes missing in seq fail the frame; an instance past the end, asked for by a :field, just
// drops that field.
const reading_case readings[] = {
    {"integers in both byte orders, the default one and floats",
     R"(meta: {id: ints, endian: be}
doc: |
  :field a: a
  :field b: b
  :field c: c
  :field d: d
  :field e: e
  :field f: f
  :field g: g
  :field h: h
seq:
  - {id: a, type: u2}
  - {id: b, type: u2le}
  - {id: c, type: s2be}
  - {id: d, type: s4le}
  - {id: e, type: u8}
  - {id: f, type: s1}
  - {id: g, type: f4}
  - {id: h, type: f8le}
)",
     "0102"
     "0102"
     "fffe"
     "feffffff"
     "ffffffffffffffff"
     "80"
     "3fc00000"
     "000000000000f03f",
     R"({"fields": {"a": 258, "b": 513, "c": -2, "d": -2, "e": 18446744073709551615, "f": -128, "g": 1.5, "h": 1}})"},
    {"bit-sized integers big-endian, b1 a boolean, a byte type aligned after them",
     R"(meta: {id: bits}
doc: |
  :field flag: flag
  :field three: three
  :field twelve: twelve
  :field byte: byte
seq:
  - {id: flag, type: b1}
  - {id: three, type: b3}
  - {id: twelve, type: b12}
  - {id: rest, type: b2}
  - {id: byte, type: u1}
)",
     "d2 34 c0 07",
     // 1 101 0010 0011 0100  11 then the next whole byte, 07: c0's last six bits are left.
     R"({"fields": {"flag": true, "three": 5, "twelve": 564, "byte": 7}})"},
    {"a byte read leaves a byte's bits begun alone; only a seq aligns, after bits",
     R"(meta: {id: stale}
doc: |
  :field flag: one.flag
  :field byte: two.byte
  :field late: two.late
  :field next: two.next
seq:
  - {id: one, type: one}
  - {id: two, type: two}
types:
  one:
    seq: [{id: flag, type: b1}]
  two:
    seq:
      - {id: byte, type: u1}
      - {id: late, type: b2}
      - {id: next, type: u1}
)",
     // b0's seven bits left, 0110000, give late its 01; next comes after the aligning.
     "b0 05 ff 07", R"({"fields": {"flag": true, "byte": 5, "late": 1, "next": 255}})"},
    {"bit-endian le takes the low bits first",
     R"(meta: {id: bits_le, bit-endian: le}
doc: |
  :field low: low
  :field high: high
seq:
  - {id: low, type: b3}
  - {id: high, type: b13}
)",
     "d2 34", R"({"fields": {"low": 2, "high": 1690}})"},
    {"text: ASCII and UTF-8, strz, terminators, size-eos, pad-right",
     R"(meta: {id: texts, encoding: ASCII}
doc: |
  :field fixed: fixed
  :field zero: zero
  :field kept: kept
  :field after: after
  :field padded: padded
  :field utf: utf
  :field rest: rest
seq:
  - {id: fixed, type: str, size: 3}
  - {id: zero, type: strz}
  - {id: kept, type: str, terminator: 0x2c, include: true}
  - {id: after, type: str, terminator: 0x3b, consume: false, size: 3}
  - {id: skip, size: 1}
  - {id: padded, type: str, size: 4, pad-right: 0x20}
  - {id: utf, type: str, size: 3, encoding: utf-8}
  - {id: rest, size-eos: true}
)",
     "414243"
     "686900"
     "782c"
     "793b7a"
     "00"
     "51202020"
     "c3a921"
     "0102",
     R"({"fields": {"fixed": "ABC", "zero": "hi", "kept": "x,", "after": "y", "padded": "Q", "utf": "é!", "rest": "0102"}})"},
    {"switch-on: integer, string and enum cases and the default",
     R"(meta: {id: switches, endian: le}
doc: |
  :field by_number: by_number.value
  :field by_text: by_text.value
  :field by_enum: by_enum.value
  :field fallback: fallback.value
  :field kind: kind
seq:
  - {id: kind, type: u1, enum: kinds}
  - {id: name, type: str, size: 2, encoding: ASCII}
  - id: by_number
    type:
      switch-on: kind.to_i
      cases: {1: one, 2: two}
  - id: by_text
    type:
      switch-on: name
      cases: {'"ab"': two, '"cd"': one}
  - id: by_enum
    type:
      switch-on: kind
      cases: {'kinds::big': two, 'kinds::small': one}
  - id: fallback
    type:
      switch-on: kind
      cases: {'kinds::small': two, _: one}
types:
  one:
    seq: [{id: value, type: u1}]
  two:
    seq: [{id: value, type: u2}]
enums:
  kinds: {1: small, 2: big}
)",
     "02"
     "6162"
     "0201"
     "0403"
     "0605"
     "07",
     R"({"fields": {"by_number": 258, "by_text": 772, "by_enum": 1286, "fallback": 7, "kind": 2}})"},
    {"repeat: eos, expr and until with _ and _index",
     R"(meta: {id: repeats}
doc: |
  :field counted: counted
  :field until: until
  :field pairs: pairs.size
  :field rest: rest
seq:
  - {id: count, type: u1}
  - {id: counted, type: u1, repeat: expr, repeat-expr: count}
  - {id: until, type: u1, repeat: until, repeat-until: _ == 0xff or _index == 5}
  - {id: pairs, type: pair, repeat: expr, repeat-expr: 2}
  - {id: rest, type: u1, repeat: eos}
types:
  pair:
    seq: [{id: x, type: u1}]
)",
     "02 0a0b 0102ff 0708 0304",
     R"({"fields": {"counted": [10, 11], "until": [1, 2, 255], "pairs": 2, "rest": [3, 4]}})"},
    {"paths through fields, instances read when asked, one past the end and one left out",
     R"(meta: {id: through, endian: le}
doc: |
  :field inner: head.inner.x
  :field later: later.x
  :field past: past.x
  :field skipped: skipped.x
  :field doubled: head.inner.doubled
  :field again: head.inner.x
seq:
  - {id: head, type: outer}
  - {id: skipped, type: leaf, if: false}
instances:
  later: {pos: 0, type: leaf}
  past: {pos: 9, type: leaf}
types:
  outer:
    seq: [{id: inner, type: leaf}]
  leaf:
    seq: [{id: x, type: u1}]
    instances:
      doubled: {value: x * 2}
)",
     "07",
     R"({"fields": {"inner": 7, "later": 7, "doubled": 14, "again": 7}})"},
    {"_index in a repeated field's size, each element its own",
     R"(meta: {id: grows}
doc: |
  :field grown: grown
  :field last: last
seq:
  - {id: grown, size: _index + 1, repeat: expr, repeat-expr: 3}
  - {id: last, type: u1, repeat: until, repeat-until: _index == 1}
)",
     "aa bbcc ddeeff 0102", R"({"fields": {"grown": ["aa", "bbcc", "ddeeff"], "last": [1, 2]}})"},
    {"instances: value, pos, size, type, read when asked and only then",
     R"(meta: {id: lazy, endian: be}
doc: |
  :field scaled: scaled
  :field at_two: at_two
  :field sub: sub.value
  :field far: far
seq:
  - {id: raw, type: u2}
instances:
  scaled: {value: raw / 4.0}
  at_two: {pos: 2, type: u1}
  sub: {pos: 1, size: 2, type: inner}
  far: {pos: 100, type: u1}
types:
  inner:
    seq: [{id: value, type: u2}]
)",
     "0102 03", R"({"fields": {"scaled": 64.5, "at_two": 3, "sub": 515}})"},
    {"process: ror, rol and xor with an integer and with bytes",
     R"(meta: {id: processes}
doc: |
  :field right: right
  :field left: left
  :field one_key: one_key
  :field key_bytes: key_bytes
  :field inside: inside.text
seq:
  - {id: right, size: 1, process: ror(1)}
  - {id: left, size: 1, process: rol(3)}
  - {id: one_key, size: 2, process: xor(0xff)}
  - {id: key_bytes, size: 3, process: 'xor([1, 2])'}
  - {id: inside, size: 2, process: ror(1), type: callsign}
types:
  callsign:
    seq: [{id: text, type: str, size: 2, encoding: ASCII}]
)",
     "03"
     "81"
     "00f0"
     "030303"
     "a2b0",
     R"({"fields": {"right": "81", "left": "0c", "one_key": "ff0f", "key_bytes": "020102", "inside": "QX"}})"},
    {"contents and valid that hold",
     R"(meta: {id: checks}
doc: |
  :field v: v
seq:
  - {id: magic, contents: [0xca, "A", 0]}
  - {id: word, contents: 'ok'}
  - {id: v, type: u1, valid: {min: 1, max: 9, any-of: [3, 5], expr: _ % 2 == 1}}
  - {id: e, type: u1, valid: 4}
)",
     "ca4100"
     "6f6b"
     "05"
     "04",
     R"({"fields": {"v": 5}})"},
    {"expressions: integer division and modulo as Kaitai's, literals, text and bytes",
     R"(meta: {id: expressions, endian: le}
doc: |
  :field div: div
  :field mod: mod
  :field fdiv: fdiv
  :field lits: lits
  :field bits: bits
  :field texts: texts
  :field cmp: cmp
  :field radix: radix
  :field num_text: num_text
  :field lengths: lengths
  :field ends: ends
  :field tern: tern
  :field logic: logic
  :field enum_ref: enum_ref
  :field nested_enum: nested_enum
  :field io: io
  :field cast: cast
  :field reversed: reversed
  :field substring: substring
seq:
  - {id: n, type: s1}
  - {id: name, type: str, size: 3, encoding: ASCII}
  - {id: raw, size: 3}
  - {id: inner, type: inner}
instances:
  div: {value: '[n / 2, 7 / 2, -7 / -2, 7 / -2]'}
  mod: {value: '[n % 3, 7 % 3, -1 % 5]'}
  fdiv: {value: 7 / 2.0}
  lits: {value: '[0x1_0, 0b1010_1010, 0o17, 1_000, 1.5e2]'}
  bits: {value: '[(n & 0xf0) >> 4, 1 << 40, 5 | 2, 6 ^ 3, ~0, -n]'}
  texts: {value: 'name + "-" + ''x'''}
  cmp: {value: '[name == "012", name < "1", raw == [1, 2, 3], raw > [1, 2], "b" > "a"]'}
  radix: {value: '[name.to_i, "ff".to_i(16), "-12".to_i]'}
  num_text: {value: '(n * 10).to_s + ".5"'}
  lengths: {value: '[name.length, raw.size, raw.first, raw.last, raw.min, raw.max]'}
  ends: {value: '[raw[1], lits[2]]'}
  tern: {value: 'n < 0 ? "negative" : "not"'}
  logic: {value: '[not (n < 0), n < 0 and true, false or n < 0]'}
  enum_ref: {value: 'colour::blue.to_i + 1'}
  nested_enum: {value: 'inner::shade::dark'}
  io: {value: '[_io.size, _io.pos, _io.eof, inner._io.pos]'}
  cast: {value: 'inner.as<inner>.b'}
  reversed: {value: 'name.reverse'}
  substring: {value: 'name.substring(1, 3)'}
types:
  inner:
    seq: [{id: b, type: u1, enum: shade}]
    enums:
      shade: {4: dark}
enums:
  colour: {1: red, 2: blue}
)",
     "f9"
     "303132"
     "010203"
     "04",
     R"({"fields": {"div": [-4, 3, 3, -4], "mod": [2, 1, 4], "fdiv": 3.5, "lits": [16, 170, 15, 1000, 150], )"
     R"("bits": [15, 1099511627776, 7, 5, -1, 7], "texts": "012-x", "cmp": [true, true, true, true, true], )"
     R"("radix": [12, 255, -12], "num_text": "-70.5", "lengths": [3, 3, 1, 3, 1, 3], "ends": [2, 15], )"
     R"("tern": "negative", "logic": [false, true, true], "enum_ref": 3, "nested_enum": 4, )"
     R"("io": [8, 8, true, 8], "cast": 4, "reversed": "210", "substring": "12"}})"},
    {"nested types: _parent and _root, a type's own endian, if",
     R"(meta: {id: nesting, endian: le}
doc: |
  :field big: head.big
  :field from_parent: head.body.seen
  :field from_root: head.body.root_seen
  :field maybe: maybe
  :field never: never
seq:
  - {id: flag, type: u1}
  - {id: head, type: head}
  - {id: maybe, type: u1, if: flag == 1}
  - {id: never, type: u1, if: flag == 2}
types:
  head:
    meta: {endian: be}
    seq:
      - {id: big, type: u2}
      - {id: body, type: body}
  body:
    instances:
      seen: {value: _parent.big + 1}
      root_seen: {value: _root.flag}
)",
     "01 0102 09", R"({"fields": {"big": 258, "from_parent": 259, "from_root": 1, "maybe": 9}})"},
    {"a :field whose path cannot be read is left out: if false, bytes past the end, an index past the list",
     R"(meta: {id: absent}
doc: |
  :field there: there
  :field skipped: skipped.x
  :field beyond: beyond
  :field index: items[5]
seq:
  - {id: there, type: u1}
  - {id: skipped, type: t, if: there == 0}
  - {id: items, type: u1, repeat: expr, repeat-expr: 1}
instances:
  beyond: {pos: 3, type: u2le}
types:
  t:
    seq: [{id: x, type: u1}]
)",
     "07 08 09", R"({"fields": {"there": 7}})"},
    {"a switch with no matching case reads the field's bytes when it has a size, nothing when not",
     R"(meta: {id: no_case}
doc: |
  :field sized: sized
  :field unsized: unsized
  :field after: after
seq:
  - id: sized
    size: 2
    type:
      switch-on: 5
      cases: {1: t}
  - id: unsized
    type:
      switch-on: 5
      cases: {1: t}
  - {id: after, type: u1}
types:
  t:
    seq: [{id: x, type: u1}]
)",
     "aabb cc", R"({"fields": {"sized": "aabb", "after": 204}})"},
    {"sized types read in a stream of their own",
     R"(meta: {id: substream}
doc: |
  :field inner_size: part.whole
  :field inner_rest: part.rest
  :field after: after
seq:
  - {id: part, type: part, size: 3}
  - {id: after, type: u1}
types:
  part:
    seq:
      - {id: first, type: u1}
      - {id: rest, size-eos: true}
    instances:
      whole: {value: _io.size}
)",
     "010203 04", R"({"fields": {"inner_size": 3, "inner_rest": "0203", "after": 4}})"},
    {"the frame's error: bytes past the end in seq",
     R"(meta: {id: short_frame, endian: le}
doc: ":field a: a"
seq:
  - {id: a, type: u4}
)",
     "0102", R"({"error": "a: 4 bytes needed at 0, 2 left"})"},
    {"the frame's error: a size past the end",
     R"(meta: {id: big_size}
seq:
  - {id: n, type: u1}
  - {id: data, size: n}
)",
     "05 0102", R"({"error": "data: 5 bytes needed at 1, 2 left"})"},
    {"the frame's error: division by zero where seq needs the value",
     R"(meta: {id: zero}
seq:
  - {id: n, type: u1}
  - {id: data, size: 4 / n}
)",
     "00 01", R"({"error": "division by zero"})"},
    {"the frame's error: a repeat-until that never comes true stops at the frame's end",
     R"(meta: {id: endless}
seq:
  - {id: items, type: u1, repeat: until, repeat-until: false}
)",
     "010203", R"({"error": "items: 1 byte needed at 3, 0 left"})"},
    {"the frame's error: repeat eos of elements that read nothing",
     R"(meta: {id: empty_elements}
seq:
  - {id: items, type: nothing, repeat: eos}
types:
  nothing: {}
)",
     "01", R"({"error": "items: repeat: eos with an element that reads no bytes"})"},
    {"the frame's error: a count of empty elements past what the frame can hold",
     R"(meta: {id: many, endian: le}
seq:
  - {id: n, type: u4}
  - {id: items, type: nothing, repeat: expr, repeat-expr: n}
types:
  nothing: {}
)",
     "ffffffff", R"({"error": "items: repeated past what the frame's bytes can hold"})"},
    {"the frame's error: an instance whose value refers to itself",
     R"(meta: {id: itself}
seq:
  - {id: data, size: loop}
instances:
  loop: {value: loop + 1}
)",
     "01", R"({"error": "instance loop refers to itself"})"},
    {"the frame's error: types nested past the bound",
     R"(meta: {id: deep}
seq:
  - {id: next, type: deep, if: _io.size > 0}
)",
     "01", R"({"error": "types nested more than 64 deep"})"},
    {"the frame's error: contents and valid that do not hold",
     R"(meta: {id: wrong}
seq:
  - {id: magic, contents: [0xca]}
)",
     "cb", R"({"error": "magic: not the contents the description gives"})"},
    {"the frame's error: valid's min",
     R"(meta: {id: low}
seq:
  - {id: v, type: u1, valid: {min: 2}}
)",
     "01", R"({"error": "v: below valid's min"})"},
    {"text bytes over 0x7F: ASCII as Latin-1, broken UTF-8 as U+FFFD, control characters escaped",
     R"(meta: {id: high_bytes}
doc: |
  :field ascii: ascii
  :field utf: utf
seq:
  - {id: ascii, type: str, size: 3, encoding: ASCII}
  - {id: utf, type: str, size: 4, encoding: UTF-8}
)",
     "e90a22"
     "e0a041ff",
     R"({"fields": {"ascii": "é\n\"", "utf": "�A�"}})"},
};

// A new feature of the reader is covered by adding a row to the table; this loop needs no change
// for it.
TEST(Description, ReadsFramesAsKaitaiDoes) {
    // EXPECT lets the loop go on after a row fails, so one run shows every broken row. reading
    // returns a std::string, so == compares the characters and not the pointers held in the table.
    for (const auto& c : readings) EXPECT_EQ(reading(c.ksy, c.frame), c.expected) << c.what;
}

// A name given twice (one path a kind of frame) is said once, where its first path
// present stands, with the value of its last path present.
TEST(Description, FieldNamesInTheDocsOrderEachOnce) {
    // Name alpha has four paths here: an absent one, then a, then b, then the absent one again.
    // Both the first and the last path are absent, so taking simply the first or the last one
    // would be caught.
    const auto described = loaded(R"(meta: {id: names}
doc: |
  A satellite.
  :field zeta: b
  :field alpha: gone.x
  :field beta: a
  :field alpha: a
  :field alpha: b
  :field alpha: gone.x
seq:
  - {id: a, type: u1}
  - {id: b, type: u1}
  - {id: gone, type: t, if: false}
types:
  t:
    seq: [{id: x, type: u1}]
)");
    // The names come from the description alone, before a frame is read. Here alpha stands second,
    // where it is first mentioned, although that path is never present in a frame.
    EXPECT_EQ(described.field_names(), (std::vector<std::string>{"zeta", "alpha", "beta"}));
    description::reader reader(described);
    ASSERT_TRUE(reader.read(from_hex("0102")));
    std::string out;
    reader.append_json(out);
    // The order differs from field_names: the first path of alpha that is present is a, which
    // stands after beta, so beta is written first. Its value is 2 from b, the last path present,
    // and not the 1 from a.
    EXPECT_EQ(out, R"({"fields": {"zeta": 2, "beta": 1, "alpha": 2}})");
    // The index counts in the order of field_names, where alpha is 1, and not in the order of the
    // JSON, where it comes third.
    const auto alpha = reader.field(1);
    ASSERT_TRUE(alpha);
    // The view carries a tag for the kind of its value, so the kind is checked along with the
    // member that goes with it.
    EXPECT_EQ(alpha->is, description::value_view::kind::integer);
    EXPECT_EQ(alpha->integer, 2);
    // Three names make 0 to 2 the valid indexes; one past them gives an empty result and not a
    // failure.
    EXPECT_FALSE(reader.field(3));
}

// A reader is meant to be used for one frame after another, so values, instances already read and
// an error must all be gone when the next read begins.
TEST(Description, ReaderKeepsNoStateOfAnEarlierFrame) {
    const auto described = loaded(R"(meta: {id: again, endian: le}
doc: |
  :field v: v
  :field tail: tail
seq:
  - {id: v, type: u2}
instances:
  tail: {pos: 2, type: u1}
)");
    // Built once, outside the loop: a new reader for each frame would pass whatever state the old
    // one kept.
    description::reader reader(described);
    std::string out;
    // The order matters. A full frame comes first, then one too short for tail, so that a kept 3
    // would show; then an empty one that fails, then a good one, so that a kept error would show.
    for (const char* frame : {"010203", "0100", "", "ffff07"}) {
        // The empty frame makes read fail, which is expected here, so the result is not asserted
        // and the error is looked for in the text.
        reader.read(from_hex(frame));
        // Text is added to what out already holds, so the four results gather in one string,
        // parted by the newline below.
        reader.append_json(out);
        out += '\n';
    }
    // Little-endian 01 02 is 513 and ff ff is 65535. In the second frame tail would lie at
    // position 2 of 2 bytes, so it is left out while v is still given.
    EXPECT_EQ(out,
              "{\"fields\": {\"v\": 513, \"tail\": 3}}\n{\"fields\": {\"v\": 1}}\n"
              "{\"error\": \"v: 2 bytes needed at 0, 0 left\"}\n{\"fields\": {\"v\": 65535, \"tail\": 7}}\n");
}

// One description that load must turn down, with where and why.
struct refusal_case {
    const char* what;
    const char* ksy;
    std::size_t line;
    // A fragment of the error, enough to tell this refusal from another; the message may hold more
    // around it.
    const char* words;
};

// The rows are faults found from the description alone, with no frame read. Those about _index
// mark where it has no meaning: if and repeat-expr are worked out once for the whole list, before
// there is an element to count, and a value instance has no list. The readings table holds the
// other side, where size and repeat-until may use it. When a process or an encoding is added to
// the loader, a row here that names it as not built has to change with it.
const refusal_case refusals[] = {
    {"not YAML", "meta: {id: x\nseq: [", 2, "not YAML"},
    {"a list at the top", "- a\n- b\n", 1, "not a Kaitai Struct description"},
    {"no meta/id", "seq:\n  - {id: a, type: u1}\n", 1, "no meta with an id"},
    {"a process of SatNOGS' Python package",
     "meta: {id: x}\nseq:\n  - id: a\n    size: 4\n    process: satnogsdecoders.process.b85decode\n", 5,
     "process satnogsdecoders.process.b85decode is a process of SatNOGS' Python package"},
    {"a process not built", "meta: {id: x}\nseq:\n  - {id: a, size: 4, process: zlib}\n", 3,
     "process zlib is not built"},
    {"an unknown type", "meta: {id: x}\nseq:\n  - {id: a, type: nowhere}\n", 3, "unknown type \"nowhere\""},
    {"an import not found", "meta:\n  id: x\n  imports:\n    - common/ax25\n", 4,
     "the import \"common/ax25\" cannot be found"},
    {"an unknown key of a field", "meta: {id: x}\nseq:\n  - id: a\n    type: u1\n    colour: red\n", 5,
     "\"colour\" is not a key of a field"},
    {"params", "meta: {id: x}\nparams:\n  - id: p\n", 2, "params"},
    {"a byte order missing", "meta: {id: x}\nseq:\n  - {id: a, type: u2}\n", 3, "needs a byte order"},
    {"text without an encoding", "meta: {id: x}\nseq:\n  - {id: a, type: str, size: 2}\n", 3, "needs an encoding"},
    {"an encoding not built", "meta: {id: x, encoding: SJIS}\n", 1, "the encoding \"SJIS\" is not built"},
    {"bytes without a size", "meta: {id: x}\nseq:\n  - {id: a}\n", 3, "need size, size-eos or terminator"},
    {"an expression that does not parse", "meta: {id: x}\nseq:\n  - {id: a, type: u1, if: 1 +}\n", 3,
     "a value expected"},
    {"a name that is no field", "meta: {id: x}\nseq:\n  - {id: a, type: u1, if: b == 1}\n", 3,
     "\"b\" is no field or instance"},
    {"an unknown enum member", "meta: {id: x}\nseq:\n  - {id: a, type: u1, if: a == e::c}\nenums:\n  e: {1: b}\n", 3,
     "enum e has no \"c\""},
    {"sizeof", "meta: {id: x}\nseq:\n  - {id: a, size: sizeof<x>}\n", 3, "sizeof is not built"},
    {"_index in a field that is not repeated",
     "meta: {id: x}\nseq:\n  - {id: a, type: u1}\n  - {id: b, size: _index}\n", 4, "_index outside a repeated field"},
    {"_index in a repeated field's if, read once for the list",
     "meta: {id: x}\nseq:\n  - id: a\n    type: u1\n    repeat: eos\n    if: _index == 0\n", 6,
     "_index outside a repeated field"},
    {"_index in repeat-expr", "meta: {id: x}\nseq:\n  - {id: a, type: u1, repeat: expr, repeat-expr: _index}\n", 3,
     "_index outside a repeated field"},
    {"_index in a value instance", "meta: {id: x}\ninstances:\n  v:\n    value: _index + 1\n", 4,
     "_index outside a repeated field"},
    {"lists nested past the bound",
     "meta: {id: x}\nseq: "
     "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]\n",
     2, "nested more than 48 deep"},
};

// The message alone is not enough: in a long description the operator needs the line, so both are
// held.
TEST(Description, RefusesWhatItCannotReadWithTheLine) {
    for (const auto& c : refusals) {
        const auto result = description::load(c.ksy);
        EXPECT_FALSE(result.loaded) << c.what;
        // The error is printed too, because a wrong line often means that another check refused
        // the text first.
        EXPECT_EQ(result.line, c.line) << c.what << ": " << result.error;
        // Searching for the fragment lets the wording around it change without breaking the row.
        EXPECT_NE(result.error.find(c.words), std::string::npos) << c.what << ": " << result.error;
    }
}

// A :field line whose path is no expression is never present; the others read, and
// the operator is told which line.
TEST(Description, AFieldPathThatIsNoExpressionIsNeverPresent) {
    // The two bad paths fail differently: "a." does not parse, while nothing_here parses but names
    // no field. Both must end as a note on a load that succeeds, unlike the same faults in seq,
    // which refuse the description.
    const auto result = description::load(R"(meta: {id: x}
doc: |
  :field a: a.
  :field b: b
  :field a: nothing_here
seq:
  - {id: b, type: u1}
)");
    ASSERT_TRUE(result.loaded) << description::describe(result);
    // Fatal, because the checks below index the notes. The good path b must not add one.
    ASSERT_EQ(result.notes.size(), 2U);
    EXPECT_EQ(result.notes[0].rfind("line 3: :field a is never read: ", 0), 0U) << result.notes[0];
    EXPECT_NE(result.notes[0].find("expression \"a.\""), std::string::npos) << result.notes[0];
    EXPECT_EQ(result.notes[1].rfind("line 5: :field a is never read: ", 0), 0U) << result.notes[1];
    description::reader reader(*result.loaded);
    ASSERT_TRUE(reader.read(from_hex("07")));
    std::string out;
    reader.append_json(out);
    // Name a has no path that can be read, so it is missing from the output, and b is not
    // disturbed by it.
    EXPECT_EQ(out, R"({"fields": {"b": 7}})");
    // A doc on its key's line: its first line is that one.
    const auto flow = description::load("meta: {id: x}\ndoc: ':field a: b.'\nseq:\n  - {id: b, type: u1}\n");
    ASSERT_TRUE(flow.loaded) << description::describe(flow);
    ASSERT_EQ(flow.notes.size(), 1U);
    // With a block doc the text begins on the line after the key, with a quoted one on the key's
    // own line; counting both alike would give 3 here.
    EXPECT_EQ(flow.notes[0].rfind("line 2: ", 0), 0U) << flow.notes[0];
}

// Such a text is built in a loop because its depth is what is tested; the load must end in an
// ordinary refusal, however deep the maps go.
TEST(Description, RefusesTypesNestedPastTheBound) {
    std::string text = "meta: {id: x}\n";
    std::string indent;
    for (int level = 0; level < 60; ++level) {
        // Each level opens a types map and one type in it, two spaces further in. The indent then
        // grows by four, which places the next types map inside the type just written, so 60
        // levels make about 120 nested maps.
        text += indent + "types:\n" + indent + "  t" + std::to_string(level) + ":\n";
        indent += "    ";
    }
    const auto result = description::load(text);
    EXPECT_FALSE(result.loaded);
    // Only this word is looked for, so the test does not depend on which number the bound has.
    EXPECT_NE(result.error.find("deep"), std::string::npos) << result.error;
}

// YAML's aliases repeat a map: a short text could make 2^30 types.
TEST(Description, RefusesAliasesThatMultiplyTypes) {
    // Type t0 is the one plain type; the anchor &a0 lets the next level refer to it.
    std::string text = "meta: {id: x}\ntypes:\n  t0: &a0 {seq: [{id: v, type: u1}]}\n";
    for (int level = 1; level < 30; ++level) {
        const auto before = std::to_string(level - 1);
        // Each type holds the one before it twice, as p and q, so the count doubles: 1 type for
        // t0, 3 for t1, 7 for t2, and t13 alone would come to 16383, already past the bound. The
        // anchors are written in rising order because YAML wants an anchor before its alias.
        text += "  t" + std::to_string(level) + ": &a" + std::to_string(level) + " {types: {p: *a" + before +
                ", q: *a" + before + "}}\n";
    }
    const auto result = description::load(text);
    EXPECT_FALSE(result.loaded);
    // The words are checked because the text must be stopped by the count of types and not by some
    // other refusal that happens to come first.
    EXPECT_NE(result.error.find("more than 10000 types"), std::string::npos) << result.error;
}

TEST(Description, ImportsThroughTheCallersReader) {
    // The loader is handed the name as it stands in the imports list and gets the text back, so
    // this test needs no files. An empty optional stands for an import that is not found.
    const auto imports = [](std::string_view name) -> std::optional<std::string> {
        if (name != "common/pair") return std::nullopt;
        // The byte order is given here and not in the importing description, so u2 can be read
        // only if the imported text keeps its own meta.
        return std::string("meta: {id: pair, endian: be}\nseq:\n  - {id: x, type: u2}\n");
    };
    const auto result = description::load(R"(meta:
  id: user
  imports: [common/pair]
doc: ":field x: p.x"
seq:
  - {id: p, type: pair}
)",
                                          imports);
    ASSERT_TRUE(result.loaded) << description::describe(result);
    description::reader reader(*result.loaded);
    ASSERT_TRUE(reader.read(from_hex("0102")));
    std::string out;
    reader.append_json(out);
    // Big-endian 01 02 is 258; little-endian would give 513.
    EXPECT_EQ(out, R"({"fields": {"x": 258}})");
}

// docs/qx7t.ksy read by the reader gives the built-in decoder's values on every test
// frame, times as the seconds they are sent as.
TEST(Description, QX7TDescriptionAgreesWithTheBuiltInDecoder) {
    // The path starts from the source folder given at build time, so the test does not depend on
    // the folder it is run from.
    std::ifstream ksy_file(std::string(DECODER_SOURCE_DIR) + "/docs/qx7t.ksy");
    std::stringstream text;
    text << ksy_file.rdbuf();
    const auto described = loaded(text.str());
    description::reader reader(described);
    std::ifstream frames(std::string(DECODER_SOURCE_DIR) + "/tests/kaitai/frames.txt");
    // Counts the frames compared, for the check after the loop.
    int checked = 0;
    for (std::string line; std::getline(frames, line);) {
        // Blank lines and those that begin with # are notes between the frames.
        if (line.empty() || line.front() == '#') continue;
        const auto frame = from_hex(line);
        // Must come before the block is taken below, which points into the frame at a fixed offset
        // and would otherwise reach past its end.
        ASSERT_GE(frame.size(), core::min_frame_size);
        ASSERT_TRUE(reader.read(frame)) << reader.error();
        std::string json;
        reader.append_json(json);
        const auto read = nlohmann::json::parse(json).at("fields");
        const core::block block(frame.data() + core::block_offset, core::block_size);
        for (std::size_t value = 0; value < core::report_lines; ++value) {
            // The built-in decoder writes a value as JSON text. Parsing it and comparing the
            // parsed values means that a different spelling of the same number does not count as a
            // difference.
            std::string expected_text;
            core::append_program_value(expected_text, block, value);
            const auto expected = nlohmann::json::parse(expected_text);
            const std::string key(core::value_key(value));
            // Fatal, because at() below would throw on a missing key, and this names the key
            // instead.
            ASSERT_TRUE(read.contains(key)) << key;
            auto got = read.at(key);
            // A string on the built-in side is a time as ISO text, where the description gives
            // whole seconds, so the seconds are turned into the same text before the two are
            // compared.
            if (expected.is_string()) {
                std::string iso;
                core::append_iso_time(iso, core::received_time(std::chrono::seconds(got.get<std::int64_t>())));
                // The time comes from whole seconds, so its milliseconds are .000; they are cut
                // out because the built-in text has none.
                got = iso.replace(iso.find(".000"), 4, "");
            }
            // Twelve hex digits from the middle of the line tell which frame differed without
            // printing all of it.
            EXPECT_EQ(got, expected) << line.substr(48, 12) << "...: " << key;
        }
        // Checked on its own with its two trailing spaces: the callsign keeps its padding to six
        // characters.
        EXPECT_EQ(read.at("dest_callsign"), "QX7T  ");
        ++checked;
    }
    // If the frames file were missing or empty the loop would not run, and the test would pass
    // without having compared anything.
    EXPECT_GT(checked, 0);
}

}  // namespace
