#include "formats/history_csv.hpp"

#include <algorithm>

#include "core/frame.hpp"
#include "core/report.hpp"

#include <bit>
#include <cstring>

namespace formats {

std::string history_header(std::string_view line_end) {
    std::string text = "received (UTC),";
    core::append_value_names(',', text);
    text += "frame (hex)";
    text += line_end;
    return text;
}

void format_history_row(std::span<const std::uint8_t> frame, std::optional<core::received_time> received,
                        std::string_view line_end, std::string& out) {
    out.clear();
    append_history_row(frame, received, line_end, out);
}

void append_history_row(std::span<const std::uint8_t> frame, std::optional<core::received_time> received,
                        std::string_view line_end, std::string& out) {
    if (received) core::append_iso_time(out, *received);
    out += ',';
    core::append_values(frame.subspan<core::block_offset, core::block_size>(), ',', out);
    append_hex(frame, out);
    out += line_end;
}

namespace {

// 0x80 in each byte of `word` that is a comma, 0 in the others.
constexpr std::uint64_t commas_in(std::uint64_t word) {
    constexpr std::uint64_t low_bits = 0x7F7F7F7F7F7F7F7FULL;
    const std::uint64_t zero_at_commas = word ^ 0x2C2C2C2C2C2C2C2CULL;
    return ~(((zero_at_commas & low_bits) + low_bits) | zero_at_commas | low_bits);
}

static_assert(commas_in(0x2C'00'2C'41'2C'2D'2B'2CULL) == 0x80'00'80'00'80'00'00'80ULL);

}  // namespace

row_fault parse_history_row(std::string_view line, history_row& out) {
    // The commas are counted forward to the one before the frame, and the frame, most of
    // a row, is read once as hex: a comma in it is a column too many.
    std::size_t commas = 0;
    std::size_t first = 0;
    std::size_t at = 0;
    if constexpr (std::endian::native == std::endian::little) {
        // Eight characters at a time up to the word that holds the last comma wanted.
        for (; at + 8 <= line.size(); at += 8) {
            std::uint64_t word = 0;
            std::memcpy(&word, line.data() + at, 8);
            const std::uint64_t found = commas_in(word);
            const auto count = static_cast<std::size_t>((found >> 7U) * 0x0101010101010101ULL >> 56U);
            if (commas + count >= history_columns - 1) break;
            if (commas == 0 && found != 0) first = at + static_cast<std::size_t>(std::countr_zero(found)) / 8;
            commas += count;
        }
    }
    for (; at < line.size(); ++at) {
        if (line[at] != ',') continue;
        if (commas++ == 0) first = at;
        if (commas == history_columns - 1) break;
    }
    if (commas != history_columns - 1) return row_fault::columns;
    std::optional<core::received_time> received;
    if (first > 0) {
        received = read_iso_time(line.substr(0, first));
        if (!received) return row_fault::bad_time;
    }
    const std::string_view frame = line.substr(at + 1);
    switch (read_hex(frame, out.frame)) {
    case hex_fault::none: break;
    case hex_fault::empty: return row_fault::no_frame;
    case hex_fault::odd:
    case hex_fault::bad_digit:
        if (frame.find(',') != std::string_view::npos) return row_fault::columns;
        return frame.size() % 2 != 0 ? row_fault::odd_hex : row_fault::bad_hex;
    }
    out.received = received;
    out.values = line.substr(first + 1, at - first - 1);
    return row_fault::none;
}

std::size_t add_history_rows(std::string_view tail, bool whole_file, frame_window& window,
                             std::optional<shown_frame>* last) {
    if (!whole_file) {
        const std::size_t first_end = tail.find('\n');
        tail.remove_prefix(first_end == std::string_view::npos ? tail.size() : first_end + 1);
    }
    history_row row;
    std::size_t added = 0;
    for (std::size_t end = tail.find('\n'); end != std::string_view::npos; end = tail.find('\n')) {
        std::string_view line = tail.substr(0, end);
        tail.remove_prefix(end + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (parse_history_row(line, row) != row_fault::none || row.frame.size() < core::min_frame_size) continue;
        const auto data = std::span<const std::uint8_t>(row.frame).subspan<core::block_offset, core::block_size>();
        if (last != nullptr) {
            last->emplace();
            (*last)->received = row.received;
            std::copy(data.begin(), data.end(), (*last)->block.begin());
        }
        if (!row.received) continue;
        window.add(*row.received, data);
        ++added;
    }
    return added;
}

namespace {

constexpr std::string_view time_column = "received (UTC)";
constexpr std::string_view frame_column = "frame (hex)";

// `text` as one cell: quoted when it holds a comma or a quote, every control
// character a space.
void append_cell(std::string_view text, std::string& out) {
    const bool quoted = text.find_first_of(",\"") != std::string_view::npos;
    if (quoted) out += '"';
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            out += ' ';
        } else {
            if (c == '"') out += '"';
            out += c;
        }
    }
    if (quoted) out += '"';
}

// Splits `line` into its cells, quotes kept; false when a quote is left open or text
// follows a closing one.
bool split_cells(std::string_view line, std::vector<std::string_view>& cells) {
    cells.clear();
    std::size_t at = 0;
    for (;;) {
        const std::size_t start = at;
        if (at < line.size() && line[at] == '"') {
            for (++at;; ++at) {
                if (at >= line.size()) return false;
                if (line[at] != '"') continue;
                if (at + 1 < line.size() && line[at + 1] == '"') {
                    ++at;
                    continue;
                }
                ++at;
                break;
            }
            if (at < line.size() && line[at] != ',') return false;
        } else {
            at = std::min(line.find(',', at), line.size());
        }
        cells.push_back(line.substr(start, at - start));
        if (at >= line.size()) return true;
        ++at;  // the comma
    }
}

}  // namespace

std::string described_history_header(std::span<const std::string> names, std::string_view line_end) {
    std::string text(time_column);
    for (const auto& name : names) {
        text += ',';
        append_cell(name, text);
    }
    text += ',';
    text += described_error_column;
    text += ',';
    text += frame_column;
    text += line_end;
    return text;
}

void append_described_row(const core::decoded& values, std::span<const std::uint8_t> frame,
                          std::optional<core::received_time> received, std::string_view line_end, std::string& out) {
    if (received) core::append_iso_time(out, *received);
    for (const auto& value : values.values) {
        out += ',';
        if (value.present) append_cell(values.text(value), out);
    }
    out += ',';
    append_cell(values.error, out);
    out += ',';
    append_hex(frame, out);
    out += line_end;
}

std::size_t described_history_columns(std::string_view line) {
    std::string ending = ",";
    ending += described_error_column;
    ending += ',';
    ending += frame_column;
    if (!line.starts_with(time_column) || !line.ends_with(ending) || line.size() < time_column.size() + ending.size())
        return 0;
    std::vector<std::string_view> cells;
    if (!split_cells(line, cells) || cells.front() != time_column) return 0;
    return cells.size();
}

row_fault parse_described_row(std::string_view line, std::size_t columns, described_row& out) {
    if (!split_cells(line, out.cells) || out.cells.size() != columns || columns < 3) return row_fault::columns;
    std::optional<core::received_time> received;
    if (!out.cells.front().empty()) {
        received = read_iso_time(out.cells.front());
        if (!received) return row_fault::bad_time;
    }
    const std::string_view frame = out.cells.back();
    switch (read_hex(frame, out.frame)) {
    case hex_fault::none: break;
    case hex_fault::empty: return row_fault::no_frame;
    case hex_fault::odd: return row_fault::odd_hex;
    case hex_fault::bad_digit: return row_fault::bad_hex;
    }
    out.received = received;
    out.error = out.cells[columns - 2];
    return row_fault::none;
}

std::string cell_text(std::string_view cell) {
    if (cell.size() < 2 || !cell.starts_with('"') || !cell.ends_with('"')) return std::string(cell);
    std::string text;
    cell = cell.substr(1, cell.size() - 2);
    for (std::size_t i = 0; i < cell.size(); ++i) {
        text += cell[i];
        if (cell[i] == '"' && i + 1 < cell.size() && cell[i + 1] == '"') ++i;
    }
    return text;
}

}  // namespace formats
