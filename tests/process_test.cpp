// The decoder as a whole process against a fake engine on loopback.

#include "support/fake_engine.hpp"
#include "support/files.hpp"
#include "support/fixtures.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include <sys/stat.h>

namespace {

using namespace std::chrono_literals;
using fixtures::bytes;
using test_support::decoder_process;
using test_support::fake_engine;

// Wine takes a while to start a program, the first time above all.
constexpr auto start_time = 60s;

using test_support::report_line_end;


std::string connected(std::uint16_t port) { return "Connected to 127.0.0.1:" + std::to_string(port) + "\n\n"; }

TEST(Process, ConnectsPrintsTheAddressThenAsksOnceForRawFrames) {
    test_support::temp_dir folder;
    fake_engine engine;
    decoder_process decoder(folder.path(), {"127.0.0.1", "000" + std::to_string(engine.port()), "extra", "h.csv"});
    ASSERT_TRUE(engine.accept(start_time));
    EXPECT_EQ(engine.read(36, 10s), test_support::monitoring_request());
    // The connection line is out before the request, the ignored arguments before that.
    EXPECT_EQ(decoder.console(), "ignored: extra\nignored: h.csv \u2014 did you mean --history h.csv?\n" +
                                     connected(engine.port()));
    EXPECT_TRUE(engine.read(1, 500ms).empty()) << "a second request would switch monitoring off";
    EXPECT_TRUE(decoder.running());
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "tm.tmp"));
}

// Names are resolved on a thread of glibc's (getaddrinfo_a), so that a stop need not
// wait for the resolver. qemu-user cannot run that resolver thread (it crashes or
// spins there), so the ARM programs' names are tested on the boards themselves.
bool resolving_runs_here() {
    const char* command = std::getenv("DECODER_COMMAND");
    return command == nullptr || std::string_view(command).find("qemu-") == std::string_view::npos;
}

TEST(Process, NameResolvesToItsFirstIPv4Address) {
    if (!resolving_runs_here()) GTEST_SKIP() << "qemu-user runs no resolver thread";
    test_support::temp_dir folder;
    fake_engine engine;
    decoder_process decoder(folder.path(), {"localhost", std::to_string(engine.port())});
    ASSERT_TRUE(engine.accept(start_time));
    EXPECT_EQ(engine.read(36, 10s), test_support::monitoring_request());
    EXPECT_EQ(decoder.console(), connected(engine.port()));
}

TEST(Process, DecodesTelemetryFromJoinedAndSplitMessages) {
    test_support::connected_decoder station{start_time};
    ASSERT_TRUE(station.connected);
    const auto line_end = report_line_end();
    const bytes first = fixtures::telemetry_message(fixtures::sample_block());

    // Behind another message in one send.
    station.engine->send(fixtures::joined({fixtures::message('K', {0x00, 0x96, 0x70}), first}));
    EXPECT_EQ(test_support::wait_file(station.report, fixtures::sample_report(line_end), 10s),
              fixtures::sample_report(line_end));

    // Then a second one cut in the middle of its header, and again in its block.
    bytes block = fixtures::sample_block();
    block[0] = 0x00;
    block[1] = 0x00;
    const bytes second = fixtures::telemetry_message(block);
    std::string expected = fixtures::sample_report(line_end);
    expected.replace(0, 5, "0.0 V");
    station.engine->send(std::span(second).first(20));
    std::this_thread::sleep_for(200ms);
    station.engine->send(std::span(second).subspan(20, 60));
    std::this_thread::sleep_for(200ms);
    station.engine->send(std::span(second).subspan(80));
    EXPECT_EQ(test_support::wait_file(station.report, expected, 10s), expected);
    EXPECT_EQ(station.decoder.console(), connected(station.engine->port()));
}

