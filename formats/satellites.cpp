/*
 * Turns the text of a TOML satellites file into a list of satellites, or into one fault with its
 * line. parse_satellites has the text parsed, lets a reader walk the tables key by key, and
 * resolves the file names against the folder once no fault is left to report. The reader does not
 * stop at a mistake: its checks add to one shared list of faults and go on, and the caller asks
 * for the first of them at the end. Checks that compare two satellites run after all have been
 * read. On failure the list comes back empty beside the error.
 */
#include "formats/satellites.hpp"

#include "formats/toml_file.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <limits>
#include <utility>

namespace formats {

namespace {

using toml_file::line_of;
using toml_file::quoted;

// Serves two messages, the one for text that does not parse and the one for an unknown key at the
// top, so both describe the same layout.
constexpr std::string_view layout = "the file holds [[satellite]] tables";
constexpr std::string_view satellite_keys =
    R"("name", "norad", "description", "callsigns", "destinations", "history" and [satellite.field.NAME] tables)";

// Changes ASCII letters only, whatever the locale; other bytes pass as they are. Names are
// compared in this form because they become file names, and some file systems do not tell
// "cubebel-1.csv" from "CUBEBEL-1.csv".
std::string upper(std::string_view text) {
    std::string out(text);
    for (auto& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// Used for one file. After a fault the satellites it filled may be half read, so first() must be
// asked before they are used.
class reader {
public:
    void read_file(const toml::table& file, std::vector<satellite>& out) {
        for (auto&& [key, node] : file) {
            // An unknown key is a fault rather than skipped, so a misspelt table name does not
            // silently lose a satellite.
            if (key.str() != "satellite") {
                faults_.add(line_of(key.source()), "Unknown key " + quoted(key.str()) + ": " + std::string(layout));
                continue;
            }
            const auto* list = node.as_array();
            // [satellite] in single brackets gives a table, not an array, and satellite = [1, 2]
            // gives an array of numbers: both end here.
            if (list == nullptr || !list->is_array_of_tables()) {
                faults_.add(line_of(node.source()),
                            "Write each satellite as a table of its own, under [[satellite]] with two brackets");
                continue;
            }
            // The check above has made sure each entry is a table, so as_table() is not null. The
            // new element is filled in place, and nothing else grows the list while read_satellite
            // holds the reference.
            for (const auto& entry : *list) read_satellite(*entry.as_table(), out.emplace_back());
        }
        // Comes after the loop because it needs every satellite, and it runs even when some of
        // them had faults.
        check_together(out);
    }

    [[nodiscard]] std::optional<file_error> first() const { return faults_.first(); }

private:
    // A string, or a fault on its line.
    bool text(const toml::node& value, std::string_view key, std::string_view where, std::string& out) {
        // `out` is written only when the value is a string. Callers check the content only on
        // true, so a value of the wrong type gets one fault and not a second one for being empty.
        if (const auto* given = value.as_string()) {
            out = given->get();
            return true;
        }
        faults_.add(line_of(value.source()), quoted(key) + " in " + std::string(where) + " must be text in quotes");
        return false;
    }

    void read_satellite(const toml::table& table, satellite& out) {
        out.line = line_of(table.source());
        std::string where = "[[satellite]]";
        // Named first, so that every fault says which satellite it is.
        if (const auto* name = table.get("name"); name != nullptr && text(*name, "name", where, out.name)) {
            // A name with a fault is still kept and used in `where`, so the later messages quote
            // what the operator wrote.
            if (const auto fault = name_fault(out.name); !fault.empty()) {
                faults_.add(line_of(name->source()), "Satellite " + quoted(out.name) + ": " + fault);
            }
            where = "satellite " + quoted(out.name);
        }
        // These record that a key is there, not that its value is good. A wrong "norad" therefore
        // gets the fault about its value and not also one that says it is missing.
        bool has_norad = false;
        bool has_description = false;
        bool has_callsigns = false;
        for (auto&& [key, value] : table) {
            const std::string_view name = key.str();
            if (name == "name") continue;
            if (name == "norad") {
                has_norad = true;
                read_norad(value, where, out);
            } else if (name == "description") {
                has_description = true;
                if (text(value, name, where, out.description)) {
                    if (out.description.empty()) {
                        faults_.add(line_of(value.source()), "\"description\" in " + where + " names no file");
                    }
                }
            } else if (name == "history") {
                if (text(value, name, where, out.history) && out.history.empty()) {
                    faults_.add(line_of(value.source()), "\"history\" in " + where + " names no file");
                }
            } else if (name == "callsigns") {
                has_callsigns = true;
                read_addresses(value, name, where, out.addresses.sources);
            } else if (name == "destinations") {
                read_addresses(value, name, where, out.addresses.destinations);
            } else if (name == "field") {
                read_fields(value, where, out.fields);
            } else {
                // The message lists the keys that are accepted, so satellite_keys has to change
                // together with the branches above.
                faults_.add(line_of(key.source()), "Unknown key " + quoted(name) + " in " + where +
                                                       ": a satellite has " + std::string(satellite_keys));
            }
        }
        // A missing key has no line of its own, so the fault goes on the line of the satellite's
        // table.
        const auto missing = [&](bool given, std::string_view key, std::string_view example) {
            if (!given) {
                faults_.add(out.line, where + " has no " + quoted(key) +
                                          ", which every satellite needs: " + std::string(example));
            }
        };
        // The name was read before the loop and has no flag, so the table itself is asked.
        // "destinations", "history" and "field" may be left out and are not checked here.
        missing(table.contains("name"), "name", "name = \"CUBEBEL-1\"");
        missing(has_norad, "norad", "its NORAD ID, norad = 43666");
        missing(has_description, "description", "its Kaitai Struct description, description = \"cubebel1.ksy\"");
        missing(has_callsigns, "callsigns", "the callsigns it sends from, callsigns = [\"EU10S\"]");
    }

    void read_norad(const toml::node& value, const std::string& where, satellite& out) {
        const std::size_t at = line_of(value.source());
        // Null for anything but a TOML integer: 43666.0 and "43666" are both refused, the second
        // with a hint about the quotes.
        const auto* number = value.as_integer();
        if (number == nullptr) {
            std::string fault = "\"norad\" in " + where + " must be a whole number, its NORAD ID (norad = 43666)";
            if (value.is_string()) fault += ", without quotes";
            faults_.add(at, std::move(fault));
        } else if (number->get() <= 0 || number->get() > 999'999'999) {
            faults_.add(at, "\"norad\" in " + where + " must be from 1 to 999999999, a NORAD ID");
        } else {
            // The range check comes before the cast: at most 999999999 is left, which fits in 32
            // bits. After a fault norad stays 0, which no accepted entry can have.
            out.norad = static_cast<std::uint32_t>(number->get());
        }
    }

    // Shared by "callsigns" and "destinations"; `key` makes the messages fit either. Good entries
    // are appended and bad ones reported one by one, each on its own line.
    void read_addresses(const toml::node& value, std::string_view key, const std::string& where,
                        std::vector<core::address_prefix>& out) {
        const std::size_t at = line_of(value.source());
        const std::string example = std::string(key) + " = [\"EU10S\"]";
        const auto* list = value.as_array();
        if (list == nullptr) {
            faults_.add(at, quoted(key) + " in " + where + " must be a list in brackets: " + example);
            return;
        }
        // An empty list is refused for "destinations" too, although that key may be left out
        // altogether.
        if (list->empty()) {
            faults_.add(at, quoted(key) + " in " + where + " names no callsign: " + example);
            return;
        }
        for (const auto& entry : *list) {
            const auto* given = entry.as_string();
            // An entry that is not a string and a string that is no callsign both end as nothing
            // here, and so share one fault.
            const auto prefix = given != nullptr ? core::parse_address_prefix(given->get()) : std::nullopt;
            if (!prefix) {
                faults_.add(line_of(entry.source()),
                            quoted(key) + " in " + where +
                                ": each is a callsign or its start, up to six letters and digits, perhaps with an "
                                "SSID from 0 to 15, in quotes (\"EU10S\", \"EU10S-1\")");
                continue;
            }
            out.push_back(*prefix);
        }
    }

    // Each [satellite.field.NAME] becomes one entry whose key is NAME. Whether the satellite's
    // description has such a field is not checked here.
    void read_fields(const toml::node& value, const std::string& where, std::vector<satellite_field>& out) {
        const auto* fields = value.as_table();
        if (fields == nullptr) {
            faults_.add(line_of(value.source()),
                        "\"field\" in " + where + " must hold a table for each value, [satellite.field.NAME]");
            return;
        }
        for (auto&& [key, settings] : *fields) {
            const std::string field_where = where + ", field " + quoted(key.str());
            const auto* table = settings.as_table();
            if (table == nullptr) {
                faults_.add(line_of(settings.source()),
                            "[satellite.field." + std::string(key.str()) + "] must be a table");
                continue;
            }
            // Added only once the value is known to be a table, so a skipped entry leaves no empty
            // field behind.
            auto& field = out.emplace_back();
            field.key = key.str();
            read_field(*table, field_where, field);
        }
    }

    void read_field(const toml::table& table, const std::string& where, satellite_field& out) {
        // Limits are collected here and copied out at the end, because their order can be judged
        // only when all that are given have been read.
        toml_file::limit_reader limits;
        std::size_t limit_line = 0;
        std::size_t normal_line = 0;
        for (auto&& [key, value] : table) {
            const std::string_view name = key.str();
            if (name == "name") {
                text(value, name, where, out.name);
            } else if (name == "unit") {
                text(value, name, where, out.unit);
            } else if (name == "note") {
                text(value, name, where, out.note);
            } else if (name == "normal") {
                normal_line = line_of(key.source());
                if (const auto* flag = value.as_boolean()) {
                    out.normal = flag->get();
                } else {
                    faults_.add(line_of(value.source()), "\"normal\" in " + where + " must be true or false");
                }
            } else if (const auto limit = toml_file::limit_reader::limit_index(name)) {
                // Keeps the line of the first limit the loop meets; the later ones do not move it.
                if (limit_line == 0) limit_line = line_of(key.source());
                limits.read(*limit, name, value, where, faults_);
            } else {
                faults_.add(line_of(key.source()),
                            "Unknown key " + quoted(name) + " in " + where +
                                ": a field has \"name\", \"unit\", \"note\", limits (warn_low, warn_high, alarm_low, "
                                "alarm_high) or, for true and false, \"normal\"");
            }
        }
        if (limit_line != 0 && normal_line != 0) {
            faults_.add(std::max(limit_line, normal_line),
                        where + " takes limits for a number or \"normal\" for true and false, not both");
        }
        limits.check_order(where, faults_);
        // Copied even when a limit was at fault; parse_satellites then drops the whole list.
        out.bounds = limits.bounds;
    }

    // What no one satellite can see: a name twice, two satellites claiming one frame.
    void check_together(const std::vector<satellite>& all) {
        for (std::size_t i = 0; i < all.size(); ++i) {
            // Taking only the satellites before i compares each pair once, and puts the fault on
            // the later one with the earlier one's line in the text.
            for (std::size_t j = 0; j < i; ++j) {
                const auto& later = all[i];
                const auto& earlier = all[j];
                // Two satellites without a name do not count as named twice, as each already has a
                // fault for that. A pair with the same name gets this fault only, even if their
                // addresses overlap as well.
                if (!later.name.empty() && upper(later.name) == upper(earlier.name)) {
                    faults_.add(later.line, "Satellite " + quoted(later.name) + " is named twice, here and on line " +
                                                std::to_string(earlier.line) + ": each needs a name of its own");
                } else if (core::overlap(later.addresses, earlier.addresses)) {
                    faults_.add(later.line,
                                "Satellite " + quoted(later.name) + " claims frames that satellite " +
                                    quoted(earlier.name) + " (line " + std::to_string(earlier.line) +
                                    ") claims too: no callsign of one may begin with one of the other's, unless "
                                    "their \"destinations\" tell them apart");
                }
            }
        }
    }

    toml_file::faults faults_;
};

// Knows both styles on every system. A leading backslash also covers a network path, while
// "C:data", without a separator after the colon, counts as relative. The size is tested before the
// characters are read, and the cast keeps a negative char out of isalpha, which is undefined for
// it.
bool is_absolute(std::string_view path) {
    if (path.starts_with('/') || path.starts_with('\\')) return true;
    // C:\ or C:/ on Windows.
    return path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) != 0 && path[1] == ':' &&
           (path[2] == '\\' || path[2] == '/');
}

}  // namespace

// Returns the first reason found, so the order matters: the empty name is dealt with before
// front() and back() are read. The size is counted in bytes, which equals characters for any name
// that passes the loop.
std::string name_fault(std::string_view name) {
    if (name.empty()) return "a satellite's name cannot be empty";
    if (name.size() > 64) return "a satellite's name is at most 64 characters";
    for (const char c : name) {
        const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                             c == '_' || c == '.';
        if (!allowed) {
            return "a satellite's name is a file name and a topic name: letters, digits, '-', '_' and '.' only "
                   "(CUBEBEL-1)";
        }
    }
    // This also refuses "." and "..", which name folders, and a dot at the end, which Windows
    // drops from a file name.
    if (name.front() == '.' || name.back() == '.') return "a satellite's name cannot begin or end with '.'";
    const std::string upper_name = upper(name);
    // Compared in upper case, so "qx7t" is refused as well.
    if (upper_name == "QX7T") return "QX7T is built in and needs no entry";
    // Names Windows keeps for its devices, whatever follows a dot.
    const std::string_view base = std::string_view(upper_name).substr(0, upper_name.find('.'));
    constexpr std::array<std::string_view, 4> devices{"CON", "PRN", "AUX", "NUL"};
    // The size is tested before base[3] is read. COM1 to COM9 and LPT1 to LPT9 are refused; COM0
    // and COM10 pass.
    const bool numbered =
        base.size() == 4 && (base.starts_with("COM") || base.starts_with("LPT")) && base[3] >= '1' && base[3] <= '9';
    if (numbered || std::find(devices.begin(), devices.end(), base) != devices.end())
        return "Windows keeps " + std::string(base) + " for a device: choose another name";
    return {};
}

// Joins text only: "conf" and "a.ksy" give "conf/a.ksy", "conf/" gets no second separator, and a
// ".." in the path stays. With an empty folder the path is returned unchanged, relative to the
// working folder.
std::string resolved_path(std::string_view folder, std::string_view path) {
    if (folder.empty() || is_absolute(path)) return std::string(path);
    std::string out(folder);
    if (!out.ends_with('/') && !out.ends_with('\\')) out += '/';
    return out.append(path);
}

satellites_result parse_satellites(std::string_view text, std::string_view folder) {
    satellites_result result;
    toml::table file;
    result.error = toml_file::parse(text, layout, file);
    if (result.error) return result;
    reader read;
    read.read_file(file, result.satellites);
    result.error = read.first();
    if (result.error) {
        result.satellites.clear();
        return result;
    }
    for (auto& satellite : result.satellites) {
        // Must come before the default is filled in below, after which the history is no longer
        // empty.
        satellite.history_given = !satellite.history.empty();
        satellite.description = resolved_path(folder, satellite.description);
        // Without a "history" key, CUBEBEL-1 in the folder "conf" gets "conf/CUBEBEL-1.csv".
        // name_fault has already limited the name to characters a file name can hold.
        satellite.history =
            resolved_path(folder, satellite.history.empty() ? satellite.name + ".csv" : satellite.history);
    }
    return result;
}

std::string describe_satellites_error(const file_error& error, std::string_view file_name) {
    std::string line = "Satellites file \"" + std::string(file_name) + "\"";
    if (error.line != 0) line += ", line " + std::to_string(error.line);
    return line + ": " + error.what;
}

// Keys are compared exactly, upper and lower case apart. The pointer leads into the satellite's
// own fields and holds only while that list is unchanged.
const satellite_field* field_settings(const satellite& satellite, std::string_view key) {
    for (const auto& field : satellite.fields)
        if (field.key == key) return &field;
    return nullptr;
}

}  // namespace formats
