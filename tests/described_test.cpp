// The satellites the satellites file names: whose each frame is, its reading with the
// satellite's description, the station's counts, and the frame handed to every output.

#include "app/satellites.hpp"
#include "outputs/fan_out.hpp"
#include "outputs/satellites.hpp"
#include "outputs/station.hpp"
#include "support/files.hpp"
#include "support/fixtures.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using core::steady;

// Two bytes after a UI frame's 16-byte header: a level, and a flag in the top bit.
constexpr const char* tiny_ksy = R"(meta:
  id: tiny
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
      - id: magic
        contents: [0x54]
      - id: level
        type: u1
      - id: flag
        type: b1
)";

// Builds a satellite from the tiny description. Both test satellites share the description and the
// norad number, so only the callsign, taken as a source address prefix, tells their frames apart.
outputs::described_satellite tiny(const std::string& name, const std::string& callsign) {
    auto loaded = description::load(tiny_ksy);
    // EXPECT and not ASSERT, because ASSERT returns without a value and so cannot be used in a
    // function that returns one.
    EXPECT_TRUE(loaded.loaded) << loaded.error;
    outputs::described_satellite out;
    out.settings.name = name;
    out.settings.norad = 99000;
    out.settings.addresses.sources.push_back(*core::parse_address_prefix(callsign));
    out.description = std::make_shared<const description::ksy>(std::move(*loaded.loaded));
    return out;
}

// The order matters: ALPHA-1 is satellite 0 and BETA-2 satellite 1, and the tests use these
// positions as indexes.
std::shared_ptr<const outputs::satellite_catalogue> two_satellites() {
    std::vector<outputs::described_satellite> both;
    both.push_back(tiny("ALPHA-1", "AL1"));
    both.push_back(tiny("BETA-2", "BE2"));
    return std::make_shared<const outputs::satellite_catalogue>(std::move(both));
}

// After the header come the magic byte, level 42 and a flag byte whose top bit is set, so the flag
// reads true.
const fixtures::bytes alpha = fixtures::ui_frame("CQ", "AL1", {0x54, 42, 0x80});
// The first body byte is not the 0x54 the description demands, so reading fails there, before the
// level. The source is still AL1, so the frame still belongs to ALPHA-1.
const fixtures::bytes alpha_unreadable = fixtures::ui_frame("CQ", "AL1", {0x00, 42, 0x80});
const fixtures::bytes beta = fixtures::ui_frame("CQ", "BE2", {0x54, 7, 0x00});
// The body would read well with the tiny description, but no satellite has ZZ9 as a source.
const fixtures::bytes nobody = fixtures::ui_frame("CQ", "ZZ9", {0x54, 7, 0x00});

// Goes the way a frame does: the catalogue finds the owner from the frame, and the owner's index
// then chooses the description it is decoded with.
TEST(SatelliteCatalogue, ReadsEachFrameWithItsOwnersDescription) {
    const auto catalogue = two_satellites();
    outputs::satellite_readers readers(*catalogue);
    const auto whose = catalogue->owner(beta);
    ASSERT_EQ(whose.is, core::owner::kind::satellite);
    ASSERT_EQ(whose.satellite, 1U);
    const auto& values = readers.decode(beta, whose.satellite);
    EXPECT_EQ(values.satellite, "BETA-2");
    EXPECT_TRUE(values.error.empty());
    ASSERT_EQ(values.values.size(), 2U);
    EXPECT_EQ(values.values[0].name, "level");
    EXPECT_EQ(values.values[0].number, 7);
    EXPECT_EQ(values.values[1].kind, core::value_kind::boolean);
    EXPECT_FALSE(values.values[1].flag);
    EXPECT_EQ(catalogue->owner(nobody).is, core::owner::kind::nobody);
    // A QX7T frame has an owner kind of its own, though the catalogue lists only the two
    // satellites.
    const auto qx7t = test_support::frame_of(fixtures::sample_block());
    EXPECT_EQ(catalogue->owner(qx7t).is, core::owner::kind::qx7t);
    const auto& unreadable = readers.decode(alpha_unreadable, 0);
    EXPECT_FALSE(unreadable.error.empty());
    // A failed read still lists the description's fields, all marked absent, so code that walks
    // the values need not treat this case apart.
    for (const auto& value : unreadable.values) EXPECT_FALSE(value.present) << value.name;
}

