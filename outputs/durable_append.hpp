#pragma once
// The one way a file that only grows is appended to: opened for the append, locked
// (two decoders appending to one file neither interleave nor both write a heading),
// a line torn by a power cut ended first so that it stays alone, the text written
// and flushed, and a write that fails cut back off, so that the file never holds part
// of a line a later append would end.

#include "platform/platform.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace outputs {

struct append_place {
    platform::file_handle file = platform::no_file;  // open and locked: the caller's to close
    std::string reason;      // empty: the file is open and locked, its end mended
    std::uint64_t size = 0;  // where it ended before this append, to cut back to
    std::uint64_t end = 0;   // where the text goes: past the heading or the mended line
    bool was_empty = false;  // the heading, if any, was written first
};

// Opens `path` for an append as above: `heading` goes first into an empty file, and
// `line_end` ends a torn last line. On a failure nothing stays open.
append_place open_append(platform::file_system& files, const std::string& path, std::string_view line_end = "\n",
                         std::string_view heading = {});

// Cuts off a line that a power cut tore at the end of `path`, open as `file`: for a
// file whose lines carry no checksum and that is held open for its life, where a torn
// line ended later would read as whole (a copy with half its station's name).
std::string cut_torn_line(platform::file_system& files, const std::string& path, platform::file_handle file);

// Cuts `file` back to `size`: part of a line must never stay.
void cut_back(platform::file_system& files, platform::file_handle file, std::uint64_t size);

// The whole append: an empty result when `text` is on the disk.
std::string durable_append(platform::file_system& files, const std::string& path, std::string_view text,
                           std::string_view line_end = "\n", std::string_view heading = {});

}  // namespace outputs
