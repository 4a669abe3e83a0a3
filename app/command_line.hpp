#pragma once

#include "formats/influx.hpp"
#include "formats/mqtt.hpp"
#include "formats/sids.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace app {

inline constexpr int usage_status = 2;

// A silent engine host is given up as vanished after this long by default.
inline constexpr unsigned default_keepalive_seconds = 90;
inline constexpr unsigned min_keepalive_seconds = 4;
inline constexpr unsigned max_keepalive_seconds = 7200;

// What the command line asks for: a run, or one of the answers given without connecting.
enum class command { run, help, version, describe };

// What --mqtt and its options ask for.
struct mqtt_choice {
    std::string url;  // as given
    formats::mqtt_url parsed;
    std::string ca_file;
    std::string topic;  // empty: qx7t/HOST
    std::optional<std::string> discovery;  // Home Assistant's prefix; nothing: no discovery
    std::string queue;  // empty: mqtt.outbox
};

// What --mqtt-source and its options ask for.
struct collector_choice {
    std::string url;  // as given
    formats::mqtt_url parsed;
    std::string client_id;  // empty: one for this host and folder
    unsigned window_minutes = 10;
    std::string stations;   // one row for every station's copy; empty: none
};

// Where the collector keeps the copies it took and has not kept yet.
inline constexpr std::string_view collector_journal = "collector.journal";
inline constexpr std::string_view collector_topics = "collector.topics";

// Where frames come from.
enum class source { agwpe, kiss, replay, mqtt };

struct command_line {
    command asks = command::run;
    source from = source::agwpe;
    std::string host;
    std::uint16_t port = 0;
    std::vector<std::string> replay_files;  // source::replay: the recordings, "-" for standard input
    std::string history;  // the frame history file; empty when none was asked for
    std::string journal;  // the frames still to forward; empty: decoder.journal
    std::string page;     // the status page; empty when none was asked for
    std::string channels;  // the operator's channels file; empty: generic names
    std::string satellites;  // the satellites decoded besides QX7T; empty: QX7T's alone
    std::string status;    // the status file for programs; empty when none was asked for
    std::string metrics;   // the Prometheus metrics file; empty when none was asked for
    std::optional<double> silence_hours;  // --silence: said after this long without telemetry
    bool verbose = false;                 // a line for every telemetry frame
    unsigned keepalive_seconds = default_keepalive_seconds;
    bool wait_for_engine = false;  // a first connection that fails is tried again
    bool sharing = false;          // --share with --callsign and --location
    formats::share_settings share;  // what to share and where, when sharing
    bool influx = false;              // --influx: points written to InfluxDB
    formats::influx_settings influx_to;  // its URL, outbox and certificate authority
    bool publishing = false;        // --mqtt
    mqtt_choice mqtt;  // its topic and authority serve --mqtt-source too
    collector_choice collector;
    std::vector<std::string> notes;  // lines worth saying at start, the run going on
    std::string description;  // --describe: the Kaitai Struct description to read frames with
    std::string error;  // a console line when the arguments are unusable
};

// A port, a count of lines or minutes, milliseconds: decimal digits only, leading
// zeros allowed, at most 65535.
std::optional<std::uint16_t> parse_decimal_u16(std::string_view text);

// `args` without the program name. Options may stand anywhere (`--` ends them); an
// unknown one is an error. Plain arguments after the port are ignored, each with a
// note. With --replay every plain argument is a file to replay.
// `program` names the command in the usage line of an error.
command_line parse_command_line(std::span<const char* const> args, std::string_view program = "decoder");

// "--history FILE" for a plain argument FILE named like a history, "--page FILE" for
// one named like a page, or empty: the option whose name was likely forgotten.
std::string meant_option(std::string_view arg);

// The name the program was started by, without its folder: the Usage line's.
std::string program_name(const char* argv0);

// The --help text and the --version line (without ".exe") for `program`.
std::string help_text(std::string_view program);
std::string version_line(std::string_view program);

// This program's version alone, as it goes out with every shared frame.
std::string_view version();

}  // namespace app
