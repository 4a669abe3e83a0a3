#pragma once
// Recorded frames as a source: files read in order, each frame handed to the outputs
// with its own reception time, in bounded memory whatever the files' size.

#include "core/frame.hpp"
#include "outputs/fan_out.hpp"

#include <string>
#include <vector>

namespace sources {

// Replays `files` ("-" is standard input) into `out` and says what was read. The exit
// status: 0, or 1 when a file could not be read at all.
int replay(const std::vector<std::string>& files, outputs::fan_out& out, core::line_out& console);

}  // namespace sources
