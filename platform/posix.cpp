#include "platform/file_steps.hpp"
#include "platform/platform.hpp"
#include "platform/steps.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#ifdef __linux__
#include <sys/timex.h>
#endif
#include <unistd.h>

namespace platform {

std::string_view line_end() { return "\n"; }

namespace {

std::string errno_text(int error) { return std::strerror(error); }

// Calls `call` again for as long as a signal interrupts it.
template <class Call>
auto retry_interrupted(Call call) {
    for (;;) {
        const auto result = call();
        if (result >= 0 || errno != EINTR) return result;
    }
}

// The signal that asked us to stop, 0 while none has. Stop signals stay blocked but
// while we wait, so one that comes while a report is being written waits for it.
volatile std::sig_atomic_t stop_signal = 0;

constexpr std::array<int, 3> stop_signals{SIGTERM, SIGINT, SIGHUP};

extern "C" void on_stop_signal(int signal) { stop_signal = signal; }

// A stop signal that came while it was blocked and nothing has let it through yet:
// taken now, so that a stop is heard between two messages of a burst (ppoll that
// finds data ready does not deliver it).
void take_pending_stop() {
    if (stop_signal != 0) return;
    sigset_t pending;
    sigemptyset(&pending);
    if (::sigpending(&pending) != 0) return;
    for (const int signal : stop_signals) {
        if (sigismember(&pending, signal) != 1) continue;
        sigset_t only;
        sigemptyset(&only);
        sigaddset(&only, signal);
        const timespec at_once{};
        if (::sigtimedwait(&only, nullptr, &at_once) == signal) stop_signal = signal;
        return;
    }
}

// The signal mask to wait with: the present one with the stop signals let through.
sigset_t waiting_mask() {
    sigset_t mask;
    sigemptyset(&mask);
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    for (const int signal : stop_signals) sigdelset(&mask, signal);
    return mask;
}

using steady = std::chrono::steady_clock;

// glibc 2.36's fortified ppoll calls the 32-bit ppoll even where time_t has 64 bits
// (32-bit ARM built with _TIME_BITS=64), which would misread the timeout: there the
// 64-bit one is called by its own name.
#if defined(__USE_TIME_BITS64) && __USE_FORTIFY_LEVEL > 0 && !__GLIBC_PREREQ(2, 37)
extern "C" int ppoll_time64(pollfd* fds, nfds_t count, const timespec* timeout, const sigset_t* mask) __asm__(
    "__ppoll64");
#else
int ppoll_time64(pollfd* fds, nfds_t count, const timespec* timeout, const sigset_t* mask) {
    return ::ppoll(fds, count, timeout, mask);
}
#endif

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
        const int ready = ppoll_time64(fd, fd != nullptr ? 1 : 0, forever ? nullptr : &left, &mask);
        if (ready > 0) {
            take_pending_stop();
            return stop_signal != 0 ? wait_status::stopped : wait_status::ready;
        }
        if (ready < 0 && errno != EINTR) return wait_status::ready;  // let the next call report it
    }
}

opened_file open_file(const std::string& path, int flags) {
    opened_file result;
    const int fd = retry_interrupted([&] { return ::open(path.c_str(), flags | O_CLOEXEC, 0666); });
    if (fd < 0) {
        result.already_there = errno == EEXIST;
        result.reason = errno_text(errno);
        return result;
    }
    result.file = fd;
    return result;
}