TEST(Process, OtherFramesAndShortTelemetryLeaveTheReportAlone) {
    test_support::connected_decoder station{start_time};
    ASSERT_TRUE(station.connected);
    bytes short_block = fixtures::sample_block();
    short_block.pop_back();
    station.engine->send(fixtures::joined({
        fixtures::telemetry_message(fixtures::sample_block(), 0xE2),  // qX7T
        fixtures::telemetry_message(short_block),
        fixtures::message('K', {}),
    }));
    // Still in step: the next telemetry frame, and only it, makes the report.
    auto other = fixtures::sample_block();
    other[0] = 0x00;
    other[1] = 0x00;
    station.engine->send(fixtures::telemetry_message(other));
    auto expected = fixtures::sample_report(report_line_end());
    expected.replace(0, 5, "0.0 V");
    EXPECT_EQ(test_support::wait_file(station.report, expected, 10s), expected);
    EXPECT_EQ(station.decoder.console(),
              connected(station.engine->port()) +
                  "A telemetry frame of 89 bytes was too short to hold the block and was dropped (said once)\n");
}

TEST(Process, StartUpFailuresPrintTheirLinePauseAndFail) {
    struct failure_case {
        std::string host;
        std::string line;
    };
    const std::string port = std::to_string(test_support::closed_port());
    std::vector<failure_case> cases{
        {"127.0.0.1",
         "ConnectionRefusedError: No connection could be made because the target machine actively refused it "
         "(127.0.0.1:" + port + ")\n"},
    };
    if (resolving_runs_here()) {
        cases.push_back({"no-such-host.invalid", "Hostname could not be resolved (no-such-host.invalid). Exiting\n"});
        cases.push_back({"::1",
                         "::1 is an IPv6 address, and the packet engine is reached over IPv4 only: give its "
                         "IPv4 address (127.0.0.1 for this machine). Exiting\n"});
    }
    // Side by side, so the pauses overlap.
    std::vector<test_support::temp_dir> folders(cases.size());
    std::vector<std::unique_ptr<decoder_process>> runs;
    for (std::size_t i = 0; i < cases.size(); ++i)
        runs.push_back(std::make_unique<decoder_process>(folders[i].path(), std::vector{cases[i].host, port}));
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(runs[i]->wait_exit(start_time), 1) << cases[i].host;
        EXPECT_EQ(runs[i]->console(), cases[i].line);
        EXPECT_GE(runs[i]->lifetime(), 4500ms) << "the line stays readable for 5 seconds";
    }
}

TEST(Process, UnusableArgumentsSayHowToCallAndNeverConnect) {
    fake_engine engine;
    const std::string port = std::to_string(engine.port());
    const std::vector<std::vector<std::string>> cases{
        {}, {"127.0.0.1"}, {"127.0.0.1", port + "x"}, {"127.0.0.1", "65536"}, {"127.0.0.1", "-1"}, {"127.0.0.1", ""},
    };
    std::vector<test_support::temp_dir> folders(cases.size());
    std::vector<std::unique_ptr<decoder_process>> runs;
    for (std::size_t i = 0; i < cases.size(); ++i)
        runs.push_back(std::make_unique<decoder_process>(folders[i].path(), cases[i]));
    for (auto& run : runs) {
        EXPECT_EQ(run->wait_exit(start_time), 2);
        const auto console = run->console();
        const std::string name = decoder_process::shown_name();
        EXPECT_NE(console.find("Usage: " + name + " [--kiss] [--history FILE] [--page FILE] [--keepalive SECONDS] [--wait-for-engine] HOST PORT, or " + name + " --replay FILE... [--history FILE] [--page FILE]\n"), std::string::npos)
            << console;
        EXPECT_EQ(std::count(console.begin(), console.end(), '\n'), 1) << console;
        EXPECT_GE(run->lifetime(), 4500ms);
    }
    EXPECT_FALSE(engine.accept(0ms));
}

