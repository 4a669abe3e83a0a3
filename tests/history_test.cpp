#include "formats/history_csv.hpp"
#include "outputs/history.hpp"
#include "formats/journal_lines.hpp"
#include "core/report.hpp"
#include "platform/platform.hpp"
#include "support/fake_files.hpp"
#include "support/files.hpp"
#include "support/fixtures.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;
using core::steady;

using test_support::frame_of;
using test_support::read_all;
using test_support::split;

core::received_time at(std::int64_t milliseconds) {
    return core::received_time(std::chrono::milliseconds(milliseconds));
}

// The system clock may tick finer than a millisecond, so the bracket is widened at both ends. If
// the first reading is 10.7 ms and utc_now gives 10, comparing them raw would fail, while the
// floor of 10.7 is 10 and passes; the ceiling does the same for the other end.
TEST(HistoryRow, TheSystemClockIsMillisecondsSinceTheUnixEpoch) {
    const auto before = std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
    const auto now = platform::utc_now();
    const auto after = std::chrono::ceil<std::chrono::milliseconds>(std::chrono::system_clock::now());
    EXPECT_LE(before, now);
    EXPECT_GE(after, now);
}

outputs::output_settings history_at(const std::string& path) {
    outputs::output_settings settings;
    settings.history = path;
    return settings;
}

// Holds one history with its file and fake file layer, new for each test. Tests that need another
// bound, a restart or a clean backlog build their own history_file on the same path_.
class HistoryFile : public ::testing::Test {
protected:
    // The frame is the same in each row, so rows differ by their time alone. Expected file
    // contents come from the same formatter as the rows appended: these tests pin which rows land
    // and where, not what a row looks like.
    std::string row(std::int64_t milliseconds) {
        std::string text;
        formats::format_history_row(frame_of(fixtures::sample_block()), at(milliseconds), platform::line_end(),
                                      text);
        return text;
    }
    std::string header() { return formats::history_header(platform::line_end()); }

    // The console lines of one append or retry, joined.
    static std::string joined(const std::vector<std::string>& lines) {
        // Each line said gets its own line end, so even an empty console line would show up as a
        // difference from "".
        std::string text;
        for (const auto& line : lines) text += line + "\n";
        return text;
    }
    // Takes the history and the moment from the caller, for tests that step time by hand. The
    // shorter overload below uses history_ and the real clock, which is enough where no wait is
    // checked.
    std::string append(outputs::history_file& history, std::int64_t milliseconds, steady::time_point now) {
        std::vector<std::string> said;
        history.append(row(milliseconds), now, said);
        return joined(said);
    }
    std::string append(std::int64_t milliseconds) { return append(history_, milliseconds, steady::now()); }
    std::string retry(outputs::history_file& history, steady::time_point now) {
        std::vector<std::string> said;
        history.retry(now, said);
        return joined(said);
    }

    // Members are built in this order and destroyed in reverse. history_ is made from files_ and
    // path_, and path_ from dir_, so history_ has to stay last and dir_ ahead of path_.
    test_support::temp_dir dir_;
    fs::path path_ = dir_.path() / "history.csv";
    test_support::fake_files files_;
    outputs::history_file history_{files_, history_at(path_.string())};
};

TEST_F(HistoryFile, StartsWithTheHeadingAndAppendsBelowAfterARestart) {
    EXPECT_EQ(append(1000), "");
    EXPECT_EQ(append(2000), "");
    // The second object can learn only from the file itself that the heading is there already; a
    // heading written per object would stand a second time above row 3000.
    outputs::history_file restarted(platform::system_files(), history_at(path_.string()));
    EXPECT_EQ(append(restarted, 3000, steady::now()), "");
    EXPECT_EQ(read_all(path_), header() + row(1000) + row(2000) + row(3000));
}

