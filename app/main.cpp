// decoder HOST PORT: decodes telemetry frames received by a packet engine (AGWPE or
// KISS over TCP), or recorded before, into the report file tm.tmp.

#include "app/command_line.hpp"
#include "app/describe.hpp"
#include "app/satellites.hpp"
#include "app/console.hpp"
#include "app/engine_claim.hpp"
#include "app/same_file.hpp"
#include "app/station_name.hpp"
#include "core/counted.hpp"
#include "formats/channels.hpp"
#include "platform/service.hpp"
#include "sources/agw_stream.hpp"
#include "sources/collector.hpp"
#include "sources/engine_link.hpp"
#include "sources/kiss_stream.hpp"
#include "sources/replay.hpp"

#include <array>
#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

namespace {

// Start-up failures end the process with this status after their console line.
constexpr int start_failure_status = 1;
constexpr int failure_pause_seconds = 5;

// An argument error or a failed start is said, and the program ends after a pause
// that leaves the line readable in a console window that closes with it.
// A replay is started from a terminal or a script, with no window to keep open: it
// ends at once.
[[noreturn]] void end_after_pause(const std::string& line, int status, bool pause = true) {
    // The claims taken before the failure are let go at once, not left in the folder.
    platform::release_claims();
    app::say(line);
    if (pause) platform::pause_seconds(failure_pause_seconds);
    if (platform::stop_requested()) platform::end_stopped();
    std::exit(status);
}

// A station without a callsign goes by its machine's name in lower case, the same
// in InfluxDB and MQTT and from Windows (whose names are upper case) as from Linux.
std::string host_station() { return app::station_of_host(platform::host_name()); }

// The history and the outbox must be files that only grow: a FIFO or a device could
// block the station or swallow its rows and frames.
std::string unusable_file(platform::file_system& files, const app::command_line& args) {
    const auto outbox = app::outbox_named(args);
    const auto influx_outbox = app::influx_outbox_named(args);
    const auto mqtt_outbox = app::mqtt_outbox_named(args);
    const auto journal = app::journal_named(args);
    for (const auto& [what, path] : {std::pair<const char*, const std::string&>{"The history ", args.history},
                                     std::pair<const char*, const std::string&>{"The journal ", journal},
                                     std::pair<const char*, const std::string&>{"The outbox ", outbox},
                                     std::pair<const char*, const std::string&>{"The outbox ", influx_outbox},
                                     std::pair<const char*, const std::string&>{"The MQTT outbox ", mqtt_outbox}}) {
        if (!path.empty() && files.kind_of(path) == platform::path_kind::other)
            return what + path + " is no regular file: give a file name (it is created if need be)";
    }
    // Lines appended through a link would land after another file's own content.
    if (!journal.empty() && files.is_link(journal)) {
        return "The journal " + journal +
               " is a symbolic link: give the name of a file of its own (it is created if need be)";
    }
    // An authority that cannot be read would fail every connection, each said alike.
    if (!args.mqtt.ca_file.empty()) {
        const auto opened = files.open_for_reading(args.mqtt.ca_file);
        if (opened.file == platform::no_file)
            return "--mqtt-ca " + args.mqtt.ca_file + " cannot be read (" + opened.reason + ")";
        files.close(opened.file);
    }
    return {};
}

// `--replay FILE history.csv` with the option name before history.csv forgotten: a
// file that is not there yet and is named like a history or a page.
std::string mistaken_replay_file(platform::file_system& files, const app::command_line& args) {
    for (const auto& name : args.replay_files) {
        const auto meant = app::meant_option(name);
        if (!meant.empty() && files.kind_of(name) == platform::path_kind::missing) {
            std::string line = "Cannot replay " + name;
            line += ": there is no such file \xE2\x80\x94 did you mean ";
            line += meant;
            line += '?';
            return line;
        }
    }
    return {};
}

// The operator's channels file, read whole and parsed before anything starts: a
// mistake in it is a usage error naming the file and its line.
std::shared_ptr<const formats::channels> read_channels(platform::file_system& files, const std::string& path,
                                                       std::string& error) {
    constexpr std::size_t longest = 1U << 20U;
    const auto opened = files.open_for_reading(path);
    if (opened.file == platform::no_file) {
        error = "Channels file \"" + path + "\" cannot be read (" + opened.reason + ")";
        // A shortcut or a scheduled task starts the program in a folder of its own
        // choosing, where a relative name is looked for.
        const bool relative =
            !path.starts_with('/') && !path.starts_with('\\') && !(path.size() >= 2 && path[1] == ':');
        if (relative) {
            error += " in the folder " + platform::current_folder() +
                     ", where the program was started: give the file's full name, or start it in the file's folder";
        }
        return nullptr;
    }
    std::string text;
    std::array<std::uint8_t, 16384> buffer{};
    std::string reason;
    for (std::ptrdiff_t got = 0; (got = files.read(opened.file, buffer, reason)) != 0;) {
        if (got < 0 || text.size() > longest) break;
        text.append(buffer.begin(), buffer.begin() + got);
    }
    files.close(opened.file);
    if (!reason.empty() || text.size() > longest) {
        error = "Channels file \"" + path + "\" cannot be read (" + (reason.empty() ? "larger than 1 MiB" : reason) + ")";
        return nullptr;
    }
    auto parsed = formats::parse_channels(text);
    if (parsed.error) {
        error = formats::describe(*parsed.error, path);
        return nullptr;
    }
    return std::make_shared<const formats::channels>(std::move(parsed.table));
}

// DECODER_SHARE_INTERVAL_MS shortens the courteous pause between two requests and
// DECODER_SHARE_BACKOFF_MS the first wait after a failure, for the tests and the
// benchmark that send thousands of frames to a server of their own.
outputs::forward_pacing pacing_from_environment() {
    outputs::forward_pacing pacing;
    if (const char* interval = std::getenv("DECODER_SHARE_INTERVAL_MS")) {
        if (const auto milliseconds = app::parse_decimal_u16(interval))
            pacing.interval = std::chrono::milliseconds(*milliseconds);
    }
    if (const char* backoff = std::getenv("DECODER_SHARE_BACKOFF_MS")) {
        if (const auto milliseconds = app::parse_decimal_u16(backoff); milliseconds && *milliseconds > 0)
            pacing.first_backoff = pacing.misconfigured_backoff = std::chrono::milliseconds(*milliseconds);
    }
    return pacing;
}

outputs::share_options share_options(const app::command_line& args) {
    outputs::share_options options;
    options.settings = args.share;
    if (!args.share.queue.empty()) options.outbox = args.share.queue;
    options.version = app::version();
    options.replay = args.from == app::source::replay;
    options.pacing = pacing_from_environment();
    return options;
}

// The points name the satellite by its NORAD ID and the station by its callsign when
// frames are shared too, as SatNOGS' dashboards do; else by what the machine is called.
// DECODER_INFLUX_TOKEN keeps the token off the command line, where others can read it.
outputs::influx_options influx_options(const app::command_line& args, std::string& error) {
    outputs::influx_options options;
    options.settings = args.influx_to;
    if (!args.influx_to.queue.empty()) options.outbox = args.influx_to.queue;
    options.version = app::version();
    options.replay = args.from == app::source::replay;
    if (args.sharing) {
        options.settings.measurement = std::to_string(args.share.norad_id);
        options.settings.station = args.share.callsign;
    } else {
        options.settings.station = host_station();
    }
    if (const char* token = std::getenv("DECODER_INFLUX_TOKEN")) {
        if (auto wrong = formats::check_influx_token(token); !wrong.empty()) {
            error = "--influx: " + wrong;
        } else {
            options.settings.token = token;
        }
    }
    options.pacing = pacing_from_environment();
    return options;
}

outputs::mqtt_options mqtt_options(const app::command_line& args, const outputs::output_settings& settings) {
    outputs::mqtt_options options;
    options.url = args.mqtt.parsed;
    options.url_text = args.mqtt.url;
    // The password kept out of the command line, where other users' ps would see it.
    if (!options.url.user.empty() && !options.url.password) {
        if (const char* password = std::getenv("DECODER_MQTT_PASSWORD")) options.url.password = password;
    }
    options.ca_file = args.mqtt.ca_file;
    options.host_name = platform::host_name();
    options.machine_id = platform::machine_id(platform::system_files());
    options.topic_prefix = args.mqtt.topic.empty() ? app::default_mqtt_topic(options.host_name) : args.mqtt.topic;
    options.discovery_prefix = args.mqtt.discovery;
    options.station = args.share.callsign.empty() ? host_station() : args.share.callsign;
    options.version = app::version();
    options.channels = settings.channels;
    if (!args.mqtt.queue.empty()) options.outbox = args.mqtt.queue;
    options.replay = args.from == app::source::replay;
    if (settings.share) {
        options.pacing.first_backoff = settings.share->pacing.first_backoff;
        options.pacing.misconfigured_backoff = settings.share->pacing.misconfigured_backoff;
    } else if (const char* backoff = std::getenv("DECODER_SHARE_BACKOFF_MS")) {
        if (const auto milliseconds = app::parse_decimal_u16(backoff); milliseconds && *milliseconds > 0) {
            options.pacing.first_backoff = options.pacing.misconfigured_backoff =
                std::chrono::milliseconds(*milliseconds);
        }
    }
    return options;
}

formats::source_kind source_kind(app::source from) {
    switch (from) {
    case app::source::kiss: return formats::source_kind::kiss;
    case app::source::replay: return formats::source_kind::replay;
    case app::source::mqtt: return formats::source_kind::mqtt;
    case app::source::agwpe: break;
    }
    return formats::source_kind::agwpe;
}

// The broker as console lines name it: never with its password.
std::string shown_broker(const formats::mqtt_url& url) {
    std::string text = url.tls ? "mqtts://" : "mqtt://";
    if (!url.user.empty()) text += url.user + "@";
    text += url.host + ":" + std::to_string(url.port);
    return text;
}

sources::collector_settings collector_settings(const app::command_line& args, const outputs::output_settings& settings,
                                               const outputs::forward_pacing& pacing) {
    sources::collector_settings made;
    const auto& url = args.collector.parsed;
    made.broker.host = url.host;
    made.broker.port = url.port;
    made.broker.tls = url.tls;
    made.broker.ca_file = args.mqtt.ca_file;
    made.broker.user = url.user;
    made.broker.password = url.password.value_or(std::string());
    // The password kept out of the command line, where other users' ps would see it.
    if (!url.user.empty() && !url.password) {
        if (const char* password = std::getenv("DECODER_MQTT_PASSWORD")) made.broker.password = password;
    }
    made.broker.client_id =
        args.collector.client_id.empty()
            ? sources::default_client_id(platform::host_name(), platform::machine_id(platform::system_files()),
                                         platform::current_folder())
            : args.collector.client_id;
    made.shown_url = shown_broker(url);
    if (!args.mqtt.topic.empty()) made.filter = args.mqtt.topic;
    made.window = std::chrono::minutes(args.collector.window_minutes);
    made.history = settings.history;
    if (settings.satellites && !settings.satellites->empty()) {
        made.satellites = true;
        for (const auto& satellite : settings.satellites->satellites()) {
            if (!satellite.settings.history.empty()) made.satellite_histories.push_back(satellite.settings.history);
        }
    }
    made.stations = args.collector.stations;
    made.journal = app::collector_journal;
    made.topics = app::collector_topics;
    // A test's bound, to show the journal kept short through a burst of any length.
    if (const char* lines = std::getenv("DECODER_COLLECTOR_JOURNAL_LINES")) {
        if (const auto bound = app::parse_decimal_u16(lines); bound && *bound > 0) made.journal_lines = *bound;
    }
    made.pacing = pacing;
    return made;
}

// "host:port", as the console names the engine.
std::string endpoint(const app::command_line& args) {
    if (args.from == app::source::mqtt) return shown_broker(args.collector.parsed);
    std::string text = args.host;
    text += ':';
    text += std::to_string(args.port);
    return text;
}

// Runs the source the command line asks for; a start-up failure's line, or empty.
std::string run_source(platform::file_system& files, const app::command_line& args,
                       const outputs::output_settings& settings, outputs::fan_out& out, app::console_out& console,
                       int& status, std::string& own_claim) {
    if (args.from == app::source::replay) {
        core::lines said;
        out.start(core::steady::now(), said);
        console.say_all(said);
        status = sources::replay(files, args.replay_files, out, console);
        return {};
    }
    if (args.from == app::source::mqtt) {
        const auto made = collector_settings(args, settings, pacing_from_environment());
        const auto counts = sources::collect(files, made, out, console);
        std::string line = "Collected " + core::counted(counts.frames, "frame", "frames") + " from " +
                           core::counted(counts.copies, "copy", "copies") + " (" +
                           core::counted(counts.repeats, "repeat", "repeats") + ")";
        if (counts.bad > 0) {
            line += "; " + std::to_string(counts.bad) + (counts.bad == 1 ? " message that was" : " messages that were") +
                    " no frame skipped";
        }
        console.say(line);
        return {};
    }
    sources::engine_settings engine{args.host, args.port, args.keepalive_seconds, args.wait_for_engine, {}};
    // The claim is keyed on the address connected to, not the name given: 127.0.0.1,
    // localhost and 127.1 are one engine. An engine never reached leaves no claim. A
    // second decoder against the same engine here ends like a failed start, after the
    // pause: a Startup shortcut's window shows why before it closes.
    engine.claim = [&args, &own_claim](const std::string& address, core::lines& said) {
        auto taken = app::claim_engine(address, args.port, said);
        if (taken.empty()) own_claim = app::claim_name(address, args.port);
        return taken;
    };
    sources::agw_stream agwpe;
    sources::kiss_stream kiss;
    sources::stream_protocol& protocol = args.from == app::source::kiss
                                             ? static_cast<sources::stream_protocol&>(kiss)
                                             : static_cast<sources::stream_protocol&>(agwpe);
    return sources::engine_link(engine, protocol, out, console).run().start_failure;
}

}  // namespace

