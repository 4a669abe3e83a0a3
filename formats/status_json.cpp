#include "formats/status_json.hpp"

#include "core/report.hpp"

#include <nlohmann/json.hpp>

namespace formats {

namespace {

using json = nlohmann::ordered_json;

std::string iso(core::received_time moment) {
    std::string text;
    core::append_iso_time(text, moment);
    return text;
}

json time_or_null(const std::optional<core::received_time>& moment) {
    return moment ? json(iso(*moment)) : json(nullptr);
}

std::string_view kind_name(source_kind kind) {
    switch (kind) {
    case source_kind::agwpe: return "agwpe";
    case source_kind::kiss: return "kiss";
    case source_kind::replay: return "replay";
    case source_kind::mqtt: return "mqtt";
    }
    return "agwpe";
}

std::string_view station_state_name(station_state state) {
    switch (state) {
    case station_state::unknown: return "unknown";
    case station_state::online: return "online";
    case station_state::offline: return "offline";
    }
    return "unknown";
}

std::string_view state_name(engine_state state) {
    switch (state) {
    case engine_state::connecting: return "connecting";
    case engine_state::connected: return "connected";
    case engine_state::unreachable: return "unreachable";
    }
    return "connecting";
}

// "45 s", "3 min", "5 h", "2 days": coarse enough to read at a glance. A time ahead
// of `now` (the clock set back) counts as none.
std::string age(core::received_time then, core::received_time now) {
    using namespace std::chrono;
    const auto seconds = then < now ? duration_cast<std::chrono::seconds>(now - then).count() : 0;
    if (seconds < 60) return std::to_string(seconds) + " s";
    if (seconds < 2 * 3600LL) return std::to_string(seconds / 60) + " min";
    if (seconds < 48 * 3600LL) return std::to_string(seconds / 3600) + " h";
    return std::to_string(seconds / 86400) + " days";
}

}  // namespace

std::string status_json(const health& facts, core::received_time written) {
    json source{{"kind", kind_name(facts.kind)}};
    if (facts.kind == source_kind::replay) {
        source["files"] = facts.replay_files;
    } else {
        source["address"] = facts.address;
    }

    json engine(nullptr);
    if (facts.kind != source_kind::replay) {
        engine = json{{"state", state_name(facts.engine.state)}, {"since", time_or_null(facts.engine.since)}};
        engine["reason"] = facts.engine.state == engine_state::unreachable ? json(facts.engine.reason) : json(nullptr);
    }

    json silence(nullptr);
    if (facts.silence) {
        silence = json{{"after_hours", facts.silence->after_hours},
                       {"silent", facts.silence->silent},
                       {"since", time_or_null(facts.silence->since)}};
    }

    // Each forwarder: what waits for it and how the server last answered.
    const auto forwarded = [](const formats::forwarding_health& facts_of) {
        json out{{"waiting", facts_of.waiting},
                 {"last_accepted", time_or_null(facts_of.last_accepted)},
                 {"last_refused", time_or_null(facts_of.last_refused)}};
        out["refusal"] = facts_of.last_refused ? json(facts_of.refusal) : json(nullptr);
        out["kept_aside"] = facts_of.kept_aside;
        return out;
    };
    const auto* const sharing = facts.forwarder("share");

    const auto flagged = [](const std::vector<flagged_value>& out_of_normal) {
        json values = json::array();
        for (const auto& value : out_of_normal) {
            values.push_back(json{{"line", value.line},
                                  {"name", value.name},
                                  {"generic_name", value.generic_name},
                                  {"level", level_name(value.at)},
                                  {"value", value.value}});
        }
        return values;
    };
    const json values = flagged(facts.out_of_normal);

    // Only a collector has stations: null for a station's own decoder.
    json stations(nullptr);
    if (facts.kind == source_kind::mqtt) {
        stations = json::array();
        for (const auto& one : facts.stations) {
            stations.push_back(json{{"name", one.name},
                                    {"frames", one.frames},
                                    {"frames_24h", one.frames_24h},
                                    {"only_heard", one.only_heard},
                                    {"last_frame", time_or_null(one.last_frame)},
                                    {"state", station_state_name(one.state)},
                                    {"last_heard", time_or_null(one.last_heard)}});
        }
    }

    json document{
        {"version", facts.version},
        {"written", iso(written)},
        {"process_id", facts.process_id},
        {"started", iso(facts.started)},
        {"stopped", time_or_null(facts.stopped)},
        {"clock_synchronised", facts.clock_synchronised},
        {"source", source},
        {"engine", engine},
        {"last_frame", time_or_null(facts.last_frame)},
        {"last_telemetry", time_or_null(facts.last_telemetry)},
        {"counts",
         {{"frames", facts.frames},
          {"telemetry_frames", facts.telemetry_frames},
          {"short_frames_skipped", facts.short_frames},
          {"history_rows_waiting", facts.history_rows_waiting},
          {"frames_waiting_to_share", sharing != nullptr ? json(sharing->waiting) : json(nullptr)}}},
        // Readers have always found these three, null when off; each forwarder at work
        // fills its own, and one added later follows the rest.
        {"sharing", nullptr},
        {"influx", nullptr},
        {"mqtt", nullptr},
        {"silence", silence},
        {"out_of_normal", values},
        {"stations", stations},
    };
    for (const auto& one : facts.forwarding) document[std::string(one.key)] = forwarded(one);
    // Only a station given a satellites file has them: QX7T's file stays as it was.
    if (!facts.satellites.empty()) {
        json satellites = json::array();
        for (const auto& one : facts.satellites) {
            satellites.push_back(json{{"name", one.name},
                                      {"norad", one.norad},
                                      {"frames", one.frames},
                                      {"unreadable", one.unreadable},
                                      {"last_frame", time_or_null(one.last_frame)},
                                      {"last_error", one.unreadable > 0 ? json(one.last_error) : json(nullptr)},
                                      {"out_of_normal", flagged(one.out_of_normal)}});
        }
        document["satellites"] = satellites;
    }
    // Replay file names need not be UTF-8 on POSIX: a stray byte is replaced, not thrown.
    return document.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

std::string status_summary(const health& facts, core::received_time now) {
    std::string text;
    if (facts.stopped) {
        text = "stopped";
    } else if (facts.kind == source_kind::replay) {
        text = "replaying " + std::to_string(facts.replay_files.size()) +
               (facts.replay_files.size() == 1 ? " file" : " files");
    } else {
        switch (facts.engine.state) {
        case engine_state::connecting: text = "connecting to " + facts.address; break;
        case engine_state::connected: text = "connected to " + facts.address; break;
        case engine_state::unreachable:
            text = facts.address + " unreachable";
            if (facts.engine.since) text += " for " + age(*facts.engine.since, now);
            if (!facts.engine.reason.empty()) text += " (" + facts.engine.reason + ")";
            break;
        }
    }
    text +=
        facts.last_telemetry ? ", last telemetry " + age(*facts.last_telemetry, now) + " ago" : ", no telemetry yet";
    std::size_t alarms = 0;
    for (const auto& value : facts.out_of_normal) alarms += value.at == level::alarm ? 1U : 0U;
    if (alarms > 0) text += ", " + std::to_string(alarms) + (alarms == 1 ? " value" : " values") + " in alarm";
    if (!facts.clock_synchronised) text += ", system clock not synchronised";
    return text;
}

}  // namespace formats
