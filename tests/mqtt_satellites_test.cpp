// A described satellite on MQTT: its frame message, its values under PREFIX/NAME, and
// its Home Assistant device, whose ids no other satellite or station shares.

#include "formats/fields.hpp"
#include "formats/journal_lines.hpp"
#include "formats/sids.hpp"
#include "formats/mqtt.hpp"
#include "outputs/mqtt.hpp"
#include "outputs/satellites.hpp"
#include "support/fixtures.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// After a UI frame's 16-byte header: 'T', the battery in mV, the temperature, a flag
// and a three-letter mode.
constexpr const char* beacon_ksy = R"(meta:
  id: beacon
  endian: be
doc: |
  :field batt_voltage: body.batt_voltage
  :field temp: body.temp
  :field heater_on: body.heater_on
  :field mode: body.mode
seq:
  - id: header
    size: 16
  - id: body
    type: body
types:
  body:
    seq:
      - id: magic
        contents: [0x54]
      - id: batt_mv
        type: u2
      - id: temp
        type: s1
      - id: heater_on
        type: b1
      - id: spare
        type: b7
      - id: mode
        type: str
        size: 3
        encoding: ASCII
    instances:
      batt_voltage:
        value: batt_mv / 1000.0
)";

// A beacon: 3.3 V for 3300 mV.
fixtures::bytes beacon(const std::string& source, std::uint16_t millivolts, std::int8_t temp, bool heater,
                       const std::string& mode = "SAF") {
    // The bytes follow the layout's order, high byte first for the voltage: 3300 is 0x0CE4, so
    // 0x0C then 0xE4. A temperature of -5 goes out as 0xFB, which the signed one-byte field reads
    // back as -5. The heater flag is the top bit, 0x80, since the layout reads that one bit ahead
    // of the seven spare ones.
    fixtures::bytes info{0x54, static_cast<std::uint8_t>(millivolts >> 8U),
                         static_cast<std::uint8_t>(millivolts & 0xFFU), static_cast<std::uint8_t>(temp),
                         static_cast<std::uint8_t>(heater ? 0x80 : 0x00)};
    // The layout reads a mode of exactly three bytes, so a caller must pass three characters; a
    // shorter one would end the frame inside the field.
    info.insert(info.end(), mode.begin(), mode.end());
    return fixtures::ui_frame("CQ", source, info);
}

// Builds a satellite on the shared beacon layout, so two of them differ in name, number and source
// callsign alone. Two of the four fields get settings here, while heater_on and mode get none and
// must still turn up among the values and the configs.
outputs::described_satellite satellite(const std::string& name, std::uint32_t norad, const std::string& callsign) {
    auto loaded = description::load(beacon_ksy);
    // An EXPECT, because gtest's ASSERT macros return without a value and so can't stand in a
    // function that returns one.
    EXPECT_TRUE(loaded.loaded) << loaded.error;
    outputs::described_satellite out;
    out.settings.name = name;
    out.settings.norad = norad;
    // The callsign has to be one the parser accepts, as its result is dereferenced here. It is
    // what ties a frame to this satellite: frames are matched by their source address.
    out.settings.addresses.sources.push_back(*core::parse_address_prefix(callsign));
    // Battery has a name to show and temp has an empty one, so both the operator's own name and
    // the fallback to the field's name are in play.
    out.settings.fields.push_back({"batt_voltage", "Battery", "V", "", {}, std::nullopt});
    out.settings.fields.push_back({"temp", "", "deg C", "", {}, std::nullopt});
    // The parsed layout is moved out of the load result into shared, read-only ownership, so
    // copies of this satellite share one layout.
    out.description = std::make_shared<const description::ksy>(std::move(*loaded.loaded));
    return out;
}

