#pragma once
// A team's stations as one: the frame messages stations publish, read back, and the
// merge that keeps each frame once, however many stations heard it and in whatever
// order their copies arrive.
//
//     {"id": 17, "time": "2026-12-15T06:00:00.123Z", "station": "n0call", "frame": "A4A6…", "values": {…}}

#include "core/frame.hpp"
#include "formats/status_json.hpp"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace formats {

struct frame_message {
    std::uint64_t id = 0;                     // the station's own number for the frame: 0 when it gave none
    std::optional<core::received_time> time;  // null: the station did not know it
    std::string station;
    std::vector<std::uint8_t> frame;
};

// The longest frame a message may carry: the longest any source takes.
inline constexpr std::size_t longest_message_frame = 65535;
// How far past the collector's clock a station's time may be before it is refused:
// a station's clock that is wrong by more is not one to merge by.
inline constexpr auto furthest_future = std::chrono::hours(24);

// Reads one message into `out`: empty on success, else why it is not a frame message,
// in words for the console ("not JSON", "no frame", "the frame is not hex", …).
std::string read_frame_message(std::string_view payload, core::received_time now, frame_message& out);

// One station's copy of a frame.
struct copy_heard {
    std::string station;
    std::optional<core::received_time> time;
    bool first = false;  // the copy whose time the merged frame carries
};

// A frame as the team heard it: its bytes, the earliest time any station gives, and
// every copy.
struct merged_frame {
    std::vector<std::uint8_t> frame;
    std::optional<core::received_time> earliest;
    std::vector<copy_heard> copies;
};

// Copies of the same bytes within `window` of the first are one frame. A new frame is
// held for `hold` after its first copy arrives, so that copies from stations that
// heard it earlier but published later still give it their time; copies that come
// after that are repeats, credited to their station but not a new frame. The newest
// `remembered` frames are kept to tell repeats by, whatever their times: stations
// catching up after an outage hand over hours of frames, each station's in turn.
class frame_merge {
public:
    frame_merge(std::chrono::milliseconds window, core::steady::duration hold, std::size_t remembered = 100000);

    // `again`: the station's own copy sent once more (MQTT's at-least-once delivery
    // after a lost connection), by its number: no new copy, credited to no one.
    enum class offered : std::uint8_t { held, repeat, again };
    // A station's copy, arriving at `now`. A copy without a time is merged by the time
    // it arrived, `arrived`.
    offered offer(const frame_message& message, core::received_time arrived, core::steady::time_point now);

    // The held frames whose hold has passed, in the order their first copies came.
    std::vector<merged_frame> due(core::steady::time_point now);
    // Every held frame, at a stop.
    std::vector<merged_frame> all();
    [[nodiscard]] std::optional<core::steady::time_point> next_due() const;

    // A frame already kept (read back at a restart): copies within the window are repeats.
    void remember(const std::vector<std::uint8_t>& frame, core::received_time time);

    // Whether a frame of these bytes whose window takes `time` is being held now; and,
    // for one already handed on, the time its window runs from. The same bytes heard
    // more than a window apart are frames of their own, each with its window.
    [[nodiscard]] bool holds(const std::vector<std::uint8_t>& frame, core::received_time time) const;
    [[nodiscard]] std::optional<core::received_time> kept_at(const std::vector<std::uint8_t>& frame,
                                                             core::received_time time) const;

    // The copies held now as journal lines, each with the time its frame's window runs
    // from for its arrival: what a journal must still hold for a restart.
    void append_held(std::string& out) const;

    [[nodiscard]] std::size_t remembered() const { return kept_.size(); }
    [[nodiscard]] std::size_t held() const { return held_.size(); }
    [[nodiscard]] std::size_t held_copies() const;

private:
    struct held_frame {
        merged_frame merged;
        core::received_time merge_time;  // what the window is measured from
        core::steady::time_point due;
    };
    void forget_oldest();
    // Whether the station sent this copy before; remembers it if not.
    bool sent_before(const frame_message& message);
    void keep(const std::vector<std::uint8_t>& frame, core::received_time time);
    [[nodiscard]] std::chrono::milliseconds distance(core::received_time a, core::received_time b) const;
    // The held frame of `key` nearest `time` within the window, or held_index_'s end.
    [[nodiscard]] std::multimap<std::string, std::uint64_t>::const_iterator held_near(const std::string& key,
                                                                                      core::received_time time) const;
    [[nodiscard]] std::optional<core::received_time> kept_near(const std::string& key, core::received_time time) const;

