#pragma once
// --satellites FILE: the operator's satellites file read before anything starts, and
// each satellite's description loaded, so that every mistake is a usage error naming
// its file and line.

#include "core/frame.hpp"
#include "outputs/satellites.hpp"
#include "platform/platform.hpp"

#include <memory>
#include <optional>
#include <string>

namespace app {

// A whole text file of at most 1 MiB, or nothing with the reason.
std::optional<std::string> read_text(platform::file_system& files, const std::string& path, std::string& reason);

struct loaded_description {
    std::optional<description::ksy> loaded;
    std::string error;  // "Description \"FILE\" ...": why it cannot be used
    core::lines notes;  // loaded, with what the operator should know
};

// The description in `path`, its imports found beside it ("common/ax25" is
// common/ax25.ksy there), as --describe and the satellites file load it.
loaded_description load_description(platform::file_system& files, const std::string& path);

// The satellites of `path`, each description loaded; nothing with `error` set on the
// first mistake. A satellite without a "history" key keeps NAME.csv beside `history`
// (QX7T's, --history) when that is given, else beside the satellites file.
std::shared_ptr<const outputs::satellite_catalogue> read_satellites(platform::file_system& files,
                                                                    const std::string& path, const std::string& history,
                                                                    std::string& error, core::lines& notes);

// The line refusing the start when a satellite's history was begun under another
// heading than its description now gives (the description changed since): rows of
// the new columns under the old heading would read as the wrong values. Empty when
// each history is new, empty, or fits (a heading torn by a power cut fits too).
std::string history_heading_mismatch(platform::file_system& files, const outputs::satellite_catalogue& satellites);

}  // namespace app
