/*
 * Loads a satellites file and every description it names into one catalogue, and compares the
 * histories already on disk with the columns those descriptions give. read_satellites parses the
 * file, then has load_description read each description; both read through read_text, as do the
 * imports, which are looked up from the description's own folder. The first failure ends the load
 * with a message and no catalogue. history_heading_mismatch needs the finished catalogue, since
 * the expected heading comes from the loaded field names. Nothing here writes to a file.
 */
#include "app/satellites.hpp"

#include "formats/history_csv.hpp"
#include "formats/satellites.hpp"

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

namespace app {

namespace {

// 1 << 20 is 1048576 bytes. A text of exactly this size is accepted; one byte more is refused.
constexpr std::size_t longest_text = 1U << 20U;

// The folder of `path` with its separator, "" for a bare name.
std::string folder_of(const std::string& path) {
    const auto slash = path.find_last_of("/\\");
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

}  // namespace

std::optional<std::string> read_text(platform::file_system& files, const std::string& path, std::string& reason) {
    const auto opened = files.open_for_reading(path);
    if (opened.file == platform::no_file) {
        reason = opened.reason;
        return std::nullopt;
    }
    platform::unique_file file(files, opened.file);
    std::string text;
    std::array<std::uint8_t, 16384> buffer{};
    // Zero is the end of the file and a negative count a failure, for which read has been handed
    // `reason`. A file that fails halfway gives nothing, not the part already read.
    for (std::ptrdiff_t got = 0; (got = files.read(file.get(), buffer, reason)) != 0;) {
        if (got < 0) return std::nullopt;
        text.append(buffer.begin(), buffer.begin() + got);
        // Tested after each piece, so the text outgrows the limit by at most one buffer of 16384
        // bytes before it is refused.
        if (text.size() > longest_text) {
            reason = "larger than 1 MiB";
            return std::nullopt;
        }
    }
    return text;
}

loaded_description load_description(platform::file_system& files, const std::string& path) {
    loaded_description out;
    std::string reason;
    const auto text = read_text(files, path, reason);
    if (!text) {
        out.error = "Description \"" + path + "\" cannot be read (" + reason + ")";
        return out;
    }
    const std::string folder = folder_of(path);
    const auto imports = [&files, &folder](std::string_view name) -> std::optional<std::string> {
        // Why an import could not be read is dropped here; the loader learns only that there is no
        // text for it.
        std::string ignored;
        // A leading slash is cut off so that "/common/ax25" is also looked for under the
        // description's folder, not at the root of the file system.
        const std::string relative(name.starts_with('/') ? name.substr(1) : name);
        return read_text(files, folder + relative + ".ksy", ignored);
    };
    auto loaded = description::load(*text, imports);
    if (!loaded.loaded) {
        out.error = "Description \"" + path + "\" cannot be used: " + description::describe(loaded);
        return out;
    }
    for (const auto& note : loaded.notes) {
        std::string line = "Description \"" + path + "\": ";
        line += note;
        out.notes.push_back(std::move(line));
    }
    out.loaded = std::move(loaded.loaded);
    return out;
}

std::shared_ptr<const outputs::satellite_catalogue> read_satellites(platform::file_system& files,
                                                                    const std::string& path, const std::string& history,
                                                                    std::string& error, core::lines& notes) {
    std::string reason;
    const auto text = read_text(files, path, reason);
    if (!text) {
        error = "Satellites file \"" + path + "\" cannot be read (" + reason + ")";
        return nullptr;
    }
    auto parsed = formats::parse_satellites(*text, folder_of(path));
    if (parsed.error) {
        error = formats::describe_satellites_error(*parsed.error, path);
        return nullptr;
    }
    std::vector<outputs::described_satellite> described;
    for (auto& satellite : parsed.satellites) {
        // Only a satellite without a history of its own is moved beside `history`. If `history` is
        // empty too, the path set by the parser stays.
        if (!satellite.history_given && !history.empty())
            satellite.history = formats::resolved_path(folder_of(history), satellite.name + ".csv");
        auto loaded = load_description(files, satellite.description);
        if (!loaded.loaded) {
            // substr(1) drops the "D" of "Description" and "'s d" puts a small one back, giving
            // NAME's description "FILE" cannot be read. This relies on load_description beginning
            // each error with that word.
            error = "Satellites file \"" + path + "\", line " + std::to_string(satellite.line) + ": " + satellite.name +
                    "'s d" + loaded.error.substr(1);
            return nullptr;
        }
        // Notes are added as each satellite loads, so those of earlier satellites remain in
        // `notes` even when a later one fails.
        for (auto& note : loaded.notes) notes.push_back(std::move(note));
        auto shared = std::make_shared<const description::ksy>(std::move(*loaded.loaded));
        // The satellite is moved from here, so its name, line and description must be used before
        // this point.
        described.push_back({std::move(satellite), std::move(shared)});
    }
    return std::make_shared<const outputs::satellite_catalogue>(std::move(described));
}

namespace {

// The first line of `path` without its line end, as far as `longest` bytes; nothing
// when the file is not there or cannot be read (its history says why when it writes).
std::optional<std::string> first_line(platform::file_system& files, const std::string& path, std::size_t longest,
                                      bool& ended) {
    if (files.kind_of(path) == platform::path_kind::missing) return std::nullopt;
    const auto opened = files.open_for_reading(path);
    if (opened.file == platform::no_file) return std::nullopt;
    platform::unique_file file(files, opened.file);
    std::string text;
    std::string reason;
    std::array<std::uint8_t, 16384> buffer{};
    ended = false;
    // Stops at a line end, at the end of the file, on a failed read, or once more than `longest`
    // bytes are held. `ended` stays false unless a line end was found, which tells a torn line
    // from a whole one.
    for (std::ptrdiff_t got = 0; text.size() <= longest && (got = files.read(file.get(), buffer, reason)) > 0;) {
        text.append(buffer.begin(), buffer.begin() + got);
        if (const auto end = text.find('\n'); end != std::string::npos) {
            text.resize(end);
            ended = true;
            break;
        }
    }
    // Lets a heading that ends in CR LF compare equal to one that ends in LF.
    if (text.ends_with('\r')) text.pop_back();
    return text;
}

}  // namespace

std::string history_heading_mismatch(platform::file_system& files, const outputs::satellite_catalogue& satellites) {
    for (const auto& satellite : satellites.satellites()) {
        const auto& path = satellite.settings.history;
        const std::string heading = formats::described_history_header(satellite.description->field_names(), "");
        bool ended = false;
        // The 2 leaves room for a CR and an LF after the heading.
        const auto found = first_line(files, path, heading.size() + 2, ended);
        // An unfinished line passes if the heading begins with it. With the heading "time,a,b", a
        // file holding just "time,a" is accepted as torn, while "time,a" followed by a line end is
        // a different heading and is refused.
        if (!found || found->empty() || *found == heading || (!ended && heading.starts_with(*found))) continue;
        return satellite.settings.name + "'s history \"" + path +
               "\" has other columns than its description gives now (the description changed since it was begun): "
               "move it away and a new one is begun, or name another with \"history\" in the satellites file";
    }
    return {};
}

}  // namespace app
