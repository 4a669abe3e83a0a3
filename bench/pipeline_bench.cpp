// Whole-pipeline throughput: a fake engine sends N telemetry messages to the decoder
// in one burst over loopback; the time until the last report is on disk is set
// against the floor, N create-write-flush-close-rename cycles of the same report.
// Usage: pipeline_bench DECODER [N]

#define DECODER_PROGRAM ""
#include "tests/support/fake_engine.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/temp_dir.hpp"

#include "telemetry/report.hpp"

#include <algorithm>
#include <cstdio>
#include <iostream>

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
    telemetry::format_report(telemetry::block(block.data(), telemetry::block_size), "\n", text);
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

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: pipeline_bench DECODER [FRAMES]\n";
        return 2;
    }
    const std::string decoder_path = std::filesystem::absolute(argv[1]).string();
    const auto frames = static_cast<std::uint32_t>(argc > 2 ? std::stoul(argv[2]) : 20000);

    test_support::temp_dir folder;
    std::filesystem::create_directories(folder.path() / "decoder");
    std::filesystem::create_directories(folder.path() / "floor");

    test_support::fake_engine engine;
    test_support::decoder_process decoder(folder.path() / "decoder", {"127.0.0.1", std::to_string(engine.port())},
                                          {decoder_path});
    if (!engine.accept(10s) || engine.read(36, 10s).size() != 36) {
        std::cerr << "the decoder did not connect\n";
        return 1;
    }

    // The disk's flush time drifts from second to second: each round times the program
    // and then the floor back to back, and the ratio is taken round by round.
    constexpr int rounds = 5;
    seconds program{1e9};
    seconds floor{1e9};
    std::vector<double> ratios;
    for (int round = 0; round < rounds; ++round) {
        const std::uint32_t first = static_cast<std::uint32_t>(round) * frames + 1;
        fixtures::bytes burst;
        for (std::uint32_t n = first; n < first + frames; ++n) {
            const auto message = fixtures::telemetry_message(counted_block(n));
            burst.insert(burst.end(), message.begin(), message.end());
        }
        const std::string last_report = report_of(counted_block(first + frames - 1));

        const auto start = test_support::clock::now();
        engine.send(burst);
        const auto report = folder.path() / "decoder" / "tm.tmp";
        for (;;) {
            std::ifstream in(report, std::ios::binary);
            const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (text == last_report) break;
            if (test_support::clock::now() - start > 300s) {
                std::cerr << "the last report never came\n";
                return 1;
            }
            // Checked every 10 ms: often enough for the timing, rarely enough not to
            // slow the decoder down with reads of its own folder.
            std::this_thread::sleep_for(10ms);
        }
        const seconds program_round = test_support::clock::now() - start;
        const seconds floor_round = floor_time(folder.path() / "floor", last_report, frames);
        program = std::min(program, program_round);
        floor = std::min(floor, floor_round);
        ratios.push_back(100.0 * floor_round.count() / program_round.count());
    }
    std::sort(ratios.begin(), ratios.end());
    const long peak = peak_resident_kib(decoder.pid());
    decoder.stop();

    std::printf("frames                      %u, best of %d rounds\n", frames, rounds);
    std::printf("decoder, whole pipeline     %8.0f frames/s  (%.3f s)\n", frames / program.count(), program.count());
    std::printf("floor, report rewrite only  %8.0f frames/s  (%.3f s)\n", frames / floor.count(), floor.count());
    std::printf("decoder / floor             %8.1f %%  (median of the rounds; %.1f %% to %.1f %%)\n",
                ratios[ratios.size() / 2], ratios.front(), ratios.back());
    std::printf("decoder peak resident       %8ld KiB\n", peak);
    return 0;
}