// The folder's names to the disk. A failure is not the caller's: the change itself is
// made, and the next one syncs the folder again.
void sync_folder_of(const std::string& path) {
    const auto slash = path.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const int fd = retry_interrupted([&] { return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    if (fd < 0) return;
    static_cast<void>(::fsync(fd));
    ::close(fd);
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

bool stop_requested() {
    take_pending_stop();
    return stop_signal != 0;
}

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

std::string host_name() {
    std::array<char, 256> name{};
    if (::gethostname(name.data(), name.size() - 1) != 0 || name[0] == '\0') return "localhost";
    std::string text(name.data());
    return text.substr(0, text.find('.'));
}

std::string machine_id(file_system& files) {
    // The second where D-Bus keeps it on systems without systemd.
    for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
        file_tail tail;
        if (!files.read_tail(path, 256, tail)) continue;
        std::string id;
        for (const char c : tail.bytes)
            if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) id += c;
        if (!id.empty()) return id;
    }
    return {};
}

bool process_running(std::uint32_t process) {
    const auto id = static_cast<pid_t>(process);
    if (id <= 0) return false;
    return ::kill(id, 0) == 0 || errno == EPERM;
}

bool clock_synchronised() {
#ifdef __linux__
    // Reading (modes 0) needs no privilege; TIME_ERROR is also what STA_UNSYNC reads as.
    timex state{};
    const int result = ::adjtimex(&state);
    if (result != -1) return result != TIME_ERROR && (static_cast<unsigned>(state.status) & STA_UNSYNC) == 0;
    // A sandbox that forbids even this reading (systemd's ProtectClock=, as the
    // packaged service has): systemd-timesyncd's flag, where it keeps the time. Where
    // nothing tells, frames are not held back on a guess.
    struct stat timesync {};
    if (::stat("/run/systemd/timesync", &timesync) != 0 || !S_ISDIR(timesync.st_mode)) return true;
    return ::access("/run/systemd/timesync/synchronized", F_OK) == 0;
#else
    return true;
#endif
}

std::chrono::sys_time<std::chrono::milliseconds> utc_now() {
    // With _TIME_BITS=64 this is __clock_gettime64 on 32-bit ARM as well.
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const std::int64_t milliseconds =
        static_cast<std::int64_t>(now.tv_sec) * 1000 + static_cast<std::int64_t>(now.tv_nsec / 1'000'000);
    return std::chrono::sys_time<std::chrono::milliseconds>(std::chrono::milliseconds(milliseconds));
}

// The system hands over names as the bytes they are: UTF-8 wherever names are.
std::vector<std::string> arguments(int argc, char** argv) {
    const std::span given(argv, static_cast<std::size_t>(argc));
    return {given.begin(), given.end()};
}

void write_console(std::string_view text) {
    static_cast<void>(std::fwrite(text.data(), 1, text.size(), stdout));
    if (std::fflush(stdout) != 0) std::clearerr(stdout);
}

void write_error_console(std::string_view text) {
    static_cast<void>(std::fwrite(text.data(), 1, text.size(), stderr));
    if (std::fflush(stderr) != 0) std::clearerr(stderr);
}

void pause_milliseconds(int milliseconds) {
    wait_for(nullptr, false, steady::now() + std::chrono::milliseconds(milliseconds));
}

void pause_seconds(int seconds) { pause_milliseconds(seconds * 1000); }

void sleep_milliseconds(int milliseconds) {
    if (milliseconds <= 0) return;
    timespec left{milliseconds / 1000, static_cast<long>(milliseconds % 1000) * 1'000'000};
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

wait_status wait_readable(socket_handle socket, int milliseconds) {
    pollfd readable{static_cast<int>(socket), POLLIN, 0};
    return wait_for(&readable, milliseconds < 0, steady::now() + std::chrono::milliseconds(milliseconds));
}

std::ptrdiff_t receive(socket_handle socket, std::span<std::uint8_t> buffer) {
    return retry_interrupted([&] { return ::recv(static_cast<int>(socket), buffer.data(), buffer.size(), 0); });
}

bool send_all(socket_handle socket, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL: a peer that has gone away must not kill us with SIGPIPE.
        const ssize_t sent = retry_interrupted(
            [&] { return ::send(static_cast<int>(socket), bytes.data(), bytes.size(), MSG_NOSIGNAL); });
        if (sent < 0) return false;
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

opened_file open_for_append(const std::string& path) {
    // O_NONBLOCK: a FIFO found there must not hold the open up; it is refused below.
    constexpr int flags = O_RDWR | O_APPEND | O_NONBLOCK;
    opened_file opened = open_file(path, flags);
    if (opened.file == no_file && opened.reason == errno_text(ENOENT)) {
        opened = open_file(path, flags | O_CREAT | O_EXCL);
        if (opened.already_there) {
            opened = open_file(path, flags);  // made by another process meanwhile
        } else if (opened.file != no_file) {
            // A new file's name is on the disk only once its folder is synced: without
            // it a power cut can take the file away with every row flushed to it.
            sync_folder_of(path);
        }
    }
    if (opened.file == no_file) return opened;
    struct stat status {};
    if (::fstat(static_cast<int>(opened.file), &status) == 0 && S_ISREG(status.st_mode)) return opened;
    ::close(static_cast<int>(opened.file));
    return {no_file, false, "not a regular file"};
}

opened_file open_for_reading(const std::string& path) {
    if (path == "-") {
        const int fd = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0);
        if (fd < 0) return {no_file, false, errno_text(errno)};
        return {fd, false, {}};
    }
    // A FIFO without a writer would hold a blocking open up with the stop signals
    // blocked: opened at once instead, the first read waits for a writer (poll sees
    // none until one has come).
    opened_file opened = open_file(path, O_RDONLY | O_NONBLOCK);
    if (opened.file == no_file) return opened;
    const int fd = static_cast<int>(opened.file);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return opened;
}

std::ptrdiff_t read_file(file_handle file, std::span<std::uint8_t> buffer, std::string& reason) {
    // A read that waits for a pipe or a terminal does so with the stop signals
    // blocked, and would outlast any stop: the wait is ppoll's, which lets them in.
    pollfd readable{static_cast<int>(file), POLLIN, 0};
    if (wait_for(&readable, true, {}) == wait_status::stopped) return -1;
    const ssize_t got = retry_interrupted([&] { return ::read(static_cast<int>(file), buffer.data(), buffer.size()); });
    if (got < 0) reason = errno_text(errno);
    return got;
}

std::string truncate_file(file_handle file, std::uint64_t size) {
    const int done = retry_interrupted([&] { return ::ftruncate(static_cast<int>(file), static_cast<off_t>(size)); });
    return done == 0 ? std::string() : errno_text(errno);
}

lock_result lock_file(file_handle file) {
    if (retry_interrupted([&] { return ::flock(static_cast<int>(file), LOCK_EX | LOCK_NB); }) == 0) return {true, {}};
    return {false, errno_text(errno)};
}

path_kind kind_of(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return path_kind::missing;  // the open says why, if it fails
    return S_ISREG(status.st_mode) ? path_kind::regular : path_kind::other;
}

bool is_link(const std::string& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode);
}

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
    // O_NONBLOCK: a FIFO there must not hold the open up; reading it fails below.
    const opened_file opened = open_file(path, O_RDONLY | O_NONBLOCK);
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
        const ssize_t written =
            retry_interrupted([&] { return ::write(static_cast<int>(file), bytes.data(), bytes.size()); });
        if (written < 0) return errno_text(errno);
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
    if (std::rename(source.c_str(), target.c_str()) == 0) {
        // The rename reaches the disk with its folder: until then a power cut can
        // bring back the old file, or none.
        sync_folder_of(target);
        return {replace_status::replaced, {}};
    }
    return {replace_status::failed, errno_text(errno)};
}

