#include "outputs/mqtt.hpp"

#include "formats/fields.hpp"

#include <algorithm>
#include <iterator>
#include <map>
#include <utility>
#include <vector>

namespace outputs {

namespace {

constexpr const char* online = "online";
constexpr const char* offline = "offline";

core::block block_at(const std::vector<std::uint8_t>& bytes) {
    return core::block(bytes.data() + core::block_offset, core::block_size);
}

// Hands a batch's configs to the connection, which publishes them again on every new
// one: a broker that lost its retained messages gets them back.
using config_keeper = std::function<void(const std::vector<platform::mqtt_message>&)>;

class frame_target final : public forward_target {
public:
    frame_target(const mqtt_options& options, mqtt_publisher publish, config_keeper keep)
        : builder_(options), publish_(std::move(publish)), keep_(std::move(keep)) {}

    [[nodiscard]] std::size_t batch_size() const override { return mqtt_batch_frames; }
    // The messages are made on the sender thread, off the frames' way, from copies of
    // the journal's frames.
    [[nodiscard]] forward_send batch(std::span<const formats::journal_lines::record> frames) const override {
        return [this, copies = std::vector<formats::journal_lines::record>(frames.begin(), frames.end())](
                   const std::atomic<bool>& cancel) {
            auto built = builder_.build(copies);
            if (!keep_) {
                // A test's broker: the configs go first, in the batch.
                built.configs.insert(built.configs.end(), std::make_move_iterator(built.messages.begin()),
                                     std::make_move_iterator(built.messages.end()));
                return mqtt_answer(publish_(built.configs, cancel));
            }
            if (!built.configs.empty()) keep_(built.configs);
            return mqtt_answer(publish_(built.messages, cancel));
        };
    }

private:
    // Only the sender thread makes messages, one batch at a time.
    mutable mqtt_batch_builder builder_;
    mqtt_publisher publish_;
    config_keeper keep_;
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
            for (const auto& [topic, config] : kept_) first.push_back(config);
            if (auto sent = client_.publish(first, cancel); sent.failure != platform::mqtt_failure::none) return sent;
            fresh_.clear();
        } else if (!fresh_.empty()) {
            if (auto sent = client_.publish(fresh_, cancel); sent.failure != platform::mqtt_failure::none) return sent;
            fresh_.clear();
        }
        return client_.publish(messages, cancel);
    }

    // Described satellites' configs, published before the next messages and again on
    // every new connection: the newest of each topic; an empty one takes its entity away.
    void keep(const std::vector<platform::mqtt_message>& configs) {
        fresh_.insert(fresh_.end(), configs.begin(), configs.end());
        for (const auto& config : configs) {
            if (config.payload.empty()) {
                kept_.erase(config.topic);
            } else {
                kept_.insert_or_assign(config.topic, config);
            }
        }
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
    std::map<std::string, platform::mqtt_message> kept_;
    std::vector<platform::mqtt_message> fresh_;  // kept, not yet published on this connection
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
        config_keeper keep;
        if (!publish) {
            link_ = std::make_shared<broker_link>(*options_);
            publish = [link = link_](std::span<const platform::mqtt_message> messages,
                                     const std::atomic<bool>& cancel) { return link->publish(messages, cancel); };
            keep = [link = link_](const std::vector<platform::mqtt_message>& configs) { link->keep(configs); };
        }
        forwarder_options forwarding;
        forwarding.name = "mqtt";
        forwarding.url = options_->url_text;
        forwarding.words = {"MQTT", "Publishing to ", "to publish", "published"};
        forwarding.shown = {"mqtt", "mqtt", "MQTT", "published to MQTT"};
        // An unreadable frame too: its message says why.
        forwarding.described = described_frames::all;
        forwarder_ = make_forwarder(files, *options_, std::move(forwarding),
                                    std::make_unique<frame_target>(*options_, std::move(publish), std::move(keep)));
    }
    ~mqtt_output() override = default;
    mqtt_output(const mqtt_output&) = delete;
    mqtt_output& operator=(const mqtt_output&) = delete;

    void start(steady::time_point now, core::lines& said) override { forwarder_->start(now, said); }

    void take(const core::frame& telemetry, steady::time_point now, core::lines& said) override {
        forwarder_->take(telemetry, now, said);
    }

