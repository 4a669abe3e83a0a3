#pragma once
// What every output is to the fan-out: it starts, takes telemetry frames, says when
// it next needs a try, and gets last tries at the end.

#include "core/frame.hpp"

#include <optional>

namespace outputs {

using core::steady;

class output {
public:
    virtual ~output() = default;

    // Once, before the first frame: what cannot be written is said now, not at the
    // first frame.
    virtual void start(steady::time_point now, core::lines& said) = 0;

    // A telemetry frame, long enough to hold the block.
    virtual void take(const core::frame& telemetry, steady::time_point now, core::lines& said) = 0;

    // When this output next needs a try; nothing when nothing waits.
    [[nodiscard]] virtual std::optional<steady::time_point> next_try() const = 0;
    virtual void retry(steady::time_point now, core::lines& said) = 0;

    // The end or a stop: whatever is held back for later (a replay's report, a page
    // not yet due) is written now. Retries follow while next_try() says something
    // and the grace lasts.
    virtual void finish(steady::time_point now, core::lines& said) = 0;

    // After the last try: what still waits is lost with the process and is said.
    virtual void abandon(core::lines& said) = 0;
};

}  // namespace outputs
