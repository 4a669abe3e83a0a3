// The MQTT client and the MQTT output against a broker on loopback that speaks just
// enough MQTT 3.1.1 for the test to hold back an acknowledgement, drop a connection or
// answer as no broker would.

#include "outputs/mqtt.hpp"
#include "outputs/satellites.hpp"
#include "platform/mqtt.hpp"
#include "support/fake_files.hpp"
#include "support/fixtures.hpp"
#include "support/temp_dir.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;

struct published {
    int connection = 0;  // 1 for the first the broker took
    std::string topic;
    bool retain = false;
};

// One client at a time, served on a thread of its own.
class tiny_broker {
public:
    enum class manner : std::uint8_t { broker, silent, closes, http };

    explicit tiny_broker(manner how = manner::broker) : how_(how) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 4) != 0)
            throw std::runtime_error("the test broker cannot listen");
        socklen_t size = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
        port_ = ntohs(address.sin_port);
        thread_ = std::jthread([this](const std::stop_token& stop) { serve(stop); });
    }
    ~tiny_broker() {
        thread_.request_stop();
        thread_.join();
        ::close(listener_);
    }
    tiny_broker(const tiny_broker&) = delete;
    tiny_broker& operator=(const tiny_broker&) = delete;

    [[nodiscard]] std::uint16_t port() const { return port_; }

    // Whether a QoS 1 message gets its PUBACK; every one does unless told.
    void acknowledge(std::function<bool(const published&)> which) {
        const std::lock_guard lock(mutex_);
        acknowledge_ = std::move(which);
    }
    // Closes the connection it serves, as a broker restarting does, and waits until it is closed.
    void drop() {
        const int before = closed_;
        drop_ = true;
        while (closed_ == before) std::this_thread::sleep_for(1ms);
    }

    // A QoS 1 message sent to the client right after its SUBACK, as a broker sends what
    // a persistent session kept.
    void deliver_on_subscribe(std::string topic, std::string payload) {
        const std::lock_guard lock(mutex_);
        delivery_ = {std::move(topic), std::move(payload)};
    }
    // The PUBACKs the client sent.
    [[nodiscard]] int acknowledgements() const { return pubacks_; }

    std::vector<published> seen() {
        const std::lock_guard lock(mutex_);
        return seen_;
    }
    // Waits, up to 20 s, until `done` holds for what the broker saw.
    bool wait(const std::function<bool(const std::vector<published>&)>& done) {
        const auto until = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < until) {
            if (done(seen())) return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }

private:
    // Exactly `size` bytes; false when the client closed or the test ends.
    bool read_exact(int peer, std::uint8_t* into, std::size_t size, const std::stop_token& stop) {
        while (size > 0) {
            if (stop.stop_requested() || drop_) return false;
            pollfd waiting{peer, POLLIN, 0};
            if (::poll(&waiting, 1, 20) != 1) continue;
            const ssize_t got = ::recv(peer, into, size, 0);
            if (got <= 0) return false;
            into += got;
            size -= static_cast<std::size_t>(got);
        }
        return true;
    }
    // PUBLISH at QoS 1, packet id 1; short enough for a one-byte length.
    static std::vector<std::uint8_t> publish_packet(const std::string& topic, const std::string& payload) {
        std::vector<std::uint8_t> packet{0x32, static_cast<std::uint8_t>(2 + topic.size() + 2 + payload.size()),
                                         0x00, static_cast<std::uint8_t>(topic.size())};
        packet.insert(packet.end(), topic.begin(), topic.end());
        packet.insert(packet.end(), {0x00, 0x01});
        packet.insert(packet.end(), payload.begin(), payload.end());
        return packet;
    }
    static void send_all(int peer, std::vector<std::uint8_t> bytes) {
        static_cast<void>(::send(peer, bytes.data(), bytes.size(), MSG_NOSIGNAL));
    }

    void serve(const std::stop_token& stop) {
        int connection = 0;
        while (!stop.stop_requested()) {
            pollfd waiting{listener_, POLLIN, 0};
            if (::poll(&waiting, 1, 20) != 1) continue;
            const int peer = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (peer < 0) continue;
            ++connection;
            drop_ = false;
            talk(peer, connection, stop);
            ::close(peer);
            ++closed_;
        }
    }

    void talk(int peer, int connection, const std::stop_token& stop) {
        if (how_ == manner::http) {
            std::uint8_t some[2];
            if (!read_exact(peer, some, sizeof some, stop)) return;
            const std::string answer = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
            send_all(peer, {answer.begin(), answer.end()});
            return;
        }
        for (;;) {
            std::uint8_t head = 0;
            if (!read_exact(peer, &head, 1, stop)) return;
            std::size_t length = 0;
            for (unsigned shift = 0;; shift += 7) {
                std::uint8_t byte = 0;
                if (!read_exact(peer, &byte, 1, stop)) return;
                length |= static_cast<std::size_t>(byte & 0x7FU) << shift;
                if ((byte & 0x80U) == 0) break;
            }
            std::vector<std::uint8_t> body(length);
            if (length > 0 && !read_exact(peer, body.data(), length, stop)) return;
            if (how_ == manner::closes) return;
            if (how_ == manner::silent) continue;
            switch (head >> 4U) {
            case 1: send_all(peer, {0x20, 0x02, 0x00, 0x00}); break;  // CONNACK, accepted
            case 3: {
                const auto qos = (head >> 1U) & 3U;
                const std::size_t topic_size = (std::size_t{body[0]} << 8U) | body[1];
                published message{connection,
                                  std::string(body.begin() + 2, body.begin() + 2 + static_cast<long>(topic_size)),
                                  (head & 1U) != 0};
                bool acknowledged = true;
                {
                    const std::lock_guard lock(mutex_);
                    seen_.push_back(message);
                    if (acknowledge_) acknowledged = acknowledge_(message);
                }
                if (qos > 0 && acknowledged) send_all(peer, {0x40, 0x02, body[2 + topic_size], body[3 + topic_size]});
                break;
            }
            case 4: ++pubacks_; break;
            case 8: {
                send_all(peer, {0x90, 0x03, body[0], body[1], 0x01});  // SUBACK, QoS 1
                const std::lock_guard lock(mutex_);
                if (delivery_) send_all(peer, publish_packet(delivery_->first, delivery_->second));
                break;
            }
            case 12: send_all(peer, {0xD0, 0x00}); break;                         // PINGRESP
            case 14: return;                                                      // DISCONNECT
            default: break;
            }
        }
    }

    manner how_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> drop_{false};
    std::atomic<int> closed_{0};
    std::atomic<int> pubacks_{0};
    std::optional<std::pair<std::string, std::string>> delivery_;
    std::mutex mutex_;
    std::function<bool(const published&)> acknowledge_;
    std::vector<published> seen_;
    std::jthread thread_;
};

