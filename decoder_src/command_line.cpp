/*
 * Turns the program's arguments into a command_line and supplies the usage, help and version
 * texts. parse_command_line makes one pass that looks each option up in a table, stores its value
 * and remembers the first error; rules about combinations are checked after the pass, since
 * options may stand in any order. A request for help or the version outranks errors, then come the
 * sharing rules, then replay, and last host and port. Problems are returned in error and not
 * printed, so the caller must look at asks and then error before using the rest.
 */
#include "decoder_src/command_line.hpp"

#include <array>

#ifndef DECODER_VERSION
// Used unless the build defines its own. It must be a string literal, since version() returns a
// view of it that outlives the call.
#define DECODER_VERSION "0.0.0"
#endif

namespace cli {

namespace {


// takes_value decides both whether the following argument is consumed and whether the name=value
// form is accepted.
struct option {
    std::string_view name;
    bool takes_value;
};
// Each name also needs a branch in parse_command_line: one without it would fall through to the
// last branches there and have its value read as a keepalive.
constexpr std::array<option, 16> options{{
    {"--help", false},
    {"--share", true},
    {"--callsign", true},
    {"--location", true},
    {"--share-url", true},
    {"--share-queue", true},
    {"--share-ca", true},
    {"--share-dry-run", false},
    {"--share-replayed", false},
    {"--version", false},
    {"--history", true},
    {"--keepalive", true},
    {"--kiss", false},
    {"--replay", true},
    {"--page", true},
    {"-h", false},
}};

// Returns nothing for bad digits and for a number out of range alike, so the caller has one
// message that covers both.
std::optional<unsigned> parse_seconds(std::string_view text) {
    const auto value = parse_port(text);  // the same digits rule; the range is checked below
    if (!value || *value < min_keepalive_seconds || *value > max_keepalive_seconds) return std::nullopt;
    return *value;
}

std::string usage(std::string_view program) {
    const std::string name(program);
    return "Usage: " + name + " [--kiss] [--history FILE] [--page FILE] [--keepalive SECONDS] HOST PORT, or " + name +
           " --replay FILE... [--history FILE] [--page FILE]";
}

}  // namespace

// Serves ports, the keepalive through parse_seconds, and the decoder's millisecond settings, so a
// change to the digit rule reaches all of them.
std::optional<std::uint16_t> parse_port(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::uint32_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10U + static_cast<std::uint32_t>(c - '0');
        // Checked after every digit, so value never gets beyond 65535 * 10 + 9 = 655359 and cannot
        // wrap in 32 bits, however long the text is.
        if (value > 65535U) return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

command_line parse_command_line(std::span<const char* const> args, std::string_view program) {
    command_line parsed;
    const auto unusable = [program](const std::string& what) { return what + ". " + usage(program); };
    std::vector<std::string_view> plain;
    bool options_end = false;
    bool kiss = false;
    // Sharing's three values go together; its other options need them.
    unsigned share_values = 0;
    // The last option seen that makes sense only with sharing, kept so that the error can name it.
    std::string_view share_extra;
    // The parsers in formats return an error text that is empty on success; an earlier error is
    // never replaced.
    const auto share_value = [&](const std::string& error) {
        if (!error.empty() && parsed.error.empty()) parsed.error = unusable(error);
    };
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        // A lone - has fewer than two characters and so counts as a plain argument, which a replay
        // can take as standard input. After -- everything is plain, even names with a leading
        // dash.
        if (options_end || arg.size() < 2 || arg[0] != '-') {
            plain.push_back(arg);
            continue;
        }
        if (arg == "--") {
            options_end = true;
            continue;
        }
        // Only the first = splits, so in --share-url=URL the value may contain further ones.
        const auto equals = arg.find('=');
        const std::string_view name = arg.substr(0, equals);
        const option* known = nullptr;
        for (const auto& candidate : options)
            if (candidate.name == name) known = &candidate;
        if (known == nullptr) {
            // Reading goes on after an error, so that a --help further along is still found.
            if (parsed.error.empty()) parsed.error = unusable("Unknown option \"" + std::string(arg) + "\"");
            continue;
        }
        std::string_view value;
        if (known->takes_value) {
            if (equals != std::string_view::npos) {
                value = arg.substr(equals + 1);
            } else if (i + 1 < args.size()) {
                // Taken whatever it looks like: --location -33.9,18.4 works, and --page --kiss
                // makes --kiss the file name. Advancing i keeps the value from being read again as
                // an argument.
                value = args[++i];
            } else {
                if (parsed.error.empty()) parsed.error = unusable(std::string(name) + " needs a value");
                continue;
            }
        } else if (equals != std::string_view::npos) {
            if (parsed.error.empty()) parsed.error = unusable(std::string(name) + " takes no value");
            continue;
        }
        if (name == "--help" || name == "-h") {
            parsed.asks = command::help;
        } else if (name == "--version") {
            // Help wins over the version in either order: it overwrites asks, while this sets it
            // only if nothing was asked yet.
            if (parsed.asks == command::run) parsed.asks = command::version;
        } else if (name == "--history") {
            if (value.empty() && parsed.error.empty()) parsed.error = unusable("--history needs a file name");
            parsed.history = value;
        } else if (name == "--page") {
            if (value.empty() && parsed.error.empty()) parsed.error = unusable("--page needs a file name");
            parsed.page = value;
        } else if (name == "--kiss") {
            kiss = true;
        } else if (name == "--share") {
            // The bits 1, 2 and 4 record which values were given, even one that does not parse.
            // Repeating an option sets the same bit again, where a counter would go wrong.
            share_values |= 1U;
            share_value(formats::parse_norad_id(value, parsed.share.norad_id));
        } else if (name == "--callsign") {
            share_values |= 2U;
            share_value(formats::parse_callsign(value, parsed.share.callsign));
        } else if (name == "--location") {
            share_values |= 4U;
            share_value(formats::parse_location(value, parsed.share.position));
        } else if (name == "--share-url") {
            share_extra = name;
            share_value(formats::parse_share_url(value, parsed.share.url));
        } else if (name == "--share-queue" || name == "--share-ca") {
            share_extra = name;
            if (value.empty()) share_value(std::string(name) + " needs a file name");
            (name == "--share-queue" ? parsed.share.queue : parsed.share.ca_file) = value;
        } else if (name == "--share-dry-run") {
            share_extra = name;
            parsed.share.dry_run = true;
        } else if (name == "--share-replayed") {
            share_extra = name;
            parsed.share.replayed = true;
        } else if (name == "--replay") {
            if (value.empty() && parsed.error.empty()) parsed.error = unusable("--replay needs a file name");
            // Each --replay brings one file; further names arrive as plain arguments and are added
            // after the loop.
            parsed.replay_files.emplace_back(value);
        } else if (const auto seconds = parse_seconds(value)) {
            parsed.keepalive_seconds = *seconds;
        } else if (parsed.error.empty()) {
            parsed.error = unusable("Invalid keepalive \"" + std::string(value) + "\": give whole seconds from " +
                                    std::to_string(min_keepalive_seconds) + " to " +
                                    std::to_string(max_keepalive_seconds));
        }
    }
    // Asking for help or the version is never an error, whatever else stands there.
    if (parsed.asks != command::run) {
        parsed.error.clear();
        return parsed;
    }
    if (!parsed.error.empty()) return parsed;
    // --share and --location without --callsign give 1 + 4 = 5 and are refused; 0 means no
    // sharing, 7 all three.
    if (share_values != 0 && share_values != 7U) {
        parsed.error = unusable("--share, --callsign and --location go together: give all three to share frames");
        return parsed;
    }
    parsed.sharing = share_values == 7U;
    if (!parsed.sharing && !share_extra.empty()) {
        parsed.error = unusable(std::string(share_extra) + " needs --share NORAD_ID --callsign CALL --location LAT,LON");
        return parsed;
    }
    // Sharing is known to be on here, because --share-replayed also sets share_extra and would
    // have failed the check before this one.
    if (parsed.share.replayed && parsed.replay_files.empty()) {
        parsed.error = unusable("--share-replayed goes with --replay");
        return parsed;
    }
    if (!parsed.replay_files.empty()) {
        if (kiss) {
            parsed.error = unusable("--kiss and --replay cannot go together: a replay connects to no engine");
            return parsed;
        }
        parsed.from = source::replay;
        // Files given with --replay come first, then the plain ones: "b --replay a" replays a
        // before b. Returning here keeps plain arguments from being taken as host and port.
        parsed.replay_files.insert(parsed.replay_files.end(), plain.begin(), plain.end());
        return parsed;
    }
    if (kiss) parsed.from = source::kiss;
    // Plain arguments after the second are ignored.
    if (plain.size() < 2) {
        parsed.error = unusable("Missing arguments: give the packet engine's host and TCP port");
        return parsed;
    }
    parsed.host = plain[0];
    const auto port = parse_port(plain[1]);
    if (!port) {
        parsed.error = unusable("Invalid port \"" + std::string(plain[1]) + "\": give a number from 0 to 65535");
        return parsed;
    }
    parsed.port = *port;
    return parsed;
}

// A path such as C:\tools\decoder.exe gives decoder. A null or empty argv0, or a path that ends in
// a slash, gives the fixed name.
std::string program_name(const char* argv0) {
    std::string_view name = argv0 != nullptr ? argv0 : "";
    const auto slash = name.find_last_of("/\\");
    if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
    // Must be longer than the extension itself, so a file called just .exe keeps its name.
    if (name.size() > 4) {
        const auto extension = name.substr(name.size() - 4);
        if (extension == ".exe" || extension == ".EXE") name.remove_suffix(4);
    }
    return name.empty() ? "decoder" : std::string(name);
}

std::string help_text(std::string_view program) {
    // The raw text below opens with a line break, so together with this one a blank line follows
    // the usage.
    std::string text = usage(program) + "\n";
    // Kept by hand beside the options table: a new option needs an entry in both. The keepalive
    // range is plain text here, while parse_seconds uses constants, so a changed limit has to be
    // changed here too.
    text += R"(
Connects to a packet engine (Dire Wolf, UZ7HO SoundModem, AGWPE) over its AGWPE
TCP/IP interface at HOST:PORT, asks for every received AX.25 frame in raw form,
decodes the telemetry block of each frame whose destination begins with QX7T and
rewrites the 43-line report tm.tmp in the current folder. Runs until stopped;
a lost engine is reconnected every 5 seconds.

Options (before or after HOST PORT):
  --kiss                HOST PORT is a KISS TCP server (Dire Wolf's KISS port,
                        gr-satellites, a TNC) instead of an AGWPE one
  --replay FILE...      decode recorded frames instead of connecting: KISS files,
                        SatNOGS exports (time|hex lines) or a history written
                        by this program; - reads standard input; tm.tmp gets the
                        newest frame's report at the end
  --history FILE        append one CSV row for every telemetry frame to FILE
  --page FILE           keep a status page up to date in FILE (for example
                        tm.html): the newest values and plots of the last day,
                        one self-contained HTML file any browser opens
  --keepalive SECONDS   give up a silent connection whose engine host has
                        vanished after this long (default 90, from 4 to 7200)

Sharing with the SatNOGS network (the callsign and location become public):
  --share NORAD_ID      share every telemetry frame with SatNOGS DB as frames of
                        the satellite with this NORAD catalogue number (or the
                        temporary 99xxx number SatNOGS DB gives)
  --callsign CALL       the station's callsign, sent with each frame
  --location LAT,LON    the station's position in signed decimal degrees, north
                        and east positive, for example 49.73145,8.95564
  --share-url URL       another SiDS server (default
                        https://db.satnogs.org/api/telemetry/)
  --share-queue FILE    the outbox of frames still to send (default
                        share.outbox in the current folder); refused frames go
                        to FILE.refused
  --share-ca FILE       also trust the certificate authority in this PEM file
  --share-dry-run       show each request instead of sending it
  --share-replayed      share frames from --replay too (those with a time)
  --help                show this text and exit
  --version             show the version and exit
)";
    return text;
}

std::string version_line(std::string_view program) { return std::string(program) + " " + DECODER_VERSION; }

std::string_view version() { return DECODER_VERSION; }

}  // namespace cli