TEST_F(HistoryFile, AnEmptyFileGetsTheHeadingATornLineIsLeftAlone) {
    // Leaves a file of zero bytes, which exists but has no heading yet, so existence alone must
    // not decide whether the heading is written.
    std::ofstream(path_, std::ios::binary).close();
    EXPECT_EQ(append(1000), "");
    EXPECT_EQ(read_all(path_), header() + row(1000));

    // Forty characters reach past the 24 of the time column and stop well before the line end. The
    // next append has to finish this line first, or row 3000 would be glued to it and both would
    // be lost to a reader.
    const std::string torn = row(2000).substr(0, 40);
    std::ofstream(path_, std::ios::binary | std::ios::app) << torn;
    EXPECT_EQ(append(3000), "");
    EXPECT_EQ(read_all(path_), header() + row(1000) + torn + std::string(platform::line_end()) + row(3000));
}

TEST_F(HistoryFile, AFileMovedAwayIsStartedAnew) {
    EXPECT_EQ(append(1000), "");
    // On POSIX a handle kept open from the first append would follow the renamed file, and row
    // 2000 would end up in history.csv.1. The path has to be looked up again for the second
    // append, which also brings the heading back.
    fs::rename(path_, dir_.path() / "history.csv.1");
    EXPECT_EQ(append(2000), "");
    EXPECT_EQ(read_all(dir_.path() / "history.csv.1"), header() + row(1000));
    EXPECT_EQ(read_all(path_), header() + row(2000));
}

