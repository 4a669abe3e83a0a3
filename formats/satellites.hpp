#pragma once
// The operator's satellites file: for each satellite besides QX7T, its name, NORAD ID,
// description, the addresses that select its frames, its history, and for its :field
// values names, units, notes and limits. Pure code: the text in, the satellites or the
// first fault with its line in the file out. The description is not loaded here.

#include "core/selection.hpp"
#include "formats/channels.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace formats {

// One :field value as the operator names it; an empty name keeps the field's own.
struct satellite_field {
    std::string key;  // the :field name
    std::string name;
    std::string unit;
    std::string note;
    limits bounds;               // numbers
    std::optional<bool> normal;  // booleans: the normal state
};

struct satellite {
    std::string name;  // "CUBEBEL-1": a file name and an MQTT topic level as it stands
    std::uint32_t norad = 0;
    std::string description;     // the .ksy, resolved against the file's folder
    std::string history;         // the same; NAME.csv beside the file unless given
    bool history_given = false;  // by its "history" key
    core::satellite_addresses addresses;
    std::vector<satellite_field> fields;  // in the file's order
    std::size_t line = 0;                 // of its [[satellite]]
};

struct satellites_result {
    std::vector<satellite> satellites;  // in the file's order
    std::optional<file_error> error;
};

// `folder` is the file's folder as the operator named it ("" for the working folder).
satellites_result parse_satellites(std::string_view text, std::string_view folder);

// `path` as seen from `folder`: kept when absolute, else joined to it.
std::string resolved_path(std::string_view folder, std::string_view path);

// The usage error for the console: the file, the line in it and what is wrong.
std::string describe_satellites_error(const file_error& error, std::string_view file_name);

// The names a satellite cannot take, each with why; empty for a name it can. Letters,
// digits, '-', '_' and '.', from 1 to 64 of them, as a file name and a topic level on
// every system.
std::string name_fault(std::string_view name);

// The operator's settings of one field, or nothing.
const satellite_field* field_settings(const satellite& satellite, std::string_view key);

}  // namespace formats