class mqtt_client_test : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::getenv("DECODER_UNDER_QEMU") != nullptr) GTEST_SKIP() << "qemu-user runs no second thread";
    }
    static platform::mqtt_settings settings(std::uint16_t port) {
        platform::mqtt_settings made;
        made.host = "127.0.0.1";
        made.port = port;
        made.client_id = "test";
        made.timeout = 2s;
        return made;
    }
    const std::atomic<bool> never{false};
};

// A batch counts as published only once the broker acknowledged every message of it,
// the last one too.
TEST_F(mqtt_client_test, ABatchIsPublishedOnlyOnceItsLastMessageIsAcknowledged) {
    tiny_broker broker;
    broker.acknowledge([](const published& message) { return message.topic != "t/3"; });
    platform::mqtt_client client(settings(broker.port()));
    ASSERT_EQ(client.connect(never).failure, platform::mqtt_failure::none);
    const std::vector<platform::mqtt_message> batch{
        {"t/1", "a", 1, false}, {"t/2", "b", 1, false}, {"t/3", "c", 1, false}};
    const auto held_back = client.publish(batch, never, 500ms);
    EXPECT_EQ(held_back.failure, platform::mqtt_failure::timeout) << held_back.reason;
    EXPECT_EQ(broker.seen().size(), 3U);

    broker.acknowledge({});
    ASSERT_EQ(client.connect(never).failure, platform::mqtt_failure::none);
    EXPECT_EQ(client.publish(batch, never, 2s).failure, platform::mqtt_failure::none);
    client.disconnect();
}

