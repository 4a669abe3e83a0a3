#pragma once
// Status files in each state the decoder can be in: checked against the schema by
// tests/status_schema_check.py and read back by the unit tests.

#include "formats/status_json.hpp"
#include "support/forwarding.hpp"

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace fixtures {

// 2026-12-15 06:00:00.123 UTC; the odd milliseconds give the times a fraction that is not zero.
inline const core::received_time status_start{std::chrono::sys_days{std::chrono::year{2026} / 12 / 15} +
                                              std::chrono::hours{6} + std::chrono::milliseconds{123}};

inline formats::health started_health() {
    formats::health facts;
    facts.version = "1.0.0";
    facts.started = status_start;
    facts.process_id = 4321;
    facts.kind = formats::source_kind::agwpe;
    facts.address = "127.0.0.1:8000";
    return facts;
}

// Named samples: (name, the facts, the time the file is written).
inline std::vector<std::pair<std::string, std::pair<formats::health, core::received_time>>> status_samples() {
    using namespace std::chrono_literals;
    std::vector<std::pair<std::string, std::pair<formats::health, core::received_time>>> samples;

    auto facts = started_health();
    samples.push_back({"connecting", {facts, status_start}});

    facts.engine = {formats::engine_state::unreachable, status_start + 1s, "connection refused"};
    facts.silence = formats::silence_health{6, false, std::nullopt};
    samples.push_back({"unreachable", {facts, status_start + 61s}});

    facts.kind = formats::source_kind::kiss;
    facts.address = "[::1]:8001";
    facts.engine = {formats::engine_state::connected, status_start + 2min, ""};
    facts.last_frame = status_start + 3min;
    facts.last_telemetry = status_start + 3min;
    facts.frames = 1234;
    facts.telemetry_frames = 1000;
    facts.short_frames = 3;
    facts.history_rows_waiting = 12;
    facts.forwarding = {
        forwarded("share", 7, status_start + 3min, status_start + 1min, "HTTP 400: bad frame"),
        forwarded("influx", 2, status_start + 3min, status_start + 2min, "HTTP 400: partial write"),
        forwarded("mqtt", 1, status_start + 3min),
    };
    facts.silence = formats::silence_health{0.5, true, status_start + 3min};
    facts.out_of_normal = {
        {1, "Battery \"A\" \xC3\xA9", "voltage 1 (V)", formats::level::alarm, "6.2 V"},
        {43, "status bit 24", "status bit 24", formats::level::warning, "YES"},
    };
    samples.push_back({"connected", {facts, status_start + 9h}});

    // Frames kept aside while the clock was not synchronised, then a stop.
    facts.clock_synchronised = false;
    facts.forwarding.front().kept_aside = 5;
    facts.stopped = status_start + 10h;
    samples.push_back({"stopped, clock not synchronised", {facts, status_start + 10h}});

    auto replay = started_health();
    replay.kind = formats::source_kind::replay;
    replay.address.clear();
    replay.replay_files = {"pass-1.kss", "-", "bad name \xFF.kss"};
    replay.last_frame = status_start;
    replay.frames = 2;
    samples.push_back({"replay", {replay, status_start + 1h}});

    // A collector: a station heard, one that only said it went offline, one never heard.
    auto team = started_health();
    team.kind = formats::source_kind::mqtt;
    team.address = "broker.example:1883";
    team.engine = {formats::engine_state::connected, status_start + 1s, ""};
    team.stations = {
        {"dl1abc", 40, 12, 3, status_start + 2h, formats::station_state::online, status_start + 2h},
        {"n0call", 0, 0, 0, std::nullopt, formats::station_state::offline, status_start + 1h},
        {"w1aw", 7, 0, 7, status_start - 48h, formats::station_state::unknown, std::nullopt},
    };
    samples.push_back({"collector", {team, status_start + 3h}});

    // A station with a satellites file: one satellite heard, some of its frames
    // unreadable, one not yet heard.
    auto described = started_health();
    described.engine = {formats::engine_state::connected, status_start + 1s, ""};
    described.last_frame = status_start + 5min;
    described.frames = 30;
    described.satellites = {
        {"LUMEN-1",
         99101,
         20,
         4,
         status_start + 5min,
         "magic: not the contents the description gives",
         {{2, "Battery", "batt_voltage", formats::level::alarm, "3.2 V"},
          {7, "heater_on", "heater_on", formats::level::alarm, "true"}}},
        {"ORBIS-2", 99102, 0, 0, std::nullopt, "", {}},
    };
    samples.push_back({"satellites", {described, status_start + 6min}});
    return samples;
}

}  // namespace fixtures
