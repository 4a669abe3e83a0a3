// The end-to-end tests' view of a recorded stream, through the program's own readers:
// prints each frame of FILE (KISS, SatNOGS export or history, told from its content)
// as "TIME HEX" (TIME "-" when not known) and writes the report of the n-th telemetry
// frame to PREFIX-n.txt. What cannot be read goes to standard error.
// Usage: frame_dump FILE [PREFIX]

#include "core/selection.hpp"
#include "formats/recording.hpp"
#include "core/report.hpp"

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
    const auto kind = formats::recording::detect(piece.first(std::min(piece.size(), formats::recording::detection_size)));
    if (kind == formats::recording::kind::unknown) {
        std::cerr << name << ": not a KISS, SatNOGS or history file\n";
        return 1;
    }
    formats::recording::reader reader(kind);
    int telemetry_frames = 0;
    std::string text;
    auto on_frame = [&](std::span<const std::uint8_t> frame, std::optional<core::received_time> time) {
        text.clear();
        if (time) {
            core::append_iso_time(text, *time);
        } else {
            text = "-";
        }
        text += ' ';
        for (const std::uint8_t byte : frame) {
            text += "0123456789abcdef"[byte >> 4U];
            text += "0123456789abcdef"[byte & 0x0FU];
        }
        std::cout << text << '\n';
        if (prefix.empty() || !core::is_telemetry_destination(frame) || frame.size() < core::min_frame_size)
            return;
        core::format_report(frame.subspan<core::block_offset, core::block_size>(), "\n", text);
        std::ofstream(prefix + "-" + std::to_string(++telemetry_frames) + ".txt", std::ios::binary) << text;
    };
    auto on_skip = [&](formats::recording::skip reason, std::uint64_t where) {
        std::cerr << name << (kind == formats::recording::kind::kiss ? ": byte " : ": line ") << where << ": "
                  << formats::recording::describe(reason) << '\n';
    };
    while (!piece.empty()) {
        reader.feed(piece, on_frame, on_skip);
        piece = read_some();
    }
    reader.finish(on_frame, on_skip);
    return 0;
}
