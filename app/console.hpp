#pragma once

#include "core/frame.hpp"
#include "platform/platform.hpp"

#include <string>
#include <string_view>

namespace app {

// Console text, out at once so lines keep their order through pipes and files. A
// console that cannot be written has nowhere to report that; the station goes on,
// and tries the next line afresh.
inline void write_out(std::string_view text) { platform::write_console(text); }

// One console line, in one write.
inline void say(std::string_view line) {
    std::string whole;
    whole.reserve(line.size() + 1);
    whole.append(line);
    whole += '\n';
    platform::write_console(whole);
}

// The console as the place where sources hand their lines as they come.
class console_out final : public core::line_out {
public:
    void say(std::string_view line) override { app::say(line); }
};

}  // namespace app
