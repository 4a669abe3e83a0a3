#include "platform/platform.hpp"

#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

std::string_view line_end() { return "\n"; }

namespace {

std::string errno_text(int error) { return std::strerror(error); }

// The signal that asked us to stop, 0 while none has. Stop signals stay blocked but
// while we wait, so one that comes while a report is being written waits for it.
volatile std::sig_atomic_t stop_signal = 0;

constexpr std::array<int, 3> stop_signals{SIGTERM, SIGINT, SIGHUP};

extern "C" void on_stop_signal(int signal) { stop_signal = signal; }

// The signal mask to wait with: the present one with the stop signals let through.
sigset_t waiting_mask() {
    sigset_t mask;
    sigemptyset(&mask);
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    for (const int signal : stop_signals) sigdelset(&mask, signal);
    return mask;
}

using steady = std::chrono::steady_clock;

// ppoll until an event, the deadline (none when `forever`) or a stop request.
wait_status wait_for(pollfd* fd, bool forever, steady::time_point deadline) {
    const sigset_t mask = waiting_mask();
    for (;;) {
        if (stop_signal != 0) return wait_status::stopped;
        timespec left{};
        if (!forever) {
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - steady::now()).count();
            if (ns <= 0) return wait_status::timed_out;
            left.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
            left.tv_nsec = static_cast<long>(ns % 1'000'000'000);
        }
        const int ready = ::ppoll(fd, fd != nullptr ? 1 : 0, forever ? nullptr : &left, &mask);
        if (ready > 0) return wait_status::ready;
        if (ready < 0 && errno != EINTR) return wait_status::ready;  // let the next call report it
    }
}

void set_option(int fd, int level, int name, int value) {
    // A system without the option still connects; the connection is only less watched.
    static_cast<void>(::setsockopt(fd, level, name, &value, sizeof value));
}

void keep_alive(int fd, const keepalive& alive) {
    set_option(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
#ifdef TCP_KEEPIDLE
    set_option(fd, IPPROTO_TCP, TCP_KEEPIDLE, static_cast<int>(alive.idle_seconds));
    set_option(fd, IPPROTO_TCP, TCP_KEEPINTVL, static_cast<int>(alive.interval_seconds));
    set_option(fd, IPPROTO_TCP, TCP_KEEPCNT, static_cast<int>(alive.probes));
#else
    static_cast<void>(alive);
#endif
}

// Name resolution may wait for seconds: a stop request then need not wait for it.
int resolve(const std::string& host, in_addr& address) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    sigset_t blocked;
    const sigset_t open = waiting_mask();
    pthread_sigmask(SIG_SETMASK, &open, &blocked);
    int error = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
    pthread_sigmask(SIG_SETMASK, &blocked, nullptr);
    if (error == 0 && found == nullptr) error = EAI_NONAME;
    if (error == 0) {
        sockaddr_in first{};  // copied: ai_addr promises no more alignment than sockaddr's
        std::memcpy(&first, found->ai_addr, sizeof first);
        address = first.sin_addr;
        ::freeaddrinfo(found);
    }
    return error;
}

// Connects without blocking so that a stop request is heard while the system waits.
int connect_to(int fd, const sockaddr_in& target) {
    const int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    int error = 0;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
        error = errno;
        if (error == EINPROGRESS || error == EINTR) {
            pollfd writable{fd, POLLOUT, 0};
            if (wait_for(&writable, true, {}) == wait_status::stopped) return EINTR;
            socklen_t size = sizeof error;
            if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
        }
    }
    ::fcntl(fd, F_SETFL, flags);
    return error;
}

opened_file open_file(const std::string& path, int flags) {
    opened_file result;
    int fd = -1;
    do {
        fd = ::open(path.c_str(), flags | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        result.already_there = errno == EEXIST;
        result.reason = errno_text(errno);
        return result;
    }
    result.file = fd;
    return result;
}

}  // namespace

void prepare_process() {
    // A closed console descriptor would go to the first socket or file we open.
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        const int null = ::open("/dev/null", O_RDWR);
        if (null >= 0 && null != fd) {
            ::dup2(null, fd);
            ::close(null);
        }
    }
    // A console pipe whose reader has gone must not end the station.
    static_cast<void>(std::signal(SIGPIPE, SIG_IGN));

    sigset_t blocked;
    sigemptyset(&blocked);
    for (const int signal : stop_signals) {
        struct sigaction previous {};
        sigaction(signal, nullptr, &previous);
        if (previous.sa_handler == SIG_IGN) continue;  // started under nohup, or in the background
        struct sigaction action {};
        action.sa_handler = on_stop_signal;
        sigemptyset(&action.sa_mask);
        sigaction(signal, &action, nullptr);
        sigaddset(&blocked, signal);
    }
    pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
}

bool stop_requested() { return stop_signal != 0; }

void end_stopped() {
    const int signal = stop_signal != 0 ? static_cast<int>(stop_signal) : SIGTERM;
    static_cast<void>(std::signal(signal, SIG_DFL));
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    static_cast<void>(std::raise(signal));
    _exit(128 + signal);
}

std::uint32_t process_id() { return static_cast<std::uint32_t>(::getpid()); }

