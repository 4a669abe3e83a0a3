/*
 * Checks both ends of the link to systemd: the messages and environment variables of
 * platform::service, and the notice among the outputs that decides when to send them. The first is
 * tested over a real Unix socket, the second with a manager that records its calls. A notice is
 * started once, told of station changes, asked when it is next due, and finished. NOTIFY_SOCKET
 * and the watchdog variables belong to the whole process, so a test that sets them has to unset
 * them before the next one runs.
 */
#include "outputs/fan_out.hpp"
#include "outputs/service_notice.hpp"
#include "platform/service.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_files.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

// A stand-in for systemd's notification socket: a datagram socket named by
// NOTIFY_SOCKET, read after each call.
class fake_manager {
public:
    explicit fake_manager(const std::string& path) {
        // A datagram socket keeps messages apart, so one send by the service is one message read
        // here.
        socket_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The address was zeroed and the copy stops one byte early, so the path ends in a zero. It
        // has to fit, as the service is given the full path in NOTIFY_SOCKET.
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        // ASSERT cannot be used in a constructor, as it contains a return statement.
        EXPECT_EQ(::bind(socket_, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        ::setenv("NOTIFY_SOCKET", path.c_str(), 1);
    }
    ~fake_manager() {
        ::unsetenv("NOTIFY_SOCKET");
        ::close(socket_);
    }
    // A copy would close the same descriptor a second time.
    fake_manager(const fake_manager&) = delete;
    fake_manager& operator=(const fake_manager&) = delete;

    // Every message waiting, without blocking.
    std::vector<std::string> received() {
        std::vector<std::string> messages;
        std::array<char, 4096> buffer{};
        for (;;) {
            // Takes one message per call and returns at once when there is none. A message longer
            // than the buffer would be cut.
            const auto size = ::recv(socket_, buffer.data(), buffer.size(), MSG_DONTWAIT);
            // An empty queue is reported as an error, so a negative size is the normal end of the
            // loop.
            if (size < 0) break;
            messages.emplace_back(buffer.data(), static_cast<std::size_t>(size));
        }
        return messages;
    }

private:
    int socket_ = -1;
};

TEST(Service, TellsTheManagerReadinessPingsAndStatus) {
    // Declared ahead of the manager, so that the folder outlives the socket bound in it.
    test_support::temp_dir dir;
    fake_manager manager((dir.path() / "notify").string());
    platform::service::ready();
    platform::service::watchdog_ping();
    // A line break separates assignments in this protocol. It has to become a space, or the second
    // half would be read as a variable of its own.
    platform::service::status("connected to 127.0.0.1:8000,\nlast telemetry 3 min ago");
    EXPECT_EQ(manager.received(), (std::vector<std::string>{
                                      "READY=1",
                                      "WATCHDOG=1",
                                      "STATUS=connected to 127.0.0.1:8000, last telemetry 3 min ago",
                                  }));
}

TEST(Service, WatchdogTimeoutOnlyForThisProcess) {
    ::setenv("WATCHDOG_USEC", "30000000", 1);
    ::setenv("WATCHDOG_PID", std::to_string(::getpid()).c_str(), 1);
    // The variable is in microseconds: 30000000 is 30 seconds.
    EXPECT_EQ(platform::service::watchdog_timeout(), std::chrono::microseconds{30s});
    // Meant for another process (a parent that passed its environment on): not ours.
    ::setenv("WATCHDOG_PID", std::to_string(::getpid() + 1).c_str(), 1);
    EXPECT_FALSE(platform::service::watchdog_timeout());
    ::unsetenv("WATCHDOG_USEC");
    ::unsetenv("WATCHDOG_PID");
    EXPECT_FALSE(platform::service::watchdog_timeout());
}

// What a service manager was told, in order.
class recording_manager final : public platform::service::manager {
public:
    explicit recording_manager(std::optional<std::chrono::microseconds> watchdog = std::nullopt)
        : watchdog_(watchdog) {}
    void ready() override { told.emplace_back("ready"); }
    void watchdog_ping() override { told.emplace_back("ping"); }
    // Makes a string of its own, as the view may point to text that is gone by the time the test
    // looks.
    void status(std::string_view text) override { told.emplace_back("status " + std::string(text)); }
    void stopping() override { told.emplace_back("stopping"); }
    // An empty value stands for a service without a watchdog.
    std::optional<std::chrono::microseconds> watchdog_timeout() override { return watchdog_; }
    std::vector<std::string> told;

private:
    std::optional<std::chrono::microseconds> watchdog_;
};

// A run under a service manager (NOTIFY_SOCKET in the tests' own environment, as
// inside systemd-nspawn or a build under a service) builds no notice the settings did
// not ask for: what the outputs do is the same wherever the tests run.
TEST(Service, OnlyTheSettingsBringTheServiceManager) {
    test_support::temp_dir dir;
    ::setenv("NOTIFY_SOCKET", (dir.path() / "notify").c_str(), 1);
    test_support::fake_files files;
    test_support::fake_clock clock;
    formats::health station;
    outputs::output_settings settings;
    settings.report = (dir.path() / "tm.tmp").string();
    const auto plain = outputs::build_outputs(files, settings, station, clock);
    recording_manager manager;
    // The one setting that differs between the two builds. The manager is declared before the
    // outputs that use it and so outlives them.
    settings.service = &manager;
    const auto managed = outputs::build_outputs(files, settings, station, clock);
    ::unsetenv("NOTIFY_SOCKET");
    EXPECT_EQ(plain.size(), 1U) << "the report alone";
    EXPECT_EQ(managed.size(), 2U) << "the report and the notice";
}

TEST(Service, TheNoticeSaysReadyOnceTheEngineIsTriedAndPingsWithinTheWatchdog) {
    test_support::fake_clock clock;
    formats::health station;
    // While the engine is still being tried, start may send the status and a ping, but not yet
    // readiness.
    station.engine.state = formats::engine_state::connecting;
    recording_manager manager(std::chrono::microseconds{std::chrono::seconds(9)});
    // The notice keeps hold of the station: later calls pass the time and the lines, and the
    // changed state must still be seen.
    outputs::service_notice notice(manager, station, clock);
    core::lines said;
    const auto start = clock.now();
    notice.start(start, said);
    ASSERT_EQ(manager.told.size(), 2U);
    EXPECT_TRUE(manager.told[0].starts_with("status ")) << manager.told[0];
    EXPECT_EQ(manager.told[1], "ping");
    // Three pings within the timeout, so that one late turn of the loop is no restart.
    EXPECT_EQ(notice.next_try(), start + std::chrono::seconds(3));
    manager.told.clear();
    station.engine.state = formats::engine_state::connected;
    notice.station_changed(start, said);
    // The second change brings no news of the engine. Readiness is told once, and ahead of a new
    // status line.
    notice.station_changed(start, said);
    EXPECT_EQ(std::count(manager.told.begin(), manager.told.end(), "ready"), 1);
    EXPECT_EQ(manager.told.front(), "ready");
    manager.told.clear();
    notice.finish(start, said);
    EXPECT_EQ(manager.told, std::vector<std::string>{"stopping"});
    EXPECT_FALSE(notice.next_try()) << "nothing is due after the stop";
    // The notice speaks to the manager and adds nothing to the lines for the console.
    EXPECT_TRUE(said.empty());
}

TEST(Service, WithoutAWatchdogTheStatusLineIsKeptFreshEvery30Seconds) {
    test_support::fake_clock clock;
    formats::health station;
    recording_manager manager;
    outputs::service_notice notice(manager, station, clock);
    core::lines said;
    notice.start(clock.now(), said);
    // With no watchdog to set the pace, the status interval does. The clock has to stand still
    // between the two readings for this to be exact.
    EXPECT_EQ(notice.next_try(), clock.now() + outputs::service_notice::status_every);
}

}  // namespace
