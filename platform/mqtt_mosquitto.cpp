// MQTT with Debian's libmosquitto, its network loop run here, on the caller's thread:
// no thread of the library's own, so that a stop can cancel every wait.

#include "platform/mqtt.hpp"

#include <mosquitto.h>
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include "platform/shared_library.hpp"

#include <netdb.h>
#include <sys/socket.h>
#endif

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

namespace platform {

namespace {

using namespace std::chrono_literals;

constexpr int loop_milliseconds = 50;
constexpr const char* system_authorities = "/etc/ssl/certs";

struct mosquitto_api {
    decltype(&mosquitto_lib_init) lib_init = nullptr;
    decltype(&mosquitto_connack_string) connack_string = nullptr;
    decltype(&mosquitto_connect_bind_async) connect_bind_async = nullptr;
    decltype(&mosquitto_connect_callback_set) connect_callback_set = nullptr;
    decltype(&mosquitto_destroy) destroy = nullptr;
    decltype(&mosquitto_disconnect) disconnect = nullptr;
    decltype(&mosquitto_disconnect_callback_set) disconnect_callback_set = nullptr;
    decltype(&mosquitto_int_option) int_option = nullptr;
    decltype(&mosquitto_log_callback_set) log_callback_set = nullptr;
    decltype(&mosquitto_loop) loop = nullptr;
    decltype(&mosquitto_message_callback_set) message_callback_set = nullptr;
    decltype(&mosquitto_new) make = nullptr;
    decltype(&mosquitto_publish) publish = nullptr;
    decltype(&mosquitto_publish_callback_set) publish_callback_set = nullptr;
    decltype(&mosquitto_socket) socket = nullptr;
    decltype(&mosquitto_strerror) strerror = nullptr;
    decltype(&mosquitto_subscribe) subscribe = nullptr;
    decltype(&mosquitto_subscribe_callback_set) subscribe_callback_set = nullptr;
    decltype(&mosquitto_threaded_set) threaded_set = nullptr;
    decltype(&mosquitto_tls_set) tls_set = nullptr;
    decltype(&mosquitto_username_pw_set) username_pw_set = nullptr;
    decltype(&mosquitto_void_option) void_option = nullptr;
    decltype(&mosquitto_want_write) want_write = nullptr;
    decltype(&mosquitto_will_set) will_set = nullptr;
};

#ifdef _WIN32
// Built into the program.
const mosquitto_api* load_mosquitto(std::string& why) {
    static const mosquitto_api api = [] {
        mosquitto_api linked;
        linked.lib_init = &mosquitto_lib_init;
        linked.connack_string = &mosquitto_connack_string;
        linked.connect_bind_async = &mosquitto_connect_bind_async;
        linked.connect_callback_set = &mosquitto_connect_callback_set;
        linked.destroy = &mosquitto_destroy;
        linked.disconnect = &mosquitto_disconnect;
        linked.disconnect_callback_set = &mosquitto_disconnect_callback_set;
        linked.int_option = &mosquitto_int_option;
        linked.log_callback_set = &mosquitto_log_callback_set;
        linked.loop = &mosquitto_loop;
        linked.message_callback_set = &mosquitto_message_callback_set;
        linked.make = &mosquitto_new;
        linked.publish = &mosquitto_publish;
        linked.publish_callback_set = &mosquitto_publish_callback_set;
        linked.socket = &mosquitto_socket;
        linked.strerror = &mosquitto_strerror;
        linked.subscribe = &mosquitto_subscribe;
        linked.subscribe_callback_set = &mosquitto_subscribe_callback_set;
        linked.threaded_set = &mosquitto_threaded_set;
        linked.tls_set = &mosquitto_tls_set;
        linked.username_pw_set = &mosquitto_username_pw_set;
        linked.void_option = &mosquitto_void_option;
        linked.want_write = &mosquitto_want_write;
        linked.will_set = &mosquitto_will_set;
        linked.lib_init();
        return linked;
    }();
    why.clear();
    return &api;
}
#else
// Loaded when a broker is first due, not linked: with the TLS libraries it brings it
// would grow every station, also those that publish nothing.
const mosquitto_api* load_mosquitto(std::string& why) {
    static mosquitto_api api;
    static std::string failure;
    static std::once_flag loaded;
    std::call_once(loaded, [] {
        static shared_library library({"libmosquitto.so.1"});
        if (!library.opened()) {
            failure = "libmosquitto cannot be loaded (" + library.failure() + "): install libmosquitto1";
            return;
        }
        const bool whole =
            library.find("mosquitto_lib_init", api.lib_init) &&
            library.find("mosquitto_connack_string", api.connack_string) &&
            library.find("mosquitto_connect_bind_async", api.connect_bind_async) &&
            library.find("mosquitto_connect_callback_set", api.connect_callback_set) &&
            library.find("mosquitto_destroy", api.destroy) && library.find("mosquitto_disconnect", api.disconnect) &&
            library.find("mosquitto_disconnect_callback_set", api.disconnect_callback_set) &&
            library.find("mosquitto_int_option", api.int_option) &&
            library.find("mosquitto_log_callback_set", api.log_callback_set) &&
            library.find("mosquitto_loop", api.loop) &&
            library.find("mosquitto_message_callback_set", api.message_callback_set) &&
            library.find("mosquitto_new", api.make) && library.find("mosquitto_publish", api.publish) &&
            library.find("mosquitto_publish_callback_set", api.publish_callback_set) &&
            library.find("mosquitto_socket", api.socket) &&
            library.find("mosquitto_strerror", api.strerror) && library.find("mosquitto_subscribe", api.subscribe) &&
            library.find("mosquitto_subscribe_callback_set", api.subscribe_callback_set) &&
            library.find("mosquitto_threaded_set", api.threaded_set) &&
            library.find("mosquitto_tls_set", api.tls_set) &&
            library.find("mosquitto_username_pw_set", api.username_pw_set) &&
            library.find("mosquitto_void_option", api.void_option) &&
            library.find("mosquitto_want_write", api.want_write) && library.find("mosquitto_will_set", api.will_set);
        if (!whole) {
            failure = "the libmosquitto found is too old (it lacks " + library.missing() +
                      "): install libmosquitto1 2.0 or later";
            return;
        }
        api.lib_init();
    });
    why = failure;
    return failure.empty() ? &api : nullptr;
}
#endif

#ifndef _WIN32
// Why OpenSSL refused the broker's certificate ("certificate has expired", "hostname
// mismatch"), which libmosquitto's own words leave out: the client's TLS context is
// ours, its certificate check wrapped to keep the reason. The host name is checked by
// OpenSSL's own rules there, in place of libmosquitto's check, which finds its client
// only in a context of its own making. OpenSSL is in the process already, brought by
// libmosquitto; without it, libmosquitto's context and words are all there are.
struct openssl_api {
    const void* (*client_method)() = nullptr;
    void* (*context_new)(const void*) = nullptr;
    void (*set_cert_verify_callback)(void*, int (*)(void*, void*), void*) = nullptr;
    int (*verify_cert)(void*) = nullptr;
    int (*store_error)(void*) = nullptr;
    const char* (*error_string)(long) = nullptr;
    void (*set_verify_cb)(void*, int (*)(int, void*)) = nullptr;
    void* (*store_param)(void*) = nullptr;
    int (*param_host)(void*, const char*, std::size_t) = nullptr;
    int (*param_ip)(void*, const char*) = nullptr;
};

const openssl_api* load_openssl() {
    static openssl_api api;
    static bool whole = false;
    static std::once_flag loaded;
    std::call_once(loaded, [] {
        static shared_library library({"libssl.so.3", "libssl.so.1.1"});
        whole = library.opened() && library.find("TLS_client_method", api.client_method) &&
                library.find("SSL_CTX_new", api.context_new) &&
                library.find("SSL_CTX_set_cert_verify_callback", api.set_cert_verify_callback) &&
                library.find("X509_verify_cert", api.verify_cert) &&
                library.find("X509_STORE_CTX_get_error", api.store_error) &&
                library.find("X509_verify_cert_error_string", api.error_string) &&
                library.find("X509_STORE_CTX_set_verify_cb", api.set_verify_cb) &&
                library.find("X509_STORE_CTX_get0_param", api.store_param) &&
                library.find("X509_VERIFY_PARAM_set1_host", api.param_host) &&
                library.find("X509_VERIFY_PARAM_set1_ip_asc", api.param_ip);
    });
    return whole ? &api : nullptr;
}

// The handshake runs on the thread that connects: the broker's name, and the reason.
thread_local std::string broker_name;
thread_local std::string certificate_refused;

int keep_preverified(int verified, void*) { return verified; }

int check_certificate(void* store, void*) {
    const auto* ssl = load_openssl();
    void* param = ssl->store_param(store);
    // An address is checked as one, a name against the certificate's names.
    if (ssl->param_ip(param, broker_name.c_str()) != 1) ssl->param_host(param, broker_name.c_str(), 0);
    ssl->set_verify_cb(store, keep_preverified);
    const int verified = ssl->verify_cert(store);
    if (verified <= 0) certificate_refused = ssl->error_string(ssl->store_error(store));
    return verified;
}
#endif

// HOST:PORT, an IPv6 address in brackets.
std::string address_of(const mqtt_settings& settings) {
    const bool v6 = settings.host.find(':') != std::string::npos;
    return (v6 ? "[" + settings.host + "]" : settings.host) + ":" + std::to_string(settings.port);
}

mqtt_failure failure_of(int code) {
    switch (code) {
    case MOSQ_ERR_TLS:
    case MOSQ_ERR_TLS_HANDSHAKE: return mqtt_failure::tls;
    case MOSQ_ERR_CONN_REFUSED:
    case MOSQ_ERR_AUTH:
    case MOSQ_ERR_NOT_SUPPORTED: return mqtt_failure::refused;
    default: return mqtt_failure::connect;
    }
}

// One way to reach the broker: the host handed to the library and the local address
// bound first, which keeps the library to addresses of that family.
struct attempt {
    std::string host;
    const char* bind = nullptr;
};

// Every address the broker's name resolves to is tried in the resolver's order, as
// getaddrinfo's users do: a name such as localhost may stand for ::1 first and
// 127.0.0.1 next, with the broker listening on one of them only. libmosquitto itself
// takes the first address whose connect() merely starts, so it is handed one at a
// time. Over TLS it checks the certificate against the host it was handed, so it
// gets the name, and a bound address of each family in turn instead.
std::vector<attempt> attempts_for(const std::string& host, bool tls, std::string& why) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (const int error = ::getaddrinfo(host.c_str(), nullptr, &hints, &found); error != 0 || found == nullptr) {
        why = "name not resolved";
        return {};
    }
    std::vector<attempt> attempts;
    std::vector<int> families;
    for (const addrinfo* each = found; each != nullptr; each = each->ai_next) {
        if (each->ai_family != AF_INET && each->ai_family != AF_INET6) continue;
        if (tls) {
            if (std::find(families.begin(), families.end(), each->ai_family) != families.end()) continue;
            families.push_back(each->ai_family);
            attempts.push_back({host, each->ai_family == AF_INET ? "0.0.0.0" : "::"});
            continue;
        }
        char text[NI_MAXHOST] = {};
        if (::getnameinfo(each->ai_addr, static_cast<socklen_t>(each->ai_addrlen), text, sizeof text, nullptr, 0,
                          NI_NUMERICHOST) != 0)
            continue;
        const std::string address(text);
        if (std::none_of(attempts.begin(), attempts.end(), [&](const attempt& a) { return a.host == address; }))
            attempts.push_back({address, nullptr});
    }
    ::freeaddrinfo(found);
    // One family only: nothing to choose, the library resolves the name as it would.
    if (tls && attempts.size() == 1) attempts.front().bind = nullptr;
    if (attempts.empty()) why = "name not resolved";
    return attempts;
}

// Whether the library's socket has reached its peer (TCP's handshake done): from then
// on a failure is the broker's, not the address's.
bool reached(int socket) {
    if (socket < 0) return false;
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    auto* any = reinterpret_cast<sockaddr*>(&peer);  // NOLINT(cppcoreguidelines-pro-type-reinterpret-cast)
#ifdef _WIN32
    return ::getpeername(static_cast<SOCKET>(socket), any, &length) == 0;
#else
    return ::getpeername(socket, any, &length) == 0;
#endif
}

}  // namespace

