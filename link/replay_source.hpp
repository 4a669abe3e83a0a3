#pragma once
// Recorded frames as a source: files read in order, each frame handed to the outputs
// with its own reception time, in bounded memory whatever the files' size.

#include "telemetry/outputs.hpp"

#include <string>
#include <vector>

namespace station {

// Replays `files` ("-" is standard input) into `out` and says what was read. The exit
// status: 0, or 1 when a file could not be read at all.
int replay(const std::vector<std::string>& files, telemetry::outputs& out);

}  // namespace station
