#include "sources/engine_link.hpp"

#include "core/frame.hpp"
#include "formats/sids.hpp"

#include <algorithm>
#include <chrono>
#include <climits>
#include <utility>

namespace sources {

namespace {

// Large enough that a backlog arrives in few reads; the framers cope with any size.
constexpr std::size_t read_size = 65536;

std::string endpoint(const std::string& host, std::uint16_t port) { return host + ":" + std::to_string(port); }

// Why the engine is away, in a few words for the page and the status file.
std::string lost_reason(ending how, const std::string& detail) {
    // A garbled stream gets shorter words here because its detail is a whole console sentence.
    switch (how) {
    case ending::closed: return "closed by the engine";
    case ending::failed: return detail;
    case ending::garbled: return "the stream could not be followed";
    }
    return detail;
}

// A socket closed through the seam that opened it, on every path.
class held_socket {
public:
    held_socket(platform::network& net, platform::socket_handle socket) : net_(net), socket_(socket) {}
    ~held_socket() { net_.close(socket_); }
    // A copy would close the same socket a second time.
    held_socket(const held_socket&) = delete;
    held_socket& operator=(const held_socket&) = delete;
    [[nodiscard]] platform::socket_handle get() const { return socket_; }

private:
    platform::network& net_;
    platform::socket_handle socket_;
};

// Hands frames to the outputs, stamped with their arrival when the stream gives no
// time, or a time too far ahead to be true; after a stop request the rest of a burst
// is left alone.
class outputs_sink final : public frame_sink {
public:
    outputs_sink(outputs::fan_out& out, platform::network& net, platform::clock& clock, core::lines& said,
                 bool& ahead_said)
        : out_(out), net_(net), clock_(clock), said_(said), ahead_said_(ahead_said) {}

    void frame(std::span<const std::uint8_t> ax25, std::optional<core::received_time> received) override {
        if (stopped_ || (stopped_ = net_.stop_requested())) return;
        if (received && *received > arrival_ + core::furthest_ahead) {
            if (!ahead_said_) {
                said_.push_back("The packet engine dated a frame " + formats::timestamp_text(*received) +
                                ", more than a minute ahead of this machine's clock: such frames keep the time "
                                "they were received here (said once)");
            }
            ahead_said_ = true;
            received.reset();
        }
        out_.take({ax25, received ? received : arrival_}, clock_.now(), said_);
    }

