/*
 * Flattens one frame into an ordered list of named values, each with a unit, a kind and its text.
 * The constructor fixes names and units by position, and decode asks the reader for the same
 * positions, so index i means one name in names_, units_ and reader_.field(). The texts of all
 * values are appended to the one string out.texts, and end_text closes each piece before the next
 * value starts.
 */
#include "description/decode.hpp"

#include <array>
#include <charconv>

namespace description {

frame_decoder::frame_decoder(const ksy& description, std::string_view satellite, std::span<const field_unit> units)
    : reader_(description), satellite_(satellite), names_(description.field_names()), units_(names_.size()) {
    for (std::size_t i = 0; i < names_.size(); ++i) {
        for (const auto& given : units)
            if (given.name == names_[i]) units_[i] = given.unit;
    }
}

namespace {

template <class Number>
void append_digits(std::string& out, Number number) {
    // 32 characters suffice for both uses: a 64-bit integer takes at most 20 and the shortest
    // exact form of a double at most 24, so to_chars has room and its error code is not looked at.
    std::array<char, 32> digits{};
    out.append(digits.data(), std::to_chars(digits.data(), digits.data() + digits.size(), number).ptr);
}

}  // namespace

void frame_decoder::decode(std::span<const std::uint8_t> frame, core::decoded& out) {
    out.start(satellite_);
    const bool read = reader_.read(frame);
    if (!read) out.error = reader_.error();
    for (std::size_t i = 0; i < names_.size(); ++i) {
        // After a failed read the reader is not asked, yet each name is still added, so the list
        // keeps its length and order.
        const auto field = read ? reader_.field(i) : std::nullopt;
        const bool shaped = field && field->is != value_view::kind::list && field->is != value_view::kind::other;
        core::value_kind kind = core::value_kind::number;
        if (shaped && field->is == value_view::kind::boolean) kind = core::value_kind::boolean;
        if (shaped && (field->is == value_view::kind::text || field->is == value_view::kind::bytes))
            kind = core::value_kind::text;
        auto& value = out.add(names_[i], units_[i], kind);
        if (!shaped) {
            value.present = false;
            continue;
        }
        switch (field->is) {
        case value_view::kind::integer:
            // A double is exact for integers up to 2^53; the appended digits keep the full value
            // beyond that.
            value.number = static_cast<double>(field->integer);
            append_digits(out.texts, field->integer);
            break;
        case value_view::kind::unsigned_integer:
            value.number = static_cast<double>(field->unsigned_integer);
            append_digits(out.texts, field->unsigned_integer);
            break;
        case value_view::kind::floating:
            value.number = field->floating;
            append_digits(out.texts, field->floating);
            break;
        case value_view::kind::boolean:
            value.flag = field->boolean;
            out.texts += field->boolean ? "true" : "false";
            break;
        case value_view::kind::text: append_text(out.texts, field->text, field->utf8); break;
        case value_view::kind::bytes: {
            static constexpr char hex[] = "0123456789abcdef";
            for (const char c : field->text) {
                const auto byte = static_cast<unsigned char>(c);
                // High half first: 0xA5 becomes "a5".
                out.texts += hex[byte >> 4U];
                out.texts += hex[byte & 15U];
            }
            break;
        }
        default: break;
        }
        out.end_text(value);
    }
}

}  // namespace description