    std::chrono::milliseconds window_;
    core::steady::duration hold_;
    std::size_t most_kept_;
    std::deque<held_frame> held_;
    std::uint64_t held_base_ = 0;  // the number of held_'s front
    // Keys are the frames' bytes as text: GCC 12 warns falsely on comparing byte vectors.
    // One entry for each frame: the same bytes may be held, or kept, more than once.
    std::multimap<std::string, std::uint64_t> held_index_;
    // Frames handed on, by their bytes, with the time the window runs from; and the
    // same in the order they were kept, to forget the first kept first.
    std::multimap<std::string, core::received_time> kept_;
    std::deque<std::pair<core::received_time, std::string>> kept_order_;
    // The copies taken, as a 64-bit digest of station, number, time and bytes, and
    // the same in the order taken, to forget the oldest first.
    std::unordered_set<std::uint64_t> copies_taken_;
    std::deque<std::uint64_t> copies_order_;
};

// The stations file: one row for every station's copy of every frame,
//     frame_time,station,station_time,first,frame
std::string stations_header(std::string_view line_end);
void append_station_row(std::optional<core::received_time> frame_time, const copy_heard& copy,
                        const std::vector<std::uint8_t>& frame, std::string_view line_end, std::string& out);

// A row of the stations file read back; false for the heading or a damaged row.
struct station_row {
    std::string_view frame_time;  // as written: empty when no station knew it
    std::string station;
    std::optional<core::received_time> station_time;
    bool first = false;
    std::string_view frame;  // the hex
};
bool read_station_row(std::string_view line, station_row& out);

// Each station's part in what the team heard, and what its PREFIX/status says:
// bounded whatever the number of frames, a count an hour for the last day.
class station_tally {
public:
    // A frame handed on with every copy the merge took: each station that sent one
    // heard it, and one alone heard it only. A copy counts by its own time, else the
    // frame's, else `now`.
    void handed_on(const merged_frame& frame, core::received_time now);
    // A copy that came after its frame was handed on: one frame more for its station,
    // taken back from no other's frames heard only.
    void late_copy(const copy_heard& copy, std::optional<core::received_time> frame_time, core::received_time now);
    // The stations file's rows, oldest first, at start: a first copy or one of a frame
    // no station knew the time of begins a frame, the rows after it of the same frame
    // are its other copies, and a row on its own of no first copy is a late one.
    void read_back(const station_row& row, core::received_time now);
    void read_back_done(core::received_time now);

    // A frame message from `station` on PREFIX/frame: ties the prefix to the name;
    // true when that tie is new.
    bool copy_arrived(std::string_view prefix, std::string_view station, core::received_time now);
    // A tie kept from an earlier run, before any frame of this one.
    void tie(std::string_view prefix, std::string_view station);
    // A PREFIX/status message. One the broker kept (`retained`) says the state, not
    // when it was sent; an offline is the broker's last will: neither is hearing from
    // the station. False for a payload that is neither online nor offline.
    bool status(std::string_view prefix, std::string_view payload, bool retained, core::received_time now);

    // By name. A prefix that published only its status is named by the station whose
    // name, in lower case, is its last level, else by that level.
    [[nodiscard]] std::vector<station_health> stations(core::received_time now) const;

    static constexpr std::size_t hours_kept = 24;

private:
    struct tallied {
        std::uint64_t frames = 0;
        std::uint64_t only_heard = 0;
        std::optional<core::received_time> last_frame;
        std::optional<core::received_time> last_heard;
        // Frames by the hour they fall in, at hour % 24, with that hour.
        std::array<std::uint64_t, hours_kept> per_hour{};
        std::array<std::int64_t, hours_kept> hour_of{};
    };
    struct said_status {
        station_state state = station_state::unknown;
        std::optional<core::received_time> last_heard;
    };
    void show_status(std::string name, std::string_view prefix, const said_status& said,
                     std::map<std::string, station_health>& named) const;
    void count(const std::string& station, std::optional<core::received_time> time, bool alone,
               core::received_time now);

    std::map<std::string, tallied> stations_;
    std::map<std::string, std::string, std::less<>> prefix_station_;
    std::map<std::string, said_status, std::less<>> statuses_;
    // The frame read back last, until the next row tells whether it was heard alone.
    std::string pending_frame_;
    std::string pending_time_;
    std::string pending_station_;
    std::optional<core::received_time> pending_copy_time_;
    std::optional<core::received_time> pending_frame_time_;
    std::size_t pending_copies_ = 0;
    bool pending_first_ = false;
};

// The collector's journal: each copy as it arrived, before the broker hears it was
// taken, so that a restart finds what the merge still held.
//     arrived,station_time,frame,station
void append_journal_line(core::received_time arrived, const frame_message& message, std::string& out);
// `line` without its line end; false for one that is torn or damaged.
bool read_journal_line(std::string_view line, core::received_time& arrived, frame_message& out);

}  // namespace formats
