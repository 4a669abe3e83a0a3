#include "telemetry/report_file.hpp"
#include "platform/platform.hpp"
#include "support/fake_files.hpp"
#include "support/files.hpp"
#include "support/fixtures.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;
using telemetry::steady;

using test_support::names_in;
using test_support::read_all;
using test_support::write_all;

// The name this process gives its first temporary report file.
std::string first_temporary(const fs::path& report) {
    return report.string() + "." + std::to_string(platform::process_id()) + ".new";
}

TEST(ReportFile, ReplacesTheOldReportWholeAndLeavesNothingBeside) {
    test_support::temp_dir dir;
    const auto path = (dir.path() / "tm.tmp").string();
    write_all(path, "an older and much longer report than the new one\n" + std::string(5000, 'x'));
    telemetry::report_file report(platform::system_files(), path);
    EXPECT_EQ(report.write("new\n", steady::now()), "");
    EXPECT_EQ(read_all(path), "new\n");
    EXPECT_EQ(report.write("newer\n", steady::now()), "");
    EXPECT_EQ(read_all(path), "newer\n");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"tm.tmp"});
    EXPECT_FALSE(report.next_try());
}

TEST(ReportFile, AFolderInPlaceOfTheReportIsReportedAndTheNextOneSucceeds) {
    test_support::temp_dir dir;
    const auto path = dir.path() / "tm.tmp";
    fs::create_directories(path / "inside");
    telemetry::report_file report(platform::system_files(), path.string());
    const auto line = report.write("report\n", steady::now());
    EXPECT_EQ(line.rfind("Cannot write " + path.string() + ": ", 0), 0U) << line;
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"tm.tmp"});
    EXPECT_FALSE(report.next_try());

    fs::remove_all(path);
    EXPECT_EQ(report.write("report\n", steady::now()), "");
    EXPECT_EQ(read_all(path), "report\n");
}

TEST(ReportFile, ATemporaryFileThatCannotBeMadeIsNamedInTheLine) {
    test_support::temp_dir dir;
    const auto path = dir.path() / "no-such-folder" / "tm.tmp";
    telemetry::report_file report(platform::system_files(), path.string());
    const auto line = report.write("report\n", steady::now());
    EXPECT_EQ(line.rfind("Cannot write " + first_temporary(path) + ": ", 0), 0U) << line;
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
        telemetry::report_file report(platform::system_files(), path.string());
        EXPECT_EQ(report.write("new\n", steady::now()), "") << static_cast<int>(kind);
        EXPECT_EQ(read_all(path), "new\n");
        EXPECT_EQ(read_all(dir.path() / "victim"), "precious\n");
        EXPECT_EQ(names_in(dir.path()), before) << "nothing added, nothing taken away";
        if (kind == planted::file) {
            EXPECT_EQ(read_all(temporary), "another program's\n");
        }
    }
}

// On Windows a reader holding the old report open refuses the rename over it; the
// new report waits and lands once the reader lets go, and is never written in place.
TEST(ReportFile, AReaderHoldingTheReportOpenDelaysTheNewOneButNeverCostsIt) {
    test_support::temp_dir dir;
    const auto path = dir.path() / "tm.tmp";
    write_all(path, "old\n");
    telemetry::report_file report(platform::system_files(), path.string());
    auto reader = std::make_unique<std::ifstream>(path, std::ios::binary);
    ASSERT_TRUE(reader->is_open());
    const auto start = steady::now();
    EXPECT_EQ(report.write("new\n", start), "");
    if (!report.next_try()) {
        EXPECT_EQ(read_all(path), "new\n");  // this system lets a rename replace an open file
        return;
    }
    EXPECT_EQ(read_all(path), "old\n") << "never written in place";
    EXPECT_LE(*report.next_try(), start + 50ms) << "tried again soon at first";
    EXPECT_EQ(report.retry(start + 1s), "");
    EXPECT_LE(*report.next_try(), start + 1s + 500ms) << "and then every few hundred milliseconds";
    const auto line = report.retry(start + 2500ms);
    EXPECT_EQ(line.rfind("Report " + path.string() + " held by another program for 2 seconds (", 0), 0U) << line;
    EXPECT_EQ(report.retry(start + 2800ms), "") << "said once";
    EXPECT_EQ(report.write("newer\n", start + 3s), "") << "a newer report takes the waiting one's place";
    EXPECT_EQ(names_in(dir.path()).size(), 2U);
    reader.reset();
    EXPECT_EQ(report.retry(start + 3500ms), "Report " + path.string() + " written after waiting 3 seconds");
    EXPECT_EQ(read_all(path), "newer\n");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"tm.tmp"});
    EXPECT_FALSE(report.next_try());
}

TEST(ReportFile, AReportStillWaitingAtTheEndLeavesNothingBehind) {
    test_support::temp_dir dir;
    const auto path = dir.path() / "tm.tmp";
    write_all(path, "old\n");
    std::ifstream reader(path, std::ios::binary);
    {
        telemetry::report_file report(platform::system_files(), path.string());
        EXPECT_EQ(report.write("new\n", steady::now()), "");
    }
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"tm.tmp"});
}

}  // namespace
