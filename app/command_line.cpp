/*
 * Turns the program's arguments into a command_line value and builds the usage, help and version
 * texts. Parsing has two stages. First a loop looks each option up in one table, whose setters
 * write through parse_state into the result, while plain arguments are put aside. Then the checks
 * that involve several options run, and the plain arguments become host and port, more replay
 * files or notes. The split is needed because options may come in any order, so a setter cannot
 * know what follows it. Bad input is reported through the result's error text, and when that is
 * set the other fields may be half filled.
 */
#include "app/command_line.hpp"

#include "platform/mqtt.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <system_error>

#ifndef DECODER_VERSION
// Stands in when the build defines no version. A definition from the build has to be a quoted
// string literal, because version_line appends it to a string and version() returns a view of it.
#define DECODER_VERSION "0.0.0"
#endif

namespace app {

namespace {

// What the options have set so far, and the first error met; the plain arguments are
// sorted out once all options are known.
struct parse_state {
    // Refers to the result that parse_command_line is building, so setters fill it directly. The
    // result has to be declared before this state and outlive it.
    command_line& parsed;
    std::string_view program;
    bool kiss = false;
    // The bits are 1, 2 and 4, so 7 means all three were given and 0 none; anything between is an
    // incomplete set.
    unsigned share_values = 0;   // one bit each for --share, --callsign and --location
    // This and the next three fields keep the name of the last such option given, for use in the
    // error text. They are views into the argument strings and own nothing.
    std::string_view share_extra;  // a sharing option that needs those three
    std::string_view influx_extra;  // an InfluxDB option that needs --influx
    std::string_view mqtt_extra;   // an MQTT option that needs --mqtt
    std::string_view collector_extra;  // an option that needs --mqtt-source
    // Set by --mqtt-source. The result's `from` field becomes source::mqtt only after the
    // conflicts with other options have been ruled out.
    bool collecting = false;
    // Tells a prefix given as empty from one not given at all; the topic string is empty in both
    // cases, but only the first goes through the topic check.
    bool topic_given = false;
};

// The name goes in twice, once for each form of the command, so the argument is copied into a
// string that can be joined to the literals.
std::string usage(std::string_view program) {
    const std::string name(program);
    return "Usage: " + name +
           " [--kiss] [--history FILE] [--page FILE] [--keepalive SECONDS] [--wait-for-engine] HOST PORT, or " + name +
           " --replay FILE... [--history FILE] [--page FILE]";
}

// The first error wins: once one is stored, later calls change nothing, so the order of the checks
// decides which message the user sees. A text that ends in a question mark is followed by a space
// instead of a full stop before the usage.
void unusable(parse_state& state, const std::string& what) {
    if (!state.parsed.error.empty()) return;
    state.parsed.error = what + (what.ends_with('?') ? " " : ". ") + usage(state.program);
}

// Gives nothing for a bad value and leaves the message to the caller. "4" and "7200" pass, "3" and
// "7201" fail the range check, and "70000" already fails in parse_decimal_u16. An upper limit
// above 65535 would therefore need another parser.
std::optional<unsigned> parse_seconds(std::string_view text) {
    const auto value = parse_decimal_u16(text);  // the same digits rule; the range is checked below
    if (!value || *value < min_keepalive_seconds || *value > max_keepalive_seconds) return std::nullopt;
    return *value;
}

// Hours as a plain decimal number, above 0 and at most a month.
std::optional<double> parse_hours(std::string_view text) {
    // Overwritten by from_chars on success. The whole text has to be used up, so "6h" is refused
    // because parsing stops at the "h".
    double hours = 0;
    const auto* end = text.data() + text.size();
    // from_chars ignores the locale, so the decimal separator is a point on every machine. The
    // fixed format takes no exponent: for "1e2" it stops at the "e", and the comparison of `stop`
    // with `end` then refuses the text.
    const auto [stop, fault] = std::from_chars(text.data(), end, hours, std::chars_format::fixed);
    if (text.empty() || text.front() == '-' || fault != std::errc() || stop != end) return std::nullopt;
    // Written as a negated range so that "nan", which from_chars can parse, is refused too: both
    // comparisons are false for it. "720" passes and "720.5" does not.
    if (!(hours > 0 && hours <= 720)) return std::nullopt;
    return hours;
}

// A file name option: empty is no name.
void set_file(parse_state& state, std::string_view name, std::string_view value, std::string& file) {
    // The value is stored even when it is empty. That does no harm, since the recorded error makes
    // the result unusable for a run.
    if (value.empty()) unusable(state, std::string(name) + " needs a file name");
    file = value;
}

// A sharing value, parsed by the SiDS format's own rule.
void share_value(parse_state& state, unsigned bit, const std::string& error) {
    // The bit is set even when the value was refused. The error recorded with it ends parsing
    // before the bits are compared, so the user reads about the bad value and not about a missing
    // option. An empty error text means the value was accepted.
    state.share_values |= bit;
    if (!error.empty()) unusable(state, error);
}

// One row per option: parsing and the --help list are both made from this table, so
// that an option cannot be known to one and not the other. A value name marks an
// option that takes a value; `set` gets the option's name and that value.
struct option {
    // Compared in full with the part of the argument before any "=", so shortened names are not
    // recognised.
    std::string_view name;
    // Has three forms. Empty means the option takes no value. A leading "[" means the value is
    // optional and may only follow "=". Anything else means a value is required, after "=" or as
    // the next argument.
    std::string_view value_name;
    // Lines are separated by a newline character, and option_list indents each of them. An empty
    // text keeps the row out of the --help list, as for -h.
    std::string_view help;
    // A plain function pointer, so the lambdas in the table cannot capture anything; all they work
    // on has to come in through `state`.
    void (*set)(parse_state& state, std::string_view name, std::string_view value);
};

// The row order is the order of the --help list. The array takes its size from the rows, so a new
// option needs a row and no count to adjust.
constexpr std::array options{
    option{"--kiss", "",
           "HOST PORT is a KISS TCP server (Dire Wolf's KISS port,\n"
           "gr-satellites, a TNC) instead of an AGWPE one",
           [](parse_state& state, std::string_view, std::string_view) { state.kiss = true; }},
    option{"--replay", "FILE...",
           "decode recorded frames instead of connecting: KISS files,\n"
           "SatNOGS exports (time|hex lines) or a history written\n"
           "by this program; - reads standard input; tm.tmp gets the\n"
           "newest frame's report at the end",
           [](parse_state& state, std::string_view name, std::string_view value) {
               // Each --replay adds an empty entry and fills it in place, so the option can be
               // repeated. Files that follow without the option name arrive as plain arguments and
               // are appended later: `--replay a b --replay c` gives a, c, b.
               set_file(state, name, value, state.parsed.replay_files.emplace_back());
           }},
    option{"--history", "FILE", "append one CSV row for every telemetry frame to FILE",
           [](parse_state& state, std::string_view name, std::string_view value) {
               // A repeated --history replaces the earlier file, unlike --replay, which collects.
               // The other options that take one file behave the same way.
               set_file(state, name, value, state.parsed.history);
           }},
    option{"--page", "FILE",
           "keep a status page up to date in FILE (for example\n"
           "tm.html): the newest values and plots of the last day,\n"
           "one self-contained HTML file any browser opens",
           [](parse_state& state, std::string_view name, std::string_view value) {
               set_file(state, name, value, state.parsed.page);
           }},
    option{"--channels", "FILE",
           "the operator's names, notes and limits for the values\n"
           "(TOML, see channels.example.toml): shown on the page,\n"
           "values entering or leaving alarm said on the console",
           [](parse_state& state, std::string_view name, std::string_view value) {
               set_file(state, name, value, state.parsed.channels);
           }},
    option{"--satellites", "FILE",
           "decode the satellites FILE names besides QX7T, each with\n"
           "its Kaitai Struct description (TOML, see\n"
           "satellites.example.toml): each gets its own history, part\n"
           "of the page and entries in every other output",
           [](parse_state& state, std::string_view name, std::string_view value) {
               set_file(state, name, value, state.parsed.satellites);
           }},
    option{"--status", "FILE",
           "keep the decoder's health as JSON in FILE for other\n"
           "programs (engine state, last frames, counts, alarms)",
           [](parse_state& state, std::string_view name, std::string_view value) {
               set_file(state, name, value, state.parsed.status);
           }},
    option{"--metrics", "FILE",
           "keep the decoder's health and the newest values in FILE\n"
           "in Prometheus' text format, every 10 s (for a textfile\n"
           "collector: node_exporter, windows_exporter)",
           [](parse_state& state, std::string_view name, std::string_view value) {
               set_file(state, name, value, state.parsed.metrics);
           }},
    option{"--silence", "HOURS",
           "say when the engine has been connected this long\n"
           "without a telemetry frame, and when frames come back",
           [](parse_state& state, std::string_view, std::string_view value) {
               // On a bad value silence_hours keeps what it had, and the message quotes the text
               // as the user typed it.
               if (const auto hours = parse_hours(value)) {
                   state.parsed.silence_hours = *hours;
                   return;
               }
               unusable(state, "Invalid silence \"" + std::string(value) +
                                   "\": give hours above 0 and at most 720, for example 6 or 0.5");
           }},
    option{"--verbose", "",
           "a console line for every telemetry frame: its time, its\n"
           "counter and any value in warning or alarm",
           [](parse_state& state, std::string_view, std::string_view) { state.parsed.verbose = true; }},
    option{"--keepalive", "SECONDS",
           "give up a silent connection whose engine host has\n"
           "vanished after this long (default 90, from 4 to 7200)",
           [](parse_state& state, std::string_view, std::string_view value) {
               if (const auto seconds = parse_seconds(value)) {
                   state.parsed.keepalive_seconds = *seconds;
                   return;
               }
               // The limits are taken from the constants, so this message follows a change to
               // them; the help text above spells the numbers out and has to be edited by hand.
               unusable(state, "Invalid keepalive \"" + std::string(value) + "\": give whole seconds from " +
                                   std::to_string(min_keepalive_seconds) + " to " +
                                   std::to_string(max_keepalive_seconds));
           }},
    option{"--wait-for-engine", "",
           "an engine that cannot be reached at start is tried again\n"
           "every 5 seconds until it answers, as after a lost\n"
           "connection, instead of ending the program",
           [](parse_state& state, std::string_view, std::string_view) { state.parsed.wait_for_engine = true; }},
    option{"--share", "NORAD_ID",
           "share every telemetry frame with the SatNOGS network as\n"
           "frames of the satellite with this NORAD catalogue number\n"
           "(or SatNOGS DB's temporary 99xxx one; the examples' 99999\n"
           "is a placeholder for it); the callsign and location\n"
           "become public",
           [](parse_state& state, std::string_view, std::string_view value) {
               // The parser writes the number into the settings and returns an error text, which
               // share_value then records together with bit 1. --callsign and --location work the
               // same way with bits 2 and 4.
               share_value(state, 1U, formats::parse_norad_id(value, state.parsed.share.norad_id));
           }},
    option{"--callsign", "CALL", "the station's callsign, sent with each shared frame",
           [](parse_state& state, std::string_view, std::string_view value) {
               share_value(state, 2U, formats::parse_callsign(value, state.parsed.share.callsign));
           }},
    option{"--location", "LAT,LON",
           "the station's position in signed decimal degrees, north\n"
           "and east positive, for example 49.73145,8.95564",
           [](parse_state& state, std::string_view, std::string_view value) {
               share_value(state, 4U, formats::parse_location(value, state.parsed.share.position));
           }},
    option{"--share-url", "URL", "another SiDS server (default https://db.satnogs.org/api/telemetry/)",
           [](parse_state& state, std::string_view name, std::string_view value) {
               state.share_extra = name;
               // Bit 0 leaves share_values unchanged: another server is optional and does not
               // count towards the three required values. Remembering the name in share_extra is
               // what gets `--share-url` alone refused later.
               share_value(state, 0U, formats::parse_share_url(value, state.parsed.share.url));
           }},
    option{"--share-queue", "FILE",
           "refused frames go to FILE.refused (default share.outbox\n"
           "in the current folder); frames an older version left\n"
           "waiting in FILE move into the journal",
           [](parse_state& state, std::string_view name, std::string_view value) {
               state.share_extra = name;
               set_file(state, name, value, state.parsed.share.queue);
           }},
    option{"--share-ca", "FILE", "also trust the certificate authority in this PEM file",
           [](parse_state& state, std::string_view name, std::string_view value) {
               state.share_extra = name;
               set_file(state, name, value, state.parsed.share.ca_file);
           }},
    option{"--share-dry-run", "", "show each request instead of sending it",
           [](parse_state& state, std::string_view name, std::string_view) {
               // A dry run still needs the three sharing values, hence the entry in share_extra
               // like the options that carry a value.
               state.share_extra = name;
               state.parsed.share.dry_run = true;
           }},
    option{"--share-replayed", "", "share frames from --replay too (those with a time)",
           [](parse_state& state, std::string_view name, std::string_view) {
               state.share_extra = name;
               state.parsed.share.replayed = true;
           }},
    option{"--influx", "URL",
           "write every telemetry frame as a point to InfluxDB at\n"
           "URL: http://HOST:8086/write?db=NAME for 1.x,\n"
           "VictoriaMetrics or Telegraf, or\n"
           "http://HOST:8086/api/v2/write?org=ORG&bucket=BUCKET\n"
           "for 2.x and 3.x (its token in DECODER_INFLUX_TOKEN)",
           [](parse_state& state, std::string_view, std::string_view value) {
               // Set before the URL is examined, so this flag means that --influx was given, and
               // the stored error tells whether its URL was usable.
               state.parsed.influx = true;
               if (auto error = formats::parse_influx_url(value, state.parsed.influx_to.url); !error.empty())
                   unusable(state, "--influx: " + error);
           }},
    option{"--influx-queue", "FILE",
           "refused frames go to FILE.refused (default\n"
           "influx.outbox in the current folder); frames an older\n"
           "version left waiting in FILE move into the journal",
           [](parse_state& state, std::string_view name, std::string_view value) {
               state.influx_extra = name;
               set_file(state, name, value, state.parsed.influx_to.queue);
           }},
    option{"--influx-ca", "FILE", "trust InfluxDB's certificate authority in this PEM file",
           [](parse_state& state, std::string_view name, std::string_view value) {
               state.influx_extra = name;
               set_file(state, name, value, state.parsed.influx_to.ca_file);
           }},
    option{"--mqtt", "URL",
           "publish every telemetry frame to an MQTT broker:\n"
           "mqtt://[USER[:PASSWORD]@]HOST[:PORT] (port 1883) or\n"
           "mqtts://... (8883, certificate checked); the password\n"
           "may come from DECODER_MQTT_PASSWORD instead",
           [](parse_state& state, std::string_view name, std::string_view value) {
               // Asked when the option is used, so the same table serves builds with and without
               // MQTT. Returning here leaves `publishing` false and the URL unparsed.
               if (!platform::mqtt_available()) {
                   unusable(state, std::string(name) + " is not in this Windows build");
                   return;
               }
               state.parsed.publishing = true;
               state.parsed.mqtt.url = value;
               // The TLS question comes second because the `tls` flag it reads belongs to the
               // parsed URL, which means something only once parsing has succeeded.
               if (auto error = formats::parse_mqtt_url(value, state.parsed.mqtt.parsed); !error.empty()) {
                   unusable(state, error);
               } else if (state.parsed.mqtt.parsed.tls && !platform::mqtt_tls_available()) {
                   unusable(state, "mqtts:// is not in this Windows build: give an mqtt:// URL to " + std::string(name));
               }
           }},
    option{"--mqtt-topic", "PREFIX",
           "the topics' prefix (default qx7t/HOST, this machine's name);\n"
           "with --mqtt-source the stations' prefixes, + for any one\n"
           "level (default qx7t/+)",
           [](parse_state& state, std::string_view name, std::string_view value) {
               state.mqtt_extra = name;
               state.topic_given = true;
               // Stored unchecked, because a "+" level is allowed with --mqtt-source and that
               // option may still follow. parse_command_line checks the text once it knows which
               // mode applies.
               state.parsed.mqtt.topic = value;
           }},
    option{"--mqtt-ca", "FILE", "also trust the certificate authority in this PEM file",
           [](parse_state& state, std::string_view name, std::string_view value) {
               state.mqtt_extra = name;
               set_file(state, name, value, state.parsed.mqtt.ca_file);
           }},
    option{"--mqtt-queue", "FILE",
           "refused frames go to FILE.refused (default mqtt.outbox);\n"
           "frames an older version left waiting in FILE move into\n"
           "the journal",
           [](parse_state& state, std::string_view name, std::string_view value) {
               state.mqtt_extra = name;
               set_file(state, name, value, state.parsed.mqtt.queue);
           }},
    option{"--mqtt-discovery", "[=PREFIX]",
           "announce the values to Home Assistant (MQTT discovery,\n"
           "default prefix homeassistant)",
           [](parse_state& state, std::string_view name, std::string_view value) {
               state.mqtt_extra = name;
               // Both `--mqtt-discovery` and `--mqtt-discovery=` arrive here with an empty value
               // and get the default prefix. This prefix does not depend on the mode, so it can be
               // checked at once.
               const std::string prefix = value.empty() ? std::string("homeassistant") : std::string(value);
               if (auto fault = formats::topic_fault(prefix); !fault.empty()) {
                   unusable(state, "Invalid discovery prefix \"" + prefix + "\" for " + std::string(name) + ": " + fault);
               }
               state.parsed.mqtt.discovery = prefix;
           }},
    option{"--journal", "FILE",
           "the frames that sharing, InfluxDB and MQTT still have to\n"
           "send (default decoder.journal in the current folder)",
           [](parse_state& state, std::string_view name, std::string_view value) {
               set_file(state, name, value, state.parsed.journal);
           }},
    option{"--mqtt-source", "URL",
           "take the frames a team's stations publish to this MQTT\n"
           "broker (as --mqtt gives them) instead of an engine's: each\n"
           "frame once, with the earliest time any station gives",
           [](parse_state& state, std::string_view name, std::string_view value) {
               if (!platform::mqtt_available()) {
                   unusable(state, std::string(name) + " is not in this Windows build");
                   return;
               }
               // Recorded in the state and not yet in the result's source: --mqtt, --replay,
               // --kiss or HOST PORT may still turn up and make the combination an error.
               state.collecting = true;
               state.parsed.collector.url = value;
               if (auto error = formats::parse_mqtt_url(value, state.parsed.collector.parsed); !error.empty()) {
                   unusable(state, std::string(name) + ": " + error);
               } else if (state.parsed.collector.parsed.tls && !platform::mqtt_tls_available()) {
                   unusable(state, "mqtts:// is not in this Windows build: give an mqtt:// URL to " + std::string(name));
               }
           }},
    option{"--mqtt-client-id", "ID",
           "the collector's persistent session at the broker (default\n"
           "qx7t-collector-HOST- and a hash of the working folder)",
           [](parse_state& state, std::string_view name, std::string_view value) {
               state.collector_extra = name;
               // Accepts the characters from "!" to "~". Bytes of non-ASCII text fail whether char
               // is signed or not: they are either negative, and so below the space, or above "~".
               const bool fits = !value.empty() && value.size() <= 128 &&
                                 std::all_of(value.begin(), value.end(), [](char c) { return c > ' ' && c <= '~'; });
               if (!fits) unusable(state, "Invalid client id \"" + std::string(value) + "\" for " + std::string(name) +
                                              ": give 1 to 128 printable characters without spaces");
               state.parsed.collector.client_id = value;
           }},
    option{"--merge-window", "MINUTES",
           "copies of the same frame this close in time are one frame\n"
           "(default 10, from 1 to 1440)",
           [](parse_state& state, std::string_view name, std::string_view value) {
               state.collector_extra = name;
               // Reuses the digits-only rule, so "010" is 10 while "+5" and "2.5" are refused, as
               // are "0" and "1441" by the range check.
               const auto minutes = parse_decimal_u16(value);
               if (!minutes || *minutes < 1 || *minutes > 1440) {
                   unusable(state, "Invalid merge window \"" + std::string(value) + "\" for " + std::string(name) +
                                       ": give whole minutes from 1 to 1440");
                   return;
               }
               state.parsed.collector.window_minutes = *minutes;
           }},
    option{"--stations", "FILE",
           "append one CSV row for every station's copy of every\n"
           "frame to FILE: which stations heard it, and when",
           [](parse_state& state, std::string_view name, std::string_view value) {
               state.collector_extra = name;
               set_file(state, name, value, state.parsed.collector.stations);
           }},
    option{"--describe", "FILE",
           "read frames from standard input, one hex line each, with\n"
           "the Kaitai Struct description FILE (.ksy) and write one\n"
           "JSON line a frame: the values its :field lines name",
           [](parse_state& state, std::string_view name, std::string_view value) {
               set_file(state, name, value, state.parsed.description);
               // Replaces only an ordinary run. Between --version and --describe the one given
               // first therefore stands, while --help overrides both wherever it appears.
               if (state.parsed.asks == command::run) state.parsed.asks = command::describe;
           }},
    option{"--help", "", "show this text and exit",
           [](parse_state& state, std::string_view, std::string_view) { state.parsed.asks = command::help; }},
    option{"-h", "", "",
           [](parse_state& state, std::string_view, std::string_view) { state.parsed.asks = command::help; }},
    option{"--version", "", "show the version and exit",
           [](parse_state& state, std::string_view, std::string_view) {
               if (state.parsed.asks == command::run) state.parsed.asks = command::version;
           }},
};

// Returns the address of the row in the table, which lives as long as the program. The loop
// variable has to stay a reference, since the address of a copy would dangle. Null means the name
// is unknown.
const option* find_option(std::string_view name) {
    for (const auto& candidate : options)
        if (candidate.name == name) return &candidate;
    return nullptr;
}

// The option list of --help, from the table: names and value names in a column of
// their own, help text beside them.
std::string option_list() {
    // The width of the left column, counted with the two leading spaces. It also sets the indent
    // of each further help line, so both stay aligned if it changes.
    constexpr std::size_t help_column = 24;
    std::string list;
    for (const auto& entry : options) {
        if (entry.help.empty()) continue;  // another name for an option listed already
        // Appended piece by piece: GCC 12 reports a false overlap for the sum on 32-bit ARM.
        std::string head = "  ";
        head.append(entry.name);
        // "[=PREFIX]": a value that may follow the name after '=' only.
        if (!entry.value_name.empty() && !entry.value_name.starts_with('[')) head.append(" ");
        head.append(entry.value_name);
        // A name too long for its column gets its help on the next line.
        if (head.size() >= help_column) head += '\n';
        // Pads the head so that the help starts in the same column either way. "  --history FILE"
        // has 16 characters and is filled up to 24. "  --merge-window MINUTES" has exactly 24,
        // leaving no room for a gap, so it got a newline above and now grows by 24 spaces, from 25
        // to 49 characters.
        head.resize(head.back() == '\n' ? head.size() + help_column : std::max(head.size() + 1, help_column), ' ');
        list += head;
        std::string_view help = entry.help;
        // A build whose MQTT client has no TLS offers no mqtts:// it would refuse.
        constexpr std::string_view without_tls =
            "publish every telemetry frame to an MQTT broker:\n"
            "mqtt://[USER[:PASSWORD]@]HOST[:PORT] (port 1883; mqtts://\n"
            "is not in this Windows build); the password may come from\n"
            "DECODER_MQTT_PASSWORD instead";
        // Swaps the text before it is split into lines, so the replacement is indented like any
        // other. A build without MQTT at all keeps the normal text and gets a remark appended
        // further down.
        if (entry.name == "--mqtt" && platform::mqtt_available() && !platform::mqtt_tls_available()) help = without_tls;
        // Prints one line per round and cuts it off the front of `help`. The last line has no
        // newline after it and is added once the loop ends.
        for (auto end = help.find('\n'); end != std::string_view::npos; end = help.find('\n')) {
            list.append(help.substr(0, end));
            list += '\n' + std::string(help_column, ' ');
            help.remove_prefix(end + 1);
        }
        list.append(help);
        // The prefix match marks the whole group of rows whose names begin with --mqtt, including
        // --mqtt-source and --mqtt-client-id.
        if (entry.name.starts_with("--mqtt") && !platform::mqtt_available()) list.append(" (not in this Windows build)");
        if (entry.name == "--mqtt-ca" && platform::mqtt_available() && !platform::mqtt_tls_available())
            list.append(" (mqtts://, not in this Windows build)");
        list += '\n';
    }
    return list;
}

// A filter for the stations' prefixes: a prefix, some of whose levels may be +.
std::string filter_fault(std::string_view filter) {
    // Collects a copy of the filter in which each level that is exactly "+" is replaced by "x", so
    // that topic_fault can judge the rest by its usual rules. "qx7t/+" is checked as "qx7t/x",
    // while "qx7t/a+" is passed on unchanged.
    std::string plain;
    std::size_t start = 0;
    for (;;) {
        const auto end = filter.find('/', start);
        // Empty levels are kept, so "a//b" and "a/" reach topic_fault as they were written. After
        // a trailing slash `start` equals the length, which substr accepts and answers with an
        // empty view.
        const auto level = filter.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        plain += level == "+" ? std::string_view("x") : level;
        if (end == std::string_view::npos) break;
        plain += '/';
        start = end + 1;
    }
    return formats::topic_fault(plain);
}

// A plain argument after HOST PORT is ignored; one that looks like a file for an
// option gets that option suggested, since a forgotten option name is the usual cause.
std::string ignored_note(std::string_view arg) {
    // The note is only a remark for the start of the run; it does not go through unusable and
    // leaves the error empty.
    std::string note = "ignored: ";
    note.append(arg);
    if (const auto meant = meant_option(arg); !meant.empty()) note.append(" \xE2\x80\x94 did you mean ").append(meant).append("?");
    return note;
}

}  // namespace

// Judges by the file name's ending alone and does not look at the disk. "LOG.CSV" gives "--history
// LOG.CSV" with the spelling kept, and "localhost" gives an empty string.
std::string meant_option(std::string_view arg) {
    const auto ends_with = [arg](std::string_view ending) {
        // Asks for at least one character before the ending, so a bare ".csv" gets no suggestion.
        if (arg.size() <= ending.size()) return false;
        const auto tail = arg.substr(arg.size() - ending.size());
        for (std::size_t i = 0; i < tail.size(); ++i) {
            // Lowers ASCII letters by hand, independent of the locale. The argument's letters
            // alone are changed, so the endings passed in have to be lower case.
            const char c = tail[i] >= 'A' && tail[i] <= 'Z' ? static_cast<char>(tail[i] - 'A' + 'a') : tail[i];
            if (c != ending[i]) return false;
        }
        return true;
    };
    std::string option;
    if (ends_with(".csv")) option = "--history";
    if (ends_with(".html") || ends_with(".htm")) option = "--page";
    if (!option.empty()) option.append(" ").append(arg);
    return option;
}

// Shared by ports, keepalive seconds and merge minutes, each caller adding its own range. Signs,
// spaces and empty text give nothing; "0080" gives 80.
std::optional<std::uint16_t> parse_decimal_u16(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::uint32_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10U + static_cast<std::uint32_t>(c - '0');
        // Checked after each digit, which also keeps the sum from overflowing: the value is at
        // most 65535 before the next step, so it reaches at most 655359, and a text of any length
        // ends safely.
        if (value > 65535U) return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

// Runs in a fixed order: read all arguments, answer describe, help or version, stop at the first
// error of the loop, check combinations of options, and settle the source of frames. An early
// return leaves the later fields at their defaults.
command_line parse_command_line(std::span<const char* const> args, std::string_view program) {
    command_line parsed;
    // Filled by position, so a field added to parse_state or moved within it has to be matched
    // here.
    parse_state state{parsed, program, false, 0, {}, {}, {}, {}, false, false};
    // Holds views into `args`; whatever the result keeps of them is copied into strings below.
    std::vector<std::string_view> plain;
    bool options_end = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        // A lone "-" is shorter than two characters and counts as plain, which lets it stand for
        // standard input among the replay files. After "--" even names that begin with a dash are
        // plain.
        if (options_end || arg.size() < 2 || arg[0] != '-') {
            plain.push_back(arg);
            continue;
        }
        if (arg == "--") {
            options_end = true;
            continue;
        }
        const auto equals = arg.find('=');
        const std::string_view name = arg.substr(0, equals);
        const option* known = find_option(name);
        if (known == nullptr) {
            // The loop goes on after an error, because a later --help or --version still has to be
            // noticed.
            unusable(state, "Unknown option \"" + std::string(arg) + "\"");
            continue;
        }
        std::string_view value;
        if (known->value_name.starts_with('[')) {
            // The next argument is left alone here, so in `--mqtt-discovery HOST PORT` the host
            // stays a plain argument and is not taken for the prefix.
            if (equals != std::string_view::npos) value = arg.substr(equals + 1);
        } else if (!known->value_name.empty()) {
            if (equals != std::string_view::npos) {
                value = arg.substr(equals + 1);
            } else if (i + 1 < args.size()) {
                // Takes the next argument whatever it begins with, and the increment keeps the
                // loop from reading it again. This is what lets `--replay -` and `--location
                // -33.9,151.2` work.
                value = args[++i];
            } else {
                unusable(state, std::string(name) + " needs a value");
                continue;
            }
        } else if (equals != std::string_view::npos) {
            unusable(state, std::string(name) + " takes no value");
            continue;
        }
        // Setters get the name without any "=value" part, ready for use in messages.
        known->set(state, name, value);
    }
    // Handled before help and version because its errors count, while theirs are dropped.
    if (parsed.asks == command::describe) {
        // Frames come from standard input alone: nothing else goes with it.
        if (!parsed.error.empty()) return parsed;
        // `--describe frames.ksy` arrives as two arguments and `--describe=frames.ksy` as one,
        // hence the two cases. Adding `--page tm.html` to the first makes four and is refused.
        if (args.size() != 2 && !(args.size() == 1 && std::string_view(args[0]).starts_with("--describe=")))
            unusable(state, "--describe FILE goes alone: frames come from standard input");
        return parsed;
    }
    // Asking for help or the version is never an error, whatever else stands there.
    if (parsed.asks != command::run) {
        parsed.error.clear();
        return parsed;
    }
    // From here on each value given has passed its own parser, so the checks below deal with
    // combinations alone.
    if (!parsed.error.empty()) return parsed;
    // --share and --location without --callsign give 1 + 4 = 5, which is refused; 0 is an ordinary
    // run without sharing.
    if (state.share_values != 0 && state.share_values != 7U) {
        unusable(state, "--share, --callsign and --location go together: give all three to share frames");
        return parsed;
    }
    parsed.sharing = state.share_values == 7U;
    if (!parsed.sharing && !state.share_extra.empty()) {
        unusable(state, std::string(state.share_extra) + " needs --share NORAD_ID --callsign CALL --location LAT,LON");
        return parsed;
    }
    if (!parsed.influx && !state.influx_extra.empty()) {
        unusable(state, std::string(state.influx_extra) + " needs --influx URL");
        return parsed;
    }
    // The topic, authority and queue options serve both directions, so either --mqtt or
    // --mqtt-source satisfies them.
    if (!parsed.publishing && !state.collecting && !state.mqtt_extra.empty()) {
        unusable(state, std::string(state.mqtt_extra) + " needs --mqtt URL");
        return parsed;
    }
    if (!state.collecting && !state.collector_extra.empty()) {
        unusable(state, std::string(state.collector_extra) + " needs --mqtt-source URL");
        return parsed;
    }
    if (state.collecting) {
        // Without --mqtt-topic the default filter is checked, but it is not written to the result:
        // the topic stays empty there, and whoever uses it has to supply the default.
        const std::string_view given = state.topic_given ? std::string_view(parsed.mqtt.topic) : std::string_view("qx7t/+");
        if (auto fault = filter_fault(given); !fault.empty()) {
            unusable(state, "Invalid topic filter \"" + std::string(given) + "\" for --mqtt-topic: " + fault);
            return parsed;
        }
        if (parsed.publishing) {
            unusable(state, "--mqtt-source and --mqtt cannot go together: the collector publishes nothing");
            return parsed;
        }
        if (!parsed.replay_files.empty()) {
            unusable(state, "--mqtt-source and --replay cannot go together: give one source of frames");
            return parsed;
        }
        if (state.kiss) {
            unusable(state, "--mqtt-source and --kiss cannot go together: the collector connects to no engine");
            return parsed;
        }
        if (!plain.empty()) {
            unusable(state, "--mqtt-source takes the place of HOST PORT: \"" + std::string(plain.front()) +
                                "\" cannot go with it");
            return parsed;
        }
        // The collector's URL was parsed into its own field, so its `tls` flag is read here; the
        // one under `mqtt` belongs to --mqtt, which was refused above.
        if (!parsed.mqtt.ca_file.empty() && !parsed.collector.parsed.tls) {
            unusable(state, "--mqtt-ca goes with an mqtts:// URL");
            return parsed;
        }
        // Returning here keeps the collector away from the demand for HOST PORT at the end.
        parsed.from = source::mqtt;
        return parsed;
    }
    // When publishing, the prefix names a single place, so it goes to topic_fault directly,
    // without the replacement of "+" levels that a filter gets.
    if (parsed.publishing && state.topic_given) {
        if (auto fault = formats::topic_fault(parsed.mqtt.topic); !fault.empty()) {
            unusable(state, "Invalid topic prefix \"" + parsed.mqtt.topic + "\" for --mqtt-topic: " + fault);
            return parsed;
        }
    }
    // A CA file given without --mqtt was refused earlier, so at this point mqtt.parsed holds a URL
    // that was really given.
    if (!parsed.mqtt.ca_file.empty() && !parsed.mqtt.parsed.tls) {
        unusable(state, "--mqtt-ca goes with an mqtts:// URL");
        return parsed;
    }
    if (parsed.share.replayed && parsed.replay_files.empty()) {
        unusable(state, "--share-replayed goes with --replay");
        return parsed;
    }
    if (!parsed.replay_files.empty()) {
        if (state.kiss) {
            unusable(state, "--kiss and --replay cannot go together: a replay connects to no engine");
            return parsed;
        }
        parsed.from = source::replay;
        // Appends the plain arguments after the files named by the option itself; none of them is
        // read as a host or port, so the return below has to come before that part.
        parsed.replay_files.insert(parsed.replay_files.end(), plain.begin(), plain.end());
        return parsed;
    }
    if (state.kiss) parsed.from = source::kiss;
    // Reached only when frames come from an engine, either AGWPE, the default, or KISS.
    if (plain.size() < 2) {
        unusable(state, "Missing arguments: give the packet engine's host and TCP port");
        return parsed;
    }
    parsed.host = plain[0];
    const auto port = parse_decimal_u16(plain[1]);
    if (!port) {
        const std::string what = "Invalid port \"" + std::string(plain[1]) + "\": give a number from 0 to 65535";
        // `--page tm.html history.csv HOST PORT`: the file took the host's place. The
        // hint first, and the usage on a line of its own, where a console would wrap it.
        if (const auto meant = meant_option(plain[0]); !meant.empty() && state.parsed.error.empty()) {
            // For `--page tm.html history.csv localhost 8000` the plain arguments are history.csv,
            // localhost and 8000, so "localhost" was read as the port and the hint names --history
            // history.csv. The text is assigned directly because unusable would put the usage on
            // the same line.
            state.parsed.error = "Did you mean " + meant + "? " + what + "\n" + usage(state.program);
            return parsed;
        }
        unusable(state, what);
        return parsed;
    }
    parsed.port = *port;
    // Starts behind host and port. Extra arguments do not stop the run; each leaves one note, in
    // the order given.
    for (std::size_t i = 2; i < plain.size(); ++i) parsed.notes.push_back(ignored_note(plain[i]));
    return parsed;
}

// Accepts a null pointer, which a program started without arguments can get. Both kinds of slash
// end a folder on every platform. An empty name, also after a trailing slash, becomes "decoder".
// An ".exe" ending is kept here.
std::string program_name(const char* argv0) {
    std::string_view name = argv0 != nullptr ? argv0 : "";
    const auto slash = name.find_last_of("/\\");
    if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
    return name.empty() ? "decoder" : std::string(name);
}

std::string help_text(std::string_view program) {
    std::string text = usage(program) + "\n";
    // The raw string begins with a newline, which leaves an empty line below the usage. Text added
    // to it must not contain a closing bracket directly followed by a double quote, as that would
    // end the literal.
    text += R"(
Connects to a packet engine (Dire Wolf, UZ7HO SoundModem, AGWPE) over its AGWPE
TCP/IP interface at HOST:PORT, asks for every received AX.25 frame in raw form,
decodes the telemetry block of each frame whose destination begins with QX7T and
rewrites the 43-line report tm.tmp in the current folder. Runs until stopped;
a lost engine is reconnected every 5 seconds.

Options (before or after HOST PORT):
)";
    text += option_list();
    return text;
}

std::string version_line(std::string_view program) {
    // Longer than four characters, so that a name consisting of the extension alone is not cut to
    // nothing. "decoder.exe" becomes "decoder"; a mixed spelling such as ".Exe" is left as it is.
    if (program.size() > 4) {
        const auto extension = program.substr(program.size() - 4);
        if (extension == ".exe" || extension == ".EXE") program.remove_suffix(4);
    }
    return std::string(program) + " " + DECODER_VERSION;
}

// The view points at a string literal, so it stays valid for the whole run and callers may keep
// it.
std::string_view version() { return DECODER_VERSION; }

}  // namespace app
