#pragma once
// What the station makes of each frame before any output sees it: which frames are
// telemetry, how many came of each kind, the --verbose line and the alarms. It keeps
// the station's state, which the outputs show.

#include "core/frame.hpp"
#include "formats/channels.hpp"
#include "formats/limits.hpp"
#include "formats/station_state.hpp"

#include <cstdint>
#include <memory>

namespace outputs {

// What became of each frame handed on, for a source's summary.
enum class taken : std::uint8_t { other, telemetry, short_telemetry };

struct frame_counts {
    std::uint64_t frames = 0;
    std::uint64_t telemetry = 0;
    std::uint64_t short_telemetry = 0;
};

class station {
public:
    // `channels`: the operator's names and limits; nothing: the generic names and no
    // alarms. A short frame is said once when `live`; a replay only counts them.
    station(std::shared_ptr<const formats::channels> channels, bool verbose, bool live);

    // Counts the frame and selects it. A telemetry frame long enough to hold the block
    // gets its --verbose line, its alarm crossings said and its values out of normal
    // kept; the others change nothing else.
    taken take(const core::frame& received, core::lines& said);

    // A telemetry frame as the outputs get it: its time untrusted while the system
    // clock is not synchronised.
    [[nodiscard]] core::frame handed_on(const core::frame& telemetry) const;

    [[nodiscard]] frame_counts counts() const { return {state_.frames, state_.telemetry_frames, state_.short_frames}; }

    [[nodiscard]] const formats::health& state() const { return state_; }
    // The rest of the state comes from the fan-out: the source, the engine, the clock
    // and what each output adds.
    formats::health& state() { return state_; }

private:
    formats::health state_;
    std::shared_ptr<const formats::channels> channels_;
    bool verbose_;
    bool live_;
    bool said_short_ = false;
    formats::alarm_crossings alarms_;
};

}  // namespace outputs
