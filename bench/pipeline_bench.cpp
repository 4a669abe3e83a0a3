// Whole-pipeline throughput: a fake engine sends N telemetry messages to the decoder
// in one burst over loopback; the time until the last report is on disk is set
// against the floor, N create-write-flush-close-rename cycles of the same report.
// The decoder runs plain, with --history, with --history and --page, and sharing with
// a SiDS server that takes connections and never answers, each in a folder and on an
// engine of its own.
// Usage: pipeline_bench DECODER [N]

#define DECODER_PROGRAM ""
#include "tests/support/fake_engine.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/temp_dir.hpp"

#include "core/report.hpp"

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <memory>

namespace {

using namespace std::chrono_literals;
using seconds = std::chrono::duration<double>;

fixtures::bytes counted_block(std::uint32_t n) {
    auto block = fixtures::sample_block();
    for (unsigned i = 0; i < 4; ++i) block[36 + i] = static_cast<std::uint8_t>(n >> (8 * i));
    return block;
}

std::string report_of(const fixtures::bytes& block) {
    std::string text;
    core::format_report(core::block(block.data(), core::block_size), "\n", text);
    return text;
}

long peak_resident_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

// The least any program must do per frame: replace the report file whole and safely,
// with one system call for each step: create, write, flush to the disk, close, rename.
seconds floor_time(const std::filesystem::path& folder, const std::string& report, std::uint32_t frames) {
    const auto target = (folder / "tm.tmp").string();
    const auto temporary = target + ".new";
    const auto start = test_support::clock::now();
    for (std::uint32_t n = 0; n < frames; ++n) {
        const int file = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (file < 0 || ::write(file, report.data(), report.size()) != static_cast<ssize_t>(report.size()) ||
            ::fdatasync(file) != 0 || ::close(file) != 0 || std::rename(temporary.c_str(), target.c_str()) != 0) {
            std::cerr << "floor: cannot write " << target << '\n';
            std::exit(1);
        }
    }
    return test_support::clock::now() - start;
}

// One way of running the decoder, with its engine and its figures.
struct variant {
    const char* name;
    std::filesystem::path folder;
    std::unique_ptr<test_support::fake_engine> engine;
    std::unique_ptr<test_support::decoder_process> decoder;
    seconds best{1e9};
    std::vector<double> ratios;
    long peak_kib = -1;
};

// Sends the burst and waits until its last report is on disk; nothing if it never came.
std::optional<seconds> time_burst(variant& run, const fixtures::bytes& burst, const std::string& last_report) {
    const auto start = test_support::clock::now();
    run.engine->send(burst);
    const auto report = run.folder / "tm.tmp";
    for (;;) {
        std::ifstream in(report, std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (text == last_report) return test_support::clock::now() - start;
        if (test_support::clock::now() - start > 300s) return std::nullopt;
        // Checked every 10 ms: often enough for the timing, rarely enough not to
        // slow the decoder down with reads of its own folder.
        std::this_thread::sleep_for(10ms);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: pipeline_bench DECODER [FRAMES]\n";
        return 2;
    }
    const std::string decoder_path = std::filesystem::absolute(argv[1]).string();
    const auto frames = static_cast<std::uint32_t>(argc > 2 ? std::stoul(argv[2]) : 20000);

    test_support::temp_dir folder;
    std::filesystem::create_directories(folder.path() / "floor");
    // A listener that never accepts: the kernel completes each connection, the request
    // goes out and no answer ever comes.
    const test_support::fake_engine hung_server;
    const std::vector<std::pair<const char*, std::vector<std::string>>> settings{
        {"plain", {}},
        {"--history", {"--history", "history.csv"}},
        {"--history --page", {"--history", "history.csv", "--page", "tm.html"}},
        {"--share, server hung",
         {"--share", "99999", "--callsign", "N0CALL", "--location", "49.73145,8.95564", "--share-url",
          "http://127.0.0.1:" + std::to_string(hung_server.port()) + "/api/telemetry/"}},
    };
    std::vector<variant> runs;
    for (const auto& [name, options] : settings) {
        variant run{name, folder.path() / ("decoder" + std::to_string(runs.size())), {}, {}};
        std::filesystem::create_directories(run.folder);
        run.engine = std::make_unique<test_support::fake_engine>();
        auto args = options;
        args.insert(args.end(), {"127.0.0.1", std::to_string(run.engine->port())});
        run.decoder = std::make_unique<test_support::decoder_process>(run.folder, args,
                                                                      std::vector<std::string>{decoder_path});
        if (!run.engine->accept(10s) || run.engine->read(36, 10s).size() != 36) {
            std::cerr << "the decoder (" << name << ") did not connect\n";
            return 1;
        }
        runs.push_back(std::move(run));
    }

    // The disk's flush time drifts from second to second: each round times each way of
    // running the program and then the floor back to back, and each ratio is taken
    // round by round.
    constexpr int rounds = 5;
    seconds floor{1e9};
    for (int round = 0; round < rounds; ++round) {
        const std::uint32_t first = static_cast<std::uint32_t>(round) * frames + 1;
        fixtures::bytes burst;
        for (std::uint32_t n = first; n < first + frames; ++n) {
            const auto message = fixtures::telemetry_message(counted_block(n));
            burst.insert(burst.end(), message.begin(), message.end());
        }
        const std::string last_report = report_of(counted_block(first + frames - 1));
        for (auto& run : runs) {
            const auto program_round = time_burst(run, burst, last_report);
            if (!program_round) {
                std::cerr << "the last report never came (" << run.name << ")\n";
                return 1;
            }
            const seconds floor_round = floor_time(folder.path() / "floor", last_report, frames);
            run.best = std::min(run.best, *program_round);
            floor = std::min(floor, floor_round);
            run.ratios.push_back(100.0 * floor_round.count() / program_round->count());
        }
    }
    for (auto& run : runs) {
        std::sort(run.ratios.begin(), run.ratios.end());
        run.peak_kib = peak_resident_kib(run.decoder->pid());
        run.decoder->stop();
    }

    std::printf("frames %u, best of %d rounds; decoder / floor: median of the rounds (their range)\n", frames,
                rounds);
    std::printf("floor, report rewrite only  %8.0f frames/s  (%.3f s)\n", frames / floor.count(), floor.count());
    for (const auto& run : runs) {
        std::printf("decoder %-18s  %8.0f frames/s  (%.3f s)  %6.1f %% of the floor (%.1f %% to %.1f %%)  peak %ld KiB\n",
                    run.name, frames / run.best.count(), run.best.count(), run.ratios[run.ratios.size() / 2],
                    run.ratios.front(), run.ratios.back(), run.peak_kib);
    }
    return 0;
}
