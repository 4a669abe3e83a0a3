#include "sources/collector.hpp"

#include "formats/history_csv.hpp"
#include "formats/mqtt.hpp"
#include "formats/sids.hpp"
#include "outputs/durable_append.hpp"
#include "outputs/history.hpp"

#include <algorithm>
#include <atomic>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <thread>
#include <utility>
#include <vector>

namespace sources {

namespace {

using namespace std::chrono_literals;
using core::steady;

// How long one turn of the network loop runs: a stop and a frame due are seen
// within it.
constexpr auto turn = 200ms;
// A connection the broker closes sooner than this after it was made, twice in a row, is
// one that another client of the same id takes: a broker restarts less often.
constexpr auto quick_close = 30s;
// A journal or stations file larger than this is read back only in part.
constexpr std::size_t tail_bytes = std::size_t{16} << 20U;

std::string hex8(std::uint32_t value) {
    constexpr std::string_view digits = "0123456789abcdef";
    std::string text(8, '0');
    for (std::size_t i = 8; i-- > 0; value >>= 4U) text[i] = digits[value & 0xFU];
    return text;
}

// Each whole line of `tail` but a first that may be cut; a last one without its line
// end was being written when the process ended.
template <typename each>
void whole_lines(const platform::file_tail& tail, each&& line) {
    std::string_view rest = tail.bytes;
    if (!tail.whole_file) {
        const auto first = rest.find('\n');
        rest = first == std::string_view::npos ? std::string_view() : rest.substr(first + 1);
    }
    for (auto end = rest.find('\n'); end != std::string_view::npos; end = rest.find('\n')) {
        std::string_view text = rest.substr(0, end);
        if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
        line(text);
        rest.remove_prefix(end + 1);
    }
}

// A station's copy as the stations file keys it: its name and the frame's hex.
std::string copy_key(std::string_view station, std::string_view hex) {
    std::string key(station);
    key += '\n';
    key += hex;
    return key;
}

// The station and the frame of a stations row, or nothing for the heading or a
// damaged row.
std::optional<std::string> key_of_row(std::string_view row) {
    const auto first = row.find(',');
    const auto last = row.rfind(',');
    if (first == std::string_view::npos || last <= first) return std::nullopt;
    const auto before_first = row.rfind(',', last - 1);
    if (before_first == std::string_view::npos || before_first <= first) return std::nullopt;
    const auto before_time = row.rfind(',', before_first - 1);
    if (before_time == std::string_view::npos || before_time <= first) return std::nullopt;
    std::string_view station = row.substr(first + 1, before_time - first - 1);
    std::string name;
    if (station.size() >= 2 && station.front() == '"' && station.back() == '"') {
        station = station.substr(1, station.size() - 2);
        for (std::size_t i = 0; i < station.size(); ++i) {
            name += station[i];
            if (station[i] == '"' && i + 1 < station.size() && station[i + 1] == '"') ++i;
        }
    } else {
        name = station;
    }
    std::string hex(row.substr(last + 1));
    std::transform(hex.begin(), hex.end(), hex.begin(),
                   [](char c) { return c >= 'A' && c <= 'F' ? char(c - 'A' + 'a') : c; });
    return copy_key(name, hex);
}

std::string hex_of(const std::vector<std::uint8_t>& frame) {
    std::string hex;
    formats::append_hex(frame, hex);
    return hex;
}

// The stations' counts and states as one more output: what it holds goes into the
// station's state whenever the fan-out asks the outputs for theirs, and a change asks
// for that at once.
class team final : public outputs::output {
public:
    void start(steady::time_point, core::lines&) override {}
    void take(const core::frame&, steady::time_point, core::lines&) override {}
    [[nodiscard]] std::optional<steady::time_point> next_try() const override {
        return changed_ ? std::optional(steady::time_point{}) : std::nullopt;
    }
    void retry(steady::time_point, core::lines&) override { changed_ = false; }
    void finish(steady::time_point, core::lines&) override { changed_ = false; }
    void abandon(core::lines&) override {}
    void describe(formats::health& station) const override { station.stations = tally_.stations(platform::utc_now()); }

