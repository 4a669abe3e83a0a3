#include "formats/channels.hpp"

#include "formats/fields.hpp"

// Neither wide strings nor writing TOML back: less code in the Windows program.
#define TOML_ENABLE_WINDOWS_COMPAT 0
#define TOML_ENABLE_FORMATTERS 0
// Numbers through <charconv>: toml++ takes a string stream on GCC otherwise, and with
// it the locale machinery (about 1 MB in a static Windows program).
#define TOML_FLOAT_CHARCONV 1
#include <toml++/toml.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <utility>
#include <vector>

namespace formats {

namespace {

constexpr std::string_view limit_keys[] = {"warn_low", "warn_high", "alarm_low", "alarm_high"};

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

std::size_t line_of(const toml::source_region& region) { return region.begin.line; }

// Report line 1 to 43 from a key such as "17"; 0 for anything else.
std::size_t report_line(std::string_view key) {
    if (key.empty() || key.size() > 2 || key.front() == '0') return 0;
    std::size_t line = 0;
    const auto [end, fault] = std::from_chars(key.data(), key.data() + key.size(), line);
    if (fault != std::errc{} || end != key.data() + key.size() || line > core::report_lines) return 0;
    return line;
}

bool same_ascii_text(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// Walks the whole file and keeps every fault: the one the operator meets first in
// the file is the one told, whatever order the table keeps its keys in.
class reader {
public:
    void fault(std::size_t line, std::string what) { faults_.push_back({line, std::move(what)}); }

    [[nodiscard]] std::optional<channels_error> first_fault() const {
        if (faults_.empty()) return std::nullopt;
        const channels_error* first = &faults_.front();
        for (const auto& fault : faults_)
            if (fault.line < first->line) first = &fault;
        return *first;
    }

    void read_file(const toml::table& file, channels& out) {
        for (auto&& [key, node] : file) {
            if (key.str() == "title") {
                if (const auto* title = node.as_string()) {
                    out.title = title->get();
                } else {
                    fault(line_of(node.source()), "\"title\" must be a string");
                }
            } else if (key.str() == "line") {
                read_lines(node, out);
            } else {
                fault(line_of(key.source()),
                      "Unknown key " + quoted(key.str()) + ": the file holds a \"title\" and [line.N] tables");
            }
        }
    }

private:
    void read_lines(const toml::node& node, channels& out) {
        const auto* lines = node.as_table();
        if (lines == nullptr) {
            fault(line_of(node.source()), "\"line\" must hold one table per report line, [line.1] to [line.43]");
            return;
        }
        for (auto&& [key, value] : *lines) {
            const std::size_t line = report_line(key.str());
            if (line == 0) {
                fault(line_of(key.source()),
                      "Unknown report line " + quoted(key.str()) + ": the report has lines 1 to 43");
            } else if (const auto* table = value.as_table()) {
                read_line(*table, line, out.lines[line - 1]);
            } else {
                fault(line_of(value.source()), "[line." + std::string(key.str()) + "] must be a table");
            }
        }
    }

    void read_line(const toml::table& table, std::size_t line, channel& out) {
        const std::string where = "[line." + std::to_string(line) + "]";
        const bool is_number = line <= core::numeric_values;
        std::array<std::size_t, 4> given_at{};  // the file's line of each limit
        std::optional<double>* limit_fields[] = {&out.bounds.warn_low, &out.bounds.warn_high, &out.bounds.alarm_low,
                                                 &out.bounds.alarm_high};
        for (auto&& [key, value] : table) {
            const std::string_view name = key.str();
            const std::size_t at = line_of(value.source());
            if (name == "name" || name == "note") {
                if (const auto* text = value.as_string()) {
                    (name == "name" ? out.name : out.note) = text->get();
                } else {
                    fault(at, quoted(name) + " in " + where + " must be a string");
                }
                continue;
            }
            if (name == "normal") {
                if (is_number) {
                    fault(line_of(key.source()), where + " is a number: \"normal\" is for status bits; give limits");
                } else {
                    read_normal(value, line, where, out);
                }
                continue;
            }
            std::size_t limit = 0;
            while (limit < std::size(limit_keys) && limit_keys[limit] != name) ++limit;
            if (limit == std::size(limit_keys)) {
                fault(line_of(key.source()), "Unknown key " + quoted(name) + " in " + where);
            } else if (!is_number) {
                fault(line_of(key.source()),
                      where + " is a status bit: it takes no " + quoted(name) + ", only \"normal\"");
            } else if (core::numeric_is_utc(line - 1)) {
                fault(line_of(key.source()), where + " is a UTC date and time: it takes no limits");
            } else if (const auto number = value.value<double>(); !value.is_number() || !number) {
                fault(at, quoted(name) + " in " + where + " must be a number");
            } else if (!std::isfinite(*number)) {
                fault(at, quoted(name) + " in " + where + " must be a finite number");
            } else {
                *limit_fields[limit] = *number;
                given_at[limit] = at;
            }
        }
        check_order(out.bounds, given_at, where);
    }

    void read_normal(const toml::node& value, std::size_t line, const std::string& where, channel& out) {
        const std::size_t index = line - 1 - core::numeric_values;
        const std::string_view clear = core::status_text(index, false);
        const std::string_view set = core::status_text(index, true);
        if (const auto* flag = value.as_boolean()) {
            out.normal = flag->get();
        } else if (const auto* text = value.as_string(); text != nullptr && same_ascii_text(text->get(), clear)) {
            out.normal = false;
        } else if (text != nullptr && same_ascii_text(text->get(), set)) {
            out.normal = true;
        } else {
            fault(line_of(value.source()), "\"normal\" in " + where + " must be " + quoted(clear) + " or " +
                                               quoted(set) + " (or false or true)");
        }
    }

    // A low limit above a high one: told on the low limit's line.
    void check_order(const limits& bounds, const std::array<std::size_t, 4>& given_at, const std::string& where) {
        enum : std::size_t { warn_low, warn_high, alarm_low, alarm_high };
        constexpr std::pair<std::size_t, std::size_t> below[] = {
            {warn_low, warn_high},   {alarm_low, alarm_high}, {alarm_low, warn_low},
            {warn_high, alarm_high}, {alarm_low, warn_high},  {warn_low, alarm_high},
        };
        const std::optional<double>* fields[] = {&bounds.warn_low, &bounds.warn_high, &bounds.alarm_low,
                                                 &bounds.alarm_high};
        for (const auto& [low, high] : below) {
            if (!*fields[low] || !*fields[high] || **fields[low] <= **fields[high]) continue;
            fault(given_at[low], where + ": " + std::string(limit_keys[low]) + " " + number_text(**fields[low]) +
                                     " is above " + std::string(limit_keys[high]) + " " + number_text(**fields[high]));
            return;
        }
    }

    std::vector<channels_error> faults_;
};

constexpr std::string_view save_as_utf8 = "save it as UTF-8 (Notepad: Save As, Encoding: UTF-8)";

std::size_t line_at(std::string_view text, std::size_t offset) {
    return 1 + static_cast<std::size_t>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(offset), '\n'));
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
std::optional<channels_error> from_utf16(std::string_view text, bool little_endian, std::string& out) {
    const auto unit_at = [&](std::size_t at) {
        const auto first = static_cast<std::uint32_t>(static_cast<unsigned char>(text[at]));
        const auto second = static_cast<std::uint32_t>(static_cast<unsigned char>(text[at + 1]));
        return little_endian ? first | (second << 8U) : (first << 8U) | second;
    };
    std::size_t line = 1;
    const auto broken = [&line] {
        return channels_error{line, "The file is UTF-16 with a broken character here: " + std::string(save_as_utf8)};
    };
    if (text.size() % 2 != 0) return channels_error{0, "The file ends in half a UTF-16 character: " + std::string(save_as_utf8)};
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
std::optional<channels_error> as_utf8(std::string_view text, std::string& converted, std::string_view& utf8) {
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
    if (const auto zero = utf8.find('\0'); zero != std::string_view::npos)
        return channels_error{line_at(utf8, zero), "The file is not UTF-8 text (it holds zero bytes): " + std::string(save_as_utf8)};
    if (const auto bad = first_non_utf8(utf8); bad != std::string_view::npos) {
        return channels_error{line_at(utf8, bad),
                              "The file is not UTF-8 text (perhaps ANSI, with a letter such as \xC3\xA4 written "
                              "another way): " + std::string(save_as_utf8)};
    }
    return std::nullopt;
}

// toml++ reads nested keys and tables by recursion: a file of a few hundred
// kilobytes could use up a 1 MB stack. Far above any real channels file.
constexpr std::size_t deepest = 32;

// Dotted key parts and open brackets and braces, counted outside strings and
// comments before the file is parsed: the first line that goes deeper is told.
std::optional<channels_error> too_deep(std::string_view text) {
    std::size_t line = 1;
    std::size_t nesting = 0;
    std::size_t dots = 0;  // since the last bracket, brace, comma, "=" or line end
    std::size_t at = 0;
    const auto skip_string = [&](char quote) {
        const bool multi_line = text.substr(at, 3) == std::string(3, quote);
        at += multi_line ? 3 : 1;
        while (at < text.size()) {
            const char c = text[at];
            if (c == '\n') {
                ++line;
                if (!multi_line) return;  // left to the parser to call unclosed
            } else if (c == '\\' && quote == '"') {
                if (at + 1 < text.size() && text[at + 1] == '\n') ++line;
                at += 2;
                continue;
            } else if (c == quote && (!multi_line || text.substr(at, 3) == std::string(3, quote))) {
                at += multi_line ? 3 : 1;
                // A closing run of up to five quotes keeps its first ones as text.
                while (multi_line && at < text.size() && text[at] == quote) ++at;
                return;
            }
            ++at;
        }
    };
    while (at < text.size()) {
        const char c = text[at];
        switch (c) {
        case '"':
        case '\'':
            skip_string(c);
            continue;
        case '#':
            while (at < text.size() && text[at] != '\n') ++at;
            continue;
        case '\n':
            ++line;
            dots = 0;
            break;
        case '[':
        case '{':
            if (++nesting > deepest) {
                return channels_error{line, "Tables and lists nested more than " + std::to_string(deepest) +
                                                " deep: the file holds a \"title\" and [line.N] tables"};
            }
            dots = 0;
            break;
        case ']':
        case '}':
            if (nesting > 0) --nesting;
            dots = 0;
            break;
        case ',':
        case '=':
            dots = 0;
            break;
        case '.':
            if (++dots >= deepest) {
                return channels_error{line, "A key of more than " + std::to_string(deepest) +
                                                " dotted parts: the file holds a \"title\" and [line.N] tables"};
            }
            break;
        default: break;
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
                std::string advice = "\nIn double quotes a backslash begins an escape: write a Windows path in "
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
    } else if (!value.empty() && (value.front() & 0x80) == 0 && std::isalpha(static_cast<unsigned char>(value.front())) != 0) {
        // A bare word where text belongs; true, false, inf and nan are read before this.
        std::string_view word = value.substr(0, value.find('#'));
        while (!word.empty() && (word.back() == ' ' || word.back() == '\t' || word.back() == '\r'))
            word.remove_suffix(1);
        out += "\nPut text in double quotes: " + std::string(key) + " = " + quoted(word);
    }
    return out;
}

}  // namespace

channels_result parse_channels(std::string_view file_text) {
    channels_result result;
    std::string converted;
    std::string_view text;
    result.error = as_utf8(file_text, converted, text);
    if (!result.error) result.error = too_deep(text);
    if (result.error) return result;
    toml::table file;
    try {
        file = toml::parse(text);
    } catch (const toml::parse_error& error) {
        const std::size_t line = line_of(error.source());
        result.error = channels_error{line, with_advice(error.description(), text, line)};
        return result;
    }
    reader read;
    read.read_file(file, result.table);
    result.error = read.first_fault();
    if (result.error) result.table = channels{};
    return result;
}

std::string describe(const channels_error& error, std::string_view file_name) {
    std::string line = "Channels file \"" + std::string(file_name) + "\"";
    if (error.line != 0) line += ", line " + std::to_string(error.line);
    return line + ": " + error.what;
}

std::string generic_name(std::size_t line) {
    if (line <= core::numeric_values) return std::string(core::numeric_name(line - 1));
    return "status bit " + std::to_string(core::status_bit_number(line - 1 - core::numeric_values));
}

std::string display_name(const channels& table, std::size_t line) {
    const auto& name = table.lines.at(line - 1).name;
    return name.empty() ? generic_name(line) : name;
}

}  // namespace formats
