// A named satellite's history: its heading and rows from the description's values,
// the rows read back for a replay, the file kept as QX7T's history is (a full disk,
// the journal, an abrupt end) and a history begun under another heading refused.

#include "app/satellites.hpp"
#include "formats/history_csv.hpp"
#include "formats/journal_lines.hpp"
#include "formats/recording.hpp"
#include "outputs/fan_out.hpp"
#include "outputs/history.hpp"
#include "outputs/journal.hpp"
#include "support/fake_files.hpp"
#include "support/files.hpp"
#include "support/fixtures.hpp"
#include "support/noted_satellite.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::steady;
using test_support::noted_frame;

// A plain count of milliseconds keeps the expected times exact. Counted from the Unix epoch,
// 1'797'314'400'000 is 2026-12-15T06:00:00.000Z, the moment the literal rows further down spell
// out.
core::received_time at(std::int64_t milliseconds) {
    return core::received_time(std::chrono::milliseconds(milliseconds));
}

// The expected hex comes from the same `append_hex` on an empty string, so the row checks don't
// depend on the letter case it writes.
std::string hex_of(const fixtures::bytes& frame) {
    std::string text;
    formats::append_hex(frame, text);
    return text;
}

// Made for NT1, so it still belongs to the first satellite, but its contents start with 0x00 and
// decoding refuses them at the magic. Its row therefore has empty values and a filled read error.
const fixtures::bytes unreadable_frame = test_support::ui_frame("NT1", {0x00, 1, 2});

// Frames of NOTED-1 with their rows, as a spreadsheet reads them.
struct row_case {
    const char* what;
    fixtures::bytes frame;
    std::optional<core::received_time> received;
    // Covers the three fields and the read error, without the comma on either side.
    // "42,true,hello," ends in a comma because the read error after the note is empty; ",,,magic:
    // ..." is three empty fields and then the reason.
    std::string cells;  // between the time and the frame
    // Can differ from the note put into the frame, because line ends and tabs are replaced when
    // the row is written and don't come back.
    std::string note;   // the note read back
};

// Between them the cases cover quoting, replacement, a missing time and a failed decode. In
// "x\ny\r\tz" each of the three control characters becomes one space, giving "x y  z", so a row
// stays on one line. `at(0)` is a real time and must not be mistaken for the missing one, which
// leaves the first cell empty.
std::vector<row_case> row_cases() {
    return {
        {"plain", noted_frame("NT1", 42, true, "hello"), at(1'797'314'400'000), "42,true,hello,", "hello"},
        {"comma and quotes", noted_frame("NT1", 0, false, "a, \"b\""), at(1'797'314'400'001),
         "0,false,\"a, \"\"b\"\"\",", "a, \"b\""},
        {"line ends and a tab", noted_frame("NT1", 255, false, "x\ny\r\tz"), at(0), "255,false,x y  z,", "x y  z"},
        {"empty note, no time", noted_frame("NT1", 7, true, ""), std::nullopt, "7,true,,", ""},
        {"unreadable", unreadable_frame, at(1'797'314'400'000), ",,,magic: not the contents the description gives", ""},
    };
}

class DescribedHistoryCsv : public ::testing::Test {
protected:
    // Must stay declared before `readers`: members are initialised in order of declaration, and
    // `readers` is built from `*catalogue`.
    std::shared_ptr<const outputs::satellite_catalogue> catalogue = test_support::noted_satellites();
    outputs::satellite_readers readers{*catalogue};
};

