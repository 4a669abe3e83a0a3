#pragma once
// What the operator asked of the outputs: apart from the fan-out, so that an output
// reads its settings without every other output coming with them.

#include "formats/channels.hpp"
#include "outputs/influx_options.hpp"
#include "outputs/mqtt_options.hpp"
#include "outputs/satellites.hpp"
#include "outputs/share_options.hpp"
#include "platform/service.hpp"

#include <memory>
#include <optional>
#include <string>
#include <tuple>

namespace outputs {

inline constexpr const char* default_report_path = "tm.tmp";

inline constexpr const char* default_journal_path = "decoder.journal";

struct output_settings {
    std::string report = default_report_path;
    std::string history;  // empty: no history
    std::string page;     // empty: no status page
    std::string status;   // empty: no status file for programs
    std::string metrics;  // empty: no Prometheus metrics file
    // The operator's names and limits; nothing: the generic names, no limits.
    std::shared_ptr<const formats::channels> channels;
    // The satellites besides QX7T whose frames are decoded; nothing or none: QX7T's alone.
    std::shared_ptr<const satellite_catalogue> satellites;
    bool verbose = false;                  // a console line for every telemetry frame
    std::optional<double> silence_hours;   // nothing: silence is not watched
    std::string version;                   // for the status file
    std::optional<share_options> share;    // nothing: frames are not shared
    std::optional<influx_options> influx;  // nothing: no InfluxDB
    std::optional<mqtt_options> mqtt;      // nothing: frames are not published
    // The forwarding outputs' options, in the order they are built: a new forwarder is
    // its field above and one more here.
    [[nodiscard]] auto forwarders() const { return std::tie(share, influx, mqtt); }
    // The frames that the history, sharing, InfluxDB and MQTT still have to take.
    std::string journal = default_journal_path;
    // A replay writes the report once, for the newest frame, when it ends, and appends
    // history rows in large batches: nobody reads either while it runs.
    bool replay = false;
    // Whether the system clock's synchronisation is watched: a station's, whose
    // reception times come from it.
    bool watch_clock = false;
    // The service manager to tell readiness, the watchdog and the status line; nothing:
    // none listens (a run by hand, a test).
    platform::service::manager* service = nullptr;
};

}  // namespace outputs
