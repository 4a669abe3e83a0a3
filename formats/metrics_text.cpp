/*
 * Builds a station's metrics in Prometheus' text format as one string: the station's counters,
 * times, outputs and alarms, then a collector's stations, the newest QX7T block and the named
 * satellites. metrics_text opens each family through writer and finishes its samples before it
 * opens the next, which is why the same lists are walked again for family after family. The tables
 * sort values into families by key prefix or by unit and hold the factors that bring them to base
 * units. A family once opened keeps its HELP and TYPE lines even when no sample follows.
 */
#include "formats/metrics_text.hpp"

#include "formats/fields.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <chrono>
#include <cmath>

namespace formats {

namespace {

// Families are written whole, one after the other: Prometheus refuses a family whose
// samples are scattered or whose HELP or TYPE comes twice.
class writer {
public:
    explicit writer(std::string& out) : out_(out) {}

    // The samples that follow belong to this family. name_ is a view, not a copy, so the name's
    // storage has to last until the next call; the callers pass literals and names from the
    // constexpr tables. The help text is written unescaped and so has to stay on one line.
    void family(std::string_view name, std::string_view type, std::string_view help) {
        name_ = name;
        out_ += "# HELP ";
        out_ += name;
        out_ += ' ';
        out_ += help;
        out_ += "\n# TYPE ";
        out_ += name;
        out_ += ' ';
        out_ += type;
        out_ += '\n';
    }