    formats::station_tally& tally() { return tally_; }
    void changed() { changed_ = true; }

private:
    formats::station_tally tally_;
    bool changed_ = false;
};

// The first `levels` levels of `topic`: a station's prefix in PREFIX/frame or
// PREFIX/NAME/frame, whose filter has that many.
std::string_view first_levels(std::string_view topic, std::size_t levels) {
    std::size_t end = 0;
    std::size_t from = 0;
    for (std::size_t level = 0; level < levels; ++level) {
        end = topic.find('/', from);
        if (end == std::string_view::npos) return topic;
        from = end + 1;
    }
    return topic.substr(0, end);
}

std::size_t levels_of(std::string_view filter) {
    return static_cast<std::size_t>(std::count(filter.begin(), filter.end(), '/')) + 1;
}

// The time and the frame of a history's row, QX7T's or a described satellite's: its
// first cell and its last, whatever lies between.
bool time_and_frame(std::string_view line, core::received_time& time, std::vector<std::uint8_t>& frame) {
    const auto first = line.find(',');
    const auto last = line.rfind(',');
    if (first == std::string_view::npos) return false;
    const auto read = formats::read_iso_time(line.substr(0, first));
    if (!read || formats::read_hex(line.substr(last + 1), frame) != formats::hex_fault::none) return false;
    time = *read;
    return true;
}

// `PREFIX` of PREFIX/frame or PREFIX/status, or nothing for another topic.
std::optional<std::string_view> prefix_of(std::string_view topic, std::string_view last) {
    if (topic.size() <= last.size() + 1 || !topic.ends_with(last) || topic[topic.size() - last.size() - 1] != '/')
        return std::nullopt;
    return topic.substr(0, topic.size() - last.size() - 1);
}

// The broker as this system's MQTT client reaches it.
class system_broker final : public collector_broker {
public:
    explicit system_broker(platform::mqtt_settings settings) : client_(std::move(settings)) {}
    [[nodiscard]] bool connected() const override { return client_.connected(); }
    platform::mqtt_result connect(const std::atomic<bool>& cancel) override { return client_.connect(cancel); }
    platform::mqtt_result subscribe(const std::string& filter, const std::atomic<bool>& cancel) override {
        return client_.subscribe(filter, cancel);
    }
    void on_message(std::function<void(const platform::mqtt_message&)> handle) override {
        client_.on_message(std::move(handle));
    }
    platform::mqtt_result receive(std::chrono::milliseconds time, const std::atomic<bool>& cancel) override {
        return client_.receive(time, cancel);
    }
    void disconnect() override { client_.disconnect(); }

private:
    platform::mqtt_client client_;
};

class collector {
public:
    collector(platform::file_system& files, const collector_settings& settings, outputs::fan_out& out,
              core::line_out& console, const collector_seams& seams)
        : files_(files),
          settings_(settings),
          out_(out),
          console_(console),
          merge_(settings.window, settings.hold),
          clock_(seams.clock != nullptr ? *seams.clock : platform::system_clock()),
          stop_(seams.stop),
          own_client_(seams.broker != nullptr ? nullptr
                                              : std::make_unique<system_broker>(with_session(settings.broker))),
          client_(seams.broker != nullptr ? *seams.broker : *own_client_),
          schedule_(settings.pacing) {
        if (!settings_.stations.empty())
            stations_.emplace(files_, settings_.stations, formats::stations_header(platform::line_end()));
        auto watched = std::make_unique<team>();
        team_ = watched.get();
        out_.add(std::move(watched));
    }

