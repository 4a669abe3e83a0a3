/*
 * Checks how frames become InfluxDB line protocol and how the InfluxDB output sends those lines.
 * The first tests call the formatting functions directly and compare whole strings, so field
 * order, escapes, number forms and the closing newline all count. The later ones run a forwarder
 * against fake_influx, which records requests and answers them from a script on the sender's
 * thread, while the test stands in for the main loop: it moves its own clock and calls retry. The
 * journal tests add a shared journal whose disk can be made to fail, and the satellite tests hand
 * over frames of described satellites beside QX7T's.
 */
#include "description/decode.hpp"
#include "description/ksy.hpp"
#include "formats/influx.hpp"
#include "formats/journal_lines.hpp"
#include "formats/sids.hpp"
#include "outputs/influx.hpp"
#include "outputs/satellites.hpp"
#include "support/forwarded_satellites.hpp"
#include "support/fake_files.hpp"
#include "support/files.hpp"
#include "support/fixtures.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <atomic>
#include <thread>

namespace {

using namespace std::chrono_literals;
using core::steady;
using platform::http_answer;
using platform::http_failure;

core::received_time at_ms(std::int64_t milliseconds) { return core::received_time(std::chrono::milliseconds(milliseconds)); }

// Starts from a block of zeros, so a row names only the bytes that matter to it. The positions
// index the block unchecked and have to lie below core::block_size.
fixtures::bytes block_with(std::initializer_list<std::pair<std::size_t, std::uint8_t>> bytes) {
    fixtures::bytes block(core::block_size, 0);
    for (const auto& [at, value] : bytes) block[at] = value;
    return block;
}

// ---- The points

// The sample block's values as its report shows them, worked out by hand.
constexpr const char* sample_fields =
    "voltage_1=3.3,voltage_2=5,voltage_3=4.095,current_1=32768,current_2=300,current_3=0,current_4=-32768,"
    "current_5=65535,current_6=1,current_7=10,current_8=1000,temperature_1=20,temperature_2=-20,"
    "temperature_3=32767,temperature_4=-32768,voltage_4=-0.001,counter=305419896,time_1=2147483648i,"
    "number_1=255,temperature_5=-1,temperature_6=127,number_2=42,time_2=4294967295i,seconds=86400,"
    "current_9=500,voltage_5=65.535,status_bit_0=true,status_bit_1=false,status_bit_2=true,status_bit_3=false,"
    "status_bit_4=false,status_bit_5=true,status_bit_6=false,status_bit_7=true,status_bit_8=false,"
    "status_bit_9=false,status_bit_10=true,status_bit_11=true,status_bit_12=true,status_bit_13=true,"
    "status_bit_14=false,status_bit_15=false,status_bit_24=true";

// Every value zero and every bit clear, with the pieces that a row changes put in.
std::string zero_fields(std::string_view numbers_changed = {}, std::string_view bits_changed = {}) {
    // The order here is the order the point is expected to have: the results are compared as whole
    // strings, so a field moved in one place has to move in the other.
    std::string fields =
        "voltage_1=0,voltage_2=0,voltage_3=0,current_1=0,current_2=0,current_3=0,current_4=0,current_5=0,"
        "current_6=0,current_7=0,current_8=0,temperature_1=0,temperature_2=0,temperature_3=0,temperature_4=0,"
        "voltage_4=0,counter=0,time_1=0i,number_1=0,temperature_5=0,temperature_6=0,number_2=0,time_2=0i,"
        "seconds=0,current_9=0,voltage_5=0";
    // Bits 16 to 23 are not among the fields of a point; after bit 15 comes bit 24.
    for (int bit : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 24})
        fields += ",status_bit_" + std::to_string(bit) + "=false";
    // Replaces fields in place, one "key=value" at a time, so the order stays as it was. A key has
    // to exist already: for an unknown one find gives npos and replace throws.
    const auto put = [&fields](std::string_view changes) {
        while (!changes.empty()) {
            const auto end = changes.find(',');
            const auto change = changes.substr(0, end);
            changes.remove_prefix(end == std::string_view::npos ? changes.size() : end + 1);
            // The equals sign stays part of the key, so that "status_bit_1=" does not match in
            // "status_bit_11=".
            const std::string key(change.substr(0, change.find('=') + 1));
            const auto at = fields.find(key, 0);
            // For the last field, status_bit_24, there is no comma after it: find gives npos, and
            // the huge length is cut by replace to what is left of the string.
            fields.replace(at, fields.find(',', at) - at, change);
        }
    };
    // Both lists go through the same replacement; an empty one, the default, changes nothing.
    put(numbers_changed);
    put(bits_changed);
    return fields;
}

TEST(InfluxPoint, OneLineAFrameInLineProtocol) {
    struct row {
        const char* what;
        fixtures::bytes block;
        std::string measurement;
        std::string station;
        std::string expected;
    };
    // The satellite and decoder tags stay the same in every row, while measurement and station
    // come from the settings. The values are little-endian, so 0x80 in byte 13 alone makes a
    // 16-bit value of -32768, and in byte 35 it makes voltage_4, counted in thousandths, -32.768.
    // Bytes 46 and 47 are signed values of one byte each, hence -128.
    const row rows[] = {
        {"the sample frame", fixtures::sample_block(), "qx7t", "n0call",
         std::string("qx7t,satellite=QX7T,station=n0call,decoder=qx7t,source=decoder ") + sample_fields +
             " 1796725293560\n"},
        {"signed values at their minimum",
         block_with({{13, 0x80}, {23, 0x80}, {25, 0x80}, {27, 0x80}, {29, 0x80}, {35, 0x80}, {46, 0x80}, {47, 0x80}}),
         "99123", "DL1ABC",
         "99123,satellite=QX7T,station=DL1ABC,decoder=qx7t,source=decoder " +
             zero_fields("current_4=-32768,temperature_1=-32768,temperature_2=-32768,temperature_3=-32768,"
                         "temperature_4=-32768,voltage_4=-32.768,temperature_5=-128,temperature_6=-128") +
             " 1796725293560\n"},
        {"one status bit set", block_with({{33, 0x80}}), "qx7t", "n0call",
         "qx7t,satellite=QX7T,station=n0call,decoder=qx7t,source=decoder " + zero_fields({}, "status_bit_24=true") +
             " 1796725293560\n"},
        {"a station name that needs escapes", fixtures::sample_block(), "qx7t", "my station,x=1\\",
         std::string(R"(qx7t,satellite=QX7T,station=my\ station\,x\=1\\,decoder=qx7t,source=decoder )") +
             sample_fields + " 1796725293560\n"},
        {"a measurement with a space", fixtures::sample_block(), "qx 7t", "n0call",
         std::string("qx\\ 7t,satellite=QX7T,station=n0call,decoder=qx7t,source=decoder ") + sample_fields +
             " 1796725293560\n"},
    };
    // The settings and the string are new for each row, so nothing of one row can reach the next
    // one's comparison.
    for (const auto& r : rows) {
        formats::influx_settings settings;
        settings.measurement = r.measurement;
        settings.station = r.station;
        std::string out;
        formats::append_influx_point(out, settings, fixtures::telemetry_frame(r.block), at_ms(1796725293560));
        EXPECT_EQ(out, r.expected) << r.what;
    }
}