// Sends six frames through one station: a satellite's frame is taken as its own even when
// unreadable, and the reason is said only the first time.
TEST(SatelliteStation, CountsEachSatellitesFramesAndSaysAnUnreadableOneOncePerSatellite) {
    // The second argument is false here, and readable frames add no line; the limits test below
    // passes true and gets a line for every frame.
    outputs::station station(nullptr, false, true, two_satellites());
    const struct {
        const fixtures::bytes* frame;
        outputs::taken expected;
    } frames[] = {
        {&alpha, outputs::taken::satellite},
        {&alpha_unreadable, outputs::taken::satellite},
        {&alpha_unreadable, outputs::taken::satellite},
        {&beta, outputs::taken::satellite},
        {&nobody, outputs::taken::other},
    };
    core::lines said;
    for (const auto& c : frames) {
        EXPECT_EQ(station.take({*c.frame, core::received_time(std::chrono::milliseconds(5000))}, said), c.expected);
    }
    const auto qx7t = test_support::frame_of(fixtures::sample_block());
    EXPECT_EQ(station.take({qx7t, std::nullopt}, said), outputs::taken::telemetry);
    // Six frames leave one line: the second unreadable frame of ALPHA-1 is counted but not said
    // again.
    ASSERT_EQ(said.size(), 1U);
    EXPECT_EQ(said[0],
              "A frame of ALPHA-1 could not be read with its description (magic: not the contents the description "
              "gives): it is kept in ALPHA-1's history with the reason (said once for ALPHA-1)");
    const auto& state = station.state();
    ASSERT_EQ(state.satellites.size(), 2U);
    EXPECT_EQ(state.satellites[0].name, "ALPHA-1");
    // Unreadable frames are part of the total: one readable and two unreadable make 3.
    EXPECT_EQ(state.satellites[0].frames, 3U);
    EXPECT_EQ(state.satellites[0].unreadable, 2U);
    EXPECT_EQ(state.satellites[1].frames, 1U);
    EXPECT_EQ(state.satellites[1].unreadable, 0U);
    EXPECT_EQ(state.telemetry_frames, 1U);
    // Described frames are the 3 of ALPHA-1 and the 1 of BETA-2. The total of 6 adds the frame
    // nobody owns and the QX7T one.
    EXPECT_EQ(station.counts().described, 4U);
    EXPECT_EQ(station.counts().frames, 6U);
}

// Without a catalogue the very frame that is ALPHA-1's in the test above counts as other, and the
// state lists no satellites.
TEST(SatelliteStation, WithoutSatellitesTheirFramesAreNobodys) {
    outputs::station station(nullptr, false, true);
    core::lines said;
    EXPECT_EQ(station.take({alpha, std::nullopt}, said), outputs::taken::other);
    EXPECT_TRUE(station.state().satellites.empty());
}

// ALPHA-1 with the operator's limits on its level and the normal state of its flag.
std::shared_ptr<const outputs::satellite_catalogue> alpha_with_limits() {
    auto limited = tiny("ALPHA-1", "AL1");
    formats::satellite_field level;
    level.key = "level";
    level.name = "Level";
    level.unit = "%";
    // Between the two bounds a value is only a warning: 42 is over 40 but not over 50, while 55 is
    // an alarm.
    level.bounds.warn_high = 40;
    level.bounds.alarm_high = 50;
    formats::satellite_field flag;
    flag.key = "flag";
    // A flag has no bounds but a normal state, so true is an alarm here. It is given no name, and
    // the messages show its key instead.
    flag.normal = false;
    limited.settings.fields = {level, flag};
    std::vector<outputs::described_satellite> one;
    one.push_back(std::move(limited));
    return std::make_shared<const outputs::satellite_catalogue>(std::move(one));
}

