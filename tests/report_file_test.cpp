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

TEST(ReportFile, ReplacesTheOldReportWholeAndLeavesNothingBeside) {
    test_support::temp_dir dir;
    const auto path = (dir.path() / "tm.tmp").string();
    write_all(path, "an older and much longer report than the new one\n" + std::string(5000, 'x'));
    EXPECT_EQ(telemetry::write_report(path, "new\n"), "");
    EXPECT_EQ(read_all(path), "new\n");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"tm.tmp"});
}

TEST(ReportFile, AFailedWriteSaysWhyLeavesNothingAndTheNextOneSucceeds) {
    test_support::temp_dir dir;
    const auto path = dir.path() / "tm.tmp";
    fs::create_directory(path);
    fs::create_directory(dir.path() / "tm.tmp" / "inside");
    EXPECT_NE(telemetry::write_report(path.string(), "report\n"), "");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"tm.tmp"});

    fs::remove_all(path);
    EXPECT_EQ(telemetry::write_report(path.string(), "report\n"), "");
    EXPECT_EQ(read_all(path), "report\n");
}

TEST(ReportFile, AFolderWhereTheTemporaryFileGoesIsReported) {
    test_support::temp_dir dir;
    const auto path = dir.path() / "tm.tmp";
    write_all(path, "old\n");
    fs::create_directory(dir.path() / "tm.tmp.new");
    EXPECT_NE(telemetry::write_report(path.string(), "new\n"), "");
    EXPECT_EQ(read_all(path), "old\n");
}

// On Windows a reader holding the old report open blocks the rename over it.
TEST(ReportFile, AReaderHoldingTheReportOpenDoesNotCostTheNewOne) {
    test_support::temp_dir dir;
    const auto path = dir.path() / "tm.tmp";
    write_all(path, "old\n");
    std::ifstream reader(path, std::ios::binary);
    ASSERT_TRUE(reader.is_open());
    EXPECT_EQ(telemetry::write_report(path.string(), "new\n"), "");
    reader.close();
    EXPECT_EQ(read_all(path), "new\n");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"tm.tmp"});
}

class Decoder : public ::testing::Test {
protected:
    void SetUp() override { fs::current_path(dir_.path()); }
    void TearDown() override { fs::current_path(old_); }

    fs::path old_ = fs::current_path();
    test_support::temp_dir dir_;
    std::string scratch_;
};

TEST_F(Decoder, WritesTheReportOfTheBlockAt24AndIgnoresWhatFollows) {
    auto frame = fixtures::ax25_header();
    frame.insert(frame.end(), fixtures::sample_block().begin(), fixtures::sample_block().end());
    frame.insert(frame.end(), {0xFF, 0xFF, 0x0D, 0x0A});
    EXPECT_EQ(telemetry::telemetry_decoder(frame, scratch_), "");
    EXPECT_EQ(read_all("tm.tmp"), fixtures::sample_report(platform::line_end()));
    EXPECT_EQ(names_in("."), std::vector<std::string>{"tm.tmp"});
}

TEST_F(Decoder, AFrameTooShortForTheBlockChangesNothing) {
    auto frame = fixtures::ax25_header();
    frame.insert(frame.end(), fixtures::sample_block().begin(), fixtures::sample_block().end() - 1);
    EXPECT_EQ(telemetry::telemetry_decoder(frame, scratch_), "");
    EXPECT_FALSE(fs::exists("tm.tmp"));
    write_all("tm.tmp", "old\n");
    EXPECT_EQ(telemetry::telemetry_decoder(frame, scratch_), "");
    EXPECT_EQ(read_all("tm.tmp"), "old\n");
}

TEST_F(Decoder, AnUnwritableReportGivesOneLineNamingTheFile) {
    fs::create_directories("tm.tmp/busy");
    auto frame = fixtures::ax25_header();
    frame.insert(frame.end(), fixtures::sample_block().begin(), fixtures::sample_block().end());
    const auto line = telemetry::telemetry_decoder(frame, scratch_);
    EXPECT_EQ(line.rfind("Cannot write tm.tmp: ", 0), 0U) << line;
    EXPECT_EQ(line.find('\n'), std::string::npos);
}

}  // namespace
