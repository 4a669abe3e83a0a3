#include "outputs/metrics.hpp"
#include "outputs/page.hpp"
#include "outputs/replaced_file.hpp"
#include "outputs/report.hpp"
#include "outputs/status.hpp"
#include "platform/platform.hpp"
#include "support/fake_files.hpp"
#include "support/files.hpp"
#include "support/fixtures.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#ifndef _WIN32
#include <signal.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;
using core::steady;

using test_support::names_in;
using test_support::read_all;
using test_support::write_all;

// The lines of one write or retry, as one string ("" when nothing was said).
std::string write(outputs::replaced_file& file, std::string_view text, steady::time_point now) {
    core::lines said;
    file.write(text, now, said);
    std::string joined;
    for (const auto& line : said) joined += (joined.empty() ? "" : "\n") + line;
    return joined;
}
std::string retry(outputs::replaced_file& file, steady::time_point now) {
    core::lines said;
    file.retry(now, said);
    std::string joined;
    for (const auto& line : said) joined += (joined.empty() ? "" : "\n") + line;
    return joined;
}

// The name this process gives its first temporary report file.
std::string first_temporary(const fs::path& report) {
    return report.string() + "." + std::to_string(platform::process_id()) + ".new";
}

TEST(ReportFile, ReplacesTheOldReportWholeAndLeavesNothingBeside) {
    test_support::temp_dir dir;
    const auto path = (dir.path() / "tm.tmp").string();
    write_all(path, "an older and much longer report than the new one\n" + std::string(5000, 'x'));
    outputs::replaced_file report(platform::system_files(), path, "Report");
    EXPECT_EQ(write(report, "new\n", steady::now()), "");
    EXPECT_EQ(read_all(path), "new\n");
    EXPECT_EQ(write(report, "newer\n", steady::now()), "");
    EXPECT_EQ(read_all(path), "newer\n");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"tm.tmp"});
    EXPECT_FALSE(report.next_try());
}

TEST(ReportFile, AFolderInPlaceOfTheReportIsReportedAndTheNextOneSucceeds) {
    test_support::temp_dir dir;
    const auto path = dir.path() / "tm.tmp";
    fs::create_directories(path / "inside");
    outputs::replaced_file report(platform::system_files(), path.string(), "Report");
    const auto line = write(report, "report\n", steady::now());
    EXPECT_EQ(line.rfind("Cannot write Report " + path.string() + ": ", 0), 0U) << line;
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"tm.tmp"});
    EXPECT_FALSE(report.next_try());

    fs::remove_all(path);
    EXPECT_EQ(write(report, "report\n", steady::now()), "Report " + path.string() + " written again after 0 seconds");
    EXPECT_EQ(read_all(path), "report\n");
}

TEST(ReportFile, ATemporaryFileThatCannotBeMadeIsNamedInTheLine) {
    test_support::temp_dir dir;
    const auto path = dir.path() / "no-such-folder" / "tm.tmp";
    outputs::replaced_file report(platform::system_files(), path.string(), "Report");
    const auto line = write(report, "report\n", steady::now());
    EXPECT_EQ(line.rfind("Cannot write Report " + path.string() + " (its new copy " + first_temporary(path) + "): ", 0), 0U)
        << line;
}