    // A sample of the current family; `labels` is written as it is, already escaped.
    void sample(double value, std::string_view labels = {}) {
        // Needs an earlier call of family(): without one the line would begin with no name.
        out_ += name_;
        if (!labels.empty()) {
            out_ += '{';
            out_ += labels;
            out_ += '}';
        }
        out_ += ' ';
        append_number(value, out_);
        out_ += '\n';
    }

private:
    std::string& out_;
    std::string_view name_;
};

// Converting to seconds as a double keeps the fraction: 1796725293560 ms becomes 1796725293.56.
double posix_seconds(core::received_time moment) {
    return std::chrono::duration<double>(moment.time_since_epoch()).count();
}

// Only the value is escaped, so the name has to be a valid label name already. Callers join
// several labels with a comma.
std::string label(std::string_view name, std::string_view value) {
    std::string text(name);
    text += "=\"";
    text += escaped_label(value);
    text += '"';
    return text;
}

// The newest frame's values, a family for each unit, in base units as Prometheus
// wants them: a sum or rate over one family means something, over volts and
// milliamperes together nothing. Each value is in the family its key begins with.
struct value_family {
    std::string_view prefix;  // of the keys it holds ("voltage_"), or the one key
    std::string_view name;
    std::string_view help;
    // Divides the report's number: 250 mA with 1000 gives 0.25 A.
    double divisor;  // from the report's unit
};

// Where a key fits two prefixes, the earlier row takes it. Each row needs a name of its own, since
// metrics_text opens a family for each row and a repeated name would repeat HELP and TYPE.
constexpr std::array<value_family, 8> value_families{{
    {"voltage_", "qx7t_voltage_volts", "The newest telemetry frame's voltages, in volts.", 1.0},
    {"current_", "qx7t_current_amperes", "The newest telemetry frame's currents, in amperes.", 1000.0},
    {"temperature_", "qx7t_temperature_celsius", "The newest telemetry frame's temperatures, in degrees Celsius.", 1.0},
    {"seconds", "qx7t_seconds", "The newest telemetry frame's seconds value.", 1.0},
    {"time_", "qx7t_time_timestamp_seconds",
     "The newest telemetry frame's satellite times, in seconds since 1970-01-01 UTC.", 1.0},
    {"counter", "qx7t_sequence", "The newest telemetry frame's counter, as the satellite counts.", 1.0},
    {"number_", "qx7t_number", "The newest telemetry frame's numbers.", 1.0},
    {"status_bit_", "qx7t_status_bit", "The newest telemetry frame's status bits, 1 when set.", 1.0},
}};

// The line counts from 0 here, not from 1 as in the report: line numeric_values is the first
// status bit, index 0. A set bit gives 1 whether or not that is its normal state.
double value_of(core::block data, std::size_t line) {
    if (line >= core::numeric_values) return core::status_value(data, line - core::numeric_values) ? 1.0 : 0.0;
    return core::numeric_in_unit(line, core::numeric_value(data, line));
}

// A described satellite's numbers by their unit, in base units as QX7T's are; a unit
// of no family here leaves the number as it is, in the generic family.
struct unit_family {
    std::string_view unit;
    std::string_view name;
    // Multiplies, where value_family's divisor divides: 3300 mV with 0.001 gives 3.3 V.
    double factor;
};

constexpr std::string_view generic_family = "qx7t_satellite_value";
constexpr std::string_view flag_family = "qx7t_satellite_flag";
constexpr std::string_view time_family = "qx7t_satellite_time_timestamp_seconds";

// Units are matched to the letter, so each spelling needs a row: "mV" and "V" meet in one family,
// while "mv" would go to the generic one. A family named here has to stand in satellite_families
// too, or its values would be written nowhere.
constexpr std::array<unit_family, 13> unit_families{{
    {"V", "qx7t_satellite_voltage_volts", 1.0},
    {"mV", "qx7t_satellite_voltage_volts", 0.001},
    {"A", "qx7t_satellite_current_amperes", 1.0},
    {"mA", "qx7t_satellite_current_amperes", 0.001},
    {"deg C", "qx7t_satellite_temperature_celsius", 1.0},
    {"degC", "qx7t_satellite_temperature_celsius", 1.0},
    {"\u00b0C", "qx7t_satellite_temperature_celsius", 1.0},
    {"C", "qx7t_satellite_temperature_celsius", 1.0},
    {"s", "qx7t_satellite_seconds", 1.0},
    {"ms", "qx7t_satellite_seconds", 0.001},
    {"W", "qx7t_satellite_power_watts", 1.0},
    {"mW", "qx7t_satellite_power_watts", 0.001},
    {"Hz", "qx7t_satellite_frequency_hertz", 1.0},
}};

struct family_help {
    std::string_view name;
    std::string_view help;
};

// Every family a described value may go to, in the order they are written.
constexpr std::array<family_help, 9> satellite_families{{
    {"qx7t_satellite_voltage_volts", "A named satellite's newest voltages, in volts."},
    {"qx7t_satellite_current_amperes", "A named satellite's newest currents, in amperes."},
    {"qx7t_satellite_temperature_celsius", "A named satellite's newest temperatures, in degrees Celsius."},
    {"qx7t_satellite_seconds", "A named satellite's newest durations, in seconds."},
    {"qx7t_satellite_power_watts", "A named satellite's newest powers, in watts."},
    {"qx7t_satellite_frequency_hertz", "A named satellite's newest frequencies, in hertz."},
    {time_family, "A named satellite's newest times, in seconds since 1970-01-01 UTC."},
    {flag_family, "A named satellite's newest true or false values, 1 when true."},
    {generic_family, "A named satellite's newest other numbers, in its description's or its satellites file's unit."},
}};

}  // namespace

// The kind decides first and the unit counts for numbers only, so a boolean or a time is not
// scaled by its unit. Text has no family because a sample's value is a number.
std::optional<satellite_family> satellite_family_of(core::value_kind kind, std::string_view unit) {
    switch (kind) {
    case core::value_kind::text: return std::nullopt;
    case core::value_kind::boolean: return satellite_family{flag_family, 1.0};
    case core::value_kind::time: return satellite_family{time_family, 1.0};
    case core::value_kind::number: break;
    }
    for (const auto& family : unit_families)
        if (family.unit == unit) return satellite_family{family.name, family.factor};
    return satellite_family{generic_family, 1.0};
}

// A key that fits no prefix gives an empty name, which equals no family's, so metrics_text leaves
// such a value out.
std::string_view value_family_of(std::string_view key) {
    for (const auto& family : value_families)
        if (key.starts_with(family.prefix)) return family.name;
    return {};
}

// A raw quote or line break would end the label value or the sample's line early, and a raw
// backslash would be read as the start of an escape. For example, Bat "A" becomes Bat \"A\"; other
// bytes pass unchanged.
std::string escaped_label(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        case '\n': out += "\\n"; break;
        default: out += c;
        }
    }
    return out;
}

