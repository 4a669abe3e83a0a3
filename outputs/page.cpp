#include "outputs/page.hpp"

#include "core/frame.hpp"
#include "core/report.hpp"

#include "formats/history_csv.hpp"
#include "formats/page.hpp"

namespace outputs {

namespace {

constexpr std::string_view page_title = "QX7T telemetry";

}  // namespace

std::string seed_from_history(const std::string& path, formats::frame_window& window) {
    platform::file_tail tail;
    if (!platform::read_file_tail(path, formats::history_tail_bytes, tail)) {
        if (tail.missing) return {};
        return "Cannot read " + path + " for the page's plots: " + tail.reason;
    }
    formats::add_history_rows(tail.bytes, tail.whole_file, window);
    return {};
}

page::page(platform::file_system& files, const output_settings& settings)
    : file_(files, settings.page, "Status page"),
      history_(settings.replay ? std::string() : settings.history),
      replay_(settings.replay) {}

void page::start(steady::time_point now, core::lines& said) {
    if (history_.empty()) return;
    if (std::string line = seed_from_history(history_, window_); !line.empty()) said.push_back(std::move(line));
    if (window_.empty()) return;
    behind_ = true;
    write(now, said);
}

void page::take(const core::frame& telemetry, steady::time_point now, core::lines& said) {
    // Frames of unknown time have no place on the time axis.
    if (!telemetry.received) return;
    window_.add(*telemetry.received, telemetry.ax25.subspan<core::block_offset, core::block_size>());
    behind_ = true;
    if (!replay_) catch_up(now, said);
}

void page::catch_up(steady::time_point now, core::lines& said) {
    if (behind_ && (!written_at_ || now >= *written_at_ + least_interval)) write(now, said);
}

std::optional<steady::time_point> page::next_try() const {
    if (replay_) return std::nullopt;  // written once, at the end
    std::optional<steady::time_point> next = file_.next_try();
    if (behind_) {
        const auto due = written_at_ ? *written_at_ + least_interval : steady::time_point{};
        if (!next || due < *next) next = due;
    }
    return next;
}

void page::retry(steady::time_point now, core::lines& said) {
    catch_up(now, said);
    if (file_.waiting()) {
        core::lines lines;
        file_.retry(now, lines);
        say(lines, said);
    }
}

void page::finish(steady::time_point now, core::lines& said) {
    if (behind_) write(now, said);
}

void page::write(steady::time_point now, core::lines& said) {
    formats::format_page(window_, page_title, text_);
    behind_ = false;
    written_at_ = now;
    core::lines lines;
    file_.write(text_, now, lines);
    say(lines, said);
}

// The page is rewritten every second: a failure is said once for each cause.
void page::say(core::lines& lines, core::lines& said) {
    if (lines.empty()) {
        if (!file_.waiting()) last_said_.clear();
        return;
    }
    for (auto& line : lines) {
        if (line == last_said_) continue;
        last_said_ = line;
        said.push_back(std::move(line));
    }
}

}  // namespace outputs