// Whatever already has the temporary file's name (a link planted to make us write
// through it, another program's file, a folder) is stepped around and left as it was.
TEST(ReportFile, NothingInTheTemporaryFilesPlaceIsWrittenThrough) {
    enum class planted { symbolic_link, file, folder };
    for (const auto kind : {planted::symbolic_link, planted::file, planted::folder}) {
        test_support::temp_dir dir;
        const auto path = dir.path() / "tm.tmp";
        const fs::path temporary = first_temporary(path);
        write_all(dir.path() / "victim", "precious\n");
        write_all(path, "old\n");
        switch (kind) {
        case planted::symbolic_link: {
            std::error_code unsupported;
            fs::create_symlink(dir.path() / "victim", temporary, unsupported);
            if (unsupported) continue;  // a system where links need rights we lack
            break;
        }
        case planted::file: write_all(temporary, "another program's\n"); break;
        case planted::folder: fs::create_directory(temporary); break;
        }
        const auto before = names_in(dir.path());
        outputs::replaced_file report(platform::system_files(), path.string(), "Report");
        EXPECT_EQ(write(report, "new\n", steady::now()), "") << static_cast<int>(kind);
        EXPECT_EQ(read_all(path), "new\n");
        EXPECT_EQ(read_all(dir.path() / "victim"), "precious\n");
        EXPECT_EQ(names_in(dir.path()), before) << "nothing added, nothing taken away";
        if (kind == planted::file) {
            EXPECT_EQ(read_all(temporary), "another program's\n");
        }
    }
}

// A reader holding the old report open (Windows) refuses the rename over it; the new
// report waits and lands once the reader lets go, and is never written in place.
TEST(ReportFile, AReaderHoldingTheReportOpenDelaysTheNewOneButNeverCostsIt) {
    test_support::temp_dir dir;
    test_support::fake_files files;
    const auto path = dir.path() / "tm.tmp";
    write_all(path, "old\n");
    outputs::replaced_file report(files, path.string(), "Report");
    files.replace_busy = true;
    const auto start = steady::now();
    EXPECT_EQ(write(report, "new\n", start), "");
    ASSERT_TRUE(report.next_try());
    EXPECT_EQ(read_all(path), "old\n") << "never written in place";
    EXPECT_LE(*report.next_try(), start + 50ms) << "tried again soon at first";
    EXPECT_EQ(retry(report, start + 1s), "");
    EXPECT_LE(*report.next_try(), start + 1s + 500ms) << "and then every few hundred milliseconds";
    const auto line = retry(report, start + 2500ms);
    EXPECT_EQ(line.rfind("Report " + path.string() + " held by another program for 2 seconds (", 0), 0U) << line;
    EXPECT_EQ(retry(report, start + 2800ms), "") << "said once";
    EXPECT_EQ(write(report, "newer\n", start + 3s), "") << "a newer report takes the waiting one's place";
    EXPECT_EQ(names_in(dir.path()).size(), 2U);
    files.replace_busy = false;
    EXPECT_EQ(retry(report, start + 3500ms), "Report " + path.string() + " written after waiting 3 seconds");
    EXPECT_EQ(read_all(path), "newer\n");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"tm.tmp"});
    EXPECT_FALSE(report.next_try());
}

// A report still waiting at the end is said, by its label, and its file removed.
TEST(ReportFile, AReportStillWaitingAtTheEndIsSaidAndLeavesNothingBehind) {
    test_support::temp_dir dir;
    test_support::fake_files files;
    const auto path = dir.path() / "tm.html";
    write_all(path, "old\n");
    files.replace_busy = true;
    outputs::replaced_file page(files, path.string(), "Status page");
    core::lines said;
    page.write("new\n", steady::now(), said);
    EXPECT_TRUE(said.empty());
    EXPECT_EQ(names_in(dir.path()).size(), 2U) << "the new page waits beside the old";
    page.abandon(said);
    EXPECT_EQ(said, core::lines{"Status page " + path.string() +
                                " still held by another program at the stop; its newest version is lost"});
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"tm.html"});
    EXPECT_EQ(read_all(path), "old\n");
}

