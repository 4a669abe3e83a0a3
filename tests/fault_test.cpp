// What the engine's stream, the network and the disk can do to the decoder, run as a
// process against a fake engine. Linux only: it reads /proc, traces with strace and
// mounts a small tmpfs (as root) for a full disk.

#include "support/fake_engine.hpp"
#include "support/files.hpp"
#include "support/fixtures.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/mount.h>

#include <atomic>
#include <fstream>
#include <numeric>
#include <random>
#include <thread>

namespace {

using namespace std::chrono_literals;
using fixtures::bytes;
using test_support::decoder_process;
using test_support::fake_engine;



// A field of /proc/PID/status in kB, for example VmHWM.
long proc_status_kb(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    return -1;
}

// User plus system CPU time of a process so far, in clock ticks.
long cpu_ticks(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string skip;
    for (int i = 0; i < 11; ++i) fields >> skip;  // state .. cmajflt
    long user = 0;
    long system = 0;
    fields >> user >> system;
    return user + system;
}

TEST(Faults, RandomBytesInsteadOfMessages) {
    test_support::connected_decoder station{};
    ASSERT_TRUE(station.connected);
    std::mt19937 random(20261215);
    bytes noise(4 << 20);
    for (auto& byte : noise) byte = static_cast<std::uint8_t>(random());
    // What the program needs before the noise, whatever the build (a sanitizer's is
    // several times a release's): the noise must not be held on top of it.
    const long before = proc_status_kb(station.decoder.pid(), "VmHWM");
    station.engine->send(noise);
    station.engine->drop();
    // The decoder has dropped the garbled connection, or does so now; either way the
    // next connection starts in step.
    station.expect_request(15s);
    ASSERT_TRUE(station.connected);
    station.engine->send(fixtures::telemetry_message(fixtures::sample_block()));
    EXPECT_EQ(test_support::wait_file(station.report, fixtures::sample_report("\n"), 10s),
              fixtures::sample_report("\n"));
    EXPECT_TRUE(station.decoder.running());
    EXPECT_LT(proc_status_kb(station.decoder.pid(), "VmHWM") - before, static_cast<long>(noise.size() / 1024))
        << "peak resident memory beyond the start's, kB";
}

TEST(Faults, EngineClosesInTheMiddleOfAMessage) {
    test_support::connected_decoder station{};
    ASSERT_TRUE(station.connected);
    const bytes message = fixtures::telemetry_message(fixtures::sample_block());
    station.engine->send(std::span(message).first(50));
    station.engine->drop();
    station.expect_request(15s);
    // Nothing of the cut message is carried into the new connection's stream.
    station.engine->send(message);
    EXPECT_EQ(test_support::wait_file(station.report, fixtures::sample_report("\n"), 10s),
              fixtures::sample_report("\n"));
}

TEST(Faults, EngineGoneForGoodIsRetriedQuietlyWithoutCpuUntilItComesBack) {
    test_support::connected_decoder station{};
    ASSERT_TRUE(station.connected);
    const std::uint16_t port = station.engine->port();
    station.engine->send(fixtures::message('K', {0x00, 0x96, 0x70}));  // the engine served us
    std::this_thread::sleep_for(300ms);
    station.engine.reset();  // no listener any more
    ASSERT_TRUE(station.decoder.wait_console("Connection to the packet engine lost", 10s));
    const long ticks_before = cpu_ticks(station.decoder.pid());
    std::this_thread::sleep_for(16s);  // three attempts
    EXPECT_LE(cpu_ticks(station.decoder.pid()) - ticks_before, 20) << "waiting must not spin";
    EXPECT_TRUE(station.decoder.running());
    const std::string console = station.decoder.console();
    const std::string cannot = "Cannot reach the packet engine at 127.0.0.1:" + std::to_string(port);
    EXPECT_NE(console.find(cannot), std::string::npos) << console;
    EXPECT_EQ(console.find(cannot), console.rfind(cannot)) << "one line for a reason that does not change";

    station.engine = std::make_unique<fake_engine>(port);
    station.expect_request(10s);
    ASSERT_TRUE(station.connected);
    station.engine->send(fixtures::telemetry_message(fixtures::sample_block()));
    EXPECT_EQ(test_support::wait_file(station.report, fixtures::sample_report("\n"), 10s),
              fixtures::sample_report("\n"));
}

TEST(Faults, AFolderInPlaceOfTheReportIsReportedAndOutlived) {
    test_support::connected_decoder station{};
    ASSERT_TRUE(station.connected);
    std::filesystem::create_directories(station.report / "blocking");
    station.engine->send(fixtures::counted_message(1));
    ASSERT_TRUE(station.decoder.wait_console("Cannot write Report tm.tmp: ", 10s));
    std::filesystem::remove_all(station.report);
    station.engine->send(fixtures::counted_message(2));
    EXPECT_EQ(test_support::wait_file(station.report, fixtures::counted_report(2), 10s), fixtures::counted_report(2));
    const std::string console = station.decoder.console();
    // Said once, and once more when the report is written again.
    EXPECT_EQ(std::count(console.begin(), console.end(), '\n'), 4) << console;
    EXPECT_NE(console.find("\nReport tm.tmp written again after "), std::string::npos) << console;
    EXPECT_FALSE(std::filesystem::exists(station.folder.path() / "tm.tmp.new"));
}

// The counters (line 17) of the reports the traced decoder wrote, in order, how many
// renames put a report in place, and how many of those came before the report's data
// was flushed to the disk.
struct traced_reports {
    std::vector<std::uint32_t> counters;
    int renames = 0;
    int unflushed_renames = 0;
};

traced_reports read_trace(const std::filesystem::path& trace) {
    traced_reports seen;
    bool flushed = false;
    std::ifstream in(trace);
    for (std::string line; std::getline(in, line);) {
        if (line.find("fdatasync(") != std::string::npos && line.ends_with("= 0")) flushed = true;
        if (line.find("rename(\"tm.tmp.") != std::string::npos && line.find(".new\", \"tm.tmp\")") != std::string::npos &&
            line.ends_with("= 0")) {
            ++seen.renames;
            if (!flushed) ++seen.unflushed_renames;
            flushed = false;
        }
        const auto text = line.find("write(");
        if (text == std::string::npos || line.find("\"3.3 V\\n", text) == std::string::npos) continue;
        flushed = false;
        // strace shows each line end as the two characters \\n.
        std::size_t at = line.find('"', text) + 1;
        for (int skip = 0; skip < 16; ++skip) at = line.find("\\n", at) + 2;
        seen.counters.push_back(static_cast<std::uint32_t>(std::stoul(line.substr(at))));
    }
    return seen;
}

// Thousands of telemetry frames between other messages, in one burst cut at random
// points, while a reader keeps reading the report. The decoder runs under strace,
// which records every report it writes and every rename.
TEST(Faults, BurstOfJoinedMessagesCutAnywhere) {
    test_support::temp_dir folder;
    fake_engine engine;
    const auto trace = folder.path() / "trace.txt";
    decoder_process decoder(folder.path(), {"127.0.0.1", std::to_string(engine.port())},
                            {"strace", "-f", "-qq", "-e", "trace=write,fdatasync,rename", "-s", "400", "-o", trace.string()});
    ASSERT_TRUE(engine.accept(10s));
    ASSERT_EQ(engine.read(36, 10s), test_support::monitoring_request());
    const auto report = folder.path() / "tm.tmp";

    constexpr std::uint32_t frames = 3000;
    bytes stream;
    for (std::uint32_t n = 1; n <= frames; ++n) {
        const auto telemetry = fixtures::counted_message(n);
        const auto other = fixtures::message('K', {0x00, 0x96, 0x70, 0x9A, 0x9A, 0x40, 0x40, 0x60});
        stream.insert(stream.end(), telemetry.begin(), telemetry.end());
        if (n % 3 == 0) stream.insert(stream.end(), other.begin(), other.end());
    }

    std::atomic<bool> done{false};
    std::atomic<int> whole_reads{0};
    std::string broken;
    std::thread reader([&] {
        while (!done) {
            std::ifstream in(report, std::ios::binary);
            if (!in) continue;
            const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (std::count(text.begin(), text.end(), '\n') != 43 || text.back() != '\n' ||
                text.rfind("3.3 V\n", 0) != 0) {
                broken = text;
                return;
            }
            ++whole_reads;
        }
    });

    std::mt19937 random(7);
    for (std::size_t at = 0; at < stream.size();) {
        const std::size_t size = std::min<std::size_t>(1 + random() % 700, stream.size() - at);
        engine.send(std::span(stream).subspan(at, size));
        at += size;
    }
    const auto last = test_support::wait_file(report, fixtures::counted_report(frames), 120s);
    done = true;
    reader.join();

    EXPECT_EQ(last, fixtures::counted_report(frames));
    EXPECT_EQ(broken, "") << "a reader saw a report that was not whole";
    EXPECT_GT(whole_reads, 0);
    EXPECT_EQ(decoder.console(), "Connected to 127.0.0.1:" + std::to_string(engine.port()) + "\n\n");
    decoder.stop();
    const auto seen = read_trace(trace);
    std::vector<std::uint32_t> expected(frames);
    std::iota(expected.begin(), expected.end(), 1U);
    EXPECT_EQ(seen.counters, expected) << "every telemetry frame written once, in order";
    EXPECT_EQ(seen.renames, static_cast<int>(frames));
    EXPECT_EQ(seen.unflushed_renames, 0) << "each report is on the disk before it is renamed into place";
}

}  // namespace

