#pragma once
// What every output is to the fan-out: it starts, takes telemetry frames, says when
// it next needs a try, and gets last tries at the end.

#include "core/decoded.hpp"
#include "core/frame.hpp"
#include "formats/station_state.hpp"

#include <cstddef>
#include <optional>

namespace outputs {

using core::steady;

// A frame of a satellite the satellites file names, read once with its description.
struct described_frame {
    const core::frame& frame;  // its time marked untrusted as a telemetry frame's is
    std::size_t satellite;     // its index in output_settings::satellites
    // Its values; `values.error` says why the description could not read it.
    const core::decoded& values;
};

class output {
public:
    virtual ~output() = default;

    // Once, before the first frame: what cannot be written is said now, not at the
    // first frame.
    virtual void start(steady::time_point now, core::lines& said) = 0;

    // A telemetry frame, long enough to hold the block.
    virtual void take(const core::frame& telemetry, steady::time_point now, core::lines& said) = 0;

    // A named satellite's frame, readable or not; an output that shows no described
    // satellite leaves it.
    virtual void take_described(const described_frame& heard, steady::time_point now, core::lines& said) {
        (void)heard;
        (void)now;
        (void)said;
    }

    // When this output next needs a try; nothing when nothing waits.
    [[nodiscard]] virtual std::optional<steady::time_point> next_try() const = 0;
    virtual void retry(steady::time_point now, core::lines& said) = 0;

    // The end or a stop: whatever is held back for later (a replay's report, a page
    // not yet due) is written now. Retries follow while next_try() says something
    // and the grace lasts.
    virtual void finish(steady::time_point now, core::lines& said) = 0;

    // After the last try: what still waits is lost with the process and is said.
    virtual void abandon(core::lines& said) = 0;

    // What this output adds to the station's state: rows or frames that wait.
    virtual void describe(formats::health& station) const { (void)station; }

    // The station's state changed without a frame (the engine came or went, a silence
    // began): an output that shows it writes it again, at its own pace.
    virtual void station_changed(steady::time_point now, core::lines& said) {
        (void)now;
        (void)said;
    }
};

}  // namespace outputs
