// The Windows build under Wine, with Windows readers of the report beside it: one
// that polls it the ordinary way (no share-delete, so each read refuses the rename
// for a moment) and one that holds it with no sharing at all.

#include "support/fake_engine.hpp"
#include "support/files.hpp"
#include "support/fixtures.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using test_support::decoder_process;

constexpr auto start_time = 60s;
const std::string crlf = "\r\n";

// A Windows reader program under Wine, in the report's folder, its output in a file.
// Its arguments: a file (the report unless told), the seconds it runs, and more.
class reader_process {
public:
    reader_process(const std::filesystem::path& folder, const std::string& name, const std::string& seconds,
                   std::vector<std::string> more = {}, const std::string& file = "tm.tmp")
        : output_(folder / (name + ".txt")) {
        std::vector<std::string> argv{WINE, std::string(WINDOWS_TESTS_DIR) + "/" + name + ".exe", file, seconds};
        argv.insert(argv.end(), more.begin(), more.end());
        pid_ = ::fork();
        if (pid_ == 0) {
            if (::chdir(folder.c_str()) != 0) _exit(127);
            const int out = ::open(output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(out, 1);
            ::close(out);
            std::vector<char*> raw;
            for (auto& arg : argv) raw.push_back(arg.data());
            raw.push_back(nullptr);
            ::execv(WINE, raw.data());
            _exit(127);
        }
    }
    ~reader_process() {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    reader_process(const reader_process&) = delete;
    reader_process& operator=(const reader_process&) = delete;

    std::optional<int> wait_exit(std::chrono::milliseconds timeout) {
        const auto deadline = test_support::clock::now() + timeout;
        while (!status_ && test_support::clock::now() < deadline) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
            std::this_thread::sleep_for(10ms);
        }
        return status_;
    }

    std::string output() const {
        std::ifstream in(output_, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    bool wait_output(const std::string& text, std::chrono::milliseconds timeout) const {
        const auto deadline = test_support::clock::now() + timeout;
        while (output().find(text) == std::string::npos) {
            if (test_support::clock::now() >= deadline) return false;
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }

private:
    std::filesystem::path output_;
    pid_t pid_ = -1;
    std::optional<int> status_;
};

TEST(WindowsReaders, APollingReaderNeverSeesAnEmptyReportAndAHolderOnlyDelaysTheNewest) {
    test_support::connected_decoder station{start_time};
    ASSERT_TRUE(station.connected);
    station.engine->send(fixtures::counted_message(1));
    ASSERT_EQ(test_support::wait_file(station.report, fixtures::counted_report(1, crlf), 20s),
              fixtures::counted_report(1, crlf));

    reader_process poller(station.folder.path(), "poll_reader", "15");
    std::this_thread::sleep_for(2s);  // Wine takes its time to start a program
    for (std::uint32_t n = 2; n <= 150; ++n) {
        station.engine->send(fixtures::counted_message(n));
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(test_support::wait_file(station.report, fixtures::counted_report(150, crlf), 20s),
              fixtures::counted_report(150, crlf));

    reader_process holder(station.folder.path(), "hold_reader", "3");
    ASSERT_TRUE(holder.wait_output("held", start_time));
    station.engine->send(fixtures::counted_message(151));
    std::this_thread::sleep_for(300ms);
    station.engine->send(fixtures::counted_message(152));  // takes the waiting report's place
    ASSERT_TRUE(holder.wait_output("released", 10s));
    EXPECT_EQ(test_support::wait_file(station.report, fixtures::counted_report(152, crlf), 3s),
              fixtures::counted_report(152, crlf))
        << "the newest report lands soon after the holder lets go, with no further frame";
    EXPECT_EQ(holder.wait_exit(10s), 0);

    EXPECT_EQ(poller.wait_exit(30s), 0) << poller.output();
    std::cout << "poller: " << poller.output() << '\n';
    const auto console = station.decoder.console();
    EXPECT_NE(console.find("Report tm.tmp held by another program for 2 seconds ("), std::string::npos) << console;
    EXPECT_NE(console.find("Report tm.tmp written after waiting "), std::string::npos) << console;
    EXPECT_EQ(console.find("Cannot write"), std::string::npos) << console;
    for (const auto& entry : std::filesystem::directory_iterator(station.folder.path()))
        EXPECT_EQ(entry.path().filename().string().find(".new"), std::string::npos) << entry.path();
}

// A spreadsheet holding the report, sharing it for reading only or not at all: the
// newest report waits for it and lands as soon as it lets go.
TEST(WindowsReaders, ASpreadsheetHoldingTheReportOnlyDelaysTheNewest) {
    for (const std::string sharing : {"read", "none"}) {
        SCOPED_TRACE(sharing);
        test_support::connected_decoder station{start_time};
        ASSERT_TRUE(station.connected);
        station.engine->send(fixtures::counted_message(1));
        ASSERT_EQ(test_support::wait_file(station.report, fixtures::counted_report(1, crlf), 20s),
                  fixtures::counted_report(1, crlf));
        reader_process holder(station.folder.path(), "spreadsheet_holder", "3", {sharing});
        ASSERT_TRUE(holder.wait_output("held", start_time));
        station.engine->send(fixtures::counted_message(2));
        std::this_thread::sleep_for(1s);
        EXPECT_EQ(test_support::wait_file(station.report, fixtures::counted_report(1, crlf), 0ms),
                  fixtures::counted_report(1, crlf))
            << "replaced while held";
        ASSERT_TRUE(holder.wait_output("released", 10s));
        EXPECT_EQ(test_support::wait_file(station.report, fixtures::counted_report(2, crlf), 3s),
                  fixtures::counted_report(2, crlf));
        EXPECT_EQ(holder.wait_exit(10s), 0);
    }
}

// The locker locks once a second for as long as it is told, and leaves the file as
// it was.
TEST(WindowsReaders, ABriefLockerLocksOnceASecond) {
    test_support::temp_dir folder;
    const std::string text = "received (UTC)\r\n";
    std::ofstream(folder.path() / "history.csv", std::ios::binary) << text;
    reader_process locker(folder.path(), "brief_locker", "3", {}, "history.csv");
    EXPECT_EQ(locker.wait_exit(start_time), 0) << locker.output();
    const auto output = locker.output();
    EXPECT_EQ(output.rfind("locking", 0), 0U) << output;
    EXPECT_TRUE(output.find("locked 3 times") != std::string::npos || output.find("locked 4 times") != std::string::npos)
        << output;
    EXPECT_EQ(test_support::wait_file(folder.path() / "history.csv", text, 0ms), text);
}

// A spreadsheet holding the history (sharing it for reading only, or not at all)
// while a frame arrives every second: the rows wait and land when it lets go, every
// one whole, once, in order; one line when they start waiting, one when written. The
// test lets go only once the decoder has said so, however slow the machine.
TEST(WindowsReaders, AHistoryHeldByASpreadsheetKeepsEveryRow) {
    constexpr std::uint32_t frames = 12;
    constexpr std::uint32_t sent_while_held = 6;
    for (const std::string sharing : {"read", "none"}) {
        SCOPED_TRACE(sharing);
        test_support::connected_decoder station{start_time, {"--history", "history.csv"}};
        ASSERT_TRUE(station.connected);
        const auto history = station.folder.path() / "history.csv";
        station.engine->send(fixtures::counted_message(1));
        ASSERT_EQ(test_support::wait_history(history, crlf, 1, 20s).counters, test_support::counted(1, 1));
        reader_process holder(station.folder.path(), "spreadsheet_holder", "120", {sharing, "release"},
                              "history.csv");
        ASSERT_TRUE(holder.wait_output("held", start_time));
        const auto send = [&](std::uint32_t n) {
            station.engine->send(fixtures::counted_message(n));
            ASSERT_EQ(test_support::wait_file(station.report, fixtures::counted_report(n, crlf), 10s),
                      fixtures::counted_report(n, crlf));
            std::this_thread::sleep_for(1s);
        };
        for (std::uint32_t n = 2; n <= sent_while_held; ++n) send(n);
        const std::string waiting_line = "History history.csv cannot be written (";
        ASSERT_TRUE(station.decoder.wait_console(waiting_line, 30s)) << station.decoder.console();
        std::ofstream(station.folder.path() / "release") << "\n";
        ASSERT_TRUE(holder.wait_output("released", 30s)) << holder.output();
        for (std::uint32_t n = sent_while_held + 1; n <= frames; ++n) send(n);
        EXPECT_EQ(holder.wait_exit(10s), 0) << holder.output();
        const auto seen = test_support::wait_history(history, crlf, frames, 10s);
        EXPECT_EQ(seen.headings, 1);
        EXPECT_EQ(seen.broken, std::vector<std::string>{});
        EXPECT_EQ(seen.counters, test_support::counted(1, frames));
        const auto console = station.decoder.console();
        const auto waiting = console.find(waiting_line);
        const auto written = console.find("History history.csv written again: ");
        EXPECT_NE(console.find("rows wait in memory and will be appended when it can\n", waiting), std::string::npos)
            << console;
        EXPECT_NE(written, std::string::npos) << console;
        EXPECT_GT(written, waiting) << console;
        EXPECT_EQ(console.find("Cannot write"), std::string::npos) << console;
    }
}

// A virus scanner or a backup locking the whole history for 50 ms once a second,
// frames arriving faster than that so that some meet the lock: every row lands, and
// a moment's wait is not worth a line.
TEST(WindowsReaders, AHistoryLockedBrieflyKeepsEveryRowQuietly) {
    test_support::connected_decoder station{start_time, {"--history", "history.csv"}};
    ASSERT_TRUE(station.connected);
    const auto history = station.folder.path() / "history.csv";
    station.engine->send(fixtures::counted_message(1));
    ASSERT_EQ(test_support::wait_history(history, crlf, 1, 20s).counters, test_support::counted(1, 1));
    reader_process locker(station.folder.path(), "brief_locker", "5", {}, "history.csv");
    ASSERT_TRUE(locker.wait_output("locking", start_time));
    std::uint32_t frames = 1;
    while (!locker.wait_exit(1ms)) station.engine->send(fixtures::counted_message(++frames));
    EXPECT_EQ(locker.wait_exit(0ms), 0) << locker.output();
    const auto output = locker.output();
    EXPECT_TRUE(output.find("locked 5 times") != std::string::npos || output.find("locked 6 times") != std::string::npos)
        << output;
    const auto seen = test_support::wait_history(history, crlf, frames, 20s);
    EXPECT_EQ(seen.headings, 1);
    EXPECT_EQ(seen.broken, std::vector<std::string>{});
    EXPECT_EQ(seen.counters, test_support::counted(1, frames));
    const auto console = station.decoder.console();
    EXPECT_EQ(console.find("History history.csv"), std::string::npos) << console;
    EXPECT_EQ(console.find("Cannot write"), std::string::npos) << console;
}

}  // namespace