void pause_milliseconds(int milliseconds) {
    wait_for(nullptr, false, steady::now() + std::chrono::milliseconds(milliseconds));
}

void pause_seconds(int seconds) { pause_milliseconds(seconds * 1000); }

connect_result connect_ipv4(const std::string& host, std::uint16_t port, const keepalive& alive) {
    connect_result result;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        result.status = connect_status::socket_failed;
        result.reason = errno_text(errno);
        return result;
    }
    // The engine's host may vanish without a word; an idle engine is not a dead one.
    keep_alive(fd, alive);

    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(port);
    // A dotted-decimal address stands for itself; only a name goes to the resolver.
    if (::inet_pton(AF_INET, host.c_str(), &target.sin_addr) != 1) {
        if (const int error = resolve(host, target.sin_addr); error != 0) {
            ::close(fd);
            result.status = connect_status::unresolved;
            result.reason = ::gai_strerror(error);
            return result;
        }
    }

    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &target.sin_addr, text, sizeof text);
    result.address = text;

    if (const int error = connect_to(fd, target); error != 0) {
        ::close(fd);
        result.status = stop_signal != 0    ? connect_status::stopped
                        : error == ECONNREFUSED ? connect_status::refused
                                                : connect_status::failed;
        result.reason = errno_text(error);
        return result;
    }
    result.status = connect_status::connected;
    result.socket = fd;
    return result;
}

wait_status wait_readable(socket_handle socket, int milliseconds) {
    pollfd readable{static_cast<int>(socket), POLLIN, 0};
    return wait_for(&readable, milliseconds < 0, steady::now() + std::chrono::milliseconds(milliseconds));
}

std::ptrdiff_t receive(socket_handle socket, std::span<std::uint8_t> buffer) {
    ssize_t got = 0;
    do {
        got = ::recv(static_cast<int>(socket), buffer.data(), buffer.size(), 0);
    } while (got < 0 && errno == EINTR);
    return got;
}

bool send_all(socket_handle socket, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL: a peer that has gone away must not kill us with SIGPIPE.
        const ssize_t sent = ::send(static_cast<int>(socket), bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes = bytes.subspan(static_cast<std::size_t>(sent));
    }
    return true;
}

void close_socket(socket_handle socket) {
    if (socket != no_socket) ::close(static_cast<int>(socket));
}

std::string last_socket_error() { return errno_text(errno); }

opened_file create_new_file(const std::string& path) {
    return open_file(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW);
}

opened_file open_for_append(const std::string& path) { return open_file(path, O_RDWR | O_APPEND | O_CREAT); }

bool read_file_end(file_handle file, file_end& end, std::string& reason) {
    struct stat status {};
    if (::fstat(static_cast<int>(file), &status) != 0) {
        reason = errno_text(errno);
        return false;
    }
    end.size = static_cast<std::uint64_t>(status.st_size);
    end.last = '\0';
    if (end.size == 0) return true;
    if (::pread(static_cast<int>(file), &end.last, 1, status.st_size - 1) != 1) {
        reason = errno_text(errno);
        return false;
    }
    return true;
}

bool read_file_tail(const std::string& path, std::size_t max_bytes, file_tail& tail) {
    tail = file_tail{};
    const opened_file opened = open_file(path, O_RDONLY);
    if (opened.file == no_file) {
        struct stat status {};
        tail.missing = ::stat(path.c_str(), &status) != 0 && errno == ENOENT;
        tail.reason = opened.reason;
        return false;
    }
    const int fd = static_cast<int>(opened.file);
    struct stat status {};
    bool read_all = ::fstat(fd, &status) == 0;
    if (read_all) {
        const auto size = static_cast<std::uint64_t>(status.st_size);
        const std::uint64_t start = size > max_bytes ? size - max_bytes : 0;
        tail.whole_file = start == 0;
        tail.bytes.resize(static_cast<std::size_t>(size - start));
        std::size_t got = 0;
        while (read_all && got < tail.bytes.size()) {
            const ssize_t n = ::pread(fd, tail.bytes.data() + got, tail.bytes.size() - got,
                                      static_cast<off_t>(start + got));
            if (n > 0) {
                got += static_cast<std::size_t>(n);
            } else if (n == 0) {
                tail.bytes.resize(got);  // cut shorter meanwhile
            } else if (errno != EINTR) {
                read_all = false;
            }
        }
    }
    if (!read_all) tail.reason = errno_text(errno);
    ::close(fd);
    return read_all;
}

std::string write_file(file_handle file, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(static_cast<int>(file), bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return errno_text(errno);
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

std::string flush_to_disk(file_handle file) {
    return ::fdatasync(static_cast<int>(file)) == 0 ? std::string() : errno_text(errno);
}

std::string close_file(file_handle file) {
    // Some file systems report a failed write only on close.
    return ::close(static_cast<int>(file)) == 0 ? std::string() : errno_text(errno);
}

void remove_file(const std::string& path) { static_cast<void>(::unlink(path.c_str())); }

replace_result replace_file(const std::string& source, const std::string& target) {
    if (std::rename(source.c_str(), target.c_str()) == 0) return {replace_status::replaced, {}};
    return {replace_status::failed, errno_text(errno)};
}

}  // namespace platform
