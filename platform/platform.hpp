#pragma once
// Everything that differs between POSIX and Windows lives behind this header.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The text line end of this platform's files.
std::string_view line_end();

// ---- The process

// The command line as UTF-8 strings, the program's name first. Windows hands a
// narrow main() its arguments in the system code page, which cannot hold every
// name: there they come from the UTF-16 command line instead of `argv`.
std::vector<std::string> arguments(int argc, char** argv);

// Writes UTF-8 text to standard output at once, '\n' ending its lines. Windows shows
// it on a console as the text it is and sends UTF-8 with CR LF line ends wherever
// the output is redirected. A console that cannot be written (a pipe whose reader
// has gone) has nowhere to report that: the text is dropped.
void write_console(std::string_view text);
// The same on standard error: what keeps a program's output on standard output clean.
void write_error_console(std::string_view text);

// Run first thing in main: gives descriptors 0 to 2 the null device where they are
// closed (so that no socket or file can take the console's place), makes a console
// whose reader has gone harmless, and turns the usual stop requests (SIGTERM, SIGINT,
// SIGHUP; Ctrl+C, Ctrl+Break, closing the console window) into stop_requested().
void prepare_process();

// True once a stop was asked for. The waits below return early then, and the caller
// tidies up and calls end_stopped().
bool stop_requested();

// Ends the process the way the stop request asked for (on POSIX, by its signal).
[[noreturn]] void end_stopped();

std::uint32_t process_id();

// This machine's name as the network knows it (its first label only); "localhost"
// when the system names none.
std::string host_name();

class file_system;
// What tells this machine from every other, for the life of its installation: Linux's
// /etc/machine-id, Windows' machine GUID. Empty when the system keeps none. Two
// machines of one name (every Raspberry Pi is "raspberrypi") still differ in it.
std::string machine_id(file_system& files);

// The working folder's full name; empty when the system cannot say.
std::string current_folder();

// Whether a process of that id runs now (one we may not signal counts as running).
bool process_running(std::uint32_t process);

// The wall-clock time, in milliseconds since the Unix epoch, straight from the
// system: on 32-bit ARM the standard library's clock still goes through a 32-bit
// time_t and would be wrong after 2038.
std::chrono::sys_time<std::chrono::milliseconds> utc_now();

// Whether the system says its clock is synchronised to a time source: false on a
// board without a clock of its own after a boot, before the network time came.
bool clock_synchronised();

// Waits up to `milliseconds` (at once when 0 or less), or less if a stop is asked for.
void pause_milliseconds(int milliseconds);
void pause_seconds(int seconds);

// Sleeps `milliseconds` whatever happens: for the last tries after a stop.
void sleep_milliseconds(int milliseconds);

// ---- The engine connection

using socket_handle = std::intptr_t;
inline constexpr socket_handle no_socket = -1;

// TCP keepalive: after `idle_seconds` of silence the system probes `probes` times,
// `interval_seconds` apart, and gives the connection up when none is answered.
struct keepalive {
    unsigned idle_seconds = 60;
    unsigned interval_seconds = 10;
    unsigned probes = 3;
};

enum class connect_status { connected, socket_failed, unresolved, refused, failed, stopped };

void close_socket(socket_handle socket);

// A socket closed when its owner goes, on every path.
class unique_socket {
public:
    unique_socket() = default;
    explicit unique_socket(socket_handle socket) : socket_(socket) {}
    ~unique_socket() { close_socket(socket_); }
    unique_socket(unique_socket&& other) noexcept : socket_(other.release()) {}
    unique_socket& operator=(unique_socket&& other) noexcept {
        if (this != &other) {
            close_socket(socket_);
            socket_ = other.release();
        }
        return *this;
    }
    unique_socket(const unique_socket&) = delete;
    unique_socket& operator=(const unique_socket&) = delete;

    [[nodiscard]] socket_handle get() const { return socket_; }
    socket_handle release() {
        const socket_handle socket = socket_;
        socket_ = no_socket;
        return socket;
    }

private:
    socket_handle socket_ = no_socket;
};

struct connect_result {
    connect_status status = connect_status::failed;
    unique_socket socket;
    std::string address;  // the IPv4 address tried last, dotted decimal
    std::string reason;   // the system's words for a failure
};

