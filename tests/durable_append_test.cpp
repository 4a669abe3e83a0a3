// Every file that only grows, as a power cut leaves it: its last line torn. Whatever
// appends to it next must leave that line alone on its own and add whole lines after
// it, never end the torn one with its own text.

#include "formats/journal_lines.hpp"
#include "outputs/durable_append.hpp"
#include "outputs/history.hpp"
#include "outputs/journal.hpp"
#include "outputs/share.hpp"
#include "support/files.hpp"
#include "support/fixtures.hpp"
#include "support/noted_satellite.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <thread>

namespace {

using namespace std::chrono_literals;
using core::steady;

// One way the program adds to a growing file, wrapped so that the same test can run them all over
// a file with a torn last line.
struct appender {
    const char* name;
    // Must be the name that append really writes to, since the test tears this file beforehand and
    // reads it afterwards.
    std::string file;  // in the test's folder
    std::function<void(platform::file_system&, const std::string& folder)> append;
    // True when the append is done by a thread of the object's own, so that the test can leave it
    // out where the environment asks for that.
    bool needs_thread = false;
};

// Has no newline at its end, which is what makes it torn. Its length also serves as the mark for
// whether something has been added.
const std::string torn = "F 41 1797330093560 A2B0C0 2c";  // cut off mid-line

core::frame telemetry(const std::vector<std::uint8_t>& bytes) {
    return {bytes, core::received_time(1797330093560ms)};
}

// Each entry builds its object afresh on the file that is already torn, as a program does at its
// next start. The journal must stay second, because a test below picks it by index.
std::vector<appender> appenders() {
    return {
        {"the one append", "any.txt",
         [](platform::file_system& files, const std::string& folder) {
             ASSERT_EQ(outputs::durable_append(files, folder + "/any.txt", "whole line\n"), "");
         }},
        {"the journal", "decoder.journal",
         [](platform::file_system& files, const std::string& folder) {
             outputs::journal journal(files, folder + "/decoder.journal");
             core::lines said;
             // Joining comes before staging under the same name. The frame then reaches the file
             // through commit and write_due, so leaving out one of these steps could leave nothing
             // to check.
             static_cast<void>(journal.join("share", {}, steady::time_point{}, said));
             static_cast<void>(journal.stage("share", {0, core::received_time(1797330093560ms), "A2B0"}));
             journal.commit(steady::time_point{});
             journal.write_due(steady::time_point{}, said);
         }},
        {"the history", "h.csv",
         [](platform::file_system& files, const std::string& folder) {
             outputs::output_settings settings;
             settings.history = folder + "/h.csv";
             outputs::history_file history(files, settings);
             core::lines said;
             history.start(steady::time_point{}, said);
             const auto frame = test_support::frame_of(fixtures::sample_block());
             history.take(telemetry(frame), steady::time_point{}, said);
         }},
        {"a satellite's history", "NOTED-1.csv",
         [](platform::file_system& files, const std::string& folder) {
             outputs::output_settings settings;
             settings.satellites = test_support::noted_satellites(folder);
             // The index picks the first of the noted satellites, which is why the file is named
             // after that satellite and not taken from settings.history.
             outputs::history_file history(files, settings, outputs::history_file::satellite_index{0});
             core::lines said;
             history.start(steady::time_point{}, said);
             outputs::satellite_readers readers(*settings.satellites);
             const auto frame = test_support::noted_frame("NT1", 1, true, "note");
             // Takes the frame together with its decoded values, so readers has to decode it
             // first, with the same satellite index 0.
             history.take_described({telemetry(frame), 0, readers.decode(frame, 0)}, steady::time_point{}, said);
         }},
        {"the stations file", "stations.csv",
         [](platform::file_system& files, const std::string& folder) {
             outputs::history_file stations(files, folder + "/stations.csv", "time,station\n");
             core::lines said;
             stations.append("2026-12-15T06:00:00.000Z,a\n", steady::time_point{}, said);
         }},
        {"the refused frames", "share.outbox.refused",
         [](platform::file_system& files, const std::string& folder) {
             outputs::share_options options;
             options.settings.norad_id = 99123;
             options.settings.callsign = "DL1ABC";
             options.outbox = folder + "/share.outbox";
             // Stands in for the network. The request itself succeeds but the answer is 400, so
             // the frame is refused and goes to the .refused file beside the outbox.
             auto share = outputs::make_share(files, options, [](const platform::http_request&, const std::atomic<bool>&) {
                 return platform::http_answer{platform::http_failure::none, 400, "Bad Request"};
             });
             core::lines said;
             // A made-up clock, moved by hand below, so that waits measured on it pass at once.
             // The deadline further down uses the real clock.
             steady::time_point now{};
             share->start(now, said);
             const auto frame = test_support::frame_of(fixtures::sample_block());
             share->take(telemetry(frame), now, said);
             const auto deadline = std::chrono::steady_clock::now() + 10s;
             // The file already holds the torn text, so only growth beyond that length shows that
             // the refused frame was written. The ten real seconds keep a failure from hanging the
             // test.
             while (std::filesystem::file_size(folder + "/share.outbox.refused") <= torn.size() &&
                    std::chrono::steady_clock::now() < deadline) {
                 // Each turn moves the made-up clock by a second, while the real sleep of a
                 // millisecond gives the sending thread time to work.
                 now += 1s;
                 share->retry(now, said);
                 std::this_thread::sleep_for(1ms);
             }
             share->finish(now, said);
         },
         true},
    };
}

TEST(TornLastLine, EveryAppendLeavesItAloneAndAddsWholeLines) {
    const auto line_end = std::string(platform::line_end());
    for (const auto& user : appenders()) {
        SCOPED_TRACE(user.name);
        // Passes over just this entry and goes on with the others, where a skip of the whole test
        // would lose them.
        if (user.needs_thread && std::getenv("DECODER_UNDER_QEMU") != nullptr) continue;
        test_support::temp_dir dir;
        const auto path = (dir.path() / user.file).string();
        test_support::write_all(path, torn);
        user.append(platform::system_files(), dir.path().string());
        // Read after append has returned, when the objects made inside it are gone.
        const auto text = test_support::read_all(path);
        // The torn line, ended on its own; then whole lines, each ended.
        ASSERT_GT(text.size(), torn.size() + 1);
        EXPECT_EQ(text.substr(0, torn.size()), torn);
        const auto after = text.substr(torn.size());
        // Either form of line end may close the torn line. If text followed it directly, the two
        // would run together into one damaged line and the new entry would be lost.
        EXPECT_TRUE(after.starts_with("\n") || after.starts_with(line_end)) << text;
        EXPECT_EQ(text.back(), '\n') << text;
    }
}

// The journal then reads the torn line as damaged, the new frame as whole.
TEST(TornLastLine, TheJournalSkipsItAndKeepsTheFrameAfter) {
    test_support::temp_dir dir;
    const auto path = (dir.path() / "decoder.journal").string();
    test_support::write_all(path, torn);
    // Entry 1 is the journal, and its file name is the one torn above.
    appenders()[1].append(platform::system_files(), dir.path().string());
    const auto found = formats::journal_lines::read_journal(test_support::read_all(path));
    ASSERT_EQ(found.waiting.size(), 1U);
    // The torn line carries A2B0C0 and the new one A2B0, so this also shows that the waiting frame
    // is the new one.
    EXPECT_EQ(found.waiting.front().frame.hex, "A2B0");
    // The torn line is counted as damaged, not silently passed over.
    EXPECT_EQ(found.unreadable, 1U);
}


// A file held open for its life and without checksums: a torn last line is cut off,
// never ended, so that it is never read as whole.
TEST(TornLastLine, AFileHeldOpenHasItCutOff) {
    struct row {
        std::string before;
        std::string after;
    };
    // The file is cut back to just after its last newline: "c,d,al" goes and "a,b\n" stays. With
    // no newline at all nothing is left, and a file that is whole or empty is not changed.
    for (const row& r : std::vector<row>{{"a,b\nc,d,al", "a,b\n"}, {"a,b\n", "a,b\n"}, {"torn", ""}, {"", ""}}) {
        test_support::temp_dir dir;
        const auto path = (dir.path() / "collector.journal").string();
        test_support::write_all(path, r.before);
        auto& files = platform::system_files();
        const auto opened = files.open_for_append(path);
        ASSERT_NE(opened.file, platform::no_file);
        platform::unique_file file(files, opened.file);
        // Must run before the first write, or the new text would be joined to the torn line and go
        // with it.
        EXPECT_EQ(outputs::cut_torn_line(files, path, file.get()), "");
        EXPECT_EQ(files.write(file.get(), "next\n"), "");
        // Closed before the file is read back by its path.
        static_cast<void>(file.close());
        EXPECT_EQ(test_support::read_all(path), r.after + "next\n") << r.before;
    }
}

}  // namespace
