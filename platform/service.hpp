#pragma once
// The service manager's side of a run: systemd's readiness, watchdog and status line
// (sd_notify) on Linux. Run by hand, or on Windows, every call does nothing.

#include <chrono>
#include <optional>
#include <string_view>

namespace platform::service {

// Whether a service manager listens (systemd's NOTIFY_SOCKET): only then are the
// calls below worth making.
bool managed();

// Startup is over: the first connection attempt has been made.
void ready();

// The main loop is alive. A loop that stops pinging is restarted by the service
// manager; waiting for an engine is no reason to stop.
void watchdog_ping();

// The one line `systemctl status` shows, e.g. "connected to 127.0.0.1:8000, last
// telemetry 3 min ago". Line breaks are sent as spaces.
void status(std::string_view text);

// The program is ending on purpose: no restart is owed for it.
void stopping();

// How long the service manager waits for a ping before it restarts the program, when
// a watchdog watches it; ping at least twice within it.
std::optional<std::chrono::microseconds> watchdog_timeout();

// The calls above as an object, so that what tells the service manager can be handed
// another in a test, whatever the environment it runs in says.
class manager {
public:
    manager() = default;
    virtual ~manager() = default;
    manager(const manager&) = delete;
    manager& operator=(const manager&) = delete;

    virtual void ready() = 0;
    virtual void watchdog_ping() = 0;
    virtual void status(std::string_view text) = 0;
    virtual void stopping() = 0;
    [[nodiscard]] virtual std::optional<std::chrono::microseconds> watchdog_timeout() = 0;
};

// This system's service manager, through the calls above.
inline manager& system_manager() {
    class system final : public manager {
    public:
        void ready() override { service::ready(); }
        void watchdog_ping() override { service::watchdog_ping(); }
        void status(std::string_view text) override { service::status(text); }
        void stopping() override { service::stopping(); }
        std::optional<std::chrono::microseconds> watchdog_timeout() override { return service::watchdog_timeout(); }
    };
    static system one;
    return one;
}

}  // namespace platform::service
