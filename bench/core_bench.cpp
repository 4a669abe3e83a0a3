// The pure core's cost: one telemetry block decoded and formatted, and as an InfluxDB
// point; a long stream of joined messages split and selected; and the status page:
// built with a full window, written as the report is, and its window read back from
// the end of a history.

#include "counted_allocations.hpp"
#include "core/selection.hpp"
#include "formats/agw.hpp"
#include "platform/platform.hpp"
#include "formats/frame_window.hpp"
#include "formats/history_csv.hpp"
#include "formats/influx.hpp"
#include "formats/page.hpp"
#include "core/report.hpp"
#include "outputs/replaced_file.hpp"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <vector>

using bench::allocations;

namespace {

std::vector<std::uint8_t> telemetry_message(std::uint32_t n) {
    std::vector<std::uint8_t> message(36, 0);
    message[4] = 'K';
    const std::vector<std::uint8_t> frame_head{0x00, 0xA2, 0xB0, 0x6E, 0xA8, 0x82, 0x84, 0x60, 0x9C, 0x60, 0x86, 0x82,
                                               0x98, 0x98, 0x61, 0x03, 0xF0, 'T',  'L',  'M',  ' ',  'v',  '1', ':', ' '};
    message.insert(message.end(), frame_head.begin(), frame_head.end());
    for (std::size_t i = 0; i < core::block_size; ++i)
        message.push_back(static_cast<std::uint8_t>((i * 37 + n) & 0xFF));
    message[28] = static_cast<std::uint8_t>(message.size() - 36);
    return message;
}

void format_block(benchmark::State& state) {
    const auto message = telemetry_message(7);
    const auto block = std::span<const std::uint8_t>(message).subspan(37 + core::block_offset)
                           .first<core::block_size>();
    std::string report;
    core::format_report(block, "\n", report);
    const long before = allocations;
    for (auto _ : state) {
        core::format_report(block, "\n", report);
        benchmark::DoNotOptimize(report.data());
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["allocs_per_block"] =
        benchmark::Counter(static_cast<double>(allocations - before) / static_cast<double>(state.iterations()));
}
BENCHMARK(format_block);

// One InfluxDB point, as a batch of 5000 is made of them.
void format_influx_point(benchmark::State& state) {
    const auto message = telemetry_message(7);
    const auto frame = std::span<const std::uint8_t>(message).subspan(37);
    formats::influx_settings settings;
    settings.station = "n0call";
    const core::received_time received{std::chrono::milliseconds(1796725293560)};
    std::string point;
    for (auto _ : state) {
        point.clear();
        formats::append_influx_point(point, settings, frame, received);
        benchmark::DoNotOptimize(point.data());
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(point.size()));
}
BENCHMARK(format_influx_point);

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
        formats::agw::framer framer;
        for (std::size_t at = 0; at < stream.size(); at += read) {
            const auto piece = std::span<const std::uint8_t>(stream).subspan(at, std::min(read, stream.size() - at));
            framer.feed(piece, [&](std::span<const std::uint8_t> m) {
                const auto frame = formats::agw::ax25_frame(m);
                if (core::select(frame) == core::selected::telemetry) selected += frame.size();
            });
        }
    }
    benchmark::DoNotOptimize(selected);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(split_stream)->Arg(1024)->Arg(65536);

// A day of passes, 100 minutes apart, a frame every 2 seconds for 12 minutes: more
// than the window keeps, so it is full.
formats::frame_window full_window() {
    formats::frame_window window;
    const core::received_time start{std::chrono::sys_days{std::chrono::year{2026} / 12 / 15}};
    std::uint32_t n = 0;
    for (auto pass = start; pass < start + std::chrono::hours{24}; pass += std::chrono::minutes{100}) {
        for (auto at = pass; at < pass + std::chrono::minutes{12}; at += std::chrono::seconds{2}) {
            const auto message = telemetry_message(n++);
            window.add(at, std::span<const std::uint8_t>(message).subspan(37 + core::block_offset)
                               .first<core::block_size>());
        }
    }
    return window;
}

void format_full_page(benchmark::State& state) {
    const auto window = full_window();
    std::string page;
    formats::format_page(window, "QX7T telemetry", page);
    const long before = allocations;
    for (auto _ : state) {
        formats::format_page(window, "QX7T telemetry", page);
        benchmark::DoNotOptimize(page.data());
    }
    state.counters["frames"] = static_cast<double>(window.size());
    state.counters["page_bytes"] = static_cast<double>(page.size());
    state.counters["allocs_per_page"] =
        benchmark::Counter(static_cast<double>(allocations - before) / static_cast<double>(state.iterations()));
}
BENCHMARK(format_full_page)->Unit(benchmark::kMillisecond);

// Built and put in place as the report is: a new file, flushed to the disk, renamed.
void write_full_page(benchmark::State& state) {
    const auto window = full_window();
    const auto folder = std::filesystem::temp_directory_path() / ("page-bench-" + std::to_string(platform::process_id()));
    std::filesystem::create_directories(folder);
    {
        outputs::replaced_file file(platform::system_files(), (folder / "tm.html").string(), "Status page");
        std::string page;
        core::lines said;
        for (auto _ : state) {
            formats::format_page(window, "QX7T telemetry", page);
            file.write(page, core::steady::now(), said);
            if (!said.empty()) state.SkipWithError(said.front().c_str());
        }
    }
    std::filesystem::remove_all(folder);
}
BENCHMARK(write_full_page)->Unit(benchmark::kMillisecond)->UseRealTime();

// A restart with a long history: the window read back from the bytes at its end.
void seed_from_history_tail(benchmark::State& state) {
    std::string tail = formats::history_header("\n");
    std::string row;
    const core::received_time start{std::chrono::sys_days{std::chrono::year{2026} / 12 / 15}};
    for (std::uint32_t n = 0; tail.size() < formats::history_tail_bytes; ++n) {
        const auto message = telemetry_message(n);
        formats::format_history_row(std::span<const std::uint8_t>(message).subspan(37), start + std::chrono::seconds{n},
                                      "\n", row);
        tail += row;
    }
    std::size_t rows = 0;
    for (auto _ : state) {
        formats::frame_window window;
        rows = formats::add_history_rows(tail, false, window);
        benchmark::DoNotOptimize(window.size());
    }
    state.counters["rows"] = static_cast<double>(rows);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * tail.size()));
}
BENCHMARK(seed_from_history_tail)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
