#pragma once
// One HTTP(S) POST, for sharing frames: libcurl on Linux, WinHTTP on Windows.
// Blocking: call it from a thread of its own; `cancel` ends it within a tenth of a
// second.

#include <atomic>
#include <chrono>
#include <string>

namespace platform {

struct http_request {
    std::string url;           // http:// or https://
    std::string content_type;  // e.g. application/x-www-form-urlencoded
    std::string body;
    std::string user_agent;
    std::string authorization;  // the Authorization header's value; empty: none
    std::string ca_file;  // empty: the system's authorities; else a PEM file to trust (Linux)
    std::chrono::milliseconds timeout{30000};  // the whole exchange
};

enum class http_failure {
    none,      // an answer came: see status
    resolve,   // the host name could not be resolved
    connect,   // refused or unreachable: the request never left
    tls,       // certificate or handshake failure
    timeout,   // no whole answer in time (the request may have reached the server)
    cancelled, // `cancel` was set
    other,
};

struct http_answer {
    http_failure failure = http_failure::other;
    long status = 0;     // the HTTP status when failure is none
    std::string reason;  // the library's or system's words for a failure
    // The server's Retry-After in seconds (a 429 or 503), 0 when it gave none.
    std::chrono::seconds retry_after{0};
};

http_answer http_post(const http_request& request, const std::atomic<bool>& cancel);

}  // namespace platform