const char* const closed_by_broker = "the broker closed the connection";

bool mqtt_available() { return true; }

#ifdef _WIN32
bool mqtt_tls_available() { return false; }
#else
bool mqtt_tls_available() { return true; }
#endif

struct mqtt_client::state {
    mqtt_settings settings;
    const mosquitto_api* api = nullptr;  // loaded at the first connection
    mosquitto* handle = nullptr;
    bool connected = false;
    bool connecting = false;
    int connack = -1;         // the broker's answer to the connection, -1: none yet
    bool lost = false;        // the connection closed since it was made
    std::set<int> unacknowledged;
    std::set<int> subscribing;  // SUBSCRIBEs the broker has not answered yet
    bool subscription_refused = false;
    std::function<void(const mqtt_message&)> handle_messages;
    std::string library_error;  // the library's last error line: OpenSSL's reason for a TLS failure

    void* tls_context = nullptr;  // this client's, kept for its life: libmosquitto holds on to it

    [[nodiscard]] std::string tls_reason() const {
#ifndef _WIN32
        if (!certificate_refused.empty()) {
            std::string why = "the broker's certificate is refused: " + certificate_refused;
            if (certificate_refused.find("local issuer") != std::string::npos ||
                certificate_refused.find("self-signed") != std::string::npos ||
                certificate_refused.find("self signed") != std::string::npos) {
                why += settings.ca_file.empty()
                           ? " (no authority of the system's signed it: --mqtt-ca FILE names its own)"
                           : " (" + settings.ca_file + " did not sign it)";
            }
            if (certificate_refused.find("mismatch") != std::string::npos)
                why += " (it is not for " + settings.host + ")";
            return why;
        }
#endif
        // "OpenSSL Error[0]: error:0A000086:SSL routines::certificate verify failed"
        if (const auto routines = library_error.rfind("::"); routines != std::string::npos)
            return "TLS failure: " + library_error.substr(routines + 2);
        return "TLS failure: " + std::string(api->strerror(MOSQ_ERR_TLS));
    }