TEST_F(DescribedHistoryCsv, TheHeadingNamesEveryFieldAndTheRowsHoldTheirValues) {
    EXPECT_EQ(formats::described_history_header(readers.names(0), "\r\n"),
              "received (UTC),level,flag,note,read error,frame (hex)\r\n");
    for (const auto& c : row_cases()) {
        SCOPED_TRACE(c.what);
        // Starting with text already in the string shows that the row is appended to it and does
        // not replace it.
        std::string row = "kept,";
        formats::append_described_row(readers.decode(c.frame, 0), c.frame, c.received, "\n", row);
        std::string time;
        if (c.received) core::append_iso_time(time, *c.received);
        // For the plain case this is "kept,", the time, ",42,true,hello,,", the hex and "\n". With
        // no time the first cell is empty but its comma stays, so the columns keep their places.
        EXPECT_EQ(row, "kept," + time + "," + c.cells + "," + hex_of(c.frame) + "\n");
    }
    // A name that needs quoting gets it: every heading reads back as its columns.
    const std::vector<std::string> odd{"a,b", "say \"hi\""};
    const auto heading = formats::described_history_header(odd, "");
    EXPECT_EQ(heading, "received (UTC),\"a,b\",\"say \"\"hi\"\"\",read error,frame (hex)");
    // Five is the time, the two names, the read error and the frame. Splitting at each comma would
    // give six, as "a,b" holds one inside its quotes.
    EXPECT_EQ(formats::described_history_columns(heading), 5U);
}

TEST_F(DescribedHistoryCsv, EveryRowReadsBackAsWritten) {
    for (const auto& c : row_cases()) {
        SCOPED_TRACE(c.what);
        std::string row;
        const auto& values = readers.decode(c.frame, 0);
        formats::append_described_row(values, c.frame, c.received, "", row);
        formats::described_row read;
        // Six columns: the time, level, flag, note, the read error and the frame. The row has no
        // line end here, as the parser is given a single line without one.
        ASSERT_EQ(formats::parse_described_row(row, 6, read), formats::row_fault::none) << row;
        EXPECT_EQ(read.received, c.received);
        EXPECT_EQ(read.frame, c.frame);
        // Asserted, not just expected, because the next check indexes the cells. The time counts
        // as cell 0, which puts the note at 3.
        ASSERT_EQ(read.cells.size(), 6U);
        // `cell_text` has to undo the quoting: the written cell "a, ""b""" with its outer quotes
        // comes back as a, "b".
        EXPECT_EQ(formats::cell_text(read.cells[3]), c.note);
        EXPECT_EQ(formats::cell_text(read.error), values.error);
    }
}

TEST(DescribedHistoryRows, BrokenRowsAreToldApart) {
    // The first two lines set what is accepted: a quoted comma, an empty time and lower-case hex.
    // The column faults are, in order, an unquoted comma that makes seven cells, a missing cell
    // that makes five, a quote left open and text after a closing quote. An empty line also counts
    // as a column fault and not as a missing frame.
    const struct {
        const char* line;
        formats::row_fault fault;
    } cases[] = {
        {"2026-12-15T06:00:00.000Z,1,true,\"a,b\",,A2B0", formats::row_fault::none},
        {",1,true,,,a2b0", formats::row_fault::none},
        {"2026-12-15T06:00:00.000Z,1,true,a,b,,A2B0", formats::row_fault::columns},
        {"2026-12-15T06:00:00.000Z,1,true,,A2B0", formats::row_fault::columns},
        {"2026-12-15T06:00:00.000Z,1,true,\"a,,A2B0", formats::row_fault::columns},
        {"2026-12-15T06:00:00.000Z,1,true,\"a\"b,,A2B0", formats::row_fault::columns},
        {"2026-12-15 06:00:00,1,true,a,,A2B0", formats::row_fault::bad_time},
        {"2026-12-15T06:00:00.000Z,1,true,a,,", formats::row_fault::no_frame},
        {"2026-12-15T06:00:00.000Z,1,true,a,,A2B", formats::row_fault::odd_hex},
        {"2026-12-15T06:00:00.000Z,1,true,a,,A2BX", formats::row_fault::bad_hex},
        {"", formats::row_fault::columns},
    };
    // One row object serves all the lines, so what an earlier line left in it must not change the
    // fault reported for a later one.
    formats::described_row row;
    for (const auto& c : cases) EXPECT_EQ(formats::parse_described_row(c.line, 6, row), c.fault) << c.line;
}

