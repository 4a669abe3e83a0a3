/*
 * Reads recorded files one after another in pieces of at most 64 KiB, tells each file's kind from
 * its first bytes and passes the telemetry frames found to the outputs. A file_replay lives for
 * one file, so no reader state crosses into the next, while one tally runs through them all and
 * gives the summary and the exit status. Within a file, feed() gives bytes to the reader, which
 * calls back into frame() and skipped(); the reader's finish() comes once, when the input ends.
 */
#include "link/replay_source.hpp"

#include "link/ax25.hpp"
#include "link/console.hpp"
#include "link/replay_formats.hpp"
#include "platform/platform.hpp"

#include <cstdint>
#include <span>

namespace station {

namespace {

using telemetry::received_time;
using telemetry::steady;

constexpr std::size_t read_size = 65536;
// Lines that name a skipped line or frame; past these only the count is said.
constexpr std::uint64_t named_skips = 5;

struct tally {
    std::uint64_t frames = 0;   // frames read
    std::uint64_t decoded = 0;  // telemetry frames that went to the outputs
    std::uint64_t skipped = 0;  // lines or frames that could not be read
    bool unreadable = false;    // a file could not be read at all
    bool stopped = false;
};

std::string plural(std::uint64_t count, const char* one, const char* many) {
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

void say_all(telemetry::console_lines& lines) {
    for (const auto& line : lines) console::say(line);
    lines.clear();
}

class file_replay {
public:
    file_replay(const std::string& name, telemetry::outputs& out, tally& counts)
        : name_(name == "-" ? "standard input" : name), out_(out), counts_(counts) {}

    // The handle stays the caller's, and replay() closes it. A read error ends the loop, but
    // frames already handed on stand and a reader already chosen is still finished.
    void run(platform::file_handle file) {
        std::vector<std::uint8_t> buffer(read_size);
        // The kind is told from the first bytes, whatever size pieces a pipe gives.
        std::vector<std::uint8_t> head;
        std::string reason;
        for (;;) {
            const auto got = platform::read_file(file, buffer, reason);
            if (got < 0) {
                console::say("Cannot read " + name_ + ": " + reason);
                counts_.unreadable = true;
                break;
            }
            const auto bytes = std::span<const std::uint8_t>(buffer).first(static_cast<std::size_t>(got));
            if (!reader_) {
                head.insert(head.end(), bytes.begin(), bytes.end());
                // A pipe may give 3 bytes at a time, so pieces gather until there are enough to
                // judge. At the end of the input, when got is 0, the kind is judged from whatever
                // came, so a file shorter than detection_size still gets its chance.
                if (got > 0 && head.size() < replay::detection_size) continue;
                if (!start(head)) return;
                feed(head);
                head = {};
            } else {
                feed(bytes);
            }
            if (got == 0 || counts_.stopped) break;
        }
        // Finishing can call frame() once more, and the lines the outputs then add are printed
        // just below. After a stop this is left out, so no further frame reaches the outputs from
        // here.
        if (reader_ && !counts_.stopped) reader_->finish([this](auto ax25, auto received) { frame(ax25, received); },
                                                    [this](auto why, auto where) { skipped(why, where); });
        say_all(said_);
    }

private:
    bool start(std::span<const std::uint8_t> head) {
        const auto kind = replay::detect(head);
        if (kind == replay::kind::unknown) {
            // An empty file that matches no kind is passed over without a line and leaves the exit
            // status alone.
            if (!head.empty()) {
                console::say(name_ + " is no KISS file, SatNOGS export or history of this program; skipped");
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
        // Outputs waiting to try again get at most one chance for each piece read. The stop is
        // looked at after the piece, so its remaining frames are still handed on.
        if (const auto due = out_.next_try(); due && *due <= steady::now()) out_.retry(steady::now(), said_);
        say_all(said_);
        if (platform::stop_requested()) counts_.stopped = true;
    }

    // Runs inside the reader's callback. Lines from the outputs gather in said_ until feed() or
    // run() prints them.
    void frame(std::span<const std::uint8_t> ax25, std::optional<received_time> received) {
        ++counts_.frames;
        if (!ax25::is_telemetry_destination(ax25)) return;
        ++counts_.decoded;
        out_.take({ax25, received}, steady::now(), said_);
    }

    void skipped(replay::skip reason, std::uint64_t where) {
        // Counted before the comparison, so skips past the fifth still add up. The count covers
        // all files together: with 8 skips, five are named and replay() says that 3 more were
        // skipped.
        if (++counts_.skipped > named_skips) return;
        const bool lines = kind_ != replay::kind::kiss;
        console::say("Skipped in " + name_ + (lines ? ", line " : ", byte ") + std::to_string(where) + ": " +
                     std::string(replay::describe(reason)));
    }


    std::string name_;
    telemetry::outputs& out_;
    tally& counts_;
    std::optional<replay::reader> reader_;
    replay::kind kind_ = replay::kind::unknown;
    telemetry::console_lines said_;
};

}  // namespace

int replay(const std::vector<std::string>& files, telemetry::outputs& out) {
    tally counts;
    for (const auto& name : files) {
        const auto opened = platform::open_for_reading(name);
        if (opened.file == platform::no_file) {
            console::say("Cannot read " + name + ": " + opened.reason);
            counts.unreadable = true;
            continue;
        }
        platform::unique_file file(platform::system_files(), opened.file);
        file_replay(name, out, counts).run(file.get());
        if (counts.stopped) break;
    }
    if (counts.skipped > named_skips) console::say(plural(counts.skipped - named_skips, "more was", "more were") + " skipped");
    console::say("Replayed " + plural(files.size(), "file", "files") + ": " + plural(counts.frames, "frame", "frames") +
                 " read, " + std::to_string(counts.decoded) + " telemetry decoded, " +
                 std::to_string(counts.skipped) + " skipped");
    // Skipped lines or frames alone do not change the status.
    return counts.unreadable ? 1 : 0;
}

}  // namespace station
