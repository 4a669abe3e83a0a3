#pragma once
// Files the command line names more than once. A history that is also the replay's
// input grows as it is read; a page or the report written over the history destroys
// it. Such a command line is refused before anything is written.

#include "app/command_line.hpp"
#include "outputs/satellites.hpp"
#include "platform/platform.hpp"

#include <cstdint>
#include <span>
#include <string_view>
#include <string>
#include <vector>

namespace app {

// How a named file leads to others: files the program keeps beside it by a pattern
// of names, not one name, which no identity can stand for.
enum class companions : std::uint8_t {
    none,
    temporaries,  // written whole through "NAME.PID.new" (or "NAME.PID-N.new") beside it
    claims,       // the full name is the prefix of the engines' claims, "PREFIXHOST-PORT.lock"
};

struct named_file {
    std::string role;    // how the console line names it: "--history h.csv"
    bool input = false;  // read only: two inputs may well be one file
    platform::file_identity identity;
    companions kept = companions::none;
};

// Two names for one file: the same identity where both exist, the same full name
// where neither does yet (a file that exists and one that does not are two).
bool same_file(const platform::file_identity& a, const platform::file_identity& b);

// The line for the first two named files that are one, at least one of them written,
// or for a named file that is a temporary or a claim the program keeps beside
// another; empty when there are none.
std::string same_file_line(std::span<const named_file> files);

// The outbox this run writes: empty when it shares nothing or only shows its requests.
std::string outbox_named(const command_line& args);
// The InfluxDB outbox this run writes: empty without --influx.
std::string influx_outbox_named(const command_line& args);

// The MQTT outbox this run writes: empty when it publishes nothing.
std::string mqtt_outbox_named(const command_line& args);
// The journal this run forwards frames through: empty when it forwards none.
std::string journal_named(const command_line& args);

// The report, the history, the page, the status file, the channels file, the outboxes,
// the certificate authorities, the replay's inputs ("-" is standard input, no file),
// and every file the program keeps beside them (the journal's compaction copy, the
// locks, the refused frames, the temporaries, the engines' claims) as the system finds
// them now.
// `satellites`: the satellites file's, whose descriptions are read and whose histories
// are written.
std::vector<named_file> files_named(const command_line& args, const std::string& report,
                                    const outputs::satellite_catalogue* satellites = nullptr);

// The line refusing an older outbox to be moved into the journal that holds no outbox
// line: moved in, it would be deleted. `bytes` is the end of the file; empty when it
// holds outbox lines or nothing.
std::string not_an_outbox_line(const std::string& role, std::string_view bytes);

// That line for the first outbox this run would move into its journal; empty when
// there is none, or each holds outbox lines or nothing.
std::string not_an_outbox(platform::file_system& files, const command_line& args);

}  // namespace app
