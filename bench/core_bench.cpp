// The pure core's cost: one telemetry block decoded and formatted, and a long stream
// of joined messages split and selected.

#include "link/agw.hpp"
#include "telemetry/report.hpp"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

namespace {
std::atomic<long> allocations{0};
}  // namespace

// Counts every allocation, to show how many the hot path makes.
void* operator new(std::size_t size) {
    ++allocations;
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

std::vector<std::uint8_t> telemetry_message(std::uint32_t n) {
    std::vector<std::uint8_t> message(36, 0);
    message[4] = 'K';
    const std::vector<std::uint8_t> frame_head{0x00, 0xA2, 0xB0, 0x6E, 0xA8, 0x82, 0x84, 0x60, 0x9C, 0x60, 0x86, 0x82,
                                               0x98, 0x98, 0x61, 0x03, 0xF0, 'T',  'L',  'M',  ' ',  'v',  '1', ':', ' '};
    message.insert(message.end(), frame_head.begin(), frame_head.end());
    for (std::size_t i = 0; i < telemetry::block_size; ++i)
        message.push_back(static_cast<std::uint8_t>((i * 37 + n) & 0xFF));
    message[28] = static_cast<std::uint8_t>(message.size() - 36);
    return message;
}

void format_block(benchmark::State& state) {
    const auto message = telemetry_message(7);
    const auto block = std::span<const std::uint8_t>(message).subspan(37 + telemetry::block_offset)
                           .first<telemetry::block_size>();
    std::string report;
    telemetry::format_report(block, "\n", report);
    const long before = allocations;
    for (auto _ : state) {
        telemetry::format_report(block, "\n", report);
        benchmark::DoNotOptimize(report.data());
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["allocs_per_block"] =
        benchmark::Counter(static_cast<double>(allocations - before) / static_cast<double>(state.iterations()));
}
BENCHMARK(format_block);

void split_stream(benchmark::State& state) {
    // About 4 MiB of telemetry and other messages, fed in reads of the loop's size.
    std::vector<std::uint8_t> stream;
    for (std::uint32_t n = 0; n < 32768; ++n) {
        const auto message = telemetry_message(n);
        stream.insert(stream.end(), message.begin(), message.end());
    }
    const auto read = static_cast<std::size_t>(state.range(0));
    std::size_t selected = 0;
    for (auto _ : state) {
        agw::framer framer;
        for (std::size_t at = 0; at < stream.size(); at += read) {
            const auto piece = std::span<const std::uint8_t>(stream).subspan(at, std::min(read, stream.size() - at));
            framer.feed(piece, [&](std::span<const std::uint8_t> m) { selected += agw::telemetry_frame(m).size(); });
        }
    }
    benchmark::DoNotOptimize(selected);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(split_stream)->Arg(1024)->Arg(65536);

}  // namespace

BENCHMARK_MAIN();
