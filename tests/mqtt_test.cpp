#include "app/command_line.hpp"
#include "app/station_name.hpp"
#include "formats/fields.hpp"
#include "formats/mqtt.hpp"
#include "formats/journal_lines.hpp"
#include "outputs/mqtt.hpp"
#include "platform/mqtt.hpp"
#include "platform/platform.hpp"
#include "support/fake_files.hpp"
#include "support/files.hpp"
#include "support/fixtures.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

core::block sample() { return core::block(fixtures::sample_block().data(), core::block_size); }

// ---- The broker's URL and the topics

TEST(MqttUrl, SchemesCredentialsHostsAndPorts) {
    struct row {
        const char* text;
        bool tls;
        const char* user;
        std::optional<std::string> password;
        const char* host;
        std::uint16_t port;
    };
    for (const row& r : std::vector<row>{
             {"mqtt://broker", false, "", std::nullopt, "broker", 1883},
             {"mqtt://broker/", false, "", std::nullopt, "broker", 1883},
             {"mqtts://broker.example.org", true, "", std::nullopt, "broker.example.org", 8883},
             {"mqtt://10.0.0.2:1884", false, "", std::nullopt, "10.0.0.2", 1884},
             {"mqtts://broker:443", true, "", std::nullopt, "broker", 443},
             {"mqtt://station@broker", false, "station", std::nullopt, "broker", 1883},
             {"mqtt://station:s3cret@broker:2000", false, "station", "s3cret", "broker", 2000},
             {"mqtt://station:@broker", false, "station", "", "broker", 1883},
             // The last '@' ends the credentials: a password may hold one, and ':' too.
             {"mqtt://st:p@ss:w@broker", false, "st", "p@ss:w", "broker", 1883},
             {"mqtt://st%40home:a%2Fb@broker", false, "st@home", "a/b", "broker", 1883},
             {"mqtt://[::1]:1999", false, "", std::nullopt, "::1", 1999},
             {"mqtt://[fe80::1]", false, "", std::nullopt, "fe80::1", 1883},
         }) {
        formats::mqtt_url url;
        EXPECT_EQ(formats::parse_mqtt_url(r.text, url), "") << r.text;
        EXPECT_EQ(url.tls, r.tls) << r.text;
        EXPECT_EQ(url.user, r.user) << r.text;
        EXPECT_EQ(url.password, r.password) << r.text;
        EXPECT_EQ(url.host, r.host) << r.text;
        EXPECT_EQ(url.port, r.port) << r.text;
    }
}

TEST(MqttUrl, UnusableOnesSayWhyAndNameTheOption) {
    const std::pair<const char*, const char*> cases[] = {
        {"broker", "give mqtt://[USER[:PASSWORD]@]HOST[:PORT] or mqtts://..."},
        {"http://broker", "give mqtt://[USER[:PASSWORD]@]HOST[:PORT] or mqtts://..."},
        {"MQTT://broker", "give mqtt://[USER[:PASSWORD]@]HOST[:PORT] or mqtts://..."},
        {"mqtt://", "no host"},
        {"mqtt://:1883", "no host"},
        {"mqtt://user@", "no host"},
        {"mqtt://@broker", "the user name before '@' is empty"},
        {"mqtt://broker:", "the port after ':' is empty"},
        {"mqtt://broker:http", "the port is no number"},
        {"mqtt://broker:65536", "the port is above 65535"},
        {"mqtt://broker:0", "port 0 takes no connection"},
        {"mqtt://broker/topic", "it takes no path: the topics come from --mqtt-topic"},
        {"mqtt://broker?x=1", "it takes no path: the topics come from --mqtt-topic"},
        {"mqtt://bro ker", "the host has a character no host name has"},
        {"mqtt://u:%4@broker", "a broken %-escape in the password"},
        {"mqtt://%zz@broker", "a broken %-escape in the user name"},
        {"mqtt://[::1", "an IPv6 address without its ']'"},
    };
    for (const auto& [text, why] : cases) {
        formats::mqtt_url url;
        EXPECT_EQ(formats::parse_mqtt_url(text, url), "Invalid MQTT URL \"" + std::string(text) + "\" for --mqtt: " + why);
    }
}

TEST(MqttTopic, PrefixesThatCannotBePublishedTo) {
    EXPECT_EQ(formats::topic_fault("qx7t/station"), "");
    EXPECT_EQ(formats::topic_fault("a"), "");
    EXPECT_EQ(formats::topic_fault("home/radio/qx7t"), "");
    EXPECT_EQ(formats::topic_fault(""), "it is empty");
    EXPECT_EQ(formats::topic_fault("qx7t/+"), "'+' and '#' are wildcards, for subscribing only");
    EXPECT_EQ(formats::topic_fault("qx7t/#"), "'+' and '#' are wildcards, for subscribing only");
    EXPECT_EQ(formats::topic_fault("a+b"), "'+' and '#' are wildcards, for subscribing only");
    EXPECT_EQ(formats::topic_fault("/qx7t"), "a level between two '/' is empty");
    EXPECT_EQ(formats::topic_fault("qx7t/"), "a level between two '/' is empty");
    EXPECT_EQ(formats::topic_fault("qx7t//x"), "a level between two '/' is empty");
    EXPECT_EQ(formats::topic_fault(std::string_view("qx7t\0x", 6)), "it holds a NUL");
    EXPECT_EQ(formats::topic_fault("$SYS/x"), "topics that begin with '$' are the broker's own");
    EXPECT_EQ(formats::topic_fault("$x"), "topics that begin with '$' are the broker's own");
    EXPECT_EQ(formats::topic_fault("qx7t/$x"), "");
    EXPECT_EQ(formats::default_topic_prefix("Shack-PC"), "qx7t/shack-pc");
    EXPECT_EQ(formats::device_id("Shack-PC.local"), "qx7t_shack-pc_local");
}

