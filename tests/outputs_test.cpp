/*
 * Drives the outputs with made-up frames and checks the files they leave and the console lines
 * they say. A typical test takes settings from in_folder, builds a fan_out, sends it frames
 * through take, asks next_try when something is due, hands that moment to retry and may end with
 * finish. Steady moments are arguments of most calls, so a test can step through seconds without
 * waiting; finish takes none and goes by the clock the fan_out was built with. Disk faults are set
 * on a fake file layer that the outputs keep using after they are built, so a fault can come and
 * go halfway through a test. What is said is collected in lists of lines, which shows both that a
 * failure is reported and that it is not repeated.
 */
#include "outputs/fan_out.hpp"
#include "outputs/mqtt_options.hpp"
#include "outputs/metrics.hpp"
#include "outputs/page.hpp"
#include "outputs/report.hpp"
#include "outputs/status.hpp"
#include "outputs/retry_schedule.hpp"
#include "core/report.hpp"
#include "formats/history_csv.hpp"
#include "platform/platform.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_files.hpp"
#include "support/files.hpp"
#include "support/fixtures.hpp"
#include "support/forwarding.hpp"
#include "support/page_text.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;
using core::steady;
using test_support::frame_of;
using test_support::names_in;
using test_support::read_all;
using test_support::split;
using test_support::write_all;

// The count is milliseconds since the Unix epoch: at(9'457) is what the page and the status file
// print as 1970-01-01T00:00:09.457Z. Small values therefore lie in 1970, which matters wherever a
// wall clock decides what counts as the last 24 hours.
core::received_time at(std::int64_t milliseconds) {
    return core::received_time(std::chrono::milliseconds(milliseconds));
}

// A wall clock that says what the test sets; waits are real.
class set_clock final : public platform::clock {
public:
    explicit set_clock(core::received_time utc) : utc_(utc) {}
    // Steady time is the real one, so a test with this clock spaces its frames by passing its own
    // steady moments to take. Changing utc_ moves the wall clock alone, as setting a computer's
    // clock does.
    std::chrono::steady_clock::time_point now() override { return steady::now(); }
    core::received_time utc() override { return utc_; }
    void sleep(std::chrono::milliseconds duration) override { platform::system_clock().sleep(duration); }
    // Public so that a test can move the wall clock between two frames while the fan_out goes on
    // using the same object.
    core::received_time utc_;
};

// The sample block with its counter (report line 17) set to n.
fixtures::bytes counted_block(std::uint32_t n) {
    auto block = fixtures::sample_block();
    // The counter takes bytes 36 to 39, lowest byte first: n = 20 gives 20, 0, 0, 0 and n = 300
    // gives 44, 1, 0, 0. The rest of the block stays as in the sample, so two counted blocks
    // differ in this value alone.
    for (unsigned i = 0; i < 4; ++i) block[36 + i] = static_cast<std::uint8_t>(n >> (8 * i));
    return block;
}

// 2026-12-15 06:00 UTC.
const core::received_time morning = at(1'797'314'400'000);
// Midnight at the start of 31 December 9999, far ahead of any clock set in these tests, so a frame
// with this time counts as dated in the future.
const core::received_time year_9999{std::chrono::sys_days{std::chrono::year{9999} / 12 / 31}};

// Each test gets a fresh fixture, hence an empty folder and a file layer without faults. The
// outputs are locals of the tests and are gone before the folder and the file layer they use.
class Outputs : public ::testing::Test {
protected:
    // Names the report and the journal, and the history when one is asked for; the page, the
    // status file, the metrics and the forwarders stay as output_settings has them until a test
    // sets them. The paths lie in the fixture's folder, so a test that loops over cases with a
    // folder of its own must redirect what it wants kept apart.
    outputs::output_settings in_folder(std::string history = {}) {
        outputs::output_settings settings;
        settings.report = (dir_.path() / "tm.tmp").string();
        settings.journal = (dir_.path() / "decoder.journal").string();
        if (!history.empty()) settings.history = (dir_.path() / history).string();
        return settings;
    }
    // The console lines of one frame.
    core::lines take(outputs::fan_out& out, const fixtures::bytes& frame,
                                  std::optional<core::received_time> received = at(1000),
                                  steady::time_point now = steady::now()) {
        // A new list for each frame ties a line to the frame that caused it. Lines from start,
        // retry and finish go to a list the test holds itself, and tests that count over a whole
        // run append these to it.
        core::lines said;
        out.take({frame, received}, now, said);
        return said;
    }
    // Reads the file anew at each call, so it shows what is on disk at that moment and not what a
    // fan_out still holds back.
    std::string report() { return read_all(dir_.path() / "tm.tmp"); }
    // The page's values are the report's, line by line.
    void expect_page_shows_report() {
        // The report ends with a line end, so splitting leaves an empty last piece that the page
        // has no counterpart for; it is taken off before the two are compared. Both files are read
        // from disk, so call this once the page has caught up with the report.
        auto lines = split(report(), std::string(platform::line_end()));
        lines.pop_back();  // after the last line end
        EXPECT_EQ(test_support::page_report_lines(read_all(dir_.path() / "tm.html")), lines);
    }

    test_support::temp_dir dir_;
    // Its fields room, replace_busy, unreadable and create_fails stand for a full disk, a file
    // held open, a file that cannot be read and a file that cannot be created. They take effect on
    // outputs already built, and room.reset() or create_fails.reset() ends the fault.
    test_support::fake_files files_;
};

TEST_F(Outputs, TheReportOfTheBlockAt24WhateverFollowsIt) {
    auto frame = frame_of(fixtures::sample_block());
    // Four bytes after the block must change nothing: the report has to equal that of the bare
    // sample block, so the block is found from the front of the frame and not from its end.
    frame.insert(frame.end(), {0xFF, 0xFF, 0x0D, 0x0A});
    outputs::fan_out out(files_, in_folder());
    EXPECT_TRUE(take(out, frame).empty());
    EXPECT_EQ(report(), fixtures::sample_report(platform::line_end()));
    // The whole folder is listed, so a temporary file left by the write would show up here, as
    // would a journal.
    EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"tm.tmp"});
}

TEST_F(Outputs, AFrameTooShortForTheBlockIsSaidOnceCountedAndChangesNothing) {
    auto frame = frame_of(fixtures::sample_block());
    // frame_of gives 90 bytes, which the other tests show to be enough; one byte less makes the 89
    // that the line names. The limit is therefore tested right at its edge.
    frame.pop_back();
    outputs::fan_out out(files_, in_folder("history.csv"));
    EXPECT_EQ(take(out, frame), core::lines{"A telemetry frame of 89 bytes was too short to hold the block and was "
                                            "dropped (said once)"});
    EXPECT_TRUE(take(out, frame).empty());
    // The history was asked for, yet not even its heading is there: a dropped frame creates no
    // file.
    EXPECT_TRUE(names_in(dir_.path()).empty());
    EXPECT_EQ(out.counts().frames, 2U);
    // Both short frames are counted although the second is not said, so the counter goes on where
    // the console falls silent. They count as frames but not as telemetry.
    EXPECT_EQ(out.counts().short_telemetry, 2U);
    EXPECT_EQ(out.counts().telemetry, 0U);
}

