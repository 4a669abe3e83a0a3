#include "telemetry/report_file.hpp"

#include "platform/platform.hpp"


namespace telemetry {

namespace {

// Names tried for the temporary file before giving up on this folder.
constexpr unsigned name_attempts = 100;

}  // namespace

report_file::report_file(platform::file_system& files, std::string path)
    : files_(files), path_(std::move(path)), stem_(path_ + "." + std::to_string(platform::process_id())) {}

report_file::~report_file() {
    if (!waiting_.empty()) files_.remove(waiting_);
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
        opened = files_.create_new(name);
        if (!opened.already_there) break;
    }
    if (opened.file == platform::no_file) return opened.reason;
    platform::unique_file file(files_, opened.file);
    std::string reason = files_.write(file.get(), text);
    // On the disk before the rename: after a power cut the report is the old or the new, whole.
    if (reason.empty()) reason = files_.flush(file.get());
    if (std::string closed = file.close(); reason.empty()) reason = std::move(closed);
    if (!reason.empty()) files_.remove(name);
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
        files_.remove(waiting_);  // a newer report takes its place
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
    const auto result = files_.replace(waiting_, path_);
    switch (result.status) {
    case platform::replace_status::replaced: {
        const bool said = said_waiting_;
        forget_waiting();
        if (!said) return {};
        return "Report " + path_ + " written after waiting " + whole_seconds(now - waiting_since_) + " seconds";
    }
    case platform::replace_status::busy:
        next_try_ = now + retry_delay(tries_);
        if (said_waiting_ || now - waiting_since_ < worth_a_line) return {};
        said_waiting_ = true;
        return "Report " + path_ + " held by another program for " + whole_seconds(now - waiting_since_) +
               " seconds (" + result.reason + "); the newest report waits and is tried again";
    case platform::replace_status::failed: break;
    }
    files_.remove(waiting_);
    forget_waiting();
    return "Cannot write " + path_ + ": " + result.reason;
}

void report_file::forget_waiting() {
    waiting_.clear();
    said_waiting_ = false;
    tries_ = 0;
}

}  // namespace telemetry
