#pragma once
// Where frames go: every output, in the order they were built, without knowing any.

#include "core/frame.hpp"
#include "formats/station_state.hpp"
#include "outputs/output.hpp"
#include "outputs/settings.hpp"
#include "outputs/station.hpp"
#include "platform/platform.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace outputs {

// The outputs that `settings` ask for, the report first and the page last, so that
// the page never holds the report or the history up.
// `station` is what the page and the status file show of the station; it outlives them.
std::vector<std::unique_ptr<output>> build_outputs(platform::file_system& files, const output_settings& settings,
                                                   const formats::health& station,
                                                   platform::clock& clock = platform::system_clock());

class fan_out {
public:
    fan_out(std::vector<std::unique_ptr<output>> outputs, bool live, platform::clock& clock = platform::system_clock());
    // The outputs that `settings` ask for.
    fan_out(platform::file_system& files, const output_settings& settings,
            platform::clock& clock = platform::system_clock());
    // The outputs hold a reference to the station's state kept here.
    fan_out(const fan_out&) = delete;
    fan_out& operator=(const fan_out&) = delete;

    // One more output, after those of the settings.
    void add(std::unique_ptr<output> more) { outputs_.push_back(std::move(more)); }

    void start(steady::time_point now, core::lines& said);

    // Selects telemetry frames long enough to hold the block and hands them to every
    // output; the others are counted. A short one is said once while running live.
    taken take(const core::frame& received, steady::time_point now, core::lines& said);

    // The soonest try any output waits for; nothing when none waits.
    [[nodiscard]] std::optional<steady::time_point> next_try() const;
    // Tries every output whose time has come.
    void retry(steady::time_point now, core::lines& said);

    // At the end or a stop: each output writes what it held back, whatever still waits
    // gets last tries for a moment, and what is left then is said.
    void finish(core::lines& said);

    [[nodiscard]] frame_counts counts() const { return station_.counts(); }

    // What the page, the status file and the service manager show of the station.
    [[nodiscard]] const formats::health& station() const { return station_.state(); }
    // The source says how it fares: who it is before the start, the engine's state
    // whenever it changes. The outputs that show it write it again.
    void source(formats::source_kind kind, std::string address, std::vector<std::string> replay_files = {});
    void engine(formats::engine_state state, std::string reason, steady::time_point now, core::lines& said);

    // How often a station looks again at a clock that is not synchronised.
    static constexpr auto clock_check_interval = std::chrono::seconds(5);

private:
    // The soonest try any output waits for, without the fan-out's own.
    [[nodiscard]] std::optional<steady::time_point> outputs_next_try() const;
    // Asks the clock whether it is synchronised; a change is said once and shown.
    void check_clock(steady::time_point now, core::lines& said);

    // Asks every output for its part of the station's state; true when a silence began
    // or ended, which the outputs that show it must hear.
    bool refresh();
    void tell_station_changed(steady::time_point now, core::lines& said);

    formats::health& state() { return station_.state(); }

    // Ahead of the outputs, which hold a reference to its state.
    outputs::station station_;
    std::vector<std::unique_ptr<output>> outputs_;
    platform::clock& clock_;
    bool watch_clock_ = false;
    steady::time_point clock_checked_;
    std::vector<formats::forwarding_health> forwarding_before_;  // retry()'s, before the outputs' answers
};

}  // namespace outputs
