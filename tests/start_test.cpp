// What the decoder refuses at start, and whom it waits for: one file named for two
// jobs, a second decoder against the same engine in one folder, an engine not there
// yet.

#include "support/fake_engine.hpp"
#include "support/files.hpp"
#include "support/fixtures.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <map>

namespace {

using namespace std::chrono_literals;
using test_support::decoder_process;
using test_support::fake_engine;

// Wine takes a while to start a program, the first time above all.
constexpr auto start_time = 60s;

bool under_wine() { return test_support::report_line_end() == "\r\n"; }
bool under_qemu() { return std::getenv("DECODER_UNDER_QEMU") != nullptr; }

// Every file in a folder with its content, but the test's own console capture.
std::map<std::string, std::string> folder_contents(const std::filesystem::path& folder) {
    std::map<std::string, std::string> contents;
    for (const auto& name : test_support::names_in(folder))
        if (name != "console.txt") contents[name] = test_support::read_all(folder / name);
    return contents;
}

// A wrapper that runs the decoder in `folder`, its console staying in a folder of its
// own: decoders sharing a folder would share the console capture too.
std::vector<std::string> working_in(const std::filesystem::path& folder) {
    return {"sh", "-c", "cd \"$0\" && exec \"$@\"", folder.string()};
}

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

// A history replayed into itself grew until the disk was full; a page or the report
// written over the history destroyed it. Each is refused before anything is written
// or connected.
TEST(Start, OneFileForTwoJobsIsRefusedWithNothingWritten) {
    fake_engine engine;
    const std::string port = std::to_string(engine.port());
    const std::string history = "received (UTC),rest\n2026-01-01T00:00:00Z,row\n";
    struct refused_case {
        std::vector<std::string> args;
        std::string line;
    };
    std::vector<refused_case> cases{
        {{"--replay", "h.csv", "--history", "h.csv"}, "--history h.csv and --replay h.csv"},
        {{"--history", "x.csv", "--page", "x.csv", "127.0.0.1", port}, "--history x.csv and --page x.csv"},
        {{"--history", "tm.tmp", "127.0.0.1", port}, "The report tm.tmp and --history tm.tmp"},
        {{"127.0.0.1", port, "--page", "./sub/../tm.tmp"}, "The report tm.tmp and --page ./sub/../tm.tmp"},
        {{"--page", "hard.html", "--history", "h.csv", "127.0.0.1", port}, "--history h.csv and --page hard.html"},
        {{"--share", "99123", "--callsign", "DL1ABC", "--location", "49.7,8.9", "--history", "h.csv", "--share-queue",
          "h.csv", "127.0.0.1", port},
         "--history h.csv and --share-queue h.csv"},
        {{"--share", "99123", "--callsign", "DL1ABC", "--location", "49.7,8.9", "--share-queue", "tm.tmp",
          "127.0.0.1", port},
         "The report tm.tmp and --share-queue tm.tmp"},
        {{"--share", "99123", "--callsign", "DL1ABC", "--location", "49.7,8.9", "--history", "share.outbox",
          "127.0.0.1", port},
         "--history share.outbox and the outbox share.outbox"},
    };
    if (!under_wine())
        cases.push_back(
            {{"--history", "h.csv", "--page", "link.html", "127.0.0.1", port}, "--history h.csv and --page link.html"});
    std::vector<test_support::temp_dir> folders(cases.size());
    std::vector<std::map<std::string, std::string>> before;
    std::vector<std::unique_ptr<decoder_process>> runs;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& folder = folders[i].path();
        test_support::write_all(folder / "h.csv", history);
        test_support::write_all(folder / "tm.tmp", "the last report\n");
        std::filesystem::create_directory(folder / "sub");
        std::filesystem::create_hard_link(folder / "h.csv", folder / "hard.html");
        if (!under_wine()) std::filesystem::create_symlink("h.csv", folder / "link.html");
        before.push_back(folder_contents(folder));
        // Side by side, so the pauses overlap.
        runs.push_back(std::make_unique<decoder_process>(folder, cases[i].args));
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].line);
        EXPECT_EQ(runs[i]->wait_exit(start_time), 2);
        EXPECT_EQ(runs[i]->console(), cases[i].line + " are the same file: give each a file of its own\n");
        // A replay is run from a console already open: its refusal ends at once.
        const bool replay = std::find(cases[i].args.begin(), cases[i].args.end(), "--replay") != cases[i].args.end();
        if (!replay) {
            EXPECT_GE(runs[i]->lifetime(), 4500ms) << "the line stays readable for 5 seconds";
        }
        EXPECT_EQ(folder_contents(folders[i].path()), before[i]);
    }
    EXPECT_FALSE(engine.accept(0ms)) << "connected with a file named for two jobs";
}

