#pragma once
// Sharing telemetry frames with a SiDS server (SatNOGS DB): one form POST a frame,
// through a forwarder and the journal it shares with the other forwarders.

#include "outputs/forwarder.hpp"
#include "outputs/share_options.hpp"

#include <memory>

namespace outputs {

std::unique_ptr<forwarder> make_share(platform::file_system& files, const share_options& options,
                                      http_poster post = platform::http_post);

inline std::unique_ptr<output> make_forwarding_output(platform::file_system& files, const share_options& options) {
    return make_share(files, options);
}

}  // namespace outputs