namespace {

// The names in a folder that are neither the report nor the console.
std::vector<std::string> left_beside(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        const auto name = entry.path().filename().string();
        // The engines' claims stay for the next decoders to take over.
        if (name != "tm.tmp" && name != "console.txt" && !name.starts_with(".decoder-")) names.push_back(name);
    }
    return names;
}

bool whole_report(const std::string& text) {
    return std::count(text.begin(), text.end(), '\n') == 43 && text.rfind("3.3 V\n", 0) == 0 && text.back() == '\n';
}

// Started with its console descriptor closed, the decoder must not send console
// lines to the engine in the socket that took the descriptor's number.
TEST(Faults, AClosedConsoleDoesNotLetConsoleLinesIntoTheEngine) {
    test_support::temp_dir folder;
    fake_engine engine;
    decoder_process decoder(folder.path(), {"127.0.0.1", std::to_string(engine.port())}, {},
                            test_support::console_to::closed);
    ASSERT_TRUE(engine.accept(10s));
    EXPECT_EQ(engine.read(36, 10s), test_support::monitoring_request());
    EXPECT_TRUE(engine.read(1, 500ms).empty());
    engine.send(fixtures::counted_message(1));
    EXPECT_EQ(test_support::wait_file(folder.path() / "tm.tmp", fixtures::counted_report(1), 10s), fixtures::counted_report(1));
}