// The entries of described run parallel to station.satellites: index i in both is the same
// satellite. Without latest the block's families are opened but stay empty.
std::string metrics_text(const health& station, const std::optional<block_bytes>& latest,
                         std::span<const std::vector<kept_value>> described) {
    std::string text;
    writer out(text);

    out.family("qx7t_frames_total", "counter", "Frames received from the engine, of any kind.");
    // Counts pass through a double, which holds whole numbers exactly up to 2^53.
    out.sample(static_cast<double>(station.frames));
    out.family("qx7t_telemetry_frames_total", "counter", "QX7T telemetry frames decoded.");
    out.sample(static_cast<double>(station.telemetry_frames));
    out.family("qx7t_short_frames_total", "counter", "QX7T telemetry frames too short to hold the block.");
    out.sample(static_cast<double>(station.short_frames));

    // Times, not ages: a file left behind by a decoder that died still says the truth,
    // and the reader works out the age with its own clock. No sample before the first
    // frame: a time that does not exist is not zero.
    out.family("qx7t_last_frame_timestamp_seconds", "gauge",
               "When the last frame of any kind came, in seconds since 1970-01-01 UTC.");
    if (station.last_frame) out.sample(posix_seconds(*station.last_frame));
    out.family("qx7t_last_telemetry_timestamp_seconds", "gauge",
               "When the last QX7T telemetry frame came, in seconds since 1970-01-01 UTC.");
    if (station.last_telemetry) out.sample(posix_seconds(*station.last_telemetry));

    // The stop's last write says so, as the status file does.
    out.family("qx7t_up", "gauge", "1 while the decoder runs, 0 once it has stopped.");
    out.sample(station.stopped ? 0.0 : 1.0);
    // A replay has no engine.
    out.family("qx7t_engine_connected", "gauge", "1 while the packet engine is connected, 0 otherwise.");
    // The family is opened for a replay too, but gets no sample. Otherwise a stopped decoder gives
    // 0 even if the engine's last known state is still connected.
    if (station.kind != source_kind::replay) {
        out.sample(!station.stopped && station.engine.state == engine_state::connected ? 1.0 : 0.0);
    }

    out.family("qx7t_output_waiting", "gauge", "Rows or frames an output holds that are not yet written or sent.");
    // The history's count is written even when it is 0; the forwarders follow in the same family,
    // told apart by the output label.
    out.sample(static_cast<double>(station.history_rows_waiting), label("output", "history"));
    for (const auto& forwarder : station.forwarding)
        out.sample(static_cast<double>(forwarder.waiting), label("output", forwarder.name));

    out.family("qx7t_output_last_success_timestamp_seconds", "gauge",
               "When an output last delivered, in seconds since 1970-01-01 UTC.");
    for (const auto& forwarder : station.forwarding) {
        if (forwarder.last_accepted)
            out.sample(posix_seconds(*forwarder.last_accepted), label("output", forwarder.name));
    }

    std::size_t alarms = 0;
    // The list can hold warnings as well, so only alarms are counted: two alarms and one warning
    // give 2.
    for (const auto& value : station.out_of_normal) alarms += value.at == level::alarm ? 1U : 0U;
    out.family("qx7t_values_in_alarm", "gauge", "Values of the newest telemetry frame in their alarm range.");
    out.sample(static_cast<double>(alarms));
    out.family("qx7t_value_in_alarm", "gauge", "1 for each value in its alarm range, with the operator's name.");
    // A value that leaves the alarm range loses its sample instead of turning to 0.
    for (const auto& value : station.out_of_normal) {
        if (value.at != level::alarm) continue;
        out.sample(1.0, label("key", core::value_key(value.line - 1)) + "," + label("name", value.name));
    }

    // A collector's stations: families of their own, which a station's decoder leaves out.
    if (station.kind == source_kind::mqtt) {
        out.family("qx7t_station_frames_total", "counter", "Frames a team's station sent a copy of.");
        for (const auto& one : station.stations)
            out.sample(static_cast<double>(one.frames), label("station", one.name));
        out.family("qx7t_station_frames_24h", "gauge",
                   "Frames a team's station sent a copy of, of the current hour and the 23 before it.");
        for (const auto& one : station.stations)
            out.sample(static_cast<double>(one.frames_24h), label("station", one.name));
        out.family("qx7t_station_only_heard_total", "counter",
                   "Frames no other station of the team had sent a copy of when they were handed on.");
        for (const auto& one : station.stations)
            out.sample(static_cast<double>(one.only_heard), label("station", one.name));
        // No sample for a station that never said: unknown is neither.
        out.family("qx7t_station_online", "gauge", "1 while a team's station's status says online, 0 offline.");
        for (const auto& one : station.stations) {
            if (one.state != station_state::unknown)
                out.sample(one.state == station_state::online ? 1.0 : 0.0, label("station", one.name));
        }
        out.family("qx7t_station_last_heard_timestamp_seconds", "gauge",
                   "When a team's station's last copy or status message came, in seconds since 1970-01-01 UTC.");
        for (const auto& one : station.stations)
            if (one.last_heard) out.sample(posix_seconds(*one.last_heard), label("station", one.name));
    }

    for (const auto& family : value_families) {
        out.family(family.name, "gauge", family.help);
        if (!latest) continue;
        const core::block data(latest->data(), core::block_size);
        for (std::size_t line = 0; line < core::report_lines; ++line) {
            const auto key = core::value_key(line);
            // Asking value_family_of, instead of testing this row's prefix, keeps a value out of a
            // second family should two prefixes ever fit its key.
            if (value_family_of(key) == family.name)
                out.sample(value_of(data, line) / family.divisor, label("key", key));
        }
    }

    // The named satellites' families, only with a satellites file: QX7T's station
    // writes exactly what it did before.
    if (station.satellites.empty()) return text;
    // The labels that identify each satellite, built once because the families below share them.
    // named[i] belongs to station.satellites[i] and looks like satellite="A",norad="7"; further
    // labels are added after a comma.
    std::vector<std::string> named;
    named.reserve(station.satellites.size());
    for (const auto& one : station.satellites)
        named.push_back(label("satellite", one.name) + "," + label("norad", std::to_string(one.norad)));
    out.family("qx7t_satellite_frames_total", "counter",
               "Frames of a named satellite, those its description could not read included.");
    for (std::size_t i = 0; i < station.satellites.size(); ++i)
        out.sample(static_cast<double>(station.satellites[i].frames), named[i]);
    out.family("qx7t_satellite_unreadable_frames_total", "counter",
               "Frames of a named satellite its description could not read, each kept in its history.");
    for (std::size_t i = 0; i < station.satellites.size(); ++i)
        out.sample(static_cast<double>(station.satellites[i].unreadable), named[i]);
    out.family("qx7t_satellite_last_frame_timestamp_seconds", "gauge",
               "When a named satellite's last frame came, in seconds since 1970-01-01 UTC.");
    for (std::size_t i = 0; i < station.satellites.size(); ++i) {
        if (station.satellites[i].last_frame) out.sample(posix_seconds(*station.satellites[i].last_frame), named[i]);
    }
    out.family("qx7t_satellite_values_in_alarm", "gauge",
               "Values of a named satellite's newest frame read in their alarm range.");
    for (std::size_t i = 0; i < station.satellites.size(); ++i) {
        // Counted afresh for each satellite and written even when 0, while the next family lists
        // only the values that are in alarm.
        std::size_t in_alarm = 0;
        for (const auto& value : station.satellites[i].out_of_normal) in_alarm += value.at == level::alarm ? 1U : 0U;
        out.sample(static_cast<double>(in_alarm), named[i]);
    }
    out.family("qx7t_satellite_value_in_alarm", "gauge",
               "1 for each of a named satellite's values in its alarm range, with the operator's name.");
    for (std::size_t i = 0; i < station.satellites.size(); ++i) {
        for (const auto& value : station.satellites[i].out_of_normal) {
            if (value.at != level::alarm) continue;
            out.sample(1.0, named[i] + "," + label("key", value.generic_name) + "," + label("name", value.name));
        }
    }
    for (const auto& family : satellite_families) {
        out.family(family.name, "gauge", family.help);
        // Stops at the shorter list: a satellite with no entry in described still has its counters
        // above, but no values here.
        for (std::size_t i = 0; i < station.satellites.size() && i < described.size(); ++i) {
            for (const kept_value& value : described[i]) {
                if (!value.present) continue;
                // Each family passes over all the values and takes its own, so a value is looked
                // at once for each of the nine families and written at most once.
                const auto in = satellite_family_of(value.kind, value.unit);
                if (!in || in->name != family.name) continue;
                // This product stands for numbers only, such as 450 mA giving 0.45 in the amperes
                // family; a flag or a time replaces it below.
                double number = value.number * in->factor;
                if (value.kind == core::value_kind::boolean) number = value.flag ? 1.0 : 0.0;
                // The tick count goes out unscaled, so the seconds named in the family's help rest
                // on value.time counting in seconds.
                if (value.kind == core::value_kind::time)
                    number = static_cast<double>(value.time.time_since_epoch().count());
                // NaN and infinities are Prometheus' own words, but say nothing of a frame.
                if (!std::isfinite(number)) continue;
                out.sample(number, named[i] + "," + label("key", value.key));
            }
        }
    }
    return text;
}

}  // namespace formats
