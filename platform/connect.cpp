// The parts of the platform that read the same on every system: the connection
// sequence and the system's file calls as the outputs' file layer.

#include "platform/platform.hpp"
#include "platform/steps.hpp"

namespace platform {

namespace {

std::string dotted(const steps::ipv4& address) {
    return std::to_string(address[0]) + "." + std::to_string(address[1]) + "." + std::to_string(address[2]) + "." +
           std::to_string(address[3]);
}

class system_file_layer final : public file_system {
public:
    opened_file create_new(const std::string& path) override { return create_new_file(path); }
    opened_file open_for_append(const std::string& path) override { return platform::open_for_append(path); }
    bool read_end(file_handle file, file_end& end, std::string& reason) override {
        return read_file_end(file, end, reason);
    }
    lock_result lock(file_handle file) override { return lock_file(file); }
    std::string write(file_handle file, std::string_view bytes) override { return write_file(file, bytes); }
    std::string flush(file_handle file) override { return flush_to_disk(file); }
    std::string truncate(file_handle file, std::uint64_t size) override { return truncate_file(file, size); }
    std::string close(file_handle file) override { return close_file(file); }
    void remove(const std::string& path) override { remove_file(path); }
    replace_result replace(const std::string& source, const std::string& target) override {
        return replace_file(source, target);
    }
};

class system_clock_seam final : public clock {
public:
    std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
    std::chrono::sys_time<std::chrono::milliseconds> utc() override { return utc_now(); }
    void sleep(std::chrono::milliseconds duration) override {
        sleep_milliseconds(static_cast<int>(duration.count()));
    }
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
    auto opened = steps::open_tcp_socket();
    if (opened.socket == no_socket) {
        result.status = connect_status::socket_failed;
        result.reason = std::move(opened.reason);
        return result;
    }
    unique_socket socket(opened.socket);
    steps::set_keepalive(socket.get(), alive);

    steps::ipv4 address{};
    if (!steps::parse_ipv4(host, address)) {
        switch (steps::resolve_ipv4(host, address, result.reason)) {
        case steps::resolved::found: break;
        case steps::resolved::stopped: result.status = connect_status::stopped; return result;
        case steps::resolved::not_found: result.status = connect_status::unresolved; return result;
        }
    }
    result.address = dotted(address);

    auto outcome = steps::connect_socket(socket.get(), address, port);
    if (stop_requested()) outcome.status = connect_status::stopped;
    result.status = outcome.status;
    result.reason = std::move(outcome.reason);
    if (result.status == connect_status::connected) result.socket = std::move(socket);
    return result;
}

file_system& system_files() {
    static system_file_layer files;
    return files;
}

}  // namespace platform
