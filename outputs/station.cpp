/*
 * Sorts each received frame and keeps the station's running state: counts, last reception times
 * and values out of normal. take counts the frame, then core::select decides its path: the
 * station's own telemetry is handled there, a short frame is counted and dropped, and another's
 * frame goes to take_described if a named satellite owns it. The returned `taken` tells the caller
 * which it was. handed_on makes the marked copy of a telemetry frame, from the clock state at that
 * moment.
 */
#include "outputs/station.hpp"

#include "core/report.hpp"
#include "core/selection.hpp"

#include <string>
#include <utility>

namespace outputs {

station::station(std::shared_ptr<const formats::channels> channels, bool verbose, bool live,
                 std::shared_ptr<const satellite_catalogue> satellites)
    : channels_(std::move(channels)), verbose_(verbose), live_(live), satellites_(std::move(satellites)) {
    // Without named satellites readers_ stays empty, which is what take tests before it asks the
    // catalogue for an owner.
    if (!satellites_ || satellites_->empty()) return;
    readers_.emplace(*satellites_);
    // These vectors and state_.satellites follow the catalogue's order and size, so the one index
    // that owner gives serves them all.
    said_unreadable_.assign(satellites_->satellites().size(), false);
    satellite_alarms_.resize(satellites_->satellites().size());
    for (const auto& satellite : satellites_->satellites()) {
        auto& entry = state_.satellites.emplace_back();
        entry.name = satellite.settings.name;
        entry.norad = satellite.settings.norad;
    }
}

// Needs readers_ to be set and `index` to be a place in the catalogue. An unreadable frame is
// still counted, remembered and returned as the satellite's, with the reason in the values' error.
taken station::take_described(const core::frame& received, std::size_t index, core::lines& said) {
    const auto& values = readers_->decode(received.ax25, index);
    auto& entry = state_.satellites[index];
    ++entry.frames;
    ++described_frames_;
    // A frame without a reception time leaves the last known one standing.
    if (received.received) entry.last_frame = received.received;
    const auto& settings = satellites_->satellites()[index].settings;
    if (verbose_) said.push_back(formats::frame_line(settings, values, received.received));
    if (!values.error.empty()) {
        ++entry.unreadable;
        entry.last_error = values.error;
        if (!said_unreadable_[index]) {
            said_unreadable_[index] = true;
            said.push_back("A frame of " + entry.name + " could not be read with its description (" + values.error +
                           "): it is kept in " + entry.name + "'s history with the reason (said once for " +
                           entry.name + ")");
        }
    }
    // An unreadable frame skips this, so the alarms and the out-of-normal list stay as the last
    // readable frame left them.
    if (values.error.empty() && !settings.fields.empty()) {
        satellite_alarms_[index].update(settings, values, said);
        entry.out_of_normal.clear();
        for (const auto& flagged : formats::out_of_normal(settings, values)) {
            const auto& value = values.values[flagged.line - 1];
            const auto* field = formats::field_settings(settings, value.name);
            std::string text(values.text(value));
            if (!value.unit.empty()) text += ' ' + std::string(value.unit);
            // The operator's name for the field is shown when there is one, else the
            // description's; the description's name is kept beside it either way.
            entry.out_of_normal.push_back({flagged.line, field != nullptr && !field->name.empty() ? field->name
                                                                                                  : std::string(value.name),
                                           std::string(value.name), flagged.at, std::move(text)});
        }
    }
    described_ = index;
    // Points into the reader's slot for this satellite, so its next frame changes what is seen
    // through it.
    described_values_ = &values;
    return taken::satellite;
}

taken station::take(const core::frame& received, core::lines& said) {
    // Counts frames of every kind, those of other owners included, before the kind is known.
    ++state_.frames;
    if (received.received) state_.last_frame = received.received;
    switch (core::select(received.ax25)) {
    case core::selected::other: {
        if (!readers_) return taken::other;
        const auto whose = satellites_->owner(received.ax25);
        if (whose.is != core::owner::kind::satellite) return taken::other;
        return take_described(received, whose.satellite, said);
    }
    case core::selected::short_telemetry:
        ++state_.short_frames;
        // The count above runs in replays too; only the line is kept to live runs.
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
    // This subspan does not check the length: the short frames must have been turned away in the
    // switch above.
    const auto data = received.ax25.subspan<core::block_offset, core::block_size>();
    static const formats::channels generic;
    const formats::channels& names = channels_ ? *channels_ : generic;
    if (verbose_) said.push_back(formats::frame_line(names, data, received.received));
    // Without the operator's channels neither the alarms nor the out-of-normal list is touched;
    // the generic names serve only the verbose line.
    if (channels_) {
        alarms_.update(names, data, said);
        state_.out_of_normal = formats::named(names, formats::out_of_normal(names, data));
    }
    return taken::telemetry;
}

core::frame station::handed_on(const core::frame& telemetry) const {
    core::frame marked = telemetry;
    // The mark is only ever added: a frame that came in untrusted stays so even when the clock is
    // synchronised now.
    marked.time_untrusted = telemetry.time_untrusted || !state_.clock_synchronised;
    return marked;
}

}  // namespace outputs
