#pragma once
// decoder --describe FILE.ksy: frames from standard input, one hex line each, read
// with a Kaitai Struct description, one JSON line out for each.

#include "platform/platform.hpp"

#include <string>

namespace app {

// The status to exit with: 0 at the end of the input, 2 when the description cannot
// be loaded (its reason said on the error console).
int describe_frames(platform::file_system& files, const std::string& description_file);

}  // namespace app