    collector_counts run() {
        std::jthread watcher;
        if (!stop_) {
            watcher = std::jthread([this](const std::stop_token& token) {
                while (!token.stop_requested() && !platform::stop_requested()) std::this_thread::sleep_for(50ms);
                cancel_ = true;
            });
        }
        out_.start(clock_.now(), said_);
        if (stations_) stations_->start(clock_.now(), said_);
        say_lines();
        read_back();
        open_journal();
        client_.on_message([this](const platform::mqtt_message& message) { arrived(message); });
        out_.engine(formats::engine_state::connecting, {}, clock_.now(), said_);
        say_lines();
        steady::time_point next_attempt = clock_.now();
        while (!cancel_) {
            if (stop_ && stop_()) {
                cancel_ = true;
                break;
            }
            if (!client_.connected() && clock_.now() >= next_attempt) {
                if (!connect()) {
                    std::uniform_real_distribution<double> spread(0.0, 1.0);
                    next_attempt = schedule_.after(failure_kind_, clock_.now(), spread(random_));
                }
            }
            if (client_.connected()) {
                const auto result = client_.receive(turn_length(), cancel_);
                flush_journal();
                if (result.failure != platform::mqtt_failure::none &&
                    result.failure != platform::mqtt_failure::cancelled) {
                    lost(result.reason);
                    next_attempt = clock_.now() + settings_.pacing.first_backoff / 5;
                }
            } else {
                clock_.sleep(std::chrono::ceil<std::chrono::milliseconds>(
                    std::min<steady::duration>(turn, std::max<steady::duration>(next_attempt - clock_.now(), 0ms))));
            }
            hand_on(merge_.due(clock_.now()));
            if (const auto due = out_.next_try(); due && *due <= clock_.now()) out_.retry(clock_.now(), said_);
            if (stations_ && stations_->next_try() && *stations_->next_try() <= clock_.now())
                stations_->retry(clock_.now(), said_);
            say_lines();
        }
        // What the merge still holds is handed on now, its copies all in.
        hand_on(merge_.all());
        if (stations_) {
            stations_->finish(clock_.now(), said_);
            stations_->abandon(said_);
        }
        flush_journal();
        client_.disconnect();
        say_lines();
        if (watcher.joinable()) watcher.request_stop();
        return counts_;
    }

private:
    static platform::mqtt_settings with_session(platform::mqtt_settings broker) {
        broker.persistent = true;
        return broker;
    }

    [[nodiscard]] std::chrono::milliseconds turn_length() const {
        auto length = std::chrono::duration_cast<std::chrono::milliseconds>(turn);
        if (const auto due = merge_.next_due()) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*due - clock_.now());
            length = std::clamp(left, 1ms, length);
        }
        return length;
    }

    void say_lines() { console_.say_all(said_); }

    bool connect() {
        auto made = client_.connect(cancel_);
        if (made.failure == platform::mqtt_failure::none) {
            made = client_.subscribe(settings_.filter + "/frame", cancel_);
        }
        if (made.failure == platform::mqtt_failure::none && settings_.satellites) {
            made = client_.subscribe(settings_.filter + "/+/frame", cancel_);
        }
        if (made.failure == platform::mqtt_failure::none) {
            made = client_.subscribe(settings_.filter + "/status", cancel_);
        }
        if (made.failure == platform::mqtt_failure::cancelled) return false;
        if (made.failure != platform::mqtt_failure::none) {
            failure_kind_ = made.failure == platform::mqtt_failure::refused ? outputs::answer_class::misconfigured
                                                                            : outputs::answer_class::transient;
            if (!failing_) {
                said_.push_back("Collecting from " + settings_.shown_url + " fails (" + made.reason +
                                "); tried again, less often the longer it lasts");
            }
            failing_ = true;
            out_.engine(formats::engine_state::unreachable, made.reason, clock_.now(), said_);
            say_lines();
            return false;
        }
        schedule_.after(outputs::answer_class::accepted, clock_.now(), 0);
        said_.push_back((failing_ || ever_connected_ ? "Collecting again from " : "Collecting from ") +
                        settings_.shown_url + ", topics " + settings_.filter + "/frame" +
                        (settings_.satellites ? ", " + settings_.filter + "/+/frame" : std::string()) +
                        " and /status, session " + settings_.broker.client_id);
        failing_ = false;
        ever_connected_ = true;
        connected_at_ = clock_.now();
        out_.engine(formats::engine_state::connected, {}, clock_.now(), said_);
        say_lines();
        return true;
    }

    void lost(const std::string& reason) {
        // A broker gives a session to the newest client of its id and closes the other:
        // two collectors with one id each take it from the other, and split the frames.
        const bool closed = reason == platform::closed_by_broker;
        if (closed && clock_.now() - connected_at_ < quick_close) {
            ++quick_closes_;
        } else {
            quick_closes_ = 0;
        }
        said_.push_back("Collecting from " + settings_.shown_url + ": connection lost (" + reason +
                        (closed ? ": it restarted, or another client took session " + settings_.broker.client_id : "") +
                        "); connecting again");
        if (quick_closes_ >= 2 && !takeover_said_) {
            takeover_said_ = true;
            said_.push_back("Another client keeps taking session " + settings_.broker.client_id + " at " +
                            settings_.shown_url +
                            ": two collectors with one --mqtt-client-id split the frames between them; give each "
                            "its own, or leave it out: the default differs between machines and folders");
        }
        out_.engine(formats::engine_state::unreachable, reason, clock_.now(), said_);
        say_lines();
    }

