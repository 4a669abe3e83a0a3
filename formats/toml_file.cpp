#include "formats/toml_file.hpp"

#include "formats/fields.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <utility>

namespace formats::toml_file {

namespace {

constexpr std::string_view limit_keys[] = {"warn_low", "warn_high", "alarm_low", "alarm_high"};

constexpr std::string_view save_as_utf8 = "save it as UTF-8 (Notepad: Save As, Encoding: UTF-8)";

std::size_t line_at(std::string_view text, std::size_t offset) {
    return 1 +
           static_cast<std::size_t>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(offset), '\n'));
}

void append_utf8(std::string& out, std::uint32_t code) {
    const auto byte = [&out](std::uint32_t value) { out += static_cast<char>(value); };
    if (code < 0x80U) {
        byte(code);
    } else if (code < 0x800U) {
        byte(0xC0U | (code >> 6U));
        byte(0x80U | (code & 0x3FU));
    } else if (code < 0x10000U) {
        byte(0xE0U | (code >> 12U));
        byte(0x80U | ((code >> 6U) & 0x3FU));
        byte(0x80U | (code & 0x3FU));
    } else {
        byte(0xF0U | (code >> 18U));
        byte(0x80U | ((code >> 12U) & 0x3FU));
        byte(0x80U | ((code >> 6U) & 0x3FU));
        byte(0x80U | (code & 0x3FU));
    }
}

// Notepad's "Unicode" and "Unicode big endian": UTF-16 after its byte order mark.
std::optional<file_error> from_utf16(std::string_view text, bool little_endian, std::string& out) {
    const auto unit_at = [&](std::size_t at) {
        const auto first = static_cast<std::uint32_t>(static_cast<unsigned char>(text[at]));
        const auto second = static_cast<std::uint32_t>(static_cast<unsigned char>(text[at + 1]));
        return little_endian ? first | (second << 8U) : (first << 8U) | second;
    };
    std::size_t line = 1;
    const auto broken = [&line] {
        return file_error{line, "The file is UTF-16 with a broken character here: " + std::string(save_as_utf8)};
    };
    if (text.size() % 2 != 0)
        return file_error{0, "The file ends in half a UTF-16 character: " + std::string(save_as_utf8)};
    for (std::size_t at = 2; at < text.size(); at += 2) {
        std::uint32_t code = unit_at(at);
        if (code >= 0xDC00U && code <= 0xDFFFU) return broken();
        if (code >= 0xD800U && code <= 0xDBFFU) {
            if (at + 2 >= text.size()) return broken();
            const std::uint32_t low = unit_at(at + 2);
            if (low < 0xDC00U || low > 0xDFFFU) return broken();
            code = 0x10000U + ((code - 0xD800U) << 10U) + (low - 0xDC00U);
            at += 2;
        }
        if (code == '\n') ++line;
        append_utf8(out, code);
    }
    return std::nullopt;
}

// The offset of the first byte that does not belong to well-formed UTF-8, or npos.
std::size_t first_non_utf8(std::string_view text) {
    std::size_t at = 0;
    while (at < text.size()) {
        const auto lead = static_cast<unsigned char>(text[at]);
        std::size_t length = 0;
        std::uint32_t code = 0;
        std::uint32_t least = 0;
        if (lead < 0x80U) {
            ++at;
            continue;
        }
        if (lead >= 0xC2U && lead <= 0xDFU) {
            length = 2, code = lead & 0x1FU, least = 0x80U;
        } else if (lead >= 0xE0U && lead <= 0xEFU) {
            length = 3, code = lead & 0x0FU, least = 0x800U;
        } else if (lead >= 0xF0U && lead <= 0xF4U) {
            length = 4, code = lead & 0x07U, least = 0x10000U;
        } else {
            return at;
        }
        if (text.size() - at < length) return at;
        for (std::size_t i = 1; i < length; ++i) {
            const auto next = static_cast<unsigned char>(text[at + i]);
            if ((next & 0xC0U) != 0x80U) return at;
            code = (code << 6U) | (next & 0x3FU);
        }
        if (code < least || code > 0x10FFFFU || (code >= 0xD800U && code <= 0xDFFFU)) return at;
        at += length;
    }
    return std::string_view::npos;
}

