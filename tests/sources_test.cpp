// The KISS and replay sources, run as a process: against a fake KISS server on
// loopback, and over recordings written by the test.

#include "support/fake_engine.hpp"
#include "support/files.hpp"
#include "support/fixtures.hpp"
#include "support/page_text.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using fixtures::bytes;
using test_support::decoder_process;
using test_support::fake_engine;
using test_support::read_all;
using test_support::split;

constexpr auto start_time = 30s;

std::string line_end() { return test_support::report_line_end(); }

// The sample block with one value changed, so that each frame has a report of its own,
// and a FEND and a FESC in it so that escaping matters.
bytes block_numbered(std::uint8_t n) {
    bytes block = fixtures::sample_block();
    block[44] = n;     // report line 19
    block[46] = 0xC0;  // -64 Deg. C
    block[47] = 0xDB;  // -37 Deg. C
    return block;
}

bytes big_endian_ms(std::uint64_t milliseconds) {
    bytes out(8);
    for (int i = 7; i >= 0; --i, milliseconds >>= 8U) out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(milliseconds);
    return out;
}

std::string hex(const bytes& data) {
    std::string text;
    for (const auto byte : data) {
        constexpr const char* digits = "0123456789abcdef";
        text += digits[byte >> 4U];
        text += digits[byte & 15U];
    }
    return text;
}

std::vector<std::string> rows_of(const std::filesystem::path& history) {
    auto rows = split(read_all(history), line_end());
    rows.pop_back();  // after the last line end
    return rows;
}

// KISS asks for nothing, dates a frame by gr-satellites' time frame ahead of it, and
// outlives broken frames of every kind, saying each kind once.
TEST(Kiss, FramesWithTheirTimesBrokenOnesDroppedAndSaidOnce) {
    fake_engine engine;
    test_support::temp_dir folder;
    decoder_process decoder(folder.path(),
                            {"--kiss", "127.0.0.1", std::to_string(engine.port()), "--history", "history.csv"});
    ASSERT_TRUE(engine.accept(start_time));
    ASSERT_TRUE(decoder.wait_console("Connected to 127.0.0.1:", 10s)) << decoder.console();
    EXPECT_TRUE(engine.read(1, 500ms).empty()) << "nothing is sent to a KISS server";

    const auto first = fixtures::telemetry_frame(block_numbered(1));
    const auto second = fixtures::telemetry_frame(block_numbered(2));
    bytes oversize(5000, 0x41);
    const bytes stream = fixtures::joined({
        {'n', 'o', 'i', 's', 'e'},                             // before any frame
        fixtures::kiss_frame(0x09, big_endian_ms(1'797'314'400'123)),
        fixtures::kiss_frame(0x00, first),                      // dated by the frame before
        {0xC0, 0x00, 0xDB, 0x41, 0xC0},                         // an escape that is none
        fixtures::kiss_frame(0x00, oversize),                   // far too long
        {0xC0, 0x00, 0xDB, 0x42, 0xC0},                         // the same fault again
        fixtures::kiss_frame(0x10, second),                     // port 1, arrival time
        fixtures::kiss_frame(0x06, {0x01}),                     // another command: ignored
    });
    engine.send(stream);
    const auto history = folder.path() / "history.csv";
    for (int i = 0; i < 200 && rows_of(history).size() < 3; ++i) std::this_thread::sleep_for(50ms);
    const auto rows = rows_of(history);
    ASSERT_EQ(rows.size(), 3U) << read_all(history);
    EXPECT_EQ(rows[1].rfind("2026-12-15T06:00:00.123Z,3.3,", 0), 0U) << rows[1];
    EXPECT_TRUE(rows[1].ends_with("," + hex(first)));
    EXPECT_EQ(rows[2].rfind("20", 0), 0U) << "the time of arrival: " << rows[2];
    EXPECT_TRUE(rows[2].ends_with("," + hex(second)));
    std::string expected = fixtures::sample_report(line_end());
    const auto replace = [&](const std::string& from, const std::string& to) {
        expected.replace(expected.find(from), from.size(), to);
    };
    replace(line_end() + "255" + line_end(), line_end() + "2" + line_end());
    replace("-1 Deg. C" + line_end() + "127 Deg. C", "-64 Deg. C" + line_end() + "-37 Deg. C");
    EXPECT_EQ(test_support::wait_file(folder.path() / "tm.tmp", expected, 10s), expected);

    const auto console = decoder.console();
    for (const char* fault : {"outside any frame", "an escape that is none", "longer than 4096 bytes"}) {
        const auto at = console.find(fault);
        EXPECT_NE(at, std::string::npos) << fault << "\n" << console;
        EXPECT_EQ(console.find(fault, at + 1), std::string::npos) << "said once: " << fault;
    }
    EXPECT_EQ(console.find("lost"), std::string::npos) << console;
    EXPECT_TRUE(decoder.running());
}