// The files kept beside others (the journal's compaction copy, the locks), the
// authorities, and a file named as an older outbox that holds none of its lines were
// lost to the first compaction, to every start, or deleted at the first frame.
TEST(Start, FilesKeptBesideOthersAndFilesThatAreNoOutboxAreRefused) {
    fake_engine engine;
    const std::string port = std::to_string(engine.port());
    const std::vector<std::string> influx{"--influx", "http://127.0.0.1:1/write?db=qx7t"};
    struct refused_case {
        std::vector<std::string> args;
        std::string line;
    };
    const auto same = [](const std::string& a, const std::string& b) {
        return a + " and " + b + " are the same file: give each a file of its own";
    };
    const std::vector<refused_case> cases{
        {{"--history", "decoder.journal.new"},
         same("--history decoder.journal.new", "the journal's compaction copy decoder.journal.new")},
        {{"--history", "decoder.journal.lock"},
         same("--history decoder.journal.lock", "the journal's lock decoder.journal.lock")},
        {{"--history", "influx.outbox.lock"},
         same("--history influx.outbox.lock", "the InfluxDB outbox's lock influx.outbox.lock")},
        {{"--influx-queue", "ca.pem", "--influx-ca", "ca.pem"}, same("--influx-queue ca.pem", "--influx-ca ca.pem")},
        {{"--influx-queue", "notes.txt"},
         "--influx-queue notes.txt holds no outbox lines: frames an older version left waiting there would move into "
         "the journal and the file be deleted; name a file of its own, or none"},
    };
    std::vector<test_support::temp_dir> folders(cases.size());
    std::vector<std::map<std::string, std::string>> before;
    std::vector<std::unique_ptr<decoder_process>> runs;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& folder = folders[i].path();
        std::string rows = "received (UTC),rest\n";
        for (int row = 0; row < 40; ++row) rows += "2026-01-01T00:00:00Z,row " + std::to_string(row) + "\n";
        for (const auto* name : {"decoder.journal.new", "decoder.journal.lock", "influx.outbox.lock"})
            test_support::write_all(folder / name, rows);
        test_support::write_all(folder / "ca.pem", "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n");
        test_support::write_all(folder / "notes.txt", "the antenna's cable wants a look\n");
        before.push_back(folder_contents(folder));
        auto args = influx;
        args.insert(args.end(), cases[i].args.begin(), cases[i].args.end());
        args.insert(args.end(), {"127.0.0.1", port});
        runs.push_back(std::make_unique<decoder_process>(folder, args));
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].line);
        EXPECT_EQ(runs[i]->wait_exit(start_time), 2);
        EXPECT_EQ(runs[i]->console(), cases[i].line + "\n");
        EXPECT_EQ(folder_contents(folders[i].path()), before[i]);
    }
    EXPECT_FALSE(engine.accept(0ms)) << "connected with a file kept beside another named for a job";
}

// A clean stop takes its claims with it, the engine's, the journal's and the outboxes',
// so that they do not pile up in the folder; the next decoder makes its own.
TEST(Start, AStopLeavesNoClaimInTheFolder) {
    fake_engine engine;
    const std::string port = std::to_string(engine.port());
    test_support::temp_dir folder;
    const std::vector<std::string> args{"--influx", "http://127.0.0.1:1/write?db=qx7t", "127.0.0.1", port};
    const auto claims = [&folder] {
        std::vector<std::string> found;
        for (const auto& name : test_support::names_in(folder.path()))
            if (name.ends_with(".lock")) found.push_back(name);
        return found;
    };
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        decoder_process decoder(folder.path(), args);
        ASSERT_TRUE(engine.accept(start_time));
        ASSERT_TRUE(decoder.wait_console("Connected to", start_time)) << decoder.console();
        EXPECT_NE(claims(), std::vector<std::string>{}) << "held while it runs";
        decoder.signal(SIGINT);
        static_cast<void>(decoder.wait_exit(30s));
        engine.drop();
        EXPECT_EQ(claims(), std::vector<std::string>{});
    }
}