// The file as UTF-8 text for the TOML reader: a UTF-8 byte order mark dropped,
// UTF-16 with its mark converted; any other encoding refused with the way out.
std::optional<file_error> as_utf8(std::string_view text, std::string& converted, std::string_view& utf8) {
    constexpr std::string_view utf8_mark = "\xEF\xBB\xBF";
    constexpr std::string_view utf16_le_mark = "\xFF\xFE";
    constexpr std::string_view utf16_be_mark = "\xFE\xFF";
    if (text.starts_with(utf16_le_mark) || text.starts_with(utf16_be_mark)) {
        if (auto fault = from_utf16(text, text.starts_with(utf16_le_mark), converted)) return fault;
        utf8 = converted;
    } else {
        utf8 = text.starts_with(utf8_mark) ? text.substr(utf8_mark.size()) : text;
    }
    // UTF-16 without its mark shows as zero bytes between the letters.
    if (const auto zero = utf8.find('\0'); zero != std::string_view::npos) {
        return file_error{line_at(utf8, zero),
                          "The file is not UTF-8 text (it holds zero bytes): " + std::string(save_as_utf8)};
    }
    if (const auto bad = first_non_utf8(utf8); bad != std::string_view::npos) {
        return file_error{line_at(utf8, bad),
                          "The file is not UTF-8 text (perhaps ANSI, with a letter such as \xC3\xA4 written "
                          "another way): " +
                              std::string(save_as_utf8)};
    }
    return std::nullopt;
}

// toml++ reads nested keys and tables by recursion: a file of a few hundred
// kilobytes could use up a 1 MB stack. Far above any real file of the operator's.
constexpr std::size_t deepest = 32;

std::string with_advice(std::string_view what, std::string_view text, std::size_t line);

// The whole UTF-8 character that begins at `at`.
std::string_view character_at(std::string_view text, std::size_t at) {
    std::size_t end = at + 1;
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0U) == 0x80U) ++end;
    return text.substr(at, end - at);
}

