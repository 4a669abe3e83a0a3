#pragma once
// What the station makes of each frame before any output sees it: which frames are
// telemetry, how many came of each kind, the --verbose line and the alarms. It keeps
// the station's state, which the outputs show.

#include "core/frame.hpp"
#include "formats/channels.hpp"
#include "formats/limits.hpp"
#include "formats/station_state.hpp"
#include "outputs/satellites.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

namespace outputs {

// What became of each frame handed on, for a source's summary.
// `satellite`: a frame of a satellite the satellites file names, readable or not.
enum class taken : std::uint8_t { other, telemetry, short_telemetry, satellite };

struct frame_counts {
    std::uint64_t frames = 0;
    std::uint64_t telemetry = 0;
    std::uint64_t short_telemetry = 0;
    std::uint64_t described = 0;  // the named satellites' frames
};

class station {
public:
    // `channels`: the operator's names and limits; nothing: the generic names and no
    // alarms. A short frame is said once when `live`; a replay only counts them.
    // `satellites`: those besides QX7T whose frames are read with their descriptions;
    // nothing: QX7T's alone.
    station(std::shared_ptr<const formats::channels> channels, bool verbose, bool live,
            std::shared_ptr<const satellite_catalogue> satellites = nullptr);

    // Counts the frame and selects it. A telemetry frame long enough to hold the block
    // gets its --verbose line, its alarm crossings said and its values out of normal
    // kept; a named satellite's frame is read with its description and counted, and
    // one it cannot read is said once for that satellite; the others change nothing else.
    taken take(const core::frame& received, core::lines& said);

    // After take() said `satellite`: which one, and the frame's values.
    [[nodiscard]] std::size_t described_satellite() const { return described_; }
    [[nodiscard]] const core::decoded& described_values() const { return *described_values_; }

    // A telemetry frame as the outputs get it: its time untrusted while the system
    // clock is not synchronised.
    [[nodiscard]] core::frame handed_on(const core::frame& telemetry) const;

    [[nodiscard]] frame_counts counts() const {
        return {state_.frames, state_.telemetry_frames, state_.short_frames, described_frames_};
    }

    [[nodiscard]] const formats::health& state() const { return state_; }
    // The rest of the state comes from the fan-out: the source, the engine, the clock
    // and what each output adds.
    formats::health& state() { return state_; }

private:
    taken take_described(const core::frame& received, std::size_t index, core::lines& said);

    formats::health state_;
    std::shared_ptr<const formats::channels> channels_;
    bool verbose_;
    bool live_;
    bool said_short_ = false;
    formats::alarm_crossings alarms_;
    std::shared_ptr<const satellite_catalogue> satellites_;
    std::optional<satellite_readers> readers_;
    std::vector<bool> said_unreadable_;  // by satellite
    std::vector<formats::satellite_alarms> satellite_alarms_;  // by satellite
    std::uint64_t described_frames_ = 0;
    std::size_t described_ = 0;
    const core::decoded* described_values_ = nullptr;
};

}  // namespace outputs