TEST(DescribedHistoryRows, OnlyADescribedSatellitesHeadingCountsAsOne) {
    // Zero columns means the line is not such a heading. The smallest heading has three, for a
    // description without fields: time, read error, frame. Leaving out the read error, leaving a
    // quote open or giving a data row all yield zero.
    const struct {
        std::string line;
        std::size_t columns;
    } cases[] = {
        {"received (UTC),level,flag,note,read error,frame (hex)", 6},
        {"received (UTC),read error,frame (hex)", 3},
        {formats::history_header(""), 0},  // QX7T's
        {"received (UTC),level,frame (hex)", 0},
        {"received (UTC),\"level,read error,frame (hex)", 0},
        {"2026-12-15T06:00:00.000Z,1,true,a,,A2B0", 0},
        {"", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(formats::described_history_columns(c.line), c.columns) << c.line;
}

// A described satellite's history is a recording: told from its first line, its
// frames read at every cut of the file, a row of another width named.
TEST_F(DescribedHistoryCsv, AHistoryIsReplayedAtEveryCut) {
    // Both line ends are tried whatever the platform, since a recording may be replayed on another
    // system than the one that wrote it.
    for (const std::string line_end : {"\n", "\r\n"}) {
        std::string file = formats::described_history_header(readers.names(0), line_end);
        std::vector<std::pair<fixtures::bytes, std::optional<core::received_time>>> expected;
        for (const auto& c : row_cases()) {
            formats::append_described_row(readers.decode(c.frame, 0), c.frame, c.received, line_end, file);
            expected.emplace_back(c.frame, c.received);
        }
        file += "2026-12-15T06:00:00.000Z,1,A2B0" + line_end;                   // line 7: too few columns
        // A repeated heading must give neither a frame nor a skip: the checks below allow exactly
        // one skip, the short row's.
        file += formats::described_history_header(readers.names(0), line_end);  // a second heading
        // Only a view into `file`, so `file` must not grow or change from here on.
        const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(file.data()), file.size());
        EXPECT_EQ(formats::recording::detect(bytes), formats::recording::kind::history);
        // The cut moves on seven bytes at a time, so it falls at many different places within
        // lines. At 0 the first part is empty, and the reader must cope with that too.
        for (std::size_t cut = 0; cut <= bytes.size(); cut += 7) {
            // A fresh reader for each cut, since it carries a half-read line and its line count
            // from one `feed` to the next.
            formats::recording::reader reader(formats::recording::kind::history);
            std::vector<std::pair<fixtures::bytes, std::optional<core::received_time>>> got;
            std::vector<std::pair<formats::recording::skip, std::uint64_t>> skipped;
            const auto on_frame = [&](auto frame, auto received) {
                got.emplace_back(fixtures::bytes(frame.begin(), frame.end()), received);
            };
            const auto on_skip = [&](auto why, auto where) { skipped.emplace_back(why, where); };
            reader.feed(bytes.first(cut), on_frame, on_skip);
            reader.feed(bytes.subspan(cut), on_frame, on_skip);
            reader.finish(on_frame, on_skip);
            EXPECT_EQ(got, expected) << cut;
            ASSERT_EQ(skipped.size(), 1U) << cut;
            EXPECT_EQ(skipped[0].first, formats::recording::skip::heading_columns);
            // The second value is the line's number in the file. It has to come out as 7 wherever
            // the cut fell, so lines are counted across both parts and a split line counts once.
            EXPECT_EQ(skipped[0].second, 7U);
        }
    }
    EXPECT_EQ(formats::recording::describe(formats::recording::skip::heading_columns),
              "not as many columns as its heading");
}

// A heading of many fields, longer than the bytes a detection looks at, is waited
// for whole.
TEST(DescribedHistoryRows, ALongHeadingIsReadWholeBeforeTheKindIsTold) {
    std::vector<std::string> names;
    // The names alone take 6,290 bytes, from "field_number_0" at 14 to "field_number_399" at 16,
    // before the commas and the fixed columns are added.
    for (int i = 0; i < 400; ++i) names.push_back("field_number_" + std::to_string(i));
    const auto heading = formats::described_history_header(names, "\n");
    // Guards the test itself: if the detection size ever outgrew this heading, `first()` below
    // would reach past the end of the span.
    ASSERT_GT(heading.size(), formats::recording::detection_size);
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(heading.data()), heading.size());
    // The first bytes hold no line end yet, so the kind can't be told from them and the caller has
    // to wait for more.
    EXPECT_FALSE(formats::recording::detectable(bytes.first(formats::recording::detection_size)));
    EXPECT_TRUE(formats::recording::detectable(bytes));
    EXPECT_EQ(formats::recording::detect(bytes), formats::recording::kind::history);
}

