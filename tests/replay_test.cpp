// The replay source over inputs that fail, through the fake file layer: a file that
// cannot be opened, and one whose read fails partway.

#include "sources/replay.hpp"
#include "support/fake_files.hpp"
#include "support/files.hpp"
#include "support/fixtures.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

class console_lines final : public core::line_out {
public:
    // Keeps what is said in order, so the test can search for the failure among other lines.
    void say(std::string_view line) override { lines.emplace_back(line); }
    core::lines lines;
};

// A SatNOGS export of `count` telemetry frames, one a line, each line as long as the next.
std::string satnogs_export(std::size_t count) {
    std::string text;
    for (std::size_t n = 0; n < count; ++n) {
        text += "2026-12-15 06:00:" + std::string(n < 10 ? "0" : "") + std::to_string(n % 60) + "|";
        for (const auto byte : fixtures::telemetry_frame(fixtures::sample_block())) {
            constexpr const char* digits = "0123456789abcdef";
            // High half first, so 0xA2 becomes "a2".
            text += digits[byte >> 4U];
            text += digits[byte & 15U];
        }
        text += "\n";
    }
    return text;
}

TEST(Replay, AnInputThatCannotBeReadIsSaidAndFailsTheRunKeepingWhatWasRead) {
    constexpr std::size_t frames = 40;
    const std::string recording = satnogs_export(frames);
    // Exact, because the lines are equally long; it lets a case place the failure at a chosen
    // line.
    const std::size_t line = recording.size() / frames;
    struct failure_case {
        const char* what;
        std::optional<std::string> unreadable;
        std::optional<std::string> read_fails;
        std::size_t readable;
        std::uint64_t decoded;  // the whole lines before the failure
    };
    // The last case gives 25 and a half lines before the read fails. The 25 whole ones must be
    // decoded, and the cut one must not be counted as a frame.
    const failure_case cases[] = {
        {"cannot be opened", "Permission denied", std::nullopt, 0, 0},
        {"first read fails", std::nullopt, "Input/output error", 0, 0},
        {"a read past the kind's detection fails", std::nullopt, "Input/output error", 25 * line + line / 2, 25},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new folder for each case, so a report left by one cannot be taken for the next one's.
        test_support::temp_dir dir;
        const std::string input = (dir.path() / "pass.txt").string();
        test_support::write_all(input, recording);
        test_support::fake_files files;
        files.unreadable = c.unreadable;
        files.read_fails = c.read_fails;
        files.readable = c.readable;
        outputs::output_settings settings;
        settings.report = (dir.path() / "tm.tmp").string();
        settings.replay = true;
        outputs::fan_out out(files, settings);
        console_lines console;

        // The result is 1 even when frames were decoded before the failure.
        EXPECT_EQ(sources::replay(files, {input}, out, console), 1);
        // A case sets one of the two reasons, and the chain picks whichever is there.
        const std::string failure = "Cannot read " + input + ": " + c.unreadable.value_or(c.read_fails.value_or(""));
        EXPECT_NE(std::find(console.lines.begin(), console.lines.end(), failure), console.lines.end())
            << testing::PrintToString(console.lines);
        EXPECT_EQ(out.counts().telemetry, c.decoded);
        core::lines said;
        // The report is looked for only after finish. It must exist in the last case, with 25
        // frames decoded, and be absent in the two that decoded none.
        out.finish(said);
        EXPECT_EQ(std::filesystem::exists(dir.path() / "tm.tmp"), c.decoded > 0);
    }
}

}  // namespace