// `decoder … | tee log`, and then the session that ran tee ends.
TEST(Faults, AConsoleWhoseReaderHasGoneDoesNotEndTheStation) {
    test_support::temp_dir folder;
    fake_engine engine;
    decoder_process decoder(folder.path(), {"127.0.0.1", std::to_string(engine.port())}, {},
                            test_support::console_to::gone_reader);
    ASSERT_TRUE(engine.accept(10s));
    ASSERT_EQ(engine.read(36, 10s), test_support::monitoring_request());
    engine.send(fixtures::counted_message(1));
    ASSERT_EQ(test_support::wait_file(folder.path() / "tm.tmp", fixtures::counted_report(1), 10s), fixtures::counted_report(1));
    engine.drop();  // the decoder now has a line to say
    ASSERT_TRUE(engine.accept(15s));
    EXPECT_EQ(engine.read(36, 10s), test_support::monitoring_request());
    engine.send(fixtures::counted_message(2));
    EXPECT_EQ(test_support::wait_file(folder.path() / "tm.tmp", fixtures::counted_report(2), 10s), fixtures::counted_report(2));
    EXPECT_TRUE(decoder.running());
}

// Two decoders in one folder (two engines, or a mistake) never write through each
// other's temporary files: a reader only ever sees whole reports.
TEST(Faults, TwoDecodersInOneFolderNeverEmptyTheReport) {
    test_support::temp_dir folder;
    fake_engine first_engine;
    fake_engine second_engine;
    decoder_process first(folder.path(), {"127.0.0.1", std::to_string(first_engine.port())});
    decoder_process second(folder.path(), {"127.0.0.1", std::to_string(second_engine.port())});
    for (auto* engine : {&first_engine, &second_engine}) {
        ASSERT_TRUE(engine->accept(10s));
        ASSERT_EQ(engine->read(36, 10s), test_support::monitoring_request());
    }
    const auto report = folder.path() / "tm.tmp";
    std::atomic<bool> done{false};
    std::string broken;
    std::thread reader([&] {
        while (!done) {
            std::ifstream in(report, std::ios::binary);
            if (!in) continue;
            const std::string text(std::istreambuf_iterator<char>(in), {});
            if (!whole_report(text)) {
                broken = text;
                return;
            }
        }
    });
    std::thread other([&second_engine] { second_engine.send(fixtures::counted_burst(100001, 1500)); });
    first_engine.send(fixtures::counted_burst(1, 1500));
    other.join();
    // Both bursts worked off (the report has stopped changing), each decoder's next
    // report lands in turn.
    const auto deadline = test_support::clock::now() + 120s;
    const auto written_at = [&report] {
        std::error_code none_yet;
        return std::filesystem::last_write_time(report, none_yet);
    };
    auto last_change = test_support::clock::now();
    auto last_seen = written_at();
    while (test_support::clock::now() - last_change < 1s && test_support::clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
        // A report not there yet counts as one still changing.
        if (const auto seen = written_at(); seen != last_seen || seen == std::filesystem::file_time_type::min()) {
            last_seen = seen;
            last_change = test_support::clock::now();
        }
    }
    first_engine.send(fixtures::counted_message(5000));
    EXPECT_EQ(test_support::wait_file(report, fixtures::counted_report(5000), 10s), fixtures::counted_report(5000));
    second_engine.send(fixtures::counted_message(6000));
    EXPECT_EQ(test_support::wait_file(report, fixtures::counted_report(6000), 10s), fixtures::counted_report(6000));
    done = true;
    reader.join();
    EXPECT_EQ(broken, "") << "a reader saw a report that was not whole";
    first.stop();
    second.stop();
    EXPECT_EQ(left_beside(folder.path()), std::vector<std::string>{});
}

}  // namespace