// The names hold a '-' and a '.', which topics keep as they are but device ids can't. The
// callsigns differ, so a frame from LUM1 or ORB2 belongs to one satellite and a frame from ZZ9 to
// neither.
std::shared_ptr<const outputs::satellite_catalogue> two_satellites() {
    std::vector<outputs::described_satellite> both;
    both.push_back(satellite("LUMEN-1", 99101, "LUM1"));
    both.push_back(satellite("ORBIS.2", 99102, "ORB2"));
    return std::make_shared<const outputs::satellite_catalogue>(std::move(both));
}

// The same upper-case text serves as the journal's record of a frame and as the "frame" value
// expected in a message, so the two can be compared directly.
std::string hex_of(const fixtures::bytes& frame) {
    std::string hex;
    formats::append_upper_hex(hex, frame);
    return hex;
}

// ---- The frame message

TEST(MqttSatelliteFrame, NamesTheSatelliteAndHoldsEveryValueTheFrameHas) {
    const auto catalogue = two_satellites();
    outputs::satellite_readers readers(*catalogue);
    const auto frame = beacon("LUM1", 3300, -5, true, "NOM");
    // Milliseconds since 1970, with a remainder of 123 so that the fraction in the written time is
    // checked as well.
    const auto time = core::received_time(std::chrono::milliseconds(1797314400123));
    std::string message;
    formats::append_frame_message(message, 17, time, "DL1ABC", hex_of(frame), readers.decode(frame, 0));
    // Compared as text, not as parsed JSON, to fix the order of the keys and the spacing too. The
    // values come in the order of the layout's :field lines: 3300 / 1000.0 gives 3.3, and the byte
    // 0xFB gives -5.
    EXPECT_EQ(message, R"({"id": 17, "time": "2026-12-15T06:00:00.123Z", "station": "DL1ABC", "satellite": "LUMEN-1", )"
                       R"("frame": ")" +
                           hex_of(frame) +
                           R"(", "values": {"batt_voltage": 3.3, "temp": -5, "heater_on": true, "mode": "NOM"}})");

    // Unreadable: the frame and why, no values.
    const auto broken = fixtures::ui_frame("CQ", "LUM1", {0x00, 1, 2});
    // The message is appended to whatever the string holds, so it has to be emptied first or the
    // two objects would run together and not parse.
    message.clear();
    // The first byte is 0x00 where the layout demands 0x54, so reading stops there. The satellite
    // is still named, since the source address alone picks it, and a time that is not known is
    // written as null.
    formats::append_frame_message(message, 18, std::nullopt, "DL1ABC", hex_of(broken), readers.decode(broken, 0));
    const auto read = json::parse(message);
    EXPECT_EQ(read["satellite"], "LUMEN-1");
    EXPECT_TRUE(read["time"].is_null());
    EXPECT_EQ(read["frame"], hex_of(broken));
    EXPECT_TRUE(read["values"].empty());
    EXPECT_FALSE(read["error"].get<std::string>().empty());
}

