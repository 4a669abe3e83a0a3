#pragma once
// The --silence watch: one console line when the engine has been connected for a
// given time without a telemetry frame, one when frames come back. Pure code on
// times handed in, so that a test's clock can run hours in a moment.

#include "core/frame.hpp"
#include "formats/station_state.hpp"

#include <chrono>
#include <optional>
#include <string>

namespace formats {

class silence_watch {
public:
    explicit silence_watch(std::chrono::milliseconds after) : after_(after) {}

    void connected(core::received_time now);
    void disconnected() { connected_since_.reset(); }
    // A telemetry frame: says so when it ends a silence.
    void telemetry(core::received_time now, core::lines& out);
    // From the main loop, as often as it likes: says when the silence begins.
    void tick(core::received_time now, core::lines& out);

    [[nodiscard]] bool silent() const { return silent_; }
    [[nodiscard]] silence_health health() const;

private:
    std::chrono::milliseconds after_;
    std::optional<core::received_time> connected_since_;
    std::optional<core::received_time> last_telemetry_;
    bool silent_ = false;
    core::received_time silent_since_{};
};

// "6 h", "1 h 30 min", "45 min", "20 s": a stretch of time for the console.
std::string duration_text(std::chrono::milliseconds span);

}  // namespace formats
