#include "telemetry/report_file.hpp"

#include "platform/platform.hpp"

#include <array>

namespace telemetry {

namespace {

using std::chrono::milliseconds;

// A refused replacement is tried again soon, then every few hundred milliseconds.
constexpr std::array<milliseconds, 5> retry_delays{milliseconds(10), milliseconds(30), milliseconds(60),
                                                   milliseconds(120), milliseconds(250)};
constexpr milliseconds steady_retry_delay{300};
// A report that waits longer than this is worth a console line.
constexpr auto worth_a_line = std::chrono::seconds(2);
// Names tried for the temporary file before giving up on this folder.
constexpr unsigned name_attempts = 100;

milliseconds delay_after(unsigned tries) { return tries < retry_delays.size() ? retry_delays[tries] : steady_retry_delay; }

std::string whole_seconds(steady::duration waited) {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(waited).count());
}

}  // namespace

report_file::report_file(std::string path)
    : path_(std::move(path)), stem_(path_ + "." + std::to_string(platform::process_id())) {}

report_file::~report_file() {
    if (waiting_.empty()) return;
    if (platform::replace_file(waiting_, path_).status != platform::replace_status::replaced)
        platform::remove_file(waiting_);
}

std::optional<steady::time_point> report_file::next_try() const {
    if (waiting_.empty()) return std::nullopt;
    return next_try_;
}

// Writes `text` to a new file beside the report; its name goes to `name`. The reason
// on failure, with nothing left behind.
std::string report_file::create_temporary(std::string_view text, std::string& name) {
    // A file left by an earlier process of the same number is stepped around.
    platform::opened_file opened;
    for (unsigned attempt = 0; attempt < name_attempts; ++attempt) {
        name = stem_;
        if (attempt > 0) name.append("-").append(std::to_string(attempt));
        name += ".new";
        if (name == waiting_) continue;
        opened = platform::create_new_file(name);
        if (!opened.already_there) break;
    }
    if (opened.file == platform::no_file) return opened.reason;
    std::string reason = platform::write_file(opened.file, text);
    // On the disk before the rename: after a power cut the report is the old or the new, whole.
    if (reason.empty()) reason = platform::flush_to_disk(opened.file);
    if (std::string closed = platform::close_file(opened.file); reason.empty()) reason = std::move(closed);
    if (!reason.empty()) platform::remove_file(name);
    return reason;
}

std::string report_file::write(std::string_view text, steady::time_point now) {
    std::string name;
    if (std::string reason = create_temporary(text, name); !reason.empty())
        return "Cannot write " + name + ": " + reason;  // the old report, or the waiting one, stays
    if (waiting_.empty()) {
        waiting_since_ = now;
        tries_ = 0;
    } else {
        platform::remove_file(waiting_);  // a newer report takes its place
    }
    waiting_ = std::move(name);
    return put_in_place(now);
}

std::string report_file::retry(steady::time_point now) {
    if (waiting_.empty()) return {};
    ++tries_;
    return put_in_place(now);
}

std::string report_file::put_in_place(steady::time_point now) {
    const auto result = platform::replace_file(waiting_, path_);
    switch (result.status) {
    case platform::replace_status::replaced: {
        const bool said = said_waiting_;
        forget_waiting();
        if (!said) return {};
        return "Report " + path_ + " written after waiting " + whole_seconds(now - waiting_since_) + " seconds";
    }
    case platform::replace_status::busy:
        next_try_ = now + delay_after(tries_);
        if (said_waiting_ || now - waiting_since_ < worth_a_line) return {};
        said_waiting_ = true;
        return "Report " + path_ + " held by another program for " + whole_seconds(now - waiting_since_) +
               " seconds (" + result.reason + "); the newest report waits and is tried again";
    case platform::replace_status::failed: break;
    }
    platform::remove_file(waiting_);
    forget_waiting();
    return "Cannot write " + path_ + ": " + result.reason;
}

void report_file::forget_waiting() {
    waiting_.clear();
    said_waiting_ = false;
    tries_ = 0;
}

}  // namespace telemetry
