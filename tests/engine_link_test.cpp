// The engine link on a test's clock and network: its deadlines (the settle time, the
// reconnection schedule, outputs due while the engine keeps sending) without waiting.

#include "outputs/fan_out.hpp"
#include "sources/agw_stream.hpp"
#include "sources/engine_link.hpp"
#include "sources/kiss_stream.hpp"
#include "support/fixtures.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <memory>

namespace {

using namespace std::chrono_literals;
using core::steady;
using fixtures::bytes;

const steady::time_point t0{};

// A network and a clock in one: time moves only as the link waits. What the engine
// sends comes at scripted times; a stop is asked for at `stop_at`.
class fake_station final : public platform::network, public platform::clock {
public:
    struct attempt {
        platform::connect_status status;
        std::string reason;
    };
    struct event {
        steady::duration after_connect;  // when it comes, counted from the connection
        bytes data;                      // empty: the engine closes the connection
    };

    std::deque<attempt> attempts;             // what each connect gives; connected when none are left
    std::vector<std::vector<event>> scripts;  // what each connection brings, in order of connections
    steady::time_point stop_at = t0 + 1h;
    std::vector<steady::time_point> connected_at;
    std::vector<steady::time_point> attempted_at;

    platform::connect_result connect(const std::string&, std::uint16_t, const platform::keepalive&) override {
        attempted_at.push_back(now_);
        platform::connect_result result;
        result.address = "10.0.0.1";
        if (!attempts.empty()) {
            result.status = attempts.front().status;
            result.reason = attempts.front().reason;
            attempts.pop_front();
            if (result.status != platform::connect_status::connected) return result;
        }
        result.status = platform::connect_status::connected;
        result.socket = platform::unique_socket(socket_handle());
        connected_at.push_back(now_);
        events_.clear();
        const std::size_t n = connected_at.size() - 1;
        if (n < scripts.size()) events_.assign(scripts[n].begin(), scripts[n].end());
        return result;
    }

    platform::wait_status wait_readable(platform::socket_handle socket, int milliseconds) override {
        const auto limit = milliseconds < 0 ? stop_at : now_ + std::chrono::milliseconds(milliseconds);
        auto next = stop_at;
        if (socket != platform::no_socket && !events_.empty())
            next = std::min(next, connected_at.back() + events_.front().after_connect);
        if (next > limit) {
            now_ = limit;
            return platform::wait_status::timed_out;
        }
        now_ = std::max(now_, next);
        return now_ >= stop_at ? platform::wait_status::stopped : platform::wait_status::ready;
    }

    std::ptrdiff_t receive(platform::socket_handle, std::span<std::uint8_t> buffer) override {
        if (events_.empty()) return 0;
        const bytes data = std::move(events_.front().data);
        events_.pop_front();
        std::copy(data.begin(), data.end(), buffer.begin());
        return static_cast<std::ptrdiff_t>(data.size());
    }
    bool send_all(platform::socket_handle, std::span<const std::uint8_t> data) override {
        sent.emplace_back(data.begin(), data.end());
        return true;
    }
    std::string last_error() override { return "Connection reset by peer"; }
    void close(platform::socket_handle) override {}
    bool stop_requested() override { return now_ >= stop_at; }

    steady::time_point now() override { return now_; }
    std::chrono::sys_time<std::chrono::milliseconds> utc() override {
        return std::chrono::sys_time<std::chrono::milliseconds>(
            std::chrono::duration_cast<std::chrono::milliseconds>(now_.time_since_epoch()));
    }
    void sleep(std::chrono::milliseconds duration) override { now_ += duration; }

    std::vector<bytes> sent;

private:
    // Handles that no system call ever sees: the fake closes nothing.
    static platform::socket_handle socket_handle() { return 1'000'000; }

    steady::time_point now_ = t0;
    std::deque<event> events_;
};

// An output that records what it is given and, when told, waits for a try.
class recording_output final : public outputs::output {
public:
    std::vector<steady::time_point> taken_at;
    std::vector<steady::time_point> tried_at;
    std::vector<std::optional<core::received_time>> times;
    std::optional<steady::time_point> due;
    bool started = false;

    void start(steady::time_point, core::lines& said) override {
        started = true;
        said.push_back("output started");
    }
    void take(const core::frame& telemetry, steady::time_point now, core::lines&) override {
        taken_at.push_back(now);
        times.push_back(telemetry.received);
    }
    [[nodiscard]] std::optional<steady::time_point> next_try() const override { return due; }
    void retry(steady::time_point now, core::lines&) override {
        tried_at.push_back(now);
        due.reset();
    }
    void finish(steady::time_point, core::lines&) override {}
    void abandon(core::lines&) override {}
};

class lines_seen final : public core::line_out {
public:
    void say(std::string_view line) override { lines.emplace_back(line); }
    std::vector<std::string> lines;
};

struct link_under_test {
    fake_station station;
    recording_output* output = nullptr;
    std::unique_ptr<outputs::fan_out> out;
    lines_seen console;
    sources::agw_stream agwpe;
    sources::kiss_stream kiss;
    bool over_kiss = false;

