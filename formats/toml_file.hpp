#pragma once
// What the operator's TOML files share: the text taken as UTF-8 whatever Notepad saved
// it as, nesting bounded, the TOML reader's faults with advice for the usual mistakes,
// the faults of a whole file gathered so that the first in the file is told, and
// warning and alarm limits. For formats/ alone: it brings toml++ along.

// Neither wide strings nor writing TOML back: less code in the Windows program.
#define TOML_ENABLE_WINDOWS_COMPAT 0
#define TOML_ENABLE_FORMATTERS 0
// Numbers through <charconv>: toml++ takes a string stream on GCC otherwise, and with
// it the locale machinery (about 1 MB in a static Windows program).
#define TOML_FLOAT_CHARCONV 1
#include <toml++/toml.h>

#include "formats/channels.hpp"

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace formats::toml_file {

std::string quoted(std::string_view text);
std::string number_text(double value);
inline std::size_t line_of(const toml::source_region& region) { return region.begin.line; }

// Every fault of a file; the one the operator meets first in the file is the one told,
// whatever order the tables keep their keys in.
class faults {
public:
    void add(std::size_t line, std::string what) { all_.push_back({line, std::move(what)}); }
    [[nodiscard]] std::optional<file_error> first() const;

private:
    std::vector<file_error> all_;
};

// The text parsed into `out`, or the first fault; `layout` ends the nesting faults'
// words ("the file holds ...").
std::optional<file_error> parse(std::string_view file_text, std::string_view layout, toml::table& out);

// One table's warn_low, warn_high, alarm_low and alarm_high.
class limit_reader {
public:
    // The index of a limit's key, or nothing for another key.
    static std::optional<std::size_t> limit_index(std::string_view key);
    // The limit `key` (a limit_index one) from `value`, or a fault on its line.
    void read(std::size_t limit, std::string_view key, const toml::node& value, const std::string& where, faults& to);
    // A low limit above a high one, told on the low limit's line.
    void check_order(const std::string& where, faults& to) const;
    limits bounds;

private:
    std::array<std::size_t, 4> given_at_{};  // the file's line of each limit
};

}  // namespace formats::toml_file
