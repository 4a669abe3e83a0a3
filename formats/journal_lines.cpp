#include "formats/journal_lines.hpp"

#include <array>
#include <charconv>
#include <algorithm>
#include <unordered_map>

namespace formats::journal_lines {

namespace {

constexpr std::size_t max_hex_size = 2 * max_frame_size;

constexpr std::array<std::uint32_t, 256> crc_table = [] {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        for (int bit = 0; bit < 8; ++bit) c = (c & 1U) != 0 ? 0xEDB88320U ^ (c >> 1U) : c >> 1U;
        table[i] = c;
    }
    return table;
}();

std::uint32_t crc32(std::string_view text) {
    std::uint32_t c = 0xFFFFFFFFU;
    for (const char ch : text) c = crc_table[(c ^ static_cast<unsigned char>(ch)) & 0xFFU] ^ (c >> 8U);
    return c ^ 0xFFFFFFFFU;
}

void append_number(std::string& out, std::uint64_t value) {
    std::array<char, 24> digits{};
    const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), value).ptr;
    out.append(digits.data(), end);
}

// Ends the line begun at `start` with its checksum.
void end_line(std::string& out, std::size_t start) {
    const auto crc = crc32(std::string_view(out).substr(start));
    std::array<char, 8> digits{};
    constexpr std::string_view hex = "0123456789abcdef";
    for (std::size_t i = 0; i < digits.size(); ++i) digits[i] = hex[(crc >> (28U - 4U * i)) & 0x0FU];
    out += ' ';
    out.append(digits.data(), digits.size());
    out += '\n';
}

// The next space-separated word of `line`, taken off its front.
std::string_view word(std::string_view& line) {
    const auto space = line.find(' ');
    const auto taken = line.substr(0, space);
    line.remove_prefix(space == std::string_view::npos ? line.size() : space + 1);
    return taken;
}

template <class Number>
bool parse_number(std::string_view text, Number& value, int base = 10) {
    if (text.empty()) return false;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    return error == std::errc() && end == text.data() + text.size();
}

bool upper_hex(std::string_view text) {
    if (text.empty() || text.size() % 2 != 0 || text.size() > max_hex_size) return false;
    for (const char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

struct parsed_line {
    char kind = 0;
    record frame;
    std::vector<std::string> outputs;  // a frame's, or the one a mark is for; empty: untagged
    std::size_t hex_size = 0;
};

bool parse_outputs(std::string_view text, std::vector<std::string>& outputs) {
    while (true) {
        const auto comma = text.find(',');
        const auto name = text.substr(0, comma);
        if (!valid_output_name(name)) return false;
        if (std::find(outputs.begin(), outputs.end(), name) == outputs.end()) outputs.emplace_back(name);
        if (comma == std::string_view::npos) return true;
        text.remove_prefix(comma + 1);
    }
}

// One line without its end; false for anything damaged.
bool parse_line(std::string_view line, parsed_line& parsed, bool keep_hex = true) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const auto last_space = line.rfind(' ');
    if (last_space == std::string_view::npos || line.size() - last_space != 9) return false;
    std::uint32_t crc = 0;
    if (!parse_number(line.substr(last_space + 1), crc, 16) || crc != crc32(line.substr(0, last_space))) return false;
    line = line.substr(0, last_space);
    const auto kind = word(line);
    if (kind.size() != 1) return false;
    parsed.kind = kind[0];
    if (parsed.kind == 'N') return parse_number(word(line), parsed.frame.sequence) && line.empty();
    if (parsed.kind != 'F') {
        if (parsed.kind != 'S' && parsed.kind != 'R' && parsed.kind != 'D') return false;
        auto first = word(line);
        if (!line.empty()) {
            if (!valid_output_name(first)) return false;
            parsed.outputs.emplace_back(first);
            first = word(line);
        }
        return line.empty() && parse_number(first, parsed.frame.sequence);
    }
    if (!parse_number(word(line), parsed.frame.sequence)) return false;
    std::int64_t milliseconds = 0;
    if (!parse_number(word(line), milliseconds)) return false;
    parsed.frame.received = core::received_time(std::chrono::milliseconds(milliseconds));
    const bool named = line.find(' ') != std::string_view::npos;
    const auto hex = word(line);
    if (!upper_hex(hex)) return false;
    if (named && !parse_outputs(word(line), parsed.outputs)) return false;
    if (!line.empty()) return false;
    if (keep_hex) parsed.frame.hex = hex;
    parsed.hex_size = hex.size();
    return true;
}

void begin_frame_line(std::string& out, const record& frame) {
    out += "F ";
    append_number(out, frame.sequence);
    out += ' ';
    out += std::to_string(frame.received.time_since_epoch().count());
    out += ' ';
    out += frame.hex;
}

}  // namespace