TEST(Process, ReconnectsWithAFreshRequestAfterTheEngineCloses) {
    test_support::connected_decoder station{start_time};
    ASSERT_TRUE(station.connected);
    // A frame for another station: the connection was served before the engine closed it.
    station.engine->send(fixtures::message('K', {0x00, 0x96, 0x70}));
    std::this_thread::sleep_for(300ms);
    station.engine->drop();
    ASSERT_TRUE(station.decoder.wait_console("Connection to the packet engine lost", 10s));
    // A new connection within the retry pause and a little more, with its own request.
    station.expect_request(15s);
    ASSERT_TRUE(station.connected);
    EXPECT_TRUE(station.engine->read(1, 500ms).empty());
    station.engine->send(fixtures::telemetry_message(fixtures::sample_block()));
    const auto expected = fixtures::sample_report(report_line_end());
    EXPECT_EQ(test_support::wait_file(station.report, expected, 10s), expected);
    EXPECT_EQ(station.decoder.console(),
              connected(station.engine->port()) + "Connection to the packet engine lost: closed by the engine\n" +
                  connected(station.engine->port()));
}

// An engine with no room for another client may accept and close at once, over and
// over: that is a failed attempt, said once, not three lines every five seconds.
TEST(Process, AnEngineThatClosesAtOnceIsOneFailedAttemptNotAFlood) {
    test_support::connected_decoder station{start_time};
    ASSERT_TRUE(station.connected);
    const auto port = station.engine->port();
    station.engine->drop();
    for (int attempt = 0; attempt < 2; ++attempt) {
        station.expect_request(15s);
        ASSERT_TRUE(station.connected);
        station.engine->drop();
    }
    const std::string at_once = "The packet engine at 127.0.0.1:" + std::to_string(port) +
                                " closed the connection at once, before sending anything (it may serve no more "
                                "clients); trying again every 5 seconds\n";
    station.expect_request(15s);  // now it serves
    ASSERT_TRUE(station.connected);
    EXPECT_EQ(station.decoder.console(), connected(port) + at_once);
    // Served for a few seconds: said to be connected, even before any frame.
    EXPECT_TRUE(station.decoder.wait_console(at_once + connected(port), 10s)) << station.decoder.console();
    station.engine->send(fixtures::telemetry_message(fixtures::sample_block()));
    const auto expected = fixtures::sample_report(report_line_end());
    // A bound, not a pace: under qemu-user on two busy cores the frame once took longer than 10 s.
    EXPECT_EQ(test_support::wait_file(station.report, expected, 30s), expected);
}

TEST(Process, HelpAndVersionAnswerAtOnceWithoutConnecting) {
    fake_engine engine;
    const std::string port = std::to_string(engine.port());
    struct answer_case {
        std::vector<std::string> args;
        std::string starts;
    };
    const std::string name = decoder_process::shown_name();
    const answer_case cases[] = {
        {{"--help"},
         "Usage: " + name + " [--kiss] [--history FILE] [--page FILE] [--keepalive SECONDS] [--wait-for-engine] HOST PORT, or " + name + " --replay FILE... "
         "[--history FILE] [--page FILE]\n\n"},
        {{"127.0.0.1", port, "--help"}, "Usage: " + name + " "},
        {{"--version"}, "decoder 1."},
        {{"--version", "127.0.0.1", port}, "decoder 1."},
    };
    for (const auto& c : cases) {
        test_support::temp_dir folder;
        decoder_process run(folder.path(), c.args);
        EXPECT_EQ(run.wait_exit(start_time), 0);
        EXPECT_LT(run.lifetime(), 4s) << "no pause";
        const auto console = run.console();
        EXPECT_EQ(console.rfind(c.starts, 0), 0U) << console;
        EXPECT_TRUE(console.ends_with("\n"));
    }
    EXPECT_FALSE(engine.accept(0ms));
}

