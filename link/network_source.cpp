#include "link/network_source.hpp"

#include "link/connection_policy.hpp"
#include "link/console.hpp"

#include <algorithm>
#include <chrono>
#include <climits>
#include <vector>

namespace station {

namespace {

// Large enough that a backlog arrives in few reads; the framers cope with any size.
constexpr std::size_t read_size = 65536;

std::string endpoint(const std::string& host, std::uint16_t port) { return host + ":" + std::to_string(port); }

void say_all(telemetry::console_lines& lines) {
    for (const auto& line : lines) console::say(line);
    lines.clear();
}

void say(const std::optional<std::string>& line) {
    if (line) console::say(*line);
}

// A connection line, when the policy gives one, with the empty line after it.
void announce(const std::optional<std::string>& line) {
    if (!line) return;
    console::say(*line);
    console::say("");
}

// Hands frames to the outputs, stamped with their arrival when the stream gives no
// time; after a stop request the rest of a burst is left alone.
class outputs_sink final : public frame_sink {
public:
    explicit outputs_sink(telemetry::outputs& out) : out_(out) {}

    void frame(std::span<const std::uint8_t> ax25, std::optional<received_time> received) override {
        if (stopped_ || (stopped_ = platform::stop_requested())) return;
        out_.take({ax25, received ? received : arrival_}, steady::now(), said_);
        say_all(said_);
    }

    void arrived() { arrival_ = platform::utc_now(); }
    [[nodiscard]] bool stopped() const { return stopped_; }

private:
    telemetry::outputs& out_;
    telemetry::console_lines said_;
    received_time arrival_;
    bool stopped_ = false;
};

// Waits until `connection` has something to read (with no_socket, only the time),
// `deadline` passes or a stop is asked for, trying waiting outputs whenever due.
platform::wait_status wait(platform::socket_handle connection, std::optional<steady::time_point> deadline,
                           telemetry::outputs& out) {
    telemetry::console_lines said;
    for (;;) {
        // What is due goes first, also while the engine keeps sending.
        if (const auto retry = out.next_try(); retry && *retry <= steady::now()) {
            out.retry(steady::now(), said);
            say_all(said);
        }
        auto until = deadline;
        const auto retry = out.next_try();
        if (retry && (!until || *retry < *until)) until = retry;
        int milliseconds = -1;
        if (until) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - steady::now()).count();
            milliseconds = static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
        }
        const auto status = platform::wait_readable(connection, milliseconds);
        if (status != platform::wait_status::timed_out) return status;
        if (deadline && steady::now() >= *deadline) return status;
    }
}

struct connection_end {
    ending how = ending::closed;
    std::string detail;
    bool stopped = false;
};

// Reads and hands frames on until the connection is lost, the stream loses step or a
// stop is asked for.
connection_end receive_until_lost(platform::socket_handle connection, connection_policy& policy,
                                  stream_protocol& protocol, std::vector<std::uint8_t>& buffer,
                                  telemetry::outputs& out) {
    outputs_sink sink(out);
    for (;;) {
        const auto status = wait(connection, policy.settles_at(), out);
        if (status == platform::wait_status::stopped) return {ending::closed, {}, true};
        if (status == platform::wait_status::timed_out) {
            announce(policy.time_passed(steady::now()));
            continue;
        }
        const std::ptrdiff_t got = platform::receive(connection, buffer);
        if (got == 0) return {ending::closed, {}};
        if (got < 0) return {ending::failed, platform::last_socket_error()};
        const auto bytes = std::span<const std::uint8_t>(buffer).first(static_cast<std::size_t>(got));
        sink.arrived();
        auto fed = protocol.feed(bytes, sink);
        if (sink.stopped()) return {ending::closed, {}, true};
        announce(policy.received(bytes, fed.messages));
        for (const auto& line : fed.lines) console::say(line);
        if (fed.lost_step) return {ending::garbled, std::move(*fed.lost_step)};
    }
}

// Tries every retry_seconds until the engine answers. Nothing connected when a stop
// is asked for.
platform::connect_result reconnect(const engine_address& engine, connection_policy& policy,
                                   telemetry::outputs& out) {
    for (;;) {
        platform::connect_result result;
        if (wait(platform::no_socket, steady::now() + std::chrono::seconds(retry_seconds), out) ==
            platform::wait_status::stopped) {
            result.status = platform::connect_status::stopped;
            return result;
        }
        result = platform::connect_ipv4(engine.host, engine.port, engine.alive);
        if (result.status == platform::connect_status::connected ||
            result.status == platform::connect_status::stopped)
            return result;
        say(policy.attempt_failed(result.reason));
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

std::string connected_line(const platform::connect_result& connected, std::uint16_t port) {
    return "Connected to " + endpoint(connected.address, port);
}

std::string start_failure_line(const platform::connect_result& result, std::uint16_t port) {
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

void serve(platform::unique_socket connection, const engine_address& engine, stream_protocol& protocol,
           telemetry::outputs& out) {
    std::vector<std::uint8_t> buffer(read_size);
    connection_policy policy(endpoint(engine.host, engine.port));
    std::string announcement;  // the first connection was announced at start
    for (;;) {
        protocol.restart();
        policy.connected(std::move(announcement), steady::now());
        // A failed send shows as a lost connection at the next read.
        if (const auto greeting = protocol.greeting(); !greeting.empty())
            static_cast<void>(platform::send_all(connection.get(), greeting));
        auto end = receive_until_lost(connection.get(), policy, protocol, buffer, out);
        connection = platform::unique_socket();
        if (end.stopped) return;
        say(policy.lost(end.how, end.detail, steady::now()));
        auto connected = reconnect(engine, policy, out);
        if (connected.status != platform::connect_status::connected) return;
        announcement = connected_line(connected, engine.port);
        connection = std::move(connected.socket);
    }
}

}  // namespace station
