// http_post through libcurl's multi interface: the wait is cut into tenths of a
// second so that a cancel is seen in time, whatever the server does.
//
// libcurl is loaded at the first request, not linked: with the TLS, Kerberos, LDAP
// and SSH libraries it brings, it would triple the memory of every station, also
// those that send nothing anywhere.

#include "platform/http.hpp"
#include "platform/shared_library.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>

namespace platform {

namespace {

struct curl_api {
    decltype(&curl_global_init) global_init = nullptr;
    decltype(&curl_easy_init) easy_init = nullptr;
    decltype(&curl_easy_cleanup) easy_cleanup = nullptr;
    decltype(&curl_easy_reset) easy_reset = nullptr;
    decltype(&curl_easy_setopt) easy_setopt = nullptr;
    decltype(&curl_easy_getinfo) easy_getinfo = nullptr;
    decltype(&curl_easy_strerror) easy_strerror = nullptr;
    decltype(&curl_multi_init) multi_init = nullptr;
    decltype(&curl_multi_cleanup) multi_cleanup = nullptr;
    decltype(&curl_multi_add_handle) multi_add_handle = nullptr;
    decltype(&curl_multi_remove_handle) multi_remove_handle = nullptr;
    decltype(&curl_multi_perform) multi_perform = nullptr;
    decltype(&curl_multi_poll) multi_poll = nullptr;
    decltype(&curl_multi_info_read) multi_info_read = nullptr;
    decltype(&curl_slist_append) slist_append = nullptr;
    decltype(&curl_slist_free_all) slist_free_all = nullptr;
};

// Debian's libcurl4 (the OpenSSL flavour the program is built against); kept loaded
// for the process's life. Empty `why` on success.
const curl_api* load_curl(std::string& why) {
    static curl_api api;
    static std::string failure;
    static std::once_flag loaded;
    std::call_once(loaded, [] {
        static shared_library library({"libcurl.so.4"});
        if (!library.opened()) {
            failure = "libcurl cannot be loaded (" + library.failure() + "): install libcurl4";
            return;
        }
        const bool whole = library.find("curl_global_init", api.global_init) &&
                           library.find("curl_easy_init", api.easy_init) &&
                           library.find("curl_easy_cleanup", api.easy_cleanup) &&
                           library.find("curl_easy_reset", api.easy_reset) &&
                           library.find("curl_easy_setopt", api.easy_setopt) &&
                           library.find("curl_easy_getinfo", api.easy_getinfo) &&
                           library.find("curl_easy_strerror", api.easy_strerror) &&
                           library.find("curl_multi_init", api.multi_init) &&
                           library.find("curl_multi_cleanup", api.multi_cleanup) &&
                           library.find("curl_multi_add_handle", api.multi_add_handle) &&
                           library.find("curl_multi_remove_handle", api.multi_remove_handle) &&
                           library.find("curl_multi_perform", api.multi_perform) &&
                           library.find("curl_multi_poll", api.multi_poll) &&
                           library.find("curl_multi_info_read", api.multi_info_read) &&
                           library.find("curl_slist_append", api.slist_append) &&
                           library.find("curl_slist_free_all", api.slist_free_all);
        if (!whole) {
            failure = "the libcurl found is too old (it lacks " + library.missing() + "): install libcurl4 7.88 or later";
            return;
        }
        api.global_init(CURL_GLOBAL_DEFAULT);
    });
    why = failure;
    return failure.empty() ? &api : nullptr;
}

// Enough of a refusal's body to say why; SatNOGS DB answers a short JSON text.
constexpr std::size_t kept_body_size = 300;
constexpr int poll_milliseconds = 100;

// One easy handle and its multi for each sending thread, kept from request to request
// so that a backlog goes over one connection, not one TLS handshake per frame.
struct handles {
    const curl_api& api;
    CURLM* multi = api.multi_init();
    CURL* easy = api.easy_init();
    explicit handles(const curl_api& loaded) : api(loaded) {}
    handles(const handles&) = delete;
    handles& operator=(const handles&) = delete;
    ~handles() {
        if (easy != nullptr) api.easy_cleanup(easy);
        if (multi != nullptr) api.multi_cleanup(multi);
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

http_failure classify(const curl_api& api, CURLcode code, CURL* easy) {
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
        if (api.easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connected) == CURLE_OK && connected == 0)
            return http_failure::connect;
        return http_failure::timeout;
    }
    case CURLE_ABORTED_BY_CALLBACK: return http_failure::cancelled;
    default: return http_failure::other;
    }
}

}  // namespace