TEST_F(Outputs, EachFrameGoesToTheReportAndARowWithItsTime) {
    outputs::fan_out out(files_, in_folder("history.csv"));
    auto second = fixtures::sample_block();
    // The first two bytes hold the value printed first in the report and in the row. Setting them
    // to zero turns its 3.3 into 0.0, which tells the second frame from the first in both files.
    second[0] = 0;
    second[1] = 0;
    EXPECT_TRUE(take(out, frame_of(fixtures::sample_block()), at(1'797'314'400'123)).empty());
    // Without a reception time the frame still gets its row, with the time field left empty; the
    // row then begins with a comma.
    EXPECT_TRUE(take(out, frame_of(second), std::nullopt).empty());
    const auto lines = split(read_all(dir_.path() / "history.csv"), std::string(platform::line_end()));
    ASSERT_EQ(lines.size(), 4U);  // heading, two rows, nothing after the last line end
    // rfind with position 0 can match at the very start and nowhere else, so comparing it with 0
    // asks whether the line begins with this text. The last three digits of the time given, 123
    // ms, must survive into the row.
    EXPECT_EQ(lines[1].rfind("2026-12-15T06:00:00.123Z,3.3,5.0,4.095,", 0), 0U) << lines[1];
    EXPECT_EQ(lines[2].rfind(",0.0,5.0,4.095,", 0), 0U) << "a frame of unknown time: " << lines[2];
    // The report is replaced by each frame, so it holds the second one, while the history has kept
    // both.
    EXPECT_EQ(report().rfind("0.0 V", 0), 0U);
}

TEST_F(Outputs, AReplayWritesTheNewestReportOnceAtTheEnd) {
    auto settings = in_folder("history.csv");
    settings.replay = true;
    outputs::fan_out out(files_, settings);
    auto newest = fixtures::sample_block();
    newest[0] = 0;
    newest[1] = 0;
    EXPECT_TRUE(take(out, frame_of(fixtures::sample_block())).empty());
    EXPECT_TRUE(take(out, frame_of(newest)).empty());
    // Two frames in and still no report: a replay holds it back until finish. The 0.0 V checked
    // afterwards belongs to the second frame, so the newest is kept and not the first.
    EXPECT_FALSE(fs::exists(dir_.path() / "tm.tmp"));
    core::lines said;
    out.finish(said);
    EXPECT_TRUE(said.empty());
    EXPECT_EQ(report().rfind("0.0 V", 0), 0U);
}

TEST_F(Outputs, WhatCannotBeWrittenIsSaidAndChangesNothingElse) {
    // A folder with something in it stands where the report should go. A file cannot be renamed
    // over it and a plain remove does not clear it, so the write fails on each platform without
    // any fault set in files_.
    fs::create_directories(dir_.path() / "tm.tmp" / "inside");
    outputs::fan_out held_report(files_, in_folder("history.csv"));
    const auto lines = take(held_report, frame_of(fixtures::sample_block()));
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_EQ(lines[0].rfind("Cannot write Report " + (dir_.path() / "tm.tmp").string() + ": ", 0), 0U) << lines[0];
    // Three pieces are the heading, the one row and the empty piece after the last line end: the
    // history got its row although the report failed.
    EXPECT_EQ(split(read_all(dir_.path() / "history.csv"), std::string(platform::line_end())).size(), 3U);
}

// A full disk loses no report for good: the newest is tried again until it lands, also
// when no frame follows, and the failure is said once and once its end.
TEST_F(Outputs, AReportThatCannotBeWrittenIsTriedAgainUntilTheNewestLands) {
    write_all(dir_.path() / "tm.tmp", "old\n");
    test_support::fake_clock clock;
    outputs::fan_out out(files_, in_folder(), clock);
    files_.room = 0;
    const auto start = clock.now();
    core::lines said;
    // Each of the 20 frames comes a second after the last, with a retry half a second behind it.
    // All of them meet a full disk, and together they must say one line. The moments are passed
    // in; the fake clock itself stands still.
    for (std::uint32_t n = 1; n <= 20; ++n) {
        const auto lines = take(out, frame_of(counted_block(n)), at(1000 * n), start + std::chrono::seconds(n));
        said.insert(said.end(), lines.begin(), lines.end());
        out.retry(start + std::chrono::seconds(n) + 500ms, said);
    }
    ASSERT_EQ(said.size(), 1U);
    EXPECT_EQ(said[0].rfind("Cannot write Report " + (dir_.path() / "tm.tmp").string() + " (", 0), 0U) << said[0];
    EXPECT_EQ(report(), "old\n");
    said.clear();

    files_.room.reset();
    // A further try must be due although no frame follows; otherwise the last report before a
    // silence would never reach the disk.
    ASSERT_TRUE(out.next_try());
    const auto freed = start + 30s;
    out.retry(freed, said);
    // The 29 seconds run from the first failure, at start + 1 s with frame 1, to the retry at
    // start + 30 s. Later failures in between do not restart the count.
    EXPECT_EQ(said, core::lines{"Report " + (dir_.path() / "tm.tmp").string() + " written again after 29 seconds"});
    std::string expected;
    // The expected text is built from frame 20: what lands is the newest report, and the 19 before
    // it are passed over.
    core::format_report(core::block(counted_block(20)), platform::line_end(), expected);
    EXPECT_EQ(report(), expected);
    EXPECT_FALSE(out.next_try()) << "nothing more waits";
    EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"tm.tmp"});
}

// A reader that holds the report or the page open (Windows sharing) makes it wait,
// said by its own name; a stop gives both a last chance of a second or two on the
// outputs' clock, and what still waits then is said and leaves nothing behind.
TEST_F(Outputs, HeldFilesWaitAreNamedAndGetALastChanceAtTheStop) {
    write_all(dir_.path() / "tm.tmp", "old\n");
    write_all(dir_.path() / "tm.html", "old\n");
    auto settings = in_folder();
    settings.page = (dir_.path() / "tm.html").string();
    // With this set, putting a finished file in the place of the old one fails as if a reader held
    // the old one open. Writing itself still works, which is why this is a case of its own beside
    // the full disk.
    files_.replace_busy = true;
    test_support::fake_clock clock;
    {
        outputs::fan_out out(files_, settings, clock);
        const auto start = clock.now();
        // A hold is not said at once, since a reader usually lets go soon. The retry is due within
        // 50 ms, and the lines come when the hold has lasted; after 2500 ms they read 2 seconds.
        EXPECT_TRUE(take(out, frame_of(fixtures::sample_block()), at(1000), start).empty());
        EXPECT_EQ(report(), "old\n") << "never written in place";
        ASSERT_TRUE(out.next_try());
        EXPECT_LE(*out.next_try(), start + 50ms);
        core::lines said;
        out.retry(start + 2500ms, said);
        EXPECT_EQ(said.size(), 2U);
        // Each file must be named exactly once, in whatever order; together with the size of 2
        // this leaves no room for another line.
        for (const std::string& name : {"Report " + settings.report, "Status page " + settings.page}) {
            EXPECT_EQ(std::count_if(said.begin(), said.end(),
                                    [&](const std::string& line) {
                                        return line.rfind(name + " held by another program for 2 seconds", 0) == 0;
                                    }),
                      1)
                << name;
        }

        said.clear();
        // The retry above was given its moment as an argument and did not move the clock. finish
        // reads the clock itself, so it is first brought to a moment later than that retry.
        clock.advance(3s);
        const auto stopped = clock.now();
        out.finish(said);
        // Nothing but finish moves the fake clock between the two readings, so the difference is
        // exactly what finish spent on its last tries. It must use the grace up while a file is
        // held, and then give up.
        EXPECT_EQ(clock.now() - stopped, 1500ms) << "kept trying for the grace, and no longer";
        EXPECT_EQ(said, (core::lines{
                            "Report " + settings.report +
                                " still held by another program at the stop; its newest version is lost",
                            "Status page " + settings.page +
                                " still held by another program at the stop; its newest version is lost",
                        }));
    }
    // The block above has closed, so the fan_out is gone. The two old files remain, and the
    // versions written beside them and never put in place have been removed.
    EXPECT_EQ(names_in(dir_.path()), (std::vector<std::string>{"tm.html", "tm.tmp"})) << "nothing left behind";

    // Let go during the last tries: the newest report lands and nothing is said.
    files_.replace_busy = false;
    outputs::fan_out out(files_, in_folder(), clock);
    EXPECT_TRUE(take(out, frame_of(fixtures::sample_block())).empty());
    EXPECT_EQ(report(), fixtures::sample_report(platform::line_end()));
}