std::string taken_line(const decoder_process& first, std::uint16_t port) {
    // Under Wine the process id is the Windows one, which the test cannot know.
    const std::string process = under_wine() ? "" : " (process " + std::to_string(first.pid()) + ")";
    return "Another decoder" + process + " already takes frames from 127.0.0.1:" + std::to_string(port) +
           " in this folder\n";
}

// Two decoders against one engine in one folder would both write the report and
// every history row twice. The second ends as a failed start does; once the first has
// gone, crash or not, a new one starts.
// Any name for the engine is the engine: the claim is on the address connected to.
TEST(Start, ASecondDecoderAgainstTheSameEngineInTheFolderIsRefused) {
    test_support::connected_decoder first{start_time, {"--history", "h.csv"}};
    ASSERT_TRUE(first.connected);
    const std::vector<std::string> address{"--history", "h.csv", "127.0.0.1", std::to_string(first.engine->port())};
    // Under qemu-user the program's connecting thread cannot run glibc's resolver, so
    // there the engine has only its numeric name.
    const std::vector<std::string> names =
        under_qemu() ? std::vector<std::string>{"127.0.0.1"} : std::vector<std::string>{"127.0.0.1", "localhost", "127.1"};
    std::vector<test_support::temp_dir> consoles(names.size());
    std::vector<std::unique_ptr<decoder_process>> seconds;
    for (std::size_t i = 0; i < names.size(); ++i) {
        seconds.push_back(std::make_unique<decoder_process>(
            consoles[i].path(),
            std::vector<std::string>{"--history", "h.csv", names[i], std::to_string(first.engine->port())},
            working_in(first.folder.path())));
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(names[i]);
        auto& second = *seconds[i];
        EXPECT_EQ(second.wait_exit(start_time), 1);
        EXPECT_GE(second.lifetime(), 4500ms) << "the line stays readable for 5 seconds";
        const auto said = second.console();
        if (under_wine()) {
            EXPECT_TRUE(said.starts_with("Another decoder (process ")) << said;
            EXPECT_TRUE(said.ends_with(taken_line(first.decoder, first.engine->port()).substr(15))) << said;
        } else {
            EXPECT_EQ(said, taken_line(first.decoder, first.engine->port()));
        }
    }

    first.engine->send(fixtures::counted_message(1));
    const auto line_end = test_support::report_line_end();
    ASSERT_EQ(test_support::wait_file(first.report, fixtures::counted_report(1, line_end), 10s),
              fixtures::counted_report(1, line_end));
    EXPECT_EQ(test_support::wait_history(first.folder.path() / "h.csv", line_end, 1, 10s).counters,
              test_support::counted(1, 1));

    first.decoder.signal(SIGKILL);
    ASSERT_TRUE(first.decoder.wait_exit(10s));
    // The refused ones connected only to learn the address, and asked for nothing: their
    // connections wait in the engine's queue, closed.
    for (std::size_t i = 0; i < names.size(); ++i) {
        ASSERT_TRUE(first.engine->accept(10s));
        EXPECT_TRUE(first.engine->read(36, 10s).empty()) << names[i];
    }
    test_support::temp_dir third_console;
    decoder_process third(third_console.path(), address, working_in(first.folder.path()));
    ASSERT_TRUE(first.engine->accept(start_time)) << third.console();
    EXPECT_EQ(first.engine->read(36, 10s), test_support::monitoring_request());
    first.engine->send(fixtures::counted_message(2));
    ASSERT_EQ(test_support::wait_file(first.report, fixtures::counted_report(2, line_end), 10s),
              fixtures::counted_report(2, line_end));
    EXPECT_EQ(test_support::wait_history(first.folder.path() / "h.csv", line_end, 2, 10s).counters,
              test_support::counted(1, 2));
    EXPECT_TRUE(third.running());
    EXPECT_EQ(third.console().find("Another decoder"), std::string::npos) << third.console();
}