// ---- The steps of the shared connection sequence

namespace steps {

opened_socket open_tcp_socket() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {no_socket, errno_text(errno)};
    return {fd, {}};
}

void set_keepalive(socket_handle socket, const keepalive& alive) {
    const auto set_option = [fd = static_cast<int>(socket)](int level, int name, unsigned value) {
        // A system without the option still connects; the connection is only less watched.
        const int number = static_cast<int>(value);
        static_cast<void>(::setsockopt(fd, level, name, &number, sizeof number));
    };
    set_option(SOL_SOCKET, SO_KEEPALIVE, 1);
#ifdef TCP_KEEPIDLE
    set_option(IPPROTO_TCP, TCP_KEEPIDLE, alive.idle_seconds);
    set_option(IPPROTO_TCP, TCP_KEEPINTVL, alive.interval_seconds);
    set_option(IPPROTO_TCP, TCP_KEEPCNT, alive.probes);
#else
    static_cast<void>(alive);
#endif
}

bool parse_ipv4(const std::string& text, ipv4& address) {
    in_addr parsed{};
    if (::inet_pton(AF_INET, text.c_str(), &parsed) != 1) return false;
    std::memcpy(address.data(), &parsed.s_addr, address.size());
    return true;
}

namespace {

// One lookup in glibc's resolver threads. A stop leaves a lookup that cannot be
// cancelled running; its state must then outlive us, so it is let go, not freed.
struct lookup {
    explicit lookup(std::string name) : host(std::move(name)) {
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        request.ar_name = host.c_str();
        request.ar_request = &hints;
    }
    ~lookup() {
        if (request.ar_result != nullptr) ::freeaddrinfo(request.ar_result);
    }
    lookup(const lookup&) = delete;
    lookup& operator=(const lookup&) = delete;

