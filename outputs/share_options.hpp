#pragma once
// What sharing with a SiDS server is told besides what every forwarder is.

#include "formats/sids.hpp"
#include "outputs/forwarding_options.hpp"

namespace outputs {

inline constexpr const char* default_outbox_path = "share.outbox";

struct share_options : forwarding_options {
    share_options() : forwarding_options(default_outbox_path) {}
    formats::share_settings settings;
};

// A dry run shows the frames, and a replay's go only when asked for: neither touches
// the journal.
inline bool forwards(const share_options& options) {
    return !options.settings.dry_run && (!options.replay || options.settings.replayed);
}

}  // namespace outputs
