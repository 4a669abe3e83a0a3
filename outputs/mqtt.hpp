#pragma once
// Every telemetry frame published to an MQTT broker, through a forwarder and its
// outbox: written before it goes, marked once the broker acknowledged it (QoS 1).
// Beside each frame, the newest values retained under PREFIX/values/, the station's
// state under PREFIX/status (the broker's last will says offline) and, if asked,
// Home Assistant's discovery configs. One connection, owned by the forwarder's
// sender thread, made again with the forwarder's backoff when it is lost.

#include "formats/channels.hpp"
#include "formats/mqtt.hpp"
#include "outputs/forwarder.hpp"
#include "platform/mqtt.hpp"

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace outputs {

inline constexpr const char* default_mqtt_outbox_path = "mqtt.outbox";

struct mqtt_options {
    formats::mqtt_url url;
    std::string url_text;  // as given: the console shows it with its password masked
    std::string ca_file;   // empty: the system's authorities
    std::string topic_prefix;
    std::optional<std::string> discovery_prefix;  // nothing: no discovery configs
    std::string host_name;
    std::string station;  // the callsign, else the host name
    std::string version;
    std::shared_ptr<const formats::channels> channels;  // nothing: the generic names
    std::string outbox = default_mqtt_outbox_path;
    bool replay = false;
    share_pacing pacing{std::chrono::milliseconds(0)};  // a broker takes frames as fast as they come
    std::size_t max_frames = 100000;
    std::size_t max_bytes = std::size_t{64} << 20U;
    sender_seams sender;
    std::shared_ptr<outputs::journal> journal;  // none: `outbox` is the output's own
};

// The most frames one request carries: their messages go out together and the
// request waits for every acknowledgement, so that a round trip and an outbox flush
// are paid once a batch, not once a frame. A broker lost mid-batch gets the whole
// batch again: a subscriber sees at most this many repeats, which it drops by id.
inline constexpr std::size_t mqtt_batch_frames = 100;

// The forwarder's request for a batch of outbox frames, oldest first: each frame's
// message on PREFIX/frame in order, then the newest frame's values, retained.
platform::http_request mqtt_batch_request(const mqtt_options& options, std::span<const formats::outbox::record> frames);

// The messages a batch request holds, in the order they are to be published;
// nothing when its body was not made by mqtt_batch_request.
std::optional<std::vector<platform::mqtt_message>> mqtt_request_messages(const platform::http_request& request);

// The broker's answer as the forwarder reads HTTP's: an acknowledgement is a 200, a
// refused connection a 401 (the settings are wrong), the rest failures to retry.
platform::http_answer mqtt_answer(const platform::mqtt_result& result);

// `post` replaces the broker (tests): it gets each batch's request, and the status
// and the discovery configs are not published.
std::unique_ptr<output> make_mqtt(platform::file_system& files, mqtt_options options, http_poster post = {});

}  // namespace outputs