// In a burst the page is written at most once a second, yet the newest frame is on it
// within a second; the report and the history get every frame.
TEST_F(Outputs, ThePageFollowsABurstAtMostOnceASecond) {
    auto settings = in_folder("history.csv");
    settings.page = (dir_.path() / "tm.html").string();
    outputs::fan_out out(files_, settings);
    const auto page = dir_.path() / "tm.html";
    const auto start = steady::now();
    auto block = fixtures::sample_block();
    // The frames come from start + 10 ms to start + 500 ms, so all 49 after the first fall within
    // the second that follows the first page.
    for (std::uint8_t n = 1; n <= 50; ++n) {
        block[44] = n;  // report line 19
        EXPECT_TRUE(take(out, frame_of(block), at(1'797'314'400'000 + n * 10), start + n * 10ms).empty());
        if (n == 1) {
            ASSERT_TRUE(fs::exists(page)) << "the first frame is shown at once";
            // With the page removed, any further write during the burst shows up as the file
            // existing again, without comparing contents.
            fs::remove(page);
        }
    }
    EXPECT_FALSE(fs::exists(page)) << "not again within the second";
    // 52 pieces are the heading, 50 rows and the empty piece after the last line end.
    EXPECT_EQ(split(read_all(dir_.path() / "history.csv"), std::string(platform::line_end())).size(), 52U);
    ASSERT_TRUE(out.next_try());
    // The second is counted from the page written for the first frame, at start + 10 ms, and not
    // from the last frame of the burst. Counting from the latest frame would let a steady stream
    // push the page back for good.
    EXPECT_EQ(*out.next_try(), start + 10ms + 1s);
    core::lines said;
    out.retry(*out.next_try(), said);
    EXPECT_TRUE(said.empty());
    ASSERT_TRUE(fs::exists(page));
    EXPECT_NE(read_all(page).find(">50<"), std::string::npos) << "the newest frame";
    EXPECT_FALSE(out.next_try()) << "up to date";
}

TEST_F(Outputs, ThePageStartsFromTheHistorysLastDay) {
    auto settings = in_folder("history.csv");
    // The wall clock stands one hour after the frame, so the row lies within the last day when the
    // second fan_out reads the history.
    set_clock clock(morning + 1h);
    {
        // The first fan_out has no page and is closed before the second is built. The one point on
        // the page can therefore have come from nowhere but the history file.
        outputs::fan_out first(files_, settings, clock);
        EXPECT_TRUE(take(first, frame_of(fixtures::sample_block()), morning).empty());
    }
    settings.page = (dir_.path() / "tm.html").string();
    outputs::fan_out restarted(files_, settings, clock);
    core::lines said;
    restarted.start(steady::now(), said);
    EXPECT_TRUE(said.empty());
    const auto page = read_all(dir_.path() / "tm.html");
    EXPECT_NE(page.find("data-points=\"1\""), std::string::npos) << "the frame before the restart is plotted";
}

// A frame dated 9999 (a KISS time frame gone wrong) and then frames of the right
// time: the page shows what the report shows, each time and after a restart, and
// plots the frames of the right time only.
TEST_F(Outputs, ThePageShowsTheFrameTheReportShowsWhateverItsDate) {
    auto settings = in_folder("history.csv");
    settings.page = (dir_.path() / "tm.html").string();
    set_clock clock(morning);
    const auto start = steady::now();
    // The frame of the year 9999 comes first and the others follow in order up to the clock's own
    // time. A frame stamped exactly at the clock's time still counts as past, which makes three in
    // the last 24 hours and one left out.
    const std::optional<core::received_time> times[] = {year_9999, morning - 2s, morning - 1s, morning};
    {
        outputs::fan_out out(files_, settings, clock);
        for (std::uint32_t n = 0; n < 4; ++n) {
            // Two seconds apart: each frame is on the page at once.
            EXPECT_TRUE(take(out, frame_of(counted_block(n)), times[n], start + n * 2s).empty());
            // Checked after each frame, including the misdated one: a date in the future keeps a
            // frame out of the plots but not out of the values shown.
            expect_page_shows_report();
        }
        const auto page = read_all(dir_.path() / "tm.html");
        EXPECT_NE(page.find("3 frames in the last 24 hours. 1 frame dated in the future was left out."),
                  std::string::npos);
        EXPECT_NE(page.find("data-points=\"3\""), std::string::npos);
    }
    // Without removing it, the checks below could pass on the page written before the restart.
    std::filesystem::remove(dir_.path() / "tm.html");
    clock.utc_ = morning + 1min;
    outputs::fan_out restarted(files_, settings, clock);
    core::lines said;
    restarted.start(steady::now(), said);
    EXPECT_TRUE(said.empty());
    // The restarted page has to take its values from the last row of the history, not from the row
    // with the latest date: that would bring back counter 0 of the year 9999 where the report
    // shows counter 3.
    expect_page_shows_report();
    const auto page = read_all(dir_.path() / "tm.html");
    EXPECT_NE(page.find("3 frames in the last 24 hours. 1 frame dated in the future was left out."), std::string::npos);
}

// A clock that ran five hours ahead and is set right: what it stamped is left out,
// and the plots end at the clock again.
TEST_F(Outputs, AClockSetBackLeavesWhatItStampedAheadOut) {
    auto settings = in_folder();
    settings.page = (dir_.path() / "tm.html").string();
    set_clock clock(morning + 5h);
    outputs::fan_out out(files_, settings, clock);
    const auto start = steady::now();
    EXPECT_TRUE(take(out, frame_of(counted_block(1)), morning + 5h, start).empty());
    EXPECT_TRUE(take(out, frame_of(counted_block(2)), morning + 5h + 1s, start + 2s).empty());
    // The wall clock goes back five hours while the steady moments passed in go on from start + 2
    // s to start + 4 s. The page's pace hangs on the steady ones, so the third frame is on the
    // page at once.
    clock.utc_ = morning;
    EXPECT_TRUE(take(out, frame_of(counted_block(3)), morning, start + 4s).empty());
    expect_page_shows_report();
    const auto page = read_all(dir_.path() / "tm.html");
    // The two frames were stamped at or just after the old clock and are now about five hours
    // ahead. They are judged against the clock as it stands when the page is written, not as it
    // stood when they came in.
    EXPECT_NE(page.find("1 frame in the last 24 hours. 2 frames dated in the future were left out."),
              std::string::npos);
    EXPECT_NE(page.find("data-points=\"1\""), std::string::npos);
}