// Resolves `host` to its IPv4 addresses and connects to each in turn, on a TCP socket
// of its own, until one takes the connection, waiting for each as long as the
// system's own connect does (less when a stop is asked for: then the status is
// `stopped`, whichever step was under way); the status names the step that failed,
// for the last address tried.
connect_result connect_ipv4(const std::string& host, std::uint16_t port, const keepalive& alive);

enum class wait_status { ready, timed_out, stopped };

// Waits until `socket` has data or its end or an error to report, for at most
// `milliseconds` (forever when negative).
wait_status wait_readable(socket_handle socket, int milliseconds);

// Bytes received (> 0), 0 at the end of the stream, < 0 on an error.
std::ptrdiff_t receive(socket_handle socket, std::span<std::uint8_t> buffer);

bool send_all(socket_handle socket, std::span<const std::uint8_t> bytes);

// The system's words for the last failed socket call.
std::string last_socket_error();

// The clock and the engine connection's calls as seams, so that the network loop's
// deadlines and the last tries at a stop run on a test's clock without real waiting.
class clock {
public:
    virtual ~clock() = default;
    virtual std::chrono::steady_clock::time_point now() = 0;
    // The wall-clock time, as utc_now().
    virtual std::chrono::sys_time<std::chrono::milliseconds> utc() = 0;
    // Sleeps whatever happens: for the last tries after a stop.
    virtual void sleep(std::chrono::milliseconds duration) = 0;
    // As clock_synchronised(); a test's clock is synchronised unless it says not.
    virtual bool synchronised() { return true; }
};
clock& system_clock();

class network {
public:
    virtual ~network() = default;
    virtual connect_result connect(const std::string& host, std::uint16_t port, const keepalive& alive) = 0;
    virtual wait_status wait_readable(socket_handle socket, int milliseconds) = 0;
    virtual std::ptrdiff_t receive(socket_handle socket, std::span<std::uint8_t> buffer) = 0;
    virtual bool send_all(socket_handle socket, std::span<const std::uint8_t> bytes) = 0;
    virtual std::string last_error() = 0;
    virtual void close(socket_handle socket) = 0;
    virtual bool stop_requested() = 0;
};
network& system_network();

// ---- Files

using file_handle = std::intptr_t;
inline constexpr file_handle no_file = -1;

struct opened_file {
    file_handle file = no_file;
    bool already_there = false;  // create_new: something already has that name
    std::string reason;          // the system's words for a failure
};

// The size of an open file and its last byte ('\0' when empty).
struct file_end {
    std::uint64_t size = 0;
    char last = '\0';
};

// The last bytes of a file, all of it when it is smaller.
struct file_tail {
    std::string bytes;
    bool whole_file = false;  // bytes start at the file's beginning
    bool missing = false;     // no file has that name
    std::string reason;       // the system's words for a failure
};

struct lock_result {
    bool locked = false;
    std::string reason;
};

enum class replace_status { replaced, busy, failed };

struct replace_result {
    replace_status status = replace_status::failed;
    std::string reason;
};

enum class path_kind { missing, regular, other };

// Whether the last part of `path` is one that Windows keeps for a device (NUL, CON,
// PRN, AUX, COM1 to COM9, LPT1 to LPT9), in any case, with an extension or without:
// on Windows such a name opens the device whatever folder it is in.
bool windows_device_name(std::string_view path);

// Every file call of the program, as one interface, so that the outputs' waiting and
// recovery and the sources' failures can be driven by a test's stand-in.
class file_system {
public:
    virtual ~file_system() = default;

