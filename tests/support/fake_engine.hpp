#pragma once
// A stand-in AGWPE engine on loopback, and a child process running the decoder.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "temp_dir.hpp"

namespace test_support {

using namespace std::chrono_literals;
using clock = std::chrono::steady_clock;

inline int remaining_ms(clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

class fake_engine {
public:
    // Port 0 takes any free port; a given one is taken again after an earlier engine.
    explicit fake_engine(std::uint16_t port = 0, const char* address_text = "127.0.0.1") {
        // Close-on-exec: a decoder started from this process must not hold our sockets.
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        ::inet_pton(AF_INET, address_text, &address.sin_addr);
        address.sin_port = htons(port);
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 8) != 0)
            throw std::runtime_error("fake engine cannot listen");
        socklen_t size = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
        port_ = ntohs(address.sin_port);
    }
    ~fake_engine() {
        drop();
        ::close(listener_);
    }
    fake_engine(const fake_engine&) = delete;
    fake_engine& operator=(const fake_engine&) = delete;

    std::uint16_t port() const { return port_; }

    // Waits for the decoder to connect; false when nobody came in time.
    bool accept(std::chrono::milliseconds timeout) {
        pollfd waiting{listener_, POLLIN, 0};
        if (::poll(&waiting, 1, static_cast<int>(timeout.count())) != 1) return false;
        drop();
        client_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        return client_ >= 0;
    }

    // Exactly `count` bytes, or fewer if the deadline passes or the peer closes.
    std::vector<std::uint8_t> read(std::size_t count, std::chrono::milliseconds timeout) {
        std::vector<std::uint8_t> got;
        const auto deadline = clock::now() + timeout;
        while (got.size() < count) {
            pollfd waiting{client_, POLLIN, 0};
            if (::poll(&waiting, 1, remaining_ms(deadline)) != 1) break;
            std::uint8_t chunk[4096];
            const auto want = std::min(sizeof chunk, count - got.size());
            const ssize_t n = ::recv(client_, chunk, want, 0);
            if (n <= 0) break;
            got.insert(got.end(), chunk, chunk + n);
        }
        return got;
    }

    bool send(std::span<const std::uint8_t> bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::send(client_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            bytes = bytes.subspan(static_cast<std::size_t>(n));
        }
        return true;
    }

    void drop() {
        if (client_ >= 0) ::close(client_);
        client_ = -1;
    }

private:
    int listener_ = -1;
    int client_ = -1;
    std::uint16_t port_ = 0;
};

// A port on which nothing listens: taken from the system, then let go.
inline std::uint16_t closed_port() {
    fake_engine engine;
    return engine.port();
}

// Where the decoder's console goes: a file the test reads, nowhere at all (the
// descriptor closed), or a pipe whose reader has gone.
enum class console_to { file, closed, gone_reader };

// The decoder as a child process in its own working folder, its console in a file.
class decoder_process {
public:
    // `wrapper` runs ahead of the decoder's command, for example a tracer.
    decoder_process(const std::filesystem::path& folder, const std::vector<std::string>& args,
                    std::vector<std::string> wrapper = {}, console_to console_mode = console_to::file)
        : folder_(folder) {
        std::vector<std::string> argv = std::move(wrapper);
        const auto program = command();
        argv.insert(argv.end(), program.begin(), program.end());
        argv.insert(argv.end(), args.begin(), args.end());
        const auto console = (folder / "console.txt").string();
        started_ = clock::now();
        pid_ = ::fork();
        if (pid_ == 0) {
            // A group of its own, so that a wrapper and its child end together.
            ::setpgid(0, 0);
            // Whatever this machine's clock says of itself: the console is the tests'.
            ::setenv("DECODER_CLOCK_TRUSTED", "1", 1);
            if (::chdir(folder.c_str()) != 0) _exit(127);
            const int out = ::open(console.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(out, 2);
            switch (console_mode) {
            case console_to::file: ::dup2(out, 1); break;
            case console_to::closed: ::close(1); break;
            case console_to::gone_reader: {
                int ends[2];
                if (::pipe(ends) != 0) _exit(127);
                ::dup2(ends[1], 1);
                ::close(ends[0]);
                ::close(ends[1]);
                break;
            }
            }
            ::close(out);
            std::vector<char*> raw;
            for (auto& arg : argv) raw.push_back(arg.data());
            raw.push_back(nullptr);
            ::execvp(raw[0], raw.data());
            _exit(127);
        }
    }
    ~decoder_process() {
        if (pid_ > 0 && !status_) {
            ::kill(-pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    decoder_process(const decoder_process&) = delete;
    decoder_process& operator=(const decoder_process&) = delete;

    // The command that runs the decoder: DECODER_COMMAND (words split on spaces, for
    // example a Windows build under Wine) or the build's own program.
    static std::vector<std::string> command() {
        const char* configured = std::getenv("DECODER_COMMAND");
        std::istringstream words(configured != nullptr ? configured : DECODER_PROGRAM);
        std::vector<std::string> argv;
        for (std::string word; words >> word;) argv.push_back(word);
        return argv;
    }

    // The name the program calls itself in its Usage line: its file's, as started.
    static std::string shown_name() {
        const auto argv = command();
        if (argv.empty()) return {};
        const auto slash = argv.back().find_last_of("/\\");
        return slash == std::string::npos ? argv.back() : argv.back().substr(slash + 1);
    }

    // The exit status once the process has ended by itself, or nothing by the deadline.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout) {
        const auto deadline = clock::now() + timeout;
        while (!status_) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                ended_ = clock::now();
                break;
            }
            if (clock::now() >= deadline) break;
            std::this_thread::sleep_for(20ms);
        }
        return status_;
    }

    // Asks the whole process group to end (a wrapper then writes out what it holds)
    // and waits for it.
    void stop() {
        if (status_) return;
        ::kill(-pid_, SIGTERM);
        wait_exit(10s);
    }

    // Sends `signal` to the decoder alone.
    void signal(int signal) const { ::kill(pid_, signal); }

    std::chrono::milliseconds lifetime() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(ended_ - started_);
    }

