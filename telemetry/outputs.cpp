#include "telemetry/outputs.hpp"

#include "telemetry/report.hpp"

#include <algorithm>

namespace telemetry {

namespace {

void say_if(std::string line, console_lines& said) {
    if (!line.empty()) said.push_back(std::move(line));
}

std::optional<steady::time_point> sooner(std::optional<steady::time_point> a, std::optional<steady::time_point> b) {
    if (!a) return b;
    if (!b) return a;
    return std::min(*a, *b);
}

}  // namespace

outputs::outputs(platform::file_system& files, const output_settings& settings)
    : settings_(settings), report_(files, settings.report) {
    if (!settings.history.empty()) history_.emplace(files, settings.history);
    if (!settings.page.empty()) page_.emplace(files, settings.page);
    if (settings.share) share_.emplace(files, *settings.share);
}

void outputs::start(steady::time_point now, console_lines& said) {
    if (history_) say_if(history_->check(now), said);
    // A replay brings its own frames; a station restarted keeps its plots.
    if (page_ && history_ && !settings_.replay) page_->seed(settings_.history, now, said);
    if (share_) share_->start(now, said);
}

void outputs::take(const frame& decoded, steady::time_point now, console_lines& said) {
    if (decoded.ax25.size() < min_frame_size) return;
    const auto data = decoded.ax25.subspan<block_offset, block_size>();
    if (settings_.replay) {
        // Only the newest frame's report is ever written: the others need no text.
        std::copy(data.begin(), data.end(), newest_block_.begin());
        report_pending_ = true;
    } else {
        format_report(data, platform::line_end(), report_text_);
        say_if(report_.write(report_text_, now), said);
    }
    if (history_) {
        format_history_row(decoded.ax25, decoded.received, platform::line_end(), row_);
        if (settings_.replay) {
            history_->queue(row_, now, said);
        } else {
            history_->append(row_, now, said);
        }
    }
    // The outbox is written before the page: it holds what must not be lost.
    if (share_) share_->take({decoded.ax25, decoded.received}, now, said);
    // Last: the page never holds the report or the history up. Frames of unknown
    // time have no place on its time axis.
    if (page_ && decoded.received) {
        page_->add(*decoded.received, data);
        if (!settings_.replay) page_->catch_up(now, said);
    }
}

std::optional<steady::time_point> outputs::next_try() const {
    return sooner(sooner(sooner(report_.next_try(), history_ ? history_->next_try() : std::nullopt),
                         page_ && !settings_.replay ? page_->next_try() : std::nullopt),
                  share_ ? share_->next_try() : std::nullopt);
}

void outputs::retry(steady::time_point now, console_lines& said) {
    if (const auto due = report_.next_try(); due && *due <= now) say_if(report_.retry(now), said);
    if (history_) {
        if (const auto due = history_->next_try(); due && *due <= now) history_->retry(now, said);
    }
    if (page_ && !settings_.replay) {
        if (const auto due = page_->next_try(); due && *due <= now) page_->retry(now, said);
    }
    if (share_) {
        if (const auto due = share_->next_try(); due && *due <= now) share_->retry(now, said);
    }
}

void outputs::finish(console_lines& said) {
    const auto started = steady::now();
    if (report_pending_) {
        report_pending_ = false;
        format_report(block(newest_block_), platform::line_end(), report_text_);
        say_if(report_.write(report_text_, started), said);
    }
    if (history_) history_->retry(started, said);  // rows still queued by a replay
    if (page_) page_->flush(started, said);
    if (share_) share_->finish(started, said);
    // Tried every tenth of a second whatever their schedule said: there is no later.
    for (auto now = started; next_try() && now < started + last_try_grace; now = steady::now()) {
        if (report_.waiting()) say_if(report_.retry(now), said);
        if (history_) history_->retry(now, said);
        if (share_) share_->retry(now, said);
        if (next_try()) platform::sleep_milliseconds(100);
    }
    if (report_.waiting())
        said.push_back("Report " + report_.path() + " still held by another program at the stop; the newest report is lost");
    if (history_) history_->say_lost(said);
    if (share_) share_->abandon(said);
}

}  // namespace telemetry