    // Must be called after each read and before the bytes are fed, so that all undated frames of
    // one read share its time.
    void arrived() { arrival_ = clock_.utc(); }
    [[nodiscard]] bool stopped() const { return stopped_; }

private:
    outputs::fan_out& out_;
    platform::network& net_;
    platform::clock& clock_;
    core::lines& said_;
    bool& ahead_said_;
    core::received_time arrival_;
    bool stopped_ = false;
};

}  // namespace

platform::keepalive keepalive_for(unsigned seconds) {
    platform::keepalive alive;
    alive.probes = 3;
    // A third of the time goes to three probes and the rest to idling: 90 seconds gives an
    // interval of 10 and an idle time of 90 - 3 * 10 = 60. For 5 seconds the division gives 0,
    // which is raised to 1, leaving 2 seconds idle.
    alive.interval_seconds = std::max(1U, seconds / 9U);
    alive.idle_seconds = std::max(1U, seconds - alive.probes * alive.interval_seconds);
    return alive;
}

std::string connected_line(const platform::connect_result& connected, std::uint16_t port) {
    return "Connected to " + endpoint(connected.address, port);
}

std::string start_failure_line(const platform::connect_result& result, const std::string& host, std::uint16_t port) {
    switch (result.status) {
    case platform::connect_status::socket_failed: return "Failed to create socket";
    case platform::connect_status::unresolved:
        // No host name holds a colon: an IPv6 address, which the engine link does not speak.
        if (host.find(':') != std::string::npos) {
            return host +
                   " is an IPv6 address, and the packet engine is reached over IPv4 only: give its IPv4 "
                   "address (127.0.0.1 for this machine). Exiting";
        }
        return "Hostname could not be resolved (" + host + "). Exiting";
    case platform::connect_status::refused:
        return "ConnectionRefusedError: No connection could be made because the target machine actively "
               "refused it (" + endpoint(result.address, port) + ")";
    case platform::connect_status::connected:
    case platform::connect_status::stopped:
    case platform::connect_status::failed: break;
    }
    return "Could not connect to " + endpoint(result.address, port) + ": " + result.reason + ". Exiting";
}

// The later members read settings_, not the moved-from parameter, which works because settings_ is
// declared first. The protocol, outputs and console are held by reference and must outlive the
// link.
engine_link::engine_link(engine_settings settings, stream_protocol& protocol, outputs::fan_out& out,
                         core::line_out& console, platform::network& net, platform::clock& clock)
    : settings_(std::move(settings)),
      alive_(keepalive_for(settings_.keepalive_seconds)),
      protocol_(protocol),
      out_(out),
      console_(console),
      net_(net),
      clock_(clock),
      policy_(endpoint(settings_.host, settings_.port),
              [&protocol](std::uint8_t first_byte) { return protocol.hint(first_byte); }),
      buffer_(read_size) {}

void engine_link::say(const std::optional<std::string>& line) {
    if (line) console_.say(*line);
}

void engine_link::say_lines() { console_.say_all(said_); }

void engine_link::start_outputs() {
    out_.start(clock_.now(), said_);
    say_lines();
}

// Waits until `connection` has something to read (with no_socket, only the time),
// `deadline` passes or a stop is asked for, trying waiting outputs whenever due.
platform::wait_status engine_link::wait(platform::socket_handle connection,
                                        std::optional<core::steady::time_point> deadline) {
    for (;;) {
        // What is due goes first, also while the engine keeps sending.
        if (const auto retry = out_.next_try(); retry && *retry <= clock_.now()) {
            out_.retry(clock_.now(), said_);
            say_lines();
        }
        auto until = deadline;
        // Asked again because the retry above may have changed when the next one is due.
        const auto retry = out_.next_try();
        if (retry && (!until || *retry < *until)) until = retry;
        // Stays -1 only when neither a deadline nor a waiting output sets a limit.
        int milliseconds = -1;
        if (until) {
            // Rounded up, because 0.4 ms cut down to 0 would make the loop spin until the time
            // came. A moment already past is clamped to 0, and a very distant one to what an int
            // holds.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - clock_.now()).count();
            milliseconds = static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
        }
        const auto status = net_.wait_readable(connection, milliseconds);
        if (status != platform::wait_status::timed_out) return status;
        // A timeout that came only for an output's retry goes round again, so the caller sees
        // timed_out only once its own deadline has passed.
        if (deadline && clock_.now() >= *deadline) return status;
    }
}

// Reads and hands frames on until the connection is lost, the stream loses step or a
// stop is asked for.
engine_link::connection_end engine_link::receive_until_lost(platform::socket_handle connection) {
    outputs_sink sink(out_, net_, clock_, said_, ahead_said_);
    for (;;) {
        const auto status = wait(connection, policy_.settles_at());
        if (status == platform::wait_status::stopped) return {ending::closed, {}, true};
        if (status == platform::wait_status::timed_out) {
            if (auto line = policy_.time_passed(clock_.now())) {
                console_.say(*line);
                console_.say("");
            }
            continue;
        }
        const std::ptrdiff_t got = net_.receive(connection, buffer_);
        if (got == 0) return {ending::closed, {}};
        if (got < 0) return {ending::failed, net_.last_error()};
        const auto bytes = std::span<const std::uint8_t>(buffer_).first(static_cast<std::size_t>(got));
        sink.arrived();
        auto fed = protocol_.feed(bytes, sink);
        say_lines();
        if (sink.stopped()) return {ending::closed, {}, true};
        if (auto line = policy_.received(bytes, fed.messages)) {
            console_.say(*line);
            console_.say("");
        }
        for (const auto& line : fed.lines) console_.say(line);
        if (fed.lost_step) return {ending::garbled, std::move(*fed.lost_step)};
    }
}

// Tries every retry_seconds until the engine answers. Nothing connected when a stop
// is asked for.
platform::connect_result engine_link::connect_again() {
    for (;;) {
        platform::connect_result result;
        // The pause comes before the attempt, so a connection that was just lost is not retried at
        // once. Without a socket, only the time or a stop ends the wait.
        if (wait(platform::no_socket, clock_.now() + std::chrono::seconds(retry_seconds)) ==
            platform::wait_status::stopped) {
            result.status = platform::connect_status::stopped;
            return result;
        }
        result = net_.connect(settings_.host, settings_.port, alive_);
        if (result.status == platform::connect_status::connected ||
            result.status == platform::connect_status::stopped)
            return result;
        say(policy_.attempt_failed(result.reason));
        engine_is(formats::engine_state::unreachable, result.reason);
    }
}

link_end engine_link::run() {
    auto connected = net_.connect(settings_.host, settings_.port, alive_);
    if (connected.status == platform::connect_status::stopped) return {};
    std::string announcement;
    const auto claim = [this](const platform::connect_result& result) {
        if (!settings_.claim) return std::string();
        auto taken = settings_.claim(result.address, said_);
        say_lines();
        return taken;
    };
    if (connected.status == platform::connect_status::connected) {
        if (auto taken = claim(connected); !taken.empty()) return {std::move(taken)};
        console_.say(connected_line(connected, settings_.port));
        // The empty line closes the start when nothing follows; the outputs' own
        // lines (frames and rows waiting from before) follow the connection at once.
        out_.start(clock_.now(), said_);
        if (said_.empty()) console_.say("");
        say_lines();
        engine_is(formats::engine_state::connected, {});
    } else if (!settings_.wait_for_engine) {
        return {start_failure_line(connected, settings_.host, settings_.port)};
    } else {
        say(policy_.attempt_failed(connected.reason));
        start_outputs();
        engine_is(formats::engine_state::unreachable, connected.reason);
        connected = connect_again();
        if (connected.status != platform::connect_status::connected) return {};
        if (auto taken = claim(connected); !taken.empty()) return {std::move(taken)};
        announcement = connected_line(connected, settings_.port);
    }
    for (;;) {
        const held_socket connection(net_, connected.socket.release());
        protocol_.restart();
        policy_.connected(std::exchange(announcement, {}), clock_.now());
        engine_is(formats::engine_state::connected, {});
        // A failed send shows as a lost connection at the next read.
        if (const auto greeting = protocol_.greeting(); !greeting.empty())
            static_cast<void>(net_.send_all(connection.get(), greeting));
        const auto end = receive_until_lost(connection.get());
        if (end.stopped) return {};
        say(policy_.lost(end.how, end.detail, clock_.now()));
        engine_is(formats::engine_state::unreachable, lost_reason(end.how, end.detail));
        connected = connect_again();
        if (connected.status != platform::connect_status::connected) return {};
        announcement = connected_line(connected, settings_.port);
    }
}

void engine_link::engine_is(formats::engine_state state, const std::string& reason) {
    out_.engine(state, reason, clock_.now(), said_);
    say_lines();
}

}  // namespace sources