// The cases are one story told to a single station, so their order matters. Level 42 only warns;
// 55 with the flag set raises two alarms; an unreadable frame changes neither; level 7 with the
// flag clear ends both.
TEST(SatelliteStation, SaysAlarmCrossingsAndTheVerboseLineUnderTheOperatorsLimits) {
    outputs::station station(nullptr, true, true, alpha_with_limits());
    const struct {
        fixtures::bytes frame;
        std::vector<std::string> said;
        std::size_t out_of_normal;
    } cases[] = {
        {fixtures::ui_frame("CQ", "AL1", {0x54, 42, 0x00}), {"ALPHA-1 1970-01-01T00:00:05.000Z; warning Level 42 % (level)"}, 1},
        {fixtures::ui_frame("CQ", "AL1", {0x54, 55, 0x80}),
         {"ALPHA-1 1970-01-01T00:00:05.000Z; alarm Level 55 % (level); alarm flag true",
          "Alarm: ALPHA-1 Level 55 % (level)", "Alarm: ALPHA-1 flag true"},
         2},
        // Unreadable: the alarms stand, the values out of normal are the last frame's.
        {fixtures::ui_frame("CQ", "AL1", {0x00, 7, 0x00}),
         {"ALPHA-1 1970-01-01T00:00:05.000Z, unreadable: magic: not the contents the description gives",
          "A frame of ALPHA-1 could not be read with its description (magic: not the contents the description "
          "gives): it is kept in ALPHA-1's history with the reason (said once for ALPHA-1)"},
         2},
        {fixtures::ui_frame("CQ", "AL1", {0x54, 7, 0x00}),
         {"ALPHA-1 1970-01-01T00:00:05.000Z", "Alarm over: ALPHA-1 Level 7 % (level)", "Alarm over: ALPHA-1 flag false"},
         0},
    };
    for (const auto& c : cases) {
        // A new list for each frame, so the comparison covers exactly the lines this frame caused,
        // in their order.
        core::lines said;
        station.take({c.frame, core::received_time(std::chrono::milliseconds(5000))}, said);
        EXPECT_EQ(said, c.said);
        // A warning counts as out of normal as well as an alarm, so the count is 1 after the first
        // frame although no alarm was said.
        EXPECT_EQ(station.state().satellites[0].out_of_normal.size(), c.out_of_normal) << c.said.front();
    }
}

// What an output is handed of the described satellites' frames.
class described_log final : public outputs::output {
public:
    // Holds copies of the names and numbers, because the test looks at them long after the call
    // that handed the frame over has returned.
    struct heard {
        std::size_t satellite;
        std::string name;
        std::string error;
        double level;
        bool untrusted;
    };
    // The log belongs to the test: the output itself is given away to the fan-out, so this
    // reference is how the test sees what it heard.
    explicit described_log(std::vector<heard>& log) : log_(log) {}
    void start(steady::time_point, core::lines&) override {}
    void take(const core::frame&, steady::time_point, core::lines&) override { ++telemetry_; }
    void take_described(const outputs::described_frame& frame, steady::time_point, core::lines&) override {
        // The level is the first value since the description names it first. front() needs at
        // least one value, which an unreadable frame has too, marked absent.
        log_.push_back({frame.satellite, std::string(frame.values.satellite), frame.values.error,
                        frame.values.values.front().number, frame.frame.time_untrusted});
    }
    [[nodiscard]] std::optional<steady::time_point> next_try() const override { return std::nullopt; }
    void retry(steady::time_point, core::lines&) override {}
    void finish(steady::time_point, core::lines&) override {}
    void abandon(core::lines&) override {}

private:
    std::vector<heard>& log_;
    int telemetry_ = 0;
};

// Four frames go in and three come out to the added output, in the order they arrived; the one
// without an owner is left out.
TEST(SatelliteFanOut, HandsEveryNamedSatellitesFrameToEveryOutput) {
    test_support::temp_dir dir;
    outputs::output_settings settings;
    settings.report = (dir.path() / "tm.tmp").string();
    settings.satellites = two_satellites();
    platform::file_system& files = platform::system_files();
    outputs::fan_out out(files, settings);
    std::vector<described_log::heard> log;
    // Added before start, next to the outputs the settings ask for.
    out.add(std::make_unique<described_log>(log));
    core::lines said;
    out.start(steady::now(), said);
    for (const auto* frame : {&beta, &nobody, &alpha_unreadable, &alpha}) {
        out.take({*frame, core::received_time(std::chrono::milliseconds(1))}, steady::now(), said);
    }
    out.finish(said);
    ASSERT_EQ(log.size(), 3U);
    EXPECT_EQ(log[0].satellite, 1U);
    EXPECT_EQ(log[0].name, "BETA-2");
    EXPECT_EQ(log[0].level, 7);
    EXPECT_EQ(log[1].satellite, 0U);
    // The unreadable frame is handed on as well, with its reason, so an output has to look at the
    // error before it uses the values.
    EXPECT_FALSE(log[1].error.empty());
    EXPECT_EQ(log[2].level, 42);
    EXPECT_TRUE(log[2].error.empty());
    // The fan-out's own station counted both ALPHA-1 frames, the readable and the unreadable one.
    EXPECT_EQ(out.station().satellites[0].frames, 2U);
    // No report was written: no QX7T frame came.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "tm.tmp"));
}

