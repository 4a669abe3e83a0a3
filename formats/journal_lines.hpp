#pragma once
// The journal of frames still to forward, on disk: whole lines, only ever appended
// to, that a power cut at any byte leaves readable. A frame line holds a sequence
// number, the reception time, the frame and the outputs that are to take it; a mark
// line says that one output is done with a frame: it went (sent), was refused for
// good or was dropped to keep that output's backlog bounded. Each line ends in a
// CRC-32 of what stands before it, so that a line torn by a power cut, then ended by
// the next append, is never read as a shorter frame or another sequence number.
//
//     F 17 1796725293560 A2B06EA8 share,mqtt 2c1a0b7e
//     S mqtt 17 0d3f5a21
//
// Lines without output names are an older sharing outbox's, all of them sharing's:
//
//     F 17 1796725293560 A2B06EA8 8fbae624
//     S 17 be519b0d
//
// A compacted journal begins with the number its next frame takes, so that numbers
// (MQTT's ids) go on past a compaction that left no frame waiting:
//
//     N 18 5e0c7a14
//
// The checksum is zlib's CRC-32 (polynomial 0xEDB88320) of the line's text before its
// last space, in eight lower-case hex digits.

#include "core/frame.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace formats::journal_lines {

struct record {
    std::uint64_t sequence = 0;
    core::received_time received;
    std::string hex;  // the whole frame, upper-case hex, up to max_frame_size bytes
};

// The longest frame a source hands on (AGWPE's length field): every frame it takes is
// shared.
inline constexpr std::size_t max_frame_size = 65535;

enum class mark : char { sent = 'S', refused = 'R', dropped = 'D' };

// Whom the lines without output names are for.
inline constexpr std::string_view untagged_output = "share";

// An output's name in the journal: a few lower-case letters, digits, '_' or '-'.
bool valid_output_name(std::string_view name);

// A frame and the outputs not yet done with it.
struct entry {
    record frame;
    std::vector<std::string> outputs;
};

void append_frame_line(std::string& out, const record& frame, std::span<const std::string> outputs);
void append_mark_line(std::string& out, mark kind, std::uint64_t sequence, std::string_view output);
// An older outbox's lines, which name no output.
void append_frame_line(std::string& out, const record& frame);
void append_mark_line(std::string& out, mark kind, std::uint64_t sequence);
// The number the next frame takes, for the head of a compacted journal.
void append_next_line(std::string& out, std::uint64_t next_sequence);

struct contents {
    std::vector<record> pending;      // in the order they were written
    std::uint64_t next_sequence = 1;  // past every number the file used
    std::size_t done = 0;             // frames marked: what compacting would leave out
    std::size_t unreadable = 0;       // whole lines that are no record (damaged)
    bool torn = false;                // the last line has no end (a power cut); kept if whole
};

// Everything still to send in the journal `bytes`: for `output`, or with no name for
// any output at all.
contents read(std::span<const std::uint8_t> bytes, std::string_view output = {});
contents read(std::string_view bytes, std::string_view output = {});

struct journal_contents {
    std::vector<entry> waiting;  // frames some output still takes, in the order written
    std::uint64_t next_sequence = 1;
    std::size_t done = 0;  // marks: what compacting would leave out
    std::size_t unreadable = 0;
    bool torn = false;
};

// Every frame some output still takes, with those outputs.
journal_contents read_journal(std::string_view bytes);

// One line of a journal, for a reader that goes through it piece by piece.
struct journal_line {
    char kind = 0;                     // 'F' a frame, 'S', 'R', 'D' a mark, 'N' the next number
    record frame;                      // a mark's or number line's number in frame.sequence
    std::vector<std::string> outputs;  // a frame's, or the one a mark is for; empty: untagged
    std::size_t hex_size = 0;          // a frame's, kept or not
};
// `line` without its end; false for anything damaged. With `hex` false a frame's hex
// is checked but not kept.
bool read_line(std::string_view line, journal_line& out, bool hex = true);

// A journal holding only `waiting`, for the file that takes the old one's place,
// after the number its next frame takes.
std::string compacted(std::span<const entry> waiting, std::uint64_t next_sequence = 0);
// An older outbox holding only `pending`.
std::string compacted(std::span<const record> pending);

}  // namespace formats::journal_lines