TEST(InfluxPoint, AFrameTooShortForTheBlockMakesNoPoint) {
    auto frame = fixtures::telemetry_frame(fixtures::sample_block());
    // One byte less than a whole frame is enough to make the block incomplete.
    frame.pop_back();
    std::string out = "kept\n";
    formats::append_influx_point(out, {}, frame, at_ms(1));
    // The function appends, so what the string held before has to survive, and not even an empty
    // line may be added for a frame it refuses.
    EXPECT_EQ(out, "kept\n");
}

// ---- A described satellite's points

// A decoded frame made by hand: each value a name, its kind and what it holds.
struct made_value {
    // Rows fill these fields by position, so a text has to spell out present, number, flag and
    // seconds before it. Only the field that belongs to the kind matters; the others keep their
    // defaults. A new field goes at the end, or the rows change their meaning.
    const char* name;
    core::value_kind kind;
    bool present = true;
    double number = 0;
    bool flag = false;
    std::int64_t seconds = 0;
    const char* text = "";
};

// Builds what a description's decoder would deliver, without a description. A non-empty error
// marks the frame as unreadable, whatever values are added with it.
core::decoded decoded_of(std::initializer_list<made_value> made, std::string error = {}) {
    core::decoded out;
    out.start("CUBEBEL-1");
    out.error = std::move(error);
    for (const auto& m : made) {
        auto& value = out.add(m.name, {}, m.kind);
        value.present = m.present;
        value.number = m.number;
        value.flag = m.flag;
        value.time = std::chrono::sys_seconds{std::chrono::seconds{m.seconds}};
        // The texts of all values share one string, so each has to be appended after its own add
        // and closed by end_text before the next value comes. Values of other kinds append
        // nothing.
        out.texts += m.text;
        out.end_text(value);
    }
    return out;
}

using kind = core::value_kind;
// The measurement here is the satellite's number in the catalogue and not the one from the
// settings, which these tests leave at its default.
constexpr auto cubebel_head = "43666,satellite=CUBEBEL-1,station=n0call,decoder=cubebel1,source=decoder ";

TEST(InfluxPoint, ADescribedFramesValuesAsFieldsOfTheirKind) {
    const double nan = std::nan("");
    struct row {
        const char* what;
        core::decoded values;
        std::string expected;  // the fields; empty: no point at all
    };
    // Each row's fields stand in the order the values were added. 0.1 + 0.2 needs 17 digits, as 15
    // would give 0.3, which reads back as another number, and 18446744073709551615.0 is already
    // rounded to 2^64 as a double. In the row with "ok" the flag keeps its default, so a present
    // boolean is written as false and not left out. Line protocol needs at least one field, so a
    // frame with none left gives no line.
    const row rows[] = {
        {"each kind",
         decoded_of({{"batt_voltage", kind::number, true, 3.9},
                     {"heater_on", kind::boolean, true, 0, true},
                     {"mode", kind::text, true, 0, false, 0, "nominal"},
                     {"obc_time", kind::time, true, 0, false, 1796725293}}),
         R"(batt_voltage=3.9,heater_on=true,mode="nominal",obc_time=1796725293i)"},
        {"integers are floats too, whole ones without a point",
         decoded_of({{"counter", kind::number, true, 305419896}, {"temp", kind::number, true, -10}}),
         "counter=305419896,temp=-10"},
        {"numbers read back exactly, with more digits where 15 would not",
         decoded_of({{"sum", kind::number, true, 0.1 + 0.2},
                     {"big", kind::number, true, 18446744073709551615.0},
                     {"small", kind::number, true, 1.5e-7}}),
         "sum=0.30000000000000004,big=1.8446744073709552e+19,small=1.5e-07"},
        {"a value the frame does not hold is left out",
         decoded_of(
             {{"batt_voltage", kind::number, true, 3.9}, {"absent", kind::number, false}, {"ok", kind::boolean, true}}),
         "batt_voltage=3.9,ok=false"},
        {"NaN and infinity are no value InfluxDB takes",
         decoded_of(
             {{"a", kind::number, true, nan}, {"b", kind::number, true, HUGE_VAL}, {"c", kind::number, true, 1}}),
         "c=1"},
        {"quotes and backslashes in text escaped, its spaces and commas kept",
         decoded_of({{"msg", kind::text, true, 0, false, 0, R"(say "hi", a\b)"}}), R"(msg="say \"hi\", a\\b")"},
        {"a name with a space, a comma or an equals sign escaped", decoded_of({{"a b,c=d", kind::number, true, 1}}),
         R"(a\ b\,c\=d=1)"},
        {"empty text is a value", decoded_of({{"note", kind::text, true, 0, false, 0, ""}}), R"(note="")"},
        {"a frame its description could not read writes no point",
         decoded_of({{"batt_voltage", kind::number, false}}, "the frame ends at byte 16, before batt_voltage"), ""},
        {"nor does one whose every value is absent",
         decoded_of({{"a", kind::number, false}, {"b", kind::number, true, nan}}), ""},
    };
    formats::influx_settings settings;
    settings.station = "n0call";
    for (const auto& r : rows) {
        std::string out = "kept\n";
        formats::append_influx_point(out, settings, {"43666", "CUBEBEL-1", "cubebel1"}, r.values, at_ms(1796725293560));
        // The inner parentheses are needed: "kept\n" and cubebel_head are both plain character
        // pointers, which cannot be added, so one of the two has to meet a std::string first.
        EXPECT_EQ(out, r.expected.empty() ? "kept\n" : "kept\n" + (cubebel_head + r.expected) + " 1796725293560\n")
            << r.what;
    }
}

