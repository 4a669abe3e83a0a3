// http_post through libcurl's multi interface: the wait is cut into tenths of a
// second so that a cancel is seen in time, whatever the server does.

#include "platform/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>

namespace platform {

namespace {

// Enough of a refusal's body to say why; SatNOGS DB answers a short JSON text.
constexpr std::size_t kept_body_size = 300;
constexpr int poll_milliseconds = 100;

// One easy handle and its multi for each sending thread, kept from request to request
// so that a backlog goes over one connection, not one TLS handshake per frame.
struct handles {
    CURLM* multi = curl_multi_init();
    CURL* easy = curl_easy_init();
    handles() = default;
    handles(const handles&) = delete;
    handles& operator=(const handles&) = delete;
    ~handles() {
        if (easy != nullptr) curl_easy_cleanup(easy);
        if (multi != nullptr) curl_multi_cleanup(multi);
    }
};

std::size_t keep_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& body = *static_cast<std::string*>(user);
    const std::size_t bytes = size * count;
    if (body.size() < kept_body_size) body.append(data, std::min(bytes, kept_body_size - body.size()));
    return bytes;
}

// The first line of a refusal's body, printable, for a console line.
std::string first_line(const std::string& body) {
    std::string line;
    for (const char c : body) {
        if (c == '\n' || c == '\r') break;
        line += c >= ' ' && c <= '~' ? c : '?';
    }
    return line;
}

http_failure classify(CURLcode code, CURL* easy) {
    switch (code) {
    case CURLE_OK: return http_failure::none;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return http_failure::resolve;
    case CURLE_COULDNT_CONNECT: return http_failure::connect;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS: return http_failure::tls;
    case CURLE_OPERATION_TIMEDOUT: {
        // A connection never made means the request never left.
        curl_off_t connected = 0;
        if (curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connected) == CURLE_OK && connected == 0)
            return http_failure::connect;
        return http_failure::timeout;
    }
    case CURLE_ABORTED_BY_CALLBACK: return http_failure::cancelled;
    default: return http_failure::other;
    }
}

}  // namespace

http_answer http_post(const http_request& request, const std::atomic<bool>& cancel) {
    static std::once_flag initialised;
    std::call_once(initialised, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    thread_local handles own;
    http_answer answer;
    if (own.multi == nullptr || own.easy == nullptr) {
        answer.reason = "libcurl could not be set up";
        return answer;
    }
    CURL* easy = own.easy;
    curl_easy_reset(easy);
    std::string body;
    char error[CURL_ERROR_SIZE] = {};
    curl_slist* headers = curl_slist_append(nullptr, ("Content-Type: " + request.content_type).c_str());
    headers = curl_slist_append(headers, "Expect:");  // no 100-continue round trip for a small form
    if (!request.authorization.empty())
        headers = curl_slist_append(headers, ("Authorization: " + request.authorization).c_str());
    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_USERAGENT, request.user_agent.c_str());
    // Never off: a station shares in its callsign's name.
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!request.ca_file.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, request.ca_file.c_str());
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, keep_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error);

    CURLcode code = CURLE_OK;
    bool cancelled = false;
    if (curl_multi_add_handle(own.multi, easy) != CURLM_OK) {
        code = CURLE_FAILED_INIT;
    } else {
        for (;;) {
            if (cancel.load()) {
                cancelled = true;
                break;
            }
            int running = 0;
            if (curl_multi_perform(own.multi, &running) != CURLM_OK) {
                code = CURLE_FAILED_INIT;
                break;
            }
            if (running == 0) {
                int left = 0;
                while (const CURLMsg* message = curl_multi_info_read(own.multi, &left)) {
                    if (message->msg == CURLMSG_DONE && message->easy_handle == easy) code = message->data.result;
                }
                break;
            }
            curl_multi_poll(own.multi, nullptr, 0, poll_milliseconds, nullptr);
        }
        curl_multi_remove_handle(own.multi, easy);
    }
    curl_slist_free_all(headers);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);

    if (cancelled) {
        answer.failure = http_failure::cancelled;
        answer.reason = "cancelled";
        return answer;
    }
    answer.failure = classify(code, easy);
    if (answer.failure == http_failure::none) {
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &answer.status);
        // Why a server refused, in its own words, when it gives any.
        if (answer.status >= 300) answer.reason = first_line(body);
        curl_off_t retry_after = 0;
        if (curl_easy_getinfo(easy, CURLINFO_RETRY_AFTER, &retry_after) == CURLE_OK && retry_after > 0)
            answer.retry_after = std::chrono::seconds(retry_after);
        return answer;
    }
    answer.reason = error[0] != '\0' ? std::string(error) : std::string(curl_easy_strerror(code));
    return answer;
}

}  // namespace platform
