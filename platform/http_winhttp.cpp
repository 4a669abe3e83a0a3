#include "platform/http.hpp"

#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>

// WinHTTP in its asynchronous mode: the calling thread only starts each step and
// waits for WinHTTP's callback in short slices, so that a cancel or the deadline ends
// the wait at once whatever WinHTTP is blocked in. Closing the request handle then
// aborts the exchange; what the callback still uses lives until WinHTTP says the
// handle is gone.

namespace platform {

namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

// How often a wait looks at `cancel`.
constexpr auto wait_slice = 20ms;

std::wstring widen(std::string_view text) {
    if (text.empty()) return {};
    const int size = static_cast<int>(text.size());
    const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
    std::wstring result(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), size, result.data(), length);
    return result;
}

std::string narrow(std::wstring_view text) {
    if (text.empty()) return {};
    const int size = static_cast<int>(text.size());
    const int length = WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
    std::string result(static_cast<std::size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), size, result.data(), length, nullptr, nullptr);
    return result;
}

// WinHTTP's messages are in winhttp.dll, not the system's table; Wine has none.
std::string error_text(DWORD error) {
    wchar_t* text = nullptr;
    const bool winhttp = error >= WINHTTP_ERROR_BASE && error <= WINHTTP_ERROR_BASE + 999;
    const HMODULE module = winhttp ? GetModuleHandleW(L"winhttp.dll") : nullptr;
    const DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS |
                        (module != nullptr ? FORMAT_MESSAGE_FROM_HMODULE : FORMAT_MESSAGE_FROM_SYSTEM);
    const DWORD size = FormatMessageW(flags, module, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string result = size > 0 ? narrow({text, size}) : "";
    LocalFree(text);
    while (!result.empty() && (result.back() == '\n' || result.back() == '\r' || result.back() == '.'))
        result.pop_back();
    if (result.empty()) result = (winhttp ? "WinHTTP error " : "error ") + std::to_string(error);
    return result;
}

// What the SECURE_FAILURE notification's flags say, for a reason a station's
// operator can act on.
std::string secure_failure_text(DWORD flags) {
    static constexpr std::array<std::pair<DWORD, const char*>, 8> known{{
        {WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA, "the certificate's authority is not trusted"},
        {WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID, "the certificate is for another name"},
        {WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID, "the certificate has expired or is not valid yet"},
        {WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED, "the certificate was revoked"},
        {WINHTTP_CALLBACK_STATUS_FLAG_CERT_REV_FAILED, "the revocation check failed"},
        {WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT, "the certificate is invalid"},
        {WINHTTP_CALLBACK_STATUS_FLAG_CERT_WRONG_USAGE, "the certificate is not for servers"},
        {WINHTTP_CALLBACK_STATUS_FLAG_SECURITY_CHANNEL_ERROR, "the TLS handshake failed"},
    }};
    std::string result;
    for (const auto& [flag, text] : known) {
        if ((flags & flag) == 0) continue;
        if (!result.empty()) result += ", ";
        result += text;
    }
    return result;
}

http_failure failure_of(DWORD error, bool sending) {
    switch (error) {
    case ERROR_WINHTTP_NAME_NOT_RESOLVED: return http_failure::resolve;
    case ERROR_WINHTTP_CANNOT_CONNECT: return http_failure::connect;
    // A connection that breaks once the request is on its way may have delivered it.
    case ERROR_WINHTTP_CONNECTION_ERROR: return sending ? http_failure::other : http_failure::connect;
    case ERROR_WINHTTP_TIMEOUT: return http_failure::timeout;
    case ERROR_WINHTTP_OPERATION_CANCELLED: return http_failure::cancelled;
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
    case ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED:
    case ERROR_WINHTTP_CLIENT_CERT_NO_PRIVATE_KEY:
    case ERROR_WINHTTP_CLIENT_CERT_NO_ACCESS_PRIVATE_KEY: return http_failure::tls;
    default: return http_failure::other;
    }
}

http_answer failed(http_failure failure, std::string reason) { return {failure, 0, std::move(reason)}; }

// A TLS failure in words an operator can act on, whatever language the system speaks
// and also where winhttp.dll holds no messages (Wine): the certificate's fault where
// the error says it, else the handshake's.
std::string tls_error_text(DWORD error) {
    switch (error) {
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID: return "the certificate has expired or is not valid yet";
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID: return "the certificate is for another name";
    case ERROR_WINHTTP_SECURE_INVALID_CA: return "the certificate's authority is not trusted";
    case ERROR_WINHTTP_SECURE_CERT_REV_FAILED: return "the revocation check failed";
    case ERROR_WINHTTP_SECURE_INVALID_CERT: return "the certificate is invalid";
    case ERROR_WINHTTP_SECURE_CERT_REVOKED: return "the certificate was revoked";
    case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE: return "the certificate is not for servers";
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
        return "the TLS handshake failed (an authority not trusted, another name, an expired certificate, or no TLS "
               "server)";
    case ERROR_WINHTTP_SECURE_FAILURE: return "the server's certificate was not accepted";
    default: return error_text(error);
    }
}

http_answer failed(DWORD error, bool sending = false) {
    const auto failure = failure_of(error, sending);
    return failed(failure, failure == http_failure::tls ? tls_error_text(error) : error_text(error));
}

class internet_handle {
public:
    explicit internet_handle(HINTERNET handle = nullptr) : handle_(handle) {}
    ~internet_handle() { close(); }
    internet_handle(const internet_handle&) = delete;
    internet_handle& operator=(const internet_handle&) = delete;

    [[nodiscard]] HINTERNET get() const { return handle_; }
    void close() {
        if (handle_ != nullptr) WinHttpCloseHandle(handle_);
        handle_ = nullptr;
    }

private:
    HINTERNET handle_;
};

// One request's dealings with WinHTTP's callback, which runs on WinHTTP's threads.
// Once the request handle is closed, only the callback may touch it: it deletes it
// when the handle is gone.
struct exchange {
    exchange() = default;
    ~exchange() {
        if (step_done != nullptr) CloseHandle(step_done);
    }
    exchange(const exchange&) = delete;
    exchange& operator=(const exchange&) = delete;

    // WinHTTP reads the body from here until the request has been sent.
    std::string body;
    HANDLE step_done = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    // The last step's outcome: a WINHTTP_CALLBACK_STATUS_* completion, and the error
    // for REQUEST_ERROR.
    std::atomic<DWORD> completion{0};
    std::atomic<DWORD> error{0};
    std::atomic<DWORD> secure_flags{0};
    std::atomic<bool> sending{false};
};

void CALLBACK on_status(HINTERNET, DWORD_PTR context, DWORD status, void* information, DWORD length) {
    auto* current = reinterpret_cast<exchange*>(context);  // NOLINT(performance-no-int-to-ptr)
    if (current == nullptr) return;
    switch (status) {
    case WINHTTP_CALLBACK_STATUS_SENDING_REQUEST: current->sending = true; break;
    case WINHTTP_CALLBACK_STATUS_SECURE_FAILURE:
        if (information != nullptr && length >= sizeof(DWORD))
            current->secure_flags = *static_cast<DWORD*>(information);
        break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
        current->error = information != nullptr ? static_cast<WINHTTP_ASYNC_RESULT*>(information)->dwError
                                                : DWORD{ERROR_WINHTTP_INTERNAL_ERROR};
        current->completion = status;
        SetEvent(current->step_done);
        break;
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
        current->completion = status;
        SetEvent(current->step_done);
        break;
    case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING: delete current; break;
    default: break;
    }
}

// The request handle with its exchange: closing it hands the exchange to WinHTTP's
// last callback.
class request_handle {
public:
    request_handle(HINTERNET handle, exchange* current) : handle_(handle), current_(current) {}
    ~request_handle() {
        // Without the callback in place nobody else deletes it.
        if (!callback_set_) delete current_;
        WinHttpCloseHandle(handle_);
    }
    request_handle(const request_handle&) = delete;
    request_handle& operator=(const request_handle&) = delete;

    [[nodiscard]] HINTERNET get() const { return handle_; }
    [[nodiscard]] exchange& current() const { return *current_; }
    bool set_callback() {
        auto context = reinterpret_cast<DWORD_PTR>(current_);
        if (WinHttpSetOption(handle_, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context) == 0) return false;
        callback_set_ = WinHttpSetStatusCallback(handle_, on_status, WINHTTP_CALLBACK_FLAG_ALL_NOTIFICATIONS, 0) !=
                        WINHTTP_INVALID_STATUS_CALLBACK;
        return callback_set_;
    }

private:
    HINTERNET handle_;
    exchange* current_;
    bool callback_set_ = false;
};

// Waits for the step under way; an answer only when it ended otherwise than expected.
std::optional<http_answer> wait_step(const exchange& current, DWORD expected, steady::time_point deadline,
                                     const std::atomic<bool>& cancel) {
    for (;;) {
        if (cancel) return failed(http_failure::cancelled, "cancelled");
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - steady::now());
        if (left <= 0ms) return failed(http_failure::timeout, "no answer in time");
        const auto slice = std::min<std::chrono::milliseconds>(left, wait_slice);
        if (WaitForSingleObject(current.step_done, static_cast<DWORD>(slice.count())) != WAIT_OBJECT_0) continue;
        const DWORD completion = current.completion;
        if (completion == expected) return std::nullopt;
        const DWORD error = current.error;
        http_answer answer = failed(error, current.sending);
        // The notification's flags name the certificate's faults one by one.
        if (const DWORD flags = current.secure_flags; flags != 0 && !secure_failure_text(flags).empty())
            answer.reason = secure_failure_text(flags);
        return answer;
    }
}

