// What a backlog costs: a journal of FRAMES frames waiting for sharing, InfluxDB and
// MQTT (every server down) read back at start, as the fan-out builds the three on it.
// Prints the time the read takes and the memory (resident, and its peak) before, at
// the end of the start, and once a new frame has been taken. Linux only (/proc).
//
// Usage: backlog_bench [FRAMES]

#include "formats/journal_lines.hpp"
#include "outputs/forwarder.hpp"
#include "outputs/journal.hpp"
#include "platform/platform.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

// VmRSS and VmHWM from /proc/self/status, in MiB.
std::pair<double, double> memory() {
    std::ifstream status("/proc/self/status");
    std::string line;
    double rss = 0;
    double peak = 0;
    while (std::getline(status, line)) {
        // The figures are in kB, so dividing by 1024 gives MiB. strtod skips the blanks after the
        // six characters of the label and stops at the unit.
        if (line.rfind("VmRSS:", 0) == 0) rss = std::strtod(line.c_str() + 6, nullptr) / 1024;
        if (line.rfind("VmHWM:", 0) == 0) peak = std::strtod(line.c_str() + 6, nullptr) / 1024;
    }
    return {rss, peak};
}

// Writing 5 to clear_refs sets the peak, VmHWM, back to the present resident size. Without this
// the peak could still be that of writing the journal file.
void reset_peak() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
}

// Stands in for a real output. The request carries only the number of frames as its body, so
// building it costs next to nothing beside the backlog being measured.
class no_target final : public outputs::http_target {
public:
    using http_target::http_target;
    [[nodiscard]] std::size_t batch_size() const override { return 100; }
    [[nodiscard]] platform::http_request request(
        std::span<const formats::journal_lines::record> frames) const override {
        platform::http_request request;
        request.body = std::to_string(frames.size());
        return request;
    }
};

// ~100 bytes, as a telemetry frame is.
std::string frame_hex(unsigned number) {
    std::vector<std::uint8_t> frame(100, 0x40);
    // Writes the number into bytes 24 to 27, lowest byte first, so that frames differ: 258
    // (0x0102) puts 02 in byte 24 and 01 in byte 25. The 100 bytes become 200 hex digits.
    for (unsigned i = 0; i < 4; ++i) frame[24 + i] = static_cast<std::uint8_t>(number >> (8 * i));
    std::string hex;
    constexpr const char* digits = "0123456789ABCDEF";
    for (const auto byte : frame) {
        hex += digits[byte >> 4U];
        hex += digits[byte & 0x0FU];
    }
    return hex;
}

}  // namespace

int main(int argc, char** argv) {
    // An argument that is not a number is read as 0 and gives an empty journal.
    const std::size_t frames = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1000000;
    // The process id keeps runs at the same time out of each other's folder.
    const auto folder = std::filesystem::temp_directory_path() / ("backlog-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    const auto path = (folder / "decoder.journal").string();
    {
        // The enclosing block closes the stream, so the whole journal is written out before its
        // size is taken and it is read back.
        std::ofstream out(path, std::ios::binary);
        const std::vector<std::string> names{"share", "influx", "mqtt"};
        std::string line;
        for (std::size_t i = 1; i <= frames; ++i) {
            line.clear();
            // Numbers start at 1 and the times lie one millisecond apart. Each line names all
            // three outputs, so every frame waits for each of them.
            const formats::journal_lines::record frame{
                i, core::received_time(std::chrono::milliseconds(1797330093000 + static_cast<std::int64_t>(i))),
                frame_hex(static_cast<unsigned>(i))};
            formats::journal_lines::append_frame_line(line, frame, names);
            out << line;
        }
    }
    const auto size = std::filesystem::file_size(path);
    // Comes after the journal has been written, so that the baseline and the later peak belong to
    // reading it back.
    reset_peak();
    const auto [rss_before, peak_before] = memory();

    platform::file_system& files = platform::system_files();
    auto shared = std::make_shared<outputs::journal>(files, path);
    // Answers each request with a failed connection without opening a socket, so no time is spent
    // on the network.
    const auto down = [](const platform::http_request&, const std::atomic<bool>&) {
        return platform::http_answer{platform::http_failure::connect, 0, "Connection refused", {}};
    };
    std::vector<std::unique_ptr<outputs::forwarder>> forwarders;
    core::lines said;
    // `now` is the time handed to the outputs and is moved on by hand below; `began` is used only
    // to measure how long the start takes.
    auto now = clock_type::now();
    const auto began = clock_type::now();
    // These names must match the ones written into the journal's lines, or its frames would not be
    // waiting for these forwarders.
    for (const char* name : {"share", "influx", "mqtt"}) {
        outputs::forwarder_options options;
        options.name = name;
        options.shared_journal = shared;
        options.older_outbox = (folder / (std::string(name) + ".outbox")).string();
        options.refused = options.older_outbox + ".refused";
        options.url = "http://127.0.0.1:9/";
        options.words = {name, std::string(name) + " with ", "to forward", "forwarded"};
        options.own_thread = false;
        forwarders.push_back(std::make_unique<outputs::forwarder>(files, options, std::make_unique<no_target>(down)));
        forwarders.back()->start(now, said);
    }
    // The journal is started last, once every forwarder that shares it has been built and started.
    // The time measured covers all of that, not the journal's read alone.
    shared->start(now, said);
    const double load = std::chrono::duration<double>(clock_type::now() - began).count();
    const auto [rss_started, peak_started] = memory();

    // One frame more, as the fan-out hands it on, and a turn of the loop.
    std::string hex = frame_hex(0);
    // Only the length of `hex` counts here: 200 digits make 100 bytes, each 0x40.
    std::vector<std::uint8_t> bytes(hex.size() / 2, 0x40);
    const core::frame telemetry{bytes, core::received_time(std::chrono::milliseconds(1797330093000))};
    for (auto& forwarder : forwarders) forwarder->take(telemetry, now, said);
    shared->take(telemetry, now, said);
    // Moves the time on by one second without waiting, so that the retries below see a later
    // moment than the take.
    now += std::chrono::seconds(1);
    for (auto& forwarder : forwarders) forwarder->retry(now, said);
    shared->retry(now, said);
    const auto [rss_after, peak_after] = memory();

    std::size_t waiting = 0;
    // A frame that waits for several outputs is counted once for each of them.
    for (const auto& forwarder : forwarders) waiting += forwarder->waiting();
    std::printf("journal: %zu frames waiting for 3 outputs, %.1f MiB on the disk\n", frames,
                static_cast<double>(size) / (1 << 20));
    std::printf("read at start in %.2f s; %zu frames wait in all (each output keeps at most 100000)\n", load, waiting);
    std::printf(
        "memory before %.1f MiB; at the end of the start %.1f MiB (peak %.1f MiB); after a frame %.1f MiB "
        "(peak %.1f MiB)\n",
        rss_before, rss_started, peak_started, rss_after, peak_after);
    // The structured binding has to name both values, but only the resident size is printed for
    // this moment; the cast keeps the compiler from warning.
    static_cast<void>(peak_before);
    for (const auto& line : said) std::printf("  said: %s\n", line.c_str());
    for (auto& forwarder : forwarders) forwarder->finish(now, said);
    shared->finish(now, said);
    // The forwarders go before this function's own hold on the journal, and the folder goes last
    // because the journal and the outbox paths lie in it.
    forwarders.clear();
    shared.reset();
    std::filesystem::remove_all(folder);
    return 0;
}