// What the program calls a station and its topics from the machine's name alone.
TEST(StationName, TheMachinesFirstLabelInLowerCase) {
    const struct {
        const char* host;
        const char* station;
        const char* topic;
    } table[] = {
        {"shack", "shack", "qx7t/shack"},
        {"SHACK-PC", "shack-pc", "qx7t/shack-pc"},  // Windows' names are upper case
        {"Pi4.Example.ORG", "pi4", "qx7t/pi4"},
        {"raspberrypi.local", "raspberrypi", "qx7t/raspberrypi"},
    };
    for (const auto& row : table) {
        EXPECT_EQ(app::station_of_host(row.host), row.station) << row.host;
        EXPECT_EQ(app::default_mqtt_topic(row.host), row.topic) << row.host;
        EXPECT_EQ(formats::topic_fault(app::default_mqtt_topic(row.host)), "") << row.host;
    }
}

// Two Pis named raspberrypi, or two decoders on one, never share a connection: the
// broker would close one whenever the other connects.
TEST(MqttSession, TheClientIdDiffersBetweenMachinesOfOneNameAndProcesses) {
    outputs::mqtt_options one;
    one.host_name = "raspberrypi";
    one.machine_id = "4c4c4544004a3510804bb4c04f4e3132";
    auto other = one;
    other.machine_id = "0c4c4544004a3510804bb4c04f4e3132";
    const auto id = outputs::mqtt_client_id(one, 812);
    EXPECT_TRUE(id.starts_with("qx7t_raspberrypi_")) << id;
    EXPECT_TRUE(id.ends_with("_812")) << id;
    EXPECT_EQ(id, outputs::mqtt_client_id(one, 812));
    EXPECT_NE(id, outputs::mqtt_client_id(other, 812));
    EXPECT_NE(id, outputs::mqtt_client_id(one, 813));
    one.machine_id.clear();
    EXPECT_EQ(outputs::mqtt_client_id(one, 812), "qx7t_raspberrypi_812");
}

TEST(MqttSession, ThisMachineHasAnIdWhereTheSystemKeepsOne) {
#ifdef _WIN32
    const bool kept = true;
#else
    const bool kept = std::filesystem::exists("/etc/machine-id") || std::filesystem::exists("/var/lib/dbus/machine-id");
#endif
    if (!kept) GTEST_SKIP() << "this system keeps no machine id";
    const auto id = platform::machine_id(platform::system_files());
    EXPECT_FALSE(id.empty());
    EXPECT_EQ(id, platform::machine_id(platform::system_files()));
}

// ---- The messages

TEST(MqttFrame, MessageHoldsTheNumberTimeStationFrameAndEveryValue) {
    const auto time = core::received_time(std::chrono::milliseconds(1797314400123));  // 2026-12-15T06:00:00.123Z
    const std::string message = formats::format_frame_message(17, time, "DL1ABC", "A2B0", sample());
    EXPECT_EQ(message,
              R"({"id": 17, "time": "2026-12-15T06:00:00.123Z", "station": "DL1ABC", "satellite": "QX7T", "frame": "A2B0", )"
              R"("values": {)"
              R"("voltage_1": 3.3, "voltage_2": 5.0, "voltage_3": 4.095, "current_1": 32768, "current_2": 300, )"
              R"("current_3": 0, "current_4": -32768, "current_5": 65535, "current_6": 1, "current_7": 10, )"
              R"("current_8": 1000, "temperature_1": 20, "temperature_2": -20, "temperature_3": 32767, )"
              R"("temperature_4": -32768, "voltage_4": -0.001, "counter": 305419896, "time_1": "2038-01-19T03:14:08Z", )"
              R"("number_1": 255, "temperature_5": -1, "temperature_6": 127, "number_2": 42, )"
              R"("time_2": "2106-02-07T06:28:15Z", "seconds": 86400, "current_9": 500, "voltage_5": 65.535, )"
              R"("status_bit_0": true, "status_bit_1": false, "status_bit_2": true, "status_bit_3": false, )"
              R"("status_bit_4": false, "status_bit_5": true, "status_bit_6": false, "status_bit_7": true, )"
              R"("status_bit_8": false, "status_bit_9": false, "status_bit_10": true, "status_bit_11": true, )"
              R"("status_bit_12": true, "status_bit_13": true, "status_bit_14": false, "status_bit_15": false, )"
              R"("status_bit_24": true}})");
    // What a subscriber's JSON reader makes of it: numbers, strings and booleans.
    const auto read = json::parse(message);
    ASSERT_EQ(read["values"].size(), core::report_lines);
    for (std::size_t line = 0; line < core::report_lines; ++line) {
        const auto& value = read["values"][std::string(core::value_key(line))];
        if (line >= core::numeric_values) {
            EXPECT_TRUE(value.is_boolean()) << line;
        } else if (core::numeric_is_utc(line)) {
            EXPECT_TRUE(value.is_string()) << line;
        } else {
            EXPECT_TRUE(value.is_number()) << line;
        }
    }
}

