// The values programs get of each telemetry frame in FILE (one frame a line in hex;
// lines starting with # and blank lines are skipped), printed as a JSON array of
// {"frame": HEX, "values": {NAME: VALUE, ...}} with the 43 values in report order.
// Usage: program_values FILE

#include "core/report.hpp"
#include "core/selection.hpp"

#include <cstdint>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace {

int nibble(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool from_hex(const std::string& text, std::vector<std::uint8_t>& bytes) {
    bytes.clear();
    if (text.size() % 2 != 0) return false;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int high = nibble(text[i]);
        const int low = nibble(text[i + 1]);
        if (high < 0 || low < 0) return false;
        bytes.push_back(static_cast<std::uint8_t>(high * 16 + low));
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: program_values FILE\n";
        return 2;
    }
    std::ifstream file(argv[1]);
    if (!file) {
        std::cerr << argv[1] << ": cannot open\n";
        return 1;
    }
    std::string out = "[";
    std::vector<std::uint8_t> frame;
    int number = 0;
    for (std::string line; std::getline(file, line);) {
        ++number;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line.front() == '#') continue;
        if (!from_hex(line, frame) || core::select(frame) != core::selected::telemetry) {
            std::cerr << argv[1] << ": line " << number << ": not a whole telemetry frame in hex\n";
            return 1;
        }
        const core::block data(frame.data() + core::block_offset, core::block_size);
        out += out.size() == 1 ? "\n" : ",\n";
        out += R"({"frame": ")" + line + R"(", "values": {)";
        for (std::size_t value = 0; value < core::report_lines; ++value) {
            if (value > 0) out += ", ";
            out += '"';
            out += core::value_key(value);
            out += "\": ";
            core::append_program_value(out, data, value);
        }
        out += "}}";
    }
    out += "\n]\n";
    std::cout << out;
    return 0;
}
