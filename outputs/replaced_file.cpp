#include "outputs/replaced_file.hpp"

#include "core/frame.hpp"

#include "platform/platform.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>

namespace outputs {

namespace {

// Names tried for the temporary file before giving up on this folder.
constexpr unsigned name_attempts = 100;

}  // namespace

replaced_file::replaced_file(platform::file_system& files, std::string path, std::string label)
    : files_(files), path_(std::move(path)), label_(std::move(label)), stem_(path_ + "." + std::to_string(platform::process_id())) {}

replaced_file::~replaced_file() {
    if (!waiting_.empty()) files_.remove(waiting_);
}

std::optional<steady::time_point> replaced_file::next_try() const {
    if (waiting_.empty()) return std::nullopt;
    return next_try_;
}

// Writes `text` to a new file beside the report; its name goes to `name`. The reason
// on failure, with nothing left behind.
std::string replaced_file::create_temporary(std::string_view text, std::string& name) {
    // Before this process's first file beside it, those that processes gone left go.
    if (!stale_removed_) remove_stale();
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

namespace {

// "tm.tmp.PID.new" or "tm.tmp.PID-N.new": the process id of the writer, else nothing.
std::optional<std::uint32_t> temporary_of(std::string_view name, std::string_view base) {
    if (!name.starts_with(base) || name.size() <= base.size() + 1 || name[base.size()] != '.' || !name.ends_with(".new"))
        return std::nullopt;
    name = name.substr(base.size() + 1, name.size() - base.size() - 1 - 4);
    const auto dash = name.find('-');
    const auto digits = [](std::string_view text) {
        return !text.empty() && text.size() <= 10 &&
               std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    const auto process = name.substr(0, dash);
    if (!digits(process) || (dash != std::string_view::npos && !digits(name.substr(dash + 1)))) return std::nullopt;
    const auto value = std::stoull(std::string(process));
    if (value > 0xFFFFFFFFULL) return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

}  // namespace

void replaced_file::remove_stale() {
    stale_removed_ = true;
    const auto slash = path_.find_last_of("/\\");
    const std::string folder = slash == std::string::npos ? std::string() : path_.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? path_ : path_.substr(slash + 1);
    for (const auto& name : platform::names_in_folder(folder, base + ".")) {
        const auto process = temporary_of(name, base);
        if (process && *process != platform::process_id() && !platform::process_running(*process))
            files_.remove(folder + name);
    }
}

std::string replaced_file::try_folder() {
    std::string name;
    std::string reason = create_temporary({}, name);
    if (reason.empty()) files_.remove(name);
    return reason;
}

bool replaced_file::write(std::string_view text, steady::time_point now, core::lines& said) {
    std::string name;
    if (std::string reason = create_temporary(text, name); !reason.empty()) {
        // The old file, or the waiting one, stays.
        failed("Cannot write " + label_ + " " + path_ + " (its new copy " + name + "): " + reason, now, said);
        return false;
    }
    if (waiting_.empty()) {
        waiting_since_ = now;
        tries_ = 0;
    } else {
        files_.remove(waiting_);  // a newer report takes its place
    }
    waiting_ = std::move(name);
    return put_in_place(now, said);
}

void replaced_file::retry(steady::time_point now, core::lines& said) {
    if (waiting_.empty()) return;
    ++tries_;
    static_cast<void>(put_in_place(now, said));
}

void replaced_file::abandon(core::lines& said) {
    if (waiting_.empty()) return;
    said.push_back(label_ + " " + path_ + " still held by another program at the stop; its newest version is lost");
    files_.remove(waiting_);
    forget_waiting();
}

bool replaced_file::put_in_place(steady::time_point now, core::lines& said) {
    const auto result = files_.replace(waiting_, path_);
    switch (result.status) {
    case platform::replace_status::replaced: {
        const bool was_said = said_waiting_;
        forget_waiting();
        if (was_said) {
            said.push_back(label_ + " " + path_ + " written after waiting " + whole_seconds(now - waiting_since_) +
                           " seconds");
        }
        if (failing_) {
            said.push_back(label_ + " " + path_ + " written again after " + whole_seconds(now - failing_since_) +
                           " seconds");
            failing_ = false;
            failure_said_.clear();
        }
        return true;
    }
    case platform::replace_status::busy:
        next_try_ = now + retry_delay(tries_);
        if (said_waiting_ || now - waiting_since_ < worth_a_line) return true;
        said_waiting_ = true;
        said.push_back(label_ + " " + path_ + " held by another program for " + whole_seconds(now - waiting_since_) +
                       " seconds (" + result.reason + "); the newest version waits and is tried again");
        return true;
    case platform::replace_status::failed: break;
    }
    files_.remove(waiting_);
    forget_waiting();
    failed("Cannot write " + label_ + " " + path_ + ": " + result.reason, now, said);
    return false;
}

// A file rewritten every second or every frame would repeat its failure as often: each
// cause is said once, and the end of the failure once.
void replaced_file::failed(std::string line, steady::time_point now, core::lines& said) {
    if (!failing_) {
        failing_ = true;
        failing_since_ = now;
    }
    if (line == failure_said_) return;
    failure_said_ = line;
    said.push_back(std::move(line));
}

void replaced_file::forget_waiting() {
    waiting_.clear();
    said_waiting_ = false;
    tries_ = 0;
}

}  // namespace outputs