// A replay of frames of unknown time still ends with a page: their values, no plots.
TEST_F(Outputs, AReplayWithoutTimesWritesAPageWithoutPlots) {
    auto settings = in_folder();
    settings.page = (dir_.path() / "tm.html").string();
    settings.replay = true;
    outputs::fan_out out(files_, settings);
    EXPECT_TRUE(take(out, frame_of(counted_block(1)), std::nullopt).empty());
    EXPECT_TRUE(take(out, frame_of(counted_block(2)), std::nullopt).empty());
    core::lines said;
    out.finish(said);
    EXPECT_TRUE(said.empty());
    expect_page_shows_report();
    const auto page = read_all(dir_.path() / "tm.html");
    EXPECT_NE(page.find("Newest frame: reception time unknown. 0 frames in the last 24 hours."), std::string::npos);
    // With no time there is nothing to place a point at, so the plots are absent altogether rather
    // than drawn empty.
    EXPECT_EQ(page.find("<figure"), std::string::npos);
}

// The status file is due every second and the metrics every 10 s: on a full disk each
// says its failure once, not at every write, and once that it is written again.
TEST_F(Outputs, AFileRewrittenOnItsOwnSaysAFullDiskOnceAndItsEndOnce) {
    struct case_t {
        const char* name;
        // A pointer to a member, so that one loop can fill in the status, the metrics or the page
        // path of the settings and leave the other two unset.
        std::string outputs::output_settings::*file;
        const char* label;
    };
    for (const auto& [name, file, label] : {case_t{"s.json", &outputs::output_settings::status, "Status file"},
                                            case_t{"m.prom", &outputs::output_settings::metrics, "Metrics file"},
                                            case_t{"p.html", &outputs::output_settings::page, "Status page"}}) {
        SCOPED_TRACE(name);
        test_support::temp_dir dir;
        test_support::fake_files files;
        test_support::fake_clock clock;
        auto settings = in_folder();
        // in_folder points into the fixture's folder, which the three cases share; the report is
        // moved to the case's own so that one case does not find another's file.
        settings.report = (dir.path() / "tm.tmp").string();
        settings.*file = (dir.path() / name).string();
        outputs::fan_out out(files, settings, clock);
        core::lines said;
        const auto start = clock.now();
        // Started while there is still room: the file is written once and the failure below comes
        // from a rewrite, not from the first attempt.
        out.start(start, said);
        ASSERT_TRUE(said.empty()) << said.front();
        files.room = 0;
        // 39 s of a full disk, frames coming and the file due all the while.
        for (int second = 1; second <= 39; ++second) {
            clock.advance(1s);
            const auto lines =
                take(out, frame_of(counted_block(static_cast<std::uint32_t>(second))), clock.utc(), clock.now());
            said.insert(said.end(), lines.begin(), lines.end());
            out.retry(clock.now(), said);
        }
        const std::string path = (dir.path() / name).string();
        const std::string failure = "Cannot write " + std::string(label) + " " + path;
        // The report fails on the same full disk and says so in its own line. Counting by label
        // and path picks out the file under test, where the size of the list would not.
        const auto failures =
            std::count_if(said.begin(), said.end(), [&](const std::string& line) { return line.starts_with(failure); });
        EXPECT_EQ(failures, 1) << testing::PrintToString(said);
        said.clear();
        files.room.reset();
        // Thirteen more seconds, longer than the 10 s between two writes of the metrics, so that
        // even the slowest of the three files comes due once after the room is back.
        for (int second = 40; second <= 52; ++second) {
            clock.advance(1s);
            out.retry(clock.now(), said);
        }
        const std::string again = std::string(label) + " " + path + " written again after ";
        EXPECT_EQ(
            std::count_if(said.begin(), said.end(), [&](const std::string& line) { return line.starts_with(again); }),
            1)
            << testing::PrintToString(said);
        EXPECT_TRUE(fs::exists(path));
    }
}

// A page lost is tried again while the decoder runs, but not after the stop's own
// page: the stop ends at once, the failure said once.
TEST_F(Outputs, APageThatCannotBeWrittenIsTriedAgainButHoldsNoStopUp) {
    test_support::fake_clock clock;
    auto settings = in_folder();
    settings.page = (dir_.path() / "tm.html").string();
    outputs::fan_out out(files_, settings, clock);
    core::lines said;
    out.start(clock.now(), said);
    // Room for the frame's report, none for a page.
    files_.room = fixtures::sample_report(platform::line_end()).size() + 100;
    said = take(out, frame_of(fixtures::sample_block()), clock.utc(), clock.now());
    EXPECT_EQ(report(), fixtures::sample_report(platform::line_end()));
    clock.advance(2s);
    out.retry(clock.now(), said);
    ASSERT_TRUE(out.next_try()) << "the lost page is due again";
    const auto stop = clock.now();
    out.finish(said);
    // Unlike a file held by a reader, for which a stop keeps trying for 1500 ms, a page lost to a
    // full disk is not waited for. The time is read from the fake clock, so it measures the waits
    // finish asked for and not how fast the machine is.
    EXPECT_LT(clock.now() - stop, 100ms) << "the stop waited for the page";
    // The list holds what was said by take, retry and finish together; the page fails in more than
    // one of them and may be said in one.
    EXPECT_EQ(std::count_if(said.begin(), said.end(),
                            [](const std::string& line) { return line.starts_with("Cannot write Status page "); }),
              1)
        << testing::PrintToString(said);
}

TEST_F(Outputs, APageThatCannotBeWrittenIsSaidOnceAndHoldsNothingUp) {
    auto settings = in_folder("history.csv");
    settings.page = (dir_.path() / "no-such-folder" / "tm.html").string();
    outputs::fan_out out(files_, settings);
    const auto start = steady::now();
    const auto first = take(out, frame_of(fixtures::sample_block()), at(1000), start);
    ASSERT_EQ(first.size(), 1U);
    EXPECT_EQ(first[0].rfind("Cannot write Status page " + settings.page + " (", 0), 0U) << first[0];
    // Two seconds on, the page is due again and fails again, this time in silence.
    EXPECT_TRUE(take(out, frame_of(fixtures::sample_block()), at(2000), start + 2s).empty()) << "said once";
    EXPECT_EQ(report(), fixtures::sample_report(platform::line_end()));
    // Heading, two rows and the empty last piece make four: both frames have their row although
    // the page failed each time.
    EXPECT_EQ(split(read_all(dir_.path() / "history.csv"), std::string(platform::line_end())).size(), 4U);
}