    // One connection to `host`: `next` tells whether the next address is worth a try,
    // which it is only while the broker has not been reached. `reach_by` bounds the
    // wait to be reached, `until` the whole connection.
    mqtt_result connect_once(const std::string& host, const char* bind, const std::atomic<bool>& cancel,
                             std::chrono::steady_clock::time_point until,
                             std::chrono::steady_clock::time_point reach_by, bool& next);
    // A failure closes the connection; a cancelled wait leaves the socket for the
    // next connect() to drop.
    mqtt_result fail(mqtt_result result) {
        connected = false;
        if (result.failure != mqtt_failure::cancelled) api->disconnect(handle);
        return result;
    }
    // One turn of the network loop, at most `milliseconds`; what failed in it, if anything.
    mqtt_result turn(int milliseconds) {
        errno = 0;
        const int code = api->loop(handle, milliseconds, 1);
        const int error = errno;
        if (code == MOSQ_ERR_SUCCESS && !lost) return {};
        // The other end closing or resetting the connection, however the library tells
        // it: its "connection lost", a write into a closed socket, or only its callback.
        if (code == MOSQ_ERR_CONN_LOST || code == MOSQ_ERR_SUCCESS ||
            (code == MOSQ_ERR_ERRNO && (error == ECONNRESET || error == EPIPE))) {
            return {mqtt_failure::connect, closed_by_broker};
        }
        return {failure_of(code), std::string(api->strerror(code))};
    }
    // Turns the loop until `done`, a cancel or `timeout`; any failure closes the connection.
    template <typename condition>
    mqtt_result wait(condition done, const std::atomic<bool>& cancel, std::chrono::milliseconds timeout, const char* late) {
        const auto until = std::chrono::steady_clock::now() + timeout;
        while (!done()) {
            if (cancel) return fail({mqtt_failure::cancelled, "cancelled"});
            if (std::chrono::steady_clock::now() >= until) return fail({mqtt_failure::timeout, late});
            if (auto turned = turn(loop_milliseconds); turned.failure != mqtt_failure::none) return fail(turned);
        }
        return {};
    }
};