TEST(InfluxPoint, ADescriptionsReadingBecomesItsPoint) {
    // A frame read by a description, not made by hand: what the output writes.
    auto loaded = description::load(R"(meta: {id: cubebel1, endian: le, encoding: ASCII}
doc: |
  :field batt_voltage: batt_mv
  :field heater_on: heater
  :field mode: mode
  :field call: call
  :field raw: raw
  :field missing: nothing.here
  :field volts: volts
seq:
  - {id: batt_mv, type: u2}
  - {id: heater, type: b1}
  - {id: pad, type: b7}
  - {id: mode, type: u1, enum: modes}
  - {id: call, type: str, size: 5}
  - {id: raw, size: 2}
instances:
  volts: {value: batt_mv / 1000.0}
enums:
  modes: {1: safe, 2: nominal}
)");
    // Stops the test here when the description does not load, since the next line dereferences the
    // result; the message then says why.
    ASSERT_TRUE(loaded.loaded) << description::describe(loaded);
    description::frame_decoder decoder(*loaded.loaded, "CUBEBEL-1");
    core::decoded values;
    // Eleven bytes, as the seq asks for: 2 + 1 + 1 + 5 + 2. The first two are 0x0F3C in
    // little-endian order, which is 3900, and volts divides that by 1000 to 3.9. The top bit of
    // 0x80 is the heater's, and the other seven are padding.
    decoder.decode(std::vector<std::uint8_t>{0x3C, 0x0F, 0x80, 0x02, 'E', 'U', '1', '0', 'S', 0xAB, 0x0C}, values);
    formats::influx_settings settings;
    settings.station = "n0call";
    std::string out;
    formats::append_influx_point(out, settings, {"43666", "CUBEBEL-1", "cubebel1"}, values, at_ms(1796725293560));
    // An enum's value is written as its number, 2, and not as its label, and raw bytes become a
    // text of lower-case hex digits. The field "missing" points at a path the description does not
    // have and is left out without spoiling the rest.
    EXPECT_EQ(out, std::string(cubebel_head) +
                       R"(batt_voltage=3900,heater_on=true,mode=2,call="EU10S",raw="ab0c",volts=3.9 1796725293560)"
                       "\n");
    // Too short for its seq: no point, and what follows is not touched.
    decoder.decode(std::vector<std::uint8_t>{0x3C}, values);
    // One byte cannot fill the two of batt_mv. The same values object served the good frame
    // before, so its fields must not be written again once the new decoding has set an error.
    ASSERT_FALSE(values.error.empty());
    out.clear();
    formats::append_influx_point(out, settings, {"43666", "CUBEBEL-1", "cubebel1"}, values, at_ms(1));
    EXPECT_EQ(out, "");
}

TEST(InfluxPoint, QX7TsPointIsTheDecodedBlocksWhateverTheScratchHeld) {
    // The scratch a target keeps from frame to frame: a described satellite's values
    // left in it change nothing.
    auto scratch = decoded_of({{"batt_voltage", kind::number, true, 3.9}}, "an old error");
    formats::influx_settings settings;
    settings.station = "n0call";
    std::string out;
    // Both things left in the scratch would show: a kept error would suppress the point, as it
    // does for a described frame, and a kept value would add batt_voltage to the fields.
    formats::append_influx_point(out, settings, fixtures::telemetry_frame(fixtures::sample_block()),
                                 at_ms(1796725293560), scratch);
    EXPECT_EQ(out, std::string("qx7t,satellite=QX7T,station=n0call,decoder=qx7t,source=decoder ") + sample_fields +
                       " 1796725293560\n");
}

TEST(InfluxPoint, ADescriptionsDecoderTagIsItsFileName) {
    // Directories are cut at either kind of slash, whatever the platform, then the extension goes
    // and the rest is put in lower case. ".ksy" keeps its whole name, as nothing would be left of
    // it otherwise.
    const std::pair<const char*, const char*> rows[] = {
        {"cubebel1.ksy", "cubebel1"},
        {"descriptions/CubeBel1.ksy", "cubebel1"},
        {"/etc/decoder/ksy/grifex.ksy", "grifex"},
        {R"(C:\stations\ksy\Lucky7.ksy)", "lucky7"},
        {"no_extension", "no_extension"},
        {".ksy", ".ksy"},
    };
    for (const auto& [path, name] : rows) EXPECT_EQ(formats::influx_decoder_name(path), name) << path;
}

// ---- The URL and the token