namespace {

// A small tmpfs of the test's own, unmounted whatever becomes of the test.
class small_disk {
public:
    small_disk(const std::filesystem::path& at, const std::string& size) : at_(at) {
        std::filesystem::create_directories(at_);
        mounted_ = ::mount("tmpfs", at_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, ("size=" + size).c_str()) == 0;
    }
    ~small_disk() {
        // Detached: a process that still has a file open there cannot keep it mounted.
        if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
    }
    small_disk(const small_disk&) = delete;
    small_disk& operator=(const small_disk&) = delete;

    bool mounted() const { return mounted_; }

private:
    std::filesystem::path at_;
    bool mounted_ = false;
};

// Takes every byte left on the disk holding `path`.
void fill(const std::filesystem::path& path) {
    const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const std::string chunk(4096, 'x');
    while (::write(file, chunk.data(), chunk.size()) > 0) {
    }
    while (::write(file, chunk.data(), 1) > 0) {
    }
    ::close(file);
}

test_support::history_seen wait_rows(const std::filesystem::path& history, std::size_t rows,
                                     std::chrono::milliseconds timeout) {
    return test_support::wait_history(history, "\n", rows, timeout);
}

// A full disk writes part of a row and then fails: the part must go (a spreadsheet
// would take it for a whole row with a cut number), and the row waits with those
// after it until the disk has room, then every one lands, once, in order.
TEST(Faults, AFullDiskLeavesNoPartOfARowAndLosesNone) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small disk needs root";
    test_support::temp_dir folder;
    small_disk disk(folder.path() / "disk", "64k");
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
    const auto history = folder.path() / "disk" / "history.csv";
    test_support::connected_decoder station{10s, {"--history", history.string()}};
    ASSERT_TRUE(station.connected);
    station.engine->send(fixtures::counted_message(1));
    ASSERT_EQ(wait_rows(history, 1, 10s).counters, test_support::counted(1, 1));

    fill(folder.path() / "disk" / "filler");
    // The rows that still fit the history's last page, one cut at its end, then none.
    constexpr std::uint32_t while_full = 20;
    for (std::uint32_t n = 2; n <= 1 + while_full; ++n) {
        station.engine->send(fixtures::counted_message(n));
        ASSERT_EQ(test_support::wait_file(station.report, fixtures::counted_report(n), 10s), fixtures::counted_report(n));
        std::this_thread::sleep_for(100ms);
        const auto seen = test_support::read_history(history, "\n");
        ASSERT_EQ(seen.broken, std::vector<std::string>{}) << "after frame " << n;
        ASSERT_EQ(seen.counters, test_support::counted(1, seen.counters.back())) << "after frame " << n;
    }
    ASSERT_TRUE(station.decoder.wait_console("History " + history.string() + " cannot be written (No space left on device); ", 10s))
        << station.decoder.console();
    const auto written = test_support::read_history(history, "\n").counters.size();
    EXPECT_LT(written, 1 + while_full) << "the disk never filled up";