TEST(MqttFrame, UnknownTimeIsNullAndTheStationIsEscaped) {
    const auto read = json::parse(formats::format_frame_message(1, std::nullopt, "sh\"ack\\pc", "00", sample()));
    EXPECT_TRUE(read["time"].is_null());
    EXPECT_EQ(read["station"], "sh\"ack\\pc");
    EXPECT_EQ(read["id"], 1);
}

TEST(MqttValues, OneRetainedTextPerLineInTheReportsUnit) {
    const auto values = formats::value_messages("qx7t/shack", sample());
    ASSERT_EQ(values.size(), core::report_lines);
    EXPECT_EQ(values[0].topic, "qx7t/shack/values/voltage_1");
    EXPECT_EQ(values[0].payload, "3.3");
    EXPECT_EQ(values[3].payload, "32768");
    EXPECT_EQ(values[15].payload, "-0.001");
    EXPECT_EQ(values[17].topic, "qx7t/shack/values/time_1");
    EXPECT_EQ(values[17].payload, "2038-01-19T03:14:08Z");  // no JSON quotes: Home Assistant's timestamp state
    EXPECT_EQ(values[26].topic, "qx7t/shack/values/status_bit_0");
    EXPECT_EQ(values[26].payload, "true");
    EXPECT_EQ(values[42].topic, "qx7t/shack/values/status_bit_24");
    EXPECT_EQ(values[42].payload, "true");
}

TEST(MqttDiscovery, EveryConfigKeyByKey) {
    formats::channels names;
    names.lines[0].name = "Battery";
    names.lines[26].name = "Beacon on";
    const formats::discovery_station station{"homeassistant", "qx7t/shack", "Shack", "DL1ABC", "9.9"};
    const auto configs = formats::discovery_messages(station, names);
    ASSERT_EQ(configs.size(), core::report_lines);
    const json device = {{"identifiers", {"qx7t_shack"}},
                         {"name", "QX7T telemetry DL1ABC"},
                         {"manufacturer", "decoder"},
                         {"model", "QX7T telemetry decoder"},
                         {"sw_version", "9.9"}};
    struct row {
        std::size_t line;
        const char* topic;
        json config;
    };
    const auto common = [&device](json config, const std::string& key) {
        config["unique_id"] = "qx7t_shack_" + key;
        config["default_entity_id"] =
            (config.contains("payload_on") ? "binary_sensor.qx7t_shack_" : "sensor.qx7t_shack_") + key;
        config["state_topic"] = "qx7t/shack/values/" + key;
        config["availability_topic"] = "qx7t/shack/status";
        config["payload_available"] = "online";
        config["payload_not_available"] = "offline";
        config["device"] = device;
        return config;
    };
    const std::vector<row> rows{
        {0, "homeassistant/sensor/qx7t_shack/voltage_1/config",
         common({{"name", "Battery"},
                 {"unit_of_measurement", "V"},
                 {"device_class", "voltage"},
                 {"state_class", "measurement"}},
                "voltage_1")},
        {3, "homeassistant/sensor/qx7t_shack/current_1/config",
         common({{"name", "current 1"},
                 {"unit_of_measurement", "mA"},
                 {"device_class", "current"},
                 {"state_class", "measurement"}},
                "current_1")},
        {11, "homeassistant/sensor/qx7t_shack/temperature_1/config",
         common({{"name", "temperature 1"},
                 {"unit_of_measurement",
                  "\xC2\xB0"
                  "C"},
                 {"device_class", "temperature"},
                 {"state_class", "measurement"}},
                "temperature_1")},
        {16, "homeassistant/sensor/qx7t_shack/counter/config",
         common({{"name", "counter"}, {"state_class", "total_increasing"}}, "counter")},
        {17, "homeassistant/sensor/qx7t_shack/time_1/config",
         common({{"name", "time 1"}, {"device_class", "timestamp"}}, "time_1")},
        {22, "homeassistant/sensor/qx7t_shack/time_2/config",
         common({{"name", "time 2"}, {"device_class", "timestamp"}}, "time_2")},
        {26, "homeassistant/binary_sensor/qx7t_shack/status_bit_0/config",
         common({{"name", "Beacon on"}, {"payload_on", "true"}, {"payload_off", "false"}}, "status_bit_0")},
        {42, "homeassistant/binary_sensor/qx7t_shack/status_bit_24/config",
         common({{"name", "status bit 24"}, {"payload_on", "true"}, {"payload_off", "false"}}, "status_bit_24")},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(configs[r.line].topic, r.topic);
        const auto read = json::parse(configs[r.line].payload);
        for (const auto& [key, value] : r.config.items()) EXPECT_EQ(read[key], value) << r.topic << " " << key;
        for (const auto& [key, value] : read.items()) EXPECT_TRUE(r.config.contains(key)) << r.topic << " has " << key;
    }
    // Each line a topic and an id of its own.
    std::set<std::string> topics;
    std::set<std::string> ids;
    for (const auto& config : configs) {
        topics.insert(config.topic);
        ids.insert(json::parse(config.payload)["unique_id"].get<std::string>());
    }
    EXPECT_EQ(topics.size(), core::report_lines);
    EXPECT_EQ(ids.size(), core::report_lines);
}

