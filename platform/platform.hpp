#pragma once
// Everything that differs between POSIX and Windows lives behind this header.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace platform {

// The text line end of this platform's files.
std::string_view line_end();

// ---- The process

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

// Waits up to `milliseconds` (at once when 0 or less), or less if a stop is asked for.
void pause_milliseconds(int milliseconds);
void pause_seconds(int seconds);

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

struct connect_result {
    connect_status status = connect_status::failed;
    socket_handle socket = no_socket;
    std::string address;  // the IPv4 address tried, dotted decimal
    std::string reason;   // the system's words for a failure
};

// Creates an IPv4 TCP socket, resolves `host` to its first IPv4 address and connects
// to it, in that order, waiting as long as the system's own connect does (less when
// a stop is asked for); the status names the first step that failed.
connect_result connect_ipv4(const std::string& host, std::uint16_t port, const keepalive& alive);

enum class wait_status { ready, timed_out, stopped };

// Waits until `socket` has data or its end or an error to report, for at most
// `milliseconds` (forever when negative).
wait_status wait_readable(socket_handle socket, int milliseconds);

// Bytes received (> 0), 0 at the end of the stream, < 0 on an error.
std::ptrdiff_t receive(socket_handle socket, std::span<std::uint8_t> buffer);

bool send_all(socket_handle socket, std::span<const std::uint8_t> bytes);

void close_socket(socket_handle socket);

// The system's words for the last failed socket call.
std::string last_socket_error();

// ---- Files

using file_handle = std::intptr_t;
inline constexpr file_handle no_file = -1;

struct opened_file {
    file_handle file = no_file;
    bool already_there = false;  // create_new_file: something already has that name
    std::string reason;          // the system's words for a failure
};

// Creates `path` for writing only if nothing has that name yet: never through a
// symbolic link or over another program's file.
opened_file create_new_file(const std::string& path);

// Opens `path` for appending, creating it if need be; each write lands at the end.
opened_file open_for_append(const std::string& path);

// The size of an open file and its last byte ('\0' when empty).
struct file_end {
    std::uint64_t size = 0;
    char last = '\0';
};
bool read_file_end(file_handle file, file_end& end, std::string& reason);

// The last `max_bytes` of the file at `path`, all of it when it is smaller.
struct file_tail {
    std::string bytes;
    bool whole_file = false;  // bytes start at the file's beginning
    bool missing = false;     // no file has that name
    std::string reason;       // the system's words for a failure
};
bool read_file_tail(const std::string& path, std::size_t max_bytes, file_tail& tail);

// Each returns the system's words on failure, empty on success.
std::string write_file(file_handle file, std::string_view bytes);
std::string flush_to_disk(file_handle file);  // data on the disk before the call returns
std::string close_file(file_handle file);

// Best effort: the caller already has a failure worth reporting, or nothing to lose.
void remove_file(const std::string& path);

enum class replace_status { replaced, busy, failed };

struct replace_result {
    replace_status status = replace_status::failed;
    std::string reason;
};

// Puts `source` in place of `target` in one step, so that a reader sees either the
// old or the new file. `busy` when another program holds `target` open in a way that
// refuses it for now (Windows): the same call may succeed later.
replace_result replace_file(const std::string& source, const std::string& target);

}  // namespace platform
