#include "telemetry/decoder.hpp"
#include "telemetry/history.hpp"
#include "telemetry/history_file.hpp"
#include "telemetry/report.hpp"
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

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> split(const std::string& text, const std::string& separator) {
    std::vector<std::string> parts;
    std::size_t from = 0;
    for (std::size_t at; (at = text.find(separator, from)) != std::string::npos; from = at + separator.size())
        parts.push_back(text.substr(from, at - from));
    parts.push_back(text.substr(from));
    return parts;
}

fixtures::bytes frame_of(const fixtures::bytes& block) {
    auto frame = fixtures::ax25_header();
    frame.insert(frame.end(), block.begin(), block.end());
    return frame;
}

std::string hex(const fixtures::bytes& bytes) {
    std::string text;
    for (const auto byte : bytes) {
        constexpr const char* digits = "0123456789abcdef";
        text += digits[byte >> 4];
        text += digits[byte & 15];
    }
    return text;
}

telemetry::received_time at(std::int64_t milliseconds) {
    return telemetry::received_time(std::chrono::milliseconds(milliseconds));
}

TEST(HistoryRow, TimeValuesWithoutUnitsAndTheWholeFrame) {
    // Blocks whose values exercise every form, each checked against its own report.
    auto negative = fixtures::sample_block();
    for (auto& byte : negative) byte = static_cast<std::uint8_t>(~byte);
    auto frame = frame_of(fixtures::sample_block());
    frame.insert(frame.end(), {0x0D, 0x0A, 0x2C});  // bytes after the block belong to the frame too
    for (const auto& f : {frame, frame_of(negative), frame_of(fixtures::bytes(66, 0))}) {
        std::string row;
        telemetry::format_history_row(f, at(1'797'314'400'123), "\r\n", row);
        ASSERT_TRUE(row.ends_with("\r\n"));
        const auto columns = split(row.substr(0, row.size() - 2), ",");
        ASSERT_EQ(columns.size(), 45U) << row;
        EXPECT_EQ(columns[0], "2026-12-15T06:00:00.123Z");
        std::string report;
        telemetry::format_report(std::span(f).subspan<24, 66>(), "\n", report);
        const auto lines = split(report, "\n");
        for (std::size_t i = 0; i < 43; ++i) {
            std::string expected = lines[i];
            for (const std::string suffix : {" V", " mA", " Deg. C", " UTC", " Sec."})
                if (expected.ends_with(suffix)) expected.resize(expected.size() - suffix.size());
            EXPECT_EQ(columns[i + 1], expected) << "report line " << i + 1;
        }
        EXPECT_EQ(columns[44], hex(f));
    }
}

