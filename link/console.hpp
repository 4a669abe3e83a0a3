#pragma once

#include <cstdio>
#include <string_view>

namespace agw {

// One console line, out at once so lines keep their order through pipes and files.
// A console that cannot be written has nowhere to report that.
inline void say(std::string_view line) {
    static_cast<void>(std::fwrite(line.data(), 1, line.size(), stdout));
    static_cast<void>(std::fputc('\n', stdout));
    static_cast<void>(std::fflush(stdout));
}

}  // namespace agw