// Two decoders on one machine with topics of their own, or two machines of one name,
// are two devices in Home Assistant; the default prefix keeps the ids it always had.
TEST(MqttDiscovery, EachTopicPrefixIsADeviceOfItsOwn) {
    const struct {
        const char* prefix;
        const char* id;  // empty: any, but of its own
    } table[] = {
        {"qx7t/shack", "qx7t_shack"},
        {"qx7t/shack-pc_2", "qx7t_shack-pc_2"},
        {"qx7t/vm", "qx7t_vm"},
        {"qx7t/vm/second", ""},
        {"qx7t/vm_second", "qx7t_vm_second"},
        {"qx7t/VM", ""},
        {"qx7t/vm.second", ""},
        {"home/radio/qx7t", "qx7t_home_radio_qx7t_3288e321"},
        {"home/radio_qx7t", ""},
    };
    std::set<std::string> devices;
    std::set<std::string> ids;
    std::set<std::string> topics;
    for (const auto& row : table) {
        const auto device = formats::discovery_id(row.prefix);
        if (*row.id != '\0') {
            EXPECT_EQ(device, row.id) << row.prefix;
        }
        EXPECT_EQ(device.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_-"), std::string::npos) << device;
        EXPECT_TRUE(devices.insert(device).second) << row.prefix << " shares " << device;
        // Every station's configs on the same machine, "vm": only the prefix differs.
        const formats::discovery_station station{"homeassistant", row.prefix, "vm", "vm", "9.9"};
        for (const auto& config : formats::discovery_messages(station, formats::channels{})) {
            const auto read = json::parse(config.payload);
            EXPECT_TRUE(ids.insert(read["unique_id"].get<std::string>()).second) << config.topic;
            EXPECT_TRUE(topics.insert(config.topic).second) << config.topic;
            EXPECT_EQ(read["device"]["identifiers"], json::array({device}));
            EXPECT_TRUE(
                read["default_entity_id"].get<std::string>().ends_with("." + read["unique_id"].get<std::string>()));
            EXPECT_TRUE(config.topic.find("/" + device + "/") != std::string::npos) << config.topic;
        }
    }
}

// ---- The command line

TEST(MqttCommandLine, OptionsAndTheirErrors) {
    if (!platform::mqtt_available()) {
        const std::vector<const char*> args{"--mqtt", "mqtt://b", "h", "1"};
        EXPECT_TRUE(app::parse_command_line(args).error.starts_with("--mqtt is not in this Windows build. "));
        EXPECT_NE(app::help_text("decoder").find("(not in this Windows build)"), std::string::npos);
        return;
    }
    const std::string usage =
        ". Usage: decoder [--kiss] [--history FILE] [--page FILE] [--keepalive SECONDS] [--wait-for-engine] HOST PORT, or decoder --replay FILE... "
        "[--history FILE] [--page FILE]";
    const std::pair<std::vector<const char*>, std::string> cases[] = {
        {{"--mqtt", "tcp://b", "h", "1"},
         "Invalid MQTT URL \"tcp://b\" for --mqtt: give mqtt://[USER[:PASSWORD]@]HOST[:PORT] or mqtts://..."},
        {{"--mqtt-topic", "a/b", "h", "1"}, "--mqtt-topic needs --mqtt URL"},
        {{"--mqtt-discovery", "h", "1"}, "--mqtt-discovery needs --mqtt URL"},
        {{"--mqtt", "mqtt://b", "--mqtt-topic", "a/#", "h", "1"},
         "Invalid topic prefix \"a/#\" for --mqtt-topic: '+' and '#' are wildcards, for subscribing only"},
        {{"--mqtt", "mqtt://b", "--mqtt-topic=", "h", "1"}, "Invalid topic prefix \"\" for --mqtt-topic: it is empty"},
        {{"--mqtt", "mqtt://b", "--mqtt-topic", "$SYS/x", "h", "1"},
         "Invalid topic prefix \"$SYS/x\" for --mqtt-topic: topics that begin with '$' are the broker's own"},
        {{"--mqtt", "mqtt://b", "--mqtt-discovery=ha/", "h", "1"},
         "Invalid discovery prefix \"ha/\" for --mqtt-discovery: a level between two '/' is empty"},
        {{"--mqtt", "mqtt://b", "--mqtt-ca", "ca.pem", "h", "1"}, "--mqtt-ca goes with an mqtts:// URL"},
        {{"--mqtt", "mqtt://b", "--mqtt-queue=", "h", "1"}, "--mqtt-queue needs a file name"},
    };
    for (const auto& [args, what] : cases) EXPECT_EQ(app::parse_command_line(args, "decoder").error, what + usage);
    if (!platform::mqtt_tls_available()) {
        const std::vector<const char*> tls{"--mqtt", "mqtts://b", "h", "1"};
        EXPECT_EQ(app::parse_command_line(tls).error,
                  "mqtts:// is not in this Windows build: give an mqtt:// URL to --mqtt" + usage);
        return;
    }

    const std::vector<const char*> given{"--mqtt", "mqtts://st:pw@b:9000", "--mqtt-topic", "radio/qx7t", "--mqtt-ca",
                                         "ca.pem", "--mqtt-queue", "q.outbox", "--mqtt-discovery", "h", "1"};
    const auto parsed = app::parse_command_line(given);
    ASSERT_EQ(parsed.error, "");
    EXPECT_TRUE(parsed.publishing);
    EXPECT_EQ(parsed.mqtt.parsed.host, "b");
    EXPECT_EQ(parsed.mqtt.parsed.port, 9000);
    EXPECT_EQ(parsed.mqtt.parsed.password, "pw");
    EXPECT_EQ(parsed.mqtt.topic, "radio/qx7t");
    EXPECT_EQ(parsed.mqtt.ca_file, "ca.pem");
    EXPECT_EQ(parsed.mqtt.queue, "q.outbox");
    EXPECT_EQ(parsed.mqtt.discovery, "homeassistant");
    // The discovery prefix only after '=': the next word stays HOST.
    const std::vector<const char*> own{"--mqtt", "mqtt://b", "--mqtt-discovery=ha", "h", "1"};
    const auto other = app::parse_command_line(own);
    EXPECT_EQ(other.mqtt.discovery, "ha");
    EXPECT_EQ(other.host, "h");
    EXPECT_FALSE(app::parse_command_line(std::vector<const char*>{"h", "1"}).mqtt.discovery);
    EXPECT_EQ(outputs::shown_url("mqtt://st:pw@b:9000"), "mqtt://st:****@b:9000");
}

// ---- A batch's request

// What a frame of the outbox says on the broker, read from its hex as the output reads it.
std::vector<formats::mqtt_text> values_of(const std::string& hex) {
    std::vector<std::uint8_t> bytes;
    EXPECT_EQ(formats::read_hex(hex, bytes), formats::hex_fault::none);
    return formats::value_messages("qx7t/shack", core::block(bytes.data() + core::block_offset, core::block_size));
}
std::string message_of(const formats::journal_lines::record& frame) {
    std::vector<std::uint8_t> bytes;
    EXPECT_EQ(formats::read_hex(frame.hex, bytes), formats::hex_fault::none);
    return formats::format_frame_message(frame.sequence, frame.received, "DL1ABC", frame.hex,
                                         core::block(bytes.data() + core::block_offset, core::block_size));
}

std::vector<formats::journal_lines::record> outbox_frames(std::initializer_list<std::uint8_t> numbers) {
    std::vector<formats::journal_lines::record> frames;
    for (const auto number : numbers) {
        auto block = fixtures::sample_block();
        block[36] = number;
        formats::journal_lines::record frame{
            number, core::received_time(1797314400000ms + std::chrono::seconds(number)), {}};
        formats::append_upper_hex(frame.hex, fixtures::telemetry_frame(block));
        frames.push_back(std::move(frame));
    }
    return frames;
}

outputs::mqtt_options batch_options() {
    outputs::mqtt_options o;
    o.topic_prefix = "qx7t/shack";
    o.station = "DL1ABC";
    return o;
}

TEST(MqttBatch, EveryFrameInOrderThenTheNewestValuesOnce) {
    auto frames = outbox_frames({7, 8, 9});
    frames[1].hex = "A2B";  // a damaged outbox line: nothing to say for it
    const auto messages = outputs::mqtt_batch_messages(batch_options(), frames);
    const auto values = values_of(frames[2].hex);
    const auto older = values_of(frames[0].hex);
    ASSERT_FALSE(std::equal(values.begin(), values.end(), older.begin(), older.end(),
                            [](const auto& one, const auto& other) { return one.payload == other.payload; }))
        << "the fixture's frames must differ in their values";
    ASSERT_EQ(messages.size(), 2 + values.size());
    for (std::size_t i = 0; i < 2; ++i) {
        const auto& frame = frames[i == 0 ? 0 : 2];
        EXPECT_EQ(messages[i].topic, "qx7t/shack/frame");
        EXPECT_EQ(messages[i].qos, 1);
        EXPECT_FALSE(messages[i].retain);
        EXPECT_EQ(messages[i].payload, message_of(frame));
    }
    for (std::size_t i = 0; i < values.size(); ++i) {
        const auto& value = messages[2 + i];
        EXPECT_EQ(value.topic, values[i].topic);
        EXPECT_EQ(value.payload, values[i].payload);
        EXPECT_EQ(value.qos, 0);
        EXPECT_TRUE(value.retain);
    }
}

// ---- The output against a fake broker

// Acknowledges each batch only when the test lets it.
class fake_broker {
public:
    std::deque<platform::mqtt_result> script;  // what the next batches meet; acknowledged when empty

    outputs::mqtt_publisher poster() {
        return [this](std::span<const platform::mqtt_message> messages, const std::atomic<bool>& cancel) {
            std::unique_lock lock(mutex_);
            batches_.emplace_back(messages.begin(), messages.end());
            changed_.notify_all();
            // The cancel flag is no condition variable's: looked at every millisecond.
            while (released_ == 0 && !cancel) changed_.wait_for(lock, 1ms);
            if (cancel) return platform::mqtt_result{platform::mqtt_failure::cancelled, "cancelled"};
            --released_;
            if (script.empty()) return platform::mqtt_result{};
            auto result = script.front();
            script.pop_front();
            return result;
        };
    }
    void release(int count = 1) {
        const std::lock_guard lock(mutex_);
        released_ += count;
        changed_.notify_all();
    }
    std::vector<std::vector<platform::mqtt_message>> batches() {
        const std::lock_guard lock(mutex_);
        return batches_;
    }
    // The frame messages of one batch, read as a subscriber reads them.
    static std::vector<json> frames(const std::vector<platform::mqtt_message>& batch) {
        std::vector<json> read;
        for (const auto& message : batch)
            if (message.topic == "qx7t/shack/frame") read.push_back(json::parse(message.payload));
        return read;
    }
    static std::vector<std::uint64_t> ids(const std::vector<platform::mqtt_message>& batch) {
        std::vector<std::uint64_t> read;
        for (const auto& frame : frames(batch)) read.push_back(frame["id"].get<std::uint64_t>());
        return read;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::vector<platform::mqtt_message>> batches_;
    int released_ = 0;
};

class mqtt_output_test : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::getenv("DECODER_UNDER_QEMU") != nullptr) GTEST_SKIP() << "qemu-user runs no second thread";
    }

    test_support::temp_dir dir;
    test_support::fake_files files;
    fake_broker broker;
    core::steady::time_point now{};
    core::lines said;

    outputs::mqtt_options options() {
        outputs::mqtt_options o;
        formats::parse_mqtt_url("mqtt://st:pw@broker", o.url);
        o.url_text = "mqtt://st:pw@broker";
        o.topic_prefix = "qx7t/shack";
        o.host_name = "shack";
        o.station = "DL1ABC";
        o.outbox = (dir.path() / "mqtt.outbox").string();
        o.pacing.first_backoff = o.pacing.misconfigured_backoff = 1000ms;
        return o;
    }
    std::unique_ptr<outputs::output> make() {
        auto made = outputs::make_mqtt(files, options(), broker.poster());
        made->start(now, said);
        return made;
    }
    void take(outputs::output& out, std::uint32_t number) {
        auto block = fixtures::sample_block();
        block[36] = static_cast<std::uint8_t>(number);
        const auto frame = fixtures::telemetry_frame(block);
        out.take({frame, core::received_time(1797314400000ms + std::chrono::seconds(number))}, now, said);
    }
    formats::journal_lines::contents outbox() {
        return formats::journal_lines::read(test_support::read_all(options().outbox));
    }
    // Turns the frames' loop, as the main loop would, until `done` holds.
    template <typename Done>
    bool turn_until(outputs::output& out, Done done, core::steady::duration step = 5ms) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            out.retry(now, said);
            if (done()) return true;
            std::this_thread::sleep_for(200us);
            now += step;
        }
        return false;
    }
    bool said_with(const std::string& words) {
        return std::any_of(said.begin(), said.end(), [&](const std::string& line) { return line.find(words) != std::string::npos; });
    }
    std::size_t said_count(const std::string& words) {
        return static_cast<std::size_t>(std::count_if(said.begin(), said.end(), [&](const std::string& line) {
            return line.find(words) != std::string::npos;
        }));
    }
};