// A time frame of 9999 ahead of a frame, then frames dated on arrival: a time that far
// ahead is not taken, so the frame keeps its arrival and the page plots all four with
// what the report shows, saying the engine's time once. Across a restart from the
// history it still does.
TEST(Kiss, AFrameDatedFarAheadDoesNotFreezeThePage) {
    test_support::temp_dir folder;
    const auto page = folder.path() / "tm.html";
    const auto page_shows_report = [&] {
        auto lines = split(read_all(folder.path() / "tm.tmp"), line_end());
        lines.pop_back();
        return test_support::page_report_lines(read_all(page)) == lines;
    };
    const std::string counts = "4 frames in the last 24 hours.";
    {
        fake_engine engine;
        decoder_process decoder(folder.path(), {"--kiss", "127.0.0.1", std::to_string(engine.port()), "--history",
                                                "history.csv", "--page", "tm.html"});
        ASSERT_TRUE(engine.accept(start_time));
        ASSERT_TRUE(decoder.wait_console("Connected to 127.0.0.1:", 10s)) << decoder.console();
        engine.send(fixtures::joined({fixtures::kiss_frame(0x09, big_endian_ms(253'402'214'400'000)),  // 9999-12-31
                                      fixtures::kiss_frame(0x00, fixtures::telemetry_frame(block_numbered(1)))}));
        for (std::uint8_t n = 2; n <= 4; ++n) {
            std::this_thread::sleep_for(300ms);
            engine.send(fixtures::kiss_frame(0x00, fixtures::telemetry_frame(block_numbered(n))));
        }
        for (int i = 0; i < 200 && read_all(page).find(counts) == std::string::npos; ++i)
            std::this_thread::sleep_for(50ms);
        EXPECT_NE(read_all(page).find(counts), std::string::npos) << read_all(page).substr(0, 2000);
        EXPECT_TRUE(page_shows_report());
        EXPECT_EQ(read_all(page).find("dated in the future"), std::string::npos);
        const auto console = decoder.console();
        const std::string ahead = "The packet engine dated a frame 9999-12-31";
        const auto said = console.find(ahead);
        EXPECT_NE(said, std::string::npos) << console;
        EXPECT_EQ(console.find(ahead, said + 1), std::string::npos) << "said once\n" << console;
        decoder.stop();
    }
    std::filesystem::remove(page);
    fake_engine engine;
    decoder_process decoder(folder.path(), {"--kiss", "127.0.0.1", std::to_string(engine.port()), "--history",
                                            "history.csv", "--page", "tm.html"});
    for (int i = 0; i < 200 && !std::filesystem::exists(page); ++i) std::this_thread::sleep_for(50ms);
    EXPECT_NE(read_all(page).find(counts), std::string::npos) << "seeded from the history";
    EXPECT_TRUE(page_shows_report());
}

