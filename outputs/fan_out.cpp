/*
 * Builds the configured outputs and passes frames, station changes and retries to them in one
 * fixed order. station_ judges a frame first; only telemetry and described satellite frames go on.
 * Through refresh the outputs write their own condition into the shared station state, and
 * tell_station_changed then lets them show it, so refresh comes first wherever both are called. A
 * caller runs start, then take and retry, with next_try saying when retry is due, and finish last.
 */
#include "outputs/fan_out.hpp"

#include "core/frame.hpp"
#include "outputs/history.hpp"
#include "outputs/influx.hpp"
#include "outputs/metrics.hpp"
#include "outputs/mqtt.hpp"
#include "outputs/page.hpp"
#include "outputs/report.hpp"
#include "outputs/retry_schedule.hpp"
#include "outputs/service_notice.hpp"
#include "outputs/share.hpp"
#include "outputs/silence_notice.hpp"
#include "outputs/status.hpp"

#include <algorithm>
#include <tuple>
#include <string_view>
#include <vector>

namespace outputs {

namespace {

// Whether any output forwards frames through the journal.
bool any_forwards(const output_settings& settings) {
    return std::apply([](const auto&... options) { return ((options && forwards(*options)) || ...); },
                      settings.forwarders());
}

// A forwarding output's options, with the journal it shares and the satellites whose
// frames it may be handed.
template <class Options>
Options on_journal(Options options, const std::shared_ptr<journal>& shared, const output_settings& settings) {
    options.journal = shared;
    options.satellites = settings.satellites;
    return options;
}

}  // namespace

// The order of this vector is the order in which fan_out calls the outputs, so moving a push_back
// changes which of them meets a frame first.
std::vector<std::unique_ptr<output>> build_outputs(platform::file_system& files, const output_settings& settings,
                                                   const formats::health& station, platform::clock& clock) {
    std::vector<std::unique_ptr<output>> built;
    built.push_back(std::make_unique<report>(files, settings));
    // The history and the forwarding outputs stage each frame, then their journal
    // writes it once for all; before the page, as they hold what must not be lost.
    std::shared_ptr<journal> forwarded;
    // Stays null when nothing forwards: the histories then get a null journal, and no
    // journal_output is added.
    if (any_forwards(settings)) forwarded = std::make_shared<journal>(files, settings.journal);
    if (!settings.history.empty()) {
        built.push_back(std::make_unique<history_file>(files, settings, history_file::default_waiting_bound, forwarded));
    }
    // Each named satellite's history of its own, on the same journal.
    for (std::size_t i = 0; settings.satellites && i < settings.satellites->satellites().size(); ++i) {
        if (settings.satellites->satellites()[i].settings.history.empty()) continue;
        // The index is the satellite's place in the whole list, not a count of histories: with
        // histories for the first and third satellites only, it is 0 and 2.
        built.push_back(std::make_unique<history_file>(files, settings, history_file::satellite_index{i},
                                                       history_file::default_waiting_bound, forwarded));
    }
    std::apply(
        [&](const auto&... options) {
            const auto add = [&](const auto& asked) {
                if (asked) built.push_back(make_forwarding_output(files, on_journal(*asked, forwarded, settings)));
            };
            (add(options), ...);
        },
        settings.forwarders());
    // After every output that stages the frame: it appends the frame once for all.
    if (forwarded) built.push_back(std::make_unique<journal_output>(forwarded));
    if (settings.silence_hours) {
        // Held as a double until the cast, so 1.5 hours would come out as 5,400,000 milliseconds.
        const auto after = std::chrono::duration<double, std::ratio<3600>>(*settings.silence_hours);
        built.push_back(std::make_unique<silence_notice>(
            std::chrono::duration_cast<std::chrono::milliseconds>(after), station, clock));
    }
    if (!settings.status.empty()) built.push_back(std::make_unique<status_file>(files, settings, station, clock));
    if (!settings.metrics.empty()) built.push_back(std::make_unique<metrics_file>(files, settings, station));
    if (settings.service != nullptr) {
        built.push_back(std::make_unique<service_notice>(*settings.service, station, clock));
    }
    if (!settings.page.empty()) built.push_back(std::make_unique<page>(files, settings, station, clock));
    return built;
}

fan_out::fan_out(std::vector<std::unique_ptr<output>> outputs, bool live, platform::clock& clock)
    : station_(nullptr, false, live), outputs_(std::move(outputs)), clock_(clock) {}

// build_outputs is handed station_.state(), so station_ has to be initialised before outputs_,
// which the order of the members in the class decides. The fields set in the body come later
// still: an output's constructor cannot rely on them. A replay does not watch the clock, whatever
// the settings say.
fan_out::fan_out(platform::file_system& files, const output_settings& settings, platform::clock& clock)
    : station_(settings.channels, settings.verbose, !settings.replay, settings.satellites),
      outputs_(build_outputs(files, settings, station_.state(), clock)),
      clock_(clock),
      watch_clock_(settings.watch_clock && !settings.replay) {
    state().version = settings.version;
    state().started = clock.utc();
    state().process_id = platform::process_id();
    state().kind = settings.replay ? formats::source_kind::replay : formats::source_kind::agwpe;
    static_cast<void>(refresh());
}

// Replaces the kind the constructor chose. No output is told, so one that has already shown the
// old source keeps showing it until something else prompts it.
void fan_out::source(formats::source_kind kind, std::string address, std::vector<std::string> replay_files) {
    state().kind = kind;
    state().address = std::move(address);
    state().replay_files = std::move(replay_files);
}

void fan_out::engine(formats::engine_state state, std::string reason, steady::time_point now, core::lines& said) {
    auto& facts = station_.state();
    // A repeated report changes nothing, so the recorded time stays that of the first one with
    // this state and reason.
    if (state == facts.engine.state && reason == facts.engine.reason) return;
    facts.engine = {state, clock_.utc(), std::move(reason)};
    tell_station_changed(now, said);
}

void fan_out::tell_station_changed(steady::time_point now, core::lines& said) {
    for (const auto& out : outputs_) out->station_changed(now, said);
}

// Lets each output bring its part of the state up to date. The result is true only when silence
// began or ended, with no silence entry counting as not silent; other changes are left to the
// caller to notice. The waiting rows start from zero so that nothing is carried over from the last
// pass.
bool fan_out::refresh() {
    const bool was_silent = state().silence && state().silence->silent;
    state().history_rows_waiting = 0;
    for (const auto& out : outputs_) out->describe(state());
    return was_silent != (state().silence && state().silence->silent);
}

void fan_out::start(steady::time_point now, core::lines& said) {
    // If this check finds the clock changed, the outputs get station_changed before their own
    // start.
    if (watch_clock_) check_clock(now, said);
    for (const auto& out : outputs_) out->start(now, said);
}

void fan_out::check_clock(steady::time_point now, core::lines& said) {
    // Noted before the early return, so the next interval runs from this check even when nothing
    // changed.
    clock_checked_ = now;
    const bool synchronised = clock_.synchronised();
    if (synchronised == state().clock_synchronised) return;
    state().clock_synchronised = synchronised;
    // What the forwarders leave out while times cannot be trusted, and how many frames
    // the one that kept the most aside holds back.
    std::vector<std::string_view> left_out;
    std::uint64_t kept = 0;
    for (const auto& forwarder : state().forwarding) {
        left_out.push_back(forwarder.done);
        // The largest count, not the sum, since several forwarders can hold the same frame: 3 and
        // 5 give 5, where a sum could count frames twice.
        kept = std::max(kept, forwarder.kept_aside);
    }
    std::string not_sent;
    if (left_out.size() == 1) not_sent = "not " + std::string(left_out.front());
    // Three entries A, B and C give "neither A, B nor C"; two give "neither A nor B". A single one
    // was handled above.
    for (std::size_t i = 0; left_out.size() > 1 && i < left_out.size(); ++i) {
        not_sent += i == 0 ? "neither " : (i + 1 == left_out.size() ? " nor " : ", ");
        not_sent += left_out[i];
    }
    if (!synchronised) {
        std::string line = "The system clock is not synchronised: reception times may be wrong until it is";
        if (!not_sent.empty()) line += "; frames received meanwhile are kept in the history but " + not_sent;
        said.push_back(std::move(line));
    } else {
        std::string line = "The system clock is synchronised";
        if (kept > 0) {
            line += "; " + std::to_string(kept) +
                    (kept == 1 ? " frame received while it was not was" : " frames received while it was not were") +
                    " kept in the history, " + not_sent;
        }
        said.push_back(std::move(line));
    }
    tell_station_changed(now, said);
}

taken fan_out::take(const core::frame& received, steady::time_point now, core::lines& said) {
    if (watch_clock_) check_clock(now, said);
    const taken kind = station_.take(received, said);
    if (kind == taken::satellite) {
        const auto marked = station_.handed_on(received);
        // The described satellite and values are asked for without naming a frame, so they must be
        // read after station_.take and before the next one.
        const described_frame heard{marked, station_.described_satellite(), station_.described_values()};
        for (const auto& out : outputs_) out->take_described(heard, now, said);
        if (refresh()) tell_station_changed(now, said);
        return kind;
    }
    if (kind != taken::telemetry) return kind;
    const auto telemetry = station_.handed_on(received);
    for (const auto& out : outputs_) out->take(telemetry, now, said);
    if (refresh()) tell_station_changed(now, said);
    return kind;
}

std::optional<steady::time_point> fan_out::next_try() const {
    auto soonest = outputs_next_try();
    // Once synchronised, the clock asks for no more wake-ups: a later loss is noticed when the
    // next frame is taken.
    if (watch_clock_ && !station().clock_synchronised) {
        const auto check = clock_checked_ + clock_check_interval;
        if (!soonest || check < *soonest) soonest = check;
    }
    return soonest;
}

// Kept apart from next_try for finish: while an unsynchronised clock is watched, next_try always
// has a time, and the last tries would run for the whole grace with no output waiting.
std::optional<steady::time_point> fan_out::outputs_next_try() const {
    std::optional<steady::time_point> soonest;
    for (const auto& out : outputs_) {
        const auto due = out->next_try();
        if (due && (!soonest || *due < *soonest)) soonest = due;
    }
    return soonest;
}

void fan_out::retry(steady::time_point now, core::lines& said) {
    if (watch_clock_ && !state().clock_synchronised && now >= clock_checked_ + clock_check_interval) check_clock(now, said);
    for (const auto& out : outputs_) {
        if (const auto due = out->next_try(); due && *due <= now) out->retry(now, said);
    }
    // Kept from call to call: no allocation while what waits stays as it was.
    forwarding_before_ = state().forwarding;
    // Has to follow the copy above, as the outputs may rewrite the forwarding entries here; the
    // comparison below needs them as they were before.
    const bool silence_moved = refresh();
    // An answer from the server moves what waits: shown within a second, as a frame is.
    if (silence_moved || forwarding_before_ != state().forwarding) tell_station_changed(now, said);
}

void fan_out::finish(core::lines& said) {
    const auto started = clock_.now();
    // Set before the outputs finish, so that what they write last can already carry the stop time.
    state().stopped = clock_.utc();
    static_cast<void>(refresh());
    for (const auto& out : outputs_) out->finish(started, said);
    // Tried every tenth of a second whatever their schedule said: there is no later.
    for (auto now = clock_.now(); outputs_next_try() && now < started + last_try_grace; now = clock_.now()) {
        for (const auto& out : outputs_) {
            if (out->next_try()) out->retry(now, said);
        }
        if (outputs_next_try()) clock_.sleep(std::chrono::milliseconds(100));
    }
    // What the last tries changed (sharing's answers) is on the last page and status file.
    static_cast<void>(refresh());
    tell_station_changed(clock_.now(), said);
    // Only after the last station change has been told: what still waits is given up here, with no
    // further try.
    for (const auto& out : outputs_) out->abandon(said);
}

}  // namespace outputs
