#pragma once
// A SiDS server on loopback that answers every request 201 at once, for the
// benchmarks that share frames.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

namespace bench {

// The least HTTP/1.1 server that keeps the connection and answers every POST 201.
class instant_server {
public:
    instant_server() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(listener_, 8) != 0) {
            std::perror("listen");
            std::exit(1);
        }
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~instant_server() {
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        thread_.join();
    }
    instant_server(const instant_server&) = delete;
    instant_server& operator=(const instant_server&) = delete;
    [[nodiscard]] unsigned short port() const { return port_; }

private:
    void serve() {
        for (;;) {
            const int client = ::accept(listener_, nullptr, nullptr);
            if (client < 0) return;
            std::thread([client] { answer(client); }).detach();
        }
    }
    // Reads each request's head and its Content-Length of body, answers 201.
    static void answer(int client) {
        std::string buffer;
        char chunk[65536];
        for (;;) {
            const auto head_end = buffer.find("\r\n\r\n");
            if (head_end != std::string::npos) {
                const auto at = buffer.find("Content-Length: ");
                const std::size_t length =
                    at == std::string::npos || at > head_end ? 0 : std::stoul(buffer.substr(at + 16));
                if (buffer.size() >= head_end + 4 + length) {
                    buffer.erase(0, head_end + 4 + length);
                    constexpr std::string_view created = "HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n";
                    if (::send(client, created.data(), created.size(), MSG_NOSIGNAL) < 0) break;
                    continue;
                }
            }
            const auto got = ::recv(client, chunk, sizeof chunk, 0);
            if (got <= 0) break;
            buffer.append(chunk, static_cast<std::size_t>(got));
        }
        ::close(client);
    }

    int listener_ = -1;
    unsigned short port_ = 0;
    std::thread thread_;
};

}  // namespace bench