// The satellites file read from a folder: each description loaded beside it, every
// mistake a line naming the file.
TEST(SatellitesFile, LoadsEachDescriptionOrNamesWhatIsWrong) {
    test_support::temp_dir dir;
    const auto at = [&dir](const char* name) { return (dir.path() / name).string(); };
    test_support::write_all(dir.path() / "tiny.ksy", tiny_ksy);
    test_support::write_all(dir.path() / "broken.ksy", "meta:\n  id: broken\nseq:\n  - id: a\n    type: nothing\n");
    const auto entry = [](const char* name, const char* description, const char* extra = "") {
        return std::string("[[satellite]]\nname = \"") + name + "\"\nnorad = 99001\ndescription = \"" + description +
               "\"\ncallsigns = [\"" + name + "\"]\n" + extra;
    };
    const struct {
        const char* what;
        std::string text;
        // With this empty, the satellite's history goes beside the satellites file; otherwise it
        // goes into the folder of this path. A history in the entry itself wins over both and is
        // taken from the satellites file's folder.
        std::string history;  // --history
        std::string error;    // empty: loaded
    } cases[] = {
        {"loaded", entry("AB1", "tiny.ksy") + entry("CD2", "tiny.ksy"), "", ""},
        {"beside --history", entry("AB1", "tiny.ksy"), at("sub/qx7t.csv"), ""},
        {"its own history", entry("AB1", "tiny.ksy", "history = \"mine.csv\"\n"), at("sub/qx7t.csv"), ""},
        {"no description", entry("AB1", "tiny.ksy") + entry("CD2", "missing.ksy"), "",
         "line 6: CD2's description \"" + at("missing.ksy") + "\" cannot be read"},
        {"unusable description", entry("AB1", "broken.ksy"), "",
         "line 1: AB1's description \"" + at("broken.ksy") + "\" cannot be used: line 5: unknown type \"nothing\""},
        {"no number",
         "[[satellite]]\nname = \"AB1\"\nnorad = \"x\"\ndescription = \"tiny.ksy\"\ncallsigns = [\"AB1\"]\n", "",
         ", line 3: "},
    };
    for (const auto& c : cases) {
        // The same file is overwritten for each case, while the two descriptions beside it stay.
        test_support::write_all(dir.path() / "satellites.toml", c.text);
        std::string error;
        core::lines notes;
        const auto loaded =
            app::read_satellites(platform::system_files(), at("satellites.toml"), c.history, error, notes);
        if (c.error.empty()) {
            ASSERT_TRUE(loaded) << c.what << ": " << error;
            const auto& first = loaded->satellites().front().settings;
            // The expected path is chosen by the case's title, so renaming a case in the table
            // means changing it here too.
            const std::string expected = std::string(c.what) == "beside --history"  ? at("sub/AB1.csv")
                                         : std::string(c.what) == "its own history" ? at("mine.csv")
                                                                                    : at("AB1.csv");
            // Compared as paths, not strings, so a different but equal separator does not matter
            // on Windows.
            EXPECT_EQ(std::filesystem::path(first.history), std::filesystem::path(expected)) << c.what;
            EXPECT_EQ(loaded->satellites().front().description->field_names().size(), 2U) << c.what;
        } else {
            EXPECT_FALSE(loaded) << c.what;
            // rfind with position 0 can only match at the very start, so the message has to open
            // with the file's name.
            EXPECT_EQ(error.rfind("Satellites file \"" + at("satellites.toml") + "\"", 0), 0U) << error;
            EXPECT_NE(error.find(c.error), std::string::npos) << c.what << ": " << error;
        }
    }
}

}  // namespace
