#pragma once
// Readers for recorded frames: KISS files (with gr-satellites' time frames where
// present), SatNOGS frame exports (`YYYY-MM-DD HH:MM:SS|HEXFRAME`, UTC) and this
// program's own history CSV. Pure code over byte spans, fed pieces of a file in order;
// only the unfinished line or frame is kept, so memory stays small at any file size.

#include "core/frame.hpp"
#include "formats/agw.hpp"
#include "formats/history_csv.hpp"
#include "formats/kiss.hpp"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace formats::recording {


enum class kind : std::uint8_t { unknown, kiss, satnogs, history };

// How many first bytes of a file detect() looks at; a shorter file is given whole.
inline constexpr std::size_t detection_size = 4096;

// A file's kind from its first bytes: KISS starts with FEND, a history with its
// heading line (LF or CR LF; QX7T's or a described satellite's), a SatNOGS export
// with `YYYY-MM-DD HH:MM:SS|`.
kind detect(std::span<const std::uint8_t> head);

// Whether `head`, the first bytes of a file still being read, tells its kind already:
// a KISS start, a first line whole, or detection_size bytes. A pipe gives a few lines
// and may then wait for hours.
bool detectable(std::span<const std::uint8_t> head);

// Why a line or frame was skipped.
enum class skip : std::uint8_t {
    none,
    line_too_long,
    columns,
    heading_columns,  // a described satellite's row of another width than its heading
    bad_time,
    no_separator,
    no_frame,
    odd_hex,
    bad_hex,
    kiss_outside_frame,
    kiss_bad_escape,
    kiss_oversize,
    kiss_unfinished,
    short_telemetry,
};

// A few words for the console, after the file name and line or offset.
std::string_view describe(skip reason);
skip skip_of(formats::kiss::fault fault);
skip skip_of(row_fault fault);

// One recorded frame; reused from line to line so that reading allocates once.
struct entry {
    std::optional<core::received_time> time;
    std::vector<std::uint8_t> frame;
};

// `line` without its line end. Fills `out` when the result is skip::none.
skip parse_satnogs_line(std::string_view line, entry& out);

// The longest frame any source takes: what a history may hold a row for.
inline constexpr std::size_t longest_frame =
    std::max<std::size_t>(formats::agw::max_data_length - 1, formats::kiss::max_frame_size - 1);

// Every row a history can be written with, and so every SatNOGS line (a shorter time,
// the frame alone); a longer line is skipped, never kept.
inline constexpr std::size_t max_line_size = longest_history_row(longest_frame);

// Splits pieces of a file into lines ended by LF or CR LF. Lines that lie whole in a
// piece are handed on in place; only the unfinished one is kept.
class line_splitter {
public:
    // Calls on_line(std::string_view line, std::uint64_t number) without the line end,
    // and on_long(number) once for each line longer than max_line_size. Lines count from 1.
    template <class OnLine, class OnLong>
    void feed(std::span<const std::uint8_t> bytes, OnLine&& on_line, OnLong&& on_long);
    // The end of the file: hands on a last line that has no line end.
    template <class OnLine>
    void finish(OnLine&& on_line);

    [[nodiscard]] std::size_t pending() const { return line_.size(); }

private:
    template <class OnLine, class OnLong>
    void deliver(std::string_view line, OnLine& on_line, OnLong& on_long);

    std::string line_;
    std::uint64_t number_ = 1;
    bool too_long_ = false;
};

template <class OnLine, class OnLong>
void line_splitter::deliver(std::string_view line, OnLine& on_line, OnLong& on_long) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.size() > max_line_size) {
        on_long(number_);
    } else {
        on_line(line, number_);
    }
}

template <class OnLine, class OnLong>
void line_splitter::feed(std::span<const std::uint8_t> bytes, OnLine&& on_line, OnLong&& on_long) {
    std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    for (;;) {
        const std::size_t end = text.find('\n');
        if (end == std::string_view::npos) break;
        if (too_long_) {
            too_long_ = false;
        } else if (line_.empty()) {
            deliver(text.substr(0, end), on_line, on_long);
        } else {
            line_.append(text, 0, std::min(end, max_line_size + 2));
            deliver(line_, on_line, on_long);
        }
        line_.clear();
        ++number_;
        text.remove_prefix(end + 1);
    }
    if (too_long_ || text.empty()) return;
    // A kept line may hold its CR and one byte more, which tells a line too long.
    if (line_.size() + text.size() > max_line_size + 2) {
        on_long(number_);
        line_.clear();
        too_long_ = true;
        return;
    }
    line_.append(text);
}

