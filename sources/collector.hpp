#pragma once
// A team's stations as one source: the frames every station publishes to an MQTT
// broker, each merged once however many stations heard it, handed to the outputs
// with the earliest time any of them gives. The broker connection's whole life, from
// the first attempt to every reconnection, and all that is said about it.

#include "core/frame.hpp"
#include "formats/collector.hpp"
#include "outputs/fan_out.hpp"
#include "outputs/forward_schedule.hpp"
#include "platform/mqtt.hpp"
#include "platform/platform.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace sources {

struct collector_settings {
    platform::mqtt_settings broker;  // its client id names the persistent session
    std::string shown_url;           // the broker as console lines name it, without a password
    std::string filter = "qx7t/+";   // the stations' topic prefixes: FILTER/frame
    // The stations' described satellites' frames too, on FILTER/NAME/frame: the outputs
    // decode those the collector's own satellites file names.
    bool satellites = false;
    std::chrono::milliseconds window = std::chrono::minutes(10);
    std::chrono::milliseconds hold = std::chrono::seconds(3);
    std::string history;           // read back at start: frames it holds are not written again
    std::vector<std::string> satellite_histories;  // the same, each described satellite's
    std::string stations;          // one row for every station's copy; empty: none
    std::string journal;           // the copies taken from the broker and not yet kept
    std::string topics;            // which station publishes under which prefix, for a restart
    // Past this many lines the journal is rewritten with only the copies the merge
    // holds, even while frames keep coming.
    std::uint64_t journal_lines = 20000;
    outputs::forward_pacing pacing;  // reconnections back off as sharing does
};

// `qx7t-collector-HOST-MMMMMMMM-FFFFFFFF`: a session per machine (M, a hash of its
// machine id, so that two machines of one name differ) and working folder (F), so
// that no two collectors take each other's frames. Without a machine id,
// `qx7t-collector-HOST-FFFFFFFF`.
std::string default_client_id(const std::string& host, const std::string& machine, const std::string& folder);

// What the collector counted, for its last line and the tests.
struct collector_counts {
    std::uint64_t copies = 0;   // frame messages taken
    std::uint64_t frames = 0;   // merged frames handed on
    std::uint64_t repeats = 0;  // copies of frames already handed on
    std::uint64_t bad = 0;      // messages that were no frame message
};

// The broker as the collector uses it: platform::mqtt_client's calls, so that a test
// can stand in for the broker.
class collector_broker {
public:
    virtual ~collector_broker() = default;
    [[nodiscard]] virtual bool connected() const = 0;
    virtual platform::mqtt_result connect(const std::atomic<bool>& cancel) = 0;
    virtual platform::mqtt_result subscribe(const std::string& filter, const std::atomic<bool>& cancel) = 0;
    virtual void on_message(std::function<void(const platform::mqtt_message&)> handle) = 0;
    virtual platform::mqtt_result receive(std::chrono::milliseconds time, const std::atomic<bool>& cancel) = 0;
    virtual void disconnect() = 0;
};

// What a test replaces: the broker (none: this system's client to settings.broker),
// the clock (none: the system's), and what asks for the stop (none: the process's
// stop request), asked at every turn of the loop.
struct collector_seams {
    collector_broker* broker = nullptr;
    platform::clock* clock = nullptr;
    std::function<bool()> stop;
};

// Connects, subscribes, starts the outputs and hands merged frames on until a stop
// is asked for. Nothing but a stop ends it: a broker that cannot be reached is tried
// again, backing off.
collector_counts collect(platform::file_system& files, const collector_settings& settings, outputs::fan_out& out,
                         core::line_out& console, const collector_seams& seams = {});

}  // namespace sources