// The page's folder is tried at start, as the history is: a missing one is said before
// any frame, under the page's own name; a good one gets the page that waits for the
// first frame, and nothing else.
TEST_F(Outputs, APageFolderIsTriedAtStartLeavingNothingBehind) {
    // One case has the folder and one does not. In the second the folder must still be missing
    // afterwards: it is reported and not created.
    for (const bool folder_there : {true, false}) {
        SCOPED_TRACE(folder_there);
        test_support::temp_dir dir;
        auto settings = in_folder();
        settings.page = (dir.path() / "kein ordner" / "tm.html").string();
        if (folder_there) fs::create_directory(dir.path() / "kein ordner");
        outputs::fan_out out(files_, settings);
        core::lines said;
        out.start(steady::now(), said);
        if (folder_there) {
            EXPECT_TRUE(said.empty()) << said.front();
            EXPECT_EQ(names_in(dir.path() / "kein ordner"), std::vector<std::string>{"tm.html"});
        } else {
            ASSERT_EQ(said.size(), 1U);
            // The wording at start differs from that of a page lost later, which begins with
            // Cannot write Status page. Here the file comes first and the line ends by saying when
            // it is tried again.
            EXPECT_EQ(said[0].rfind("Status page " + settings.page + " cannot be written (", 0), 0U) << said[0];
            EXPECT_TRUE(said[0].ends_with("); it is tried again whenever the page is due")) << said[0];
            EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{});
        }
    }
}

// A history the page cannot read is said; the page starts without it, the station goes on.
TEST_F(Outputs, AHistoryThePageCannotReadIsSaidAndThePageStartsEmpty) {
    auto settings = in_folder("history.csv");
    // The history exists with its heading alone, so the line said below comes from the reading set
    // to fail and not from a missing file.
    write_all(settings.history, formats::history_header(platform::line_end()));
    settings.page = (dir_.path() / "tm.html").string();
    files_.unreadable = "Permission denied";
    // One hour after the time that take gives a frame by default, at(1000), so that the frame
    // falls within the last day and is plotted as the one point.
    set_clock clock(at(1000) + 1h);
    outputs::fan_out out(files_, settings, clock);
    core::lines said;
    out.start(steady::now(), said);
    EXPECT_EQ(said, (core::lines{"Cannot read " + settings.history + " for the page's plots: Permission denied"}));
    EXPECT_NE(read_all(settings.page).find("Waiting for the first frame."), std::string::npos);
    // Nothing said means that the row was appended without trouble: a history the page cannot read
    // is still written to.
    EXPECT_TRUE(take(out, frame_of(fixtures::sample_block())).empty());
    EXPECT_NE(read_all(settings.page).find("data-points=\"1\""), std::string::npos);
}

// A page written at start shows the engine's state before any frame, and is written
// again when the engine comes or goes, at most once a second; the first frame goes on
// it at once all the same.
TEST_F(Outputs, ThePageIsWrittenAtStartAndFollowsTheEngineAtItsPace) {
    auto settings = in_folder();
    settings.page = (dir_.path() / "tm.html").string();
    test_support::fake_clock clock;
    outputs::fan_out out(files_, settings, clock);
    // Told before start, so that the page written at start can already name the address it is
    // connecting to.
    out.source(formats::source_kind::kiss, "127.0.0.1:8001");
    const auto page = [&] { return read_all(dir_.path() / "tm.html"); };
    const auto start = clock.now();
    core::lines said;
    out.start(start, said);
    EXPECT_TRUE(said.empty());
    EXPECT_NE(page().find("Waiting for the first frame."), std::string::npos);
    EXPECT_NE(page().find("Connecting to 127.0.0.1:8001"), std::string::npos);
    EXPECT_FALSE(out.next_try()) << "nothing waits";

    out.engine(formats::engine_state::connected, "", start + 200ms, said);
    EXPECT_EQ(page().find("Connected to"), std::string::npos) << "not again within the second";
    ASSERT_TRUE(out.next_try());
    // The page was written at start and the engine connected 200 ms later. The rewrite is due one
    // second after the last page, not one second after the change.
    EXPECT_EQ(*out.next_try(), start + 1s);
    out.retry(start + 1s, said);
    EXPECT_NE(page().find("Connected to 127.0.0.1:8001 since"), std::string::npos);
    EXPECT_FALSE(out.next_try());

    // Lost a while later: at once, a second having passed.
    out.engine(formats::engine_state::unreachable, "connection refused", start + 5s, said);
    EXPECT_NE(page().find("Unreachable at 127.0.0.1:8001 since"), std::string::npos);
    EXPECT_NE(page().find("(connection refused)"), std::string::npos);
    // The page was last written at start + 5 s, so this change has to wait until start + 6 s. The
    // frame that follows at start + 5.3 s does not: it is the first, and it takes the waiting
    // change onto the page with it.
    out.engine(formats::engine_state::connected, "", start + 5200ms, said);
    EXPECT_EQ(page().find("Connected to"), std::string::npos) << "the second is not over";
    // The first frame is not held back by a page that only waited for it.
    EXPECT_TRUE(take(out, frame_of(counted_block(7)), at(1000), start + 5300ms).empty());
    EXPECT_NE(page().find("Connected to 127.0.0.1:8001"), std::string::npos);
    expect_page_shows_report();
    EXPECT_FALSE(out.next_try());
    // The second frame is: a burst costs one page a second.
    EXPECT_TRUE(take(out, frame_of(counted_block(8)), at(2000), start + 5400ms).empty());
    ASSERT_TRUE(out.next_try());
    // 5300 ms for the page of the first frame plus one second gives 6300 ms. From the second frame
    // on, the usual pace holds.
    EXPECT_EQ(*out.next_try(), start + 6300ms);
    EXPECT_TRUE(said.empty());
}