HINTERNET open_session(const std::wstring& agent) {
    const wchar_t* name = agent.empty() ? nullptr : agent.c_str();
    // The system's proxy settings, automatic configuration included (Windows 8.1 and
    // later); older systems refuse that and take the plain configured proxy.
    HINTERNET session = WinHttpOpen(name, WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                                    WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
    if (session != nullptr) return session;
    return WinHttpOpen(name, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS,
                       WINHTTP_FLAG_ASYNC);
}

}  // namespace

// `request.ca_file` is not used here: WinHTTP trusts the authorities of the system's
// certificate store, which is where a station's administrator adds one.
http_answer http_post(const http_request& request, const std::atomic<bool>& cancel) {
    const auto deadline = steady::now() + request.timeout;
    if (cancel) return failed(http_failure::cancelled, "cancelled");
    if (request.content_type.find_first_of("\r\n") != std::string::npos ||
        request.authorization.find_first_of("\r\n") != std::string::npos)
        return failed(http_failure::other, "line break in a header");
    if (request.body.size() > std::numeric_limits<DWORD>::max()) return failed(http_failure::other, "body too large");

    const std::wstring url = widen(request.url);
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof parts;
    // Lengths other than zero ask for pointers into `url`.
    parts.dwSchemeLength = parts.dwHostNameLength = parts.dwUrlPathLength = parts.dwExtraInfoLength = ~DWORD{0};
    if (WinHttpCrackUrl(url.c_str(), static_cast<DWORD>(url.size()), 0, &parts) == 0) return failed(GetLastError());
    const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
    std::wstring object(parts.lpszUrlPath, parts.dwUrlPathLength);
    object.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    const bool secure = parts.nScheme == INTERNET_SCHEME_HTTPS;

    const internet_handle session(open_session(widen(request.user_agent)));
    if (session.get() == nullptr) return failed(GetLastError());
    // WinHTTP's own limits per step; the deadline below bounds the whole.
    const auto whole =
        std::clamp<std::chrono::milliseconds::rep>(request.timeout.count(), 1, std::numeric_limits<int>::max());
    const int limit = static_cast<int>(whole);
    WinHttpSetTimeouts(session.get(), limit, limit, limit, limit);
    const internet_handle connection(WinHttpConnect(session.get(), host.c_str(), parts.nPort, 0));
    if (connection.get() == nullptr) return failed(GetLastError());

    HINTERNET opened = WinHttpOpenRequest(connection.get(), L"POST", object.c_str(), nullptr, WINHTTP_NO_REFERER,
                                          WINHTTP_DEFAULT_ACCEPT_TYPES, secure ? WINHTTP_FLAG_SECURE : 0);
    if (opened == nullptr) return failed(GetLastError());
    request_handle post(opened, new exchange);
    exchange& current = post.current();
    if (current.step_done == nullptr || !post.set_callback()) return failed(GetLastError());
    // A redirected POST goes on as a GET without its body: the caller sees the 3xx.
    DWORD features = WINHTTP_DISABLE_REDIRECTS;
    WinHttpSetOption(post.get(), WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof features);

    current.body = request.body;
    std::wstring headers = request.content_type.empty() ? L"" : L"Content-Type: " + widen(request.content_type);
    if (!request.authorization.empty()) {
        if (!headers.empty()) headers += L"\r\n";
        headers += L"Authorization: " + widen(request.authorization);
    }
    const auto size = static_cast<DWORD>(current.body.size());
    void* body = current.body.empty() ? WINHTTP_NO_REQUEST_DATA : current.body.data();
    const auto context = reinterpret_cast<DWORD_PTR>(&current);
    if (WinHttpSendRequest(post.get(), headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                           static_cast<DWORD>(headers.size()), body, size, size, context) == 0)
        return failed(GetLastError());
    if (auto ended = wait_step(current, WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE, deadline, cancel)) return *ended;
    if (WinHttpReceiveResponse(post.get(), nullptr) == 0) return failed(GetLastError(), true);
    if (auto ended = wait_step(current, WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE, deadline, cancel)) return *ended;

    DWORD status = 0;
    DWORD status_size = sizeof status;
    if (WinHttpQueryHeaders(post.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                            WINHTTP_HEADER_NAME_BY_INDEX, &status, &status_size, WINHTTP_NO_HEADER_INDEX) == 0)
        return failed(GetLastError(), true);
    http_answer answer{http_failure::none, static_cast<long>(status), {}, {}};
    // Only the seconds form: a server that gives a date is waited for by the backoff.
    DWORD retry_after = 0;
    DWORD retry_after_size = sizeof retry_after;
    if (WinHttpQueryHeaders(post.get(), WINHTTP_QUERY_RETRY_AFTER | WINHTTP_QUERY_FLAG_NUMBER,
                            WINHTTP_HEADER_NAME_BY_INDEX, &retry_after, &retry_after_size,
                            WINHTTP_NO_HEADER_INDEX) != 0)
        answer.retry_after = std::chrono::seconds(retry_after);
    return answer;
}

}  // namespace platform