TEST_F(mqtt_output_test, ABatchIsOnTheDiskBeforeItGoesAndMarkedOnlyOnceAllOfItIsAcknowledged) {
    auto out = make();
    take(*out, 1);
    take(*out, 2);
    take(*out, 3);
    ASSERT_TRUE(turn_until(*out, [&] { return broker.batches().size() == 1; }));
    // The first went alone, at once; published, not acknowledged: all three wait.
    for (int i = 0; i < 20; ++i) out->retry(now += 5ms, said);
    EXPECT_EQ(outbox().pending.size(), 3U);
    const auto first = fake_broker::frames(broker.batches().front());
    ASSERT_EQ(first.size(), 1U);
    EXPECT_EQ(first[0]["id"], outbox().pending.front().sequence);
    EXPECT_EQ(first[0]["station"], "DL1ABC");
    EXPECT_EQ(first[0]["frame"], outbox().pending.front().hex);
    broker.release();
    // The other two together, in order, once the first's mark is on the disk; marked
    // only once the whole batch is acknowledged.
    ASSERT_TRUE(turn_until(*out, [&] { return broker.batches().size() == 2; }));
    EXPECT_EQ(outbox().pending.size(), 2U);
    const auto second = broker.batches()[1];
    const std::uint64_t id = first[0]["id"].get<std::uint64_t>();
    EXPECT_EQ(fake_broker::ids(second), (std::vector<std::uint64_t>{id + 1, id + 2}));
    // The values once, the newest frame's, after every frame.
    const auto newest = values_of(outbox().pending.back().hex);
    ASSERT_EQ(second.size(), 2 + newest.size());
    for (std::size_t i = 0; i < newest.size(); ++i) EXPECT_EQ(second[2 + i].payload, newest[i].payload) << i;
    for (int i = 0; i < 20; ++i) out->retry(now += 5ms, said);
    EXPECT_EQ(outbox().pending.size(), 2U);
    broker.release();
    ASSERT_TRUE(turn_until(*out, [&] { return outbox().pending.empty(); }));
    out->finish(now, said);
    EXPECT_EQ(broker.batches().size(), 2U);
}

