#include "telemetry/decoder.hpp"
#include "telemetry/report_file.hpp"
#include "platform/platform.hpp"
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

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_all(const fs::path& path, std::string_view text) {
    std::ofstream(path, std::ios::binary) << text;
}

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The name this process gives its first temporary report file.
std::string first_temporary(const fs::path& report) {
    return report.string() + "." + std::to_string(platform::process_id()) + ".new";
}

TEST(ReportFile, ReplacesTheOldReportWholeAndLeavesNothingBeside) {
    test_support::temp_dir dir;
    const auto path = (dir.path() / "tm.tmp").string();
    write_all(path, "an older and much longer report than the new one\n" + std::string(5000, 'x'));
    telemetry::report_file report(path);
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
    telemetry::report_file report(path.string());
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
    telemetry::report_file report(path.string());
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
        telemetry::report_file report(path.string());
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
    telemetry::report_file report(path.string());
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
        telemetry::report_file report(path.string());
        EXPECT_EQ(report.write("new\n", steady::now()), "");
    }
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"tm.tmp"});
}

class Decoder : public ::testing::Test {
protected:
    void SetUp() override { fs::current_path(dir_.path()); }
    void TearDown() override { fs::current_path(old_); }

    static fixtures::bytes frame_of(const fixtures::bytes& block) {
        auto frame = fixtures::ax25_header();
        frame.insert(frame.end(), block.begin(), block.end());
        return frame;
    }

    fs::path old_ = fs::current_path();
    test_support::temp_dir dir_;
};

TEST_F(Decoder, WritesTheReportOfTheBlockAt24AndIgnoresWhatFollows) {
    auto frame = frame_of(fixtures::sample_block());
    frame.insert(frame.end(), {0xFF, 0xFF, 0x0D, 0x0A});
    telemetry::outputs out;
    EXPECT_TRUE(telemetry::telemetry_decoder(frame, out).empty());
    EXPECT_EQ(read_all("tm.tmp"), fixtures::sample_report(platform::line_end()));
    EXPECT_EQ(names_in("."), std::vector<std::string>{"tm.tmp"});
}

TEST_F(Decoder, AFrameTooShortForTheBlockChangesNothing) {
    auto frame = frame_of(fixtures::sample_block());
    frame.pop_back();
    telemetry::outputs out("history.csv");
    EXPECT_TRUE(telemetry::telemetry_decoder(frame, out).empty());
    EXPECT_TRUE(names_in(".").empty());
    write_all("tm.tmp", "old\n");
    EXPECT_TRUE(telemetry::telemetry_decoder(frame, out).empty());
    EXPECT_EQ(read_all("tm.tmp"), "old\n");
    EXPECT_EQ(names_in("."), std::vector<std::string>{"tm.tmp"});
}

TEST_F(Decoder, AnUnwritableReportGivesOneLineNamingTheFile) {
    fs::create_directories("tm.tmp/busy");
    telemetry::outputs out;
    const auto lines = telemetry::telemetry_decoder(frame_of(fixtures::sample_block()), out);
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_EQ(lines[0].rfind("Cannot write tm.tmp: ", 0), 0U) << lines[0];
    EXPECT_EQ(lines[0].find('\n'), std::string::npos);
}

}  // namespace
