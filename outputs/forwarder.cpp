#include "outputs/forwarder.hpp"
#include "core/counted.hpp"

#include "formats/sids.hpp"
#include "outputs/durable_append.hpp"
#include "outputs/retry_schedule.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace outputs {

namespace {

using namespace std::chrono_literals;

// How often the frames' thread looks for the answer to the request in flight: soon
// (a server nearby answers within a millisecond or two), then every 20 ms.
constexpr auto first_answer_poll = 1ms;
constexpr auto longest_answer_poll = 20ms;

std::string plural(std::size_t count, const char* one, const char* many) { return core::counted(count, one, many); }

// What follows frames_text(count) in a line about frames tried again.
const char* tried_again(std::size_t count) { return count == 1 ? " and is tried again" : " and are tried again"; }

// The answer or the failure in a few words, for a console line.
std::string answer_text(const platform::http_answer& answer) {
    const auto with_reason = [&answer](std::string text) {
        if (!answer.reason.empty()) text += ": " + answer.reason;
        return text;
    };
    switch (answer.failure) {
    case platform::http_failure::none: return with_reason("HTTP " + std::to_string(answer.status));
    case platform::http_failure::resolve: return with_reason("name not resolved");
    case platform::http_failure::connect: return with_reason("no connection");
    case platform::http_failure::tls: return with_reason("TLS failure");
    case platform::http_failure::timeout: return with_reason("no answer in time");
    case platform::http_failure::cancelled: return "cancelled";
    case platform::http_failure::other: break;
    }
    return answer.reason.empty() ? std::string("failed") : answer.reason;
}

}  // namespace

forward_answer http_forward_answer(const platform::http_answer& answer) {
    return {classify(answer), answer_text(answer), answer.status, answer.retry_after};
}

// The request is made where it is sent: a batch of thousands of points, a named
// satellite's frames read again with their descriptions, is work the frames' thread
// need not wait for.
forward_send http_target::batch(std::span<const formats::journal_lines::record> frames) const {
    return [this, frames = std::vector(frames.begin(), frames.end())](const std::atomic<bool>& cancel) {
        return http_forward_answer(post_(request(frames), cancel));
    };
}

// The URL as the console shows it: a password in it is the operator's secret.
std::string shown_url(const std::string& url) {
    const auto scheme = url.find("://");
    const auto start = scheme == std::string::npos ? 0 : scheme + 3;
    const auto authority_end = url.find_first_of("/?#", start);
    const auto at = url.rfind('@', authority_end == std::string::npos ? url.size() : authority_end);
    if (at == std::string::npos || at < start) return url;
    const auto colon = url.find(':', start);
    if (colon == std::string::npos || colon > at) return url;
    return url.substr(0, colon + 1) + "****" + url.substr(at);
}

forwarder::forwarder(platform::file_system& files, forwarder_options options, std::unique_ptr<forward_target> target)
    : files_(files),
      options_(std::move(options)),
      target_(std::move(target)),
      clock_(options_.clock != nullptr ? *options_.clock : platform::system_clock()),
      journal_(options_.shared_journal ? options_.shared_journal
                                       : std::make_shared<journal>(files, options_.own_journal, "Outbox")),
      own_journal_(!options_.shared_journal),
      refused_path_(options_.refused),
      url_(shown_url(options_.url)),
      schedule_(options_.pacing),
      jitter_(static_cast<std::minstd_rand::result_type>(clock_.now().time_since_epoch().count())) {}

forwarder::~forwarder() {
    if (!thread_.joinable()) return;
    {
        const std::lock_guard lock(mutex_);
        quit_ = true;
    }
    cancel_ = true;
    wake_.notify_all();
    thread_.join();
}

std::string forwarder::frames_text(std::size_t count) const {
    return plural(count, "frame", "frames") + (count == 1 ? " waits" : " wait") + " in " + journal_->path();
}

void forwarder::start(steady::time_point now, core::lines& said) {
    const auto& words = options_.words;
    if (!options_.active) {
        if (!options_.inactive_line.empty()) said.push_back(options_.inactive_line);
        return;
    }
    if (options_.dry_run) {
        said.push_back(words.name + " dry run: each request for " + url_ + " is shown here and none is sent");
        return;
    }
    auto found = journal_->join(options_.name, own_journal_ ? std::string() : options_.older_outbox, now, said,
                                options_.distinct_times);
    for (const auto* frame : found) {
        pending_bytes_ += frame->hex.size();
        pending_.push_back(frame);
    }
    // A backlog from before past this output's own bound: the oldest go now, not with
    // the next frames.
    while ((pending_.size() > options_.max_frames || pending_bytes_ > options_.max_bytes) && drop_oldest(now, said)) {
    }
    if (!pending_.empty())
        said.push_back(words.name + ": " + frames_text(pending_.size()) + " from before to go to " + url_);
    next_send_ = now;
    pump(now, said, own_journal_);
}