TEST(InfluxUrl, WriteEndpointsOfEveryVersionGetMillisecondPrecision) {
    // The result is the URL that requests are sent to. precision=ms is added at the end, except
    // where it is there already, and a path in front of /write, as behind a proxy, is accepted.
    const std::pair<const char*, const char*> good[] = {
        {"http://localhost:8086/write?db=qx7t", "http://localhost:8086/write?db=qx7t&precision=ms"},
        {"https://influx.example.org/write?db=qx7t&rp=year&u=me&p=pw",
         "https://influx.example.org/write?db=qx7t&rp=year&u=me&p=pw&precision=ms"},
        {"http://127.0.0.1:8428/write?db=qx7t&precision=ms", "http://127.0.0.1:8428/write?db=qx7t&precision=ms"},
        {"http://[::1]:8086/api/v2/write?org=club&bucket=qx7t",
         "http://[::1]:8086/api/v2/write?org=club&bucket=qx7t&precision=ms"},
        {"https://eu-central-1-1.aws.cloud2.influxdata.com/api/v2/write?orgID=0a1b&bucket=qx7t",
         "https://eu-central-1-1.aws.cloud2.influxdata.com/api/v2/write?orgID=0a1b&bucket=qx7t&precision=ms"},
        {"http://proxy/influx/write?db=x", "http://proxy/influx/write?db=x&precision=ms"},
    };
    for (const auto& [given, url] : good) {
        std::string out;
        // An empty string means success; the URL itself comes back through the second argument.
        EXPECT_EQ(formats::parse_influx_url(given, out), "") << given;
        EXPECT_EQ(out, url) << given;
    }
    // Parameters have to match by their whole name and hold something: "database=" is not "db=",
    // and an empty "db=" counts as none. Another precision is refused instead of replaced, because
    // the points carry milliseconds.
    const std::pair<const char*, const char*> bad[] = {
        {"localhost:8086/write?db=qx7t", "it is not http:// or https://"},
        {"ftp://localhost/write?db=qx7t", "it is not http:// or https://"},
        {"http://localhost:8086", "no host, or no path"},
        {"http:///write?db=qx7t", "no host, or no path"},
        {"http://localhost:8086/write", "a 1.x write needs db="},
        {"http://localhost:8086/write?db=", "a 1.x write needs db="},
        {"http://localhost:8086/write?database=qx7t", "a 1.x write needs db="},
        {"http://localhost:8086/api/v2/write?org=club", "a 2.x write needs bucket="},
        {"http://localhost:8086/api/v2/write?bucket=qx7t", "a 2.x write needs org="},
        {"http://localhost:8086/query?db=qx7t", "the path is neither /write nor /api/v2/write"},
        {"http://localhost:8086/write?db=qx7t&precision=s", "the points' times are in milliseconds (precision=ms)"},
        {"http://localhost:8086/write?db=qx7t#top", "a fragment (#) has no place in it"},
        {"http://local host/write?db=qx7t", "it holds a space or a character a URL cannot"},
        {"", "it is not http:// or https://"},
    };
    std::string unused;
    // The error quotes the URL it was given, so a password in the query has to be masked there
    // too.
    EXPECT_EQ(formats::parse_influx_url("http://h/query?db=x&u=me&p=s3cr3t", unused).find("s3cr3t"), std::string::npos);
    for (const auto& [given, why] : bad) {
        std::string out = "untouched";
        const auto error = formats::parse_influx_url(given, out);
        // Some messages may go on with advice after a semicolon; only the part before it is
        // compared. Where there is none, find gives npos and substr keeps the whole message. The
        // URLs and reasons in the rows therefore hold no semicolon themselves.
        EXPECT_EQ(error.substr(0, error.find(';')), "Invalid InfluxDB URL \"" + std::string(given) + "\": " + why);
        // On an error the caller's string stays as it was, so a setting that worked before is not
        // lost.
        EXPECT_EQ(out, "untouched") << given;
    }
}

TEST(InfluxUrl, APasswordInTheQueryIsNeverShown) {
    // Only the parameter named exactly "p" is masked, up to the next "&" or the end. "rp=year"
    // ends in the same letters and "precision" starts with one, and both have to stay readable.
    const std::pair<const char*, const char*> rows[] = {
        {"http://h:8086/write?db=qx7t&u=me&p=s3cr3t&precision=ms", "http://h:8086/write?db=qx7t&u=me&p=****&precision=ms"},
        {"http://h:8086/write?p=s3cr3t", "http://h:8086/write?p=****"},
        {"http://h:8086/write?db=qx7t&rp=year&precision=ms", "http://h:8086/write?db=qx7t&rp=year&precision=ms"},
        {"http://h:8086/write", "http://h:8086/write"},
    };
    for (const auto& [url, shown] : rows) EXPECT_EQ(formats::shown_influx_url(url), shown);
}

TEST(InfluxUrl, ATokenMustFitAHeader) {
    // An empty token is valid and means that no token is sent. Line breaks would end the header
    // and begin another, and blanks at either end or a tab are refused as well.
    EXPECT_EQ(formats::check_influx_token(""), "");
    EXPECT_EQ(formats::check_influx_token("aB3-_x==/+"), "");
    EXPECT_NE(formats::check_influx_token("abc\r\nX-Evil: 1"), "");
    EXPECT_NE(formats::check_influx_token(" abc"), "");
    EXPECT_NE(formats::check_influx_token("abc "), "");
    EXPECT_NE(formats::check_influx_token("ab\tc"), "");
}

// ---- The output

class fake_influx {
public:
    // Answers for the coming requests, taken from the front one by one. Tests fill it without the
    // lock, so this has to happen before the first request goes.
    std::deque<http_answer> script;
    std::atomic<bool> held{false};  // while set, a request is not answered yet

    // The returned function keeps a pointer to this object and runs on the sender's thread, so the
    // fake has to outlive the forwarder it is given to.
    outputs::http_poster poster() {
        return [this](const platform::http_request& request, const std::atomic<bool>& cancel) {
            {
                // The request is recorded before the wait below, so a test can see that one is in
                // flight. The lock ends with this block; kept during the wait, it would block
                // requests() for as long as held is set.
                const std::lock_guard lock(mutex_);
                requests_.push_back(request);
            }
            while (held && !cancel) std::this_thread::sleep_for(1ms);
            const std::lock_guard lock(mutex_);
            // With the script used up, each request succeeds: 204 is the status InfluxDB gives to
            // a write it has accepted.
            if (script.empty()) return http_answer{http_failure::none, 204, {}};
            auto answer = script.front();
            script.pop_front();
            return answer;
        };
    }
    // Returns a copy made under the lock, so a test can go through it while the sender's thread
    // adds more.
    std::vector<platform::http_request> requests() {
        const std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    std::mutex mutex_;
    std::vector<platform::http_request> requests_;
};

// The points of every request, each line's time and counter, in the order they went.
struct point_seen {
    // The milliseconds at the end of the line. The counter beside them tells frames apart even
    // when their times were moved.
    std::int64_t time;
    std::string counter;
    bool operator==(const point_seen&) const = default;
};

std::vector<point_seen> points_of(const std::vector<platform::http_request>& requests) {
    std::vector<point_seen> points;
    for (const auto& request : requests) {
        std::string_view body = request.body;
        while (!body.empty()) {
            const auto line = body.substr(0, body.find('\n'));
            // Skips the newline too; the minimum covers a last line without one.
            body.remove_prefix(std::min(body.size(), line.size() + 1));
            // Takes QX7T's lines only: a described satellite's line has no counter field, and its
            // absence is not checked here. The time is read from behind the last space, so spaces
            // inside earlier parts do no harm.
            const auto counter_at = line.find("counter=") + 8;
            points.push_back({std::stoll(std::string(line.substr(line.rfind(' ') + 1))),
                              std::string(line.substr(counter_at, line.find(',', counter_at) - counter_at))});
        }
    }
    return points;
}

// Each point ends in one newline, so the newlines count the points.
std::size_t lines_in(const std::string& body) { return static_cast<std::size_t>(std::count(body.begin(), body.end(), '\n')); }

class influx_output_test : public ::testing::Test {
protected:
    void SetUp() override {
        // The fixtures derived from this one inherit the skip, as none of them has a SetUp of its
        // own.
        if (std::getenv("DECODER_UNDER_QEMU") != nullptr) GTEST_SKIP() << "qemu-user runs no second thread";
    }

