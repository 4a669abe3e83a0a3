// The parts of the platform that read the same on every system: the connection
// sequence and the clock and network seams.

#include "platform/platform.hpp"
#include "platform/steps.hpp"

namespace platform {

namespace {

std::string dotted(const steps::ipv4& address) {
    return std::to_string(address[0]) + "." + std::to_string(address[1]) + "." + std::to_string(address[2]) + "." +
           std::to_string(address[3]);
}

class system_clock_seam final : public clock {
public:
    std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
    std::chrono::sys_time<std::chrono::milliseconds> utc() override { return utc_now(); }
    void sleep(std::chrono::milliseconds duration) override {
        sleep_milliseconds(static_cast<int>(duration.count()));
    }
    bool synchronised() override { return clock_synchronised(); }
};

class system_network_seam final : public network {
public:
    connect_result connect(const std::string& host, std::uint16_t port, const keepalive& alive) override {
        return connect_ipv4(host, port, alive);
    }
    wait_status wait_readable(socket_handle socket, int milliseconds) override {
        return platform::wait_readable(socket, milliseconds);
    }
    std::ptrdiff_t receive(socket_handle socket, std::span<std::uint8_t> buffer) override {
        return platform::receive(socket, buffer);
    }
    bool send_all(socket_handle socket, std::span<const std::uint8_t> bytes) override {
        return platform::send_all(socket, bytes);
    }
    std::string last_error() override { return last_socket_error(); }
    void close(socket_handle socket) override { close_socket(socket); }
    bool stop_requested() override { return platform::stop_requested(); }
};

}  // namespace

clock& system_clock() {
    static system_clock_seam clock;
    return clock;
}

network& system_network() {
    static system_network_seam network;
    return network;
}

connect_result connect_ipv4(const std::string& host, std::uint16_t port, const keepalive& alive) {
    connect_result result;
    std::vector<steps::ipv4> addresses(1);
    if (!steps::parse_ipv4(host, addresses.front())) {
        switch (steps::resolve_ipv4(host, addresses, result.reason)) {
        case steps::resolved::found: break;
        case steps::resolved::stopped: result.status = connect_status::stopped; return result;
        case steps::resolved::not_found: result.status = connect_status::unresolved; return result;
        }
    }
    // Each address in turn, as getaddrinfo's users do: a name may stand for one where
    // the engine is not before the one where it is. What is said is the last one's.
    for (const auto& address : addresses) {
        auto opened = steps::open_tcp_socket();
        if (opened.socket == no_socket) {
            result.status = connect_status::socket_failed;
            result.reason = std::move(opened.reason);
            return result;
        }
        unique_socket socket(opened.socket);
        steps::set_keepalive(socket.get(), alive);
        result.address = dotted(address);
        auto outcome = steps::connect_socket(socket.get(), address, port);
        if (stop_requested()) outcome.status = connect_status::stopped;
        result.status = outcome.status;
        result.reason = std::move(outcome.reason);
        if (result.status == connect_status::connected) result.socket = std::move(socket);
        if (result.status == connect_status::connected || result.status == connect_status::stopped) break;
    }
    return result;
}

}  // namespace platform