http_answer http_post(const http_request& request, const std::atomic<bool>& cancel) {
    http_answer answer;
    std::string why;
    const curl_api* loaded = load_curl(why);
    if (loaded == nullptr) {
        answer.reason = why;
        return answer;
    }
    const curl_api& api = *loaded;
    thread_local handles own(api);
    if (own.multi == nullptr || own.easy == nullptr) {
        answer.reason = "libcurl could not be set up";
        return answer;
    }
    CURL* easy = own.easy;
    api.easy_reset(easy);
    std::string body;
    char error[CURL_ERROR_SIZE] = {};
    curl_slist* headers = api.slist_append(nullptr, ("Content-Type: " + request.content_type).c_str());
    headers = api.slist_append(headers, "Expect:");  // no 100-continue round trip for a small form
    if (!request.authorization.empty())
        headers = api.slist_append(headers, ("Authorization: " + request.authorization).c_str());
    api.easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    api.easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    api.easy_setopt(easy, CURLOPT_POST, 1L);
    api.easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
    api.easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    api.easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    api.easy_setopt(easy, CURLOPT_USERAGENT, request.user_agent.c_str());
    // Never off: a station shares in its callsign's name.
    api.easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    api.easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!request.ca_file.empty()) api.easy_setopt(easy, CURLOPT_CAINFO, request.ca_file.c_str());
    api.easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
    api.easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    api.easy_setopt(easy, CURLOPT_WRITEFUNCTION, keep_body);
    api.easy_setopt(easy, CURLOPT_WRITEDATA, &body);
    api.easy_setopt(easy, CURLOPT_ERRORBUFFER, error);

    CURLcode code = CURLE_OK;
    bool cancelled = false;
    if (api.multi_add_handle(own.multi, easy) != CURLM_OK) {
        code = CURLE_FAILED_INIT;
    } else {
        for (;;) {
            if (cancel.load()) {
                cancelled = true;
                break;
            }
            int running = 0;
            if (api.multi_perform(own.multi, &running) != CURLM_OK) {
                code = CURLE_FAILED_INIT;
                break;
            }
            if (running == 0) {
                int left = 0;
                while (const CURLMsg* message = api.multi_info_read(own.multi, &left)) {
                    if (message->msg == CURLMSG_DONE && message->easy_handle == easy) code = message->data.result;
                }
                break;
            }
            api.multi_poll(own.multi, nullptr, 0, poll_milliseconds, nullptr);
        }
        api.multi_remove_handle(own.multi, easy);
    }
    api.slist_free_all(headers);
    api.easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);

    if (cancelled) {
        answer.failure = http_failure::cancelled;
        answer.reason = "cancelled";
        return answer;
    }
    answer.failure = classify(api, code, easy);
    if (answer.failure == http_failure::none) {
        api.easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &answer.status);
        // Why a server refused, in its own words, when it gives any.
        if (answer.status >= 300) answer.reason = first_line(body);
        curl_off_t retry_after = 0;
        if (api.easy_getinfo(easy, CURLINFO_RETRY_AFTER, &retry_after) == CURLE_OK && retry_after > 0)
            answer.retry_after = std::chrono::seconds(retry_after);
        return answer;
    }
    answer.reason = error[0] != '\0' ? std::string(error) : std::string(api.easy_strerror(code));
    return answer;
}

}  // namespace platform