    std::filesystem::remove(folder.path() / "disk" / "filler");
    EXPECT_TRUE(station.decoder.wait_console("History " + history.string() + " written again: " +
                                                 std::to_string(1 + while_full - written) + " rows that waited ",
                                             10s))
        << station.decoder.console();
    for (std::uint32_t n = 2 + while_full; n <= 4 + while_full; ++n) station.engine->send(fixtures::counted_message(n));
    const auto seen = wait_rows(history, 4 + while_full, 10s);
    EXPECT_EQ(seen.headings, 1);
    EXPECT_EQ(seen.broken, std::vector<std::string>{});
    EXPECT_EQ(seen.counters, test_support::counted(1, 4 + while_full));
}

// What the decoder has written (bytes handed to write calls, any file) and the CPU
// time it has used, from /proc.
struct process_use {
    std::uint64_t written = 0;
    std::chrono::milliseconds cpu{0};
    std::uint64_t resident_kib = 0;
};

process_use use_of(pid_t pid) {
    process_use use;
    std::ifstream io("/proc/" + std::to_string(pid) + "/io");
    for (std::string key; io >> key;) {
        std::uint64_t value = 0;
        io >> value;
        if (key == "wchar:") use.written = value;
    }
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string field;
    for (int i = 1; i <= 13 && stat >> field; ++i) {
    }
    long long user = 0;
    long long system = 0;
    stat >> user >> system;
    use.cpu = std::chrono::milliseconds((user + system) * 1000 / ::sysconf(_SC_CLK_TCK));
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) use.resident_kib = std::stoull(line.substr(6));
    }
    return use;
}

// A backlog bigger than the room freed: the rows that fit land at once, whole and in
// order; the rest wait without hammering the disk; all land once there is room.
TEST(Faults, ABacklogBiggerThanTheRoomFreedLandsAsRoomAppears) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small disk needs root";
    test_support::temp_dir folder;
    small_disk disk(folder.path() / "disk", "1m");
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
    const auto history = folder.path() / "disk" / "history.csv";
    test_support::connected_decoder station{10s, {"--history", history.string()}};
    ASSERT_TRUE(station.connected);
    station.engine->send(fixtures::counted_message(1));
    ASSERT_EQ(wait_rows(history, 1, 10s).counters, test_support::counted(1, 1));

    fill(folder.path() / "disk" / "filler");
    constexpr std::uint32_t backlog = 3000;  // about 1.2 MiB of rows
    station.engine->send(fixtures::counted_burst(2, backlog));
    const auto last = fixtures::counted_report(1 + backlog);
    ASSERT_EQ(test_support::wait_file(station.report, last, 90s), last);
    ASSERT_TRUE(station.decoder.wait_console("History " + history.string() + " cannot be written (", 10s))
        << station.decoder.console();

    std::filesystem::remove(folder.path() / "disk" / "filler");
    // Within the longest pause between tries of a full disk.
    auto seen = wait_rows(history, backlog / 2, 10s);
    EXPECT_EQ(seen.broken, std::vector<std::string>{});
    ASSERT_FALSE(seen.counters.empty());
    EXPECT_EQ(seen.counters, test_support::counted(1, seen.counters.back()));
    EXPECT_GT(seen.counters.size(), backlog / 2) << "the rows that fit landed";
    EXPECT_LT(seen.counters.size(), 1 + backlog) << "the disk never filled up";

    // Full again with the rest waiting: a few writes and little CPU in ten seconds.
    const auto before = use_of(station.decoder.pid());
    std::this_thread::sleep_for(10s);
    const auto after = use_of(station.decoder.pid());
    RecordProperty("bytes_written_in_10s", std::to_string(after.written - before.written));
    RecordProperty("cpu_ms_in_10s", std::to_string((after.cpu - before.cpu).count()));
    EXPECT_LT(after.written - before.written, std::uint64_t{8} << 20U) << "the disk is not hammered";
    EXPECT_LT(after.cpu - before.cpu, 1s) << "nor the processor";

    ASSERT_EQ(::mount("tmpfs", (folder.path() / "disk").c_str(), "tmpfs", MS_REMOUNT | MS_NOSUID | MS_NODEV,
                      "size=16m"),
              0);
    seen = wait_rows(history, 1 + backlog, 15s);
    EXPECT_EQ(seen.headings, 1);
    EXPECT_EQ(seen.broken, std::vector<std::string>{});
    EXPECT_EQ(seen.counters, test_support::counted(1, 1 + backlog));
    EXPECT_TRUE(station.decoder.wait_console("History " + history.string() + " written again: ", 10s))
        << station.decoder.console();
}

