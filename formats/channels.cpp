#include "formats/channels.hpp"

#include "formats/toml_file.hpp"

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

using toml_file::line_of;
using toml_file::quoted;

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

// Walks the whole file and keeps every fault.
class reader {
public:
    void fault(std::size_t line, std::string what) { faults_.add(line, std::move(what)); }

    [[nodiscard]] std::optional<channels_error> first_fault() const { return faults_.first(); }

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
        toml_file::limit_reader limits;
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
            const auto limit = toml_file::limit_reader::limit_index(name);
            if (!limit) {
                fault(line_of(key.source()), "Unknown key " + quoted(name) + " in " + where);
            } else if (!is_number) {
                fault(line_of(key.source()),
                      where + " is a status bit: it takes no " + quoted(name) + ", only \"normal\"");
            } else if (core::numeric_is_utc(line - 1)) {
                fault(line_of(key.source()), where + " is a UTC date and time: it takes no limits");
            } else {
                limits.read(*limit, name, value, where, faults_);
            }
        }
        limits.check_order(where, faults_);
        out.bounds = limits.bounds;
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

    toml_file::faults faults_;
};

}  // namespace

channels_result parse_channels(std::string_view file_text) {
    channels_result result;
    toml::table file;
    result.error = toml_file::parse(file_text, "the file holds a \"title\" and [line.N] tables", file);
    if (result.error) return result;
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
