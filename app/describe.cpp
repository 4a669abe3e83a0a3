/*
 * Turns hex lines from standard input into JSON lines through a description loaded first. Input
 * arrives in chunks that gather in pending; whole lines are cut from it and go through frame_of to
 * one reader, whose JSON collects in out until the chunk is used up. An unfinished line waits in
 * pending for the next chunk.
 */
#include "app/describe.hpp"

#include "app/command_line.hpp"
#include "app/console.hpp"
#include "app/satellites.hpp"
#include "description/ksy.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace app {

namespace {

constexpr std::size_t longest_line = 1U << 20U;

int nibble(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Hex digits with any spaces and tabs between them; false for anything else.
bool frame_of(std::string_view line, std::vector<std::uint8_t>& frame) {
    // Cleared first because the caller reuses one vector for all lines. high holds the first digit
    // of a pair, or -1 between pairs, so "4 1f" makes 0x41, leaves f waiting and is refused.
    frame.clear();
    int high = -1;
    for (const char c : line) {
        if (c == ' ' || c == '\t') continue;
        const int digit = nibble(c);
        if (digit < 0) return false;
        if (high < 0) {
            high = digit;
        } else {
            frame.push_back(static_cast<std::uint8_t>(high * 16 + digit));
            high = -1;
        }
    }
    return high < 0;
}

}  // namespace

int describe_frames(platform::file_system& files, const std::string& description_file) {
    auto loaded = load_description(files, description_file);
    if (!loaded.loaded) {
        platform::write_error_console(loaded.error + "\n");
        return usage_status;
    }
    for (const auto& note : loaded.notes) platform::write_error_console(note + "\n");
    description::reader reader(*loaded.loaded);

    const auto input = files.open_for_reading("-");
    if (input.file == platform::no_file) {
        platform::write_error_console("Standard input cannot be read (" + input.reason + ")\n");
        return 1;
    }
    std::string reason;
    std::string pending;
    std::string out;
    std::vector<std::uint8_t> frame;
    std::array<std::uint8_t, 65536> buffer{};
    std::size_t number = 0;
    const auto take_line = [&](std::string_view line) {
        // Counted before the blank check, so the number in an error object is the line's place in
        // the input, blank lines included.
        ++number;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.find_first_not_of(" \t") == std::string_view::npos) return;
        // A line that is not a frame still gets its line out, so that lines out and
        // frames in stay side by side.
        if (!frame_of(line, frame)) {
            out += R"({"error": "line )" + std::to_string(number) + R"( is not a frame in hex"})";
        } else {
            reader.read(frame);
            reader.append_json(out);
        }
        out += '\n';
    };
    for (std::ptrdiff_t got = 0; (got = files.read(input.file, buffer, reason)) != 0;) {
        if (got < 0) break;
        pending.append(buffer.begin(), buffer.begin() + got);
        std::size_t from = 0;
        for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n', from)) {
            take_line(std::string_view(pending).substr(from, end - from));
            from = end + 1;
        }
        pending.erase(0, from);
        // Only the unfinished remainder is measured here, which bounds memory when no newline
        // comes. "-" is no hex digit, so take_line puts out an error object for it.
        if (pending.size() > longest_line) {
            take_line("-");
            pending.clear();
        }
        write_out(out);
        out.clear();
    }
    // The last line may end without a newline.
    if (!pending.empty()) take_line(pending);
    write_out(out);
    files.close(input.file);
    // Looked at only after the output is written, so frames read before a failure still come out.
    if (!reason.empty()) {
        platform::write_error_console("Standard input cannot be read (" + reason + ")\n");
        return 1;
    }
    return 0;
}

}  // namespace app