int main(int argc, char** argv) {
    platform::prepare_process();
    const auto words = platform::arguments(argc, argv);
    std::vector<const char*> given;
    given.reserve(words.size());
    for (const auto& word : words) given.push_back(word.c_str());
    const auto program = app::program_name(given.empty() ? nullptr : given.front());
    auto args = app::parse_command_line(std::span(given).subspan(given.empty() ? 0 : 1), program);
    switch (args.asks) {
    case app::command::help: app::write_out(app::help_text(program)); return 0;
    case app::command::version: app::say(app::version_line(program)); return 0;
    case app::command::describe:
        if (!args.error.empty()) end_after_pause(args.error, app::usage_status, false);
        return app::describe_frames(platform::system_files(), args.description);
    case app::command::run: break;
    }
    platform::file_system& files = platform::system_files();
    outputs::output_settings settings;
    settings.history = args.history;
    if (!args.journal.empty()) settings.journal = args.journal;
    settings.page = args.page;
    settings.status = args.status;
    settings.metrics = args.metrics;
    settings.silence_hours = args.silence_hours;
    settings.verbose = args.verbose;
    settings.version = app::version();
    settings.replay = args.from == app::source::replay;
    // DECODER_CLOCK_TRUSTED takes the clock as synchronised: for a station whose clock is
    // kept by means the kernel does not know of, and for tests on a machine whose clock
    // may be anything.
    settings.watch_clock = !settings.replay && std::getenv("DECODER_CLOCK_TRUSTED") == nullptr;
    if (platform::service::managed()) settings.service = &platform::service::system_manager();
    if (args.error.empty() && !args.channels.empty())
        settings.channels = read_channels(files, args.channels, args.error);
    core::lines description_notes;
    if (args.error.empty() && !args.satellites.empty()) {
        settings.satellites = app::read_satellites(files, args.satellites, args.history, args.error, description_notes);
    }
    if (args.error.empty() && settings.satellites)
        args.error = app::history_heading_mismatch(files, *settings.satellites);
    if (args.sharing) settings.share = share_options(args);
    if (args.influx) {
        std::string wrong;
        settings.influx = influx_options(args, wrong);
        if (args.error.empty()) args.error = wrong;
    }
    if (args.publishing) settings.mqtt = mqtt_options(args, settings);
    if (args.error.empty()) args.error = unusable_file(files, args);
    if (args.error.empty()) {
        args.error = app::same_file_line(app::files_named(args, settings.report, settings.satellites.get()));
    }
    if (args.error.empty()) args.error = app::not_an_outbox(files, args);
    if (args.error.empty()) args.error = mistaken_replay_file(files, args);
    if (!args.error.empty()) end_after_pause(args.error, app::usage_status, args.replay_files.empty());
    app::console_out console;
    for (const auto& line : args.notes) console.say(line);
    console.say_all(description_notes);

    // Two decoders numbering frames in one outbox would lose each other's frames.
    for (const auto& [outbox, use] :
         {std::pair{app::outbox_named(args), app::outbox_use{}},
          std::pair{app::influx_outbox_named(args), app::outbox_use{"writes frames to InfluxDB", "--influx-queue"}},
          std::pair{app::mqtt_outbox_named(args), app::outbox_use{"publishes frames", "--mqtt-queue"}},
          std::pair{app::journal_named(args), app::outbox_use{"forwards frames", "--journal", "a journal"}}}) {
        if (outbox.empty()) continue;
        // An older outbox is only read, to move its frames into the journal: no claim
        // (and no lock file) for one that is not there.
        if (use.option != std::string_view("--journal") && files.kind_of(outbox) == platform::path_kind::missing) continue;
        core::lines said;
        const auto taken = app::claim_outbox(outbox, said, use);
        if (!taken.empty()) end_after_pause(taken, app::usage_status);
        console.say_all(said);
    }
    if (args.from == app::source::mqtt) {
        core::lines said;
        const auto taken = app::claim_journal(std::string(app::collector_journal), said);
        if (!taken.empty()) end_after_pause(taken, app::usage_status);
        console.say_all(said);
    }
    int status = 0;
    std::string start_failure;
    std::string own_claim;  // the engine's, once connected
    {
        outputs::fan_out out(files, settings);
        out.source(source_kind(args.from), args.from == app::source::replay ? std::string() : endpoint(args),
                   args.replay_files);
        if (!settings.replay) out.add(std::make_unique<app::folder_neighbours>(own_claim));
        start_failure = run_source(files, args, settings, out, console, status, own_claim);
        if (start_failure.empty()) {
            core::lines said;
            out.finish(said);
            console.say_all(said);
        }
    }
    if (!start_failure.empty()) end_after_pause(start_failure, start_failure_status);
    // A clean stop leaves no claim in the folder: the next decoder makes its own.
    platform::release_claims();
    if (platform::stop_requested()) platform::end_stopped();
    return status;
}