void forwarder::take(const core::frame& telemetry, steady::time_point now, core::lines& said) {
    if (!options_.active || stopped_) return;
    // A wrong time in SatNOGS DB is worse than a frame missing there: the history has it.
    if (telemetry.time_untrusted) {
        ++kept_aside_;
        return;
    }
    if (!telemetry.received) {
        if (!untimed_said_) said.push_back("Frames without a reception time are not " + options_.words.done);
        untimed_said_ = true;
        return;
    }
    formats::journal_lines::record frame{0, *telemetry.received, {}};
    formats::append_upper_hex(frame.hex, telemetry.ax25);
    if (options_.dry_run) {
        target_->show_request(frame, said);
        return;
    }
    if (journal_->unwritten_bytes() + frame.hex.size() > options_.max_bytes) {
        if (lost_in_memory_++ == 0) {
            said.push_back(journal_->what() + " " + journal_->path() + ": the frames waiting to be written fill " +
                           std::to_string(options_.max_bytes >> 20U) +
                           " MiB of memory; newer frames are not " + options_.words.done +
                           " until it can be written");
        }
        return;
    }
    const auto* kept = journal_->stage(options_.name, frame);
    if (own_journal_) journal_->commit(now);
    pending_bytes_ += kept->hex.size();
    pending_.push_back(kept);
    while ((pending_.size() > options_.max_frames || pending_bytes_ > options_.max_bytes) && drop_oldest(now, said)) {
    }
    // A shared journal writes the frame after every output staged it.
    pump(now, said, own_journal_);
}

// A named satellite's frame goes as QX7T's does: its bytes in the journal, told apart
// again by the target when they are sent.
void forwarder::take_described(const described_frame& heard, steady::time_point now, core::lines& said) {
    if (options_.described == described_frames::none) return;
    if (options_.described == described_frames::readable && !heard.values.error.empty()) return;
    take(heard.frame, now, said);
}

// Makes room for a new frame: the oldest that is not in flight goes.
bool forwarder::drop_oldest(steady::time_point now, core::lines& said) {
    const std::size_t index = in_flight_;
    if (index >= pending_.size() - 1) return false;  // the newest always stays
    const auto sequence = pending_[index]->sequence;
    pending_bytes_ -= pending_[index]->hex.size();
    pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(index));
    // Last: the mark may be the end of the journal's copy.
    journal_->mark(options_.name, formats::journal_lines::mark::dropped, sequence, now);
    if (dropped_++ == 0) {
        // The frames are in the journal, whatever outbox this output kept before.
        said.push_back(journal_->what() + " " + journal_->path() + " is full for " + options_.words.name + " (" +
                       std::to_string(options_.max_frames) + " frames or " + std::to_string(options_.max_bytes >> 20U) +
                       " MiB waiting): the oldest frames are dropped to make room");
    }
    return true;
}

std::optional<steady::time_point> forwarder::next_try() const {
    if (!options_.active || options_.dry_run) return std::nullopt;
    std::optional<steady::time_point> due;
    const auto sooner = [&due](steady::time_point at) { due = due ? std::min(*due, at) : at; };
    if (in_flight_ > 0) sooner(poll_at_);
    if (own_journal_) {
        if (const auto write = journal_->next_try()) sooner(*write);
    }
    if (may_send()) sooner(next_send_);
    return due;
}

void forwarder::retry(steady::time_point now, core::lines& said) {
    if (options_.active && !options_.dry_run) pump(now, said, true);
}

void forwarder::pump(steady::time_point now, core::lines& said, bool write) {
    if (in_flight_ > 0) {
        std::optional<forward_answer> got;
        {
            const std::lock_guard lock(mutex_);
            got.swap(answer_);
        }
        if (got) {
            answered(*got, now, said);
        } else {
            poll_delay_ = std::min<steady::duration>(poll_delay_ * 2, longest_answer_poll);
            poll_at_ = now + poll_delay_;
        }
    }
    if (write) journal_->write_due(now, said);
    if (may_send() && now >= next_send_) send_front(now);
}

