#pragma once
// Recorded frames as a source: files read in order, each frame handed to the outputs
// with its own reception time, in bounded memory whatever the files' size.

#include "core/frame.hpp"
#include "outputs/fan_out.hpp"
#include "platform/platform.hpp"

#include <string>
#include <vector>

namespace sources {

// Replays `files` ("-" is standard input), read through `file_system`, into `out` and
// says what was read. A stop request ends it wherever it waits. The exit status: 0,
// or 1 when a file could not be read at all.
int replay(platform::file_system& file_system, const std::vector<std::string>& files, outputs::fan_out& out,
           core::line_out& console);

}  // namespace sources
