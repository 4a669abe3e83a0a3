// The collector's merge: copies of the same frames from ten stations, in a shuffled
// order, merged into one frame each; and the memory of a window of 100,000 frames.

#include "formats/collector.hpp"

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr int stations = 10;
constexpr std::size_t frame_size = 86;  // a telemetry frame with its block

// 2026-12-15T06:00:00.000Z
const core::received_time base{std::chrono::milliseconds(1797314400000)};

std::vector<std::uint8_t> frame(std::uint32_t number) {
    std::vector<std::uint8_t> bytes(frame_size);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(std::size_t{number} * 31U + i);
    for (std::size_t i = 0; i < 4; ++i) bytes[24 + i] = static_cast<std::uint8_t>(number >> (8U * i));
    return bytes;
}

// Every station's copy of `count` frames a second apart, each station's time off by a
// few hundred milliseconds, in the order a broker might hand them over.
std::vector<formats::frame_message> copies(std::uint32_t count) {
    std::vector<formats::frame_message> all;
    all.reserve(static_cast<std::size_t>(count) * stations);
    std::minstd_rand random(7);
    for (std::uint32_t n = 0; n < count; ++n) {
        const auto bytes = frame(n);
        std::vector<formats::frame_message> these;
        for (int s = 0; s < stations; ++s) {
            const auto off = std::chrono::milliseconds(random() % 500);
            these.push_back({n, base + std::chrono::seconds(n) + off, "station" + std::to_string(s), bytes});
        }
        std::shuffle(these.begin(), these.end(), random);
        all.insert(all.end(), these.begin(), these.end());
    }
    return all;
}

void merge_ten_stations(benchmark::State& state) {
    const auto count = static_cast<std::uint32_t>(state.range(0));
    const auto offered = copies(count);
    std::size_t merged = 0;
    for (auto _ : state) {
        formats::frame_merge merge(10min, 3s);
        core::steady::time_point now{};
        for (std::size_t i = 0; i < offered.size(); ++i) {
            // A frame's copies arrive within its second; the hold runs out three later.
            if (i % stations == 0) now += 1s;
            merge.offer(offered[i], base, now);
            if (i % stations == stations - 1) merged += merge.due(now).size();
        }
        merged += merge.all().size();
    }
    benchmark::DoNotOptimize(merged);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * count);
    state.counters["copies_per_s"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * static_cast<double>(offered.size()), benchmark::Counter::kIsRate);
}
BENCHMARK(merge_ten_stations)->Arg(10000)->Unit(benchmark::kMillisecond);

long peak_kib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// The frames remembered to tell repeats by: a full window of them.
void window_of_100000_frames(benchmark::State& state) {
    const long before = peak_kib();
    for (auto _ : state) {
        formats::frame_merge merge(10min, 3s, 100000);
        for (std::uint32_t n = 0; n < 100000; ++n) merge.remember(frame(n), base + std::chrono::seconds(n));
        benchmark::DoNotOptimize(merge.remembered());
        state.counters["remembered"] = static_cast<double>(merge.remembered());
        state.counters["peak_growth_MiB"] = static_cast<double>(peak_kib() - before) / 1024.0;
    }
}
BENCHMARK(window_of_100000_frames)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
