#include "platform/service.hpp"

#include <systemd/sd-daemon.h>

#include <cstdint>
#include <cstdlib>
#include <string>

// sd_notify() without NOTIFY_SOCKET (a run by hand, a plain service) sends nothing
// and says so by returning 0; a failed send is no reason to stop decoding either.

namespace platform::service {

bool managed() { return std::getenv("NOTIFY_SOCKET") != nullptr; }

void ready() { sd_notify(0, "READY=1"); }

void stopping() { sd_notify(0, "STOPPING=1"); }

void watchdog_ping() { sd_notify(0, "WATCHDOG=1"); }

void status(std::string_view text) {
    std::string message = "STATUS=";
    for (const char c : text) message += c == '\n' || c == '\r' ? ' ' : c;
    sd_notify(0, message.c_str());
}

std::optional<std::chrono::microseconds> watchdog_timeout() {
    std::uint64_t microseconds = 0;
    if (sd_watchdog_enabled(0, &microseconds) <= 0 || microseconds == 0) return std::nullopt;
    return std::chrono::microseconds{static_cast<std::chrono::microseconds::rep>(microseconds)};
}

}  // namespace platform::service
