#pragma once

#include <cstdio>
#include <string_view>

namespace console {

// Console text, out at once so lines keep their order through pipes and files. A
// console that cannot be written (a pipe whose reader has gone) has nowhere to report
// that; the station goes on, and tries the next line afresh.
inline void write_out(std::string_view text) {
    static_cast<void>(std::fwrite(text.data(), 1, text.size(), stdout));
    if (std::fflush(stdout) != 0) std::clearerr(stdout);
}

// One console line, in one write.
inline void say(std::string_view line) {
    static_cast<void>(std::fwrite(line.data(), 1, line.size(), stdout));
    static_cast<void>(std::fputc('\n', stdout));
    if (std::fflush(stdout) != 0) std::clearerr(stdout);
}

}  // namespace console