// What the TOML reader must never be given, found outside strings and comments
// before the file is parsed, the first line told: dotted key parts and open brackets
// and braces nested too deep, and characters beyond ASCII, which TOML takes only in
// text and comments and toml++ 3.3 runs into undefined behaviour over (its check
// for Unicode blanks reaches an unreachable branch for U+00A1 to U+0499 and more).
std::optional<file_error> before_parsing(std::string_view text, std::string_view layout) {
    std::size_t line = 1;
    std::size_t nesting = 0;
    std::size_t dots = 0;  // since the last bracket, brace, comma, "=" or line end
    std::size_t at = 0;
    std::size_t escaped_beyond_ascii = std::string_view::npos;
    const auto skip_string = [&](char quote) {
        const bool multi_line = text.substr(at, 3) == std::string(3, quote);
        at += multi_line ? 3 : 1;
        while (at < text.size()) {
            const char c = text[at];
            if (c == '\n') {
                if (!multi_line) return;  // left to the parser to call unclosed; the caller counts the line
                ++line;
            } else if (c == '\\' && quote == '"') {
                // After a backslash the TOML reader looks for blanks and line ends up to
                // the next text; a character beyond ASCII there is one it cannot safely
                // look at.
                std::size_t next = at + 1;
                std::size_t lines_on = 0;
                while (multi_line && next < text.size() &&
                       std::string_view(" \t\r\n").find(text[next]) != std::string_view::npos) {
                    if (text[next] == '\n') ++lines_on;
                    ++next;
                }
                if (multi_line && next < text.size() && (static_cast<unsigned char>(text[next]) & 0x80U) != 0) {
                    escaped_beyond_ascii = next;
                    line += lines_on;
                    at = text.size();
                    return;
                }
                if (at + 1 < text.size() && text[at + 1] == '\n') ++line;
                at += 2;
                continue;
            } else if (c == quote && (!multi_line || text.substr(at, 3) == std::string(3, quote))) {
                at += multi_line ? 3 : 1;
                // A closing run of up to five quotes keeps its first two as text; the
                // TOML reader takes any more as what follows the string.
                for (int extra = 0; multi_line && extra < 2 && at < text.size() && text[at] == quote; ++extra) ++at;
                return;
            }
            ++at;
        }
    };
    // The last character outside strings that is no blank: a quote begins a string only
    // where TOML puts a key or a value. Elsewhere (6'...) the TOML reader reads on past
    // it as part of a bare value, and so must this walk.
    // A '.' parts a dotted key, but in a value (3."...) it is part of a bare one.
    char last = '\n';
    bool in_value = false;
    std::string open;  // the arrays and inline tables open in the value, innermost last
    // A bare value (a number, a date, true, a word without quotes) runs on to a blank
    // or what ends a value: the TOML reader reads every character of it, quotes,
    // brackets and '=' included.
    bool bare = false;
    while (at < text.size()) {
        const char c = text[at];
        if (bare) {
            if (std::string_view(" \t\r\n,]}#").find(c) == std::string_view::npos &&
                (static_cast<unsigned char>(c) & 0x80U) == 0) {
                ++at;
                continue;
            }
            bare = std::string_view(" \t\r\n,]}#").find(c) == std::string_view::npos;
            if (bare) last = c;  // beyond ASCII: told below
        } else if (in_value && std::string_view(" \t\r\n,[]{}#\"'=.").find(c) == std::string_view::npos &&
                   (static_cast<unsigned char>(c) & 0x80U) == 0) {
            bare = true;
            last = c;
            ++at;
            continue;
        }
        if (c != ' ' && c != '\t' && c != '\r') {
            const bool may_begin =
                std::string_view("\n=[{,").find(last) != std::string_view::npos || (last == '.' && !in_value);
            last = c;
            if ((c == '"' || c == '\'') && may_begin) {
                skip_string(c);
                if (escaped_beyond_ascii != std::string_view::npos) {
                    return file_error{line, "The TOML reader cannot take " +
                                                quoted(character_at(text, escaped_beyond_ascii)) +
                                                " right after a backslash and blanks in triple quotes: put another "
                                                "character before it, or drop the backslash"};
                }
                continue;
            }
        }
        switch (c) {
        case '#':
            while (at < text.size() && text[at] != '\n') ++at;
            continue;
        case '\n':
            ++line;
            dots = 0;
            if (open.empty()) in_value = false;
            break;
        case '[':
        case '{':
            // A '[' outside a value begins a table's name, whose keys may be quoted.
            if (c == '{' || in_value) {
                open += c;
                in_value = c == '[';
            }
            if (++nesting > deepest) {
                return file_error{line, "Tables and lists nested more than " + std::to_string(deepest) +
                                            " deep: " + std::string(layout)};
            }
            dots = 0;
            break;
        case ']':
        case '}':
            if (nesting > 0) --nesting;
            if (!open.empty() && open.back() == (c == ']' ? '[' : '{')) {
                open.pop_back();
                in_value = true;
            }
            dots = 0;
            break;
        case ',':
            if (!open.empty()) in_value = open.back() == '[';
            dots = 0;
            break;
        case '=':
            in_value = true;
            dots = 0;
            break;
        case '.':
            if (++dots >= deepest) {
                return file_error{
                    line, "A key of more than " + std::to_string(deepest) + " dotted parts: " + std::string(layout)};
            }
            break;
        default:
            if ((static_cast<unsigned char>(c) & 0x80U) != 0) {
                const std::string what = "The character " + quoted(character_at(text, at)) +
                                         " stands outside quotes: letters beyond ASCII belong in text in quotes "
                                         "or in a comment";
                return file_error{line, with_advice(what, text, line)};
            }
            break;
        }
        ++at;
    }
    return std::nullopt;
}