// Frames of other kinds change what the page shows without a word to it: it catches
// up within a minute, not every second.
TEST_F(Outputs, FramesOfOtherKindsReachThePageWithinAMinute) {
    auto settings = in_folder();
    settings.page = (dir_.path() / "tm.html").string();
    test_support::fake_clock clock;
    outputs::fan_out out(files_, settings, clock);
    const auto start = clock.now();
    core::lines said;
    out.start(start, said);
    EXPECT_TRUE(take(out, frame_of(counted_block(1)), at(1000), start).empty());
    auto other = frame_of(counted_block(2));
    // AX.25 sends address characters shifted left by one bit, so 0x82 is 0x41, an A. With another
    // destination the frame still counts as received but is not taken for telemetry.
    other[0] = 0x82;  // another destination: A...
    const std::string before = read_all(dir_.path() / "tm.html");
    EXPECT_TRUE(take(out, other, at(90'000), start + 2s).empty());
    ASSERT_TRUE(out.next_try());
    // The minute runs from the page written at start, not from the other frame at start + 2 s, so
    // a stream of such frames cannot put the rewrite off.
    EXPECT_EQ(*out.next_try(), start + outputs::page::quiet_interval);
    out.retry(start + 30s, said);
    EXPECT_EQ(read_all(dir_.path() / "tm.html"), before) << "not yet";
    out.retry(start + outputs::page::quiet_interval, said);
    const std::string after = read_all(dir_.path() / "tm.html");
    // The two times part here: the last frame is the other one, at 90 s, and the last telemetry
    // stays at 1 s.
    EXPECT_NE(after.find("<dd data-last=\"frame\"><time datetime=\"1970-01-01T00:01:30.000Z\""), std::string::npos);
    EXPECT_NE(after.find("<dd data-last=\"telemetry\"><time datetime=\"1970-01-01T00:00:01.000Z\""),
              std::string::npos);
    EXPECT_FALSE(out.next_try());
    EXPECT_TRUE(said.empty());
}

// A replay's page is written once, at the end, whatever the station says meanwhile.
TEST_F(Outputs, AReplaysPageWaitsForTheEnd) {
    auto settings = in_folder();
    settings.page = (dir_.path() / "tm.html").string();
    settings.replay = true;
    outputs::fan_out out(files_, settings);
    out.source(formats::source_kind::replay, "", {"a.kss", "b.txt"});
    core::lines said;
    out.start(steady::now(), said);
    out.engine(formats::engine_state::connected, "", steady::now(), said);
    EXPECT_FALSE(fs::exists(settings.page));
    EXPECT_TRUE(take(out, frame_of(counted_block(1))).empty());
    EXPECT_FALSE(fs::exists(settings.page));
    out.finish(said);
    EXPECT_TRUE(said.empty());
    EXPECT_NE(read_all(settings.page).find("Replayed from 2 files"), std::string::npos);
}

// What waits to be forwarded, as an output tells the station's state: moved by the
// test. Sharing's unless told which forwarder's.
class waiting_to_forward final : public outputs::output {
public:
    // The name is kept as a view, not copied, so it must outlive the object; the tests pass string
    // literals.
    explicit waiting_to_forward(std::string_view name = "share") : name_(name) {}
    void start(steady::time_point, core::lines&) override {}
    void take(const core::frame&, steady::time_point, core::lines&) override {}
    [[nodiscard]] std::optional<steady::time_point> next_try() const override { return due_; }
    // Clearing due_ makes each answer a single event: once it has been tried, this output asks for
    // no further call until answer_at is used again.
    void retry(steady::time_point, core::lines&) override { due_.reset(); }
    void finish(steady::time_point, core::lines&) override {}
    void abandon(core::lines&) override {}
    void describe(formats::health& station) const override {
        // The counts are copied out when the station is described. A test can change waiting or
        // accepted at any moment, and the change is seen the next time the state is gathered.
        station.forwarder_entry(name_) = fixtures::forwarded(name_, waiting, accepted);
    }
    // The next try moves it, as an answer from the server would.
    void answer_at(steady::time_point at) { due_ = at; }

    std::uint64_t waiting = 0;
    std::optional<core::received_time> accepted;

private:
    std::string_view name_;
    std::optional<steady::time_point> due_;
};

// Cuts out the text from the sharing entry up to its closing tag, so that a count elsewhere on the
// page cannot satisfy a check. A page without the entry gives an empty string, in which the checks
// then find nothing.
std::string sharing_line(const std::string& page) {
    const auto from = page.find("<dd data-sharing>");
    return from == std::string::npos ? std::string() : page.substr(from, page.find("</dd>", from) - from);
}

// The page shows what waits to be shared as the status file does: within a second
// of a change, not at the once-a-minute rewrite.
TEST_F(Outputs, ThePageShowsWhatWaitsToBeSharedWithinASecond) {
    auto settings = in_folder();
    settings.page = (dir_.path() / "tm.html").string();
    settings.status = (dir_.path() / "status.json").string();
    test_support::fake_clock clock;
    outputs::fan_out out(files_, settings, clock);
    auto owned = std::make_unique<waiting_to_forward>();
    // The reference is taken before the pointer is moved away. The fan_out then owns the object,
    // so the reference is good for as long as out lives.
    waiting_to_forward& sharing = *owned;
    out.add(std::move(owned));
    const auto start = clock.now();
    core::lines said;
    out.start(start, said);
    sharing.waiting = 3;
    EXPECT_TRUE(take(out, frame_of(counted_block(1)), at(1000), start).empty());
    ASSERT_TRUE(out.next_try());
    EXPECT_LE(*out.next_try(), start + 1s);
    out.retry(*out.next_try(), said);
    EXPECT_NE(sharing_line(read_all(settings.page)).find("3 frames waiting"), std::string::npos);

    // The server takes all three 8 s later.
    sharing.waiting = 0;
    sharing.accepted = at(9'457);
    // The answer comes 8 s after start and both files must show it by start + 9 s, far sooner than
    // the page's once-a-minute rewrite would.
    sharing.answer_at(start + 8s);
    ASSERT_TRUE(out.next_try());
    out.retry(*out.next_try(), said);
    ASSERT_TRUE(out.next_try());
    EXPECT_LE(*out.next_try(), start + 9s);
    out.retry(*out.next_try(), said);
    const std::string line = sharing_line(read_all(settings.page));
    EXPECT_NE(line.find("0 frames waiting; last accepted <time datetime=\"1970-01-01T00:00:09.457Z\""),
              std::string::npos)
        << line;
    const std::string status = read_all(settings.status);
    EXPECT_NE(status.find("\"waiting\": 0"), std::string::npos) << status;
    EXPECT_NE(status.find("\"last_accepted\": \"1970-01-01T00:00:09.457Z\""), std::string::npos) << status;
    EXPECT_TRUE(said.empty());
}

// An answer to any forwarder is on the page and in the status file within a second,
// MQTT's as sharing's and InfluxDB's.
TEST_F(Outputs, EveryForwardersAnswerReachesThePageAndTheStatusFileWithinASecond) {
    for (const std::string_view name : {"share", "influx", "mqtt"}) {
        SCOPED_TRACE(std::string(name));
        test_support::temp_dir dir;
        auto settings = in_folder();
        settings.page = (dir.path() / "tm.html").string();
        settings.status = (dir.path() / "status.json").string();
        test_support::fake_clock clock;
        outputs::fan_out out(files_, settings, clock);
        auto owned = std::make_unique<waiting_to_forward>(name);
        waiting_to_forward& forwarder = *owned;
        out.add(std::move(owned));
        const auto start = clock.now();
        core::lines said;
        out.start(start, said);
        forwarder.waiting = 3;
        EXPECT_TRUE(take(out, frame_of(counted_block(1)), at(1000), start).empty());
        ASSERT_TRUE(out.next_try());
        out.retry(*out.next_try(), said);
        EXPECT_NE(read_all(settings.status).find("\"waiting\": 3"), std::string::npos) << read_all(settings.status);

        forwarder.waiting = 0;
        forwarder.accepted = at(9'457);
        forwarder.answer_at(start + 8s);
        ASSERT_TRUE(out.next_try());
        // The clock is moved to the very moment handed to retry, so an output that reads the clock
        // itself and one that uses the moment passed in agree on the time.
        clock.advance(*out.next_try() - clock.now());
        out.retry(*out.next_try(), said);
        ASSERT_TRUE(out.next_try());
        EXPECT_LE(*out.next_try(), start + 9s);
        clock.advance(*out.next_try() - clock.now());
        out.retry(*out.next_try(), said);
        const std::string status = read_all(settings.status);
        EXPECT_NE(status.find("\"last_accepted\": \"1970-01-01T00:00:09.457Z\""), std::string::npos) << status;
        EXPECT_NE(
            read_all(settings.page).find("0 frames waiting; last accepted <time datetime=\"1970-01-01T00:00:09.457Z\""),
            std::string::npos);
        EXPECT_TRUE(said.empty()) << testing::PrintToString(said);
    }
}

// The page looks at every forwarder's counts on its own, whoever moved them.
TEST_F(Outputs, ThePageIsDueWithinASecondOfAnyForwardersCountsMoving) {
    for (const std::string_view name : {"share", "influx", "mqtt"}) {
        SCOPED_TRACE(std::string(name));
        test_support::temp_dir dir;
        auto settings = in_folder();
        settings.page = (dir.path() / "tm.html").string();
        test_support::fake_clock clock;
        // The page is built straight on a station without a fan_out, and the test changes that
        // station behind its back. It is declared before the page, so it outlives it.
        formats::health station;
        station.forwarding = {fixtures::forwarded(name, 2)};
        outputs::page page(files_, settings, station, clock);
        const auto start = clock.now();
        core::lines said;
        page.start(start, said);
        EXPECT_FALSE(page.next_try()) << "written at once, nothing due";
        station.forwarding.front().waiting = 0;
        station.forwarding.front().last_accepted = at(9'457);
        // Neither take nor retry was called since the counts moved, so next_try itself must
        // compare the station with what the page last showed. A page that waited to be told would
        // miss a change made by another output.
        ASSERT_TRUE(page.next_try());
        EXPECT_LE(*page.next_try(), start + outputs::page::least_interval);
        EXPECT_TRUE(said.empty()) << testing::PrintToString(said);
    }
}

// At a stop the page and the status file say so, with what sharing's last tries
// changed; nothing then waits for a timer, so the stop takes none of the grace.
TEST_F(Outputs, AStopLeavesThePageAndTheStatusFileSayingSo) {
    auto settings = in_folder();
    settings.page = (dir_.path() / "tm.html").string();
    settings.status = (dir_.path() / "status.json").string();
    test_support::fake_clock clock;
    outputs::fan_out out(files_, settings, clock);
    auto owned = std::make_unique<waiting_to_forward>();
    waiting_to_forward& sharing = *owned;
    out.add(std::move(owned));
    out.source(formats::source_kind::agwpe, "127.0.0.1:8000");
    const auto start = clock.now();
    core::lines said;
    out.start(start, said);
    out.engine(formats::engine_state::unreachable, "Connection refused", start, said);
    sharing.waiting = 2;
    EXPECT_TRUE(take(out, frame_of(counted_block(1)), at(1000), start + 2s).empty());
    // Moved by an answer, the page not yet rewritten for it when the stop comes.
    sharing.waiting = 1;
    sharing.answer_at(start + 2s);
    out.retry(start + 2s, said);

    const auto stopping = clock.now();
    out.finish(said);
    EXPECT_LT(clock.now() - stopping, outputs::last_try_grace) << "the stop waited for the page's timer";
    const std::string page = read_all(settings.page);
    EXPECT_NE(page.find("<dd data-stopped>Decoder stopped at "), std::string::npos) << page;
    // The last state of the engine was unreachable; once stopped, the page says that the decoder
    // has stopped instead of repeating a fault that is no longer current.
    EXPECT_EQ(page.find("Unreachable"), std::string::npos);
    EXPECT_NE(sharing_line(page).find("1 frame waiting"), std::string::npos) << sharing_line(page);
    const std::string status = read_all(settings.status);
    EXPECT_NE(status.find("\"stopped\": \"1970-"), std::string::npos) << status;
    // The comma is part of the text looked for: without it a process id of 123 would also be found
    // in 1234. The same holds for the count of 1 below.
    EXPECT_NE(status.find("\"process_id\": " + std::to_string(platform::process_id()) + ","), std::string::npos)
        << status;
    EXPECT_NE(status.find("\"waiting\": 1,"), std::string::npos) << status;
    EXPECT_TRUE(said.empty());
}

// InfluxDB and MQTT, like SatNOGS, get no frame whose time may be wrong, and the lines
// name every forwarder that holds its frames back.
TEST_F(Outputs, FramesReceivedWhileTheClockIsNotSynchronisedAreNotWrittenToInfluxDB) {
    struct forwarding {
        bool share, influx, mqtt;
        std::string not_sent;
    };
    // Each row switches on a set of forwarders and gives the words the lines must use for it: not
    // for one, neither and nor for two, and a list for three. Each has InfluxDB or MQTT among
    // them, which the lookup of the counts further down relies on.
    for (const auto& c : std::vector<forwarding>{
             {false, true, false, "not written to InfluxDB"},
             {true, true, false, "neither shared nor written to InfluxDB"},
             {false, false, true, "not published to MQTT"},
             {false, true, true, "neither written to InfluxDB nor published to MQTT"},
             {true, true, true, "neither shared, written to InfluxDB nor published to MQTT"},
         }) {
        SCOPED_TRACE(c.not_sent);
        test_support::temp_dir dir;
        auto settings = in_folder();
        if (c.influx) {
            outputs::influx_options influx;
            influx.settings.url = "http://127.0.0.1:1/write?db=qx7t&precision=ms";
            influx.outbox = (dir.path() / "influx.outbox").string();
            settings.influx = influx;
        }
        if (c.mqtt) {
            outputs::mqtt_options mqtt;
            // The call fills in mqtt.url and returns text; an empty one means that the URL was
            // accepted.
            ASSERT_TRUE(formats::parse_mqtt_url("mqtt://127.0.0.1:1", mqtt.url).empty());
            mqtt.url_text = "mqtt://127.0.0.1:1";
            mqtt.topic_prefix = "qx7t/shack";
            mqtt.host_name = mqtt.station = "shack";
            mqtt.outbox = (dir.path() / "mqtt.outbox").string();
            settings.mqtt = mqtt;
        }
        settings.journal = (dir.path() / "decoder.journal").string();
        if (c.share) {
            outputs::share_options share;
            share.settings.dry_run = true;
            share.settings.url = "http://127.0.0.1:1/telemetry/";
            share.outbox = (dir.path() / "share.outbox").string();
            settings.share = share;
        }
        settings.watch_clock = true;
        test_support::fake_clock clock;
        // Set before start, because the line about the clock is said there, before any frame has
        // come.
        clock.set_synchronised(false);
        outputs::fan_out out(files_, settings, clock);
        const auto start = clock.now();
        core::lines said;
        out.start(start, said);
        EXPECT_NE(std::find(said.begin(), said.end(),
                            "The system clock is not synchronised: reception times may be wrong until it is; frames "
                            "received meanwhile are kept in the history but " +
                                c.not_sent),
                  said.end())
            << testing::PrintToString(said);
        for (std::uint32_t n = 1; n <= 2; ++n) take(out, frame_of(counted_block(n)), at(1000 * n), start + std::chrono::seconds(n));
        const auto* forwarded = out.station().forwarder(c.influx ? "influx" : "mqtt");
        ASSERT_NE(forwarded, nullptr);
        // Kept aside and waiting are separate counts: the two frames are not queued for later, or
        // they would go out with their doubtful times once the clock is right.
        EXPECT_EQ(forwarded->kept_aside, 2U);
        EXPECT_EQ(forwarded->waiting, 0U);
        clock.set_synchronised(true);
        said.clear();
        // The last frame came at start + 2 s, so one check interval later a look at the clock must
        // have fallen due. The fake clock has stood at start until now and is moved there in one
        // step.
        const auto check = start + 2s + outputs::fan_out::clock_check_interval;
        clock.advance(check - clock.now());
        out.retry(check, said);
        ASSERT_FALSE(said.empty());
        // The count is of frames, not of frames per forwarder: it says 2 even in the row where
        // three forwarders held them back.
        EXPECT_EQ(said.front(),
                  "The system clock is synchronised; 2 frames received while it was not were kept in the "
                  "history, " +
                      c.not_sent);
        out.finish(said);
    }
}

// While the system clock is not synchronised the frames and their rows are kept, none
// is shared; said once when it is found, once when it is synchronised, with the count.
TEST_F(Outputs, FramesReceivedWhileTheClockIsNotSynchronisedAreKeptNotShared) {
    auto settings = in_folder("history.csv");
    settings.status = (dir_.path() / "status.json").string();
    settings.page = (dir_.path() / "tm.html").string();
    outputs::share_options share;
    share.settings.dry_run = true;
    share.settings.url = "http://127.0.0.1:1/telemetry/";
    share.outbox = (dir_.path() / "share.outbox").string();
    settings.share = share;
    settings.watch_clock = true;
    test_support::fake_clock clock;
    clock.set_synchronised(false);
    outputs::fan_out out(files_, settings, clock);
    const auto start = clock.now();
    core::lines said;
    out.start(start, said);
    const auto unsynchronised = std::count_if(said.begin(), said.end(), [](const std::string& line) {
        return line.starts_with("The system clock is not synchronised: reception times may be wrong");
    });
    EXPECT_EQ(unsynchronised, 1) << testing::PrintToString(said);

    for (std::uint32_t n = 1; n <= 2; ++n) {
        const auto lines = take(out, frame_of(counted_block(n)), at(1000 * n), start + std::chrono::seconds(n));
        EXPECT_TRUE(lines.empty()) << "said once, shared never: " << testing::PrintToString(lines);
    }
    out.retry(start + 3s, said);
    EXPECT_NE(read_all(settings.status).find("\"clock_synchronised\": false"), std::string::npos);
    EXPECT_NE(read_all(settings.status).find("\"kept_aside\": 2"), std::string::npos);
    EXPECT_NE(read_all(settings.page).find("data-clock=\"unsynchronised\""), std::string::npos);

    clock.set_synchronised(true);
    said.clear();
    // A clock not synchronised is looked at again without a frame.
    auto check = start + 3s;
    // Other outputs are due at moments of their own, so the clock's check need not be the next
    // one. The loop follows next_try until something is said; ten rounds bound it should the line
    // never come.
    for (int tries = 0; tries < 10 && said.empty(); ++tries) {
        ASSERT_TRUE(out.next_try());
        check = *out.next_try();
        // A due moment may lie behind the clock, and advancing by a negative time would turn it
        // back, so the clock is moved forward or not at all.
        if (check > clock.now()) clock.advance(check - clock.now());
        out.retry(check, said);
    }
    EXPECT_LE(check, start + 2s + outputs::fan_out::clock_check_interval);
    ASSERT_FALSE(said.empty());
    EXPECT_EQ(said.front(),
              "The system clock is synchronised; 2 frames received while it was not were kept in the history, "
              "not shared");
    said.clear();
    const auto lines = take(out, frame_of(counted_block(3)), at(9000), check + 1s);
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines.front().starts_with("Would share: POST")) << lines.front();
    // Exactly one frame is shared after the clock is right: the third. The two kept aside before
    // it are not sent belatedly.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& line) { return line.starts_with("Would share"); }), 1)
        << testing::PrintToString(lines);
    out.finish(said);
    const auto history = read_all(dir_.path() / "history.csv");
    // Four line ends are the heading and three rows, so the two frames that were not shared are in
    // the history all the same.
    EXPECT_EQ(std::count(history.begin(), history.end(), '\n'), 4) << "every frame has its row:\n" << history;
    EXPECT_NE(read_all(settings.status).find("\"clock_synchronised\": true"), std::string::npos);
    EXPECT_EQ(read_all(settings.page).find("data-clock"), std::string::npos);
}

// Each file replaced on a schedule, its write lost to a disk that takes no file: tried
// again at its own pace, not before, then on that file's pace again; nothing due after
// the stop's write.
TEST_F(Outputs, AFileLostToAFullDiskIsTriedAgainAtItsOwnPace) {
    struct row {
        const char* name;
        // The settings come by reference because the maker fills in the path of its file before
        // building the output. The page, the status file and the metrics also read the station
        // while they live, so the station must outlive what is made.
        std::function<std::unique_ptr<outputs::output>(outputs::output_settings&, const formats::health&)> make;
        steady::duration again;                   // after a lost write
        std::optional<steady::duration> written;  // after one that landed; none: not due
        bool frame;                               // written for a frame; else at start, nothing having changed since
    };
    const row rows[] = {
        {"tm.tmp",
         [this](outputs::output_settings& settings, const formats::health&) {
             return std::make_unique<outputs::report>(files_, settings);
         },
         10ms, std::nullopt, true},
        {"tm.html",
         [this](outputs::output_settings& settings, const formats::health& station) {
             settings.page = (dir_.path() / "tm.html").string();
             return std::make_unique<outputs::page>(files_, settings, station);
         },
         outputs::page::least_interval, std::nullopt, true},
        {"status.json",
         [this](outputs::output_settings& settings, const formats::health& station) {
             settings.status = (dir_.path() / "status.json").string();
             return std::make_unique<outputs::status_file>(files_, settings, station);
         },
         outputs::status_file::least_interval, outputs::status_file::longest_interval, false},
        {"decoder.prom",
         [this](outputs::output_settings& settings, const formats::health& station) {
             settings.metrics = (dir_.path() / "decoder.prom").string();
             return std::make_unique<outputs::metrics_file>(files_, settings, station);
         },
         outputs::metrics_file::interval, outputs::metrics_file::interval, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const auto path = dir_.path() / r.name;
        fs::remove(path);
        formats::health station;
        auto settings = in_folder();
        auto out = r.make(settings, station);
        // The steady clock's zero point serves as start. What is checked are differences from it,
        // so no real time enters.
        const steady::time_point start{};
        core::lines said;
        // Creating a file now fails with this reason, which loses the write before any content is
        // there.
        files_.create_fails = "No space left on device";
        out->start(start, said);
        if (r.frame) out->take({frame_of(fixtures::sample_block()), at(1000)}, start, said);
        ASSERT_TRUE(out->next_try());
        EXPECT_EQ(*out->next_try(), start + r.again);
        files_.create_fails.reset();
        // One millisecond early must do nothing, even though the disk takes files again by now.
        // For the report, tried again after 10 ms, this is the call at 9 ms.
        out->retry(start + r.again - 1ms, said);
        EXPECT_FALSE(fs::exists(path)) << "tried before its time";
        out->retry(start + r.again, said);
        EXPECT_TRUE(fs::exists(path));
        EXPECT_TRUE(std::any_of(said.begin(), said.end(), [&](const std::string& line) {
            return line.find(path.string() + " written again after") != std::string::npos;
        })) << testing::PrintToString(said);
        const auto next = out->next_try();
        // The report and the page have nothing due once they have landed, since they follow frames
        // and changes. The status file and the metrics are due again by time alone; for the
        // metrics that is two intervals after start.
        EXPECT_EQ(next.has_value(), r.written.has_value());
        if (next && r.written) {
            EXPECT_EQ(*next, start + r.again + *r.written);
        }
        fs::remove(path);
        out->finish(start + r.again + 1ms, said);
        // A due moment left after finish would have a caller wait for, or retry, a file that has
        // already had its last write.
        EXPECT_FALSE(out->next_try()) << "due after the stop";
    }
}

}  // namespace
