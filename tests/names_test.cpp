// File names beyond plain ASCII and beyond MAX_PATH, as the working folder and as the
// history, with the decoder as a whole process. Under Wine the test runs with a
// Western code page, which holds neither Cyrillic nor Chinese: a Windows program
// that took its names through that code page would lose them.

#include "support/fake_engine.hpp"
#include "support/fixtures.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <cctype>

namespace {

using namespace std::chrono_literals;
using test_support::decoder_process;
using test_support::fake_engine;

constexpr auto start_time = 60s;
constexpr std::size_t max_path = 260;  // Windows' MAX_PATH, the closing null included

bool windows_program() {
    const char* configured = std::getenv("DECODER_LINE_END");
    return configured != nullptr && std::strcmp(configured, "crlf") == 0;
}

std::string line_end() { return windows_program() ? "\r\n" : "\n"; }

// Wine takes its code page from the locale: one that is not installed would quietly
// leave the test without its point.
bool locale_installed() { return !windows_program() || std::setlocale(LC_ALL, "") != nullptr; }

constexpr const char* no_locale = "the locale named by LC_ALL is not installed where LOCPATH points";

// The name the Windows program sees for a path here: Wine's drive Z: is the root.
std::string windows_path(const std::filesystem::path& path) {
    std::string text = "Z:" + path.string();
    std::replace(text.begin(), text.end(), '/', '\\');
    return text;
}

// A folder below `base` whose Windows name is exactly `length` characters long, in
// segments a file system takes. `base` and the result are ASCII.
std::string folder_of_length(const std::filesystem::path& base, std::size_t length) {
    std::size_t left = length - windows_path(base).size();
    std::string relative;
    while (left > 0) {
        const std::size_t segment = std::min<std::size_t>(left - 1, 120);
        if (!relative.empty()) relative += '/';
        relative += "long-" + std::string(segment - 5, 'x');
        left -= segment + 1;
    }
    return relative;
}

// A relative name of many folders, over 300 characters.
std::string long_relative(const std::string& leaf) {
    std::string relative;
    for (char c = 'a'; c <= 'e'; ++c) relative += "folder-" + std::string(60, c) + "/";
    return relative + leaf;
}

// The history once it holds its heading and one row (the row follows the report),
// or what it holds by the deadline.
std::string wait_rows(const std::filesystem::path& path, std::chrono::milliseconds timeout) {
    const auto deadline = test_support::clock::now() + timeout;
    for (;;) {
        std::ifstream in(path, std::ios::binary);
        std::string text(std::istreambuf_iterator<char>(in), {});
        if (std::count(text.begin(), text.end(), '\n') >= 2 || test_support::clock::now() >= deadline) return text;
        std::this_thread::sleep_for(20ms);
    }
}

std::filesystem::path from_utf8(const std::string& text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

// One decoder in `working`, its history named `history` as given on the command
// line, the rows expected at `rows_at`; both paths are under the case's own folder.
struct placement {
    std::string what;
    std::string working;
    std::string history;
    std::string rows_at;
};

std::vector<placement> placements(const std::filesystem::path& root) {
    std::vector<placement> cases{
        {"Cyrillic working folder", "журнал", "frames.csv", "журнал/frames.csv"},
        {"Chinese working folder", "站", "frames.csv", "站/frames.csv"},
        {"Cyrillic history", "", "журнал.csv", "журнал.csv"},
        {"Chinese history in a Chinese folder", "", "站/站.csv", "站/站.csv"},
        {"history by a relative name over 300 characters", "", long_relative("frames.csv"),
         long_relative("frames.csv")},
    };
    // The longest working folder Windows starts a program in (MAX_PATH less the
    // closing backslash and null): every file in it has a full name over MAX_PATH.
    const auto near_limit = folder_of_length(root / std::to_string(cases.size()), max_path - 2);
    cases.push_back({"working folder of 258 characters", near_limit, "frames-of-the-station.csv",
                     near_limit + "/frames-of-the-station.csv"});
    if (windows_program()) {
        const auto rows = long_relative("журнал.csv");
        cases.push_back({"history in the \\\\?\\ form, over 300 characters", "",
                         "\\\\?\\" + windows_path(root / std::to_string(cases.size()) / from_utf8(rows)), rows});
    }
    return cases;
}

struct station {
    fake_engine engine;
    std::unique_ptr<decoder_process> decoder;
};

TEST(Names, ReportAndHistoryLandInFoldersAndFilesNamedBeyondTheCodePageAndMaxPath) {
    ASSERT_TRUE(locale_installed()) << no_locale;
    test_support::temp_dir folder;
    const auto cases = placements(folder.path());
    // The folder of case i, named i.
    const auto in_case = [&folder](std::size_t i, const std::string& path) {
        return folder.path() / std::to_string(i) / from_utf8(path);
    };
    // Side by side, so that Wine's start-up times overlap.
    std::vector<std::unique_ptr<station>> stations;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        const auto working = in_case(i, c.working);
        std::filesystem::create_directories(working);
        std::filesystem::create_directories(in_case(i, c.rows_at).parent_path());
        auto run = std::make_unique<station>();
        run->decoder = std::make_unique<decoder_process>(
            working, std::vector<std::string>{"--history", c.history, "127.0.0.1", std::to_string(run->engine.port())});
        stations.push_back(std::move(run));
    }
    const auto report = fixtures::sample_report(line_end());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        auto& run = *stations[i];
        ASSERT_TRUE(run.engine.accept(start_time));
        ASSERT_EQ(run.engine.read(36, 10s), test_support::monitoring_request());
        run.engine.send(fixtures::telemetry_message(fixtures::sample_block()));
        const auto working = in_case(i, cases[i].working);
        EXPECT_EQ(test_support::wait_file(working / "tm.tmp", report, 10s), report);
        const auto rows = wait_rows(in_case(i, cases[i].rows_at), 10s);
        EXPECT_EQ(rows.rfind("received (UTC),", 0), 0U) << rows;
        EXPECT_EQ(std::count(rows.begin(), rows.end(), '\n'), 2) << rows;
        EXPECT_NE(rows.find("Z,3.3,5.0,4.095,32768,"), std::string::npos) << rows;
        EXPECT_EQ(run.decoder->console(), "Connected to 127.0.0.1:" + std::to_string(run.engine.port()) + "\n\n");
        // Nothing went astray beside the report, the history and the engine's claim.
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(working))
            if (entry.is_regular_file() && !entry.path().filename().string().starts_with(".decoder-"))
                names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        EXPECT_LE(names.size(), 3U) << testing::PrintToString(names);
    }
}