// Counts line ends, so the heading is included: a history with one row gives 2. A last line
// without its line end is not counted.
std::size_t rows_in(const std::string& path) {
    const auto text = test_support::read_all(path);
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// The row the history is to hold for `frame` of satellite `index`.
std::string expected_row(const outputs::satellite_catalogue& catalogue, std::size_t index, const fixtures::bytes& frame,
                         core::received_time received) {
    // Uses readers of its own, so working out the expected row does not touch those the test is
    // decoding with.
    outputs::satellite_readers readers(catalogue);
    std::string row;
    formats::append_described_row(readers.decode(frame, index), frame, received, platform::line_end(), row);
    return row;
}

// Takes the field names from the description in the catalogue, with the platform's line end, as
// the history is expected to write them.
std::string heading_of(const outputs::satellite_catalogue& catalogue, std::size_t index) {
    return formats::described_history_header(catalogue.satellites()[index].description->field_names(),
                                             platform::line_end());
}

// QX7T and two satellites interleaved: each frame in its own history, in order, an
// unreadable one with its reason.
TEST(SatelliteHistory, EachSatellitesFramesGoToItsOwnHistory) {
    for (const bool replay : {false, true}) {
        SCOPED_TRACE(replay);
        test_support::temp_dir dir;
        const auto folder = dir.path().string();
        outputs::output_settings settings;
        settings.report = folder + "/tm.tmp";
        settings.history = folder + "/qx7t.csv";
        settings.satellites = test_support::noted_satellites(folder);
        settings.replay = replay;
        outputs::fan_out out(platform::system_files(), settings);
        core::lines said;
        out.start(steady::now(), said);
        const auto qx7t = test_support::frame_of(fixtures::sample_block());
        const auto one = noted_frame("NT1", 1, true, "one, two");
        const auto two = noted_frame("NT2", 2, false, "beta");
        // Belongs to neither satellite and is not QX7T's, so none of the three files may show it.
        // The exact contents and the row count below would give it away.
        const auto nobody = noted_frame("ZZ9", 3, false, "");
        const fixtures::bytes* frames[] = {&qx7t, &one, &two, &unreadable_frame, &nobody, &one};
        // Each frame's time is its index in milliseconds, which fixes the order. `one` is sent at
        // 1 and at 5 with the same bytes, and both must be kept as separate rows.
        for (std::size_t i = 0; i < std::size(frames); ++i)
            out.take({*frames[i], at(1'797'314'400'000 + static_cast<std::int64_t>(i))}, steady::now(), said);
        out.finish(said);
        const auto& catalogue = *settings.satellites;
        EXPECT_EQ(test_support::read_all(folder + "/NOTED-1.csv"),
                  heading_of(catalogue, 0) + expected_row(catalogue, 0, one, at(1'797'314'400'001)) +
                      expected_row(catalogue, 0, unreadable_frame, at(1'797'314'400'003)) +
                      expected_row(catalogue, 0, one, at(1'797'314'400'005)));
        EXPECT_EQ(test_support::read_all(folder + "/NOTED-2.csv"),
                  heading_of(catalogue, 1) + expected_row(catalogue, 1, two, at(1'797'314'400'002)));
        // The heading and the single QX7T frame.
        EXPECT_EQ(rows_in(folder + "/qx7t.csv"), 2U);
        // Checked against literal text as well, because `expected_row` uses the same formatter as
        // the history and would agree with it even if the reason were lost.
        EXPECT_NE(
            test_support::read_all(folder + "/NOTED-1.csv").find(",magic: not the contents the description gives,"),
            std::string::npos);
    }
}

// A full disk takes part of a row: nothing of it stays, and every row lands in order
// once there is room.
TEST(SatelliteHistory, AFullDiskLeavesNoPartOfARowAndTheRowsLandLater) {
    test_support::temp_dir dir;
    const auto folder = dir.path().string();
    outputs::output_settings settings;
    settings.satellites = test_support::noted_satellites(folder);
    test_support::fake_files files;
    const auto heading = heading_of(*settings.satellites, 1);
    // Enough for the whole heading and ten bytes of the first row, so the write fails partway
    // through a row and not at its start.
    files.room = heading.size() + 10;
    // Index 1 is the second satellite, NOTED-2. The frames below carry the same index, which is
    // how a history knows its own.
    outputs::history_file history(files, settings, outputs::history_file::satellite_index{1});
    core::lines said;
    steady::time_point now{};
    history.start(now, said);
    outputs::satellite_readers readers(*settings.satellites);
    std::string rows;
    for (int i = 0; i < 3; ++i) {
        const auto frame = noted_frame("NT2", static_cast<std::uint8_t>(i), i == 1, "row " + std::to_string(i));
        history.take_described({core::frame{frame, at(1000 * i)}, 1, readers.decode(frame, 1)}, now, said);
        rows += expected_row(*settings.satellites, 1, frame, at(1000 * i));
        now += 1s;
        // Not even the heading stays alone: it goes with the first row.
        EXPECT_EQ(test_support::read_all(folder + "/NOTED-2.csv"), "");
    }
    EXPECT_EQ(history.rows_waiting(), 3U);
    files.room.reset();
    // Moves the hand-driven clock well past the last failure, so that the retry is due.
    now += 10s;
    history.retry(now, said);
    EXPECT_EQ(test_support::read_all(folder + "/NOTED-2.csv"), heading + rows);
    EXPECT_EQ(history.rows_waiting(), 0U);
    std::string lines;
    for (const auto& line : said) lines += line + "\n";
    EXPECT_NE(lines.find("History " + folder + "/NOTED-2.csv written again: 3 rows"), std::string::npos) << lines;
}

// QX7T's history and both satellites' on one journal, as a station forwarding frames
// keeps them.
class SatelliteHistoryThroughJournal : public ::testing::Test {
protected:
    // Declared first so that it outlives the other members: the catalogue's paths lie in this
    // directory, and members are destroyed in reverse order.
    test_support::temp_dir dir;
    platform::file_system& files = platform::system_files();
    core::lines said;
    steady::time_point now{};
    std::string path(const char* name) const { return (dir.path() / name).string(); }
    outputs::output_settings settings() const {
        outputs::output_settings made;
        made.history = path("qx7t.csv");
        made.satellites = catalogue;
        return made;
    }
    std::shared_ptr<const outputs::satellite_catalogue> catalogue = test_support::noted_satellites(dir.path().string());
    outputs::satellite_readers readers{*catalogue};

    struct station {
        std::shared_ptr<outputs::journal> journal;
        std::vector<std::unique_ptr<outputs::history_file>> histories;
    };
    // Gives the run three histories on one journal: QX7T's at 0 and the satellites' at 1 and 2.
    // Calling it again on the same directory stands for the next run, which takes up whatever the
    // files hold.
    station start() {
        station made{std::make_shared<outputs::journal>(files, path("decoder.journal")), {}};
        const auto given = settings();
        made.histories.push_back(std::make_unique<outputs::history_file>(
            files, given, outputs::history_file::default_waiting_bound, made.journal));
        for (std::size_t i = 0; i < 2; ++i) {
            made.histories.push_back(
                std::make_unique<outputs::history_file>(files, given, outputs::history_file::satellite_index{i},
                                                        outputs::history_file::default_waiting_bound, made.journal));
        }
        // The histories start before the journal does. The last journal test keeps the same order
        // when it joins "mqtt" ahead of `journal->start`.
        for (auto& history : made.histories) history->start(now, said);
        made.journal->start(now, said);
        return made;
    }
    // A frame as the fan-out hands it on: its history stages it, the journal appends it.
    void take(station& at_station, const fixtures::bytes& frame, std::int64_t milliseconds) {
        const core::frame heard{frame, at(milliseconds)};
        const auto whose = catalogue->owner(frame);
        if (whose.is == core::owner::kind::satellite) {
            const outputs::described_frame described{heard, whose.satellite, readers.decode(frame, whose.satellite)};
            for (auto& history : at_station.histories) history->take_described(described, now, said);
            outputs::journal_output(at_station.journal).take_described(described, now, said);
        } else {
            for (auto& history : at_station.histories) history->take(heard, now, said);
            at_station.journal->take(heard, now, said);
        }
    }
    // Histories go first, so a row whose frame is journalled at the end of one turn is appended in
    // the next, and its mark follows when the journal is retried after that. That is why the tests
    // run three turns to settle a frame.
    void turn(station& at_station) {
        for (auto& history : at_station.histories) history->retry(now, said);
        at_station.journal->retry(now, said);
    }
    const fixtures::bytes qx7t = test_support::frame_of(fixtures::sample_block());
    const fixtures::bytes one = noted_frame("NT1", 1, true, "first");
    const fixtures::bytes two = noted_frame("NT2", 2, false, "second");
};

TEST_F(SatelliteHistoryThroughJournal, ARowGoesOnlyOnceItsFrameIsInTheJournal) {
    auto at_station = start();
    take(at_station, one, 1000);
    // The file may be missing or hold its heading, but a second line would mean the row overtook
    // the journal.
    EXPECT_FALSE(fs::exists(path("NOTED-1.csv")) && rows_in(path("NOTED-1.csv")) > 1);
    for (int i = 0; i < 3; ++i) turn(at_station);
    EXPECT_EQ(test_support::read_all(path("NOTED-1.csv")),
              heading_of(*catalogue, 0) + expected_row(*catalogue, 0, one, at(1000)));
    // Nothing pending means the journal also has the mark that the row was written, so a later
    // start would not append it again.
    EXPECT_TRUE(
        formats::journal_lines::read(test_support::read_all(path("decoder.journal")), "history").pending.empty());
}

// Ended at each instant a run can end at (as a SIGKILL ends it): after the journal's
// write only, or after the rows too but before their marks. The next start appends
// each missing row to its own history, and none twice.
TEST_F(SatelliteHistoryThroughJournal, AnAbruptEndLosesNoRowAndWritesNoneTwice) {
    for (const bool rows_appended : {false, true}) {
        SCOPED_TRACE(rows_appended);
        // Both passes share one directory, so what the first left is cleared. `fs::remove` returns
        // false for a file that isn't there and does not throw.
        for (const char* name : {"qx7t.csv", "NOTED-1.csv", "NOTED-2.csv", "decoder.journal"}) fs::remove(path(name));
        {
            auto at_station = start();
            // This frame is settled, row and mark, before the end. It shows that the next start
            // leaves finished rows alone.
            take(at_station, one, 1000);
            for (int i = 0; i < 3; ++i) turn(at_station);
            take(at_station, qx7t, 2000);
            take(at_station, two, 3000);
            take(at_station, one, 4000);
            // Puts the three new frames in the journal while their rows still wait. Only in the
            // second pass do the histories then append them, and the journal is not retried again,
            // so the marks are missing.
            at_station.journal->retry(now, said);
            if (rows_appended) {
                for (auto& history : at_station.histories) history->retry(now, said);
            }
            // With the heading, 3 is both rows of `one` and 2 is the settled row alone. This
            // confirms that the run ended at the intended instant.
            ASSERT_EQ(rows_in(path("NOTED-1.csv")), rows_appended ? 3U : 2U);
        }  // no finish(): what the disk holds is what a SIGKILL leaves
        auto again = start();
        for (int i = 0; i < 3; ++i) turn(again);
        // The same result is required from both passes. The two rows hold the same frame and
        // differ only in time, so telling rows apart by the frame's bytes alone would drop the
        // second.
        EXPECT_EQ(test_support::read_all(path("NOTED-1.csv")), heading_of(*catalogue, 0) +
                                                                   expected_row(*catalogue, 0, one, at(1000)) +
                                                                   expected_row(*catalogue, 0, one, at(4000)));
        EXPECT_EQ(test_support::read_all(path("NOTED-2.csv")),
                  heading_of(*catalogue, 1) + expected_row(*catalogue, 1, two, at(3000)));
        std::string qx7t_row;
        formats::format_history_row(qx7t, at(2000), platform::line_end(), qx7t_row);
        EXPECT_EQ(test_support::read_all(path("qx7t.csv")), formats::history_header(platform::line_end()) + qx7t_row);
        EXPECT_TRUE(
            formats::journal_lines::read(test_support::read_all(path("decoder.journal")), "history").pending.empty());
    }
}

// The journal's disk is full: the satellite's rows land all the same, none held up.
TEST_F(SatelliteHistoryThroughJournal, RowsLandWhileTheJournalCannotBeWritten) {
    test_support::fake_files faulty;
    // Only the journal's path fails to open; the history goes through the same file system and can
    // be written.
    faulty.open_fails_for[path("decoder.journal")] = "No space left on device";
    auto journal = std::make_shared<outputs::journal>(faulty, path("decoder.journal"));
    outputs::history_file history(faulty, settings(), outputs::history_file::satellite_index{1},
                                  outputs::history_file::default_waiting_bound, journal);
    history.start(now, said);
    // A second user of the journal, so that it has entries to write besides the history's. The
    // result is not needed here.
    static_cast<void>(journal->join("mqtt", {}, now, said));
    journal->start(now, said);
    std::string rows;
    for (int i = 1; i <= 3; ++i) {
        const auto frame = noted_frame("NT2", static_cast<std::uint8_t>(i), false, "n");
        const outputs::described_frame heard{core::frame{frame, at(i * 1000)}, 1, readers.decode(frame, 1)};
        history.take_described(heard, now, said);
        static_cast<void>(journal->stage("mqtt", {0, at(i * 1000), "A2B0"}));
        outputs::journal_output(journal).take_described(heard, now, said);
        rows += expected_row(*catalogue, 1, frame, at(i * 1000));
        // Time moves a second at a time, and each side is retried only when its own `next_try` has
        // come, so the rows must land through the normal schedule and not by a forced retry.
        for (int turn = 0; turn < 3; ++turn) {
            now += 1s;
            if (const auto due = history.next_try(); due && *due <= now) history.retry(now, said);
            if (const auto due = journal->next_try(); due && *due <= now) journal->retry(now, said);
        }
    }
    EXPECT_EQ(test_support::read_all(path("NOTED-2.csv")), heading_of(*catalogue, 1) + rows);
}

// The description changed since the history was begun: its rows would no longer fit
// its heading, so the start is refused, naming the file.
TEST(SatelliteHistory, AHistoryBegunUnderAnotherHeadingRefusesTheStart) {
    test_support::temp_dir dir;
    const auto folder = dir.path().string();
    const auto catalogue = test_support::noted_satellites(folder);
    const std::string heading = "received (UTC),level,flag,note,read error,frame (hex)";
    // An empty file or a heading cut short is accepted, since no rows stand under it: the first 20
    // characters are "received (UTC),level" with no line end. One field more or less is refused,
    // even where no row follows, and so is a file whose first line is a row.
    const struct {
        const char* what;
        std::optional<std::string> text;  // NOTED-2.csv; nothing: none
        bool refused;
    } cases[] = {
        {"none yet", std::nullopt, false},
        {"empty", "", false},
        {"its heading", heading + "\n,1,true,a,,A2B0\n", false},
        {"its heading, CR LF", heading + "\r\n", false},
        {"its heading torn by a power cut", heading.substr(0, 20), false},
        {"a field more", "received (UTC),level,flag,note,extra,read error,frame (hex)\n", true},
        {"a field less", "received (UTC),level,flag,read error,frame (hex)\n,1,true,,A2B0\n", true},
        {"QX7T's", formats::history_header("\n"), true},
        {"no heading", ",1,true,a,,A2B0\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears the last case's file, so that "none yet" really finds none. NOTED-1 has no
        // history in this folder, so only NOTED-2's can be reported.
        fs::remove(folder + "/NOTED-2.csv");
        if (c.text) test_support::write_all(folder + "/NOTED-2.csv", *c.text);
        const auto line = app::history_heading_mismatch(platform::system_files(), *catalogue);
        // An empty line is the answer for a start that may go ahead; otherwise the line is the
        // whole message, compared word for word below.
        if (!c.refused) {
            EXPECT_EQ(line, "");
            continue;
        }
        EXPECT_EQ(line, "NOTED-2's history \"" + folder +
                            "/NOTED-2.csv\" has other columns than its description gives now (the description changed "
                            "since it was begun): move it away and a new one is begun, or name another with "
                            "\"history\" in the satellites file");
    }
}

}  // namespace
