#include "app/satellites.hpp"

#include "formats/satellites.hpp"

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

namespace app {

namespace {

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
    for (std::ptrdiff_t got = 0; (got = files.read(file.get(), buffer, reason)) != 0;) {
        if (got < 0) return std::nullopt;
        text.append(buffer.begin(), buffer.begin() + got);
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
        std::string ignored;
        const std::string relative(name.starts_with('/') ? name.substr(1) : name);
        return read_text(files, folder + relative + ".ksy", ignored);
    };
    auto loaded = description::load(*text, imports);
    if (!loaded.loaded) {
        out.error = "Description \"" + path + "\" cannot be used: " + description::describe(loaded);
        return out;
    }
    for (const auto& note : loaded.notes) out.notes.push_back("Description \"" + path + "\": " + note);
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
        if (!satellite.history_given && !history.empty())
            satellite.history = formats::resolved_path(folder_of(history), satellite.name + ".csv");
        auto loaded = load_description(files, satellite.description);
        if (!loaded.loaded) {
            error = "Satellites file \"" + path + "\", line " + std::to_string(satellite.line) + ": " + satellite.name +
                    "'s d" + loaded.error.substr(1);
            return nullptr;
        }
        for (auto& note : loaded.notes) notes.push_back(std::move(note));
        auto shared = std::make_shared<const description::ksy>(std::move(*loaded.loaded));
        described.push_back({std::move(satellite), std::move(shared)});
    }
    return std::make_shared<const outputs::satellite_catalogue>(std::move(described));
}

}  // namespace app