    // The frames of the history's tail are not written again; the stations
    // file's copies neither; and the journal's copies go back into the merge, those
    // it held when the process ended among them.
    void read_back() {
        platform::file_tail tail;
        if (!settings_.history.empty()) {
            if (files_.read_tail(settings_.history, formats::history_tail_bytes, tail)) {
                whole_lines(tail, [&](std::string_view line) {
                    formats::history_row row;
                    if (formats::parse_history_row(line, row) != formats::row_fault::none || !row.received) return;
                    merge_.remember(row.frame, *row.received);
                });
            } else if (!tail.missing) {
                said_.push_back("Cannot read " + settings_.history +
                                " to tell the frames already kept: " + tail.reason);
            }
        }
        // Each satellite's history likewise: its frames were handed on once already.
        for (const auto& history : settings_.satellite_histories) {
            tail = {};
            if (files_.read_tail(history, formats::history_tail_bytes, tail)) {
                core::received_time time;
                std::vector<std::uint8_t> frame;
                whole_lines(tail, [&](std::string_view line) {
                    if (time_and_frame(line, time, frame)) merge_.remember(frame, time);
                });
            } else if (!tail.missing) {
                said_.push_back("Cannot read " + history + " to tell the frames already kept: " + tail.reason);
            }
        }
        if (stations_) {
            tail = {};
            if (files_.read_tail(settings_.stations, tail_bytes, tail)) {
                const auto now = clock_.utc();
                formats::station_row row;
                whole_lines(tail, [&](std::string_view line) {
                    if (auto key = key_of_row(line)) recorded_.insert(std::move(*key));
                    if (formats::read_station_row(line, row)) team_->tally().read_back(row, now);
                });
                team_->tally().read_back_done(now);
                team_->changed();
            }
        }
        // Which station publishes under which prefix, so that the states the broker kept
        // find their stations before these publish again.
        tail = {};
        if (!settings_.topics.empty() && files_.read_tail(settings_.topics, tail_bytes, tail)) {
            whole_lines(tail, [&](std::string_view line) {
                const auto tab = line.find('\t');
                if (tab != std::string_view::npos && tab > 0 && tab + 1 < line.size())
                    team_->tally().tie(line.substr(tab + 1), line.substr(0, tab));
            });
        }
        tail = {};
        if (files_.read_tail(settings_.journal, tail_bytes, tail)) {
            std::uint64_t again = 0;
            whole_lines(tail, [&](std::string_view line) {
                core::received_time arrived;
                struct formats::frame_message message;
                if (!formats::read_journal_line(line, arrived, message)) return;
                if (recorded_.contains(copy_key(message.station, hex_of(message.frame)))) return;
                offer(message, arrived);
                ++again;
            });
            if (again > 0) {
                said_.push_back("Collector journal " + settings_.journal + ": " + std::to_string(again) +
                                (again == 1 ? " copy" : " copies") + " taken before the restart merged again");
            }
            // Lines kept already are forgotten with the others, once the merge holds none.
            journal_lines_ = tail.bytes.empty() ? 0 : again + 1;
        }
        recorded_.clear();
        say_lines();
    }

    void open_journal() {
        const auto opened = files_.open_for_append(settings_.journal);
        if (opened.file == platform::no_file) {
            said_.push_back("Collector journal " + settings_.journal + " cannot be written (" + opened.reason +
                            "): frames taken from the broker are lost if the collector ends before they are kept");
            return;
        }
        journal_.emplace(files_, opened.file);
        // A copy torn by a power cut was never whole: it goes, as the copies a power cut
        // loses before the journal's flush do.
        static_cast<void>(outputs::cut_torn_line(files_, settings_.journal, journal_->get()));
    }