#ifndef _WIN32
// A SIGKILL between a report's write and its rename leaves its temporary file: the
// next start removes those of processes that have gone, and only those.
TEST(ReportFile, TemporaryFilesOfProcessesGoneAreRemovedAtStart) {
    // A number no process has, found from the top of the range down: no child of our
    // own, since a fork under qemu-user can spin.
    pid_t free_id = 4'194'303;
    while (free_id > 1 && !(::kill(free_id, 0) == -1 && errno == ESRCH)) --free_id;
    ASSERT_GT(free_id, 1);
    const auto gone = std::to_string(free_id);
    const auto running = std::to_string(::getppid());
    test_support::temp_dir dir;
    const std::vector<std::string> names{"tm.tmp",
                                         "tm.tmp." + gone + ".new",
                                         "tm.tmp." + gone + "-7.new",
                                         "tm.tmp." + running + ".new",
                                         "tm.tmp." + std::to_string(platform::process_id()) + ".new",
                                         "tm.tmp.notes.new",
                                         "tm.tmp." + gone + ".old",
                                         "other." + gone + ".new"};
    for (const auto& name : names) write_all(dir.path() / name, "x");
    outputs::replaced_file report(platform::system_files(), (dir.path() / "tm.tmp").string(), "Report");
    report.remove_stale();
    auto kept = names;
    kept.erase(kept.begin() + 1, kept.begin() + 3);
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(names_in(dir.path()), kept);
}

// Every file replaced whole removes what a process gone left beside it at its start,
// as the report does: a status page's or status file's copy may be a megabyte.
TEST(ReportFile, EveryReplacedFileRemovesTheTemporaryFilesOfProcessesGone) {
    pid_t free_id = 4'194'303;
    while (free_id > 1 && !(::kill(free_id, 0) == -1 && errno == ESRCH)) --free_id;
    ASSERT_GT(free_id, 1);
    const auto gone = std::to_string(free_id);
    using make_one = std::unique_ptr<outputs::output> (*)(const outputs::output_settings&, const formats::health&);
    struct case_t {
        const char* name;
        std::string outputs::output_settings::*file;
        make_one make;
    };
    const case_t cases[] = {
        {"tm.tmp", &outputs::output_settings::report,
         [](const outputs::output_settings& settings, const formats::health&) -> std::unique_ptr<outputs::output> {
             return std::make_unique<outputs::report>(platform::system_files(), settings);
         }},
        {"p.html", &outputs::output_settings::page,
         [](const outputs::output_settings& settings,
            const formats::health& station) -> std::unique_ptr<outputs::output> {
             return std::make_unique<outputs::page>(platform::system_files(), settings, station);
         }},
        {"s.json", &outputs::output_settings::status,
         [](const outputs::output_settings& settings,
            const formats::health& station) -> std::unique_ptr<outputs::output> {
             return std::make_unique<outputs::status_file>(platform::system_files(), settings, station);
         }},
        {"m.prom", &outputs::output_settings::metrics,
         [](const outputs::output_settings& settings,
            const formats::health& station) -> std::unique_ptr<outputs::output> {
             return std::make_unique<outputs::metrics_file>(platform::system_files(), settings, station);
         }},
    };
    for (const auto& one : cases) {
        SCOPED_TRACE(one.name);
        test_support::temp_dir dir;
        const std::string name = one.name;
        const std::string running = name + "." + std::to_string(::getppid()) + ".new";
        write_all(dir.path() / (name + "." + gone + ".new"), std::string(1000, 'x'));
        write_all(dir.path() / (name + "." + gone + "-3.new"), "x");
        write_all(dir.path() / running, "x");
        outputs::output_settings settings;
        settings.report = (dir.path() / "tm.tmp").string();
        settings.*one.file = (dir.path() / name).string();
        const formats::health station;
        core::lines said;
        one.make(settings, station)->start(steady::now(), said);
        const auto names = names_in(dir.path());
        EXPECT_EQ(std::count(names.begin(), names.end(), name + "." + gone + ".new"), 0);
        EXPECT_EQ(std::count(names.begin(), names.end(), name + "." + gone + "-3.new"), 0);
        EXPECT_EQ(std::count(names.begin(), names.end(), running), 1) << "a process still running keeps its own";
    }
}
#endif

}  // namespace