// The values are put together by hand, without a layout, to reach cases the beacon can't produce.
// The same set then goes through both writers, the frame message and the retained values, which
// treat a number that is not finite differently.
TEST(MqttSatelliteFrame, ValuesNoFrameHoldsAreLeftOutAndNoNumberIsWrittenThatJsonCannotRead) {
    core::decoded values;
    values.start("ORBIS.2");
    // All texts share one buffer, so a value's text must be appended after add and before
    // end_text, which marks where it ends. The pointer returned lets a line below set a flag or a
    // time on the value it has just added.
    const auto add = [&values](std::string_view name, core::value_kind kind, std::string_view text) {
        auto& value = values.add(name, "", kind);
        values.texts += text;
        values.end_text(value);
        return &value;
    };
    // JSON has no way to write NaN, so the frame message must hold null under this name and the
    // retained values must leave it out.
    add("ratio", core::value_kind::number, "nan");
    add("big", core::value_kind::number, "1e+300");
    // Marked as not present, this value must be missing from both outputs, not written as null or
    // as an empty text.
    add("missing", core::value_kind::number, "")->present = false;
    // A quote in the name, and a backslash and a control character in the text, must be escaped in
    // the JSON but go out unchanged as a topic and payload.
    add("say \"hi\"", core::value_kind::text, "a\\b\x01");
    // The text says "on" while the flag says false; both outputs must follow the flag.
    add("flag", core::value_kind::boolean, "on")->flag = false;
    // 2147483648 is 2^31, one second more than a signed 32-bit count can hold. Cut to 32 bits it
    // would land in 1901 and not at 03:14:08 on 19 January 2038.
    add("when", core::value_kind::time, "")->time = std::chrono::sys_seconds{std::chrono::seconds{2147483648}};
    std::string message;
    formats::append_frame_message(message, 1, std::nullopt, "n0call", "00", values);
    const auto read = json::parse(message);
    const json expected = {{"ratio", nullptr},
                           {"big", 1e300},
                           {"say \"hi\"", "a\\b\x01"},
                           {"flag", false},
                           {"when", "2038-01-19T03:14:08Z"}};
    // The whole object is compared, so a key too many, such as "missing", fails as surely as a
    // wrong value. The order of keys plays no part here, as parsed objects are sorted by key.
    EXPECT_EQ(read["values"], expected);

    // The retained values: none for what is not a number, nor for what is missing.
    std::vector<formats::mqtt_text> retained;
    formats::append_value_messages("qx7t/shack/ORBIS.2", values, retained);
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& value : retained) got.emplace_back(value.topic, value.payload);
    const std::vector<std::pair<std::string, std::string>> want{
        {"qx7t/shack/ORBIS.2/values/big", "1e+300"},
        {"qx7t/shack/ORBIS.2/values/say \"hi\"", "a\\b\x01"},
        {"qx7t/shack/ORBIS.2/values/flag", "false"},
        {"qx7t/shack/ORBIS.2/values/when", "2038-01-19T03:14:08Z"},
    };
    // Six values went in and four come out, in the order they were added. Text is sent bare,
    // without the quotes and escapes it has in the frame message.
    EXPECT_EQ(got, want);
}

// A plain name is its own topic level, and a name with a character that topics reserve gets a
// substitute. The rows are also held against one another, so no substitute may equal a name that
// is used as it stands.
TEST(MqttSatelliteTopics, ANameNoTopicLevelMayHoldGetsOneOfItsOwn) {
    const struct {
        const char* name;
        const char* level;  // empty: its own, with a hash
    } table[] = {{"batt_v", "batt_v"}, {"Batt V", "Batt V"}, {"a/b", ""}, {"a_b", "a_b"},
                 {"a+b", ""},          {"a#b", ""},          {"", ""}};
    std::set<std::string> levels;
    for (const auto& row : table) {
        const auto level = formats::value_topic_level(row.name);
        // A row with an empty level has no fixed text to compare; the checks below still hold it
        // to being valid, not empty and unique.
        if (*row.level != '\0') {
            EXPECT_EQ(level, row.level);
        }
        // In MQTT '/' separates levels, and '+' and '#' are wildcards that a topic being published
        // may not contain.
        EXPECT_EQ(level.find_first_of("/+#"), std::string::npos) << row.name;
        EXPECT_FALSE(level.empty());
        // This is where "a_b" earns its row: if '/' simply became '_', "a/b" would give the same
        // level and the two values would overwrite each other.
        EXPECT_TRUE(levels.insert(level).second) << row.name << " shares " << level;
    }
    EXPECT_EQ(formats::satellite_topic_prefix("qx7t/shack", "LUMEN-1"), "qx7t/shack/LUMEN-1");
}

// ---- Home Assistant

core::decoded_value value_of(std::string_view name, std::string_view unit, core::value_kind kind) {
    // No text is set, since the configs are expected to follow from the name, the unit and the
    // kind, never from a reading.
    core::decoded_value value;
    value.name = name;
    value.unit = unit;
    value.kind = kind;
    value.present = true;
    return value;
}

