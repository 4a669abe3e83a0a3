#include "link/engine.hpp"

#include "link/agw.hpp"
#include "link/console.hpp"
#include "telemetry/decoder.hpp"

#include <cstdlib>
#include <vector>

namespace agw {

namespace {

// Large enough that a backlog arrives in few reads; the framer copes with any size.
constexpr std::size_t read_size = 65536;

std::string endpoint(const std::string& host, std::uint16_t port) {
    return host + ":" + std::to_string(port);
}

void announce(const platform::connect_result& connected, std::uint16_t port) {
    say("Connected to " + endpoint(connected.address, port));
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
    case platform::connect_status::failed: break;
    }
    return "Could not connect to " + endpoint(result.address, port) + ": " + result.reason + ". Exiting";
}

// Reads and dispatches until the connection is lost or the stream loses step;
// returns the line that says which.
std::string receive_until_lost(platform::socket_handle connection, std::vector<std::uint8_t>& buffer,
                               std::string& scratch) {
    framer messages;
    for (;;) {
        const std::ptrdiff_t got = platform::receive(connection, buffer);
        if (got == 0) return "Connection to the packet engine lost: closed by the engine";
        if (got < 0) return "Connection to the packet engine lost: " + platform::last_socket_error();
        const auto bytes = std::span<const std::uint8_t>(buffer).first(static_cast<std::size_t>(got));
        const bool in_step = messages.feed(bytes, [&scratch](std::span<const std::uint8_t> message) {
            const auto frame = telemetry_frame(message);
            if (frame.empty()) return;
            const std::string problem = telemetry::telemetry_decoder(frame, scratch);
            if (!problem.empty()) say(problem);
        });
        if (!in_step) return "The packet engine sent a message of impossible length; dropping the connection";
    }
}

// Tries every retry_seconds until the engine answers, with one line for each new
// reason it does not.
platform::socket_handle reconnect(const std::string& host, std::uint16_t port) {
    std::string last_line;
    for (;;) {
        platform::pause_seconds(retry_seconds);
        const auto result = platform::connect_ipv4(host, port);
        if (result.status == platform::connect_status::connected) {
            announce(result, port);
            return result.socket;
        }
        std::string line = "Cannot reach the packet engine at " + endpoint(host, port) + ": " + result.reason +
                           "; trying again every " + std::to_string(retry_seconds) + " seconds";
        if (line != last_line) say(line);
        last_line = std::move(line);
    }
}

}  // namespace

platform::socket_handle start_socket(const std::string& host, std::uint16_t port) {
    const auto result = platform::connect_ipv4(host, port);
    if (result.status != platform::connect_status::connected) {
        say(start_failure(result, port));
        platform::pause_seconds(failure_pause_seconds);
        std::exit(start_failure_status);
    }
    announce(result, port);
    return result.socket;
}

void agw_connect(platform::socket_handle connection) {
    const auto request = monitoring_request();
    // A failed send shows as a lost connection at the next read.
    static_cast<void>(platform::send_all(connection, request));
}

void main(platform::socket_handle connection, const std::string& host, std::uint16_t port) {
    std::vector<std::uint8_t> buffer(read_size);
    std::string scratch;
    for (;;) {
        say(receive_until_lost(connection, buffer, scratch));
        platform::close_socket(connection);
        connection = reconnect(host, port);
        agw_connect(connection);
    }
}

}  // namespace agw