    test_support::temp_dir dir;
    test_support::fake_files files;
    fake_influx server;
    // The test's own clock, handed to each call. It moves only where a test moves it, so retry
    // delays of seconds pass without being waited for.
    steady::time_point now{};
    core::lines said;

    outputs::influx_options options() {
        outputs::influx_options o;
        // Written the way parse_influx_url returns it, with the precision in place, because
        // nothing here runs the URL through that function.
        o.settings.url = "http://127.0.0.1:8086/write?db=qx7t&precision=ms";
        o.settings.station = "n0call";
        o.outbox = (dir.path() / "influx.outbox").string();
        o.version = "9.9";
        return o;
    }
    std::unique_ptr<outputs::forwarder> make(outputs::influx_options o) {
        auto made = outputs::make_influx(files, std::move(o), server.poster());
        // The forwarder is started already when a test gets it, so frames can be taken at once.
        made->start(now, said);
        return made;
    }
    void take(outputs::forwarder& influx, std::uint32_t counter, std::optional<core::received_time> at) {
        auto block = fixtures::sample_block();
        // Puts the counter into the block's bytes 36 to 39, lowest byte first: 258 becomes 2, 1,
        // 0, 0. points_of reads it back from the line, which is how tests follow a single frame.
        for (unsigned i = 0; i < 4; ++i) block[36 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
        const auto frame = fixtures::telemetry_frame(block);
        influx.take({frame, at}, now, said);
    }
    // Lets time pass as the main loop does, until nothing waits or is in flight.
    void run_until_done(outputs::forwarder& influx, steady::duration step = 250ms) {
        // Two clocks run here. The real one only bounds the loop, so that a hang ends as a failure
        // after 30 seconds, while now moves on by step each turn to get past retry delays.
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < deadline) {
            influx.retry(now, said);
            if (influx.waiting() == 0 && !influx.in_flight()) return;
            // Gives the sender's thread real time to answer, which moving now cannot do.
            std::this_thread::sleep_for(100us);
            now += step;
        }
        // Leaves this helper only; the calling test goes on, and its own checks will usually fail
        // as well.
        FAIL() << influx.waiting() << " frames still wait";
    }
    std::ptrdiff_t said_count(const std::string& words) {
        // Counts lines that hold the words, not how often they occur in one line.
        return std::count_if(said.begin(), said.end(),
                             [&](const std::string& line) { return line.find(words) != std::string::npos; });
    }
};

TEST_F(influx_output_test, FramesOfOneMillisecondGetTheNextOnesInOrder) {
    auto influx = make(options());
    // Traced: 1 keeps 1000, 2 and 3 move to 1001 and 1002, 4 finds 999 free, and 5 wants 1002,
    // which 3 has, so it moves to 1003. The points go in the order they were taken, not sorted by
    // time.
    take(*influx, 1, at_ms(1000));
    take(*influx, 2, at_ms(1000));
    take(*influx, 3, at_ms(1000));
    take(*influx, 4, at_ms(999));   // a clock stepped back: a millisecond free
    take(*influx, 5, at_ms(1002));  // taken by the ones before
    take(*influx, 6, at_ms(2000));
    run_until_done(*influx);
    // Only frames that share a millisecond are parted: one dated before keeps its time.
    EXPECT_EQ(points_of(server.requests()), (std::vector<point_seen>{
                                                {1000, "1"}, {1001, "2"}, {1002, "3"}, {999, "4"}, {1003, "5"}, {2000, "6"}}));
}

TEST_F(influx_output_test, AReplayWrittenAgainGivesTheSamePoints) {
    // InfluxDB keeps one point per series and time: the second run overwrites the
    // first's points instead of adding to them.
    for (int run = 0; run < 2; ++run) {
        auto o = options();
        o.replay = true;
        // Each run has a new forwarder, which knows nothing of the milliseconds given out before.
        // Were they carried over, the second run would write 5002 and 5003 and double the points.
        auto influx = make(o);
        take(*influx, 1, at_ms(5000));
        take(*influx, 2, at_ms(5000));
        run_until_done(*influx);
        influx->finish(now, said);
    }
    const auto points = points_of(server.requests());
    const std::vector<point_seen> once{{5000, "1"}, {5001, "2"}};
    ASSERT_EQ(points.size(), 4U);
    EXPECT_EQ(std::vector<point_seen>(points.begin(), points.begin() + 2), once);
    EXPECT_EQ(std::vector<point_seen>(points.begin() + 2, points.end()), once);
}

TEST_F(influx_output_test, WaitingFramesGoInBatchesOfAtMostFiveThousand) {
    auto influx = make(options());
    // The first goes alone at once; the others gather behind it.
    for (std::uint32_t n = 0; n < outputs::influx_batch_points + 3; ++n) take(*influx, n, at_ms(1000 + n));
    run_until_done(*influx);
    const auto requests = server.requests();
    std::vector<std::size_t> sizes(requests.size());
    std::transform(requests.begin(), requests.end(), sizes.begin(), [](const auto& r) { return lines_in(r.body); });
    // The three extra frames show every edge: one sent alone, one batch filled to the limit, and
    // the two left over in a last, smaller one.
    EXPECT_EQ(sizes, (std::vector<std::size_t>{1, outputs::influx_batch_points, 2}));
    const auto points = points_of(requests);
    ASSERT_EQ(points.size(), outputs::influx_batch_points + 3);
    // ASSERT instead of EXPECT, so a single lost frame gives one failure and not one for each
    // frame behind it.
    for (std::size_t i = 0; i < points.size(); ++i) ASSERT_EQ(points[i].counter, std::to_string(i)) << i;
}

TEST_F(influx_output_test, RequestsCarryTheTokenOnlyWhenThereIsOne) {
    for (const std::string token : {"", "s3cr3t=="}) {
        auto o = options();
        o.settings.token = token;
        o.settings.ca_file = "ca.pem";
        // Each round gets an outbox of its own, "o0" and "o8" from the tokens' lengths, so the
        // second does not start from the first one's file.
        o.outbox = (dir.path() / ("o" + std::to_string(token.size()))).string();
        auto influx = make(o);
        take(*influx, 1, at_ms(1000));
        run_until_done(*influx);
        influx->finish(now, said);
        // The server is shared by both rounds, so the last request is the one of this round.
        const auto request = server.requests().back();
        EXPECT_EQ(request.url, "http://127.0.0.1:8086/write?db=qx7t&precision=ms");
        EXPECT_EQ(request.content_type, "text/plain; charset=utf-8");
        EXPECT_EQ(request.authorization, token.empty() ? "" : "Token " + token);
        EXPECT_EQ(request.ca_file, "ca.pem");
        EXPECT_EQ(request.user_agent, "decoder/9.9");
    }
}

TEST_F(influx_output_test, APasswordGoesWithTheRequestButNeverToTheConsole) {
    // The failure is needed to bring out the message that names the URL. The script is empty after
    // it, so the next attempt succeeds.
    server.script.push_back({http_failure::connect, 0, "Connection refused"});
    auto o = options();
    o.settings.url = "http://127.0.0.1:8086/write?db=qx7t&u=me&p=s3cr3t&precision=ms";
    auto influx = make(o);
    take(*influx, 1, at_ms(1000));
    run_until_done(*influx, 1s);
    // The request carries the real password while the message shows the masked form; the two have
    // to come from different strings.
    EXPECT_EQ(server.requests().back().url, o.settings.url);
    EXPECT_EQ(said_count("s3cr3t"), 0);
    EXPECT_EQ(said_count("InfluxDB at http://127.0.0.1:8086/write?db=qx7t&u=me&p=****&precision=ms fails"), 1);
}

TEST_F(influx_output_test, WhatWaitsShowsAsInfluxDBsNotAsSharings) {
    server.script.push_back({http_failure::connect, 0, "Connection refused"});
    auto influx = make(options());
    take(*influx, 1, at_ms(1000));
    take(*influx, 2, at_ms(2000));
    formats::health station;
    influx->describe(station);
    const auto* shown = station.forwarder("influx");
    ASSERT_NE(shown, nullptr);
    // No retry has run yet, so the answer to the first frame has not been taken up: it still
    // counts as waiting, together with the one behind it.
    EXPECT_EQ(shown->waiting, 2U);
    EXPECT_FALSE(shown->last_accepted);
    EXPECT_EQ(shown->label, "InfluxDB");
    EXPECT_EQ(station.forwarder("share"), nullptr);
    EXPECT_EQ(station.forwarding.size(), 1U);
    run_until_done(*influx, 1s);
    influx->describe(station);
    EXPECT_EQ(station.forwarding.size(), 1U) << "described again in its own place";
    // The pointer was taken before the second describe. Reading the new state through it works
    // because the entry is updated where it stands, not added anew.
    EXPECT_EQ(shown->waiting, 0U);
    EXPECT_TRUE(shown->last_accepted);
}

TEST_F(influx_output_test, ReplayedFramesWithATimeAreWrittenTheOthersSaidOnce) {
    auto o = options();
    o.replay = true;
    auto influx = make(o);
    take(*influx, 1, std::nullopt);
    take(*influx, 2, at_ms(1000));
    take(*influx, 3, std::nullopt);
    run_until_done(*influx);
    // The frame with a time lies between two without, so being left out must neither stop the ones
    // after it nor shift their times.
    EXPECT_EQ(points_of(server.requests()), (std::vector<point_seen>{{1000, "2"}}));
    EXPECT_EQ(said_count("Frames without a reception time are not written to InfluxDB"), 1);
}

TEST_F(influx_output_test, AnOutageIsSaidOnceAndTheReturnOnceAndNothingIsLost) {
    // Four failures in a row of two kinds, refused connections and then a 503. They count as one
    // outage, so the change of reason brings no second message.
    for (int i = 0; i < 3; ++i) server.script.push_back({http_failure::connect, 0, "Connection refused"});
    server.script.push_back({http_failure::none, 503, {}});
    auto influx = make(options());
    for (std::uint32_t n = 1; n <= 3; ++n) take(*influx, n, at_ms(std::int64_t{1000} * n));
    run_until_done(*influx, 1s);
    EXPECT_EQ(said_count("fails"), 1);
    EXPECT_EQ(said_count("InfluxDB at http://127.0.0.1:8086/write?db=qx7t&precision=ms fails (no connection: "
                         "Connection refused); "),
              1);
    // The count covers all the frames that waited, not just those of the first request to succeed.
    EXPECT_EQ(said_count("InfluxDB at http://127.0.0.1:8086/write?db=qx7t&precision=ms works again: 3 frames sent"), 1);
    EXPECT_EQ(points_of(server.requests()).back(), (point_seen{3000, "3"}));
    std::vector<point_seen> written;
    const auto requests = server.requests();
    // Requests 0 to 3 met the scripted failures. From the fifth on the server accepted, so these
    // hold what was really written: each frame once and in order.
    for (std::size_t i = 4; i < requests.size(); ++i) {
        const auto points = points_of({requests[i]});
        written.insert(written.end(), points.begin(), points.end());
    }
    EXPECT_EQ(written, (std::vector<point_seen>{{1000, "1"}, {2000, "2"}, {3000, "3"}}));
}

// ---- On the journal it shares with the history and the other forwarders, as the
// fan-out builds it: InfluxDB stages each frame, the journal writes it after.

class influx_journal_test : public influx_output_test {
protected:
    std::string journal_path() const { return (dir.path() / "decoder.journal").string(); }
    // Built from files and the path in dir, both members of the base fixture, which exist before
    // this one is initialised.
    std::shared_ptr<outputs::journal> journal = std::make_shared<outputs::journal>(files, journal_path());