mqtt_client::mqtt_client(mqtt_settings settings) : state_(std::make_unique<state>()) {
    state_->settings = std::move(settings);
}

mqtt_client::~mqtt_client() {
    if (state_->handle != nullptr) state_->api->destroy(state_->handle);
}

bool mqtt_client::connected() const { return state_->connected; }

mqtt_result mqtt_client::connect(const std::atomic<bool>& cancel) {
    auto& s = *state_;
    if (s.api == nullptr) {
        std::string why;
        s.api = load_mosquitto(why);
        if (s.api == nullptr) return {mqtt_failure::other, why};
    }
    s.connected = false;
    std::string why;
    const auto attempts = attempts_for(s.settings.host, s.settings.tls, why);
    if (attempts.empty()) return {mqtt_failure::connect, why};
    const auto until = std::chrono::steady_clock::now() + s.settings.timeout;
    mqtt_result last;
    for (std::size_t i = 0; i < attempts.size(); ++i) {
        // Each address but the last gets its share of what time is left to be reached,
        // as curl gives it; once reached, the broker has all of it to answer.
        const auto left = until - std::chrono::steady_clock::now();
        const auto reach_by = std::chrono::steady_clock::now() + left / static_cast<long>(attempts.size() - i);
        bool next = false;
        last = s.connect_once(attempts[i].host, attempts[i].bind, cancel, until,
                            i + 1 < attempts.size() ? reach_by : until, next);
        if (!next) return last;
    }
    return last;
}