TEST_F(mqtt_output_test, ABacklogGoesInBatchesOfAtMostTheBoundInOrder) {
    auto out = make();
    const std::size_t count = 2 * outputs::mqtt_batch_frames + 50;
    for (std::uint32_t number = 1; number <= count; ++number) take(*out, number);
    broker.release(10);
    ASSERT_TRUE(turn_until(*out, [&] { return outbox().pending.empty(); }));
    out->finish(now, said);
    const auto batches = broker.batches();
    std::vector<std::size_t> sizes;
    std::vector<std::uint64_t> ids;
    for (const auto& batch : batches) {
        const auto some = fake_broker::ids(batch);
        sizes.push_back(some.size());
        ids.insert(ids.end(), some.begin(), some.end());
    }
    // The first alone (it went as it came), then the bound, the bound and the rest.
    EXPECT_EQ(sizes, (std::vector<std::size_t>{1, outputs::mqtt_batch_frames, outputs::mqtt_batch_frames, 49}));
    ASSERT_EQ(ids.size(), count);
    for (std::size_t i = 1; i < ids.size(); ++i) ASSERT_EQ(ids[i], ids[i - 1] + 1) << i;
}

TEST_F(mqtt_output_test, WhatIsInFlightAtAStopWaitsForTheNextStart) {
    {
        auto out = make();
        take(*out, 1);
        ASSERT_TRUE(turn_until(*out, [&] { return broker.batches().size() == 1; }));
        const auto began = std::chrono::steady_clock::now();
        out->finish(now, said);  // the broker never answers: the wait is cancelled
        EXPECT_LT(std::chrono::steady_clock::now() - began, 1s);
    }
    EXPECT_EQ(outbox().pending.size(), 1U);
    EXPECT_TRUE(said_with("1 frame waits in " + options().outbox + " for the next start"));
    said.clear();
    auto again = make();
    EXPECT_TRUE(said_with("MQTT: 1 frame waits in " + options().outbox + " from before to go to mqtt://st:****@broker"));
    broker.release();
    ASSERT_TRUE(turn_until(*again, [&] { return outbox().pending.empty(); }));
    const auto batches = broker.batches();
    ASSERT_EQ(batches.size(), 2U);
    ASSERT_EQ(batches[0].size(), batches[1].size());
    for (std::size_t i = 0; i < batches[0].size(); ++i) EXPECT_EQ(batches[0][i].payload, batches[1][i].payload);  // the same id: a subscriber drops the repeat
}