TEST(MqttSatelliteDiscovery, EachKindOfValueKeyByKey) {
    const formats::discovery_station station{"homeassistant", "qx7t/shack", "shack", "DL1ABC", "9.9"};
    const formats::discovery_satellite lumen{"LUMEN-1", 99101};
    const auto device_id = formats::satellite_device_id("qx7t/shack", "LUMEN-1");
    // The readable part is the prefix and name in lower case with '_' for other characters, which
    // alone could clash. The hash covers the original spelling. The zero byte between them keeps
    // the pairs "a" with "bc" and "ab" with "c" apart; it is added as a char so that it really
    // becomes part of the string.
    EXPECT_EQ(device_id, "qx7t_shack_lumen_1_" + formats::short_hash(std::string("qx7t/shack") + '\0' + "LUMEN-1"));
    // The README's example.
    EXPECT_EQ(formats::satellite_device_id("qx7t/shack", "CUBEBEL-1"), "qx7t_shack_cubebel_1_a7d8e4a2");
    // Home Assistant groups entities whose device identifiers match, so this block has to be the
    // same in each value's config for them to appear as one device.
    const json device = {{"identifiers", {device_id}},
                         {"name", "LUMEN-1 telemetry DL1ABC"},
                         {"manufacturer", "decoder"},
                         {"model", "LUMEN-1 telemetry decoder (NORAD 99101)"},
                         {"sw_version", "9.9"}};
    // Adds the keys shared by all rows to those a row lists itself. The id and the topic level are
    // separate arguments because they can differ: the value "Mode" has the level "Mode" but an id
    // of "mode_" and a hash, since ids must be lower case.
    const auto common = [&](json config, const std::string& domain, const std::string& id, const std::string& level) {
        config["unique_id"] = device_id + "_" + id;
        config["default_entity_id"] = domain + "." + device_id + "_" + id;
        config["state_topic"] = "qx7t/shack/LUMEN-1/values/" + level;
        config["availability_topic"] = "qx7t/shack/status";
        config["payload_available"] = "online";
        config["payload_not_available"] = "offline";
        config["device"] = device;
        return config;
    };
    // The degree sign as its two UTF-8 bytes. The literal is split because a hex escape takes in
    // every hex digit that follows, so a C right after B0 would be read as part of the number.
    const std::string degrees =
        "\xC2\xB0"
        "C";
    // An empty shown name stands for a field the operator has not named, and the config then shows
    // the value's own name.
    struct row {
        core::decoded_value value;
        std::string shown;
        std::string topic;
        json config;
    };
    // The kind decides the domain and the unit decides the class. Numbers carry a state_class,
    // while text and time do not. A time drops its "UTC" unit and becomes a timestamp. A boolean
    // is a binary_sensor whose payloads, "true" and "false", must match what the retained values
    // send.
    const std::vector<row> rows{
        {value_of("batt_voltage", "V", core::value_kind::number), "Battery",
         "homeassistant/sensor/" + device_id + "/batt_voltage/config",
         common({{"name", "Battery"},
                 {"unit_of_measurement", "V"},
                 {"device_class", "voltage"},
                 {"state_class", "measurement"}},
                "sensor", "batt_voltage", "batt_voltage")},
        {value_of("temp", "deg C", core::value_kind::number), "", "homeassistant/sensor/" + device_id + "/temp/config",
         common({{"name", "temp"},
                 {"unit_of_measurement", degrees},
                 {"device_class", "temperature"},
                 {"state_class", "measurement"}},
                "sensor", "temp", "temp")},
        {value_of("rssi", "dBm", core::value_kind::number), "", "homeassistant/sensor/" + device_id + "/rssi/config",
         common({{"name", "rssi"},
                 {"unit_of_measurement", "dBm"},
                 {"device_class", "signal_strength"},
                 {"state_class", "measurement"}},
                "sensor", "rssi", "rssi")},
        // A unit Home Assistant has no class for is shown as it is.
        {value_of("sun_angle", "deg", core::value_kind::number), "",
         "homeassistant/sensor/" + device_id + "/sun_angle/config",
         common({{"name", "sun_angle"}, {"unit_of_measurement", "deg"}, {"state_class", "measurement"}}, "sensor",
                "sun_angle", "sun_angle")},
        {value_of("reboots", "", core::value_kind::number), "", "homeassistant/sensor/" + device_id + "/reboots/config",
         common({{"name", "reboots"}, {"state_class", "measurement"}}, "sensor", "reboots", "reboots")},
        {value_of("heater_on", "", core::value_kind::boolean), "Heater",
         "homeassistant/binary_sensor/" + device_id + "/heater_on/config",
         common({{"name", "Heater"}, {"payload_on", "true"}, {"payload_off", "false"}}, "binary_sensor", "heater_on",
                "heater_on")},
        {value_of("Mode", "", core::value_kind::text), "",
         "homeassistant/sensor/" + device_id + "/mode_" + formats::short_hash("Mode") + "/config",
         common({{"name", "Mode"}}, "sensor", "mode_" + formats::short_hash("Mode"), "Mode")},
        {value_of("when", "UTC", core::value_kind::time), "", "homeassistant/sensor/" + device_id + "/when/config",
         common({{"name", "when"}, {"device_class", "timestamp"}}, "sensor", "when", "when")},
    };
    for (const auto& r : rows) {
        const auto config = formats::satellite_value_config(station, lumen, r.value, r.shown);
        EXPECT_EQ(config.topic, r.topic);
        const auto read = json::parse(config.payload);
        // The two loops compare in both directions: this one finds a key with a wrong value, the
        // next finds a key that was not expected. Going key by key lets a failure name the topic
        // and the key.
        for (const auto& [key, value] : r.config.items()) EXPECT_EQ(read[key], value) << r.topic << " " << key;
        for (const auto& [key, value] : read.items()) EXPECT_TRUE(r.config.contains(key)) << r.topic << " has " << key;
    }
}

