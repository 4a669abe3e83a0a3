#pragma once
// What the station says about its connection to the engine, and when: pure, fed the
// connection's events and the time.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

namespace sources {

using steady = std::chrono::steady_clock;

inline constexpr int retry_seconds = 5;
// A connection that ends sooner than this without one whole message was not served
// (an engine with no room for another client accepts and closes at once).
inline constexpr auto settle_time = std::chrono::seconds(3);

enum class ending {
    closed,   // the engine closed the connection
    failed,   // a read failed
    garbled,  // the stream cannot be followed any more
};

// A connection proves itself by one whole message, or by lasting settle_time without a
// byte that was not one (an idle engine). One
// that ends before it proved itself is a failed attempt, said once for each new kind
// of failure; the connection line of a reconnection waits until it has proved itself,
// so that an engine that keeps failing leaves the console quiet.
class connection_policy {
public:
    // `engine` is HOST:PORT as given, for the lines. `hint` gives a few words for the
    // line about a peer that is no packet engine, from the first byte it sent.
    explicit connection_policy(std::string engine, std::function<std::string(std::uint8_t)> hint = {});

    // A new connection. `announcement` is its connection line, said once it proves
    // itself; empty when it was said already (at start).
    void connected(std::string announcement, steady::time_point now);

    // Bytes came, holding `messages` whole messages (maybe none). A line to say, or nothing.
    std::optional<std::string> received(std::span<const std::uint8_t> bytes, std::size_t messages);

    // When the connection proves itself by lasting, if it still can.
    [[nodiscard]] std::optional<steady::time_point> settles_at() const;
    std::optional<std::string> time_passed(steady::time_point now);

    // The connection ended `how`; `detail` is the system's reason or the stream's fault.
    std::optional<std::string> lost(ending how, const std::string& detail, steady::time_point now);

    // An attempt to connect failed for `reason`.
    std::optional<std::string> attempt_failed(const std::string& reason);

private:
    // What a failure line is about: said once for each kind, and an attempt's again
    // for each new reason, until a connection proves itself.
    enum class failure : std::uint8_t { none, attempt, closed_at_once, foreign };

    std::optional<std::string> prove();
    std::optional<std::string> say_once(failure kind, std::string line);

    std::string engine_;
    std::string announcement_;
    steady::time_point connected_at_;
    bool proven_ = true;
    std::function<std::string(std::uint8_t)> hint_;
    std::string first_bytes_;  // what an unproven connection sent, for the line about it
    std::optional<std::uint8_t> first_byte_;
    failure last_kind_ = failure::none;  // the last failure said
    std::string last_failure_;           // and its line
};

}  // namespace sources
