#pragma once

#include <cstdio>
#include <string_view>

namespace agw {

// One console line, out at once so lines keep their order through pipes and files.
inline void say(std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

}  // namespace agw