// The longest frames an AGWPE engine can send make the longest history rows; a replay
// of that history takes every one of them and writes the same rows again.
TEST(Agwpe, TheLongestFramesReplayIntoTheSameRows) {
    test_support::connected_decoder station{start_time, {"--history", "history.csv"}};
    ASSERT_TRUE(station.connected);
    bytes longest = fixtures::telemetry_frame(block_numbered(1));
    for (std::size_t i = longest.size(); i < 65'534; ++i) longest.push_back(static_cast<std::uint8_t>(i));
    bytes data{0x00};  // the port ahead of a raw frame
    data.insert(data.end(), longest.begin(), longest.end());
    ASSERT_TRUE(station.engine->send(fixtures::message('K', data)));
    ASSERT_TRUE(station.engine->send(fixtures::telemetry_message(block_numbered(2))));
    const auto history = station.folder.path() / "history.csv";
    for (int i = 0; i < 200 && rows_of(history).size() < 3; ++i) std::this_thread::sleep_for(50ms);
    const auto rows = rows_of(history);
    ASSERT_EQ(rows.size(), 3U) << station.decoder.console();
    EXPECT_TRUE(rows[1].ends_with("," + hex(longest)));
    station.decoder.stop();

    decoder_process again(station.folder.path(), {"--replay", "history.csv", "--history", "again.csv"});
    EXPECT_EQ(again.wait_exit(start_time), 0) << again.console();
    EXPECT_EQ(again.console().find("Skipped"), std::string::npos) << again.console();
    EXPECT_EQ(read_all(station.folder.path() / "again.csv"), read_all(history));
}

class Replay : public ::testing::Test {
protected:
    std::filesystem::path file(const std::string& name, const bytes& content) {
        const auto path = folder_.path() / name;
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(content.data()),
                                                    static_cast<std::streamsize>(content.size()));
        return path;
    }
    std::filesystem::path file(const std::string& name, const std::string& content) {
        return file(name, bytes(content.begin(), content.end()));
    }
    decoder_process run(const std::vector<std::string>& args) { return decoder_process(folder_.path(), args); }

    test_support::temp_dir folder_;
};

// Each kind of recording, found from its content, in file order, with its own times;
// the report is the newest frame's.
TEST_F(Replay, EveryKindOfRecordingInFileOrderWithItsTimes) {
    const auto first = fixtures::telemetry_frame(block_numbered(1));
    const auto second = fixtures::telemetry_frame(block_numbered(2));
    const auto third = fixtures::telemetry_frame(block_numbered(3));
    auto foreign = first;
    foreign[0] = 0x82;  // another station
    file("pass.kss", fixtures::joined({fixtures::kiss_frame(0x09, big_endian_ms(1'797'314'400'123)),
                                       fixtures::kiss_frame(0x00, first), fixtures::kiss_frame(0x00, foreign),
                                       fixtures::kiss_frame(0x00, second)}));
    file("satnogs.txt", "2026-12-15 06:00:05|" + hex(third) + "\n2026-12-15 06:00:06|zz\n");
    auto process = run({"--replay", "pass.kss", "satnogs.txt", "--history", "history.csv"});
    EXPECT_EQ(process.wait_exit(start_time), 0) << process.console();
    const auto rows = rows_of(folder_.path() / "history.csv");
    ASSERT_EQ(rows.size(), 4U);
    EXPECT_EQ(rows[1].rfind("2026-12-15T06:00:00.123Z,", 0), 0U) << rows[1];
    EXPECT_EQ(rows[2].rfind(",", 0), 0U) << "a KISS frame with no time frame: " << rows[2];
    EXPECT_EQ(rows[3].rfind("2026-12-15T06:00:05.000Z,", 0), 0U) << rows[3];
    EXPECT_TRUE(rows[3].ends_with("," + hex(third)));
    EXPECT_NE(read_all(folder_.path() / "tm.tmp").find(line_end() + "3" + line_end()), std::string::npos);
    const auto console = process.console();
    EXPECT_NE(console.find("Skipped in satnogs.txt, line 2: "), std::string::npos) << console;
    EXPECT_NE(console.find("Replayed 2 files: 4 frames read, 3 telemetry decoded; 1 line with no frame skipped\n"), std::string::npos)
        << console;

    // The history replayed into a new one gives the same rows.
    auto again = run({"--replay", "history.csv", "--history", "again.csv"});
    EXPECT_EQ(again.wait_exit(start_time), 0) << again.console();
    EXPECT_EQ(read_all(folder_.path() / "again.csv"), read_all(folder_.path() / "history.csv"));
}