// --history, before or after the port: one row a telemetry frame, none for others.
TEST(Process, HistoryGetsARowForEveryTelemetryFrame) {
    const auto line_end = report_line_end();
    for (const bool before : {true, false}) {
        test_support::temp_dir folder;
        fake_engine engine;
        const std::string port = std::to_string(engine.port());
        const auto args = before ? std::vector<std::string>{"--history", "frames.csv", "127.0.0.1", port}
                                 : std::vector<std::string>{"127.0.0.1", port, "--history=frames.csv"};
        decoder_process decoder(folder.path(), args);
        ASSERT_TRUE(engine.accept(start_time));
        ASSERT_EQ(engine.read(36, 10s), test_support::monitoring_request());
        bytes second = fixtures::sample_block();
        second[0] = 0x00;
        second[1] = 0x00;
        const bytes message = fixtures::telemetry_message(second);
        engine.send(fixtures::joined({fixtures::telemetry_message(fixtures::sample_block()),
                                      fixtures::telemetry_message(fixtures::sample_block(), 0xE2), message}));
        std::string expected = fixtures::sample_report(line_end);
        expected.replace(0, 5, "0.0 V");
        ASSERT_EQ(test_support::wait_file(folder.path() / "tm.tmp", expected, 10s), expected);

        // The history follows the report: its last row may come a moment later.
        std::string text = test_support::read_all(folder.path() / "frames.csv");
        const auto deadline = test_support::clock::now() + 10s;
        while (test_support::split(text, line_end).size() < 4 && test_support::clock::now() < deadline) {
            std::this_thread::sleep_for(20ms);
            text = test_support::read_all(folder.path() / "frames.csv");
        }
        std::vector<std::string> rows;
        for (std::size_t from = 0, at; (at = text.find(line_end, from)) != std::string::npos; from = at + line_end.size())
            rows.push_back(text.substr(from, at - from));
        ASSERT_EQ(rows.size(), 3U) << text;
        EXPECT_TRUE(text.ends_with(line_end));
        EXPECT_EQ(rows[0].rfind("received (UTC),voltage 1 (V),", 0), 0U) << rows[0];
        EXPECT_NE(rows[1].find("Z,3.3,5.0,4.095,32768,"), std::string::npos) << rows[1];
        EXPECT_NE(rows[2].find("Z,0.0,5.0,4.095,32768,"), std::string::npos) << rows[2];
        std::string frame_hex;
        for (std::size_t i = 37; i < message.size(); ++i) {
            char pair[3];
            std::snprintf(pair, sizeof pair, "%02x", message[i]);
            frame_hex += pair;
        }
        EXPECT_TRUE(rows[2].ends_with("," + frame_hex)) << rows[2];
        EXPECT_EQ(decoder.console(), connected(engine.port()));
    }
}

// A stop one second into a burst of 30,000 frames ends the program at once, not after
// the backlog: between two messages, by the signal it was sent (Windows: Ctrl+C, which
// Wine hands over as SIGINT, ends it with STATUS_CONTROL_C_EXIT), leaving the last
// whole report and no temporary file.
TEST(Process, AStopInTheMiddleOfABurstEndsAtOnceLeavingAWholeReport) {
    const auto line_end = report_line_end();
    const bool windows = line_end == "\r\n";
    // Under an emulator (Wine, qemu) the program starts and ends more slowly.
    const auto at_once = std::getenv("DECODER_COMMAND") != nullptr ? 3s : 1s;
    struct stop_case {
        int signal;
        bool on_windows;
        int ends_with;
    };
    const stop_case cases[] = {
        {SIGINT, true, windows ? static_cast<int>(0xC000013AU & 0xFFU) : 128 + SIGINT},
        {SIGTERM, false, 128 + SIGTERM},
        {SIGHUP, false, 128 + SIGHUP},
    };
    for (const auto& c : cases) {
        if (windows && !c.on_windows) continue;
        SCOPED_TRACE(c.signal);
        test_support::connected_decoder station{start_time};
        ASSERT_TRUE(station.connected);
        std::thread sender([&station] { station.engine->send(fixtures::counted_burst(1, 30000)); });
        const auto deadline = test_support::clock::now() + 30s;
        while (!std::filesystem::exists(station.report) && test_support::clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
        std::this_thread::sleep_for(1s);
        station.decoder.signal(c.signal);
        const auto signalled = test_support::clock::now();
        const auto status = station.decoder.wait_exit(30s);
        // Wine 8 now and then ends a program by SIGKILL in the middle of its exit after
        // Ctrl+C (seen once in a few runs of this suite, never when run alone); Windows
        // does not. The program ended at once all the same, which is checked below.
        if (!(windows && status == 128 + SIGKILL)) {
            EXPECT_EQ(status, c.ends_with);
        }
        EXPECT_LT(test_support::clock::now() - signalled, at_once) << "ended after the backlog, not at once";
        station.engine->drop();
        sender.join();
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(station.folder.path()))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        // The engine's claim goes at the stop: claims do not pile up in the folder.
        EXPECT_EQ(names, (std::vector<std::string>{"console.txt", "tm.tmp"}));
        std::ifstream in(station.report, std::ios::binary);
        const std::string report(std::istreambuf_iterator<char>(in), {});
        EXPECT_EQ(std::count(report.begin(), report.end(), '\n'), 43) << report;
        EXPECT_EQ(report.rfind("3.3 V" + line_end, 0), 0U) << report;
        EXPECT_TRUE(report.ends_with(line_end));
    }
}

