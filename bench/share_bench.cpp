// Frames shared per second against a SiDS server on loopback that answers 201 at
// once: the whole sharing output (outbox appended and flushed, request, mark appended
// and flushed), against the floor of the same requests alone.
//
// Usage: share_bench [FRAMES]

#include "bench/instant_server.hpp"
#include "outputs/share.hpp"
#include "platform/http.hpp"
#include "platform/platform.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

// Writes the number into bytes 24 to 27, lowest byte first, so that no two frames of a run are
// alike.
std::vector<std::uint8_t> telemetry_frame(unsigned number) {
    std::vector<std::uint8_t> frame(90, 0x40);
    for (unsigned i = 0; i < 4; ++i) frame[24 + i] = static_cast<std::uint8_t>(number >> (8 * i));
    return frame;
}

// Converts to seconds as a double first, so fractions count: 5000 in 2.5 s gives 2000.
double per_second(std::size_t count, clock_type::duration took) {
    return static_cast<double>(count) / std::chrono::duration<double>(took).count();
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t frames = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 5000;
    bench::instant_server server;
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/api/telemetry/";
    const auto folder = std::filesystem::temp_directory_path() / ("share-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);

    // The floor: the same requests one after the other, nothing on the disk.
    std::atomic<bool> cancel{false};
    platform::http_request request;
    request.url = url;
    request.content_type = "application/x-www-form-urlencoded";
    request.body = std::string(280, 'x');
    request.user_agent = "share_bench";
    auto began = clock_type::now();
    for (std::size_t i = 0; i < frames; ++i) {
        if (platform::http_post(request, cancel).status != 201) {
            static_cast<void>(std::fprintf(stderr, "the server did not answer 201\n"));
            return 1;
        }
    }
    const double floor = per_second(frames, clock_type::now() - began);

    // The sharing output with no courteous pause: each frame written to the outbox,
    // sent by the sender thread, marked; the frames' thread polls as the main loop does.
    outputs::share_options options;
    options.settings.norad_id = 99123;
    options.settings.callsign = "N0CALL";
    options.settings.url = url;
    options.outbox = (folder / "share.outbox").string();
    options.version = "bench";
    options.pacing.interval = std::chrono::milliseconds(0);
    double shared = 0;
    {
        const auto forwarder = outputs::make_share(platform::system_files(), options);
        auto& share = *forwarder;
        core::lines said;
        share.start(clock_type::now(), said);
        began = clock_type::now();
        const auto received = platform::utc_now();
        for (unsigned n = 0; n < frames; ++n) {
            const auto frame = telemetry_frame(n);
            share.take({frame, received}, clock_type::now(), said);
        }
        const auto queued = clock_type::now() - began;
        while (share.waiting() > 0) {
            if (const auto due = share.next_try(); due && *due > clock_type::now()) std::this_thread::sleep_until(*due);
            share.retry(clock_type::now(), said);
        }
        shared = per_second(frames, clock_type::now() - began);
        share.finish(clock_type::now(), said);
        std::printf("outbox appends (each flushed): %.0f frames/s\n", per_second(frames, queued));
    }
    std::printf("requests alone, one connection: %.0f/s\n", floor);
    std::printf("frames shared (outbox, request, mark): %.0f frames/s over %zu frames\n", shared, frames);
    std::filesystem::remove_all(folder);
    return 0;
}