    // Creates `path` for writing only if nothing has that name yet: never through a
    // symbolic link or over another program's file.
    virtual opened_file create_new(const std::string& path) = 0;
    // Opens the regular file `path` for appending, creating it if need be; each write
    // lands at the end. Anything but a regular file (a FIFO, a device) is refused, so
    // that no write can block.
    virtual opened_file open_for_append(const std::string& path) = 0;
    // Opens `path` for reading; "-" is standard input. A FIFO without a writer does
    // not hold the open up: the first read waits for one.
    virtual opened_file open_for_reading(const std::string& path) = 0;
    // Bytes read (> 0), 0 at the end, < 0 on an error (its words go to `reason`) or
    // when a stop request ended the wait for bytes (then stop_requested(), and no
    // reason). A pipe, FIFO or terminal is waited for only as long as no stop comes.
    virtual std::ptrdiff_t read(file_handle file, std::span<std::uint8_t> buffer, std::string& reason) = 0;
    // The last `max_bytes` of the file at `path`.
    virtual bool read_tail(const std::string& path, std::size_t max_bytes, file_tail& tail) = 0;
    virtual bool read_end(file_handle file, file_end& end, std::string& reason) = 0;
    // Takes an exclusive lock on the whole open file without waiting; closing the file
    // lets it go. Appenders that all lock never interleave.
    virtual lock_result lock(file_handle file) = 0;
    // Each returns the system's words on failure, empty on success.
    virtual std::string write(file_handle file, std::string_view bytes) = 0;
    virtual std::string flush(file_handle file) = 0;  // data on the disk before the call returns
    virtual std::string truncate(file_handle file, std::uint64_t size) = 0;
    virtual std::string close(file_handle file) = 0;
    // Best effort: the caller already has a failure worth reporting, or nothing to lose.
    virtual void remove(const std::string& path) = 0;
    // Puts `source` in place of `target` in one step, so that a reader sees either the
    // old or the new file. `busy` when another program holds `target` open in a way
    // that refuses it for now (Windows): the same call may succeed later.
    virtual replace_result replace(const std::string& source, const std::string& target) = 0;
    // What `path` names now, following links; `other` for a folder, FIFO or device
    // (Windows' device names included, wherever they point).
    virtual path_kind kind_of(const std::string& path) = 0;
    // Whether `path` itself is a symbolic link (on Windows, any reparse point).
    virtual bool is_link(const std::string& path) = 0;
};

// The system's own files.
file_system& system_files();

// A file closed when its owner goes, through the file system that opened it; close()
// gives the system's words when the close itself fails.
class unique_file {
public:
    unique_file(file_system& files, file_handle file) : files_(&files), file_(file) {}
    ~unique_file() { static_cast<void>(close()); }
    unique_file(const unique_file&) = delete;
    unique_file& operator=(const unique_file&) = delete;

    [[nodiscard]] file_handle get() const { return file_; }
    // The handle is the caller's from now on.
    void release() { file_ = no_file; }
    std::string close() {
        if (file_ == no_file) return {};
        const file_handle file = file_;
        file_ = no_file;
        return files_->close(file);
    }

private:
    file_system* files_;
    file_handle file_;
};

// ---- Which file a name is, and files claimed for the process's life

// The file a name leads to: the same device and inode (POSIX), or the same volume
// and file index (Windows), is one file whatever names and links lead to it. A name
// with no file yet has only its full name to go by.
struct file_identity {
    bool exists = false;
    std::uint64_t device = 0;
    std::uint64_t index = 0;
    // Absolute, with "." and ".." resolved by name; folded to lower case where file
    // names ignore case (Windows).
    std::string full_name;
};
file_identity identify_file(const std::string& path);

enum class claim_status { held, taken, failed };

struct claim_result {
    claim_status status = claim_status::failed;
    std::string reason;  // the system's words for a failure
};

// Opens `path`, creating it if need be, and locks it exclusively without waiting,
// for the rest of the process's life: the file is never closed, and the system lets
// the lock go when the process ends however it ends. Once held, the file holds
// `content` and stays readable to others. `taken` when another process holds it.
claim_result claim_file(const std::string& path, std::string_view content);

// Lets go of every claim this process holds, each file removed while still held: at a
// clean stop, so that claims do not pile up in a folder. A process that opened a claim
// before its removal finds, once it holds it, that the name no longer leads to that
// file, and claims the name afresh (claim_file does), so no two ever hold one claim.
void release_claims();

// Whether another process holds a claim on `path` now; the claim is only looked at,
// never taken, so that a decoder starting meanwhile finds it free.
bool claimed(const std::string& path);

// The names in the working folder that begin with `prefix`.
std::vector<std::string> names_in_working_folder(std::string_view prefix);
// The same in `folder` ("" is the working folder).
std::vector<std::string> names_in_folder(const std::string& folder, std::string_view prefix);

}  // namespace platform
