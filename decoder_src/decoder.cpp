// decoder HOST PORT: decodes telemetry frames received by a packet engine (AGWPE or
// KISS over TCP), or recorded before, into the report file tm.tmp.

#include "decoder_src/command_line.hpp"
#include "link/agw_stream.hpp"
#include "link/console.hpp"
#include "link/kiss_stream.hpp"
#include "link/network_source.hpp"
#include "link/replay_source.hpp"

#include <cstdlib>

namespace {

// Start-up failures end the process with this status after their console line.
constexpr int start_failure_status = 1;
constexpr int failure_pause_seconds = 5;

// An argument error or a failed start is said, and the program ends after a pause
// that leaves the line readable in a console window that closes with it.
[[noreturn]] void end_after_pause(const std::string& line, int status) {
    console::say(line);
    platform::pause_seconds(failure_pause_seconds);
    if (platform::stop_requested()) platform::end_stopped();
    std::exit(status);
}

void say_all(const telemetry::console_lines& lines) {
    for (const auto& line : lines) console::say(line);
}

// The history must be a file that only grows: a FIFO or a device could block the
// station or swallow its rows.
std::string unusable_history(const cli::command_line& args) {
    if (args.history.empty() || platform::kind_of(args.history) != platform::path_kind::other) return {};
    return "The history " + args.history + " is no regular file: give a file name (it is created if need be)";
}

// DECODER_SHARE_INTERVAL_MS shortens the courteous pause between two requests and
// DECODER_SHARE_BACKOFF_MS the first wait after a failure, for the tests and the
// benchmark that send thousands of frames to a server of their own.
outputs::share_options share_options(const cli::command_line& args) {
    outputs::share_options options;
    options.settings = args.share;
    if (!args.share.queue.empty()) options.outbox = args.share.queue;
    options.version = cli::version();
    options.replay = args.from == cli::source::replay;
    if (const char* interval = std::getenv("DECODER_SHARE_INTERVAL_MS")) {
        if (const auto milliseconds = cli::parse_port(interval))
            options.pacing.interval = std::chrono::milliseconds(*milliseconds);
    }
    if (const char* backoff = std::getenv("DECODER_SHARE_BACKOFF_MS")) {
        if (const auto milliseconds = cli::parse_port(backoff); milliseconds && *milliseconds > 0)
            options.pacing.first_backoff = options.pacing.misconfigured_backoff = std::chrono::milliseconds(*milliseconds);
    }
    return options;
}

void run_network(const cli::command_line& args, station::stream_protocol& protocol, telemetry::outputs& out) {
    const station::engine_address engine{args.host, args.port, station::keepalive_for(args.keepalive_seconds)};
    auto first = platform::connect_ipv4(engine.host, engine.port, engine.alive);
    if (first.status == platform::connect_status::stopped) platform::end_stopped();
    if (first.status != platform::connect_status::connected)
        end_after_pause(station::start_failure_line(first, engine.port), start_failure_status);
    console::say(station::connected_line(first, engine.port));
    console::say("");
    telemetry::console_lines said;
    out.start(telemetry::steady::now(), said);
    say_all(said);
    station::serve(std::move(first.socket), engine, protocol, out);
}

}  // namespace

#include <vector>

int main(int argc, char** argv) {
    platform::prepare_process();
    const auto words = platform::arguments(argc, argv);
    std::vector<const char*> given;
    given.reserve(words.size());
    for (const auto& word : words) given.push_back(word.c_str());
    const auto program = cli::program_name(given.empty() ? nullptr : given.front());
    auto args = cli::parse_command_line(std::span(given).subspan(given.empty() ? 0 : 1), program);
    switch (args.asks) {
    case cli::command::help: console::write_out(cli::help_text(program)); return 0;
    case cli::command::version: console::say(cli::version_line(program)); return 0;
    case cli::command::run: break;
    }
    if (args.error.empty()) args.error = unusable_history(args);
    if (!args.error.empty()) end_after_pause(args.error, cli::usage_status);

    telemetry::output_settings settings;
    settings.history = args.history;
    settings.page = args.page;
    settings.replay = args.from == cli::source::replay;
    if (args.sharing) settings.share = share_options(args);
    int status = 0;
    {
        telemetry::outputs out(platform::system_files(), settings);
        switch (args.from) {
        case cli::source::agwpe: {
            agw::stream agwpe;
            run_network(args, agwpe, out);
            break;
        }
        case cli::source::kiss: {
            kiss::stream kiss;
            run_network(args, kiss, out);
            break;
        }
        case cli::source::replay: {
            telemetry::console_lines said;
            out.start(telemetry::steady::now(), said);
            say_all(said);
            status = station::replay(args.replay_files, out);
            break;
        }
        }
        telemetry::console_lines said;
        out.finish(said);
        say_all(said);
    }
    if (platform::stop_requested()) platform::end_stopped();
    return status;
}