mqtt_result mqtt_client::state::connect_once(const std::string& host, const char* bind,
                                             const std::atomic<bool>& cancel,
                                             std::chrono::steady_clock::time_point until,
                                             std::chrono::steady_clock::time_point reach_by, bool& next) {
    auto& s = *this;
    next = false;
    if (s.handle != nullptr) {
        s.api->destroy(s.handle);
        s.handle = nullptr;
    }
    s.connected = false;
    s.connack = -1;
    s.lost = false;
    s.unacknowledged.clear();
    s.subscribing.clear();
    s.handle = s.api->make(s.settings.client_id.empty() ? nullptr : s.settings.client_id.c_str(),
                           !s.settings.persistent, &s);
    if (s.handle == nullptr) return {mqtt_failure::other, "no MQTT client could be made"};
    // Told that threads are ours, the library queues what it sends for the loop's next
    // write instead of writing it at once: a QoS 1 message's PUBACK, which it would
    // otherwise send before the message callback, then leaves only after the callback
    // has stored the message. A process killed in between leaves the message with the
    // broker, which sends it again, instead of losing it.
    s.api->threaded_set(s.handle, true);
    s.api->int_option(s.handle, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    // Under 3.1.1 too: what mosquitto_max_inflight_messages_set sets.
    s.api->int_option(s.handle, MOSQ_OPT_SEND_MAXIMUM, std::max<int>(s.settings.max_inflight, 1));
    s.api->connect_callback_set(s.handle, [](mosquitto*, void* data, int code) {
        auto* self = static_cast<state*>(data);
        self->connack = code;
    });
    s.api->disconnect_callback_set(s.handle, [](mosquitto*, void* data, int) {
        auto* self = static_cast<state*>(data);
        self->lost = true;
        self->connected = false;
    });
    s.library_error.clear();
    s.api->log_callback_set(s.handle, [](mosquitto*, void* data, int level, const char* text) {
        if (level == MOSQ_LOG_ERR && text != nullptr) static_cast<state*>(data)->library_error = text;
    });
    s.api->publish_callback_set(s.handle, [](mosquitto*, void* data, int mid) {
        static_cast<state*>(data)->unacknowledged.erase(mid);
    });
    s.api->subscribe_callback_set(s.handle, [](mosquitto*, void* data, int mid, int count, const int* granted) {
        auto* self = static_cast<state*>(data);
        self->subscribing.erase(mid);
        // 0x80: the broker refused the filter.
        for (int i = 0; i < count; ++i)
            if (granted[i] > 2) self->subscription_refused = true;  // NOLINT(cppcoreguidelines-pro-bounds-pointer-arithmetic)
    });
    s.api->message_callback_set(s.handle, [](mosquitto*, void* data, const mosquitto_message* message) {
        auto* self = static_cast<state*>(data);
        if (!self->handle_messages || message == nullptr) return;
        mqtt_message copy;
        copy.topic = message->topic != nullptr ? message->topic : "";
        copy.payload.assign(static_cast<const char*>(message->payload), static_cast<std::size_t>(message->payloadlen));
        copy.qos = message->qos;
        copy.retain = message->retain;
        self->handle_messages(copy);
    });
    if (!s.settings.user.empty()) {
        s.api->username_pw_set(s.handle, s.settings.user.c_str(),
                                  s.settings.password.empty() ? nullptr : s.settings.password.c_str());
    }
    if (!s.settings.will_topic.empty()) {
        s.api->will_set(s.handle, s.settings.will_topic.c_str(), static_cast<int>(s.settings.will_payload.size()),
                           s.settings.will_payload.data(), 1, true);
    }
    if (s.settings.tls) {
#ifndef _WIN32
        certificate_refused.clear();
        broker_name = s.settings.host;
        if (const auto* ssl = load_openssl()) {
            if (s.tls_context == nullptr) {
                s.tls_context = ssl->context_new(ssl->client_method());
                if (s.tls_context != nullptr) ssl->set_cert_verify_callback(s.tls_context, check_certificate, nullptr);
            }
            if (s.tls_context != nullptr) {
                s.api->void_option(s.handle, MOSQ_OPT_SSL_CTX, s.tls_context);
                s.api->int_option(s.handle, MOSQ_OPT_SSL_CTX_WITH_DEFAULTS, 1);
            }
        }
#endif
        const bool own = !s.settings.ca_file.empty();
        const int code = s.api->tls_set(s.handle, own ? s.settings.ca_file.c_str() : nullptr,
                                           own ? nullptr : system_authorities, nullptr, nullptr, nullptr);
        if (code != MOSQ_ERR_SUCCESS) return {mqtt_failure::tls, std::string(s.api->strerror(code))};
    }
    errno = 0;
    int code = s.api->connect_bind_async(s.handle, host.c_str(), s.settings.port, s.settings.keepalive_seconds, bind);
    if (code == MOSQ_ERR_EAI) return {mqtt_failure::connect, "name not resolved"};
    if (code == MOSQ_ERR_ERRNO && errno == ECONNREFUSED) {
        next = true;
        return {mqtt_failure::connect, "nothing listens at " + address_of(s.settings) + " (connection refused)"};
    }
    if (failure_of(code) == mqtt_failure::tls) return {mqtt_failure::tls, s.tls_reason()};
    if (code != MOSQ_ERR_SUCCESS) {
        next = true;  // this address could not even be tried
        return {failure_of(code), std::string(s.api->strerror(code))};
    }
    bool broker_reached = false;
    while (s.connack < 0) {
        if (cancel) return {mqtt_failure::cancelled, "cancelled"};
        const auto now = std::chrono::steady_clock::now();
        broker_reached = broker_reached || reached(s.api->socket(s.handle));
        if (now >= until || (!broker_reached && now >= reach_by)) {
            s.api->disconnect(s.handle);
            next = !broker_reached;
            if (!broker_reached) return {mqtt_failure::timeout, "no answer to the connection in time"};
            return {mqtt_failure::timeout, "the server at " + address_of(s.settings) +
                                               " took the connection but gave no MQTT answer: is it an MQTT broker?"};
        }
        errno = 0;
        code = s.api->loop(s.handle, loop_milliseconds, 1);
        const int error = errno;
        if (s.connack >= 0) break;
        if (code != MOSQ_ERR_SUCCESS || s.lost) {
            next = !broker_reached;
            // What the library calls a lost connection is, before any answer, a server
            // that refused it or one that took it and closed it, or answered what no
            // broker would: said as such, not as a broker lost.
            if (error == ECONNREFUSED) {
                return {mqtt_failure::connect,
                        "nothing listens at " + address_of(s.settings) + " (connection refused)"};
            }
            if (code == MOSQ_ERR_SUCCESS || code == MOSQ_ERR_CONN_LOST || code == MOSQ_ERR_PROTOCOL ||
                code == MOSQ_ERR_MALFORMED_PACKET) {
                return {mqtt_failure::connect,
                        "the server at " + address_of(s.settings) +
                            " did not speak MQTT: it closed the connection without a broker's answer"};
            }
            if (failure_of(code) == mqtt_failure::tls) return {mqtt_failure::tls, s.tls_reason()};
            return {failure_of(code), std::string(s.api->strerror(code))};
        }
    }
    if (s.connack != 0) {
        const int answer = s.connack;
        s.api->disconnect(s.handle);
        return {mqtt_failure::refused, s.api->connack_string(answer)};
    }
    s.connected = true;
    return {};
}

mqtt_result mqtt_client::publish(std::span<const mqtt_message> messages, const std::atomic<bool>& cancel,
                                 std::chrono::milliseconds timeout) {
    auto& s = *state_;
    if (!s.connected || s.handle == nullptr) return {mqtt_failure::connect, "not connected"};
    for (const auto& message : messages) {
        int mid = 0;
        const int code = s.api->publish(s.handle, &mid, message.topic.c_str(), static_cast<int>(message.payload.size()),
                                           message.payload.data(), message.qos, message.retain);
        if (code != MOSQ_ERR_SUCCESS) return s.fail({failure_of(code), std::string(s.api->strerror(code))});
        if (message.qos > 0) s.unacknowledged.insert(mid);
    }
    // Everything written out, then every acknowledgement in.
    return s.wait([&s] { return s.unacknowledged.empty() && !s.api->want_write(s.handle); }, cancel,
                  timeout.count() > 0 ? timeout : s.settings.timeout, "no acknowledgement in time");
}

mqtt_result mqtt_client::subscribe(const std::string& filter, const std::atomic<bool>& cancel) {
    auto& s = *state_;
    if (!s.connected || s.handle == nullptr) return {mqtt_failure::connect, "not connected"};
    int mid = 0;
    s.subscription_refused = false;
    const int code = s.api->subscribe(s.handle, &mid, filter.c_str(), 1);
    if (code != MOSQ_ERR_SUCCESS) return s.fail({failure_of(code), std::string(s.api->strerror(code))});
    s.subscribing.insert(mid);
    if (auto answered = s.wait([&s, mid] { return s.subscribing.count(mid) == 0; }, cancel, s.settings.timeout,
                               "no answer to the subscription in time");
        answered.failure != mqtt_failure::none)
        return answered;
    if (s.subscription_refused) return s.fail({mqtt_failure::refused, "the broker refused the subscription to " + filter});
    return {};
}

void mqtt_client::on_message(std::function<void(const mqtt_message&)> handle) {
    state_->handle_messages = std::move(handle);
}

mqtt_result mqtt_client::receive(std::chrono::milliseconds time, const std::atomic<bool>& cancel) {
    auto& s = *state_;
    if (!s.connected || s.handle == nullptr) return {mqtt_failure::connect, "not connected"};
    const auto until = std::chrono::steady_clock::now() + time;
    do {
        if (cancel) return {mqtt_failure::cancelled, "cancelled"};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (auto turned = s.turn(static_cast<int>(std::clamp<long long>(left.count(), 0, loop_milliseconds)));
            turned.failure != mqtt_failure::none)
            return s.fail(turned);
    } while (std::chrono::steady_clock::now() < until);
    return {};
}

void mqtt_client::disconnect() {
    auto& s = *state_;
    if (s.handle == nullptr) return;
    if (s.connected) {
        s.api->disconnect(s.handle);
        // The DISCONNECT written out before the socket closes, but never waited for long.
        for (int i = 0; i < 4 && !s.lost; ++i) s.api->loop(s.handle, loop_milliseconds, 1);
    }
    s.connected = false;
}

}  // namespace platform