    // Inside the client's message callback; the broker hears that the copy was taken
    // only after it returns. The copy goes to the journal here, before anything else:
    // what write() took is in the system's cache, which outlives the process, so a
    // SIGKILL at any instant leaves each copy in the journal or still with the broker
    // (a line the kill cut short is no copy, and its PUBACK never went). A power cut
    // loses what was written since the journal's last flush, once every turn of the
    // loop: some 200 ms of copies at most, which the broker holds no more.
    void arrived(const platform::mqtt_message& message) {
        const auto now = clock_.utc();
        if (const auto prefix = prefix_of(message.topic, "status")) {
            if (team_->tally().status(*prefix, message.payload, message.retain, now)) {
                team_->changed();
            } else if (bad_said_.insert(message.topic).second) {
                said_.push_back("Skipped a message on " + message.topic +
                                ": neither online nor offline (said once for this topic)");
            }
            return;
        }
        struct formats::frame_message copy_read;
        if (auto why = formats::read_frame_message(message.payload, now, copy_read); !why.empty()) {
            ++counts_.bad;
            if (bad_said_.insert(message.topic).second)
                said_.push_back("Skipped a message on " + message.topic + ": " + why + " (said once for this topic)");
            return;
        }
        line_.clear();
        formats::append_journal_line(now, copy_read, line_);
        if (journal_) {
            if (auto failed = files_.write(journal_->get(), line_); !failed.empty() && !journal_failed_) {
                journal_failed_ = true;
                said_.push_back("Collector journal " + settings_.journal + " cannot be written (" + failed + ")");
            }
            ++journal_lines_;
            journal_dirty_ = true;
        }
        ++counts_.copies;
        if (prefix_of(message.topic, "frame")) {
            // A described satellite's frame comes on PREFIX/NAME/frame: the station's
            // prefix is the filter's levels.
            const auto prefix = first_levels(message.topic, levels_of(settings_.filter));
            if (team_->tally().copy_arrived(prefix, copy_read.station, now)) keep_tie(prefix, copy_read.station);
            team_->changed();
        }
        offer(copy_read, now);
    }

    // STATION<TAB>PREFIX, the last line of a prefix holding: a station's name holds no tab.
    void keep_tie(std::string_view prefix, std::string_view station) {
        if (settings_.topics.empty() || prefix.find_first_of("\r\n") != std::string_view::npos) return;
        const auto opened = files_.open_for_append(settings_.topics);
        // Not kept: after a restart the station's state shows under its prefix until it publishes.
        if (opened.file == platform::no_file) return;
        const platform::unique_file file(files_, opened.file);
        std::string line(station);
        line += '\t';
        line += prefix;
        line += '\n';
        static_cast<void>(files_.write(file.get(), line));
    }

    void offer(const struct formats::frame_message& sent, core::received_time arrived) {
        // A station's time too far ahead of this clock is not taken: its copy is merged,
        // and its frame dated, by when it arrived here.
        std::optional<struct formats::frame_message> undated;
        if (sent.time && *sent.time > arrived + core::furthest_ahead) {
            if (ahead_said_.insert(sent.station).second) {
                said_.push_back("Station " + sent.station + " dated a frame " + formats::timestamp_text(*sent.time) +
                                ", more than a minute ahead of this machine's clock: its frames keep the time they "
                                "arrived here (said once for this station)");
            }
            undated = sent;
            undated->time.reset();
        }
        const auto& message = undated ? *undated : sent;
        const auto offered = merge_.offer(message, arrived, clock_.now());
        if (offered == formats::frame_merge::offered::held) return;
        ++counts_.repeats;
        if (offered == formats::frame_merge::offered::again) return;  // counted once already
        const auto time = message.time.value_or(arrived);
        if (merge_.holds(message.frame, time)) return;  // credited when the frame is handed on
        // A late copy of a frame handed on already: its own row, never a new frame.
        const formats::copy_heard copy{message.station, message.time, false};
        const auto kept_at = merge_.kept_at(message.frame, time);
        team_->tally().late_copy(copy, kept_at, clock_.utc());
        team_->changed();
        station_row(kept_at, copy, message.frame);
    }

    void station_row(std::optional<core::received_time> time, const formats::copy_heard& copy,
                     const std::vector<std::uint8_t>& frame) {
        if (!stations_) return;
        row_.clear();
        formats::append_station_row(time, copy, frame, platform::line_end(), row_);
        // Written at the end of the pass, with the others; the journal keeps its copies
        // until they land.
        stations_->queue(row_, clock_.now(), said_);
    }

