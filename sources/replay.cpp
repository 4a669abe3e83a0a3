/*
 * Feeds recorded files, one after another, through the same outputs that live sources use, then
 * says a summary. For a file that opens, the first bytes decide its kind, a reader made for that
 * kind cuts the stream into frames and skips, and its callbacks pass frames to the outputs and
 * name skips on the console. One tally runs through all the files, so the limit on named skips,
 * the stop and the exit code belong to the whole replay. The outputs are neither started nor
 * finished here.
 */
#include "sources/replay.hpp"
#include "core/counted.hpp"

#include "core/frame.hpp"

#include "formats/recording.hpp"
#include "platform/platform.hpp"

#include <cstdint>
#include <span>

namespace sources {

namespace {

using core::received_time;
using core::steady;

constexpr std::size_t read_size = 65536;
// Lines that name a skipped line or frame; past these only the count is said.
constexpr std::uint64_t named_skips = 5;

// Shared by reference with the replay of each file. `skipped` is the sum of the next three: 4
// lines, 1 piece and 3 short frames make 8.
struct tally {
    std::uint64_t skipped = 0;        // lines or frames that could not be read, as named
    std::uint64_t lines_skipped = 0;  // of text files: lines that hold no frame
    std::uint64_t pieces_skipped = 0;  // of KISS files: bytes that make no frame
    std::uint64_t short_frames = 0;    // frames read, too short for the block
    bool unreadable = false;    // a file could not be read at all
    bool stopped = false;
};

std::string plural(std::uint64_t count, const char* one, const char* many) { return core::counted(count, one, many); }

// Made anew for each file, so that neither a half-read frame nor the detected kind carries over to
// the next. `feed` and `frame` use `reader_` unchecked: `start` must have returned true first.
class file_replay {
public:
    file_replay(platform::file_system& files, const std::string& name, outputs::fan_out& out, core::line_out& console,
                tally& counts)
        : files_(files), name_(name == "-" ? "standard input" : name), out_(out), console_(console), counts_(counts) {}

    void run(platform::file_handle file) {
        std::vector<std::uint8_t> buffer(read_size);
        // The kind is told from the first bytes, whatever size pieces a pipe gives.
        std::vector<std::uint8_t> head;
        std::string reason;
        for (;;) {
            const auto got = files_.read(file, buffer, reason);
            // Asked before the plain error below, so that a read broken off by a stop is not
            // reported as an unreadable file.
            if (got < 0 && platform::stop_requested()) {
                counts_.stopped = true;
                // The whole lines read before the stop are handed on; an unfinished one is not.
                if (!reader_ && formats::recording::detectable(head) && start(head)) feed(head);
                break;
            }
            if (got < 0) {
                console_.say("Cannot read " + name_ + ": " + reason);
                counts_.unreadable = true;
                break;
            }
            const auto bytes = std::span<const std::uint8_t>(buffer).first(static_cast<std::size_t>(got));
            if (!reader_) {
                head.insert(head.end(), bytes.begin(), bytes.end());
                // At the end of the input (`got` is 0) the kind is judged from whatever came,
                // however little; waiting for more would never end.
                if (got > 0 && !formats::recording::detectable(head)) continue;
                if (!start(head)) return;
                feed(head);
                head = {};
            } else {
                feed(bytes);
            }
            // Checked after feeding, so a file that ended before its kind could be told still has
            // its head handed on.
            if (got == 0 || counts_.stopped) break;
        }
        // Flushes what the reader still holds, such as a last line without a line end. This
        // happens after a read error too, but not after a stop.
        if (reader_ && !counts_.stopped) reader_->finish([this](auto ax25, auto received) { frame(ax25, received); },
                                                    [this](auto why, auto where) { skipped(why, where); });
        console_.say_all(said_);
    }

private:
    bool start(std::span<const std::uint8_t> head) {
        const auto kind = formats::recording::detect(head);
        if (kind == formats::recording::kind::unknown) {
            // Input with no bytes at all is passed over silently and leaves the exit code alone.
            if (!head.empty()) {
                console_.say(name_ + " is no KISS file, SatNOGS export or history of this program; skipped");
                counts_.unreadable = true;
            }
            return false;
        }
        kind_ = kind;
        reader_.emplace(kind);
        return true;
    }