// The typographic quotes a word processor puts in place of straight ones, in UTF-8:
// „ “ ” ‘ ’ « ».
constexpr std::array<std::string_view, 7> curly_quotes{"\xE2\x80\x9E", "\xE2\x80\x9C", "\xE2\x80\x9D", "\xE2\x80\x98",
                                                       "\xE2\x80\x99", "\xC2\xAB",     "\xC2\xBB"};

std::string_view curly_quote_at(std::string_view text) {
    for (const auto quote : curly_quotes)
        if (text.starts_with(quote)) return quote;
    return {};
}

// `value` without its comment and trailing blanks; a '#' inside quotes is no comment,
// which is why a row whose quote is not closed keeps all of it.
std::string_view trimmed_end(std::string_view value) {
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r'))
        value.remove_suffix(1);
    return value;
}

// The advice for text in quotes, when there is some: a quote not closed, typographic
// quotes, a backslash that TOML reads as an escape (a Windows path).
std::string quoting_advice(std::string_view key, std::string_view value) {
    const std::string assigned = std::string(key) + " = ";
    if (const auto opening = curly_quote_at(value); !opening.empty()) {
        std::string word;
        for (std::size_t at = 0; at < value.size();) {
            if (const auto quote = curly_quote_at(value.substr(at)); !quote.empty()) {
                at += quote.size();
            } else {
                word += value[at++];
            }
        }
        const auto comment = word.find('#');
        return "\nUse straight double quotes (\"), not typographic ones: " + assigned +
               quoted(trimmed_end(std::string_view(word).substr(0, comment)));
    }
    if (!value.starts_with('"') && !value.starts_with('\'')) return {};
    const char quote = value.front();
    const auto rest = trimmed_end(value.substr(1));
    if (quote == '"' && !value.starts_with(R"(""")")) {
        // TOML's escapes: \b \t \n \f \r \" \\ \uXXXX \UXXXXXXXX; any other is refused.
        for (std::size_t at = 0; at + 1 < rest.size() && rest[at] != '"'; ++at) {
            if (rest[at] != '\\') continue;
            if (std::string_view("btnfr\"\\uU").find(rest[at + 1]) == std::string_view::npos) {
                const auto end = rest.find('"');
                const auto inside = rest.substr(0, end);
                std::string doubled;
                for (const char c : inside) {
                    doubled += c;
                    if (c == '\\') doubled += c;
                }
                std::string advice =
                    "\nIn double quotes a backslash begins an escape: write a Windows path in "
                    "single quotes, ";
                advice.append(assigned).append("'").append(inside).append("', or with each backslash doubled, ");
                advice.append(assigned).append("\"").append(doubled).append("\"");
                return advice;
            }
            ++at;  // an escape, whole
        }
    }
    if (rest.find(quote) == std::string_view::npos) {
        return std::string("\nClose the text with a second ") + (quote == '"' ? "double" : "single") +
               " quote on the same line: " + assigned + quote + std::string(rest) + quote;
    }
    return {};
}

