#include "outputs/station.hpp"

#include "core/report.hpp"
#include "core/selection.hpp"

#include <string>
#include <utility>

namespace outputs {

station::station(std::shared_ptr<const formats::channels> channels, bool verbose, bool live)
    : channels_(std::move(channels)), verbose_(verbose), live_(live) {}

taken station::take(const core::frame& received, core::lines& said) {
    ++state_.frames;
    if (received.received) state_.last_frame = received.received;
    switch (core::select(received.ax25)) {
    case core::selected::other: return taken::other;
    case core::selected::short_telemetry:
        ++state_.short_frames;
        if (live_ && !said_short_) {
            said_short_ = true;
            said.push_back("A telemetry frame of " + std::to_string(received.ax25.size()) +
                           " bytes was too short to hold the block and was dropped (said once)");
        }
        return taken::short_telemetry;
    case core::selected::telemetry: break;
    }
    ++state_.telemetry_frames;
    if (received.received) state_.last_telemetry = received.received;
    const auto data = received.ax25.subspan<core::block_offset, core::block_size>();
    static const formats::channels generic;
    const formats::channels& names = channels_ ? *channels_ : generic;
    if (verbose_) said.push_back(formats::frame_line(names, data, received.received));
    if (channels_) {
        alarms_.update(names, data, said);
        state_.out_of_normal = formats::named(names, formats::out_of_normal(names, data));
    }
    return taken::telemetry;
}

core::frame station::handed_on(const core::frame& telemetry) const {
    core::frame marked = telemetry;
    marked.time_untrusted = telemetry.time_untrusted || !state_.clock_synchronised;
    return marked;
}

}  // namespace outputs
