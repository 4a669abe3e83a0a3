#pragma once
// What every forwarding output is told, whatever its server: apart from the output
// itself, so that the settings can hold it without the forwarder and its thread. Each
// forwarder's own options add what is its alone.

#include "outputs/forward_schedule.hpp"

#include <cstddef>
#include <memory>
#include <string>
#include <utility>

namespace outputs {

class journal;
class satellite_catalogue;

struct forwarding_options {
    explicit forwarding_options(std::string outbox_path, forward_pacing paced = {})
        : outbox(std::move(outbox_path)), pacing(paced) {}

    // The output's own file: the journal it keeps without a shared one, or with one the
    // outbox it kept before. Refused frames are kept beside it either way.
    std::string outbox;
    std::string version;  // this program's, sent with every frame or in the User-Agent
    bool replay = false;  // the frames come from recordings
    forward_pacing pacing;
    std::size_t max_frames = 100000;  // waiting for it in the journal; past it the oldest go
    std::size_t max_bytes = std::size_t{64} << 20U;
    sender_seams sender;
    // The journal shared with the other forwarding outputs; none: `outbox` is the
    // output's own.
    std::shared_ptr<outputs::journal> journal;
    // The satellites the operator names besides QX7T, whose frames come back from the
    // journal as bytes to be told apart again; none: QX7T's alone.
    std::shared_ptr<const satellite_catalogue> satellites;
};

// Whether the output touches the journal: true but where its own options say.
inline bool forwards(const forwarding_options& /*options*/) { return true; }

}  // namespace outputs
