/*
 * Works out which files a command line leads to, for reading or writing, and words a refusal when
 * two of them collide. files_named turns the options into a list of roles and identities, taken
 * from the system as the list is built, and same_file_line searches that list first for pairs that
 * are one file, then for names that fit a pattern kept beside another file. The functions that
 * name the outboxes and the journal decide which queues a run has; files_named and not_an_outbox
 * both ask them, so the two agree. not_an_outbox also reads the end of each older outbox.
 * Throughout, an empty string means there is no such file or no objection.
 */
#include "app/same_file.hpp"

#include "app/engine_claim.hpp"
#include "formats/journal_lines.hpp"
#include "outputs/influx_options.hpp"
#include "outputs/mqtt_options.hpp"
#include "outputs/settings.hpp"
#include "outputs/share_options.hpp"

#include <algorithm>
#include <utility>

namespace app {

namespace {

// 64 << 10 is 65536 bytes: the most that is read from the end of an outbox, however long it has
// grown.
constexpr std::size_t outbox_look_bytes = std::size_t{64} << 10U;

}  // namespace

bool same_file(const platform::file_identity& a, const platform::file_identity& b) {
    if (a.exists != b.exists) return false;
    // Names are not compared here, so one file reached by two differently spelled paths still
    // counts as one.
    if (a.exists) return a.device == b.device && a.index == b.index;
    // Neither file exists, so there is no device or index to go by and the full name has to
    // decide.
    return a.full_name == b.full_name;
}

namespace {

// True for one to ten decimal digits. Empty text fails, which is what makes companion_of refuse a
// name with nothing before or after its dash.
bool digits(std::string_view text) {
    return !text.empty() && text.size() <= 10 &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Whether `name` is one that `kept` leads to from `base`.
bool companion_of(std::string_view name, std::string_view base, companions kept) {
    switch (kept) {
    case companions::none: return false;
    // What lies between the prefix and ".lock" is not checked: host and port can be anything.
    case companions::claims: return name.starts_with(base) && name.ends_with(".lock");
    case companions::temporaries: break;
    }
    constexpr std::string_view new_suffix = ".new";
    // The length is tested before name[base.size()] is read, which keeps that index in range.
    if (!name.starts_with(base) || name.size() <= base.size() + 1 || name[base.size()] != '.' ||
        !name.ends_with(new_suffix))
        return false;
    // For base "page.html" and name "page.html.4242-7.new" the count is 20 - 9 - 1 - 4 = 6, giving
    // "4242-7". For "page.html.new" the count wraps round to the largest size_t, substr then
    // yields "new", and digits refuses it.
    const auto middle = name.substr(base.size() + 1, name.size() - base.size() - 1 - new_suffix.size());
    const auto dash = middle.find('-');
    // Without a dash, substr(0, npos) is the whole middle, so "4242" passes alone. "4242-" fails
    // on its empty second half and "1-2-3" on the dash left in it.
    return digits(middle.substr(0, dash)) && (dash == std::string_view::npos || digits(middle.substr(dash + 1)));
}

// Changes only a leading "the ", so a line that begins with an option, such as "--page", keeps the
// option's spelling.
std::string capitalised(std::string line) {
    if (line.starts_with("the ")) line[0] = 'T';
    return line;
}

}  // namespace

std::string same_file_line(std::span<const named_file> files) {
    // Each pair is looked at once, in list order, so the order in which files_named adds files
    // decides which collision is reported and which role is named first.
    for (std::size_t i = 0; i < files.size(); ++i) {
        for (std::size_t j = i + 1; j < files.size(); ++j) {
            if ((files[i].input && files[j].input) || !same_file(files[i].identity, files[j].identity)) continue;
            return capitalised(files[i].role + " and " + files[j].role +
                               " are the same file: give each a file of its own");
        }
    }
    // Reached only when no pair is one file. Temporaries and claims have names that are not known
    // in advance, so full names are matched against a pattern instead of comparing identities.
    for (const auto& keeper : files) {
        if (keeper.kept == companions::none) continue;
        for (const auto& file : files) {
            if (&file == &keeper || file.input ||
                !companion_of(file.identity.full_name, keeper.identity.full_name, keeper.kept))
                continue;
            // For example: "--history page.html.12.new is named as a temporary of --page
            // page.html: give it a file of its own".
            std::string line = file.role;
            line += keeper.kept == companions::claims ? " is named as " : " is named as a temporary of ";
            line += keeper.role;
            return capitalised(std::move(line) + ": give it a file of its own");
        }
    }
    return {};
}

std::string outbox_named(const command_line& args) {
    // A dry run and a replay whose frames are not shared never touch the outbox.
    if (!args.sharing || args.share.dry_run) return {};
    if (args.from == source::replay && !args.share.replayed) return {};
    return args.share.queue.empty() ? std::string(outputs::default_outbox_path) : args.share.queue;
}

std::string influx_outbox_named(const command_line& args) {
    if (!args.influx) return {};
    return args.influx_to.queue.empty() ? std::string(outputs::default_influx_outbox_path) : args.influx_to.queue;
}

std::string mqtt_outbox_named(const command_line& args) {
    if (!args.publishing) return {};
    return args.mqtt.queue.empty() ? std::string(outputs::default_mqtt_outbox_path) : args.mqtt.queue;
}

std::string journal_named(const command_line& args) {
    // A journal exists only for the sake of an output with an outbox. With none, a journal named
    // on the command line is neither listed nor checked.
    if (outbox_named(args).empty() && influx_outbox_named(args).empty() && mqtt_outbox_named(args).empty()) return {};
    return args.journal.empty() ? std::string(outputs::default_journal_path) : args.journal;
}

// Lists only what this run's options bring into play. Whether an entry counts as input matters:
// same_file_line lets two inputs be one file, but not an input and a written file.
std::vector<named_file> files_named(const command_line& args, const std::string& report,
                                    const outputs::satellite_catalogue* satellites) {
    std::vector<named_file> files;
    // The role appended piece by piece: GCC 12 reports a false overlap for the sum on 32-bit ARM.
    const auto add = [&files](std::string_view option, const std::string& path, bool input,
                              companions kept = companions::none) {
        std::string role(option);
        role += ' ';
        role += path;
        files.push_back({std::move(role), input, platform::identify_file(path), kept});
    };
    // A file the program keeps beside `path`: named after it, so that the line says whose.
    const auto beside = [&add](std::string_view what, const std::string& path, std::string_view suffix) {
        add(what, path + std::string(suffix), false);
    };
    add("the report", report, false, companions::temporaries);
    if (!args.history.empty()) add("--history", args.history, false);
    if (!args.page.empty()) add("--page", args.page, false, companions::temporaries);
    if (!args.status.empty()) add("--status", args.status, false, companions::temporaries);
    if (!args.metrics.empty()) add("--metrics", args.metrics, false, companions::temporaries);
    if (!args.channels.empty()) add("--channels", args.channels, true);
    if (!args.satellites.empty()) add("--satellites", args.satellites, true);
    if (satellites != nullptr) {
        for (const auto& satellite : satellites->satellites()) {
            // The history is written and the description only read, so satellites may share a
            // description but not a history.
            add(satellite.settings.name + "'s history", satellite.settings.history, false);
            add(satellite.settings.name + "'s description", satellite.settings.description, true);
        }
    }
    if (const auto outbox = outbox_named(args); !outbox.empty()) {
        // The role tells the operator where the path came from: the option when one was given, a
        // plain description when the default applies.
        add(args.share.queue.empty() ? "the outbox" : "--share-queue", outbox, false);
        // Companions with a fixed suffix go in as ordinary files, so the comparison of pairs
        // covers them without a pattern.
        beside("the outbox's lock", outbox, ".lock");
        beside("the refused frames", outbox, ".refused");
    }
    if (const auto outbox = influx_outbox_named(args); !outbox.empty()) {
        add(args.influx_to.queue.empty() ? "the InfluxDB outbox" : "--influx-queue", outbox, false);
        beside("the InfluxDB outbox's lock", outbox, ".lock");
        beside("the frames InfluxDB refused", outbox, ".refused");
    }
    if (const auto outbox = mqtt_outbox_named(args); !outbox.empty()) {
        add(args.mqtt.queue.empty() ? "the MQTT outbox" : "--mqtt-queue", outbox, false);
        beside("the MQTT outbox's lock", outbox, ".lock");
        beside("the frames the broker refused", outbox, ".refused");
    }
    if (const auto journal = journal_named(args); !journal.empty()) {
        add(args.journal.empty() ? "the journal" : "--journal", journal, false);
        beside("the journal's compaction copy", journal, ".new");
        beside("the journal's lock", journal, ".lock");
    }
    if (args.sharing && !args.share.ca_file.empty()) add("--share-ca", args.share.ca_file, true);
    if (args.influx && !args.influx_to.ca_file.empty()) add("--influx-ca", args.influx_to.ca_file, true);
    if (!args.mqtt.ca_file.empty()) add("--mqtt-ca", args.mqtt.ca_file, true);
    if (!args.collector.stations.empty()) add("--stations", args.collector.stations, false);
    if (args.from == source::mqtt) {
        const std::string journal(collector_journal);
        add("the collector's journal", journal, false);
        beside("the collector's journal's copy", journal, ".new");
        beside("the collector's lock", journal, ".lock");
        add("the collector's topics", std::string(collector_topics), false);
    }
    // An engine's claim is named after the address connected to, known only then.
    if (args.from != source::replay) {
        // No single file stands behind this entry. Only the full name is taken over from the
        // prefix's identity, so that it has the same form as the names it is matched against.
        platform::file_identity claims;
        claims.full_name = platform::identify_file(std::string(claim_prefix)).full_name;
        files.push_back(
            {"the engines' claims " + std::string(claim_prefix) + "HOST-PORT.lock", true, claims, companions::claims});
    }
    for (const auto& input : args.replay_files)
        if (input != "-") add("--replay", input, true);
    return files;
}

std::string not_an_outbox_line(const std::string& role, std::string_view bytes) {
    if (bytes.empty()) return {};
    const auto read = formats::journal_lines::read(bytes);
    // One pending frame or one done entry is enough to take the file for an outbox.
    if (!read.pending.empty() || read.done > 0) return {};
    return capitalised(role +
                       " holds no outbox lines: frames an older version left waiting there would move into "
                       "the journal and the file be deleted; name a file of its own, or none");
}

// Checks the outboxes in the order sharing, InfluxDB, MQTT and returns the first objection.
std::string not_an_outbox(platform::file_system& files, const command_line& args) {
    const auto journal = journal_named(args);
    const auto journal_identity = platform::identify_file(journal);
    const std::pair<std::string, std::string_view> outboxes[] = {
        {outbox_named(args), args.share.queue.empty() ? "the outbox" : "--share-queue"},
        {influx_outbox_named(args), args.influx_to.queue.empty() ? "the InfluxDB outbox" : "--influx-queue"},
        {mqtt_outbox_named(args), args.mqtt.queue.empty() ? "the MQTT outbox" : "--mqtt-queue"},
    };
    for (const auto& [outbox, option] : outboxes) {
        // An outbox that is the journal itself is not an older file to be moved in, so it is not
        // examined.
        if (outbox.empty() || same_file(platform::identify_file(outbox), journal_identity)) continue;
        platform::file_tail tail;
        // The end is enough: an outbox's every line is one, a torn last one aside.
        if (!files.read_tail(outbox, outbox_look_bytes, tail)) continue;
        std::string role(option);
        role += ' ';
        role += outbox;
        if (auto line = not_an_outbox_line(role, tail.bytes); !line.empty()) return line;
    }
    return {};
}

}  // namespace app
