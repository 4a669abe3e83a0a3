// Posts standard input to a URL with the Windows HTTP client and prints what came
// back as "FAILURE STATUS" (e.g. "none 201", "connect 0"); the reason and the time
// taken go to standard error.
// Usage: http_post_check URL CONTENT_TYPE TIMEOUT_MS [CANCEL_AFTER_MS]

#include "platform/http.hpp"

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <thread>

namespace {

// Each view covers a whole string literal, so its data() ends in a null, as the printf in main
// needs.
std::string_view name_of(platform::http_failure failure) {
    using platform::http_failure;
    switch (failure) {
    case http_failure::none: return "none";
    case http_failure::resolve: return "resolve";
    case http_failure::connect: return "connect";
    case http_failure::tls: return "tls";
    case http_failure::timeout: return "timeout";
    case http_failure::cancelled: return "cancelled";
    case http_failure::other: return "other";
    }
    return "unknown";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fputs("usage: http_post_check URL CONTENT_TYPE TIMEOUT_MS [CANCEL_AFTER_MS] <BODY\n", stderr);
        return 2;
    }
    platform::http_request request;
    request.url = argv[1];
    request.content_type = argv[2];
    request.timeout = std::chrono::milliseconds(std::atol(argv[3]));
    request.user_agent = "http_post_check";
    // In text mode Windows would turn CR LF into LF and stop at a Ctrl+Z byte, changing the body
    // posted.
    static_cast<void>(_setmode(_fileno(stdin), _O_BINARY));
    char buffer[4096];
    for (std::size_t got = 0; (got = std::fread(buffer, 1, sizeof buffer, stdin)) > 0;)
        request.body.append(buffer, got);

    // Declared ahead of the thread that holds a reference to it, and joined before main returns,
    // so the flag outlives its user.
    std::atomic<bool> cancel{false};
    std::thread canceller;
    if (argc > 4) {
        const std::chrono::milliseconds after(std::atol(argv[4]));
        canceller = std::thread([&cancel, after] {
            std::this_thread::sleep_for(after);
            cancel = true;
        });
    }
    const auto start = std::chrono::steady_clock::now();
    const platform::http_answer answer = platform::http_post(request, cancel);
    // Taken before the join below, so the wait for the canceller is not counted.
    const auto taken = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    std::printf("%s %ld\n", name_of(answer.failure).data(), answer.status);
    std::fprintf(stderr, "%lld ms: %s\n", static_cast<long long>(taken.count()), answer.reason.c_str());
    // Flushed before the join, so a caller reading a pipe gets the result without waiting for the
    // canceller.
    std::fflush(stdout);
    // A thread still joinable when destroyed ends the program. The join lasts until the delay has
    // run out: with a delay of 5000 ms and an answer after 200 ms, the program stays about 4.8 s
    // longer.
    if (canceller.joinable()) canceller.join();
    // The exit status is 0 even when the post failed; callers must read the printed line.
    return 0;
}