TEST(HistoryRow, ReceptionTimes) {
    const std::pair<std::int64_t, std::string> cases[] = {
        {0, "1970-01-01T00:00:00.000Z"},
        {1'797'314'400'123, "2026-12-15T06:00:00.123Z"},
        {4'294'967'295'999, "2106-02-07T06:28:15.999Z"},
        {951'825'600'007, "2000-02-29T12:00:00.007Z"},
    };
    for (const auto& [milliseconds, text] : cases) {
        std::string out;
        telemetry::append_iso_time(out, at(milliseconds));
        EXPECT_EQ(out, text);
    }
}

TEST(HistoryRow, TheSystemClockIsMillisecondsSinceTheUnixEpoch) {
    const auto before = std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
    const auto now = platform::utc_now();
    const auto after = std::chrono::ceil<std::chrono::milliseconds>(std::chrono::system_clock::now());
    EXPECT_LE(before, now);
    EXPECT_GE(after, now);
}

TEST(HistoryRow, TheHeadingNamesEveryColumnWithItsUnit) {
    const auto header = telemetry::history_header("\n");
    const auto columns = split(header.substr(0, header.size() - 1), ",");
    ASSERT_EQ(columns.size(), 45U) << header;
    EXPECT_EQ(columns.front(), "received (UTC)");
    EXPECT_EQ(columns[1], "voltage 1 (V)");
    EXPECT_EQ(columns[4], "current 1 (mA)");
    EXPECT_EQ(columns[18], "time 1 (UTC)");
    EXPECT_EQ(columns[43], "status bit 24");
    EXPECT_EQ(columns.back(), "frame (hex)");
    for (const auto& name : columns) EXPECT_FALSE(name.empty());
}

class HistoryFile : public ::testing::Test {
protected:
    std::string row(std::int64_t milliseconds) {
        std::string text;
        telemetry::format_history_row(frame_of(fixtures::sample_block()), at(milliseconds), platform::line_end(),
                                      text);
        return text;
    }
    std::string header() { return telemetry::history_header(platform::line_end()); }

    test_support::temp_dir dir_;
    fs::path path_ = dir_.path() / "history.csv";
    telemetry::history_file history_{path_.string()};
};

TEST_F(HistoryFile, StartsWithTheHeadingAndAppendsBelowAfterARestart) {
    EXPECT_EQ(history_.append(row(1000)), "");
    EXPECT_EQ(history_.append(row(2000)), "");
    telemetry::history_file restarted(path_.string());
    EXPECT_EQ(restarted.append(row(3000)), "");
    EXPECT_EQ(read_all(path_), header() + row(1000) + row(2000) + row(3000));
}

TEST_F(HistoryFile, AnEmptyFileGetsTheHeadingATornLineIsLeftAlone) {
    std::ofstream(path_, std::ios::binary).close();
    EXPECT_EQ(history_.append(row(1000)), "");
    EXPECT_EQ(read_all(path_), header() + row(1000));

    const std::string torn = row(2000).substr(0, 40);
    std::ofstream(path_, std::ios::binary | std::ios::app) << torn;
    EXPECT_EQ(history_.append(row(3000)), "");
    EXPECT_EQ(read_all(path_), header() + row(1000) + torn + std::string(platform::line_end()) + row(3000));
}

TEST_F(HistoryFile, AFileMovedAwayIsStartedAnew) {
    EXPECT_EQ(history_.append(row(1000)), "");
    fs::rename(path_, dir_.path() / "history.csv.1");
    EXPECT_EQ(history_.append(row(2000)), "");
    EXPECT_EQ(read_all(dir_.path() / "history.csv.1"), header() + row(1000));
    EXPECT_EQ(read_all(path_), header() + row(2000));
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

    EXPECT_EQ(history_.append(row(2000)), "");
    EXPECT_EQ(history_.append(row(3000)), "");
    const std::string added = row(2000) + row(3000);
    ASSERT_EQ(fs::file_size(path_), before + added.size());
    std::ifstream in(path_, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(before));
    std::string tail(added.size(), '\0');
    in.read(tail.data(), static_cast<std::streamsize>(tail.size()));
    EXPECT_EQ(tail, added);
}
#endif

TEST_F(HistoryFile, OneThatCannotBeWrittenSaysWhichAndWhy) {
    fs::create_directories(path_ / "inside");
    const auto line = history_.append(row(1000));
    EXPECT_EQ(line.rfind("Cannot write " + path_.string() + ": ", 0), 0U) << line;
    EXPECT_GT(line.size(), ("Cannot write " + path_.string() + ": ").size());
    fs::remove_all(path_);
    EXPECT_EQ(history_.append(row(2000)), "") << "the next row tries again";
    EXPECT_EQ(read_all(path_), header() + row(2000));
}

class DecoderWithHistory : public ::testing::Test {
protected:
    void SetUp() override { fs::current_path(dir_.path()); }
    void TearDown() override { fs::current_path(old_); }

    fs::path old_ = fs::current_path();
    test_support::temp_dir dir_;
};

TEST_F(DecoderWithHistory, EachFrameGoesToTheReportAndARowOfItsOwn) {
    telemetry::outputs out("history.csv");
    auto second = fixtures::sample_block();
    second[0] = 0;
    second[1] = 0;
    const auto before = std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
    EXPECT_TRUE(telemetry::telemetry_decoder(frame_of(fixtures::sample_block()), out).empty());
    EXPECT_TRUE(telemetry::telemetry_decoder(frame_of(second), out).empty());
    const auto after = std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());

    const auto lines = split(read_all("history.csv"), std::string(platform::line_end()));
    ASSERT_EQ(lines.size(), 4U);  // heading, two rows, nothing after the last line end
    EXPECT_EQ(lines[3], "");
    for (std::size_t i = 1; i <= 2; ++i) {
        std::string stamp;
        std::string earliest;
        std::string latest;
        telemetry::append_iso_time(earliest, before);
        telemetry::append_iso_time(latest, after);
        stamp = lines[i].substr(0, lines[i].find(','));
        EXPECT_LE(earliest, stamp);
        EXPECT_GE(latest, stamp);
    }
    EXPECT_NE(lines[1].find(",3.3,5.0,4.095,"), std::string::npos) << lines[1];
    EXPECT_NE(lines[2].find(",0.0,5.0,4.095,"), std::string::npos) << lines[2];
    EXPECT_EQ(read_all("tm.tmp").rfind("0.0 V", 0), 0U);
}

TEST_F(DecoderWithHistory, AnUnwritableHistoryChangesNothingElse) {
    fs::create_directories("history.csv/inside");
    telemetry::outputs out("history.csv");
    const auto lines = telemetry::telemetry_decoder(frame_of(fixtures::sample_block()), out);
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_EQ(lines[0].rfind("Cannot write history.csv: ", 0), 0U) << lines[0];
    EXPECT_EQ(read_all("tm.tmp"), fixtures::sample_report(platform::line_end()));
}

}  // namespace