    void take_described(const described_frame& heard, steady::time_point now, core::lines& said) override {
        forwarder_->take_described(heard, now, said);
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

mqtt_batch_builder::mqtt_batch_builder(const mqtt_options& options) : options_(options) {
    if (options_.satellites && !options_.satellites->empty()) {
        readers_.emplace(*options_.satellites);
        shown_.resize(options_.satellites->satellites().size());
        for (std::size_t i = 0; i < shown_.size(); ++i) shown_[i].resize(readers_->names(i).size());
    }
}

mqtt_batch_builder::batch mqtt_batch_builder::build(std::span<const formats::journal_lines::record> frames) {
    batch made;
    auto& messages = made.messages;
    const std::string frame_topic = options_.topic_prefix + "/frame";
    std::vector<std::uint8_t> bytes;
    std::vector<std::uint8_t> newest;
    // Each satellite's newest value of each of its names in this batch: a frame of one
    // kind may not hold what one of another kind does.
    std::vector<std::vector<std::optional<std::string>>> latest(shown_.size());
    std::vector<std::vector<std::optional<core::decoded_value>>> kinds(shown_.size());
    std::string payload;
    std::string message;
    for (const auto& frame : frames) {
        // Only a damaged journal line holds no frame: it has nothing to say.
        if (formats::read_hex(frame.hex, bytes) != formats::hex_fault::none) continue;
        const auto owner =
            options_.satellites ? options_.satellites->owner(bytes) : core::owner{core::owner::kind::qx7t};
        if (owner.is == core::owner::kind::qx7t) {
            if (bytes.size() < core::min_frame_size) continue;
            core::decode_block(block_at(bytes), qx7t_);
            message.clear();
            formats::append_frame_message(message, frame.sequence, frame.received, options_.station, frame.hex, qx7t_);
            messages.push_back({frame_topic, message, 1, false});
            newest.swap(bytes);
            continue;
        }
        // A satellite the satellites file no longer names: nowhere to publish it.
        if (owner.is != core::owner::kind::satellite || !readers_) continue;
        const auto index = owner.satellite;
        const auto& values = readers_->decode(bytes, index);
        const auto& name = options_.satellites->satellites()[index].settings.name;
        message.clear();
        formats::append_frame_message(message, frame.sequence, frame.received, options_.station, frame.hex, values);
        messages.push_back(
            {formats::satellite_topic_prefix(options_.topic_prefix, name) + "/frame", message, 1, false});
        if (!values.error.empty()) continue;
        auto& newest_values = latest[index];
        auto& kinds_seen = kinds[index];
        newest_values.resize(values.values.size());
        kinds_seen.resize(values.values.size());
        for (std::size_t i = 0; i < values.values.size(); ++i) {
            const auto& value = values.values[i];
            if (!formats::value_payload(values, value, payload)) continue;
            newest_values[i] = payload;
            kinds_seen[i] = value;
        }
    }
    // Retained and at QoS 0: a lost one is put right by the next batch's.
    if (!newest.empty()) {
        core::decode_block(block_at(newest), qx7t_);
        std::vector<formats::mqtt_text> values;
        formats::append_value_messages(options_.topic_prefix, qx7t_, values);
        for (auto& value : values) messages.push_back({std::move(value.topic), std::move(value.payload), 0, true});
    }
    for (std::size_t index = 0; index < latest.size(); ++index) {
        if (latest[index].empty()) continue;
        const auto& satellite = options_.satellites->satellites()[index].settings;
        const auto& names = readers_->names(index);
        const std::string prefix = formats::satellite_topic_prefix(options_.topic_prefix, satellite.name);
        if (options_.discovery_prefix) {
            const formats::discovery_station station{*options_.discovery_prefix, options_.topic_prefix,
                                                     options_.host_name, options_.station, options_.version};
            const formats::discovery_satellite device{satellite.name, satellite.norad};
            for (std::size_t i = 0; i < kinds[index].size() && i < shown_[index].size(); ++i) {
                const auto& value = kinds[index][i];
                auto& shown = shown_[index][i];
                if (!value || shown == value->kind) continue;
                const bool binary = value->kind == core::value_kind::boolean;
                // A value that turned from a boolean to a number, or back, leaves its old
                // entity: an empty retained config takes it away.
                if (shown && (*shown == core::value_kind::boolean) != binary) {
                    made.configs.push_back(
                        {formats::satellite_config_topic(station, device, names[i], !binary), {}, 1, true});
                }
                const auto* own = formats::field_settings(satellite, names[i]);
                auto config = formats::satellite_value_config(station, device, *value, own ? own->name : "");
                made.configs.push_back({std::move(config.topic), std::move(config.payload), 1, true});
                shown = value->kind;
            }
        }
        for (std::size_t i = 0; i < latest[index].size() && i < names.size(); ++i) {
            if (!latest[index][i]) continue;
            messages.push_back(
                {prefix + "/values/" + formats::value_topic_level(names[i]), *latest[index][i], 0, true});
        }
    }
    return made;
}

std::vector<platform::mqtt_message> mqtt_batch_messages(const mqtt_options& options,
                                                        std::span<const formats::journal_lines::record> frames) {
    auto built = mqtt_batch_builder(options).build(frames);
    built.configs.insert(built.configs.end(), std::make_move_iterator(built.messages.begin()),
                         std::make_move_iterator(built.messages.end()));
    return std::move(built.configs);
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
