#pragma once
// A packet engine over TCP as a source of frames, AGWPE and KISS alike: the
// connection's whole life, from the first attempt to every reconnection, and all
// that is said about it.

#include "core/frame.hpp"
#include "outputs/fan_out.hpp"
#include "platform/platform.hpp"
#include "sources/connection_policy.hpp"
#include "sources/stream_protocol.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace sources {

struct engine_settings {
    std::string host;
    std::uint16_t port = 0;
    unsigned keepalive_seconds = 90;
    // A first attempt that fails is said and tried again like a lost connection,
    // instead of ending the program.
    bool wait_for_engine = false;
    // Called once, on the first connection, with the address connected to: a start
    // failure's line when the engine is another's, so that every name for one engine
    // is one engine. Lines to say go to the second argument.
    std::function<std::string(const std::string& address, core::lines& said)> claim;
};

// Keepalive timing that gives a vanished engine host up after about `seconds`.
platform::keepalive keepalive_for(unsigned seconds);

// How the link ended: a stop, or a first connection that failed.
struct link_end {
    std::string start_failure;  // its line, empty after a stop
};

class engine_link {
public:
    engine_link(engine_settings settings, stream_protocol& protocol, outputs::fan_out& out, core::line_out& console,
                platform::network& net = platform::system_network(), platform::clock& clock = platform::system_clock());

    // Connects, starts the outputs and hands frames on until a stop is asked for. A
    // lost or garbled connection is dropped and made again every few seconds, with
    // the protocol's greeting on each new one.
    link_end run();

private:
    struct connection_end {
        ending how = ending::closed;
        std::string detail;
        bool stopped = false;
    };

    platform::wait_status wait(platform::socket_handle connection, std::optional<core::steady::time_point> deadline);
    connection_end receive_until_lost(platform::socket_handle connection);
    platform::connect_result connect_again();
    void start_outputs();
    void say(const std::optional<std::string>& line);
    void say_lines();
    // Tells the outputs how the engine fares, for the page and the status file.
    void engine_is(formats::engine_state state, const std::string& reason);

    engine_settings settings_;
    platform::keepalive alive_;
    stream_protocol& protocol_;
    outputs::fan_out& out_;
    core::line_out& console_;
    platform::network& net_;
    platform::clock& clock_;
    connection_policy policy_;
    std::vector<std::uint8_t> buffer_;
    core::lines said_;
    bool ahead_said_ = false;  // a time too far ahead was said
};

// "Connected to ADDRESS:PORT".
std::string connected_line(const platform::connect_result& connected, std::uint16_t port);

// What to say when the first connection fails and the program ends.
std::string start_failure_line(const platform::connect_result& result, const std::string& host, std::uint16_t port);

}  // namespace sources
