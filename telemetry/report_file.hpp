#pragma once

#include <string>
#include <string_view>

namespace telemetry {

// Replaces the file at `path` with `text` so that a reader only ever finds a whole
// report, the old one or the new. Returns the reason on failure, empty on success;
// no temporary file is left behind either way.
std::string write_report(const std::string& path, std::string_view text);

}  // namespace telemetry
