#pragma once

#include "telemetry/history_file.hpp"
#include "telemetry/report_file.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace telemetry {

inline constexpr const char* report_path = "tm.tmp";

// Where decoded frames go: the report, and the history when one was asked for.
struct outputs {
    explicit outputs(const std::string& history_path = {}) {
        if (!history_path.empty()) history.emplace(history_path);
    }

    report_file report{report_path};
    std::optional<history_file> history;
    std::string scratch;  // reused from frame to frame
};

// Decodes the telemetry block of one selected AX.25 frame into the report file, and
// adds its row to the history. A frame too short to hold the block is skipped and
// changes nothing. Returns the console lines to say (none when all went well).
std::vector<std::string> telemetry_decoder(std::span<const std::uint8_t> frame, outputs& out);

}  // namespace telemetry