// A frame goes only once it is on the disk, and the next only once the marks of the
// last are: a SIGKILL then sends at most the ones in flight twice.
bool forwarder::may_send() const {
    return !stopped_ && in_flight_ == 0 && journal_->marks_durable() && durable() > 0;
}

// The frames at the front whose lines are on the disk. They wait in the journal's
// order, so those are the ones before the first that is not: found by halving, as a
// server that takes four frames a second may leave tens of thousands waiting.
std::size_t forwarder::durable() const {
    const auto first_not = std::partition_point(
        pending_.begin(), pending_.end(), [this](const auto* frame) { return journal_->durable(frame->sequence); });
    return static_cast<std::size_t>(first_not - pending_.begin());
}

void forwarder::send_front(steady::time_point now) {
    const auto count = std::min(durable(), std::max<std::size_t>(target_->batch_size(), 1));
    std::vector<formats::journal_lines::record> batch;
    batch.reserve(count);
    for (std::size_t i = 0; i < count; ++i) batch.push_back(*pending_[i]);
    auto send = target_->batch(batch);
    in_flight_ = count;
    poll_delay_ = first_answer_poll;
    if (!options_.own_thread) {
        answer_ = send(cancel_);
        poll_at_ = now;
        return;
    }
    if (!thread_.joinable()) thread_ = std::thread([this] { sender(); });
    {
        const std::lock_guard lock(mutex_);
        job_ = std::move(send);
    }
    wake_.notify_one();
    poll_at_ = now + poll_delay_;
}

void forwarder::sender() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return quit_ || static_cast<bool>(job_); });
        if (quit_) return;
        const auto send = std::exchange(job_, {});
        lock.unlock();
        auto answer = send(cancel_);
        lock.lock();
        answer_ = std::move(answer);
    }
}

void forwarder::describe(formats::health& station) const {
    if (!options_.active || options_.shown.name.empty()) return;
    auto& entry = station.forwarder_entry(options_.shown.name);
    static_cast<formats::forwarder_names&>(entry) = options_.shown;
    entry.waiting = pending_.size();
    entry.last_accepted = last_accepted_;
    entry.last_refused = last_refused_;
    entry.refusal = last_refusal_;
    entry.kept_aside = kept_aside_;
}

void forwarder::answered(const forward_answer& answer, steady::time_point now, core::lines& said) {
    const auto count = std::exchange(in_flight_, 0);
    const auto kind = answer.kind;
    if (kind == answer_class::cancelled) return;
    const auto& name = options_.words.name;
    std::uniform_real_distribution<double> spread(0.0, 1.0);
    next_send_ = schedule_.after(kind, now, spread(jitter_), answer.retry_after);
    const auto& url = url_;
    switch (kind) {
    case answer_class::accepted:
        last_accepted_ = clock_.utc();
        for (std::size_t i = 0; i < count; ++i) mark(formats::journal_lines::mark::sent, now);
        if (failing_ || recovering_) sent_since_failing_ += count;
        if (failing_) {
            failing_ = false;
            recovering_ = true;
        }
        break;
    case answer_class::refused: {
        if (!keep_refused(count, answer)) {
            // Nothing is lost: the frames wait in the journal until their refusal can be kept.
            if (refusals_said_.insert(refused_path_).second) {
                said.push_back(
                    name +
                    (count == 1 ? ": a refused frame cannot be kept in " : ": refused frames cannot be kept in ") +
                    refused_path_ + (count == 1 ? "; it waits in " : "; they wait in ") + journal_->path() +
                    (count == 1 ? " and is tried again" : " and are tried again"));
            }
            next_send_ = now + options_.pacing.first_backoff;
            break;
        }
        if (refusals_said_.insert(answer.text).second) {
            said.push_back(name + ": " + url + " refused " +
                           (count == 1 ? std::string("a frame") : plural(count, "frame", "frames")) + " (" +
                           answer.text + (count == 1 ? "); it is kept in " : "); they are kept in ") + refused_path_ +
                           " and the others go on");
        }
        last_refused_ = clock_.utc();
        last_refusal_ = answer.text;
        for (std::size_t i = 0; i < count; ++i) mark(formats::journal_lines::mark::refused, now);
        break;
    }
    case answer_class::misconfigured:
        if (misconfigured_said_.insert(answer.code).second) {
            said.push_back(name + ": " + url + " answers " + answer.text + ": the URL or the settings are wrong; " +
                           frames_text(pending_.size()) + tried_again(pending_.size()) + " every few minutes");
        }
        if (!failing_ && !recovering_) failing_since_ = now;
        failing_ = true;
        break;
    case answer_class::transient:
        if (!failing_ && !recovering_) {
            failing_since_ = now;
            said.push_back(options_.words.with + url + " fails (" + answer.text + "); " + frames_text(pending_.size()) +
                           tried_again(pending_.size()) + " later");
        }
        failing_ = true;
        break;
    case answer_class::cancelled: break;
    }
    if (recovering_ && !failing_ && pending_.empty()) {
        std::string line = options_.words.with + url + " works again: " + plural(sent_since_failing_, "frame", "frames") +
                           " sent that waited up to " + whole_seconds(now - failing_since_) + " seconds";
        if (dropped_ > 0)
            line += "; " + plural(dropped_, "frame was", "frames were") + " dropped from the full " + journal_->path();
        said.push_back(std::move(line));
        recovering_ = false;
        sent_since_failing_ = 0;
        dropped_ = 0;
    }
}

