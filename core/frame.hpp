#pragma once
// A frame as every source hands it on, and the one time type of the whole program.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace core {

// Reception times: UTC, to the millisecond.
using received_time = std::chrono::sys_time<std::chrono::milliseconds>;

// A source's own time further ahead of this machine's clock than this is not taken:
// the frame keeps the time it was received here.
inline constexpr std::chrono::minutes furthest_ahead{1};

// Deadlines and waits: never stepped by a clock change.
using steady = std::chrono::steady_clock;

// One received AX.25 frame, whatever source it came from. `received` is nothing when
// nobody knows when it was received (a recording without times); a live source
// stamps the time of arrival.
struct frame {
    std::span<const std::uint8_t> ax25;
    std::optional<received_time> received;
    // Received while the system clock was not synchronised: `received` is likely wrong.
    bool time_untrusted = false;
};

// Console lines that a unit hands back; only the app prints them.
using lines = std::vector<std::string>;

// Where a unit that runs for long (a source) hands its lines as they come.
class line_out {
public:
    virtual void say(std::string_view line) = 0;
    void say_all(lines& said) {
        for (const auto& line : said) say(line);
        said.clear();
    }

protected:
    ~line_out() = default;
};

}  // namespace core