TEST_F(mqtt_output_test, ABrokerLostMidBatchGetsTheWholeBatchAgainAndTheLossIsSaidOnce) {
    auto out = make();
    for (int i = 0; i < 3; ++i) broker.script.push_back({platform::mqtt_failure::connect, "Connection refused"});
    broker.release(3);
    take(*out, 1);
    take(*out, 2);
    ASSERT_TRUE(turn_until(*out, [&] { return broker.batches().size() == 3; }, 500ms));
    EXPECT_EQ(outbox().pending.size(), 2U);
    EXPECT_EQ(said_count("Publishing to mqtt://st:****@broker fails (no connection: Connection refused); 2 frames wait in "),
              1U);
    broker.release(2);
    ASSERT_TRUE(turn_until(*out, [&] { return outbox().pending.empty(); }, 500ms));
    EXPECT_EQ(said_count("Publishing to mqtt://st:****@broker works again: 2 frames sent"), 1U);
    EXPECT_FALSE(said_with("pw"));
    out->finish(now, said);
    // Each failed batch whole again, none cut to what might have arrived.
    const auto batches = broker.batches();
    ASSERT_EQ(batches.size(), 4U);
    const auto both = fake_broker::ids(batches[1]);
    EXPECT_EQ(both.size(), 2U);
    EXPECT_EQ(fake_broker::ids(batches[0]), std::vector<std::uint64_t>{both.front()});
    EXPECT_EQ(fake_broker::ids(batches[2]), both);
    EXPECT_EQ(fake_broker::ids(batches[3]), both);
}