TEST(Process, AnImpossibleLengthDropsTheConnectionAndStartsAfresh) {
    test_support::connected_decoder station{start_time};
    ASSERT_TRUE(station.connected);
    station.engine->send(fixtures::message('K', {}));  // a whole message: this is an engine
    bytes garbage = fixtures::message('K', {});
    garbage[31] = 0x7F;  // a data length of about two gigabytes
    station.engine->send(garbage);
    ASSERT_TRUE(station.decoder.wait_console("impossible length", 10s));
    station.expect_request(15s);
    ASSERT_TRUE(station.connected);
    station.engine->send(fixtures::telemetry_message(fixtures::sample_block()));
    const auto expected = fixtures::sample_report(report_line_end());
    EXPECT_EQ(test_support::wait_file(station.report, expected, 10s), expected);
}

// A peer that speaks another protocol (an SSH server's banner and key exchange) is no
// engine: one line after the start-up lines, then quiet while the program keeps trying.
TEST(Process, APeerThatSpeaksSomethingElseIsSaidOnce) {
    test_support::connected_decoder station{start_time};
    ASSERT_TRUE(station.connected);
    const std::string banner = "SSH-2.0-OpenSSH_9.2p1 Debian-2+deb12u3\r\n" + std::string(60, '\x14');
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (attempt > 0) station.expect_request(15s);
        ASSERT_TRUE(station.connected) << attempt;
        station.engine->send(bytes(banner.begin(), banner.end()));
    }
    station.expect_request(15s);
    ASSERT_TRUE(station.connected);
    const auto console = station.decoder.console();
    const std::string line = "What the peer at 127.0.0.1:" + std::to_string(station.engine->port()) +
                             " sent looks like no packet engine (it began \"SSH-2.0-OpenSSH_9.2p1 De\"); trying "
                             "again every 5 seconds\n";
    EXPECT_EQ(console, "Connected to 127.0.0.1:" + std::to_string(station.engine->port()) + "\n\n" + line) << console;
}