void forwarder::mark(formats::journal_lines::mark kind, steady::time_point now) {
    const auto sequence = pending_.front()->sequence;
    pending_bytes_ -= pending_.front()->hex.size();
    pending_.pop_front();
    // Last: the mark may be the end of the journal's copy.
    journal_->mark(options_.name, kind, sequence, now);
}

// The refused frames beside the outbox, one line each: time|hex|the server's words.
bool forwarder::keep_refused(std::size_t count, const forward_answer& answer) {
    const auto line_end = platform::line_end();
    std::string line;
    for (std::size_t i = 0; i < count; ++i) {
        const auto& frame = *pending_[i];
        line += formats::timestamp_text(frame.received) + "|" + frame.hex + "|" + answer.text;
        line += line_end;
    }
    return durable_append(files_, refused_path_, line, line_end).empty();
}

void forwarder::finish(steady::time_point now, core::lines& said) {
    if (!options_.active || options_.dry_run) return;
    const auto& name = options_.words.name;
    // A replay that ran to its end shares what it read before the program ends; a stop
    // leaves that to the next start.
    if (options_.replay && !pending_.empty() && !platform::stop_requested()) {
        said.push_back(name + ": " + frames_text(pending_.size()) + (pending_.size() == 1 ? " and goes to " : " and go to ") +
                       url_ + " now (a stop leaves " + (pending_.size() == 1 ? "it" : "them") + " for the next start)");
        for (auto at = now; !pending_.empty() && !failing_ && !platform::stop_requested(); at = clock_.now()) {
            pump(at, said, true);
            if (const auto due = next_try()) {
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(*due - clock_.now()).count();
                clock_.sleep(std::chrono::milliseconds(std::clamp<long long>(left, 0, 1000)));
            } else {
                break;
            }
        }
    }
    stopped_ = true;
    if (thread_.joinable()) {
        {
            const std::lock_guard lock(mutex_);
            quit_ = true;
        }
        cancel_ = true;
        wake_.notify_all();
        thread_.join();
    }
    // The frame in flight stays waiting: sent again at the next start.
    in_flight_ = 0;
    if (own_journal_) journal_->finish(now, said);
    // Only frames on the disk wait for the next start; the journal says what is lost.
    if (const auto kept = durable(); kept > 0) said.push_back(name + ": " + frames_text(kept) + " for the next start");
}

std::unique_ptr<forwarder> make_forwarder(platform::file_system& files, const forwarding_options& common,
                                          forwarder_options own, std::unique_ptr<forward_target> target) {
    own.shared_journal = common.journal;
    // The operator's file for this output: with a shared journal only the outbox it
    // kept before, read once; else the journal of its own.
    if (common.journal) {
        own.older_outbox = common.outbox;
    } else {
        own.own_journal = common.outbox;
    }
    own.refused = common.outbox + ".refused";
    own.replay = common.replay;
    own.pacing = common.pacing;
    own.max_frames = common.max_frames;
    own.max_bytes = common.max_bytes;
    own.clock = common.sender.clock;
    own.own_thread = common.sender.own_thread;
    return std::make_unique<forwarder>(files, std::move(own), std::move(target));
}

void forwarder::abandon(core::lines& said) {
    if (own_journal_) journal_->abandon(said);
    if (lost_in_memory_ > 0) {
        said.push_back(options_.words.name + ": " + plural(lost_in_memory_, "frame was", "frames were") + " not " +
                       options_.words.done + " for want of room in memory");
    }
}

}  // namespace outputs