    void hand_on(std::vector<formats::merged_frame> merged) {
        for (auto& frame : merged) {
            // No station knew the time: it was heard about now, give or take the hold.
            const auto time = frame.earliest ? frame.earliest : std::optional(clock_.utc());
            team_->tally().handed_on(frame, clock_.utc());
            team_->changed();
            out_.take({frame.frame, time}, clock_.now(), said_);
            for (const auto& copy : frame.copies) station_row(frame.earliest, copy, frame.frame);
            ++counts_.frames;
        }
        // The pass's rows, late copies' among them, in one write and one flush.
        if (stations_) stations_->write_queued(clock_.now(), said_);
        forget_journal();
    }

    void flush_journal() {
        if (!journal_ || !journal_dirty_) return;
        static_cast<void>(files_.flush(journal_->get()));
        journal_dirty_ = false;
    }

    // Once every copy taken is kept in the history and the stations file, the journal
    // holds nothing a restart would need. A burst that never lets the merge empty
    // would grow it without end: past its bound it is replaced by the copies held.
    void forget_journal() {
        if (!journal_ || journal_lines_ == 0) return;
        if (merge_.held() != 0 && journal_lines_ < settings_.journal_lines) return;
        if (out_.station().history_rows_waiting != 0 || (stations_ && stations_->rows_waiting() != 0)) return;
        if (merge_.held() != 0) {
            compact_journal();
            return;
        }
        if (!files_.truncate(journal_->get(), 0).empty()) return;
        journal_lines_ = 0;
        journal_dirty_ = true;
    }

    // Written aside, flushed, then put in the journal's place: a power cut at any
    // point leaves the old journal or the new one, whole.
    void compact_journal() {
        const std::string aside = settings_.journal + ".new";
        files_.remove(aside);
        const auto opened = files_.create_new(aside);
        if (opened.file == platform::no_file) return;
        line_.clear();
        merge_.append_held(line_);
        {
            const platform::unique_file file(files_, opened.file);
            if (!files_.write(file.get(), line_).empty() || !files_.flush(file.get()).empty()) {
                files_.remove(aside);
                return;
            }
        }
        // Copies written to the old journal since its last flush are in the held ones.
        // Closed first: Windows replaces no file that is open.
        journal_.reset();
        const bool replaced = files_.replace(aside, settings_.journal).status == platform::replace_status::replaced;
        if (!replaced) files_.remove(aside);
        open_journal();
        if (!replaced) return;
        journal_lines_ = merge_.held_copies();
        journal_dirty_ = false;
    }

    platform::file_system& files_;
    const collector_settings& settings_;
    outputs::fan_out& out_;
    core::line_out& console_;
    formats::frame_merge merge_;
    platform::clock& clock_;
    std::function<bool()> stop_;
    std::unique_ptr<collector_broker> own_client_;
    collector_broker& client_;
    outputs::forward_schedule schedule_;
    outputs::answer_class failure_kind_ = outputs::answer_class::transient;
    std::optional<outputs::history_file> stations_;
    team* team_ = nullptr;  // the fan-out's, which outlives the collector
    std::optional<platform::unique_file> journal_;
    std::atomic<bool> cancel_{false};
    std::minstd_rand random_{std::random_device{}()};
    core::lines said_;
    collector_counts counts_;
    std::set<std::string> bad_said_;
    std::set<std::string> ahead_said_;  // stations whose time was too far ahead
    std::set<std::string> recorded_;
    std::string line_;
    std::string row_;
    std::uint64_t journal_lines_ = 0;
    bool journal_dirty_ = false;
    bool journal_failed_ = false;
    bool failing_ = false;
    bool ever_connected_ = false;
    steady::time_point connected_at_{};
    std::uint32_t quick_closes_ = 0;  // connections in a row the broker closed soon after they were made
    bool takeover_said_ = false;
};

}  // namespace

std::string default_client_id(const std::string& host, const std::string& machine, const std::string& folder) {
    // FNV-1a: the same folder gives the same session at every start, on every system.
    std::uint32_t hash = 2166136261U;
    for (const char c : folder) {
        hash ^= static_cast<std::uint8_t>(c);
        hash *= 16777619U;
    }
    std::string id = "qx7t-collector-";
    for (const char c : host) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
        id += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : plain ? c : '-';
    }
    if (!machine.empty()) {
        id += '-';
        id += formats::short_hash(machine);
    }
    id += '-';
    id += hex8(hash);
    return id;
}

collector_counts collect(platform::file_system& files, const collector_settings& settings, outputs::fan_out& out,
                         core::line_out& console, const collector_seams& seams) {
    return collector(files, settings, out, console, seams).run();
}

}  // namespace sources