// A FIFO (whose reader may stall the station in write), a folder or a device (which
// swallows rows) as the history or the outbox is refused at start: the line, the
// pause, the usage status, and no connection. Windows has neither.
TEST(Process, AHistoryThatIsNoRegularFileIsRefusedAtStart) {
    if (report_line_end() == "\r\n") GTEST_SKIP() << "no FIFO or device files under Wine";
    fake_engine engine;
    const std::string port = std::to_string(engine.port());
    struct refused_case {
        std::string option;
        std::string path;
        std::string what;
    };
    const refused_case cases[] = {
        {"--history", "history.csv", "The history "},   {"--history", "/dev/null", "The history "},
        {"--share-queue", "share.outbox", "The outbox "}, {"--share-queue", "/dev/null", "The outbox "},
        {"--share-queue", "folder", "The outbox "},
    };
    std::vector<test_support::temp_dir> folders(std::size(cases));
    ASSERT_EQ(::mkfifo((folders[0].path() / "history.csv").c_str(), 0644), 0);
    ASSERT_EQ(::mkfifo((folders[2].path() / "share.outbox").c_str(), 0644), 0);
    std::filesystem::create_directory(folders[4].path() / "folder");
    std::vector<std::unique_ptr<decoder_process>> runs;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        std::vector<std::string> args{cases[i].option, cases[i].path, "127.0.0.1", port};
        if (cases[i].option == "--share-queue")
            args.insert(args.begin(), {"--share", "99123", "--callsign", "DL1ABC", "--location", "49.7,8.9"});
        runs.push_back(std::make_unique<decoder_process>(folders[i].path(), args));
    }
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].option + " " + cases[i].path);
        EXPECT_EQ(runs[i]->wait_exit(start_time), 2);
        EXPECT_EQ(runs[i]->console(), cases[i].what + cases[i].path +
                                          " is no regular file: give a file name (it is created if need be)\n");
        EXPECT_GE(runs[i]->lifetime(), 4500ms) << "the line stays readable for 5 seconds";
    }
    EXPECT_FALSE(engine.accept(0ms)) << "connected with a history that cannot hold its rows";
}

// A history in a folder that is not there yet (a stick not yet mounted): said at
// start, before any frame; the station goes on, and the rows that waited land once
// the folder is there, with no further frame to carry them.
TEST(Process, AHistoryThatCannotBeWrittenAtStartIsSaidAtOnceAndItsRowsWait) {
    const auto line_end = report_line_end();
    const std::string history = "later/history.csv";
    test_support::connected_decoder station{start_time, {"--history", history}};
    ASSERT_TRUE(station.connected);
    const std::string at_start = "History " + history + " cannot be written (";
    ASSERT_TRUE(station.decoder.wait_console(at_start, 10s)) << station.decoder.console();
    const auto said = station.decoder.console();
    // What the outputs say at start follows the connection's line, with no empty line between.
    EXPECT_EQ(said, "Connected to 127.0.0.1:" + std::to_string(station.engine->port()) + "\n" +
                        said.substr(said.find(at_start)));
    EXPECT_TRUE(said.ends_with("); its rows will wait in memory until it can\n")) << said;

    for (std::uint32_t n = 1; n <= 3; ++n) {
        station.engine->send(fixtures::counted_message(n));
        ASSERT_EQ(test_support::wait_file(station.report, fixtures::counted_report(n, line_end), 10s),
                  fixtures::counted_report(n, line_end));
    }
    EXPECT_TRUE(station.decoder.running());
    std::this_thread::sleep_for(2500ms);  // past the first quick tries, into the steady ones
    std::filesystem::create_directory(station.folder.path() / "later");
    EXPECT_TRUE(station.decoder.wait_console("History " + history + " written again: 3 rows that waited ", 10s))
        << station.decoder.console();
    auto seen = test_support::read_history(station.folder.path() / history, line_end);
    EXPECT_EQ(seen.headings, 1);
    EXPECT_EQ(seen.counters, test_support::counted(1, 3));

    station.engine->send(fixtures::counted_message(4));
    ASSERT_EQ(test_support::wait_file(station.report, fixtures::counted_report(4, line_end), 10s),
              fixtures::counted_report(4, line_end));
    seen = test_support::wait_history(station.folder.path() / history, line_end, 4, 10s);
    EXPECT_EQ(seen.headings, 1);
    EXPECT_EQ(seen.counters, test_support::counted(1, 4));
    EXPECT_EQ(seen.broken, std::vector<std::string>{});
    const auto console = station.decoder.console();
    EXPECT_EQ(std::count(console.begin(), console.end(), '\n'), 3) << console;
}

}  // namespace
