#pragma once
// Files the command line names more than once. A history that is also the replay's
// input grows as it is read; a page or the report written over the history destroys
// it. Such a command line is refused before anything is written.

#include "app/command_line.hpp"
#include "platform/platform.hpp"

#include <span>
#include <string>
#include <vector>

namespace app {

struct named_file {
    std::string role;    // how the console line names it: "--history h.csv"
    bool input = false;  // read only: two inputs may well be one file
    platform::file_identity identity;
};

// Two names for one file: the same identity where both exist, the same full name
// where neither does yet (a file that exists and one that does not are two).
bool same_file(const platform::file_identity& a, const platform::file_identity& b);

// The line for the first two named files that are one, at least one of them written;
// empty when there are none.
std::string same_file_line(std::span<const named_file> files);

// The outbox this run writes: empty when it shares nothing or only shows its requests.
std::string outbox_named(const command_line& args);
// The InfluxDB outbox this run writes: empty without --influx.
std::string influx_outbox_named(const command_line& args);

// The MQTT outbox this run writes: empty when it publishes nothing.
std::string mqtt_outbox_named(const command_line& args);
// The journal this run forwards frames through: empty when it forwards none.
std::string journal_named(const command_line& args);

// The report, the history, the page, the status file, the channels file, the outboxes
// and the replay's inputs ("-" is standard input,
// no file) as the system finds them now.
std::vector<named_file> files_named(const command_line& args, const std::string& report);

}  // namespace app
