/*
 * Writes one file on a schedule and decides when it is tried again. A write has the derived class
 * compose the text, hands it to file_ and counts the losses in a row. next_try gives the earlier
 * of the schedule's time and the waiting text's, and retry then serves the schedule first.
 */
#include "outputs/scheduled_file.hpp"

#include "outputs/retry_schedule.hpp"

#include <algorithm>

namespace outputs {

// file_ is declared before label_, so it copies the label before label_ takes it by move.
scheduled_file::scheduled_file(platform::file_system& files, std::string path, std::string label)
    : file_(files, std::move(path), label), label_(std::move(label)) {}

std::optional<steady::time_point> scheduled_file::next_try() const {
    const auto waiting = file_.next_try();
    const auto at = due();
    if (!waiting || !at) return waiting ? waiting : at;
    return std::min(*waiting, *at);
}

void scheduled_file::retry(steady::time_point now, core::lines& said) {
    if (const auto at = due(); at && now >= *at) {
        static_cast<void>(write(now, said));
    } else if (const auto waiting = file_.next_try(); waiting && *waiting <= now) {
        file_.retry(now, said);
    }
}

bool scheduled_file::write(steady::time_point now, core::lines& said) {
    compose(text_);
    const bool landed = file_.write(text_, now, said);
    written_at_ = now;
    losses_ = landed ? 0 : losses_ + 1;
    return landed;
}

void scheduled_file::write_last(steady::time_point now, core::lines& said) {
    finished_ = true;
    static_cast<void>(write(now, said));
}

bool scheduled_file::check_folder(std::string_view again, core::lines& said) {
    const std::string reason = file_.try_folder();
    if (reason.empty()) return true;
    said.push_back(label_ + " " + file_.path() + " cannot be written (" + reason + "); it is tried again " +
                   std::string(again));
    return false;
}

std::optional<steady::time_point> scheduled_file::lost_retry() const {
    if (!lost() || !written_at_) return std::nullopt;
    // The first loss waits 10 ms, the second 30 ms, the sixth and later 300 ms; lost() above keeps
    // the subtraction from wrapping.
    return *written_at_ + retry_delay(losses_ - 1);
}

}  // namespace outputs
