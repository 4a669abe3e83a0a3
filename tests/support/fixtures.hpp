#pragma once
// Messages and one telemetry block with its report worked out by hand.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace fixtures {

using bytes = std::vector<std::uint8_t>;

// An AGWPE message: header with the given data kind and length field, then data.
inline bytes message(char kind, const bytes& data) {
    bytes out(36, 0);
    out[4] = static_cast<std::uint8_t>(kind);
    const auto length = static_cast<std::uint32_t>(data.size());
    for (unsigned i = 0; i < 4; ++i) out[28 + i] = static_cast<std::uint8_t>(length >> (8 * i));
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

inline bytes joined(std::initializer_list<bytes> parts) {
    bytes out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// Destination QX7TAB-0, source N0CALL, UI frame, no layer 3; 8 bytes up to the block.
inline bytes ax25_header(std::uint8_t first = 0xA2) {
    return {first, 0xB0, 0x6E, 0xA8, 0x82, 0x84, 0x60, 0x9C, 0x60, 0x86, 0x82,
            0x98, 0x98, 0x61, 0x03, 0xF0, 'T',  'L',  'M',  ' ',  'v',  '1', ':', ' '};
}

inline const bytes& sample_block() {
    static const bytes block{
        0xE4, 0x0C, 0x88, 0x13, 0xFF, 0x0F,              // 0: volts
        0x00, 0x80, 0x2C, 0x01, 0x00, 0x00, 0x00, 0x80,  // 6: currents
        0xFF, 0xFF, 0x01, 0x00, 0x0A, 0x00, 0xE8, 0x03,  // 14
        0x14, 0x00, 0xEC, 0xFF, 0xFF, 0x7F, 0x00, 0x80,  // 22: temperatures
        0xA5, 0x3C, 0xFF, 0x80,                          // 30: status
        0xFF, 0xFF,                                      // 34: signed volts
        0x78, 0x56, 0x34, 0x12,                          // 36
        0x00, 0x00, 0x00, 0x80,                          // 40: time 2^31
        0xFF, 0xAA, 0xFF, 0x7F,                          // 44
        0x55, 0x55, 0x55, 0x55, 0x2A, 0x99,              // 48
        0xFF, 0xFF, 0xFF, 0xFF,                          // 54: time 2^32 - 1
        0x80, 0x51, 0x01, 0x00,                          // 58
        0xF4, 0x01, 0xFF, 0xFF,                          // 62
    };
    return block;
}

inline constexpr std::string_view sample_report_lines[] = {
    "3.3 V", "5.0 V", "4.095 V", "32768 mA", "300 mA", "0 mA", "-32768 mA", "65535 mA", "1 mA",
    "10 mA", "1000 mA", "20 Deg. C", "-20 Deg. C", "32767 Deg. C", "-32768 Deg. C", "-0.001 V",
    "305419896", "2038-01-19 03:14:08 UTC", "255", "-1 Deg. C", "127 Deg. C", "42",
    "2106-02-07 06:28:15 UTC", "86400 Sec.", "500 mA", "65.535 V",
    "YES", "NO", "YES", "NO", "OFF", "ON", "NO", "YES",
    "0", "0", "1", "1", "YES", "YES", "NO", "NO",
    "YES",
};

inline std::string sample_report(std::string_view line_end) {
    std::string text;
    for (const auto line : sample_report_lines) {
        text += line;
        text += line_end;
    }
    return text;
}

// A UI frame from `source` to `destination` (CQ unless given) with `info` after
// control and PID, as a satellite sends it.
inline bytes ui_frame(const std::string& destination, const std::string& source, const bytes& info) {
    bytes frame;
    const auto address = [&frame](std::string callsign, bool last) {
        callsign.resize(6, ' ');
        for (const char c : callsign) frame.push_back(static_cast<std::uint8_t>(static_cast<unsigned>(c) << 1U));
        frame.push_back(static_cast<std::uint8_t>(0x60U | (last ? 1U : 0U)));
    };
    address(destination, false);
    address(source, true);
    frame.push_back(0x03);
    frame.push_back(0xF0);
    frame.insert(frame.end(), info.begin(), info.end());
    return frame;
}

inline bytes ui_frame(const std::string& source, const bytes& info) { return ui_frame("CQ", source, info); }

// A raw-frame message carrying `block` (the one byte ahead of the frame is the port).
inline bytes telemetry_message(const bytes& block, std::uint8_t first = 0xA2) {
    bytes data{0x00};
    const auto header = ax25_header(first);
    data.insert(data.end(), header.begin(), header.end());
    data.insert(data.end(), block.begin(), block.end());
    return message('K', data);
}

// An AX.25 telemetry frame carrying `block`, as KISS and history files hold it.
inline bytes telemetry_frame(const bytes& block) {
    bytes frame = ax25_header();
    frame.insert(frame.end(), block.begin(), block.end());
    return frame;
}

// A KISS frame: FEND, the command byte and `data` escaped, FEND.
inline bytes kiss_frame(std::uint8_t command, const bytes& data) {
    bytes out{0xC0, command};
    for (const std::uint8_t byte : data) {
        if (byte == 0xC0) {
            out.insert(out.end(), {0xDB, 0xDC});
        } else if (byte == 0xDB) {
            out.insert(out.end(), {0xDB, 0xDD});
        } else {
            out.push_back(byte);
        }
    }
    out.push_back(0xC0);
    return out;
}

// The sample block with its 32-bit counter (report line 17) set to `n`, as a message,
// and the report it gives.
inline bytes counted_message(std::uint32_t n) {
    bytes block = sample_block();
    for (unsigned i = 0; i < 4; ++i) block[36 + i] = static_cast<std::uint8_t>(n >> (8 * i));
    return telemetry_message(block);
}

// Telemetry messages counted from `first` on, joined in one stream.
inline bytes counted_burst(std::uint32_t first, std::uint32_t count) {
    bytes stream;
    for (std::uint32_t n = first; n < first + count; ++n) {
        const auto message = counted_message(n);
        stream.insert(stream.end(), message.begin(), message.end());
    }
    return stream;
}

inline std::string counted_report(std::uint32_t n, std::string_view line_end = "\n") {
    std::string text = sample_report(line_end);
    const std::string old_line = std::string(line_end) + "305419896" + std::string(line_end);
    text.replace(text.find(old_line), old_line.size(), std::string(line_end) + std::to_string(n) + std::string(line_end));
    return text;
}

}  // namespace fixtures