// Two receivers feeding one report: both run, and each is told once of the other, the
// second at its start, the first when it finds the second.
TEST(Start, DecodersOfTwoEnginesShareAFolderAndEachSaysSoOnce) {
    test_support::temp_dir folder;
    test_support::temp_dir first_console;
    test_support::temp_dir second_console;
    fake_engine first_engine;
    fake_engine second_engine;
    decoder_process first(first_console.path(), {"127.0.0.1", std::to_string(first_engine.port())},
                          working_in(folder.path()));
    ASSERT_TRUE(first_engine.accept(start_time));
    ASSERT_EQ(first_engine.read(36, 10s), test_support::monitoring_request());
    decoder_process second(second_console.path(), {"127.0.0.1", std::to_string(second_engine.port())},
                           working_in(folder.path()));
    ASSERT_TRUE(second_engine.accept(start_time));
    ASSERT_EQ(second_engine.read(36, 10s), test_support::monitoring_request());

    // Under Wine the process id is the Windows one, which the test cannot know.
    const auto sharing = [](const decoder_process& other, std::uint16_t port) {
        if (under_wine()) return std::string("Another decoder (process ");
        return "Another decoder (process " + std::to_string(other.pid()) +
               ", frames from 127.0.0.1:" + std::to_string(port) + ")";
    };
    const std::string shares = " shares this folder and writes its report tm.tmp too\n";
    ASSERT_TRUE(second.wait_console(shares, 10s)) << second.console();
    ASSERT_TRUE(first.wait_console(shares, 15s)) << first.console();
    std::this_thread::sleep_for(11s);  // two more looks at the folder
    const std::pair<decoder_process*, std::string> seen[] = {
        {&first, sharing(second, second_engine.port())},
        {&second, sharing(first, first_engine.port())},
    };
    for (const auto& [decoder, line] : seen) {
        const auto said = decoder->console();
        EXPECT_EQ(count_of(said, shares), 1U) << said;
        EXPECT_EQ(count_of(said, line), 1U) << said;
        EXPECT_TRUE(decoder->running());
    }
}

// Two decoders of two engines in one folder, sharing: one outbox numbering the frames
// of both would lose some and send others twice. The second is refused at start.
TEST(Start, ASecondDecoderNamingTheSameOutboxIsRefused) {
    test_support::temp_dir folder;
    test_support::temp_dir first_console;
    test_support::temp_dir second_console;
    fake_engine first_engine;
    fake_engine second_engine;
    const auto sharing = [](std::uint16_t port) {
        return std::vector<std::string>{"--share", "99123", "--callsign", "DL1ABC", "--location", "49.7,8.9",
                                        "--share-url", "http://127.0.0.1:" + std::to_string(test_support::closed_port()) + "/",
                                        "127.0.0.1", std::to_string(port)};
    };
    decoder_process first(first_console.path(), sharing(first_engine.port()), working_in(folder.path()));
    ASSERT_TRUE(first_engine.accept(start_time));
    ASSERT_EQ(first_engine.read(36, 10s), test_support::monitoring_request());
    decoder_process second(second_console.path(), sharing(second_engine.port()), working_in(folder.path()));
    EXPECT_EQ(second.wait_exit(start_time), 2);
    // No outbox of an older version is there: the journal is what the two would share.
    const auto names = test_support::names_in(folder.path());
    EXPECT_EQ(std::count(names.begin(), names.end(), "share.outbox.lock"), 0);
    EXPECT_EQ(std::count(names.begin(), names.end(), "decoder.journal.lock"), 1);
    const std::string line = " already forwards frames through decoder.journal: give each decoder a journal of its own "
                             "(--journal)\n";
    if (under_wine()) {
        EXPECT_TRUE(second.console().starts_with("Another decoder (process ")) << second.console();
        EXPECT_TRUE(second.console().ends_with(line)) << second.console();
    } else {
        EXPECT_EQ(second.console(), "Another decoder (process " + std::to_string(first.pid()) + ")" + line);
    }
    EXPECT_FALSE(second_engine.accept(0ms)) << "the second decoder connected";
    EXPECT_TRUE(first.running());
}