bool read_line(std::string_view line, journal_line& out, bool hex) {
    parsed_line parsed;
    if (!parse_line(line, parsed, hex)) return false;
    out.kind = parsed.kind;
    out.frame = std::move(parsed.frame);
    out.outputs = std::move(parsed.outputs);
    out.hex_size = parsed.hex_size;
    return true;
}

bool valid_output_name(std::string_view name) {
    if (name.empty() || name.size() > 32) return false;
    return std::all_of(name.begin(), name.end(),
                       [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-'; });
}

void append_frame_line(std::string& out, const record& frame, std::span<const std::string> outputs) {
    const auto start = out.size();
    begin_frame_line(out, frame);
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        out += i == 0 ? ' ' : ',';
        out += outputs[i];
    }
    end_line(out, start);
}

void append_frame_line(std::string& out, const record& frame) {
    const auto start = out.size();
    begin_frame_line(out, frame);
    end_line(out, start);
}

void append_mark_line(std::string& out, mark kind, std::uint64_t sequence, std::string_view output) {
    const auto start = out.size();
    out += static_cast<char>(kind);
    out += ' ';
    out += output;
    out += ' ';
    append_number(out, sequence);
    end_line(out, start);
}

void append_next_line(std::string& out, std::uint64_t next_sequence) {
    const auto start = out.size();
    out += "N ";
    append_number(out, next_sequence);
    end_line(out, start);
}

void append_mark_line(std::string& out, mark kind, std::uint64_t sequence) {
    const auto start = out.size();
    out += static_cast<char>(kind);
    out += ' ';
    append_number(out, sequence);
    end_line(out, start);
}

journal_contents read_journal(std::string_view bytes) {
    journal_contents found;
    std::vector<entry> frames;
    std::unordered_map<std::uint64_t, std::size_t> index;  // a frame's place in `frames`
    std::vector<std::pair<std::uint64_t, std::string>> marks;
    while (!bytes.empty()) {
        auto end = bytes.find('\n');
        // The last line without its end (a power cut just before it, or another
        // program's append): whole when its checksum holds, and kept at its place,
        // as the next append ends it first. Only part of a line is left out.
        if (end == std::string_view::npos) {
            found.torn = true;
            end = bytes.size();
        }
        const auto line = bytes.substr(0, end);
        bytes.remove_prefix(std::min(end + 1, bytes.size()));
        parsed_line parsed;
        if (!parse_line(line, parsed)) {
            if (!line.empty() && !found.torn) ++found.unreadable;
            continue;
        }
        if (parsed.kind == 'N') {
            found.next_sequence = std::max(found.next_sequence, parsed.frame.sequence);
            continue;
        }
        const auto sequence = parsed.frame.sequence;
        if (sequence >= found.next_sequence) found.next_sequence = sequence + 1;
        if (parsed.outputs.empty()) parsed.outputs.emplace_back(untagged_output);
        if (parsed.kind != 'F') {
            marks.emplace_back(sequence, std::move(parsed.outputs.front()));
        } else if (index.emplace(sequence, frames.size()).second) {
            frames.push_back({std::move(parsed.frame), std::move(parsed.outputs)});
        }
    }
    // A mark counts wherever it stands: compacting writes frames before their marks
    // no more, but an outbox torn and appended to may hold them in any order.
    for (const auto& [sequence, output] : marks) {
        ++found.done;
        const auto at = index.find(sequence);
        if (at == index.end()) continue;
        auto& outputs = frames[at->second].outputs;
        outputs.erase(std::remove(outputs.begin(), outputs.end(), output), outputs.end());
    }
    for (auto& frame : frames) {
        if (!frame.outputs.empty()) found.waiting.push_back(std::move(frame));
    }
    return found;
}

contents read(std::string_view bytes, std::string_view output) {
    auto journal = read_journal(bytes);
    contents found;
    found.next_sequence = journal.next_sequence;
    found.unreadable = journal.unreadable;
    found.torn = journal.torn;
    found.done = journal.done;
    for (auto& waiting : journal.waiting) {
        if (output.empty() ||
            std::find(waiting.outputs.begin(), waiting.outputs.end(), output) != waiting.outputs.end())
            found.pending.push_back(std::move(waiting.frame));
    }
    return found;
}

contents read(std::span<const std::uint8_t> bytes, std::string_view output) {
    return read(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), output);
}

std::string compacted(std::span<const entry> waiting, std::uint64_t next_sequence) {
    std::string text;
    if (next_sequence > 1) append_next_line(text, next_sequence);
    for (const auto& frame : waiting) append_frame_line(text, frame.frame, frame.outputs);
    return text;
}

std::string compacted(std::span<const record> pending) {
    std::string text;
    for (const auto& frame : pending) append_frame_line(text, frame);
    return text;
}

}  // namespace formats::journal_lines
