/*
 * Gathers frames in a window and turns them into a page that is written no more often than the
 * interval allows, a seed or flush excepted. Adding a frame only marks the page as behind;
 * catch_up, retry or flush later formats it. The finished text goes to a report_file, whose own
 * retry time next_try weighs against the page's.
 */
#include "telemetry/page_file.hpp"

#include "telemetry/history_seed.hpp"
#include "telemetry/page.hpp"

namespace telemetry {

namespace {

constexpr std::string_view page_title = "QX7T telemetry";

}  // namespace

page_file::page_file(platform::file_system& files, std::string path) : file_(files, std::move(path)) {}

void page_file::seed(const std::string& history, steady::time_point now, std::vector<std::string>& said) {
    if (std::string line = seed_from_history(history, window_); !line.empty()) said.push_back(std::move(line));
    if (window_.empty()) return;
    behind_ = true;
    write(now, said);
}

void page_file::add(received_time received, block data) {
    window_.add(received, data);
    behind_ = true;
}

void page_file::catch_up(steady::time_point now, std::vector<std::string>& said) {
    if (behind_ && (!written_at_ || now >= *written_at_ + least_interval)) write(now, said);
}

std::optional<steady::time_point> page_file::next_try() const {
    std::optional<steady::time_point> next = file_.next_try();
    if (behind_) {
        // The clock's epoch stands for due at once when no page was written yet.
        const auto due = written_at_ ? *written_at_ + least_interval : steady::time_point{};
        if (!next || due < *next) next = due;
    }
    return next;
}

void page_file::retry(steady::time_point now, std::vector<std::string>& said) {
    // A due page goes first, so the retry below handles the newest one.
    catch_up(now, said);
    if (file_.waiting()) say(file_.retry(now), said);
}

void page_file::flush(steady::time_point now, std::vector<std::string>& said) {
    if (behind_) write(now, said);
}

void page_file::write(steady::time_point now, std::vector<std::string>& said) {
    format_page(window_, page_title, text_);
    behind_ = false;
    written_at_ = now;
    say(file_.write(text_, now), said);
}

void page_file::say(std::string line, std::vector<std::string>& said) {
    if (line.empty()) {
        // Quiet while a page still waits is not success, so the last line is kept and not said
        // twice.
        if (!file_.waiting()) last_said_.clear();
        return;
    }
    if (line == last_said_) return;
    last_said_ = line;
    said.push_back(std::move(line));
}

}  // namespace telemetry