    std::unique_ptr<outputs::forwarder> make_on_journal() {
        auto o = options();
        o.journal = journal;
        // The forwarder is made and started before the journal starts, the same order as in the
        // backlog test further down, where the frames found in the file have to reach it.
        auto made = make(std::move(o));
        journal->start(now, said);
        return made;
    }
    void take_one(outputs::forwarder& influx, std::uint32_t counter) {
        take(influx, counter, at_ms(1000 * counter));
        // Has to come after the forwarder's take. The frame passed is empty because the line to
        // write comes from what was staged in the call before.
        journal->take({}, now, said);
    }
    // Runs a fixed number of turns, for tests where frames are meant to stay waiting and
    // run_until_done would only time out. It turns the journal as well, after the forwarder.
    void turns(outputs::forwarder& influx, int count) {
        for (int i = 0; i < count; ++i) {
            now += 250ms;
            influx.retry(now, said);
            journal->retry(now, said);
            std::this_thread::sleep_for(200us);
        }
    }
};

// A frame goes only once its line is on the disk: the journal's disk full, none goes.
TEST_F(influx_journal_test, NoFrameGoesBeforeItsLineIsOnTheDisk) {
    files.open_fails_for[journal_path()] = "No space left on device";
    auto influx = make_on_journal();
    for (std::uint32_t counter = 1; counter <= 3; ++counter) take_one(*influx, counter);
    // Forty turns are ten seconds on the test's clock, time enough for a frame to go out if the
    // missing line did not hold it back.
    turns(*influx, 40);
    EXPECT_TRUE(server.requests().empty());
    files.open_fails_for.clear();
    // From here on only the forwarder's retry is called, not the journal's, and that has to be
    // enough to get the lines written and the frames sent.
    run_until_done(*influx);
    EXPECT_EQ(points_of(server.requests()).size(), 3U);
}

// The next batch goes only once the marks of the last are on the disk: a SIGKILL then
// sends at most the batch in flight twice.
TEST_F(influx_journal_test, TheNextBatchWaitsForTheLastOnesMarksOnTheDisk) {
    auto influx = make_on_journal();
    // Set before the first frame is taken, so that its request is sure to stay unanswered while
    // the others arrive.
    server.held = true;
    take_one(*influx, 1);
    turns(*influx, 1);  // written, and sent alone
    // Waits in real time, up to about two seconds, for the sender's thread to pick the request up.
    for (int i = 0; i < 2000 && server.requests().empty(); ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(server.requests().size(), 1U);
    take_one(*influx, 2);
    take_one(*influx, 3);
    journal->retry(now, said);  // their lines are on the disk
    // Makes sure that the lines of frames 2 and 3 are not what holds them back later; only the
    // marks of frame 1 are then left as a reason.
    ASSERT_TRUE(journal->durable(3));
    // The disk has to fail before the server answers. The other way round, the marks of frame 1
    // could be written and the next batch would rightly go.
    files.open_fails_for[journal_path()] = "No space left on device";
    server.held = false;
    // The answer is taken up at a turn once the sender's thread has it: waited for, as
    // long as a slow machine needs, without moving the clock on.
    for (int i = 0; i < 20000 && influx->in_flight(); ++i) {
        influx->retry(now, said);
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_FALSE(influx->in_flight());
    turns(*influx, 40);
    // The answer to frame 1 has come and its marks cannot be written, so frames 2 and 3 stay
    // through all forty turns.
    EXPECT_EQ(server.requests().size(), 1U);
    EXPECT_FALSE(journal->marks_durable());
    files.open_fails_for.clear();
    run_until_done(*influx);
    // Frames 2 and 3 go together in one request, which makes two in all and shows that frame 1 was
    // not sent again.
    EXPECT_EQ(server.requests().size(), 2U);
    // Read from the file itself: a later start would find nothing left to send to InfluxDB.
    EXPECT_TRUE(formats::journal_lines::read(test_support::read_all(journal_path()), "influx").pending.empty());
}

// ---- Named satellites' frames

using fixtures::ui_frame;

// Every point's line, in the order they went.
std::vector<std::string> lines_of(const std::vector<platform::http_request>& requests) {
    // Keeps whole lines without their newline. Unlike points_of it does not look for a counter, so
    // it suits described satellites too.
    std::vector<std::string> lines;
    for (const auto& request : requests) {
        std::string_view body = request.body;
        while (!body.empty()) {
            const auto line = body.substr(0, body.find('\n'));
            body.remove_prefix(std::min(body.size(), line.size() + 1));
            lines.emplace_back(line);
        }
    }
    return lines;
}

class influx_satellites_test : public influx_output_test {
protected:
    std::shared_ptr<const outputs::satellite_catalogue> catalogue = fixtures::two_satellites();
    // Built from the catalogue above, so it has to stay declared after it: members are initialised
    // in the order of their declaration.
    outputs::satellite_readers readers{*catalogue};

    // As the fan-out hands it on: the station's reading with it.
    void take_described(outputs::forwarder& influx, const fixtures::bytes& frame, std::int64_t ms) {
        const auto owner = catalogue->owner(frame);
        // A frame of no known satellite ends the helper here and is never handed on; the index
        // used below would mean nothing for it.
        ASSERT_EQ(owner.is, core::owner::kind::satellite);
        const core::frame heard{frame, at_ms(ms)};
        influx.take_described({heard, owner.satellite, readers.decode(frame, owner.satellite)}, now, said);
    }
};

TEST_F(influx_satellites_test, EachSatellitesFramesGoUnderItsNoradIdBesideQX7Ts) {
    auto o = options();
    o.satellites = catalogue;
    auto influx = make(o);
    take(*influx, 7, at_ms(1000));
    // The two bytes are the level and the flag: 42 stays 42, and the top bit of 0x80 makes the
    // flag true.
    take_described(*influx, ui_frame("AL1", {42, 0x80}), 2000);
    take_described(*influx, ui_frame("AL1", {}), 3000);  // too short for its description
    take_described(*influx, ui_frame("BE2", {7, 0x00}), 4000);
    take_described(*influx, ui_frame("AL1", {43, 0x00}), 4000);
    run_until_done(*influx);
    const auto lines = lines_of(server.requests());
    // Five frames were taken and four lines are expected, since the one without data has nothing
    // to write. The shift to 4001 on the last line shows that milliseconds are given out across
    // all satellites: the frame at 4000 before it belongs to another series.
    ASSERT_EQ(lines.size(), 4U);
    EXPECT_EQ(lines[0].substr(0, lines[0].find(' ')), "qx7t,satellite=QX7T,station=n0call,decoder=qx7t,source=decoder");
    EXPECT_TRUE(lines[0].ends_with(" 1000")) << lines[0];
    EXPECT_EQ(lines[1], "99801,satellite=ALPHA-1,station=n0call,decoder=level,source=decoder level=42,flag=true 2000");
    EXPECT_EQ(lines[2], "99802,satellite=BETA-2,station=n0call,decoder=level,source=decoder level=7,flag=false 4000");
    // In the same millisecond as the one before: the next, as QX7T's are.
    EXPECT_EQ(lines[3], "99801,satellite=ALPHA-1,station=n0call,decoder=level,source=decoder level=43,flag=false 4001");
}

TEST_F(influx_satellites_test, AFrameItsDescriptionCannotReadNeverWaits) {
    // With the server held, nothing can leave the queue by being sent, so a count of 0 means that
    // the frame was never put there. The readable frame after it shows that the count does rise.
    server.held = true;
    auto o = options();
    o.satellites = catalogue;
    auto influx = make(o);
    take_described(*influx, ui_frame("AL1", {}), 1000);
    EXPECT_EQ(influx->waiting(), 0U);
    take_described(*influx, ui_frame("AL1", {1, 0}), 2000);
    EXPECT_EQ(influx->waiting(), 1U);
    // Released before the wait, or the request would stay unanswered until the deadline.
    server.held = false;
    run_until_done(*influx);
}

TEST_F(influx_satellites_test, WithoutTheSatellitesFileTheirFramesMakeNoPoint) {
    // A journal a run with satellites left, sent by one without: neither the frame of a
    // satellite it does not know nor one of no satellite becomes a QX7T point.
    test_support::temp_dir other;
    auto o = options();
    auto influx = make(o);
    // Goes in through the plain take, without an owner or a reading, so the forwarder has to find
    // out by itself that the frame is not QX7T's.
    influx->take({ui_frame("AL1", {42, 0x80}), at_ms(1000)}, now, said);
    take(*influx, 7, at_ms(2000));
    run_until_done(*influx);
    const auto lines = lines_of(server.requests());
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_TRUE(lines[0].starts_with("qx7t,satellite=QX7T,")) << lines[0];
    // With the file, a frame of none of its satellites makes none either.
    o.satellites = catalogue;
    // The first forwarder still exists, so the second gets an outbox in a directory of its own.
    o.outbox = (other.path() / "influx.outbox").string();
    auto again = make(o);
    again->take({ui_frame("ZZ9", {42, 0x80}), at_ms(3000)}, now, said);
    take(*again, 8, at_ms(4000));
    run_until_done(*again);
    const auto all = lines_of(server.requests());
    // The server has kept the requests of both forwarders: the first line is the one checked
    // above, the second is counter 8's.
    ASSERT_EQ(all.size(), 2U);
    EXPECT_TRUE(all[1].starts_with("qx7t,satellite=QX7T,")) << all[1];
}

// The backlog a run left in the journal is bytes alone: each frame is told apart again
// and a satellite's read once more with its description.
TEST_F(influx_satellites_test, ABacklogFromBeforeGoesUnderEachFramesOwnSeries) {
    const auto journal_path = (dir.path() / "decoder.journal").string();
    std::string lines;
    const std::vector<std::string> names{"influx"};
    std::uint64_t sequence = 0;
    for (const auto& frame : {fixtures::telemetry_frame(fixtures::sample_block()), ui_frame("BE2", {9, 0x80})}) {
        // The braces are evaluated from left to right, so the time uses the sequence after its
        // increment: record 1 is at 1000 ms, record 2 at 2000 ms.
        formats::journal_lines::record record{++sequence, at_ms(1000 * static_cast<std::int64_t>(sequence)), {}};
        formats::append_upper_hex(record.hex, frame);
        // The names say who still has to send the frame; with "influx" among them, both count as
        // its backlog.
        formats::journal_lines::append_frame_line(lines, record, names);
    }
    test_support::write_all(journal_path, lines);
    auto o = options();
    o.satellites = catalogue;
    o.journal = std::make_shared<outputs::journal>(files, journal_path);
    // make gets a copy of the options, so o.journal still points to the shared journal that is
    // started next.
    auto influx = make(o);
    o.journal->start(now, said);
    // Checked right after the journal's start and before any retry: reading the file alone has to
    // queue both frames.
    EXPECT_EQ(influx->waiting(), 2U);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // A loop of its own, because run_until_done does not turn the journal. If the deadline passes,
    // the loop just ends and the count of lines below fails.
    while (influx->waiting() > 0 && std::chrono::steady_clock::now() < deadline) {
        now += 250ms;
        influx->retry(now, said);
        o.journal->retry(now, said);
        std::this_thread::sleep_for(100us);
    }
    const auto all = lines_of(server.requests());
    ASSERT_EQ(all.size(), 2U);
    EXPECT_EQ(all[0],
              std::string("qx7t,satellite=QX7T,station=n0call,decoder=qx7t,source=decoder ") + sample_fields + " 1000");
    EXPECT_EQ(all[1], "99802,satellite=BETA-2,station=n0call,decoder=level,source=decoder level=9,flag=true 2000");
}

}  // namespace
