#include "platform/service.hpp"

#include "platform/shared_library.hpp"

#include <systemd/sd-daemon.h>

#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>

// libsystemd and the libraries it brings (libgcrypt, liblzma, libzstd, liblz4, libcap,
// libgpg-error) are loaded only once a service manager has asked for word: a run by
// hand never maps them. Without the library, or without NOTIFY_SOCKET, nothing is
// sent; a failed send is no reason to stop decoding either.

namespace platform::service {

namespace {

struct systemd_api {
    decltype(&sd_notify) notify = nullptr;
    decltype(&sd_watchdog_enabled) watchdog_enabled = nullptr;
};

// Loaded at the first call that needs it; nothing when it cannot be.
const systemd_api* systemd() {
    static std::once_flag once;
    static systemd_api api;
    static bool found = false;
    std::call_once(once, [] {
        static shared_library library({"libsystemd.so.0"});
        found = library.opened() && library.find("sd_notify", api.notify) &&
                library.find("sd_watchdog_enabled", api.watchdog_enabled);
    });
    return found ? &api : nullptr;
}

void notify(const char* message) {
    if (!managed()) return;
    if (const auto* api = systemd()) api->notify(0, message);
}

}  // namespace

bool managed() { return std::getenv("NOTIFY_SOCKET") != nullptr; }

void ready() { notify("READY=1"); }

void stopping() { notify("STOPPING=1"); }

void watchdog_ping() { notify("WATCHDOG=1"); }

void status(std::string_view text) {
    if (!managed()) return;
    std::string message = "STATUS=";
    for (const char c : text) message += c == '\n' || c == '\r' ? ' ' : c;
    notify(message.c_str());
}

std::optional<std::chrono::microseconds> watchdog_timeout() {
    // No watchdog asked for: no library to load to learn so.
    if (std::getenv("WATCHDOG_USEC") == nullptr) return std::nullopt;
    const auto* api = systemd();
    std::uint64_t microseconds = 0;
    if (api == nullptr || api->watchdog_enabled(0, &microseconds) <= 0 || microseconds == 0) return std::nullopt;
    return std::chrono::microseconds{static_cast<std::chrono::microseconds::rep>(microseconds)};
}

}  // namespace platform::service