// The page of a replay shows what the report shows, whatever the frames' dates and
// order: a line dated 9999 is left out of the plots and said, passes replayed the
// later first are plotted inside their plots, and frames of no known time still give
// a page, without points.
TEST_F(Replay, ThePageShowsTheReportsFrameAndPlotsInsideWhateverTheDates) {
    struct page_case {
        std::vector<std::string> files;
        std::string says;
    };
    std::string ahead = "9999-12-31 23:59:59|" + hex(fixtures::telemetry_frame(block_numbered(99))) + "\n";
    std::string pass1;
    std::string pass2;
    for (std::uint8_t n = 0; n < 20; ++n) {
        const std::string second = (n < 10 ? ":0" : ":") + std::to_string(n);
        pass1 += "2026-12-14 06:00" + second + "|" + hex(fixtures::telemetry_frame(block_numbered(n))) + "\n";
        pass2 += "2026-12-14 18:00" + second + "|" + hex(fixtures::telemetry_frame(block_numbered(n + 20))) + "\n";
    }
    file("ahead.txt", ahead + pass1);
    file("pass1.txt", pass1);
    file("pass2.txt", pass2);
    file("ahead_last.txt", pass2 + ahead);
    file("timeless.kss", fixtures::joined({fixtures::kiss_frame(0x00, fixtures::telemetry_frame(block_numbered(1))),
                                           fixtures::kiss_frame(0x00, fixtures::telemetry_frame(block_numbered(2)))}));
    const page_case cases[] = {
        {{"ahead.txt"}, "20 frames in the last 24 hours. 1 frame dated in the future was left out."},
        {{"pass2.txt", "pass1.txt"}, "40 frames in the last 24 hours.</p>"},
        {{"pass1.txt", "ahead_last.txt"},
         "9999-12-31 23:59:59.000 UTC</time><span id=\"age\"></span>. 40 frames in the last 24 hours. "
         "1 frame dated in the future was left out."},
        {{"timeless.kss"}, "Newest frame: reception time unknown. 0 frames in the last 24 hours.</p>"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{"--replay"};
        args.insert(args.end(), c.files.begin(), c.files.end());
        args.insert(args.end(), {"--page", "tm.html"});
        std::filesystem::remove(folder_.path() / "tm.html");
        auto process = run(args);
        EXPECT_EQ(process.wait_exit(start_time), 0) << process.console();
        const auto page = read_all(folder_.path() / "tm.html");
        auto lines = split(read_all(folder_.path() / "tm.tmp"), line_end());
        lines.pop_back();
        EXPECT_EQ(test_support::page_report_lines(page), lines) << c.files.front();
        EXPECT_NE(page.find(c.says), std::string::npos) << c.says;
        const auto plots = test_support::page_plot_points(page);
        EXPECT_EQ(plots.size(), c.files.front() == "timeless.kss" ? 0U : 24U) << c.files.front();
        for (const auto& points : plots) {
            for (const auto& [x, y] : points) {
                EXPECT_TRUE(x >= 0 && x <= 800 && y >= 0 && y <= 200) << c.files.front() << ": " << x << "," << y;
            }
        }
    }
}

TEST_F(Replay, WhatCannotBeReadIsNamedAFewTimesThenCounted) {
    std::string lines;
    for (int i = 0; i < 8; ++i) lines += "2026-12-15 06:00:0" + std::to_string(i) + "|0g\n";
    file("broken.txt", lines);
    file("unknown.bin", "just some text\n");
    auto process = run({"--replay", "missing.kss", "broken.txt", "unknown.bin"});
    EXPECT_EQ(process.wait_exit(start_time), 1);
    const auto console = process.console();
    EXPECT_EQ(console.rfind("Cannot read missing.kss: ", 0), 0U) << console;
    EXPECT_NE(console.find("Skipped in broken.txt, line 5: "), std::string::npos) << console;
    EXPECT_EQ(console.find("Skipped in broken.txt, line 6: "), std::string::npos) << console;
    EXPECT_NE(console.find("3 more were skipped"), std::string::npos) << console;
    EXPECT_NE(console.find("unknown.bin is no KISS file"), std::string::npos) << console;
    EXPECT_NE(console.find("Replayed 3 files: 0 frames read, 0 telemetry decoded; 8 lines with no frame skipped\n"), std::string::npos)
        << console;
    EXPECT_FALSE(std::filesystem::exists(folder_.path() / "tm.tmp"));
}

// The last line's counts add up: frames read hold the short ones, said apart; what
// never became a frame is counted apart from the frames.
TEST_F(Replay, TheCountsSayFramesApartFromWhatHeldNoFrame) {
    auto short_frame = fixtures::telemetry_frame(block_numbered(1));
    short_frame.resize(89);
    file("pass.kss", fixtures::joined({fixtures::kiss_frame(0x00, short_frame), bytes{0xC0, 0x00, 0xDB, 0x41, 0xC0},
                                       fixtures::kiss_frame(0x00, fixtures::telemetry_frame(block_numbered(2)))}));
    file("broken.txt", "2026-12-15 06:00:00|zz\n");
    auto process = run({"--replay", "pass.kss", "broken.txt"});
    EXPECT_EQ(process.wait_exit(start_time), 0) << process.console();
    EXPECT_NE(process.console().find("Replayed 2 files: 2 frames read, 1 telemetry decoded, 1 telemetry frame too "
                                     "short; 1 line with no frame skipped; 1 broken KISS frame skipped\n"),
              std::string::npos)
        << process.console();
}

// `--replay pass.kss history.csv` with --history forgotten: a usage error with the
// option suggested, before anything is replayed or written.
TEST_F(Replay, AMissingFileNamedLikeAHistoryOrPageIsAUsageErrorWithTheOptionSuggested) {
    file("pass.kss", fixtures::kiss_frame(0x00, fixtures::telemetry_frame(block_numbered(1))));
    for (const std::string name : {"history.csv", "tm.html"}) {
        auto process = run({"--replay", "pass.kss", name});
        EXPECT_EQ(process.wait_exit(start_time), 2) << process.console();
        const std::string option = name == "tm.html" ? "--page" : "--history";
        EXPECT_EQ(process.console(), "Cannot replay " + name + ": there is no such file \u2014 did you mean " +
                                         option + " " + name + "?\n");
        EXPECT_FALSE(std::filesystem::exists(folder_.path() / "tm.tmp"));
    }
}

// A stop ends a replay that waits for its input within a second, as any stop ends the
// program: standard input from a pipe that stays open and silent (what `sleep 60 |`
// gives), the rows already read landing in the history; a FIFO no writer has opened.
// Under Wine the pipe reaches the Windows program as its standard input, and Ctrl+C
// (which Wine hands over as SIGINT) ends it with STATUS_CONTROL_C_EXIT.
TEST_F(Replay, AStopEndsAReplayWhereverItWaitsForInput) {
    const bool windows = line_end() == "\r\n";
    // Under an emulator (Wine, qemu) the program starts and ends more slowly.
    const auto at_once = std::getenv("DECODER_COMMAND") != nullptr ? 3s : 1s;
    const auto third = fixtures::telemetry_frame(block_numbered(3));
    std::string recording;  // past the bytes that tell the kind of a recording
    constexpr std::size_t frames = 40;
    for (std::size_t n = 0; n < frames; ++n) recording += "2026-12-15 06:00:05|" + hex(third) + "\n";
    ASSERT_GT(recording.size(), 4096U);

    ASSERT_EQ(::mkfifo((folder_.path() / "pipe").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((folder_.path() / "no-writer").c_str(), 0600), 0);
    // Held open for writing here, and never closed while the decoder runs.
    const int writer = ::open((folder_.path() / "pipe").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(::write(writer, recording.data(), recording.size()), static_cast<ssize_t>(recording.size()));

    struct stop_case {
        const char* what;
        std::vector<std::string> args;
        std::vector<std::string> wrapper;
        int signal;
        bool on_windows;
        std::size_t rows;  // with the heading
    };
    const stop_case cases[] = {
        {"standard input from a silent pipe", {"--replay", "-", "--history", "piped.csv"},
         {"sh", "-c", "exec \"$0\" \"$@\" <pipe"}, windows ? SIGINT : SIGTERM, true, frames + 1},
        {"a FIFO without a writer", {"--replay", "no-writer", "--history", "fifo.csv"}, {}, SIGINT, false, 0},
    };
    std::vector<std::unique_ptr<decoder_process>> runs;
    for (const auto& c : cases) {
        if (windows && !c.on_windows) continue;
        runs.push_back(std::make_unique<decoder_process>(folder_.path(), c.args, c.wrapper));
    }
    std::this_thread::sleep_for(windows ? 5s : at_once);  // started, and waiting
    for (std::size_t i = 0; i < runs.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        ASSERT_TRUE(runs[i]->running()) << runs[i]->console();
        runs[i]->signal(cases[i].signal);
        const auto signalled = test_support::clock::now();
        const int stopped = windows ? static_cast<int>(0xC000013AU & 0xFFU) : 128 + cases[i].signal;
        EXPECT_EQ(runs[i]->wait_exit(10s), stopped) << runs[i]->console();
        EXPECT_LT(test_support::clock::now() - signalled, at_once) << "the stop waited for input";
        const auto history = read_all(folder_.path() / cases[i].args.back());
        EXPECT_EQ(static_cast<std::size_t>(std::count(history.begin(), history.end(), '\n')), cases[i].rows);
    }
    ::close(writer);
}

// A pipe that brings a few lines and stays open (`tail -f export.txt |`): each whole
// line is decoded and handed on as it comes, not when the input ends or a buffer
// fills, and at a stop each is in the history; the unfinished one after them is not.
TEST_F(Replay, APipeLeftOpenHandsOnEachWholeLineAsItComes) {
    const bool windows = line_end() == "\r\n";
    std::string lines;
    for (std::uint8_t n = 1; n <= 3; ++n)
        lines += "2026-12-15 06:00:0" + std::to_string(n) + "|" + hex(fixtures::telemetry_frame(block_numbered(n))) + "\n";
    lines += "2026-12-15 06:00:04|" + hex(fixtures::telemetry_frame(block_numbered(4))).substr(0, 20);
    ASSERT_LT(lines.size(), 4096U) << "less than the bytes that tell the kind of a long recording";

    ASSERT_EQ(::mkfifo((folder_.path() / "export").c_str(), 0600), 0);
    // Held open for writing here, and never closed while the decoder runs.
    const int writer = ::open((folder_.path() / "export").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    decoder_process run(folder_.path(), {"--replay", "-", "--history", "h.csv", "--verbose"},
                        {"sh", "-c", "exec \"$0\" \"$@\" <export"});
    ASSERT_EQ(::write(writer, lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));

    // The frames reach the console while the pipe stays open.
    std::string console;
    for (int tries = 0; tries < 500 && (console = run.console()).find("06:00:03") == std::string::npos; ++tries)
        std::this_thread::sleep_for(20ms);
    for (const char* time : {"Telemetry 2026-12-15T06:00:01", "Telemetry 2026-12-15T06:00:02",
                             "Telemetry 2026-12-15T06:00:03"})
        EXPECT_NE(console.find(time), std::string::npos) << time << " not handed on:\n" << console;
    EXPECT_EQ(console.find("06:00:04"), std::string::npos) << console;
    ASSERT_TRUE(run.running()) << console;

    const int signal = windows ? SIGINT : SIGTERM;
    run.signal(signal);
    const int stopped = windows ? static_cast<int>(0xC000013AU & 0xFFU) : 128 + signal;
    EXPECT_EQ(run.wait_exit(10s), stopped) << run.console();
    EXPECT_NE(run.console().find("Replayed 1 file: 3 frames read, 3 telemetry decoded"), std::string::npos)
        << run.console();
    const auto history = read_all(folder_.path() / "h.csv");
    EXPECT_EQ(std::count(history.begin(), history.end(), '\n'), 4) << "the heading and three rows:\n" << history;
    for (const char* time : {"06:00:01", "06:00:02", "06:00:03"})
        EXPECT_NE(history.find(time), std::string::npos) << time << "\n" << history;
    EXPECT_EQ(history.find("06:00:04"), std::string::npos) << history;
    ::close(writer);
}

}  // namespace
