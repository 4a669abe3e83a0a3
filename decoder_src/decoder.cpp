// decoder HOST PORT: decodes telemetry frames received by an AGWPE packet engine
// into the report file tm.tmp.

#include "decoder_src/command_line.hpp"
#include "link/console.hpp"
#include "link/engine.hpp"

int main(int argc, char** argv) {
    const char* const* first = argv;
    const auto count = static_cast<std::size_t>(argc);
    const auto args = agw::parse_command_line(std::span(first, count).subspan(count > 0 ? 1 : 0));
    if (!args.error.empty()) {
        agw::say(args.error);
        platform::pause_seconds(agw::failure_pause_seconds);
        return agw::usage_status;
    }
    const auto connection = agw::start_socket(args.host, args.port);
    agw::agw_connect(connection);
    agw::main(connection, args.host, args.port);
}
