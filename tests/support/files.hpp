#pragma once
// Reading and planting files, and the frames the file tests feed.

#include "support/fixtures.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace test_support {

inline std::string read_all(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void write_all(const std::filesystem::path& path, std::string_view text) {
    std::ofstream(path, std::ios::binary) << text;
}

inline std::vector<std::string> names_in(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

inline std::vector<std::string> split(const std::string& text, const std::string& separator) {
    std::vector<std::string> parts;
    std::size_t from = 0;
    for (std::size_t at; (at = text.find(separator, from)) != std::string::npos; from = at + separator.size())
        parts.push_back(text.substr(from, at - from));
    parts.push_back(text.substr(from));
    return parts;
}

// A telemetry frame around `block`.
inline fixtures::bytes frame_of(const fixtures::bytes& block) {
    auto frame = fixtures::ax25_header();
    frame.insert(frame.end(), block.begin(), block.end());
    return frame;
}

// A history as the process tests read it back: its headings, the counters (block
// bytes 36-39, the CSV's column 17) of its whole rows in file order, and every line
// that is not a whole row of a counted frame (fixtures::counted_message), as found.
struct history_seen {
    int headings = 0;
    std::vector<std::uint32_t> counters;
    std::vector<std::string> broken;
};

inline history_seen read_history(const std::filesystem::path& path, const std::string& line_end) {
    history_seen seen;
    const std::string text = read_all(path);
    auto lines = split(text, line_end);
    if (!lines.back().empty()) seen.broken.push_back("no line end after: " + lines.back());
    lines.pop_back();
    for (const auto& line : lines) {
        if (line.rfind("received (UTC),", 0) == 0) {
            ++seen.headings;
            continue;
        }
        const auto columns = split(line, ",");
        const bool counter_column = columns.size() == 45 && !columns[17].empty() && columns[17].size() <= 9 &&
                                    std::strspn(columns[17].c_str(), "0123456789") == columns[17].size();
        if (!counter_column) {
            seen.broken.push_back(line);
            continue;
        }
        const auto n = static_cast<std::uint32_t>(std::stoul(columns[17]));
        // The frame in hex carries the counter too: a row cut and joined to another
        // cannot pass for whole.
        const auto message = fixtures::counted_message(n);
        std::string frame_hex;
        for (std::size_t i = 37; i < message.size(); ++i) {
            char pair[3];
            std::snprintf(pair, sizeof pair, "%02x", message[i]);
            frame_hex += pair;
        }
        if (columns[44] != frame_hex || !columns[0].ends_with("Z")) {
            seen.broken.push_back(line);
            continue;
        }
        seen.counters.push_back(n);
    }
    return seen;
}

// The history once it holds `rows` lines other than headings, or as it is at the deadline.
inline history_seen wait_history(const std::filesystem::path& path, const std::string& line_end, std::size_t rows,
                                 std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    auto seen = read_history(path, line_end);
    while (seen.counters.size() + seen.broken.size() < rows && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        seen = read_history(path, line_end);
    }
    return seen;
}

// first, first + 1, ..., last.
inline std::vector<std::uint32_t> counted(std::uint32_t first, std::uint32_t last) {
    std::vector<std::uint32_t> numbers;
    for (std::uint32_t n = first; n <= last; ++n) numbers.push_back(n);
    return numbers;
}

}  // namespace test_support