// A journal behind a symbolic link would append its lines after whatever file the
// link names: refused at start, dangling or not, and the file it names is left alone.
TEST(Start, AJournalThatIsASymbolicLinkIsRefused) {
    if (under_wine()) GTEST_SKIP() << "no symbolic links made from Linux for Windows";
    for (const bool dangling : {true, false}) {
        SCOPED_TRACE(dangling);
        test_support::temp_dir folder;
        if (!dangling) test_support::write_all(folder.path() / "notes.txt", "mine\n");
        std::filesystem::create_symlink(dangling ? "gone/decoder.journal" : "notes.txt", folder.path() / "decoder.journal");
        fake_engine engine;
        test_support::temp_dir console;
        decoder_process decoder(console.path(),
                                {"--share", "99123", "--callsign", "DL1ABC", "--location", "49.7,8.9", "127.0.0.1",
                                 std::to_string(engine.port())},
                                working_in(folder.path()));
        EXPECT_EQ(decoder.wait_exit(start_time), 2);
        EXPECT_EQ(decoder.console(), "The journal decoder.journal is a symbolic link: give the name of a file of its own "
                                     "(it is created if need be)\n");
        if (!dangling) {
            EXPECT_EQ(test_support::read_all(folder.path() / "notes.txt"), "mine\n");
        }
        EXPECT_FALSE(engine.accept(0ms));
    }
}

// An engine never reached leaves no claim behind: the claims in a folder are those of
// engines decoders are connected to.
TEST(Start, AnEngineNeverReachedLeavesNoClaim) {
    test_support::temp_dir folder;
    const auto port = test_support::closed_port();
    decoder_process decoder(folder.path(), {"--wait-for-engine", "127.0.0.1", std::to_string(port)});
    ASSERT_TRUE(decoder.wait_console("Cannot reach the packet engine", start_time)) << decoder.console();
    const auto names = test_support::names_in(folder.path());
    EXPECT_EQ(std::count_if(names.begin(), names.end(), [](const std::string& n) { return n.starts_with(".decoder-"); }),
              0);
}

// Started before its engine (at boot, say), the decoder with --wait-for-engine says
// the failure once and connects when the engine comes; without it the failed start
// ends the program, as Process.StartUpFailuresPrintTheirLinePauseAndFail shows.
TEST(Start, WaitForEngineConnectsOnceTheEngineListens) {
    test_support::temp_dir folder;
    const auto port = test_support::closed_port();
    decoder_process decoder(folder.path(), {"--wait-for-engine", "127.0.0.1", std::to_string(port)});
    const std::string failure = "Cannot reach the packet engine at 127.0.0.1:" + std::to_string(port) + ": ";
    ASSERT_TRUE(decoder.wait_console(failure, start_time)) << decoder.console();
    std::this_thread::sleep_for(10s);
    EXPECT_TRUE(decoder.running());
    fake_engine engine(port);
    ASSERT_TRUE(engine.accept(15s)) << decoder.console();
    EXPECT_EQ(engine.read(36, 10s), test_support::monitoring_request());
    const auto line_end = test_support::report_line_end();
    engine.send(fixtures::counted_message(1));
    EXPECT_EQ(test_support::wait_file(folder.path() / "tm.tmp", fixtures::counted_report(1, line_end), 10s),
              fixtures::counted_report(1, line_end));
    ASSERT_TRUE(decoder.wait_console("Connected to 127.0.0.1:" + std::to_string(port), 10s)) << decoder.console();
    const auto said = decoder.console();
    EXPECT_EQ(count_of(said, failure), 1U) << said;
    EXPECT_TRUE(said.starts_with(failure)) << said;
    EXPECT_TRUE(said.find("trying again every 5 seconds\n") < said.find("Connected to")) << said;
}

}  // namespace