// A collector stores each message inside the callback: the broker must not hear that
// it was taken before that, or a process killed in between loses it for good.
TEST_F(mqtt_client_test, AMessageIsAcknowledgedOnlyAfterItsCallbackReturns) {
    tiny_broker broker;
    broker.deliver_on_subscribe("qx7t/alpha/frame", "copy");
    auto given = settings(broker.port());
    given.persistent = true;
    platform::mqtt_client client(given);
    std::vector<std::string> payloads;
    std::optional<int> acknowledged_inside;
    client.on_message([&](const platform::mqtt_message& message) {
        payloads.push_back(message.payload);
        // An acknowledgement sent before this call is at the broker within moments on
        // loopback; none must come while the message is being stored.
        const auto until = std::chrono::steady_clock::now() + 300ms;
        while (broker.acknowledgements() == 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(1ms);
        acknowledged_inside = broker.acknowledgements();
    });
    ASSERT_EQ(client.connect(never).failure, platform::mqtt_failure::none);
    ASSERT_EQ(client.subscribe("qx7t/+/frame", never).failure, platform::mqtt_failure::none);
    const auto until = std::chrono::steady_clock::now() + 20s;
    while ((payloads.empty() || broker.acknowledgements() == 0) && std::chrono::steady_clock::now() < until)
        ASSERT_EQ(client.receive(50ms, never).failure, platform::mqtt_failure::none);
    EXPECT_EQ(payloads, std::vector<std::string>{"copy"});
    EXPECT_EQ(acknowledged_inside, 0);
    // Once the callback returned, the acknowledgement goes: the broker lets the message go.
    EXPECT_EQ(broker.acknowledgements(), 1);
    client.disconnect();
}

// What the operator reads when the address is wrong: nothing there, or a server that
// is no MQTT broker.
TEST_F(mqtt_client_test, AConnectionThatIsNoBrokersSaysWhatWasThere) {
    std::uint16_t unused = 0;
    {
        const tiny_broker gone;
        unused = gone.port();
    }
    {
        platform::mqtt_client client(settings(unused));
        const auto result = client.connect(never);
        EXPECT_EQ(result.failure, platform::mqtt_failure::connect);
        EXPECT_EQ(result.reason, "nothing listens at 127.0.0.1:" + std::to_string(unused) + " (connection refused)");
    }
    const struct {
        tiny_broker::manner how;
        platform::mqtt_failure failure;
        const char* reason;
    } table[] = {
        {tiny_broker::manner::http, platform::mqtt_failure::connect,
         " did not speak MQTT: it closed the connection without a broker's answer"},
        {tiny_broker::manner::closes, platform::mqtt_failure::connect,
         " did not speak MQTT: it closed the connection without a broker's answer"},
        {tiny_broker::manner::silent, platform::mqtt_failure::timeout,
         " took the connection but gave no MQTT answer: is it an MQTT broker?"},
    };
    for (const auto& row : table) {
        tiny_broker server(row.how);
        auto given = settings(server.port());
        given.timeout = 500ms;
        platform::mqtt_client client(given);
        const auto result = client.connect(never);
        EXPECT_EQ(result.failure, row.failure) << result.reason;
        EXPECT_EQ(result.reason, "the server at 127.0.0.1:" + std::to_string(server.port()) + row.reason);
    }
}

// A broker that restarted has forgotten nothing it kept, but a new broker, or one
// whose store was lost, knows neither the station's state nor its discovery configs:
// both go again on every new connection, before the frames.
TEST_F(mqtt_client_test, EveryNewConnectionPublishesTheStatusAndTheDiscoveryConfigsFirst) {
    tiny_broker broker;
    const test_support::temp_dir dir;
    test_support::fake_files files;
    outputs::mqtt_options options;
    const std::string url = "mqtt://127.0.0.1:" + std::to_string(broker.port());
    formats::parse_mqtt_url(url, options.url);
    options.url_text = url;
    options.topic_prefix = "qx7t/shack";
    options.host_name = "shack";
    options.station = "DL1ABC";
    options.discovery_prefix = "homeassistant";
    options.outbox = (dir.path() / "mqtt.outbox").string();
    options.pacing.first_backoff = options.pacing.misconfigured_backoff = 10ms;
    auto out = outputs::make_mqtt(files, options);
    core::steady::time_point now{};
    core::lines said;
    out->start(now, said);

    const auto take = [&](std::uint8_t number) {
        auto block = fixtures::sample_block();
        block[36] = number;
        out->take(
            {fixtures::telemetry_frame(block), core::received_time(1797314400000ms + std::chrono::seconds(number))},
            now, said);
    };
    const auto frames_on = [](const std::vector<published>& seen, int connection) {
        return std::count_if(seen.begin(), seen.end(), [connection](const published& message) {
            return message.connection == connection && message.topic == "qx7t/shack/frame";
        });
    };
    // What the connection published before its first frame.
    const auto before_frames = [](const std::vector<published>& seen, int connection) {
        std::size_t status = 0;
        std::size_t configs = 0;
        for (const auto& message : seen) {
            if (message.connection != connection) continue;
            if (message.topic == "qx7t/shack/frame") break;
            if (message.topic == "qx7t/shack/status" && message.retain) ++status;
            if (message.topic.starts_with("homeassistant/") && message.retain) ++configs;
        }
        return std::pair(status, configs);
    };
    // Turns the output's loop, as the main loop does, until the broker saw `done`.
    const auto turn_until = [&](const std::function<bool(const std::vector<published>&)>& done) {
        return broker.wait([&](const std::vector<published>& seen) {
            out->retry(now += 5ms, said);
            return done(seen);
        });
    };

    take(1);
    ASSERT_TRUE(turn_until([&](const auto& seen) { return frames_on(seen, 1) == 1; }));
    EXPECT_EQ(before_frames(broker.seen(), 1), std::pair(std::size_t{1}, core::report_lines));

    broker.drop();
    take(2);
    ASSERT_TRUE(turn_until([&](const auto& seen) { return frames_on(seen, 2) >= 1; }));
    EXPECT_EQ(before_frames(broker.seen(), 2), std::pair(std::size_t{1}, core::report_lines));
    out->finish(now, said);
}

// A described satellite's configs go out with its first frame, and again, before any
// frame, on every connection made after: a broker that lost its retained messages
// gets the satellite's device back with QX7T's.
TEST_F(mqtt_client_test, ASatellitesConfigsArePublishedAgainOnEveryNewConnection) {
    auto loaded = description::load(R"(meta:
  id: level
doc: |
  :field level: body.level
  :field flag: body.flag
seq:
  - id: header
    size: 16
  - id: body
    type: body
types:
  body:
    seq:
      - id: level
        type: u1
      - id: flag
        type: b1
)");
    ASSERT_TRUE(loaded.loaded) << loaded.error;
    std::vector<outputs::described_satellite> one(1);
    one[0].settings.name = "LUMEN-1";
    one[0].settings.norad = 99101;
    one[0].settings.addresses.sources.push_back(*core::parse_address_prefix("LUM1"));
    one[0].description = std::make_shared<const description::ksy>(std::move(*loaded.loaded));

    tiny_broker broker;
    const test_support::temp_dir dir;
    test_support::fake_files files;
    outputs::mqtt_options options;
    const std::string url = "mqtt://127.0.0.1:" + std::to_string(broker.port());
    formats::parse_mqtt_url(url, options.url);
    options.url_text = url;
    options.topic_prefix = "qx7t/shack";
    options.host_name = "shack";
    options.station = "DL1ABC";
    options.discovery_prefix = "homeassistant";
    options.satellites = std::make_shared<const outputs::satellite_catalogue>(std::move(one));
    options.outbox = (dir.path() / "mqtt.outbox").string();
    options.pacing.first_backoff = options.pacing.misconfigured_backoff = 10ms;
    const auto catalogue = options.satellites;
    auto out = outputs::make_mqtt(files, options);
    core::steady::time_point now{};
    core::lines said;
    out->start(now, said);

    // From LUM1 to CQ: the level and the flag after the header.
    fixtures::bytes frame;
    for (const char* callsign : {"CQ    ", "LUM1  "}) {
        for (const char* c = callsign; *c != '\0'; ++c) frame.push_back(static_cast<std::uint8_t>(*c << 1));
        frame.push_back(frame.size() < 7 ? 0x60 : 0x61);
    }
    frame.push_back(0x03);
    frame.push_back(0xF0);
    frame.push_back(42);
    frame.push_back(0x80);
    outputs::satellite_readers readers(*catalogue);
    const core::frame heard{frame, core::received_time(1797314400000ms)};
    out->take_described({heard, 0, readers.decode(frame, 0)}, now, said);

    const auto satellite_configs = [](const std::vector<published>& seen, int connection, bool before_frames) {
        std::size_t configs = 0;
        for (const auto& message : seen) {
            if (message.connection != connection) continue;
            if (before_frames && message.topic.ends_with("/frame")) break;
            if (message.topic.starts_with("homeassistant/") && message.topic.find("_lumen_1_") != std::string::npos &&
                message.retain)
                ++configs;
        }
        return configs;
    };
    const auto published_on = [](const std::vector<published>& seen, int connection, const std::string& topic) {
        return std::any_of(seen.begin(), seen.end(), [&](const published& message) {
            return message.connection == connection && message.topic == topic;
        });
    };
    const auto turn_until = [&](const std::function<bool(const std::vector<published>&)>& done) {
        return broker.wait([&](const std::vector<published>& seen) {
            out->retry(now += 5ms, said);
            return done(seen);
        });
    };
    ASSERT_TRUE(turn_until([&](const auto& seen) { return published_on(seen, 1, "qx7t/shack/LUMEN-1/values/flag"); }));
    EXPECT_TRUE(published_on(broker.seen(), 1, "qx7t/shack/LUMEN-1/frame"));
    EXPECT_EQ(satellite_configs(broker.seen(), 1, false), 2U);

    broker.drop();
    auto block = fixtures::sample_block();
    out->take({fixtures::telemetry_frame(block), core::received_time(1797314401000ms)}, now, said);
    ASSERT_TRUE(turn_until([&](const auto& seen) { return published_on(seen, 2, "qx7t/shack/frame"); }));
    EXPECT_EQ(satellite_configs(broker.seen(), 2, true), 2U);
    out->finish(now, said);
}

}  // namespace