// The console names a history file as it was given, whatever its script or length.
TEST(Names, ConsoleLinesShowTheNamesAsGiven) {
    ASSERT_TRUE(locale_installed()) << no_locale;
    const std::vector<std::string> names{
        "нет/журнал.csv",
        "没有/站.csv",
        "missing/" + long_relative("журнал-站.csv"),
    };
    std::vector<test_support::temp_dir> folders(names.size());
    std::vector<std::unique_ptr<station>> stations;
    for (std::size_t i = 0; i < names.size(); ++i) {
        auto run = std::make_unique<station>();
        run->decoder = std::make_unique<decoder_process>(
            folders[i].path(),
            std::vector<std::string>{"--history", names[i], "127.0.0.1", std::to_string(run->engine.port())});
        stations.push_back(std::move(run));
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(names[i]);
        auto& run = *stations[i];
        ASSERT_TRUE(run.engine.accept(start_time));
        ASSERT_EQ(run.engine.read(36, 10s), test_support::monitoring_request());
        run.engine.send(fixtures::telemetry_message(fixtures::sample_block()));
        EXPECT_TRUE(run.decoder->wait_console(names[i], 10s)) << run.decoder->console();
        EXPECT_EQ(run.decoder->console().find('?'), std::string::npos) << run.decoder->console();
    }
}