TEST_F(mqtt_output_test, RefusedCredentialsAreSaidOnceWithTheReasonAndFramesWait) {
    auto out = make();
    for (int i = 0; i < 2; ++i) broker.script.push_back({platform::mqtt_failure::refused, "Connection Refused: not authorised."});
    broker.release(3);
    take(*out, 1);
    ASSERT_TRUE(turn_until(*out, [&] { return broker.batches().size() == 3 && outbox().pending.empty(); }, 1s));
    EXPECT_EQ(said_count("MQTT: mqtt://st:****@broker answers the broker refused the connection: Connection Refused: not "
                         "authorised.: the URL or the settings are wrong; 1 frame waits in "),
              1U);
    EXPECT_FALSE(said_with("HTTP"));
    out->finish(now, said);
}

TEST(MqttAnswer, BrokerResultsAsTheForwarderClassesAndSaysThem) {
    using outputs::answer_class;
    using platform::mqtt_failure;
    struct row {
        mqtt_failure failure;
        answer_class kind;
        const char* text;  // the words in the console's lines; none for a batch published
    };
    const row rows[] = {
        {mqtt_failure::none, answer_class::accepted, nullptr},
        {mqtt_failure::refused, answer_class::misconfigured, "the broker refused the connection: x"},
        {mqtt_failure::connect, answer_class::transient, "no connection: x"},
        {mqtt_failure::tls, answer_class::transient, "TLS failure: x"},
        {mqtt_failure::timeout, answer_class::transient, "no answer in time: x"},
        {mqtt_failure::other, answer_class::transient, "x"},
        {mqtt_failure::cancelled, answer_class::cancelled, "cancelled"},
    };
    for (const auto& r : rows) {
        const auto answer = outputs::mqtt_answer({r.failure, "x"});
        EXPECT_EQ(answer.kind, r.kind) << r.text;
        if (r.text != nullptr) {
            EXPECT_EQ(answer.text, r.text);
        }
        EXPECT_EQ(answer.retry_after, std::chrono::seconds(0)) << r.text;
    }
    EXPECT_EQ(outputs::mqtt_answer({mqtt_failure::other, ""}).text, "failed");
    EXPECT_EQ(outputs::mqtt_answer({mqtt_failure::connect, ""}).text, "no connection");
}

// ---- On the journal it shares with the history and the other forwarders, as the
// fan-out builds it: MQTT stages each frame, the journal writes it after.

class mqtt_journal_test : public mqtt_output_test {
protected:
    std::string journal_path() const { return (dir.path() / "decoder.journal").string(); }
    std::shared_ptr<outputs::journal> journal = std::make_shared<outputs::journal>(files, journal_path());

    std::unique_ptr<outputs::output> make_on_journal() {
        auto o = options();
        o.journal = journal;
        auto made = outputs::make_mqtt(files, o, broker.poster());
        made->start(now, said);
        journal->start(now, said);
        return made;
    }
    void take_one(outputs::output& out, std::uint32_t number) {
        take(out, number);
        journal->take({}, now, said);
    }
    void turns(outputs::output& out, int count) {
        for (int i = 0; i < count; ++i) {
            now += 250ms;
            out.retry(now, said);
            journal->retry(now, said);
            std::this_thread::sleep_for(200us);
        }
    }
    formats::journal_lines::contents waiting() {
        return formats::journal_lines::read(test_support::read_all(journal_path()), "mqtt");
    }
};

// A frame goes only once its line is on the disk: the journal's disk full, none goes.
TEST_F(mqtt_journal_test, NoFrameGoesBeforeItsLineIsOnTheDisk) {
    files.open_fails_for[journal_path()] = "No space left on device";
    auto out = make_on_journal();
    for (std::uint32_t number = 1; number <= 3; ++number) take_one(*out, number);
    turns(*out, 40);
    EXPECT_TRUE(broker.batches().empty());
    files.open_fails_for.clear();
    broker.release(10);
    ASSERT_TRUE(turn_until(*out, [&] { return !broker.batches().empty() && waiting().pending.empty(); }));
    out->finish(now, said);
}

// The next batch goes only once the marks of the last are on the disk: a SIGKILL then
// publishes at most the batch in flight twice.
TEST_F(mqtt_journal_test, TheNextBatchWaitsForTheLastOnesMarksOnTheDisk) {
    auto out = make_on_journal();
    take_one(*out, 1);
    ASSERT_TRUE(turn_until(*out, [&] { return broker.batches().size() == 1; }));
    take_one(*out, 2);
    take_one(*out, 3);
    journal->retry(now, said);  // their lines are on the disk
    files.open_fails_for[journal_path()] = "No space left on device";
    broker.release();
    // The acknowledgement is taken up at a turn once the sender's thread has it, and its
    // mark then waits for the disk: waited for, as long as a slow machine needs.
    for (int i = 0; i < 20000 && journal->marks_durable(); ++i) {
        out->retry(now, said);
        journal->retry(now, said);
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_FALSE(journal->marks_durable());
    turns(*out, 60);
    EXPECT_EQ(broker.batches().size(), 1U);
    EXPECT_FALSE(journal->marks_durable());
    files.open_fails_for.clear();
    broker.release();
    ASSERT_TRUE(turn_until(*out, [&] { return waiting().pending.empty(); }));
    const auto batches = broker.batches();
    ASSERT_EQ(batches.size(), 2U);
    EXPECT_EQ(fake_broker::ids(batches[1]).size(), 2U);
    out->finish(now, said);
}

}  // namespace
