#include "formats/outbox.hpp"

#include <array>
#include <charconv>
#include <unordered_set>

namespace formats::outbox {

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
};

// One line without its end; false for anything damaged.
bool parse_line(std::string_view line, parsed_line& parsed) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const auto last_space = line.rfind(' ');
    if (last_space == std::string_view::npos || line.size() - last_space != 9) return false;
    std::uint32_t crc = 0;
    if (!parse_number(line.substr(last_space + 1), crc, 16) || crc != crc32(line.substr(0, last_space))) return false;
    line = line.substr(0, last_space);
    const auto kind = word(line);
    if (kind.size() != 1) return false;
    parsed.kind = kind[0];
    if (!parse_number(word(line), parsed.frame.sequence)) return false;
    if (parsed.kind != 'F') return line.empty() && (parsed.kind == 'S' || parsed.kind == 'R' || parsed.kind == 'D');
    std::int64_t milliseconds = 0;
    if (!parse_number(word(line), milliseconds)) return false;
    parsed.frame.received = core::received_time(std::chrono::milliseconds(milliseconds));
    const auto hex = word(line);
    if (!line.empty() || !upper_hex(hex)) return false;
    parsed.frame.hex = hex;
    return true;
}

}  // namespace

void append_frame_line(std::string& out, const record& frame) {
    const auto start = out.size();
    out += "F ";
    append_number(out, frame.sequence);
    out += ' ';
    out += std::to_string(frame.received.time_since_epoch().count());
    out += ' ';
    out += frame.hex;
    end_line(out, start);
}

void append_mark_line(std::string& out, mark kind, std::uint64_t sequence) {
    const auto start = out.size();
    out += static_cast<char>(kind);
    out += ' ';
    append_number(out, sequence);
    end_line(out, start);
}

contents read(std::string_view bytes) {
    contents found;
    std::vector<record> frames;
    std::unordered_set<std::uint64_t> marked;
    std::unordered_set<std::uint64_t> numbers;
    while (!bytes.empty()) {
        const auto end = bytes.find('\n');
        if (end == std::string_view::npos) {
            // Ended by the next append, a line that lacks only its end is whole: its
            // number is never used again, or the frame written next would repeat it.
            found.torn = true;
            if (parsed_line parsed; parse_line(bytes, parsed) && parsed.frame.sequence >= found.next_sequence)
                found.next_sequence = parsed.frame.sequence + 1;
            break;
        }
        const auto line = bytes.substr(0, end);
        bytes.remove_prefix(end + 1);
        parsed_line parsed;
        if (!parse_line(line, parsed)) {
            if (!line.empty()) ++found.unreadable;
            continue;
        }
        const auto sequence = parsed.frame.sequence;
        if (sequence >= found.next_sequence) found.next_sequence = sequence + 1;
        if (parsed.kind != 'F') {
            marked.insert(sequence);
        } else if (numbers.insert(sequence).second) {
            frames.push_back(std::move(parsed.frame));
        }
    }
    for (auto& frame : frames) {
        if (marked.contains(frame.sequence)) {
            ++found.done;
        } else {
            found.pending.push_back(std::move(frame));
        }
    }
    return found;
}

contents read(std::span<const std::uint8_t> bytes) {
    return read(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string compacted(std::span<const record> pending) {
    std::string text;
    for (const auto& frame : pending) append_frame_line(text, frame);
    return text;
}

}  // namespace formats::outbox
