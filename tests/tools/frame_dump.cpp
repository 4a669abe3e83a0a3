// The end-to-end tests' view of a recorded stream, through the program's own readers:
// prints each frame of FILE (KISS, SatNOGS export or history, told from its content)
// as "TIME HEX" (TIME "-" when not known) and writes the report of the n-th telemetry
// frame to PREFIX-n.txt. What cannot be read goes to standard error.
// Usage: frame_dump FILE [PREFIX]

#include "link/ax25.hpp"
#include "link/replay_formats.hpp"
#include "telemetry/report.hpp"

#include <array>
#include <fstream>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::cerr << "usage: frame_dump FILE [PREFIX]\n";
        return 2;
    }
    const std::string name = argv[1];
    const std::string prefix = argc == 3 ? argv[2] : "";
    std::ifstream file(name, std::ios::binary);
    if (!file) {
        std::cerr << name << ": cannot open\n";
        return 1;
    }
    std::array<char, 65536> buffer{};
    auto read_some = [&] {
        file.read(buffer.data(), buffer.size());
        return std::span(reinterpret_cast<const std::uint8_t*>(buffer.data()), static_cast<std::size_t>(file.gcount()));
    };
    auto piece = read_some();
    const auto kind = replay::detect(piece.first(std::min(piece.size(), replay::detection_size)));
    if (kind == replay::kind::unknown) {
        std::cerr << name << ": not a KISS, SatNOGS or history file\n";
        return 1;
    }
    replay::reader reader(kind);
    int telemetry_frames = 0;
    std::string text;
    auto on_frame = [&](std::span<const std::uint8_t> frame, std::optional<replay::received_time> time) {
        text.clear();
        if (time) {
            telemetry::append_iso_time(text, *time);
        } else {
            text = "-";
        }
        text += ' ';
        for (const std::uint8_t byte : frame) {
            text += "0123456789abcdef"[byte >> 4U];
            text += "0123456789abcdef"[byte & 0x0FU];
        }
        std::cout << text << '\n';
        if (prefix.empty() || !ax25::is_telemetry_destination(frame) || frame.size() < telemetry::min_frame_size)
            return;
        telemetry::format_report(frame.subspan<telemetry::block_offset, telemetry::block_size>(), "\n", text);
        std::ofstream(prefix + "-" + std::to_string(++telemetry_frames) + ".txt", std::ios::binary) << text;
    };
    auto on_skip = [&](replay::skip reason, std::uint64_t where) {
        std::cerr << name << (kind == replay::kind::kiss ? ": byte " : ": line ") << where << ": "
                  << replay::describe(reason) << '\n';
    };
    while (!piece.empty()) {
        reader.feed(piece, on_frame, on_skip);
        piece = read_some();
    }
    reader.finish(on_frame, on_skip);
    return 0;
}