// Whatever keeps the file from being written for a while (a spreadsheet holding it, a
// lock, a folder in its place), the rows wait and land in order, each once.
TEST_F(HistoryFile, RowsWaitWhileTheFileCannotBeWrittenAndLandInOrder) {
    struct hold_case {
        const char* what;
        std::function<void(test_support::fake_files&, const fs::path&)> hold;
        std::function<void(test_support::fake_files&, const fs::path&)> release;
    };
    const hold_case cases[] = {
        {"held open", [](auto& files, auto&) { files.open_fails = "Sharing violation"; },
         [](auto& files, auto&) { files.open_fails.reset(); }},
        {"locked", [](auto& files, auto&) { files.lock_busy = true; }, [](auto& files, auto&) { files.lock_busy = false; }},
        {"a folder in its place",
         [](auto&, const fs::path& path) {
             fs::rename(path, path.string() + ".aside");
             fs::create_directories(path / "inside");
         },
         [](auto&, const fs::path& path) {
             fs::remove_all(path);
             fs::rename(path.string() + ".aside", path);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(path_);
        outputs::history_file history(files_, history_at(path_.string()));
        const auto start = steady::now();
        EXPECT_EQ(append(history, 1000, start), "");
        c.hold(files_, path_);
        EXPECT_EQ(append(history, 2000, start + 1s), "") << "a moment's hold is said nowhere";
        ASSERT_TRUE(history.next_try());
        EXPECT_LE(*history.next_try(), start + 1s + 50ms) << "tried again soon";
        EXPECT_EQ(append(history, 3000, start + 1100ms), "") << "waits its turn behind the first";
        const auto waiting = retry(history, start + 3s);
        EXPECT_EQ(waiting.rfind("History " + path_.string() + " cannot be written (", 0), 0U) << waiting;
        EXPECT_NE(waiting.find("2 rows wait in memory"), std::string::npos) << waiting;
        EXPECT_EQ(retry(history, start + 4s), "") << "said once";
        c.release(files_, path_);
        EXPECT_EQ(retry(history, start + 5s),
                  "History " + path_.string() + " written again: 2 rows that waited 4 seconds appended\n");
        EXPECT_FALSE(history.next_try());
        EXPECT_EQ(append(history, 4000, start + 6s), "");
        EXPECT_EQ(read_all(path_), header() + row(1000) + row(2000) + row(3000) + row(4000));
    }
}

// A collector's pass: the rows queued land together, one flush for them all; while
// the file is held they wait, none lost, and land in order at the next pass that may.
TEST_F(HistoryFile, RowsQueuedTogetherLandInOneFlush) {
    outputs::history_file stations(files_, path_.string(), "frame_time,station,station_time,first,frame\n");
    const auto start = steady::now();
    std::vector<std::string> said;
    for (const std::int64_t at : {1000, 2000, 3000}) stations.queue(row(at), start, said);
    EXPECT_EQ(stations.rows_waiting(), 3U);
    EXPECT_FALSE(fs::exists(path_)) << "nothing written before the pass ends";
    const auto before = files_.flushes;
    stations.write_queued(start, said);
    EXPECT_EQ(files_.flushes - before, 1U);
    EXPECT_EQ(stations.rows_waiting(), 0U);
    const std::string heading = "frame_time,station,station_time,first,frame\n";
    EXPECT_EQ(read_all(path_), heading + row(1000) + row(2000) + row(3000));

    files_.lock_busy = true;
    stations.queue(row(4000), start + 1s, said);
    stations.write_queued(start + 1s, said);
    EXPECT_EQ(stations.rows_waiting(), 1U);
    ASSERT_TRUE(stations.next_try());
    files_.lock_busy = false;
    stations.queue(row(5000), start + 1s, said);
    const auto held = files_.flushes;
    stations.write_queued(start + 1s, said);
    EXPECT_EQ(files_.flushes, held) << "a failed write waits for its next try";
    stations.write_queued(*stations.next_try(), said);
    EXPECT_EQ(stations.rows_waiting(), 0U);
    EXPECT_EQ(read_all(path_), heading + row(1000) + row(2000) + row(3000) + row(4000) + row(5000));
    EXPECT_TRUE(said.empty()) << said.front();
}

#ifndef _WIN32
// 32-bit ARM with a 32-bit off_t failed every row here with "Value too large".
TEST_F(HistoryFile, RowsAreStillAppendedPastTwoGibibytes) {
    const std::uintmax_t sparse = (std::uintmax_t{1} << 31) + 4096;
    {
        std::ofstream out(path_, std::ios::binary);
        out << header() << row(1000);
    }
    fs::resize_file(path_, sparse);  // a hole, no disk space
    std::ofstream(path_, std::ios::binary | std::ios::app) << platform::line_end();
    const auto before = fs::file_size(path_);
    ASSERT_GT(before, std::uintmax_t{1} << 31);

    EXPECT_EQ(append(2000), "");
    EXPECT_EQ(append(3000), "");
    const std::string added = row(2000) + row(3000);
    ASSERT_EQ(fs::file_size(path_), before + added.size());
    std::ifstream in(path_, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(before));
    std::string tail(added.size(), '\0');
    in.read(tail.data(), static_cast<std::streamsize>(tail.size()));
    EXPECT_EQ(tail, added);
}
#endif

// A full disk takes part of a row; the file is cut back so that no part stays, and the
// row lands whole once there is room.
TEST_F(HistoryFile, AWriteCutShortByAFullDiskLeavesNoPartOfARow) {
    const auto start = steady::now();
    EXPECT_EQ(append(history_, 1000, start), "");
    const auto before = read_all(path_);
    // Room for nothing, for one byte, for a part of the row, and for all but its last byte, the
    // case that looks most like success.
    for (const std::size_t room : {std::size_t{0}, std::size_t{1}, std::size_t{56}, row(2000).size() - 1}) {
        SCOPED_TRACE(room);
        files_.room = room;
        // A new history for each size starts without a backlog, so exactly one row waits after the
        // failed write. These rows go no further: the final contents hold row 2000 once, from
        // history_.
        outputs::history_file history(files_, history_at(path_.string()));
        EXPECT_EQ(append(history, 2000, start), "");
        EXPECT_EQ(read_all(path_), before);
        EXPECT_EQ(history.rows_waiting(), 1U);
    }
    files_.room.reset();
    EXPECT_EQ(append(history_, 2000, start), "");
    EXPECT_EQ(read_all(path_), before + row(2000));
}

// A backlog bigger than the room freed lands as room appears, oldest first and in
// whole rows; tries that land nothing wait longer each time, up to a few seconds.
TEST_F(HistoryFile, ABacklogLandsAsRoomAppearsAndAFullDiskIsTriedLessAndLessOften) {
    const auto start = steady::now();
    EXPECT_EQ(append(history_, 1000, start), "");
    const auto before = read_all(path_);
    // Rows have equal lengths here, as they differ only in a time column of fixed width. That lets
    // the room below be given in rows.
    const auto row_size = row(1000).size();
    files_.room = 0;
    for (std::int64_t n = 1; n <= 40; ++n) static_cast<void>(append(history_, 1000 + n, start));
    EXPECT_EQ(history_.rows_waiting(), 40U);
    EXPECT_EQ(read_all(path_), before);

    // Ten and a half rows: a write of the whole backlog would be cut inside the eleventh row, so
    // the half has to be taken back and 40 - 10 = 30 rows stay waiting.
    files_.room = 10 * row_size + row_size / 2;
    auto now = start + 1s;
    static_cast<void>(retry(history_, now));
    std::string landed = before;
    for (std::int64_t n = 1; n <= 10; ++n) landed += row(1000 + n);
    EXPECT_EQ(read_all(path_), landed) << "the ten whole rows that fit, no part of the eleventh";
    EXPECT_EQ(history_.rows_waiting(), 30U);

    // Full again: each try that lands nothing waits longer, never more than 5 s, and
    // writes no more than the room there is.
    std::vector<steady::duration> waits;
    // Jumps straight to each due time, so the waits are measured without sleeping. The bytes
    // written in a try are held to one row, because a full disk should not be sent the whole
    // backlog of 30 each time.
    for (int n = 0; n < 12; ++n) {
        ASSERT_TRUE(history_.next_try());
        now = *history_.next_try();
        const auto written = files_.bytes_written;
        static_cast<void>(retry(history_, now));
        EXPECT_LE(files_.bytes_written - written, row_size) << n;
        waits.push_back(*history_.next_try() - now);
    }
    // Equal neighbours count as sorted, so the waits may level off once they reach the limit, and
    // the last of the 12 has to be exactly at it.
    EXPECT_TRUE(std::is_sorted(waits.begin(), waits.end()));
    EXPECT_EQ(waits.back(), steady::duration(5s));
    EXPECT_EQ(read_all(path_), landed);

    files_.room.reset();
    const auto line = retry(history_, *history_.next_try());
    // The count is 40 although 30 were left: the ten rows that landed in the partial try belong to
    // the same outage, which ends only when nothing waits.
    EXPECT_NE(line.find("History " + path_.string() + " written again: 40 rows that waited "), std::string::npos)
        << line;
    for (std::int64_t n = 11; n <= 40; ++n) landed += row(1000 + n);
    EXPECT_EQ(read_all(path_), landed);
    EXPECT_FALSE(history_.next_try());
}

TEST_F(HistoryFile, RowsBeyondTheBoundAreDroppedAndCounted) {
    const auto one_row = row(1000).size();
    // The bound is in bytes and has room for exactly two rows, so the third is the first to be
    // refused.
    outputs::history_file history(files_, history_at(path_.string()), 2 * one_row);
    files_.open_fails = "Sharing violation";
    const auto start = steady::now();
    EXPECT_EQ(append(history, 1000, start), "");
    EXPECT_EQ(append(history, 2000, start), "");
    // Losing rows is said at once, unlike a short hold, which stays silent. The fourth row is
    // dropped without a word but counted, hence the 2 in the later message.
    const auto full = append(history, 3000, start);
    EXPECT_NE(full.find("newer rows are dropped"), std::string::npos) << full;
    EXPECT_EQ(append(history, 4000, start), "") << "said once";
    files_.open_fails.reset();
    const auto written = retry(history, start + 3s);
    EXPECT_NE(written.find("2 rows were dropped"), std::string::npos) << written;
    EXPECT_EQ(read_all(path_), header() + row(1000) + row(2000));
}

// One row is one row: the lines that count rows say so in the singular, as they do
// for several in the plural.
TEST_F(HistoryFile, LinesCountingOneRowSayRow) {
    for (const std::size_t rows : {1U, 2U}) {
        SCOPED_TRACE(rows);
        fs::remove_all(path_);
        const auto one_row = row(1000).size();
        outputs::history_file history(files_, history_at(path_.string()), one_row);
        files_.open_fails = "Sharing violation";
        const auto start = steady::now();
        EXPECT_EQ(append(history, 1000, start), "");
        for (std::size_t n = 0; n < rows; ++n)
            static_cast<void>(append(history, 2000 + static_cast<std::int64_t>(n), start));
        files_.open_fails.reset();
        const auto written = retry(history, start + 3s);
        EXPECT_NE(written.find(rows == 1 ? "; 1 row was dropped" : "; 2 rows were dropped"), std::string::npos)
            << written;

        files_.open_fails = "Sharing violation";
        EXPECT_EQ(append(history, 5000, start + 4s), "");
        for (std::size_t n = 1; n < rows; ++n)
            static_cast<void>(append(history, 6000 + static_cast<std::int64_t>(n), start + 4s));
        std::vector<std::string> said;
        history.finish(start + 5s, said);
        history.abandon(said);
        const auto lost = joined(said);
        EXPECT_NE(lost.find(rows == 1 ? ": 1 row is lost" : ": 2 rows are lost"), std::string::npos) << lost;
        files_.open_fails.reset();
    }
}

// A replay asks after every read whether an output is due: a batch being filled is
// not, or every read would cost a flush; a batch whose write failed is.
TEST_F(HistoryFile, AReplaysRowsWaitForABatchAndOnlyAFailedOneIsTriedAgain) {
    const auto start = steady::now();
    std::vector<std::string> said;
    std::string rows;
    std::int64_t n = 0;
    // Stops just before the batch would reach 1 MiB (1,048,576 bytes), so that row n, queued
    // further down, is the one that fills it.
    for (; rows.size() + row(n).size() < (std::size_t{1} << 20U); ++n) {
        history_.queue(row(n), start, said);
        rows += row(n);
    }
    // Rows are held in memory at this point, yet no try is due and the file has not even been
    // opened. Unlike append, queue leaves them until the batch is full.
    EXPECT_FALSE(history_.next_try());
    EXPECT_EQ(files_.appends_opened, 0U);
    EXPECT_FALSE(fs::exists(path_));

    files_.open_fails = "Sharing violation";
    history_.queue(row(n), start, said);  // the row that fills the batch
    rows += row(n);
    ASSERT_TRUE(history_.next_try());
    EXPECT_LE(*history_.next_try(), start + 50ms);
    files_.open_fails.reset();
    // The retry lands the full batch in one go, and as the failure was short and not reported, its
    // end is not reported either.
    EXPECT_EQ(retry(history_, start + 1s), "");
    EXPECT_FALSE(history_.next_try());
    EXPECT_EQ(read_all(path_), header() + rows);
    EXPECT_TRUE(said.empty());
}

// A missing parent folder is reported by start before there is any row, where append would first
// keep quiet. With a path that can be opened, start says nothing.
TEST_F(HistoryFile, TheStartCheckSaysAtOnceWhatCannotBeOpened) {
    const auto path = (dir_.path() / "no-such-folder" / "history.csv").string();
    outputs::history_file missing(files_, history_at(path));
    core::lines said;
    missing.start(steady::now(), said);
    ASSERT_EQ(said.size(), 1U);
    EXPECT_EQ(said[0].rfind("History " + path + " cannot be written (", 0), 0U) << said[0];
    EXPECT_TRUE(said[0].ends_with("); its rows will wait in memory until it can")) << said[0];
    said.clear();
    history_.start(steady::now(), said);
    EXPECT_TRUE(said.empty());
}

#ifndef _WIN32
// Opening a FIFO for writing normally blocks until someone reads from it, which would hang the
// program, and /dev/null would take each row and discard it. Both must come back with a reason
// instead of a file.
TEST_F(HistoryFile, AFifoOrADeviceIsRefusedWithoutBlocking) {
    const auto fifo = dir_.path() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const auto& path : {fifo, fs::path("/dev/null")}) {
        EXPECT_EQ(platform::system_files().kind_of(path.string()), platform::path_kind::other) << path;
        const auto opened = platform::system_files().open_for_append(path.string());
        EXPECT_EQ(opened.file, platform::no_file) << path;
        EXPECT_EQ(opened.reason, "not a regular file");
    }
    // Building the fixture's history_ creates no file by itself, so its path is still missing here
    // and must not be confused with the refused kind.
    EXPECT_EQ(platform::system_files().kind_of(path_.string()), platform::path_kind::missing);
}
#endif

// The names Windows keeps for devices, which would swallow a history's rows, in any
// folder, case or extension; names that only look like them are files.
TEST(DeviceNames, WindowsDeviceNamesAreToldFromFileNames) {
    // What counts is the last part of the path, after a slash, backslash or drive colon, and in it
    // the text before the first dot without trailing spaces: "NUL .csv" and "nul.tar.gz" both come
    // down to NUL.
    for (const char* device : {"NUL", "nul", "CON", "con.csv", "PRN.txt", "Aux", "COM1", "com9.log", "LPT1",
                               "lpt9", "C:\\Station\\NUL.csv", "logs/nul", "D:CON", "NUL .csv", "nul.tar.gz"})
        EXPECT_TRUE(platform::windows_device_name(device)) << device;
    // COM and LPT need exactly one digit from 1 to 9, so COM0, COM10 and a bare LPT are files. A
    // device name as a folder, as in "CON/rows.csv", does not count either.
    for (const char* file : {"history.csv", "null", "NULL.csv", "console.csv", "COM0", "COM10", "LPT", "com1x",
                             "nul\\history.csv", "CON/rows.csv", "", "AUXILIARY"})
        EXPECT_FALSE(platform::windows_device_name(file)) << file;
}


// ---- With forwarded frames: the history takes its rows through the journal.

class HistoryThroughJournal : public ::testing::Test {
protected:
    test_support::temp_dir dir;
    platform::file_system& files = platform::system_files();
    core::lines said;
    steady::time_point now{};
    std::string history_path() const { return (dir.path() / "h.csv").string(); }
    std::string journal_path() const { return (dir.path() / "decoder.journal").string(); }

    struct station {
        std::shared_ptr<outputs::journal> journal;
        std::unique_ptr<outputs::history_file> history;
    };
    station start() {
        station made{std::make_shared<outputs::journal>(files, journal_path()), nullptr};
        made.history = std::make_unique<outputs::history_file>(files, history_at(history_path()),
                                                               outputs::history_file::default_waiting_bound, made.journal);
        made.history->start(now, said);
        made.journal->start(now, said);
        return made;
    }
    // A frame as the fan-out hands it on: the history stages it, the journal appends it.
    void take(station& at_station, std::int64_t milliseconds) {
        const auto frame = frame_of(fixtures::sample_block());
        const core::frame telemetry{frame, at(milliseconds)};
        at_station.history->take(telemetry, now, said);
        at_station.journal->take(telemetry, now, said);
    }
    void turn(station& at_station) {
        at_station.history->retry(now, said);
        at_station.journal->retry(now, said);
    }
    std::size_t rows() const {
        const auto text = read_all(history_path());
        return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    }
};

TEST_F(HistoryThroughJournal, ARowGoesOnlyOnceItsFrameIsInTheJournalAndIsMarked) {
    auto at_station = start();
    take(at_station, 1000);
    // Not before the journal holds the frame: a SIGKILL then could lose it elsewhere.
    EXPECT_FALSE(fs::exists(history_path()) && rows() > 1);
    turn(at_station);  // the journal writes
    turn(at_station);  // the row goes, its mark waits for the next write
    turn(at_station);
    EXPECT_EQ(rows(), 2U);
    EXPECT_TRUE(formats::journal_lines::read(read_all(journal_path()), "history").pending.empty());
}

// Ended at each instant a run can end at: after the journal's write only (the row is
// appended at the next start), after the row too but before its mark (not twice).
TEST_F(HistoryThroughJournal, AnAbruptEndLosesNoRowAndWritesNoneTwice) {
    for (const bool row_appended : {false, true}) {
        SCOPED_TRACE(row_appended);
        fs::remove(history_path());
        fs::remove(journal_path());
        {
            auto at_station = start();
            take(at_station, 1000);
            turn(at_station);
            turn(at_station);
            take(at_station, 2000);
            at_station.journal->retry(now, said);
            if (row_appended) at_station.history->retry(now, said);
            ASSERT_EQ(rows(), row_appended ? 3U : 2U);
        }  // no finish(): what the disk holds is what a SIGKILL leaves
        auto again = start();
        turn(again);
        turn(again);
        const auto text = read_all(history_path());
        EXPECT_EQ(rows(), 3U) << text;
        std::string first;
        std::string second;
        formats::format_history_row(frame_of(fixtures::sample_block()), at(1000), platform::line_end(), first);
        formats::format_history_row(frame_of(fixtures::sample_block()), at(2000), platform::line_end(), second);
        EXPECT_TRUE(text.ends_with(first + second)) << text;
    }
}

// logrotate moved the history away: the new file starts empty, not refilled.
TEST_F(HistoryThroughJournal, AHistoryMovedAwayIsNotRefilled) {
    {
        auto at_station = start();
        for (int i = 1; i <= 3; ++i) {
            take(at_station, i * 1000);
            turn(at_station);
            turn(at_station);
        }
        at_station.history->finish(now, said);
        at_station.journal->finish(now, said);
    }
    fs::rename(history_path(), history_path() + ".1");
    auto again = start();
    take(again, 4000);
    for (int i = 0; i < 3; ++i) turn(again);
    EXPECT_EQ(rows(), 2U) << read_all(history_path());
}

// The journal on a full disk (or named by a dangling link) and the history on a
// healthy one: every row lands as without forwarding, and the stop says truly what
// is lost for the forwarders, once, in the right number.
TEST_F(HistoryThroughJournal, RowsLandWhileTheJournalCannotBeWrittenAndTheLossIsSaidTruly) {
    for (const int frames : {1, 20}) {
        SCOPED_TRACE(frames);
        fs::remove(history_path());
        said.clear();
        test_support::fake_files faulty;
        faulty.open_fails_for[journal_path()] = "No space left on device";
        auto journal = std::make_shared<outputs::journal>(faulty, journal_path());
        outputs::history_file history(faulty, history_at(history_path()), outputs::history_file::default_waiting_bound,
                                      journal);
        history.start(now, said);
        static_cast<void>(journal->join("mqtt", {}, now, said));  // a forwarding output's
        journal->start(now, said);
        const auto frame = frame_of(fixtures::sample_block());
        for (int i = 1; i <= frames; ++i) {
            const core::frame telemetry{frame, at(i * 1000)};
            history.take(telemetry, now, said);
            static_cast<void>(journal->stage("mqtt", {0, at(i * 1000), "A2B0"}));
            journal->take(telemetry, now, said);
            for (int turn = 0; turn < 3; ++turn) {
                now += 1s;
                if (const auto due = history.next_try(); due && *due <= now) history.retry(now, said);
                if (const auto due = journal->next_try(); due && *due <= now) journal->retry(now, said);
            }
        }
        history.finish(now, said);
        journal->finish(now, said);
        history.abandon(said);
        journal->abandon(said);
        EXPECT_EQ(rows(), static_cast<std::size_t>(frames) + 1) << read_all(history_path());
        std::string lines;
        for (const auto& line : said) lines += line + "\n";
        EXPECT_EQ(lines.find("History " + history_path() + " could not be written"), std::string::npos) << lines;
        const std::string lost = frames == 1 ? "1 frame to forward is lost" : "20 frames to forward are lost";
        EXPECT_NE(lines.find("Journal " + journal_path() + " could not be written before the stop: " + lost),
                  std::string::npos)
            << lines;
        EXPECT_EQ(std::count_if(said.begin(), said.end(), [](const auto& l) { return l.find("lost") != l.npos; }), 1)
            << lines;
    }
}

// The journal can be written again: the frames it kept in memory land with the
// history's marks, so that the next start appends no row twice.
TEST_F(HistoryThroughJournal, RowsAppendedWhileTheJournalFailedAreNotAppendedAgain) {
    test_support::fake_files faulty;
    faulty.open_fails_for[journal_path()] = "No space left on device";
    {
        auto journal = std::make_shared<outputs::journal>(faulty, journal_path());
        outputs::history_file history(faulty, history_at(history_path()), outputs::history_file::default_waiting_bound,
                                      journal);
        history.start(now, said);
        static_cast<void>(journal->join("mqtt", {}, now, said));
        journal->start(now, said);
        const auto frame = frame_of(fixtures::sample_block());
        for (int i = 1; i <= 3; ++i) {
            const core::frame telemetry{frame, at(i * 1000)};
            history.take(telemetry, now, said);
            static_cast<void>(journal->stage("mqtt", {0, at(i * 1000), "A2B0"}));
            journal->take(telemetry, now, said);
            now += 1s;
            journal->retry(now, said);
            history.retry(now, said);
        }
        ASSERT_EQ(rows(), 4U);
        faulty.open_fails_for.clear();
        now += 1min;
        journal->retry(now, said);
        ASSERT_TRUE(journal->durable(3));
    }  // no stop
    EXPECT_EQ(formats::journal_lines::read(read_all(journal_path()), "mqtt").pending.size(), 3U);
    auto again = start();
    turn(again);
    turn(again);
    EXPECT_EQ(rows(), 4U) << read_all(history_path());
}

// A journal line that lacks only its end (a power cut just before it) is whole: its
// row is appended at the first start, before the newer rows, not at a later start
// after them.
TEST_F(HistoryThroughJournal, AWholeJournalLineWithoutItsEndIsTakenAtTheFirstStart) {
    std::string hex;
    formats::append_upper_hex(hex, frame_of(fixtures::sample_block()));
    std::string line;
    formats::journal_lines::append_frame_line(line, {1, at(1000), hex}, std::vector<std::string>{"history"});
    line.pop_back();
    test_support::write_all(journal_path(), line);
    {
        auto at_station = start();
        take(at_station, 2000);
        for (int i = 0; i < 3; ++i) turn(at_station);
        at_station.history->finish(now, said);
        at_station.journal->finish(now, said);
    }
    auto again = start();
    for (int i = 0; i < 3; ++i) turn(again);
    std::string first;
    std::string second;
    formats::format_history_row(frame_of(fixtures::sample_block()), at(1000), platform::line_end(), first);
    formats::format_history_row(frame_of(fixtures::sample_block()), at(2000), platform::line_end(), second);
    const auto text = read_all(history_path());
    EXPECT_EQ(rows(), 3U) << text;
    EXPECT_TRUE(text.ends_with(first + second)) << text;
}

}  // namespace
