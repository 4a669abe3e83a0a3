#include "app/same_file.hpp"

#include "outputs/influx_options.hpp"
#include "outputs/mqtt_options.hpp"
#include "outputs/settings.hpp"
#include "outputs/share_options.hpp"

namespace app {

bool same_file(const platform::file_identity& a, const platform::file_identity& b) {
    if (a.exists != b.exists) return false;
    if (a.exists) return a.device == b.device && a.index == b.index;
    return a.full_name == b.full_name;
}

std::string same_file_line(std::span<const named_file> files) {
    for (std::size_t i = 0; i < files.size(); ++i) {
        for (std::size_t j = i + 1; j < files.size(); ++j) {
            if ((files[i].input && files[j].input) || !same_file(files[i].identity, files[j].identity)) continue;
            std::string line =
                files[i].role + " and " + files[j].role + " are the same file: give each a file of its own";
            if (line.starts_with("the ")) line[0] = 'T';
            return line;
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
    if (outbox_named(args).empty() && influx_outbox_named(args).empty() && mqtt_outbox_named(args).empty()) return {};
    return args.journal.empty() ? std::string(outputs::default_journal_path) : args.journal;
}

std::vector<named_file> files_named(const command_line& args, const std::string& report) {
    std::vector<named_file> files;
    // The role appended piece by piece: GCC 12 reports a false overlap for the sum on 32-bit ARM.
    const auto add = [&files](std::string_view option, const std::string& path, bool input) {
        std::string role(option);
        role += ' ';
        role += path;
        files.push_back({std::move(role), input, platform::identify_file(path)});
    };
    add("the report", report, false);
    if (!args.history.empty()) add("--history", args.history, false);
    if (!args.page.empty()) add("--page", args.page, false);
    if (!args.status.empty()) add("--status", args.status, false);
    if (!args.metrics.empty()) add("--metrics", args.metrics, false);
    if (!args.channels.empty()) add("--channels", args.channels, true);
    if (const auto outbox = outbox_named(args); !outbox.empty()) {
        add(args.share.queue.empty() ? "the outbox" : "--share-queue", outbox, false);
    }
    if (const auto outbox = influx_outbox_named(args); !outbox.empty()) {
        add(args.influx_to.queue.empty() ? "the InfluxDB outbox" : "--influx-queue", outbox, false);
    }
    if (const auto outbox = mqtt_outbox_named(args); !outbox.empty()) {
        add(args.mqtt.queue.empty() ? "the MQTT outbox" : "--mqtt-queue", outbox, false);
    }
    if (const auto journal = journal_named(args); !journal.empty())
        add(args.journal.empty() ? "the journal" : "--journal", journal, false);
    if (!args.mqtt.ca_file.empty()) add("--mqtt-ca", args.mqtt.ca_file, true);
    if (!args.collector.stations.empty()) add("--stations", args.collector.stations, false);
    if (args.from == source::mqtt) add("the collector's journal", std::string(collector_journal), false);
    if (args.from == source::mqtt) add("the collector's topics", std::string(collector_topics), false);
    for (const auto& input : args.replay_files)
        if (input != "-") add("--replay", input, true);
    return files;
}

}  // namespace app
