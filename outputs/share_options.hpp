#pragma once
// What sharing with a SiDS server is told: apart from the output itself, so that the
// settings can hold it without the forwarder and its thread.

#include "formats/sids.hpp"
#include "outputs/share_schedule.hpp"

#include <cstddef>
#include <memory>
#include <string>

namespace outputs {

class journal;

inline constexpr const char* default_outbox_path = "share.outbox";

struct share_options {
    formats::share_settings settings;
    std::string outbox = default_outbox_path;
    std::string version;  // this program's, sent with every frame
    bool replay = false;  // the frames come from recordings
    share_pacing pacing;
    std::size_t max_frames = 100000;  // waiting in the outbox; past it the oldest go
    std::size_t max_bytes = std::size_t{64} << 20U;
    sender_seams sender;
    // The journal shared with the other forwarding outputs; none: `outbox` is the
    // output's own.
    std::shared_ptr<outputs::journal> journal;
};

}  // namespace outputs
