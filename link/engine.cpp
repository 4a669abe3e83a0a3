#include "link/engine.hpp"

#include "link/agw.hpp"
#include "link/console.hpp"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <optional>
#include <vector>

namespace agw {

namespace {

using telemetry::steady;

// Large enough that a backlog arrives in few reads; the framer copes with any size.
constexpr std::size_t read_size = 65536;

std::string endpoint(const std::string& host, std::uint16_t port) {
    return host + ":" + std::to_string(port);
}

std::string connected_line(const platform::connect_result& connected, std::uint16_t port) {
    return "Connected to " + endpoint(connected.address, port);
}

// The connection line, and the empty line after it.
void announce(const std::string& line) {
    say(line);
    say("");
}

std::string start_failure(const platform::connect_result& result, std::uint16_t port) {
    switch (result.status) {
    case platform::connect_status::socket_failed: return "Failed to create socket";
    case platform::connect_status::unresolved: return "Hostname could not be resolved. Exiting";
    case platform::connect_status::refused:
        return "ConnectionRefusedError: No connection could be made because the target machine actively "
               "refused it";
    case platform::connect_status::connected:
    case platform::connect_status::stopped:
    case platform::connect_status::failed: break;
    }
    return "Could not connect to " + endpoint(result.address, port) + ": " + result.reason + ". Exiting";
}

// Says `line` unless it was the last thing said about failed attempts.
void say_once(std::string line, std::string& last) {
    if (line != last) say(line);
    last = std::move(line);
}

void say_all(const std::vector<std::string>& lines) {
    for (const auto& line : lines) say(line);
}

// Waits until `connection` has something to read (with no_socket, only the time),
// `deadline` passes or a stop is asked for, trying a waiting report again whenever
// it is due.
platform::wait_status wait(platform::socket_handle connection, std::optional<steady::time_point> deadline,
                           telemetry::outputs& out) {
    for (;;) {
        auto until = deadline;
        const auto retry = out.report.next_try();
        if (retry && (!until || *retry < *until)) until = retry;
        int milliseconds = -1;
        if (until) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - steady::now()).count();
            milliseconds = static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
        }
        const auto status = platform::wait_readable(connection, milliseconds);
        if (status != platform::wait_status::timed_out) return status;
        const auto now = steady::now();
        if (retry && now >= *retry) {
            if (std::string line = out.report.retry(now); !line.empty()) say(line);
        }
        if (deadline && now >= *deadline) return status;
    }
}

struct connection_end {
    std::string line;      // what to say about the lost connection
    bool at_once = false;  // ended before it was served: a failed attempt
    bool stopped = false;
};

// Reads and dispatches until the connection is lost, the stream loses step or a stop
// is asked for. `announcement` is said once the connection proves itself by sending
// something or lasting settle_seconds; empty when it was said already.
connection_end receive_until_lost(platform::socket_handle connection, std::string announcement,
                                  std::vector<std::uint8_t>& buffer, telemetry::outputs& out) {
    framer messages;
    const auto settled_at = steady::now() + std::chrono::seconds(settle_seconds);
    bool proven = false;
    const auto prove = [&] {
        if (proven) return;
        proven = true;
        if (!announcement.empty()) announce(announcement);
    };
    const auto on_message = [&out](std::span<const std::uint8_t> message) {
        const auto frame = telemetry_frame(message);
        if (!frame.empty()) say_all(telemetry::telemetry_decoder(frame, out));
    };
    for (;;) {
        const auto status = wait(connection, proven ? std::nullopt : std::optional(settled_at), out);
        if (status == platform::wait_status::stopped) return {{}, false, true};
        if (status == platform::wait_status::timed_out) {
            prove();
            continue;
        }
        const std::ptrdiff_t got = platform::receive(connection, buffer);
        if (got == 0) return {"Connection to the packet engine lost: closed by the engine", !proven};
        if (got < 0) return {"Connection to the packet engine lost: " + platform::last_socket_error(), !proven};
        prove();
        const auto bytes = std::span<const std::uint8_t>(buffer).first(static_cast<std::size_t>(got));
        if (!messages.feed(bytes, on_message))
            return {"The packet engine sent a message of impossible length; dropping the connection"};
    }
}

// Tries every retry_seconds until the engine answers, with one line for each new
// reason it does not. Nothing connected when a stop is asked for.
platform::connect_result reconnect(const engine_address& engine, std::string& last_failure,
                                   telemetry::outputs& out) {
    for (;;) {
        platform::connect_result result;
        if (wait(platform::no_socket, steady::now() + std::chrono::seconds(retry_seconds), out) ==
            platform::wait_status::stopped)
            return result;
        result = platform::connect_ipv4(engine.host, engine.port, engine.alive);
        if (result.status == platform::connect_status::connected ||
            result.status == platform::connect_status::stopped)
            return result;
        say_once("Cannot reach the packet engine at " + endpoint(engine.host, engine.port) + ": " + result.reason +
                     "; trying again every " + std::to_string(retry_seconds) + " seconds",
                 last_failure);
    }
}

}  // namespace

platform::keepalive keepalive_for(unsigned seconds) {
    platform::keepalive alive;
    alive.probes = 3;
    alive.interval_seconds = std::max(1U, seconds / 9U);
    alive.idle_seconds = std::max(1U, seconds - alive.probes * alive.interval_seconds);
    return alive;
}

platform::socket_handle start_socket(const engine_address& engine) {
    const auto result = platform::connect_ipv4(engine.host, engine.port, engine.alive);
    if (result.status == platform::connect_status::stopped) platform::end_stopped();
    if (result.status != platform::connect_status::connected) {
        say(start_failure(result, engine.port));
        platform::pause_seconds(failure_pause_seconds);
        if (platform::stop_requested()) platform::end_stopped();
        std::exit(start_failure_status);
    }
    announce(connected_line(result, engine.port));
    return result.socket;
}

void agw_connect(platform::socket_handle connection) {
    const auto request = monitoring_request();
    // A failed send shows as a lost connection at the next read.
    static_cast<void>(platform::send_all(connection, request));
}

void main(platform::socket_handle connection, const engine_address& engine, telemetry::outputs& out) {
    std::vector<std::uint8_t> buffer(read_size);
    std::string last_failure;  // the last line said about failed attempts
    std::string announcement;  // the start-up connection was announced already
    for (;;) {
        const auto end = receive_until_lost(connection, std::move(announcement), buffer, out);
        platform::close_socket(connection);
        if (end.stopped) return;
        if (end.at_once) {
            say_once("The packet engine at " + endpoint(engine.host, engine.port) +
                         " closed the connection at once, before sending anything (it may serve no more "
                         "clients); trying again every " +
                         std::to_string(retry_seconds) + " seconds",
                     last_failure);
        } else {
            say(end.line);
            last_failure.clear();
        }
        const auto connected = reconnect(engine, last_failure, out);
        if (connected.status != platform::connect_status::connected) return;
        connection = connected.socket;
        announcement = connected_line(connected, engine.port);
        agw_connect(connection);
    }
}

}  // namespace agw