template <class OnLine>
void line_splitter::finish(OnLine&& on_line) {
    auto never = [](std::uint64_t) {};  // a kept line is never too long to hand on
    if (!too_long_ && !line_.empty()) deliver(line_, on_line, never);
    line_.clear();
    too_long_ = false;
}

// One file's frames in order, whatever its kind. Where a skip is named: the line
// number for SatNOGS and history files, the byte offset for KISS files.
class reader {
public:
    explicit reader(kind what);

    // Calls on_frame(std::span<const std::uint8_t> frame, std::optional<received_time>)
    // for every frame (the caller selects), on_skip(skip, where) for what cannot be read.
    // Blank lines and history headings are passed over without a word.
    template <class OnFrame, class OnSkip>
    void feed(std::span<const std::uint8_t> bytes, OnFrame&& on_frame, OnSkip&& on_skip);
    // The end of the file.
    template <class OnFrame, class OnSkip>
    void finish(OnFrame&& on_frame, OnSkip&& on_skip);

    // Where the frame last handed on stands: its line, or the KISS byte offset.
    [[nodiscard]] std::uint64_t where() const {
        return kind_ == kind::kiss ? kiss_.frames().offset() : line_number_;
    }

    // Bytes kept between feeds: never more than a line or a frame.
    [[nodiscard]] std::size_t pending() const { return lines_.pending() + kiss_.frames().pending(); }

private:
    template <class OnFrame, class OnSkip>
    auto line_reader(OnFrame& on_frame, OnSkip& on_skip);

    kind kind_;
    std::string heading_;
    // A described satellite's history: its heading and how many columns it names;
    // 0 until its heading is read, and for QX7T's.
    std::string described_heading_;
    std::size_t described_columns_ = 0;
    described_row described_;
    formats::kiss::reader kiss_;
    line_splitter lines_;
    entry entry_;
    history_row row_;
    std::uint64_t line_number_ = 0;
};

template <class OnFrame, class OnSkip>
auto reader::line_reader(OnFrame& on_frame, OnSkip& on_skip) {
    return [this, &on_frame, &on_skip](std::string_view line, std::uint64_t number) {
        if (line.empty()) return;
        if (kind_ == kind::history) {
            if (line == heading_) return;
            if (described_columns_ == 0 && number == 1) {
                described_columns_ = described_history_columns(line);
                if (described_columns_ != 0) {
                    described_heading_ = line;
                    return;
                }
            }
            if (described_columns_ != 0) {
                if (line == described_heading_) return;
                const auto fault = parse_described_row(line, described_columns_, described_);
                if (fault != row_fault::none)
                    return on_skip(fault == row_fault::columns ? skip::heading_columns : skip_of(fault), number);
                line_number_ = number;
                return on_frame(std::span<const std::uint8_t>(described_.frame), described_.received);
            }
            const skip reason = skip_of(parse_history_row(line, row_));
            if (reason != skip::none) return on_skip(reason, number);
            line_number_ = number;
            return on_frame(std::span<const std::uint8_t>(row_.frame), row_.received);
        }
        const skip reason = parse_satnogs_line(line, entry_);
        if (reason != skip::none) return on_skip(reason, number);
        line_number_ = number;
        on_frame(std::span<const std::uint8_t>(entry_.frame), entry_.time);
    };
}

template <class OnFrame, class OnSkip>
void reader::feed(std::span<const std::uint8_t> bytes, OnFrame&& on_frame, OnSkip&& on_skip) {
    switch (kind_) {
    case kind::kiss:
        kiss_.feed(bytes, on_frame, [&](formats::kiss::fault fault, std::uint64_t offset) { on_skip(skip_of(fault), offset); });
        break;
    case kind::satnogs:
    case kind::history:
        lines_.feed(bytes, line_reader(on_frame, on_skip),
                    [&](std::uint64_t number) { on_skip(skip::line_too_long, number); });
        break;
    case kind::unknown: break;
    }
}

template <class OnFrame, class OnSkip>
void reader::finish(OnFrame&& on_frame, OnSkip&& on_skip) {
    switch (kind_) {
    case kind::kiss:
        if (kiss_.frames().pending() > 0) on_skip(skip::kiss_unfinished, kiss_.frames().offset());
        break;
    case kind::satnogs:
    case kind::history: lines_.finish(line_reader(on_frame, on_skip)); break;
    case kind::unknown: break;
    }
}

}  // namespace formats::recording