    link_under_test() {
        auto recorder = std::make_unique<recording_output>();
        output = recorder.get();
        std::vector<std::unique_ptr<outputs::output>> all;
        all.push_back(std::move(recorder));
        out = std::make_unique<outputs::fan_out>(std::move(all), true, station);
    }

    // The addresses the link claimed, and what the claim answers.
    std::vector<std::string> claimed;
    std::string taken;

    sources::link_end run(bool wait_for_engine = false) {
        sources::engine_settings settings{"engine.local", 8000, 90, wait_for_engine, {}};
        settings.claim = [this](const std::string& address, core::lines&) {
            claimed.push_back(address);
            return taken;
        };
        sources::stream_protocol& protocol = over_kiss ? static_cast<sources::stream_protocol&>(kiss) : agwpe;
        return sources::engine_link(settings, protocol, *out, console, station, station).run();
    }
};

const bytes telemetry = fixtures::telemetry_message(fixtures::sample_block());
const std::string refused =
    "ConnectionRefusedError: No connection could be made because the target machine actively refused it "
    "(10.0.0.1:8000)";

TEST(EngineLink, AFailedStartEndsTheLinkWithItsLineAndStartsNoOutput) {
    link_under_test link;
    link.station.attempts = {{platform::connect_status::refused, "Connection refused"}};
    EXPECT_EQ(link.run().start_failure, refused);
    EXPECT_TRUE(link.console.lines.empty());
    EXPECT_FALSE(link.output->started);
    EXPECT_EQ(link.station.attempted_at.size(), 1U) << "tried once, as a start-up failure should be";
}

TEST(EngineLink, WaitingForTheEngineTriesOnTheScheduleAndSaysTheFailureOnce) {
    link_under_test link;
    link.station.attempts = {{platform::connect_status::refused, "Connection refused"},
                             {platform::connect_status::refused, "Connection refused"},
                             {platform::connect_status::unresolved, "Name or service not known"}};
    link.station.scripts = {{{1s, telemetry}}};
    link.station.stop_at = t0 + 60s;
    EXPECT_EQ(link.run(true).start_failure, "");
    EXPECT_EQ(link.station.attempted_at,
              (std::vector<steady::time_point>{t0, t0 + 5s, t0 + 10s, t0 + 15s}));
    EXPECT_EQ(link.console.lines,
              (std::vector<std::string>{
                  "Cannot reach the packet engine at engine.local:8000: Connection refused; trying again every 5 "
                  "seconds",
                  "output started",
                  "Cannot reach the packet engine at engine.local:8000: Name or service not known; trying again "
                  "every 5 seconds",
                  "Connected to 10.0.0.1:8000", ""}))
        << "the outputs start at once, and the connection is said once it delivers";
    EXPECT_EQ(link.output->taken_at, std::vector<steady::time_point>{t0 + 16s});
    EXPECT_EQ(link.station.sent.size(), 1U) << "the monitoring request, once";
}

// The engine is claimed by the address connected to, once, and only once reached; a
// claim another decoder holds ends the link as a failed start, before any output or
// request.
TEST(EngineLink, TheEngineIsClaimedByItsAddressOnceConnected) {
    for (const bool wait_for_engine : {false, true}) {
        SCOPED_TRACE(wait_for_engine ? "waiting for the engine" : "at once");
        link_under_test link;
        if (wait_for_engine) link.station.attempts = {{platform::connect_status::refused, "Connection refused"}};
        link.station.scripts = {{{2s, telemetry}, {10s, {}}}, {}};
        link.station.stop_at = t0 + 30s;
        EXPECT_EQ(link.run(wait_for_engine).start_failure, "");
        EXPECT_EQ(link.claimed, std::vector<std::string>{"10.0.0.1"}) << "not again at the reconnection";
    }
    for (const bool wait_for_engine : {false, true}) {
        SCOPED_TRACE(wait_for_engine ? "waiting for the engine" : "at once");
        link_under_test link;
        link.taken = "Another decoder (process 12) already takes frames from 10.0.0.1:8000 in this folder";
        link.station.scripts = {{{2s, telemetry}}};
        link.station.stop_at = t0 + 30s;
        EXPECT_EQ(link.run(wait_for_engine).start_failure, link.taken);
        EXPECT_FALSE(link.output->started);
        EXPECT_TRUE(link.station.sent.empty()) << "no request to an engine another decoder takes";
        EXPECT_TRUE(link.output->taken_at.empty());
    }
}

TEST(EngineLink, AnIdleReconnectionIsAnnouncedAfterItsSettleTimeAndALossRetriesAfterFiveSeconds) {
    link_under_test link;
    link.station.scripts = {{{2s, telemetry}, {10s, {}}}, {}};
    link.station.stop_at = t0 + 30s;
    EXPECT_EQ(link.run().start_failure, "");
    EXPECT_EQ(link.station.connected_at, (std::vector<steady::time_point>{t0, t0 + 15s}));
    EXPECT_EQ(link.console.lines,
              (std::vector<std::string>{"Connected to 10.0.0.1:8000", "output started",
                                        "Connection to the packet engine lost: closed by the engine",
                                        "Connected to 10.0.0.1:8000", ""}));
    EXPECT_EQ(link.station.sent.size(), 2U) << "the request again on the new connection";
    // A frame without a time of its own is stamped with its arrival.
    ASSERT_EQ(link.output->times.size(), 1U);
    EXPECT_EQ(link.output->times[0], link.station.utc() - 28s);
}

TEST(EngineLink, AnOutputDueIsTriedOnTimeWhileTheEngineKeepsSending) {
    link_under_test link;
    std::vector<fake_station::event> burst;
    for (int n = 1; n <= 50; ++n) burst.push_back({n * 100ms, telemetry});
    link.station.scripts = {burst};
    link.station.stop_at = t0 + 6s;
    link.output->due = t0 + 1050ms;
    EXPECT_EQ(link.run().start_failure, "");
    EXPECT_EQ(link.output->taken_at.size(), 50U);
    ASSERT_EQ(link.output->tried_at.size(), 1U);
    EXPECT_GE(link.output->tried_at[0], t0 + 1050ms);
    EXPECT_LE(link.output->tried_at[0], t0 + 1100ms) << "not after the next frame or two";
}

// A frame with its KISS time ahead of this machine's clock.
bytes dated(std::chrono::milliseconds since_epoch) {
    bytes time(8);
    for (std::size_t i = 0; i < time.size(); ++i)
        time[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(since_epoch.count()) >> (8 * (7 - i)));
    auto both = fixtures::kiss_frame(9, time);
    const auto frame = fixtures::kiss_frame(0, fixtures::telemetry_frame(fixtures::sample_block()));
    both.insert(both.end(), frame.begin(), frame.end());
    return both;
}

// A source's time more than a minute ahead of this machine's clock (one that says
// 2100) is not taken, and said once: the frame keeps the time it was received here.
// A time less far ahead is the source's to give.
TEST(EngineLink, ASourceTimeMoreThanAMinuteAheadIsNotTakenAndSaidOnce) {
    link_under_test link;
    link.over_kiss = true;
    const auto year_2100 = 4102444800000ms;
    link.station.scripts = {{{1s, dated(year_2100)}, {2s, dated(2s + 59s)}, {3s, dated(year_2100)}, {4s, {}}},
                            {{1s, dated(year_2100)}}};
    link.station.stop_at = t0 + 30s;
    EXPECT_EQ(link.run().start_failure, "");
    const auto arrival = [](steady::duration at) {
        return core::received_time(std::chrono::duration_cast<std::chrono::milliseconds>(at));
    };
    ASSERT_EQ(link.output->times.size(), 4U);
    EXPECT_EQ(link.output->times[0], arrival(1s));
    EXPECT_EQ(link.output->times[1], arrival(2s + 59s));
    EXPECT_EQ(link.output->times[2], arrival(3s));
    ASSERT_EQ(link.station.connected_at.size(), 2U);
    EXPECT_EQ(link.output->times[3], arrival(link.station.connected_at[1].time_since_epoch() + 1s));
    const std::string line = "The packet engine dated a frame 2100-01-01T00:00:00.000Z, more than a minute ahead of "
                             "this machine's clock: such frames keep the time they were received here (said once)";
    EXPECT_EQ(std::count(link.console.lines.begin(), link.console.lines.end(), line), 1) << link.console.lines.size();
}

// The last tries at a stop follow the output's own clock: no real waiting here.
TEST(FanOut, WhatStillWaitsAtTheEndGetsItsLastTriesThenIsAbandoned) {
    fake_station clock;
    auto recorder = std::make_unique<recording_output>();
    auto* output = recorder.get();
    std::vector<std::unique_ptr<outputs::output>> all;
    all.push_back(std::move(recorder));
    outputs::fan_out out(std::move(all), true, clock);
    struct stubborn final : outputs::output {
        int tries = 0;
        bool abandoned = false;
        void start(steady::time_point, core::lines&) override {}
        void take(const core::frame&, steady::time_point, core::lines&) override {}
        [[nodiscard]] std::optional<steady::time_point> next_try() const override { return t0; }
        void retry(steady::time_point, core::lines&) override { ++tries; }
        void finish(steady::time_point, core::lines&) override {}
        void abandon(core::lines& said) override {
            abandoned = true;
            said.push_back("lost");
        }
    };
    output->due = t0;
    core::lines said;
    out.finish(said);
    EXPECT_EQ(output->tried_at.size(), 1U) << "one that lands at its first last try is done";

    auto held = std::make_unique<stubborn>();
    auto* stubborn_output = held.get();
    std::vector<std::unique_ptr<outputs::output>> others;
    others.push_back(std::move(held));
    outputs::fan_out waiting(std::move(others), true, clock);
    const auto before = clock.now();
    waiting.finish(said);
    EXPECT_EQ(stubborn_output->tries, 15) << "every tenth of a second for 1.5 seconds";
    EXPECT_EQ(clock.now() - before, 1500ms);
    EXPECT_TRUE(stubborn_output->abandoned);
    EXPECT_EQ(said, core::lines{"lost"});
}

}  // namespace