// Home Assistant's entity ids: lower-case letters, digits and single '_' between them.
bool entity_id(const std::string& id) {
    const auto dot = id.find('.');
    // Without this test npos + 1 would wrap round to 0, and an id with no domain would be checked
    // as if it were all object id.
    if (dot == std::string::npos) return false;
    const auto object = id.substr(dot + 1);
    // The check for an empty id comes first because front and back may not be called on an empty
    // string. What stands before the dot is not looked at.
    return !object.empty() && object.front() != '_' && object.back() != '_' && object.find("__") == std::string::npos &&
           object.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_") == std::string::npos;
}

// Two stations, each with satellites whose names and values are alike but for their
// case or a '-', '.' or '_': every config a topic, a unique_id and an entity of its
// own, none a QX7T one's.
TEST(MqttSatelliteDiscovery, NoTwoSatellitesNorTwoStationsShareAnId) {
    // "qx7t/shack-2" and "qx7t/shack_2" look the same once their punctuation is replaced, as do
    // the three spellings of LUMEN 1, so in these cases the hash has to tell the ids apart.
    const std::vector<std::string> prefixes{"qx7t/shack", "qx7t/shack-2", "qx7t/shack_2", "home/radio/qx7t"};
    const std::vector<std::string> satellites{"LUMEN-1", "LUMEN_1", "LUMEN.1", "lumen", "voltage"};
    // The first three names become alike in lower case with '_' for the dot. The third is a
    // boolean, so its entity is in another domain, but its unique_id carries no domain and still
    // has to differ.
    const std::vector<core::decoded_value> values{
        value_of("batt_v", "V", core::value_kind::number), value_of("Batt_V", "V", core::value_kind::number),
        value_of("batt.v", "", core::value_kind::boolean), value_of("1", "", core::value_kind::number),
        value_of("x_y", "", core::value_kind::text),       value_of("y", "", core::value_kind::text)};
    // The sets are declared outside the loops, so an id is compared with those of all prefixes and
    // satellites before it, not just with its neighbours.
    std::set<std::string> topics;
    std::set<std::string> unique_ids;
    std::set<std::string> entities;
    std::set<std::string> devices;
    std::set<std::string> state_topics;
    std::size_t configs = 0;
    for (const auto& prefix : prefixes) {
        const formats::discovery_station station{"homeassistant", prefix, "shack", "DL1ABC", "9.9"};
        // The station's own configs go in first, so a satellite's id that equals one of them fails
        // below. Their topics are left out of the topics set, whose size is compared with the
        // count of satellite configs at the end.
        for (const auto& config : formats::discovery_messages(station, formats::channels{})) {
            const auto read = json::parse(config.payload);
            ASSERT_TRUE(unique_ids.insert(read["unique_id"].get<std::string>()).second);
            ASSERT_TRUE(entities.insert(read["default_entity_id"].get<std::string>()).second);
        }
        // "x" with "y_z" and "x_y" with "z": alike once joined.
        for (const auto& name : satellites) {
            // All satellites get the same number here, so it can't be what keeps their ids apart.
            const formats::discovery_satellite satellite{name, 99101};
            for (const auto& value : values) {
                const auto config = formats::satellite_value_config(station, satellite, value, "");
                ++configs;
                const auto read = json::parse(config.payload);
                const auto unique_id = read["unique_id"].get<std::string>();
                const auto entity = read["default_entity_id"].get<std::string>();
                EXPECT_TRUE(topics.insert(config.topic).second) << config.topic;
                EXPECT_TRUE(unique_ids.insert(unique_id).second) << prefix << " " << name << " " << value.name;
                EXPECT_TRUE(entities.insert(entity).second) << entity;
                EXPECT_TRUE(entity_id(entity)) << entity;
                EXPECT_TRUE(state_topics.insert(read["state_topic"].get<std::string>()).second);
                EXPECT_EQ(read["availability_topic"], prefix + "/status");
                // Not checked for being new: the six values of a satellite should name the same
                // device, and the set keeps it once.
                devices.insert(read["device"]["identifiers"][0].get<std::string>());
                // The config's topic levels are ids Home Assistant takes.
                const auto levels = config.topic.substr(std::string("homeassistant/").size());
                EXPECT_EQ(levels.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_/"), std::string::npos)
                    << config.topic;
            }
        }
    }
    // Four prefixes times five satellites make 20 devices. Fewer would mean that two satellites
    // share one, more that the values of one satellite are split over several.
    EXPECT_EQ(devices.size(), prefixes.size() * satellites.size());
    EXPECT_EQ(topics.size(), configs);
}

// ---- A batch from the journal

std::vector<formats::journal_lines::record> records(const std::vector<fixtures::bytes>& frames) {
    std::vector<formats::journal_lines::record> out;
    // Records are numbered from 1, one second apart, so the id in a message is the frame's place
    // in the list plus one.
    std::uint64_t sequence = 1;
    for (const auto& frame : frames) {
        out.push_back({sequence, core::received_time(1797314400000ms + std::chrono::seconds(sequence)), hex_of(frame)});
        ++sequence;
    }
    return out;
}

outputs::mqtt_options satellite_options(bool discovery) {
    outputs::mqtt_options options;
    options.topic_prefix = "qx7t/shack";
    options.host_name = "shack";
    options.station = "DL1ABC";
    options.version = "9.9";
    // Left unset, the discovery prefix keeps its default, with which no configs are expected.
    if (discovery) options.discovery_prefix = "homeassistant";
    options.satellites = two_satellites();
    return options;
}

// Follows one mixed batch through the builder: frame messages in journal order, then the retained
// values, with the configs kept in a list of their own. The same builder then takes a second
// batch, to show that it remembers which configs it has already given out.
TEST(MqttSatelliteBatch, EachFrameUnderItsSatelliteThenTheNewestValuesOfEachAndTheirConfigsOnce) {
    const auto options = satellite_options(true);
    outputs::mqtt_batch_builder builder(options);
    const auto qx7t = fixtures::telemetry_frame(fixtures::sample_block());
    const auto lumen_old = beacon("LUM1", 3000, 10, false);
    const auto orbis = beacon("ORB2", 4100, -20, true, "SCI");
    const auto lumen_unreadable = fixtures::ui_frame("CQ", "LUM1", {0x00});
    const auto lumen_new = beacon("LUM1", 3300, 12, true, "NOM");
    const auto nobody = beacon("ZZ9", 3300, 12, true);
    // The order matters: LUMEN-1 is heard first, fourth and last, with the unreadable frame in
    // between, and the frame from the unknown callsign is fifth. Their ids are 1 to 6 in this
    // order.
    const auto frames = records({lumen_old, qx7t, orbis, lumen_unreadable, nobody, lumen_new});
    const auto made = builder.build(frames);

    std::vector<std::string> topics;
    for (const auto& message : made.messages) topics.push_back(message.topic);
    const auto lumen_device = formats::satellite_device_id("qx7t/shack", "LUMEN-1");
    const auto orbis_device = formats::satellite_device_id("qx7t/shack", "ORBIS.2");
    // Five topics for six frames, as the unknown callsign yields none. An unreadable frame still
    // gets its message.
    std::vector<std::string> want{"qx7t/shack/LUMEN-1/frame", "qx7t/shack/frame", "qx7t/shack/ORBIS.2/frame",
                                  "qx7t/shack/LUMEN-1/frame", "qx7t/shack/LUMEN-1/frame"};
    // The station's own values are expected before the satellites'. The block is a view into the
    // frame's bytes, past the header, so the frame has to outlive it.
    for (const auto& value :
         formats::value_messages("qx7t/shack", core::block(qx7t.data() + core::block_offset, core::block_size)))
        want.push_back(value.topic);
    // Eight topics, four for each satellite, although LUMEN-1 has two readable frames: older
    // values are dropped, not sent ahead of the newer ones.
    for (const char* prefix : {"qx7t/shack/LUMEN-1", "qx7t/shack/ORBIS.2"})
        for (const char* name : {"batt_voltage", "temp", "heater_on", "mode"})
            want.push_back(std::string(prefix) + "/values/" + name);
    EXPECT_EQ(topics, want);

    // Each frame's message, the unreadable one's with its error; nobody's has none.
    const auto message_on = [&](std::size_t at) { return json::parse(made.messages.at(at).payload); };
    EXPECT_EQ(message_on(0)["id"], 1);
    EXPECT_EQ(message_on(0)["values"]["batt_voltage"], 3.0);
    EXPECT_EQ(message_on(1)["satellite"], "QX7T");
    EXPECT_EQ(message_on(2)["satellite"], "ORBIS.2");
    EXPECT_EQ(message_on(2)["values"]["mode"], "SCI");
    EXPECT_EQ(message_on(3)["id"], 4);
    EXPECT_TRUE(message_on(3).contains("error"));
    EXPECT_TRUE(message_on(3)["values"].empty());
    // The id jumps from 4 to 6, since the skipped frame keeps its number in the journal.
    EXPECT_EQ(message_on(4)["id"], 6);
    // A broker hands a retained message to later subscribers as the current state. A frame is an
    // event, so it goes out with retain off, and at QoS 1 to be delivered at least once.
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(made.messages[i].qos, 1);
        EXPECT_FALSE(made.messages[i].retain);
    }
    // The newest readable frame's values, retained, each once.
    std::map<std::string, std::string> retained;
    for (const auto& message : made.messages)
        if (message.retain && message.topic.find("/values/") != std::string::npos)
            retained[message.topic] = message.payload;
    // 3300 mV from the sixth frame, not 3000 from the first. The unreadable fourth frame neither
    // clears a value nor stops a later one from being taken.
    EXPECT_EQ(retained["qx7t/shack/LUMEN-1/values/batt_voltage"], "3.3");
    EXPECT_EQ(retained["qx7t/shack/LUMEN-1/values/temp"], "12");
    EXPECT_EQ(retained["qx7t/shack/LUMEN-1/values/heater_on"], "true");
    EXPECT_EQ(retained["qx7t/shack/LUMEN-1/values/mode"], "NOM");
    EXPECT_EQ(retained["qx7t/shack/ORBIS.2/values/batt_voltage"], "4.1");
    // The configs, to go before them and again on every new connection: the
    // operator's name and unit.
    std::vector<std::string> config_topics;
    for (const auto& config : made.configs) config_topics.push_back(config.topic);
    std::vector<std::string> want_configs;
    // Configs are grouped by satellite, with the fields in the layout's order. The heater is the
    // one boolean and so the one under binary_sensor.
    for (const auto& device : {lumen_device, orbis_device}) {
        want_configs.push_back("homeassistant/sensor/" + device + "/batt_voltage/config");
        want_configs.push_back("homeassistant/sensor/" + device + "/temp/config");
        want_configs.push_back("homeassistant/binary_sensor/" + device + "/heater_on/config");
        want_configs.push_back("homeassistant/sensor/" + device + "/mode/config");
    }
    EXPECT_EQ(config_topics, want_configs);
    // An ASSERT, because the lines below index into the list.
    ASSERT_EQ(made.configs.size(), 8U);
    const auto battery = json::parse(made.configs[0].payload);
    EXPECT_EQ(battery["name"], "Battery");
    EXPECT_EQ(battery["unit_of_measurement"], "V");
    EXPECT_EQ(battery["state_topic"], "qx7t/shack/LUMEN-1/values/batt_voltage");
    // Retained, so that Home Assistant still receives the config from the broker when it
    // subscribes later.
    EXPECT_TRUE(made.configs[0].retain);

    // The next batch needs no configs: its values are of the kinds already published.
    const auto next = builder.build(records({beacon("ORB2", 3900, 1, false)}));
    // This depends on using the same builder: ORBIS.2 had its configs in the first batch. What is
    // left is one frame message and four values.
    EXPECT_TRUE(next.configs.empty());
    EXPECT_EQ(next.messages.size(), 1 + 4U);
    // Without a connection to keep them, the batch carries its configs first.
    const auto alone = outputs::mqtt_batch_messages(options, records({beacon("ORB2", 3900, 1, false)}));
    // This call has no builder from before, so the configs come again: four, for the one satellite
    // heard, then one frame and four values. With the configs at 0 to 3, the frame is at index 4.
    ASSERT_EQ(alone.size(), 4 + 1 + 4U);
    EXPECT_TRUE(alone[0].topic.starts_with("homeassistant/sensor/" + orbis_device));
    EXPECT_EQ(alone[4].topic, "qx7t/shack/ORBIS.2/frame");
}

// The unreadable frame goes first and alone, so there is no earlier reading to fall back on and
// its own message is all that may come out.
TEST(MqttSatelliteBatch, WithoutDiscoveryNoConfigsAndAnUnreadableFrameAloneSetsNoValue) {
    const auto options = satellite_options(false);
    outputs::mqtt_batch_builder builder(options);
    const auto made = builder.build(records({fixtures::ui_frame("CQ", "LUM1", {0x00})}));
    ASSERT_EQ(made.messages.size(), 1U);
    EXPECT_EQ(made.messages[0].topic, "qx7t/shack/LUMEN-1/frame");
    EXPECT_TRUE(made.configs.empty());
    // The same builder goes on to a readable frame, which gives its message and four values. Still
    // no configs, because discovery is off and not because they were sent before.
    const auto readable = builder.build(records({beacon("LUM1", 3300, 1, false)}));
    EXPECT_EQ(readable.messages.size(), 1 + 4U);
    EXPECT_TRUE(readable.configs.empty());
}

}  // namespace
