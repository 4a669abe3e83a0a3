#pragma once

#include "telemetry/frame_window.hpp"

#include <string>

namespace telemetry {

// Starts `window` from the last 24 hours of the history at `path`, read from its end
// in bounded time. A console line when the history cannot be read; empty when it was
// read or does not exist yet.
std::string seed_from_history(const std::string& path, frame_window& window);

}  // namespace telemetry
