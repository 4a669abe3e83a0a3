#pragma once

#include <array>
#include <chrono>
#include <string>

namespace outputs {

using steady = std::chrono::steady_clock;

// When a file that could not be written is tried again: soon (a reader that opens it
// for a moment, a virus scanner), then every few hundred milliseconds.
inline steady::duration retry_delay(unsigned tries) {
    using std::chrono::milliseconds;
    constexpr std::array<milliseconds, 5> first{milliseconds(10), milliseconds(30), milliseconds(60),
                                                milliseconds(120), milliseconds(250)};
    return tries < first.size() ? first[tries] : milliseconds(300);
}

// A wait shorter than this is nobody's concern; a longer one is worth a console line.
inline constexpr auto worth_a_line = std::chrono::seconds(2);

// How long whatever waits gets at a stop, so that a reader who lets go in that time
// still finds the newest report and every row.
inline constexpr auto last_try_grace = std::chrono::milliseconds(1500);

inline std::string whole_seconds(steady::duration waited) {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(waited).count());
}

}  // namespace outputs
