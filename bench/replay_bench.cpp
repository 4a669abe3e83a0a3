// Replay throughput: the decoder replays N recorded telemetry frames (a KISS file with
// gr-satellites' time frames, then a history of the same frames) into a new history.
// Set against a floor in the same run that reads the same input and writes the same
// number of bytes in the same batches, flushed alike, with no decoding.
// Usage: replay_bench DECODER [N]

#include "formats/kiss.hpp"
#include "formats/history_csv.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/temp_dir.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;
using seconds = std::chrono::duration<double>;

// Puts n into bytes 36 to 39 of the sample block, lowest byte first, so that frames differ: 258
// becomes 2, 1, 0, 0.
fixtures::bytes frame_numbered(std::uint32_t n) {
    auto block = fixtures::sample_block();
    for (unsigned i = 0; i < 4; ++i) block[36 + i] = static_cast<std::uint8_t>(n >> (8 * i));
    return fixtures::telemetry_frame(block);
}

// Fills from the last byte back, taking the lowest eight bits each time: 258 ends in 1, 2 after
// six zeros.
fixtures::bytes big_endian(std::uint64_t value) {
    fixtures::bytes out(8);
    for (int i = 7; i >= 0; --i, value >>= 8U) out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value);
    return out;
}

void write_kiss_file(const fs::path& path, std::uint32_t frames) {
    std::ofstream out(path, std::ios::binary);
    const std::uint64_t start_ms = 1'797'314'400'000;
    for (std::uint32_t n = 0; n < frames; ++n) {
        // The time frame goes ahead of the telemetry frame it belongs to, and each pair is one
        // second after the last. The ULL makes the product 64 bits wide; in 32 bits it would wrap
        // after 4,294,967 frames.
        for (const auto& frame : {fixtures::kiss_frame(0x09, big_endian(start_ms + n * 1000ULL)),
                                  fixtures::kiss_frame(0x00, frame_numbered(n))})
            out.write(reinterpret_cast<const char*>(frame.data()), static_cast<std::streamsize>(frame.size()));
    }
}

struct run_result {
    seconds time{};
    long peak_kib = 0;
    int status = -1;
};

// Runs the decoder once as a child process and waits for it. The time covers everything from the
// fork to the exit, program start included.
run_result run_decoder(const std::string& decoder, const fs::path& folder, const std::vector<std::string>& args) {
    const auto start = clock_type::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The child leaves with _exit, so it neither flushes output buffers copied from the parent
        // nor runs the parent's exit handlers. The 127 reaches the caller as a failed status.
        if (::chdir(folder.c_str()) != 0) _exit(127);
        // Standard output is dropped so that a slow terminal doesn't count in the time; standard
        // error stays visible.
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        std::vector<std::string> argv{decoder};
        argv.insert(argv.end(), args.begin(), args.end());
        // execv wants writable pointers with a null at the end. They point into argv's strings, so
        // argv must not change from here on.
        std::vector<char*> raw;
        for (auto& arg : argv) raw.push_back(arg.data());
        raw.push_back(nullptr);
        ::execv(raw[0], raw.data());
        _exit(127);
    }
    run_result result;
    int status = 0;
    // wait4 fills this with the usage of this one child, so the second run's peak isn't mixed with
    // the first's. Linux gives ru_maxrss in KiB.
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    result.time = clock_type::now() - start;
    result.peak_kib = usage.ru_maxrss;
    // A child ended by a signal has no exit status and becomes -1, which the callers' test against
    // 0 also catches.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// Reads `input` and writes `bytes` to `output` in the program's batches, each flushed.
seconds floor_time(const fs::path& input, const fs::path& output, std::uintmax_t bytes) {
    constexpr std::size_t batch = std::size_t{1} << 20U;
    const auto start = clock_type::now();
    const int in = ::open(input.c_str(), O_RDONLY | O_CLOEXEC);
    std::vector<char> buffer(65536);
    while (::read(in, buffer.data(), buffer.size()) > 0) {
    }
    ::close(in);
    const std::string chunk(batch, 'x');
    // The last batch takes what is left: 2.5 MiB makes three rounds of 1, 1 and 0.5 MiB, each with
    // its own open, flush and close.
    for (std::uintmax_t left = bytes; left > 0;) {
        const auto size = static_cast<std::size_t>(std::min<std::uintmax_t>(left, batch));
        const int out = ::open(output.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (out < 0 || ::write(out, chunk.data(), size) != static_cast<ssize_t>(size) || ::fdatasync(out) != 0) {
            std::cerr << "floor: cannot write " << output << '\n';
            std::exit(1);
        }
        ::close(out);
        left -= size;
    }
    return clock_type::now() - start;
}

// The percentage is the floor's time over the program's, so higher is better: a floor of 2 s
// against a program of 8 s gives 25 %.
void report(const char* what, std::uint32_t frames, const run_result& program, seconds floor) {
    std::printf("%-8s %9u frames  program %7.2f s (%9.0f frames/s, peak %6.1f MiB)  floor %6.2f s  program/floor %5.1f %%\n",
                what, frames, program.time.count(), frames / program.time.count(),
                static_cast<double>(program.peak_kib) / 1024.0, floor.count(),
                100.0 * floor.count() / program.time.count());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: replay_bench DECODER [FRAMES]\n";
        return 2;
    }
    // Made absolute because the child changes folder before execv, where a relative path would no
    // longer lead to the program.
    const std::string decoder = fs::absolute(argv[1]).string();
    const auto frames = static_cast<std::uint32_t>(argc > 2 ? std::stoul(argv[2]) : 1'000'000);
    test_support::temp_dir folder;
    const auto& dir = folder.path();
    write_kiss_file(dir / "pass.kss", frames);

    // This run must come first: the history it writes is the input of the second run, and its size
    // sets how much both floors write.
    const auto from_kiss = run_decoder(decoder, dir, {"--replay", "pass.kss", "--history", "history.csv"});
    if (from_kiss.status != 0) {
        std::cerr << "the decoder failed on the KISS file\n";
        return 1;
    }
    const auto written = fs::file_size(dir / "history.csv");
    report("KISS", frames, from_kiss, floor_time(dir / "pass.kss", dir / "floor.csv", written));
    // floor_time appends, so the file is removed to let the second floor also start from nothing.
    fs::remove(dir / "floor.csv");

    const auto from_history = run_decoder(decoder, dir, {"--replay", "history.csv", "--history", "again.csv"});
    if (from_history.status != 0) {
        std::cerr << "the decoder failed on the history\n";
        return 1;
    }
    report("history", frames, from_history, floor_time(dir / "history.csv", dir / "floor.csv", written));
    return 0;
}
