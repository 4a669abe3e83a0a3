// docs/qx7t.ksy read by the description reader beside the built-in decoder, on the
// same frames, two ways: with text (each frame read and every :field given as its
// JSON line, as --describe does, against the built-in decoder's 43 values as JSON
// for programs) and without (every :field as a typed value, against the 43 values
// decoded as numbers and status bits). Also the description's load, and the
// allocations a frame makes once the reader is warm.
// DESCRIBE_KSY=FILE and DESCRIBE_FRAMES=FILE (hex lines) add a description of one's
// own, such as one of SatNOGS', on its frames.

#include "counted_allocations.hpp"
#include "core/decoded.hpp"
#include "core/report.hpp"
#include "description/decode.hpp"
#include "description/ksy.hpp"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <new>
#include <sstream>
#include <string>
#include <vector>

using bench::allocations;

namespace {

std::string file_text(const std::string& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

std::vector<std::vector<std::uint8_t>> hex_frames(const std::string& path) {
    std::vector<std::vector<std::uint8_t>> frames;
    std::ifstream file(path);
    for (std::string line; std::getline(file, line);) {
        if (line.empty() || line.front() == '#') continue;
        std::vector<std::uint8_t> frame;
        for (std::size_t i = 0; i + 1 < line.size(); i += 2)
            frame.push_back(static_cast<std::uint8_t>(std::stoi(line.substr(i, 2), nullptr, 16)));
        frames.push_back(std::move(frame));
    }
    return frames;
}

// The test frames, and as many more with their block's bytes varied.
std::vector<std::vector<std::uint8_t>> qx7t_frames() {
    auto frames = hex_frames(std::string(DECODER_SOURCE_DIR) + "/tests/kaitai/frames.txt");
    const auto first = frames.front();
    for (std::uint32_t n = 0; n < 64; ++n) {
        auto frame = first;
        for (std::size_t i = core::block_offset; i < frame.size(); ++i)
            frame[i] = static_cast<std::uint8_t>((i * 37 + n) & 0xFF);
        frames.push_back(std::move(frame));
    }
    return frames;
}

void read_frames(benchmark::State& state, const std::string& ksy,
                 const std::vector<std::vector<std::uint8_t>>& frames) {
    auto loaded = description::load(ksy);
    if (!loaded.loaded) {
        state.SkipWithError(description::describe(loaded).c_str());
        return;
    }
    description::reader reader(*loaded.loaded);
    std::string line;
    for (const auto& frame : frames) {
        line.clear();
        reader.read(frame);
        reader.append_json(line);
    }
    const long before = allocations;
    std::size_t at = 0;
    for (auto _ : state) {
        line.clear();
        reader.read(frames[at]);
        reader.append_json(line);
        benchmark::DoNotOptimize(line.data());
        at = at + 1 == frames.size() ? 0 : at + 1;
    }
    state.counters["frames/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["allocations/frame"] =
        static_cast<double>(allocations - before) /
        static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
}

void qx7t_description(benchmark::State& state) {
    read_frames(state, file_text(std::string(DECODER_SOURCE_DIR) + "/docs/qx7t.ksy"), qx7t_frames());
}
BENCHMARK(qx7t_description);

void qx7t_built_in(benchmark::State& state) {
    const auto frames = qx7t_frames();
    std::string line;
    const long before = allocations;
    std::size_t at = 0;
    for (auto _ : state) {
        line.clear();
        const core::block block(frames[at].data() + core::block_offset, core::block_size);
        line += "{";
        for (std::size_t value = 0; value < core::report_lines; ++value) {
            line += value == 0 ? "\"" : ", \"";
            line += core::value_key(value);
            line += "\": ";
            core::append_program_value(line, block, value);
        }
        line += "}";
        benchmark::DoNotOptimize(line.data());
        at = at + 1 == frames.size() ? 0 : at + 1;
    }
    state.counters["frames/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["allocations/frame"] =
        static_cast<double>(allocations - before) /
        static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
}
BENCHMARK(qx7t_built_in);

// Like beside like without the text: the reader's every :field as a typed value,
// against the built-in decoder's 43 values as numbers and status bits.
void qx7t_description_values(benchmark::State& state) {
    const auto frames = qx7t_frames();
    auto loaded = description::load(file_text(std::string(DECODER_SOURCE_DIR) + "/docs/qx7t.ksy"));
    if (!loaded.loaded) {
        state.SkipWithError(description::describe(loaded).c_str());
        return;
    }
    description::reader reader(*loaded.loaded);
    const std::size_t names = loaded.loaded->field_names().size();
    for (const auto& frame : frames) {
        reader.read(frame);
        for (std::size_t i = 0; i < names; ++i) benchmark::DoNotOptimize(reader.field(i));
    }
    const long before = allocations;
    std::size_t at = 0;
    for (auto _ : state) {
        reader.read(frames[at]);
        for (std::size_t i = 0; i < names; ++i) benchmark::DoNotOptimize(reader.field(i));
        at = at + 1 == frames.size() ? 0 : at + 1;
    }
    state.counters["frames/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["allocations/frame"] =
        static_cast<double>(allocations - before) /
        static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
}
BENCHMARK(qx7t_description_values);

void qx7t_built_in_values(benchmark::State& state) {
    const auto frames = qx7t_frames();
    const long before = allocations;
    std::size_t at = 0;
    for (auto _ : state) {
        const core::block block(frames[at].data() + core::block_offset, core::block_size);
        for (std::size_t value = 0; value < core::numeric_values; ++value)
            benchmark::DoNotOptimize(core::numeric_value(block, value));
        for (std::size_t bit = 0; bit < core::status_values; ++bit)
            benchmark::DoNotOptimize(core::status_value(block, bit));
        at = at + 1 == frames.size() ? 0 : at + 1;
    }
    state.counters["frames/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["allocations/frame"] =
        static_cast<double>(allocations - before) /
        static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
}
BENCHMARK(qx7t_built_in_values);

// The same frames into the one shape every output takes, from the block and from
// the description: a frame once warm should allocate nothing.
void qx7t_decoded_block(benchmark::State& state) {
    const auto frames = qx7t_frames();
    core::decoded decoded;
    core::decode_block(core::block(frames[0].data() + core::block_offset, core::block_size), decoded);
    const long before = allocations;
    std::size_t at = 0;
    for (auto _ : state) {
        core::decode_block(core::block(frames[at].data() + core::block_offset, core::block_size), decoded);
        benchmark::DoNotOptimize(decoded.values.data());
        at = at + 1 == frames.size() ? 0 : at + 1;
    }
    state.counters["frames/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["allocations/frame"] =
        static_cast<double>(allocations - before) /
        static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
}
BENCHMARK(qx7t_decoded_block);

void qx7t_decoded_description(benchmark::State& state) {
    auto loaded = description::load(file_text(std::string(DECODER_SOURCE_DIR) + "/docs/qx7t.ksy"));
    if (!loaded.loaded) {
        state.SkipWithError(description::describe(loaded).c_str());
        return;
    }
    const auto frames = qx7t_frames();
    description::frame_decoder decoder(*loaded.loaded, "QX7T");
    core::decoded decoded;
    for (const auto& frame : frames) decoder.decode(frame, decoded);
    const long before = allocations;
    std::size_t at = 0;
    for (auto _ : state) {
        decoder.decode(frames[at], decoded);
        benchmark::DoNotOptimize(decoded.values.data());
        at = at + 1 == frames.size() ? 0 : at + 1;
    }
    state.counters["frames/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["allocations/frame"] =
        static_cast<double>(allocations - before) /
        static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
}
BENCHMARK(qx7t_decoded_description);

void qx7t_load(benchmark::State& state) {
    const auto text = file_text(std::string(DECODER_SOURCE_DIR) + "/docs/qx7t.ksy");
    for (auto _ : state) {
        auto loaded = description::load(text);
        benchmark::DoNotOptimize(loaded.loaded.has_value());
    }
}
BENCHMARK(qx7t_load)->Unit(benchmark::kMillisecond);

void own_description(benchmark::State& state) {
    const char* ksy = std::getenv("DESCRIBE_KSY");
    const char* frames = std::getenv("DESCRIBE_FRAMES");
    if (ksy == nullptr || frames == nullptr) {
        state.SkipWithError("DESCRIBE_KSY and DESCRIBE_FRAMES not set");
        return;
    }
    const auto text = file_text(ksy);
    const auto read = hex_frames(frames);
    if (read.empty()) {
        state.SkipWithError("no frames");
        return;
    }
    read_frames(state, text, read);
}
BENCHMARK(own_description);

void own_load(benchmark::State& state) {
    const char* ksy = std::getenv("DESCRIBE_KSY");
    if (ksy == nullptr) {
        state.SkipWithError("DESCRIBE_KSY not set");
        return;
    }
    const auto text = file_text(ksy);
    for (auto _ : state) {
        auto loaded = description::load(text);
        benchmark::DoNotOptimize(loaded.loaded.has_value());
    }
}
BENCHMARK(own_load)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
