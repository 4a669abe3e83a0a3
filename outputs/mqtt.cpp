#include "outputs/mqtt.hpp"

#include "formats/fields.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace outputs {

namespace {

constexpr const char* online = "online";
constexpr const char* offline = "offline";

// The block of a frame read back from the outbox; the fan-out hands on only frames
// that hold one.
bool block_of(const std::string& hex, std::vector<std::uint8_t>& bytes) {
    return formats::read_hex(hex, bytes) == formats::hex_fault::none && bytes.size() >= core::min_frame_size;
}

core::block block_at(const std::vector<std::uint8_t>& bytes) {
    return core::block(bytes.data() + core::block_offset, core::block_size);
}

class frame_target final : public forward_target {
public:
    frame_target(const mqtt_options& options, mqtt_publisher publish)
        : options_(options), publish_(std::move(publish)) {}

    [[nodiscard]] std::size_t batch_size() const override { return mqtt_batch_frames; }
    [[nodiscard]] forward_send batch(std::span<const formats::journal_lines::record> frames) const override {
        return [this, messages = mqtt_batch_messages(options_, frames)](const std::atomic<bool>& cancel) {
            return mqtt_answer(publish_(messages, cancel));
        };
    }

private:
    const mqtt_options& options_;
    mqtt_publisher publish_;
};

// The connection and what goes with it: the status and the discovery configs, again
// on every new connection. Only the sender thread publishes while it runs; the
// frames' thread says offline once that thread has ended.
class broker_link {
public:
    explicit broker_link(const mqtt_options& options)
        : on_connect_(discovery(options)),
          client_(settings(options, on_connect_.size())),
          status_topic_(options.topic_prefix + "/status") {}

    platform::mqtt_result publish(std::span<const platform::mqtt_message> messages, const std::atomic<bool>& cancel) {
        if (!client_.connected()) {
            if (auto made = client_.connect(cancel); made.failure != platform::mqtt_failure::none) return made;
            std::vector<platform::mqtt_message> first{{status_topic_, online, 1, true}};
            first.insert(first.end(), on_connect_.begin(), on_connect_.end());
            if (auto sent = client_.publish(first, cancel); sent.failure != platform::mqtt_failure::none) return sent;
        }
        return client_.publish(messages, cancel);
    }

    // After the sender thread ended: offline, then a clean end that leaves the will unsaid.
    void close() {
        if (!client_.connected()) return;
        const std::atomic<bool> never{false};
        const std::vector<platform::mqtt_message> last{{status_topic_, offline, 1, true}};
        // A broker that stopped answering gets half a second: a stop ends within one.
        static_cast<void>(client_.publish(last, never, std::chrono::milliseconds(500)));
        client_.disconnect();
    }

private:
    static std::vector<platform::mqtt_message> discovery(const mqtt_options& options) {
        std::vector<platform::mqtt_message> configs;
        if (!options.discovery_prefix) return configs;
        formats::discovery_station station{*options.discovery_prefix, options.topic_prefix, options.host_name,
                                           options.station, options.version};
        static const formats::channels generic;
        for (auto& config : formats::discovery_messages(station, options.channels ? *options.channels : generic))
            configs.push_back({std::move(config.topic), std::move(config.payload), 1, true});
        return configs;
    }

    static platform::mqtt_settings settings(const mqtt_options& options, std::size_t on_connect) {
        platform::mqtt_settings made;
        made.host = options.url.host;
        made.port = options.url.port;
        made.tls = options.url.tls;
        made.ca_file = options.ca_file;
        made.user = options.url.user;
        made.password = options.url.password.value_or(std::string());
        made.client_id = mqtt_client_id(options, platform::process_id());
        made.will_topic = options.topic_prefix + "/status";
        made.will_payload = offline;
        // A broker that takes no batch for this long is given up and connected again.
        made.timeout = std::chrono::milliseconds(10000);
        // A whole batch, or the status and the discovery configs, in flight at once: no
        // round trip inside one.
        made.max_inflight = static_cast<std::uint16_t>(std::min<std::size_t>(std::max(mqtt_batch_frames, on_connect + 1), 65535));
        return made;
    }

    std::vector<platform::mqtt_message> on_connect_;
    platform::mqtt_client client_;
    std::string status_topic_;
};

}  // namespace