    void feed(std::span<const std::uint8_t> bytes) {
        reader_->feed(
            bytes, [this](auto ax25, auto received) { frame(ax25, received); },
            [this](auto why, auto where) { skipped(why, where); });
        // Waiting outputs get their retry here, between pieces, since the replay has no idle wait
        // to do it in.
        if (const auto due = out_.next_try(); due && *due <= steady::now()) out_.retry(steady::now(), said_);
        console_.say_all(said_);
        if (platform::stop_requested()) counts_.stopped = true;
    }

    void frame(std::span<const std::uint8_t> ax25, std::optional<core::received_time> received) {
        // A frame without a recorded time is passed on without one; the live engine link would
        // stamp it with its arrival instead.
        if (out_.take({ax25, received}, steady::now(), said_) == outputs::taken::short_telemetry)
            skipped(formats::recording::skip::short_telemetry, reader_->where());
    }

    void skipped(formats::recording::skip reason, std::uint64_t where) {
        const bool lines = kind_ != formats::recording::kind::kiss;
        // A short frame was read and is among the frames; the others never became one.
        if (reason == formats::recording::skip::short_telemetry) {
            ++counts_.short_frames;
        } else {
            ++(lines ? counts_.lines_skipped : counts_.pieces_skipped);
        }
        // Counted before the limit is tested: of 8 skips the first 5 are named, and `replay` says
        // that 3 more were skipped.
        if (++counts_.skipped > named_skips) return;
        console_.say("Skipped in " + name_ + (lines ? ", line " : ", byte ") + std::to_string(where) + ": " +
                     std::string(formats::recording::describe(reason)));
    }


    platform::file_system& files_;
    std::string name_;
    outputs::fan_out& out_;
    core::line_out& console_;
    tally& counts_;
    std::optional<formats::recording::reader> reader_;
    formats::recording::kind kind_ = formats::recording::kind::unknown;
    core::lines said_;
};

}  // namespace

int replay(platform::file_system& file_system, const std::vector<std::string>& files, outputs::fan_out& out,
           core::line_out& console) {
    tally counts;
    for (const auto& name : files) {
        const auto opened = file_system.open_for_reading(name);
        if (opened.file == platform::no_file) {
            console.say("Cannot read " + name + ": " + opened.reason);
            counts.unreadable = true;
            continue;
        }
        platform::unique_file file(file_system, opened.file);
        file_replay(file_system, name, out, console, counts).run(file.get());
        if (counts.stopped) break;
    }
    if (counts.skipped > named_skips)
        console.say(plural(counts.skipped - named_skips, "more was", "more were") + " skipped");
    const auto taken = out.counts();
    std::string summary = "Replayed " + plural(files.size(), "file", "files") + ": " +
                          plural(taken.frames, "frame", "frames") + " read, " + std::to_string(taken.telemetry) +
                          " telemetry decoded";
    for (const auto& satellite : out.station().satellites) {
        summary += ", " + satellite.name + ": " + plural(satellite.frames, "frame", "frames");
        if (satellite.unreadable > 0) summary += " (" + std::to_string(satellite.unreadable) + " unreadable)";
    }
    if (counts.short_frames > 0)
        summary += ", " + plural(counts.short_frames, "telemetry frame", "telemetry frames") + " too short";
    if (counts.lines_skipped > 0)
        summary += "; " + plural(counts.lines_skipped, "line", "lines") + " with no frame skipped";
    if (counts.pieces_skipped > 0)
        summary += "; " + plural(counts.pieces_skipped, "broken KISS frame", "broken KISS frames") + " skipped";
    console.say(summary);
    // Skipped lines or frames alone still give 0; one file that could not be opened, read or
    // recognised gives 1, though the others were replayed.
    return counts.unreadable ? 1 : 0;
}

}  // namespace sources