    std::string host;
    addrinfo hints{};
    gaicb request{};
};

}  // namespace

resolved resolve_ipv4(const std::string& host, std::vector<ipv4>& addresses, std::string& reason) {
    auto pending = std::make_unique<lookup>(host);
    gaicb* list[] = {&pending->request};
    if (const int error = ::getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr); error != 0) {
        reason = ::gai_strerror(error);
        return resolved::not_found;
    }
    const sigset_t open = waiting_mask();
    while (::gai_error(&pending->request) == EAI_INPROGRESS) {
        if (stop_requested()) {
            if (::gai_cancel(&pending->request) != EAI_CANCELED) static_cast<void>(pending.release());
            return resolved::stopped;
        }
        // The stop signals are let through so that one ends the wait at once.
        const timespec a_while{0, 200'000'000};
        sigset_t blocked;
        pthread_sigmask(SIG_SETMASK, &open, &blocked);
        static_cast<void>(::gai_suspend(list, 1, &a_while));
        pthread_sigmask(SIG_SETMASK, &blocked, nullptr);
    }
    int error = ::gai_error(&pending->request);
    const addrinfo* found = pending->request.ar_result;
    if (error == 0 && found == nullptr) error = EAI_NONAME;
    if (error != 0) {
        reason = ::gai_strerror(error);
        return resolved::not_found;
    }
    addresses.clear();
    for (; found != nullptr; found = found->ai_next) {
        if (found->ai_family != AF_INET) continue;
        sockaddr_in each{};  // copied: ai_addr promises no more alignment than sockaddr's
        std::memcpy(&each, found->ai_addr, sizeof each);
        ipv4 address{};
        std::memcpy(address.data(), &each.sin_addr.s_addr, address.size());
        if (std::find(addresses.begin(), addresses.end(), address) == addresses.end()) addresses.push_back(address);
    }
    if (addresses.empty()) {
        reason = ::gai_strerror(EAI_NONAME);
        return resolved::not_found;
    }
    return resolved::found;
}

connect_outcome connect_socket(socket_handle socket, const ipv4& address, std::uint16_t port) {
    const int fd = static_cast<int>(socket);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(port);
    std::memcpy(&target.sin_addr.s_addr, address.data(), address.size());

    const int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    int error = 0;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
        error = errno;
        if (error == EINPROGRESS || error == EINTR) {
            pollfd writable{fd, POLLOUT, 0};
            if (wait_for(&writable, true, {}) == wait_status::stopped) return {connect_status::stopped, {}};
            socklen_t size = sizeof error;
            if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
        }
    }
    ::fcntl(fd, F_SETFL, flags);
    if (error == 0) return {connect_status::connected, {}};
    return {error == ECONNREFUSED ? connect_status::refused : connect_status::failed, errno_text(error)};
}

}  // namespace steps

// ---- Which file a name is, and claims

namespace {

// "/a/./b//c/../d" as "/a/b/d"; by name alone, as for a file not there yet.
std::string normal_name(const std::string& absolute) {
    std::vector<std::string_view> parts;
    std::string_view rest = absolute;
    while (!rest.empty()) {
        const auto slash = rest.find('/');
        const auto part = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }
    std::string name;
    for (const auto part : parts) (name += '/') += part;
    return name.empty() ? "/" : name;
}

std::string working_folder() {
    std::vector<char> buffer(4096);
    while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
        if (errno != ERANGE) return {};
        buffer.resize(buffer.size() * 2);
    }
    return buffer.data();
}