std::string mqtt_client_id(const mqtt_options& options, std::uint32_t process) {
    std::string id = formats::device_id(options.host_name);
    if (!options.machine_id.empty()) {
        id += '_';
        id += formats::short_hash(options.machine_id);
    }
    id += '_';
    id += std::to_string(process);
    return id;
}

namespace {

class mqtt_output final : public output {
public:
    mqtt_output(platform::file_system& files, mqtt_options options, mqtt_publisher publish)
        : options_(std::make_unique<mqtt_options>(std::move(options))) {
        if (!publish) {
            link_ = std::make_shared<broker_link>(*options_);
            publish = [link = link_](std::span<const platform::mqtt_message> messages,
                                     const std::atomic<bool>& cancel) { return link->publish(messages, cancel); };
        }
        forwarder_options forwarding;
        forwarding.name = "mqtt";
        forwarding.url = options_->url_text;
        forwarding.words = {"MQTT", "Publishing to ", "to publish", "published"};
        forwarding.shown = {"mqtt", "mqtt", "MQTT", "published to MQTT"};
        forwarder_ = make_forwarder(files, *options_, std::move(forwarding),
                                    std::make_unique<frame_target>(*options_, std::move(publish)));
    }
    ~mqtt_output() override = default;
    mqtt_output(const mqtt_output&) = delete;
    mqtt_output& operator=(const mqtt_output&) = delete;

    void start(steady::time_point now, core::lines& said) override { forwarder_->start(now, said); }

    void take(const core::frame& telemetry, steady::time_point now, core::lines& said) override {
        forwarder_->take(telemetry, now, said);
    }

    [[nodiscard]] std::optional<steady::time_point> next_try() const override { return forwarder_->next_try(); }
    void retry(steady::time_point now, core::lines& said) override { forwarder_->retry(now, said); }

    void finish(steady::time_point now, core::lines& said) override {
        forwarder_->finish(now, said);
        if (link_) link_->close();
    }

    void abandon(core::lines& said) override { forwarder_->abandon(said); }
    void describe(formats::health& station) const override { forwarder_->describe(station); }

private:
    // Where the target reads its settings: it outlives the forwarder's thread.
    std::unique_ptr<mqtt_options> options_;
    std::shared_ptr<broker_link> link_;
    std::unique_ptr<forwarder> forwarder_;
};

}  // namespace

std::vector<platform::mqtt_message> mqtt_batch_messages(const mqtt_options& options,
                                                        std::span<const formats::journal_lines::record> frames) {
    std::vector<platform::mqtt_message> messages;
    const std::string frame_topic = options.topic_prefix + "/frame";
    std::vector<std::uint8_t> bytes;
    std::vector<std::uint8_t> newest;
    for (const auto& frame : frames) {
        // Only a damaged outbox line holds no block: it has nothing to say.
        if (!block_of(frame.hex, bytes)) continue;
        messages.push_back(
            {frame_topic,
             formats::format_frame_message(frame.sequence, frame.received, options.station, frame.hex, block_at(bytes)),
             1, false});
        newest.swap(bytes);
    }
    // Retained and at QoS 0: a lost one is put right by the next batch's.
    if (!newest.empty()) {
        for (auto& value : formats::value_messages(options.topic_prefix, block_at(newest)))
            messages.push_back({std::move(value.topic), std::move(value.payload), 0, true});
    }
    return messages;
}

forward_answer mqtt_answer(const platform::mqtt_result& result) {
    const auto with_reason = [&result](std::string text) {
        if (!result.reason.empty()) text += ": " + result.reason;
        return text;
    };
    switch (result.failure) {
    case platform::mqtt_failure::none: return {answer_class::accepted, "published"};
    case platform::mqtt_failure::refused:
        return {answer_class::misconfigured, "the broker refused the connection: " + result.reason};
    case platform::mqtt_failure::connect: return {answer_class::transient, with_reason("no connection")};
    case platform::mqtt_failure::tls: return {answer_class::transient, with_reason("TLS failure")};
    case platform::mqtt_failure::timeout: return {answer_class::transient, with_reason("no answer in time")};
    case platform::mqtt_failure::cancelled: return {answer_class::cancelled, "cancelled"};
    case platform::mqtt_failure::other: break;
    }
    return {answer_class::transient, result.reason.empty() ? std::string("failed") : result.reason};
}

std::unique_ptr<output> make_mqtt(platform::file_system& files, mqtt_options options, mqtt_publisher publish) {
    return std::make_unique<mqtt_output>(files, std::move(options), std::move(publish));
}

}  // namespace outputs
