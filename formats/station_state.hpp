#pragma once
// The station's state: the source and its engine, the counts, what waits for each
// forwarder, the silence watch and the values out of normal. The status file, the page,
// the metrics and the service manager each show it in their own words. Pure code.

#include "core/frame.hpp"
#include "formats/limits.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace formats {

enum class source_kind : std::uint8_t { agwpe, kiss, replay, mqtt };

enum class engine_state : std::uint8_t {
    connecting,  // before the first attempt has ended
    connected,
    unreachable,  // the last attempt failed, or the connection was lost
};

struct engine_health {
    engine_state state = engine_state::connecting;
    std::optional<core::received_time> since;
    std::string reason;  // why it is unreachable: the failure line's cause
};

// The --silence watch: no telemetry for `after_hours` while connected.
struct silence_health {
    double after_hours = 0;
    bool silent = false;
    std::optional<core::received_time> since;  // the last telemetry, or the connection, that began it
};

// A forwarding output's words wherever the station's state is shown: the output's own
// literals, which outlive every copy of that state.
struct forwarder_names {
    std::string_view name;   // the journal's and the metrics' "share"
    std::string_view key;    // the status file's and the page's "sharing"
    std::string_view label;  // the page's heading, "Sharing"
    std::string_view done;   // what is done with a frame, for the clock's line: "shared"
    bool operator==(const forwarder_names&) const = default;
};

// A forwarding output (sharing with SatNOGS, InfluxDB, MQTT): what waits, and how the
// server last answered.
struct forwarding_health : forwarder_names {
    std::uint64_t waiting = 0;                         // frames not yet accepted
    std::optional<core::received_time> last_accepted;  // when the server last took a frame
    std::optional<core::received_time> last_refused;   // when it last refused one for good
    std::string refusal;                               // why, as the console said it
    // Frames received while the system clock was not synchronised: their times are
    // wrong, so they are kept in the history but never sent.
    std::uint64_t kept_aside = 0;
    bool operator==(const forwarding_health&) const = default;
};

// A value in warning or alarm, named as the operator and the report name it.
struct flagged_value {
    std::size_t line = 0;
    std::string name;
    std::string generic_name;
    level at = level::normal;
    std::string value;
};

// A satellite the satellites file names: its frames and those its description could
// not read.
struct satellite_health {
    std::string name;
    std::uint32_t norad = 0;
    std::uint64_t frames = 0;
    std::uint64_t unreadable = 0;
    std::optional<core::received_time> last_frame;
    std::string last_error;  // the description's reason for the last unreadable frame
    // Its newest readable frame's values in warning or alarm: `line` their place from 1,
    // `generic_name` the :field name.
    std::vector<flagged_value> out_of_normal;
    bool operator==(const satellite_health&) const = default;
};

// A team's station as the collector counts it (--mqtt-source): its copies, and what
// its PREFIX/status says.
enum class station_state : std::uint8_t { unknown, online, offline };
struct station_health {
    std::string name;
    std::uint64_t frames = 0;      // frames it sent a copy of, since the stations file began
    std::uint64_t frames_24h = 0;  // of those, in the current hour and the 23 before it
    std::uint64_t only_heard = 0;  // frames no other station sent, as they were handed on
    std::optional<core::received_time> last_frame;
    station_state state = station_state::unknown;
    std::optional<core::received_time> last_heard;  // its last copy or status message
    bool operator==(const station_health&) const = default;
};

struct health {
    std::string version;
    core::received_time started;
    source_kind kind = source_kind::agwpe;
    std::string address;                                // "host:port" of the engine
    std::vector<std::string> replay_files;              // source_kind::replay
    engine_health engine;                               // not written for a replay
    std::optional<core::received_time> last_frame;      // of any kind
    std::optional<core::received_time> last_telemetry;  // a QX7T frame decoded
    std::uint64_t frames = 0;
    std::uint64_t telemetry_frames = 0;
    std::uint64_t short_frames = 0;  // telemetry frames too short to hold the block
    std::uint64_t history_rows_waiting = 0;
    // One for each forwarding output at work, in the order they were built; none
    // where nothing is forwarded.
    std::vector<forwarding_health> forwarding;
    std::optional<silence_health> silence;  // none without --silence
    std::vector<flagged_value> out_of_normal;
    std::int64_t process_id = 0;
    // False while the kernel says the system clock is not synchronised: reception
    // times are then whatever the clock was left at, often a past shutdown's or 1970.
    bool clock_synchronised = true;
    // When the decoder stopped: the last write of a page or status file says so, so
    // that nobody reads it as a decoder still watching.
    std::optional<core::received_time> stopped;
    std::vector<station_health> stations;      // a collector's, by name; empty otherwise
    std::vector<satellite_health> satellites;  // in the satellites file's order; empty without one

    // The forwarding output of that name; nothing when it is not at work.
    [[nodiscard]] const forwarding_health* forwarder(std::string_view name) const;
    // Its entry, made at the end of the list the first time.
    forwarding_health& forwarder_entry(std::string_view name);
};

// The values of `flagged` with their names from `table`.
std::vector<flagged_value> named(const channels& table, const std::vector<flagged>& flagged);

}  // namespace formats
