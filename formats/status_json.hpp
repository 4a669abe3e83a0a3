#pragma once
// The status file for programs (docs/status.schema.json): how the decoder is faring,
// as JSON, and the one-line summary a service manager shows. Pure code.

#include "core/frame.hpp"
#include "formats/station_state.hpp"

#include <string>

namespace formats {

// The status file's text at `written`, ended by a newline.
std::string status_json(const health& facts, core::received_time written);

// "connected to 127.0.0.1:8000, last telemetry 3 min ago": what `systemctl status`
// shows of the service.
std::string status_summary(const health& facts, core::received_time now);

}  // namespace formats
