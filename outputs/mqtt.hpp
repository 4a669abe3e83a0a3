#pragma once
// Every telemetry frame published to an MQTT broker, through a forwarder and the
// journal: written before it goes, marked once the broker acknowledged it (QoS 1).
// Beside each frame, the newest values retained under PREFIX/values/, the station's
// state under PREFIX/status (the broker's last will says offline) and, if asked,
// Home Assistant's discovery configs. One connection, owned by the forwarder's
// sender thread, made again with the forwarder's backoff when it is lost.

#include "core/decoded.hpp"
#include "formats/channels.hpp"
#include "formats/mqtt.hpp"
#include "outputs/forwarder.hpp"
#include "outputs/mqtt_options.hpp"
#include "outputs/satellites.hpp"
#include "platform/mqtt.hpp"

#include <cstddef>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace outputs {

// The most frames one request carries: their messages go out together and the
// request waits for every acknowledgement, so that a round trip and a journal flush
// are paid once a batch, not once a frame. A broker lost mid-batch gets the whole
// batch again: a subscriber sees at most this many repeats, which it drops by id.
inline constexpr std::size_t mqtt_batch_frames = 100;

// Publishes a batch's messages in order and waits for the broker's acknowledgement
// of each: the broker's connection, or a test's broker.
using mqtt_publisher =
    std::function<platform::mqtt_result(std::span<const platform::mqtt_message>, const std::atomic<bool>& cancel)>;

// The messages of batches of journal frames, made on the sender thread. Whose each
// frame is, is found again from its bytes, and a described satellite's frame read again
// with a reader of this side's own. It remembers which of the described satellites'
// Home Assistant configs it has published: a value gets its config once its first
// frame shows what kind it is.
class mqtt_batch_builder {
public:
    explicit mqtt_batch_builder(const mqtt_options& options);

    struct batch {
        // Oldest first, in the order they are published: each frame's message on
        // PREFIX/frame (QX7T's) or PREFIX/NAME/frame, then QX7T's newest values, then
        // each satellite's, retained.
        std::vector<platform::mqtt_message> messages;
        // The retained configs the satellites' values now need, to go before them; the
        // connection publishes them again whenever it is made anew.
        std::vector<platform::mqtt_message> configs;
    };
    batch build(std::span<const formats::journal_lines::record> frames);

private:
    const mqtt_options& options_;
    std::optional<satellite_readers> readers_;
    core::decoded qx7t_;
    // For each satellite and value, the kind its published config has; none yet.
    std::vector<std::vector<std::optional<core::value_kind>>> shown_;
};

// The messages of one batch, by a builder of its own: the configs first.
std::vector<platform::mqtt_message> mqtt_batch_messages(const mqtt_options& options,
                                                        std::span<const formats::journal_lines::record> frames);

// The broker's result as the forwarder acts on it: published, the connection refused
// (the settings are wrong), the rest failures to retry.
forward_answer mqtt_answer(const platform::mqtt_result& result);

// The station's client id, `qx7t_HOST_MMMMMMMM_PID`: one per machine (M, a hash of
// its machine id) and process, so that no other station or decoder takes its
// connection, even on a machine of the same name.
std::string mqtt_client_id(const mqtt_options& options, std::uint32_t process);

// `publish` replaces the broker (tests): it gets each batch's messages, and the status
// and the discovery configs are not published.
std::unique_ptr<output> make_mqtt(platform::file_system& files, mqtt_options options, mqtt_publisher publish = {});

inline std::unique_ptr<output> make_forwarding_output(platform::file_system& files, const mqtt_options& options) {
    return make_mqtt(files, options);
}

}  // namespace outputs