// A line of ours under the TOML reader's own words, for the mistakes an operator
// makes most: a decimal comma, a name without quotes or with the wrong ones, a quote
// not closed, a Windows path in double quotes.
std::string with_advice(std::string_view what, std::string_view text, std::size_t line) {
    std::string_view row;
    for (std::size_t number = 1, start = 0; start <= text.size(); ++number) {
        const auto end = std::min(text.find('\n', start), text.size());
        if (number == line) {
            row = text.substr(start, end - start);
            break;
        }
        start = end + 1;
    }
    const auto equals = row.find('=');
    if (equals == std::string_view::npos) return std::string(what);
    std::string_view value = row.substr(equals + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
    std::size_t digits = value.starts_with('-') || value.starts_with('+') ? 1 : 0;
    while (digits < value.size() && is_digit(value[digits])) ++digits;
    std::string out(what);
    std::string_view key = row.substr(0, equals);
    while (!key.empty() && (key.front() == ' ' || key.front() == '\t')) key.remove_prefix(1);
    while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.remove_suffix(1);
    if (auto advice = quoting_advice(key, value); !advice.empty()) return out + advice;
    if (digits > 0 && digits + 1 < value.size() && value[digits] == ',' && is_digit(value[digits + 1])) {
        out += "\nWrite numbers with a decimal point, not a comma: " + std::string(value.substr(0, digits)) + "." +
               std::string(value.substr(digits + 1, value.find_first_not_of("0123456789", digits + 1) - digits - 1));
    } else if (!value.empty() && (value.front() & 0x80) == 0 &&
               std::isalpha(static_cast<unsigned char>(value.front())) != 0) {
        // A bare word where text belongs; true, false, inf and nan are read before this.
        std::string_view word = value.substr(0, value.find('#'));
        while (!word.empty() && (word.back() == ' ' || word.back() == '\t' || word.back() == '\r'))
            word.remove_suffix(1);
        out += "\nPut text in double quotes: " + std::string(key) + " = " + quoted(word);
    }
    return out;
}

}  // namespace

// Built up in place: GCC 12 takes "\"" + std::string(text) for an overlapping copy.
std::string quoted(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    out += text;
    out += '"';
    return out;
}

std::string number_text(double value) {
    std::string text;
    append_number(value, text);
    return text;
}

std::optional<file_error> faults::first() const {
    if (all_.empty()) return std::nullopt;
    const file_error* first = &all_.front();
    for (const auto& fault : all_)
        if (fault.line < first->line) first = &fault;
    return *first;
}

std::optional<file_error> parse(std::string_view file_text, std::string_view layout, toml::table& out) {
    std::string converted;
    std::string_view text;
    auto error = as_utf8(file_text, converted, text);
    if (!error) error = before_parsing(text, layout);
    if (error) return error;
    try {
        out = toml::parse(text);
    } catch (const toml::parse_error& fault) {
        const std::size_t line = line_of(fault.source());
        return file_error{line, with_advice(fault.description(), text, line)};
    }
    return std::nullopt;
}

std::optional<std::size_t> limit_reader::limit_index(std::string_view key) {
    for (std::size_t limit = 0; limit < std::size(limit_keys); ++limit)
        if (limit_keys[limit] == key) return limit;
    return std::nullopt;
}

void limit_reader::read(std::size_t limit, std::string_view key, const toml::node& value, const std::string& where,
                        faults& to) {
    const std::size_t at = line_of(value.source());
    std::optional<double>* fields[] = {&bounds.warn_low, &bounds.warn_high, &bounds.alarm_low, &bounds.alarm_high};
    if (const auto number = value.value<double>(); !value.is_number() || !number) {
        to.add(at, quoted(key) + " in " + where + " must be a number");
    } else if (!std::isfinite(*number)) {
        to.add(at, quoted(key) + " in " + where + " must be a finite number");
    } else {
        *fields[limit] = *number;
        given_at_.at(limit) = at;
    }
}

void limit_reader::check_order(const std::string& where, faults& to) const {
    enum : std::size_t { warn_low, warn_high, alarm_low, alarm_high };
    constexpr std::pair<std::size_t, std::size_t> below[] = {
        {warn_low, warn_high},   {alarm_low, alarm_high}, {alarm_low, warn_low},
        {warn_high, alarm_high}, {alarm_low, warn_high},  {warn_low, alarm_high},
    };
    const std::optional<double>* fields[] = {&bounds.warn_low, &bounds.warn_high, &bounds.alarm_low,
                                             &bounds.alarm_high};
    for (const auto& [low, high] : below) {
        if (!*fields[low] || !*fields[high] || **fields[low] <= **fields[high]) continue;
        to.add(given_at_.at(low), where + ": " + std::string(limit_keys[low]) + " " + number_text(**fields[low]) +
                                      " is above " + std::string(limit_keys[high]) + " " + number_text(**fields[high]));
        return;
    }
}

}  // namespace formats::toml_file