    bool running() { return !wait_exit(0ms).has_value(); }

    // The console so far, with Windows line ends folded to '\n'.
    std::string console() const {
        std::ifstream in(folder_ / "console.txt", std::ios::binary);
        std::string text;
        for (char c; in.get(c);)
            if (c != '\r') text += c;
        return text;
    }

    // Waits until the console holds `text`.
    bool wait_console(const std::string& text, std::chrono::milliseconds timeout) const {
        const auto deadline = clock::now() + timeout;
        while (console().find(text) == std::string::npos) {
            if (clock::now() >= deadline) return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }

    pid_t pid() const { return pid_; }

private:
    std::filesystem::path folder_;
    pid_t pid_ = -1;
    std::optional<int> status_;
    clock::time_point started_;
    clock::time_point ended_;
};

// A file's whole content once it equals `expected`, or its last content by the deadline.
inline std::string wait_file(const std::filesystem::path& path, const std::string& expected,
                             std::chrono::milliseconds timeout) {
    const auto deadline = clock::now() + timeout;
    std::string text;
    for (;;) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream all;
        all << in.rdbuf();
        text = all.str();
        if (text == expected || clock::now() >= deadline) return text;
        std::this_thread::sleep_for(20ms);
    }
}

// The line end the program under test writes its files with: CR LF for a Windows
// build (DECODER_LINE_END=crlf), LF otherwise.
inline std::string report_line_end() {
    const char* configured = std::getenv("DECODER_LINE_END");
    return configured != nullptr && std::string_view(configured) == "crlf" ? "\r\n" : "\n";
}

// The 36 bytes of a raw-frame monitoring request.
inline std::vector<std::uint8_t> monitoring_request() {
    std::vector<std::uint8_t> request(36, 0);
    request[4] = 'k';
    return request;
}

// A decoder in a folder of its own, connected to a fake engine that has read its
// monitoring request. `startup` allows for slow starts (Wine); `options` go ahead of
// the address.
struct connected_decoder {
    explicit connected_decoder(std::chrono::milliseconds startup = 10s, std::vector<std::string> options = {})
        : engine(std::make_unique<fake_engine>()),
          decoder(folder.path(), with_address(std::move(options), engine->port())),
          report(folder.path() / "tm.tmp") {
        expect_request(startup);
    }
    // Waits for the next connection and its request, as after every reconnection.
    // The decoder then says it is connected once the connection proves itself (a
    // message, or a few seconds).
    void expect_request(std::chrono::milliseconds timeout) {
        connected = engine->accept(timeout) && engine->read(36, 10s) == monitoring_request();
    }

    static std::vector<std::string> with_address(std::vector<std::string> options, std::uint16_t port) {
        options.insert(options.end(), {"127.0.0.1", std::to_string(port)});
        return options;
    }

    temp_dir folder;
    std::unique_ptr<fake_engine> engine;
    decoder_process decoder;
    std::filesystem::path report;
    bool connected = false;
};

}  // namespace test_support
