// decoder HOST PORT: decodes telemetry frames received by an AGWPE packet engine
// into the report file tm.tmp.

#include "decoder_src/command_line.hpp"
#include "link/console.hpp"
#include "link/engine.hpp"

#include <vector>

int main(int argc, char** argv) {
    platform::prepare_process();
    const auto words = platform::arguments(argc, argv);
    std::vector<const char*> given;
    given.reserve(words.size());
    for (const auto& word : words) given.push_back(word.c_str());
    const auto program = agw::program_name(given.empty() ? nullptr : given.front());
    const auto args = agw::parse_command_line(std::span(given).subspan(given.empty() ? 0 : 1), program);
    switch (args.asks) {
    case agw::command::help: agw::write_out(agw::help_text(program)); return 0;
    case agw::command::version: agw::say(agw::version_line(program)); return 0;
    case agw::command::run: break;
    }
    if (!args.error.empty()) {
        agw::say(args.error);
        platform::pause_seconds(agw::failure_pause_seconds);
        if (platform::stop_requested()) platform::end_stopped();
        return agw::usage_status;
    }
    const agw::engine_address engine{args.host, args.port, agw::keepalive_for(args.keepalive_seconds)};
    const auto connection = agw::start_socket(engine);
    agw::agw_connect(connection);
    {
        telemetry::outputs out(args.history);
        agw::main(connection, engine, out);
    }
    platform::end_stopped();
}