// 64 MiB of rows waited for a folder that was not there yet; once they have landed
// the memory goes back to the system.
TEST(Faults, TheMemoryOfABacklogGoesBackOnceItLands) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer keeps freed memory in quarantine";
#endif
    if (::geteuid() != 0) GTEST_SKIP() << "a tmpfs keeps the report's rewrites off the disk";
    test_support::temp_dir folder;
    small_disk disk(folder.path() / "disk", "256m");
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
    const auto history = folder.path() / "disk" / "later" / "history.csv";
    // The decoder's own folder on the tmpfs too: 170,000 reports flushed to a real disk
    // would take minutes.
    const char* const tmpdir = std::getenv("TMPDIR");
    const std::string kept = tmpdir != nullptr ? tmpdir : "";
    ::setenv("TMPDIR", (folder.path() / "disk").c_str(), 1);
    test_support::connected_decoder station{10s, {"--history", history.string()}};
    if (tmpdir != nullptr) {
        ::setenv("TMPDIR", kept.c_str(), 1);
    } else {
        ::unsetenv("TMPDIR");
    }
    ASSERT_TRUE(station.connected);
    const auto idle = use_of(station.decoder.pid());
    constexpr std::uint32_t frames = 170'000;  // past the 64 MiB bound
    for (std::uint32_t first = 1; first <= frames; first += 10'000) station.engine->send(fixtures::counted_burst(first, 10'000));
    const auto last = fixtures::counted_report(frames);
    ASSERT_EQ(test_support::wait_file(station.report, last, 120s), last);
    const auto full = use_of(station.decoder.pid());
    std::filesystem::create_directory(folder.path() / "disk" / "later");
    ASSERT_TRUE(station.decoder.wait_console("History " + history.string() + " written again: ", 30s))
        << station.decoder.console();
    const auto landed = use_of(station.decoder.pid());
    RecordProperty("resident_kib_idle", std::to_string(idle.resident_kib));
    RecordProperty("resident_kib_waiting", std::to_string(full.resident_kib));
    RecordProperty("resident_kib_landed", std::to_string(landed.resident_kib));
    EXPECT_GT(full.resident_kib, idle.resident_kib + 60'000U) << "the rows waited in memory";
    EXPECT_LT(landed.resident_kib, idle.resident_kib + 4'000U) << "and their memory went back";
}

// Two decoders appending to one history, their bursts arriving at the same moment,
// over and over on a fresh file: one heading, no row cut or interleaved, every row of
// each decoder there in its order.
TEST(Faults, TwoDecodersAppendingToOneHistoryWriteOneHeadingAndWholeRows) {
    constexpr std::uint32_t burst = 100;
    constexpr std::uint32_t other_first = 100001;
    for (int trial = 0; trial < 20; ++trial) {
        SCOPED_TRACE(trial);
        test_support::temp_dir shared;
        const auto history = shared.path() / "history.csv";
        test_support::connected_decoder first{10s, {"--history", history.string()}};
        test_support::connected_decoder second{10s, {"--history", history.string()}};
        ASSERT_TRUE(first.connected && second.connected);
        std::atomic<int> ready{0};
        const auto send_burst = [&ready](fake_engine& engine, std::uint32_t from) {
            const auto stream = fixtures::counted_burst(from, burst);
            ++ready;
            while (ready < 2) {
            }
            engine.send(stream);
        };
        std::thread other([&] { send_burst(*second.engine, other_first); });
        send_burst(*first.engine, 1);
        other.join();

        const auto seen = wait_rows(history, 2 * burst, 30s);
        EXPECT_EQ(seen.headings, 1);
        EXPECT_EQ(seen.broken, std::vector<std::string>{});
        std::vector<std::uint32_t> ours;
        std::vector<std::uint32_t> theirs;
        for (const auto n : seen.counters) (n < other_first ? ours : theirs).push_back(n);
        EXPECT_EQ(ours, test_support::counted(1, burst));
        EXPECT_EQ(theirs, test_support::counted(other_first, other_first + burst - 1));
        if (HasFailure()) break;
    }
}

}  // namespace