// The whole file, as open file description locks: unlike flock they can be looked
// at without being taken (F_OFD_GETLK), and like it they go with the last descriptor.
struct flock whole_file(short type) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    return lock;
}

}  // namespace

file_identity identify_file(const std::string& path) {
    file_identity identity;
    identity.full_name = normal_name(path.starts_with('/') ? path : working_folder() + "/" + path);
    struct stat status {};
    if (::stat(path.c_str(), &status) == 0) {
        identity.exists = true;
        identity.device = static_cast<std::uint64_t>(status.st_dev);
        identity.index = static_cast<std::uint64_t>(status.st_ino);
    }
    return identity;
}

namespace {

struct held_claim {
    std::string path;
    int fd = -1;
};

std::mutex claims_mutex;
std::vector<held_claim>& held_claims() {
    static std::vector<held_claim> claims;
    return claims;
}

// Whether `path` still leads to the open file `fd`: a holder removes its claim's
// file under the lock at its stop, and a lock taken on a removed file claims nothing.
bool still_named(int fd, const std::string& path) {
    struct stat open {};
    struct stat named {};
    return ::fstat(fd, &open) == 0 && ::lstat(path.c_str(), &named) == 0 && open.st_dev == named.st_dev &&
           open.st_ino == named.st_ino;
}

}  // namespace

claim_result claim_file(const std::string& path, std::string_view content) {
    // A file removed between our open and our lock is opened again by its name; a
    // few times at most, as each removal is a holder's stop.
    constexpr int attempts = 5;
    for (int attempt = 1;; ++attempt) {
        const opened_file opened = open_file(path, O_RDWR | O_CREAT | O_NOFOLLOW);
        if (opened.file == no_file) return {claim_status::failed, opened.reason};
        const int fd = static_cast<int>(opened.file);
        auto lock = whole_file(F_WRLCK);
        if (retry_interrupted([&] { return ::fcntl(fd, F_OFD_SETLK, &lock); }) != 0) {
            const int error = errno;
            ::close(fd);
            if (error == EAGAIN || error == EACCES) return {claim_status::taken, {}};
            return {claim_status::failed, errno_text(error)};
        }
        if (!still_named(fd, path)) {
            ::close(fd);
            if (attempt < attempts) continue;
            return {claim_status::failed, "the file was removed at every try"};
        }
        {
            const std::lock_guard guard(claims_mutex);
            held_claims().push_back({path, fd});
        }
        // What an earlier holder left is replaced; the descriptor stays open until the stop.
        if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, content.data(), content.size(), 0) < 0)
            return {claim_status::held, errno_text(errno)};
        return {claim_status::held, {}};
    }
}

void release_claims() {
    const std::lock_guard guard(claims_mutex);
    for (const auto& claim : held_claims()) {
        // Removed only while it is still ours: a name someone put another file at stays.
        if (still_named(claim.fd, claim.path)) static_cast<void>(::unlink(claim.path.c_str()));
        ::close(claim.fd);
    }
    held_claims().clear();
}

bool claimed(const std::string& path) {
    const opened_file opened = open_file(path, O_RDONLY | O_NOFOLLOW);
    if (opened.file == no_file) return false;
    auto lock = whole_file(F_WRLCK);
    const bool held = ::fcntl(static_cast<int>(opened.file), F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
    ::close(static_cast<int>(opened.file));
    return held;
}

std::vector<std::string> names_in_working_folder(std::string_view prefix) { return names_in_folder({}, prefix); }

std::vector<std::string> names_in_folder(const std::string& folder, std::string_view prefix) {
    std::vector<std::string> names;
    DIR* listing = ::opendir(folder.empty() ? "." : folder.c_str());
    if (listing == nullptr) return names;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string_view name = entry->d_name;
        if (name.starts_with(prefix)) names.emplace_back(name);
    }
    ::closedir(listing);
    return names;
}

std::string current_folder() { return working_folder(); }

}  // namespace platform