// On a terminal (a console under Wine, which the Windows program writes in UTF-16) a
// line shows the name as given too. `script` gives the program a terminal of its
// own, wide enough that no line wraps.
TEST(Names, ATerminalShowsTheNamesAsGiven) {
    ASSERT_TRUE(locale_installed()) << no_locale;
    test_support::temp_dir folder;
    std::string command = "cd '" + folder.path().string() + "' && stty cols 250 && exec";
    for (const auto& word : decoder_process::command()) command += " '" + word + "'";
    command += " --журнал-站 127.0.0.1 1";
    const std::string wrapped = "script -qec \"" + command + "\" /dev/null";
    FILE* pipe = ::popen(wrapped.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string shown;
    std::array<char, 4096> chunk{};
    for (std::size_t got; (got = std::fread(chunk.data(), 1, chunk.size(), pipe)) > 0;) shown.append(chunk.data(), got);
    EXPECT_EQ(::pclose(pipe), 2 << 8) << shown;
    // Without the terminal's cursor and colour sequences (ESC [ parameters letter).
    std::string plain;
    for (std::size_t i = 0; i < shown.size(); ++i) {
        if (shown[i] == '\x1b' && i + 1 < shown.size() && shown[i + 1] == '[') {
            for (i += 2; i < shown.size() && std::isalpha(static_cast<unsigned char>(shown[i])) == 0;) ++i;
            continue;
        }
        plain += shown[i];
    }
    shown = plain;
    EXPECT_NE(shown.find("Unknown option \"--журнал-站\""), std::string::npos) << shown;
}

// What can hold no rows is refused as the history at start, with the usage status and
// nothing written: a folder named beyond the code page (which the system's ANSI calls
// would call missing), and on Windows the names of devices, in any case and with an
// extension too.
TEST(Names, AFolderOrADeviceAsTheHistoryIsRefusedAtStart) {
    ASSERT_TRUE(locale_installed()) << no_locale;
    std::vector<std::string> histories{"журнал"};
    if (windows_program()) histories.insert(histories.end(), {"NUL", "CON", "nul.csv", "Com1"});
    fake_engine engine;
    std::vector<test_support::temp_dir> folders(histories.size());
    std::vector<std::unique_ptr<decoder_process>> runs;
    std::filesystem::create_directory(folders[0].path() / from_utf8(histories[0]));
    for (std::size_t i = 0; i < histories.size(); ++i)
        runs.push_back(std::make_unique<decoder_process>(
            folders[i].path(),
            std::vector<std::string>{"--history", histories[i], "127.0.0.1", std::to_string(engine.port())}));
    for (std::size_t i = 0; i < histories.size(); ++i) {
        SCOPED_TRACE(histories[i]);
        EXPECT_EQ(runs[i]->wait_exit(start_time), 2);
        EXPECT_EQ(runs[i]->console(),
                  "The history " + histories[i] + " is no regular file: give a file name (it is created if need be)\n");
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(folders[i].path()))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (i == 0 ? std::vector<std::string>{"console.txt", histories[0]}
                                 : std::vector<std::string>{"console.txt"}));
    }
    EXPECT_FALSE(engine.accept(0ms)) << "connected with a history that cannot hold its rows";
}

// A page whose folder is missing is said at start, before any frame, by the name given.
TEST(Names, APageInAMissingFolderIsSaidAtStartByItsName) {
    ASSERT_TRUE(locale_installed()) << no_locale;
    test_support::temp_dir folder;
    const std::string page = "нет папки/tm.html";
    station run;
    run.decoder = std::make_unique<decoder_process>(
        folder.path(), std::vector<std::string>{"--page", page, "127.0.0.1", std::to_string(run.engine.port())});
    ASSERT_TRUE(run.engine.accept(start_time));
    const std::string line = "Status page " + page + " cannot be written (";
    ASSERT_TRUE(run.decoder->wait_console(line, 10s)) << run.decoder->console();
    const auto console = run.decoder->console();
    // What the outputs say at start follows the connection's line at once.
    const auto connected = "Connected to 127.0.0.1:" + std::to_string(run.engine.port()) + "\n";
    EXPECT_EQ(console.rfind(connected + line, 0), 0U) << "said at start, before any frame: " << console;
    EXPECT_TRUE(console.ends_with("); it is tried again whenever the page is due\n")) << console;
}

}  // namespace
