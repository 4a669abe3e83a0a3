/*
 * Checks the messages platform::service sends to systemd and the watchdog settings it reads from
 * the environment. The fake manager binds a local datagram socket and names it in NOTIFY_SOCKET.
 * What the calls send waits in that socket until received collects it, so the test needs no second
 * thread.
 */
#include "platform/service.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

// A stand-in for systemd's notification socket: a datagram socket named by
// NOTIFY_SOCKET, read after each call.
class fake_manager {
public:
    explicit fake_manager(const std::string& path) {
        socket_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The zeroed address and the byte held back keep the name terminated. The path has to fit
        // in sun_path, or the bound name would differ from the one in NOTIFY_SOCKET.
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        EXPECT_EQ(::bind(socket_, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        ::setenv("NOTIFY_SOCKET", path.c_str(), 1);
    }
    ~fake_manager() {
        ::unsetenv("NOTIFY_SOCKET");
        ::close(socket_);
    }
    // The object owns its descriptor, and a copy would close it a second time.
    fake_manager(const fake_manager&) = delete;
    fake_manager& operator=(const fake_manager&) = delete;

    // Every message waiting, without blocking.
    std::vector<std::string> received() {
        std::vector<std::string> messages;
        std::array<char, 4096> buffer{};
        for (;;) {
            // One call returns one datagram, so messages need no splitting. With nothing waiting
            // it returns -1, which ends the loop.
            const auto size = ::recv(socket_, buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (size < 0) break;
            messages.emplace_back(buffer.data(), static_cast<std::size_t>(size));
        }
        return messages;
    }

private:
    int socket_ = -1;
};

TEST(Service, TellsTheManagerReadinessPingsAndStatus) {
    test_support::temp_dir dir;
    fake_manager manager((dir.path() / "notify").string());
    platform::service::ready();
    platform::service::watchdog_ping();
    platform::service::status("connected to 127.0.0.1:8000,\nlast telemetry 3 min ago");
    // The newline in the status arrives as a space, because in this protocol a newline would begin
    // another assignment.
    EXPECT_EQ(manager.received(), (std::vector<std::string>{
                                      "READY=1",
                                      "WATCHDOG=1",
                                      "STATUS=connected to 127.0.0.1:8000, last telemetry 3 min ago",
                                  }));
}

TEST(Service, WatchdogTimeoutOnlyForThisProcess) {
    ::setenv("WATCHDOG_USEC", "30000000", 1);
    ::setenv("WATCHDOG_PID", std::to_string(::getpid()).c_str(), 1);
    EXPECT_EQ(platform::service::watchdog_timeout(), std::chrono::microseconds{30s});
    // Meant for another process (a parent that passed its environment on): not ours.
    ::setenv("WATCHDOG_PID", std::to_string(::getpid() + 1).c_str(), 1);
    EXPECT_FALSE(platform::service::watchdog_timeout());
    ::unsetenv("WATCHDOG_USEC");
    ::unsetenv("WATCHDOG_PID");
    EXPECT_FALSE(platform::service::watchdog_timeout());
}

}  // namespace
