#pragma once
// Where frames go: every output, in the order they were built, without knowing any.

#include "core/frame.hpp"
#include "outputs/output.hpp"
#include "outputs/share.hpp"
#include "platform/platform.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace outputs {

inline constexpr const char* default_report_path = "tm.tmp";

struct output_settings {
    std::string report = default_report_path;
    std::string history;  // empty: no history
    std::string page;     // empty: no status page
    std::optional<share_options> share;  // nothing: frames are not shared
    // A replay writes the report once, for the newest frame, when it ends, and appends
    // history rows in large batches: nobody reads either while it runs.
    bool replay = false;
};

// The outputs that `settings` ask for, the report first and the page last, so that
// the page never holds the report or the history up.
std::vector<std::unique_ptr<output>> build_outputs(platform::file_system& files, const output_settings& settings,
                                                   platform::clock& clock = platform::system_clock());

// What became of each frame handed on, for a source's summary.
enum class taken : std::uint8_t { other, telemetry, short_telemetry };

struct frame_counts {
    std::uint64_t frames = 0;
    std::uint64_t telemetry = 0;
    std::uint64_t short_telemetry = 0;
};

class fan_out {
public:
    fan_out(std::vector<std::unique_ptr<output>> outputs, bool live, platform::clock& clock = platform::system_clock());
    // The outputs that `settings` ask for.
    fan_out(platform::file_system& files, const output_settings& settings,
            platform::clock& clock = platform::system_clock());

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

    [[nodiscard]] const frame_counts& counts() const { return counts_; }

private:
    std::vector<std::unique_ptr<output>> outputs_;
    bool live_;
    platform::clock& clock_;
    frame_counts counts_;
    bool said_short_ = false;
};

}  // namespace outputs
