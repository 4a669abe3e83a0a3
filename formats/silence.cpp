#include "formats/silence.hpp"

#include "core/report.hpp"

#include <algorithm>

namespace formats {

std::string duration_text(std::chrono::milliseconds span) {
    using namespace std::chrono;
    const auto total = std::max<long long>(duration_cast<seconds>(span).count(), 0);
    if (total < 60) return std::to_string(total) + " s";
    const auto hours = total / 3600;
    const auto minutes = total % 3600 / 60;
    if (hours == 0) return std::to_string(minutes) + " min";
    if (minutes == 0) return std::to_string(hours) + " h";
    return std::to_string(hours) + " h " + std::to_string(minutes) + " min";
}

void silence_watch::connected(core::received_time now) {
    // A reconnection starts the count again: an engine that was away heard nothing.
    connected_since_ = now;
}

void silence_watch::telemetry(core::received_time now, core::lines& out) {
    if (silent_) {
        out.push_back("Telemetry again, after " + duration_text(now - silent_since_) + " of silence");
        silent_ = false;
    }
    last_telemetry_ = now;
}

void silence_watch::tick(core::received_time now, core::lines& out) {
    if (silent_ || !connected_since_) return;
    // Silent since the later of the connection and the last frame.
    const auto from = last_telemetry_ ? std::max(*last_telemetry_, *connected_since_) : *connected_since_;
    if (now - from < after_) return;
    silent_ = true;
    silent_since_ = from;
    std::string line = "No telemetry for " + duration_text(after_) + " with the engine connected (last telemetry ";
    if (last_telemetry_) {
        core::append_iso_time(line, *last_telemetry_);
    } else {
        line += "none since start";
    }
    out.push_back(line + ")");
}

silence_health silence_watch::health() const {
    silence_health facts;
    facts.after_hours = static_cast<double>(after_.count()) / 3'600'000.0;
    facts.silent = silent_;
    if (silent_) facts.since = silent_since_;
    return facts;
}

}  // namespace formats
