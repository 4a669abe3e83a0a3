#pragma once
// A description as the reader runs it: types, attributes and expression nodes in
// vectors, each referring to the others by index, names resolved at load where the
// type is known and cached per node where it is not.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

namespace description {

inline constexpr int none = -1;

enum class op : std::uint8_t {
    constant,  // `constant` below
    bytes_literal,
    list_literal,  // args
    slot,          // a field of the current object: `slot`
    member,        // a: its field `name`
    parent,
    root,
    io,         // the current object's stream
    index,      // _index in a repeat
    element,    // _ in repeat-until
    method,     // a.name(args)
    subscript,  // a[b]
    cast,       // a.as<T>: the value itself
    negate,
    invert,
    logical_not,
    add,
    subtract,
    multiply,
    divide,
    modulo,
    shift_left,
    shift_right,
    bit_and,
    bit_or,
    bit_xor,
    equal,
    not_equal,
    less,
    less_equal,
    greater,
    greater_equal,
    logical_and,
    logical_or,
    choose,  // a ? b : c
};

enum class method : std::uint8_t {
    size,
    length,
    to_i,
    to_s,
    first,
    last,
    min,
    max,
    reverse,
    substring,
    eof,
    pos,
    parent,
    root,
    io,
    field,  // any other name: a field of an object
};

enum class kind : std::uint8_t { absent, integer, floating, boolean, text, bytes, object, list, stream };

// Sixteen bytes, copied whole: an enum is its integer, as the JSON line gives it.
struct value {
    kind is = kind::absent;
    bool unsigned64 = false;  // an integer read as u8 beyond the signed range
    bool utf8 = false;        // text: decoded as UTF-8 (else ASCII)
    std::uint32_t n = 0;      // text and bytes: length; object, list, stream: index
    union {
        std::int64_t i;
        double f;
        const std::uint8_t* p;  // text and bytes
    };
    value() : i(0) {}
    // Every part at once: a value built part by part and copied at once makes the
    // processor wait for its parts (a store-forwarding stall) on the hot path, so the
    // kind, flags and length go in as one word.
    value(kind k, std::int64_t payload, bool wide = false) : i(payload) { header(k, wide, false, 0); }
    value(kind k, const std::uint8_t* bytes, std::uint32_t size, bool text_utf8) : p(bytes) {
        header(k, false, text_utf8, size);
    }
    value(kind k, std::uint32_t index) : i(0) { header(k, false, false, index); }

private:
    void header(kind k, bool wide, bool text_utf8, std::uint32_t count) {
        if constexpr (std::endian::native == std::endian::little) {
            const std::uint64_t word = static_cast<std::uint64_t>(k) | (std::uint64_t{wide} << 8U) |
                                       (std::uint64_t{text_utf8} << 16U) | (std::uint64_t{count} << 32U);
            std::memcpy(static_cast<void*>(this), &word, sizeof word);
        } else {
            is = k;
            unsigned64 = wide;
            utf8 = text_utf8;
            n = count;
        }
    }
};

static_assert(sizeof(value) == 16 && offsetof(value, n) == 4 && offsetof(value, i) == 8);

struct node {
    op is = op::constant;
    method call = method::field;
    int a = none, b = none, c = none;
    std::vector<int> args;
    value constant;
    std::vector<std::uint8_t> bytes;  // bytes_literal and text constants
    std::string name;
    int slot = none;
    int memo = none;  // a :field path's step, shared by every path through it
    std::size_t line = 0;
    // member: the last object type seen and its slot there.
    mutable int cached_type = none;
    mutable int cached_slot = none;
};

enum class primitive : std::uint8_t { bytes, unsigned_int, signed_int, floating, bits, flag, text, user };

struct type_ref {
    primitive is = primitive::bytes;
    int width = 0;  // bytes, or bits for bits and flag
    bool big_endian = false;
    bool bits_little = false;
    int user = none;
    bool zero_terminated = false;  // strz
};

enum class repeat_kind : std::uint8_t { once, eos, count, until };
enum class process_kind : std::uint8_t { plain, rotate_right, rotate_left, exclusive_or };

struct attribute {
    std::string id;
    std::size_t line = 0;
    bool instance = false;
    int value = none;  // a value instance
    int pos = none;
    int io = none;
    type_ref type;
    int switch_on = none;
    std::vector<std::pair<int, type_ref>> cases;
    bool has_default = false;
    type_ref default_case;
    int enum_id = none;
    int size = none;
    bool size_eos = false;
    int terminator = none;
    bool include = false, consume = true, eos_error = true;
    int pad_right = none;
    bool utf8 = false;
    process_kind process = process_kind::plain;
    int process_arg = none;
    repeat_kind repeat = repeat_kind::once;
    int repeat_arg = none;
    int condition = none;
    bool has_contents = false;
    std::vector<std::uint8_t> contents;
    int valid_eq = none, valid_min = none, valid_max = none, valid_expr = none;
    std::vector<int> valid_any_of;
};

struct enum_def {
    std::string name;
    std::map<std::string, std::int64_t> by_name;
};

struct type_def {
    std::string name;
    int scope = none;  // the type it is declared in
    std::map<std::string, int> types;
    std::map<std::string, int> enums;
    std::vector<attribute> seq;
    std::vector<attribute> instances;
    std::unordered_map<std::string, int> slots;  // seq i -> i, instance j -> seq.size() + j
    int endian = none;                           // 0 little, 1 big, none: the enclosing type's
    int bits_little = none;
    int utf8 = none;
    std::size_t line = 0;
    [[nodiscard]] std::size_t slot_count() const { return seq.size() + instances.size(); }
};

// A name of the :field list, said once however many lines give it.
struct field_name {
    std::string name;
    std::string json_key;  // "\"name\": ", escaped once at load
};

struct field_line {
    int name = none;  // in compiled::names
    int path = none;
};

struct compiled {
    std::vector<type_def> types;  // 0 is the root
    std::vector<enum_def> enums;
    std::vector<node> nodes;
    std::vector<field_name> names;
    std::vector<field_line> fields;
    std::vector<int> import_roots;  // imported descriptions' top types
    std::size_t memo_count = 0;
};

}  // namespace description
