// The block's layout as documented for operators (docs/telemetry-block.md) and the
// report lines of the manual page, checked against what the decoder writes: each
// documented field is filled with chosen bytes and its line must read as the table
// says, so neither document can drift from the decoding.

#include "core/report.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#ifndef DECODER_SOURCE_DIR
#error "DECODER_SOURCE_DIR must name the source folder, where the documents are"
#endif

namespace {

using block_bytes = std::array<std::uint8_t, core::block_size>;

// Read as binary, so carriage returns survive on each platform and lines_of has to strip them. A
// file that cannot be opened is recorded as a failure and gives an empty text, so the caller goes
// on to report a missing table.
std::string read_document(std::string_view relative) {
    const auto path = std::filesystem::path(DECODER_SOURCE_DIR) / relative;
    std::ifstream in(path, std::ios::binary);
    if (!in) ADD_FAILURE() << "cannot read " << path;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Only the ends are trimmed; spaces between words stay. A text of nothing but blanks gives an
// empty string, which the early return needs, since there is no first character to count from.
std::string trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r");
    return std::string(text.substr(first, last - first + 1));
}

// Serves the documents and the decoder's report alike. A final line end adds no empty line:
// "a\r\nb\n" gives "a" and "b". Empty lines in between are kept, and table_headed relies on them
// to end a table.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

// A Markdown table: its heading cells and its rows' cells, the separator row left out.
struct table {
    std::vector<std::string> heading;
    std::vector<std::vector<std::string>> rows;
};

// The row must begin with a bar, as table_headed makes sure; the first character is dropped
// unseen. "| a | b |" becomes " a | b " and then the cells "a" and "b". Without dropping the
// closing bar an empty third cell would follow. An escaped bar inside a cell is not recognised and
// would split it.
std::vector<std::string> cells_of(std::string_view row) {
    std::vector<std::string> cells;
    row.remove_prefix(1);
    if (!row.empty() && row.back() == '|') row.remove_suffix(1);
    for (std::size_t start = 0;;) {
        const auto bar = row.find('|', start);
        cells.push_back(trimmed(row.substr(start, bar == std::string_view::npos ? row.npos : bar - start)));
        if (bar == std::string_view::npos) return cells;
        start = bar + 1;
    }
}

// The table whose heading begins with `first` and `second`.
table table_headed(const std::string& text, std::string_view first, std::string_view second) {
    // The first row after a line that is not part of a table counts as a heading, so two tables
    // need such a line between them. They are all gathered before the search, and the first match
    // wins.
    std::vector<table> tables;
    bool inside = false;
    for (const auto& line : lines_of(text)) {
        if (line.empty() || line[0] != '|') {
            inside = false;
            continue;
        }
        auto cells = cells_of(line);
        if (!inside) {
            tables.push_back({std::move(cells), {}});
            inside = true;
        } else if (line.rfind("|---", 0) != 0) {
            // The separator is known by its "|---" start, without a space after the bar; written
            // otherwise it would land here as data.
            tables.back().rows.push_back(std::move(cells));
        }
    }
    for (auto& found : tables)
        if (found.heading.size() >= 2 && found.heading[0] == first && found.heading[1] == second) return found;
    ADD_FAILURE() << "no table headed \"" << first << " | " << second << "\"";
    return {};
}

// Trailing characters fail the check: "12a" uses 2 of 3. Text without a leading number, such as a
// dash, makes stoul throw, so callers look at a row's form before converting its line cell.
unsigned number(const std::string& text, int base = 10) {
    std::size_t used = 0;
    const auto value = std::stoul(text, &used, base);
    EXPECT_EQ(used, text.size()) << "not a number: " << text;
    return static_cast<unsigned>(value);
}

enum class form { volts, integer, utc, status, unread };

// One row of the byte table.
struct field {
    std::string line;  // a number, a range of status lines or a dash
    unsigned offset = 0;
    unsigned size = 0;
    std::string signedness;
    form written_as = form::unread;
    std::string unit;
    std::string column;
};

// Numeric and status forms are matched by their beginning, so the cell may go on with an
// explanation. "not read" must match exactly; other text fails the test and is then treated as
// unread.
form form_of(const std::string& text) {
    if (text.rfind("mV, written as volts", 0) == 0) return form::volts;
    if (text.rfind("integer", 0) == 0) return form::integer;
    if (text.rfind("POSIX time", 0) == 0) return form::utc;
    if (text.rfind("status word", 0) == 0) return form::status;
    EXPECT_EQ(text, "not read") << "a form the test does not know";
    return form::unread;
}

std::vector<field> documented_fields() {
    const auto bytes = table_headed(read_document("docs/telemetry-block.md"), "Report line", "Block offset");
    std::vector<field> fields;
    for (const auto& row : bytes.rows) {
        if (row.size() != 7) {
            ADD_FAILURE() << "a byte row without its 7 cells: " << row.front();
            continue;
        }
        // The cells are taken by position, so the order of the table's columns must stay that of
        // the struct's members. Rows with another number of cells were skipped above, which keeps
        // these indexes in range.
        fields.push_back({row[0], number(row[1]), number(row[2]), row[3], form_of(row[4]), row[5], row[6]});
    }
    return fields;
}

// True for the rows whose line cell is a single number and whose value as_documented can write.
// Tests ask this before calling number on the line cell, which holds a range or a dash in other
// rows.
bool is_numeric(const field& f) {
    return f.written_as == form::volts || f.written_as == form::integer || f.written_as == form::utc;
}

// The offset counts from the start of the block, while the bit counts from the start of the status
// word; the mask applies within the one byte at that offset.
struct status_row {
    unsigned line = 0;
    unsigned bit = 0;
    unsigned offset = 0;
    unsigned mask = 0;
    std::string when_clear;
    std::string when_set;
    std::string column;
};

std::vector<status_row> documented_status() {
    const auto bits = table_headed(read_document("docs/telemetry-block.md"), "Report line", "Status bit");
    std::vector<status_row> rows;
    for (const auto& row : bits.rows) {
        if (row.size() != 7) {
            ADD_FAILURE() << "a status row without its 7 cells: " << row.front();
            continue;
        }
        EXPECT_EQ(row[3].rfind("0x", 0), 0U) << row[3];
        // The mask loses its "0x" and is read as hexadecimal: "0x80" gives 128.
        rows.push_back({number(row[0]), number(row[1]), number(row[2]), number(row[3].substr(2), 16), row[4], row[5],
                        row[6]});
    }
    return rows;
}

// Report line n is at index n - 1 of the result, hence the subtractions in the tests.
std::vector<std::string> report_of(const block_bytes& data) {
    std::string text;
    core::format_report(core::block(data), "\n", text);
    return lines_of(text);
}

// Each name is followed by a comma, the last one too, and getline makes no empty entry of that.
// The index is again the report line less one.
std::vector<std::string> history_columns() {
    std::string names;
    core::append_value_names(',', names);
    std::vector<std::string> columns;
    std::istringstream in(names);
    for (std::string column; std::getline(in, column, ',');) columns.push_back(column);
    return columns;
}

// The value as the table's form and unit say it is written, worked out here from
// the documented rules rather than by the decoder's own code.
std::string as_documented(const field& f, std::int64_t value) {
    std::string text;
    switch (f.written_as) {
    case form::volts: {
        const auto magnitude = value < 0 ? -value : value;
        // Adding 1000 keeps the leading zeros: 50 mV gives "1050", then "050", then "05", so
        // "0.05". At least one decimal stays, so 5000 mV reads "5.0".
        std::string decimals = std::to_string(1000 + magnitude % 1000).substr(1);
        while (decimals.size() > 1 && decimals.back() == '0') decimals.pop_back();
        // The sign is written apart, because -50 / 1000 is 0 and would lose it.
        text = (value < 0 ? "-" : "") + std::to_string(magnitude / 1000) + "." + decimals;
        break;
    }
    case form::integer: text = std::to_string(value); break;
    case form::utc: {
        using namespace std::chrono;
        const sys_seconds moment{seconds{value}};
        // Splits the moment into a calendar day and the time since its midnight: a value of 1
        // reads 1970-01-01 00:00:01.
        const auto day = floor<days>(moment);
        const year_month_day date{day};
        const hh_mm_ss time{moment - day};
        const auto two = [](std::int64_t part) { return (part < 10 ? "0" : "") + std::to_string(part); };
        text = std::to_string(static_cast<int>(date.year())) + "-" + two(static_cast<unsigned>(date.month())) + "-" +
               two(static_cast<unsigned>(date.day())) + " " + two(time.hours().count()) + ":" +
               two(time.minutes().count()) + ":" + two(time.seconds().count());
        break;
    }
    case form::status:
    case form::unread: ADD_FAILURE() << "no value form"; break;
    }
    return f.unit == "none" ? text : text + " " + f.unit;
}

// Counts how often each block byte and each report line is claimed. Exactly one claim apiece rules
// out gaps as well as overlaps in the tables.
TEST(BlockDoc, EveryByteAndEveryReportLineOnce) {
    const auto fields = documented_fields();
    const auto status = documented_status();
    std::array<int, core::block_size> owners{};
    std::map<unsigned, int> lines;
    const field* word = nullptr;
    for (const auto& f : fields) {
        // Stops the test here, since an offset past the block would make owners.at throw.
        ASSERT_LE(f.offset + f.size, core::block_size) << "line " << f.line;
        for (unsigned i = 0; i < f.size; ++i) ++owners.at(f.offset + i);
        if (is_numeric(f)) {
            ++lines[number(f.line)];
            EXPECT_TRUE(f.signedness == "signed" || f.signedness == "unsigned") << "line " << f.line;
            EXPECT_TRUE(f.size == 1 || f.size == 2 || f.size == 4) << "line " << f.line;
        }
        if (f.written_as == form::status) word = &f;
    }
    for (std::size_t offset = 0; offset < owners.size(); ++offset)
        EXPECT_EQ(owners.at(offset), 1) << "block offset " << offset << " documented " << owners.at(offset) << " times";

    ASSERT_NE(word, nullptr) << "no status word row";
    for (const auto& row : status) {
        ++lines[row.line];
        EXPECT_GE(row.offset, word->offset) << "line " << row.line;
        EXPECT_LT(row.offset, word->offset + word->size) << "line " << row.line;
        // Bit 0 is the first byte's most significant bit, as sent.
        EXPECT_EQ(row.offset, word->offset + row.bit / 8U) << "status bit " << row.bit;
        // Status bit 10, for example, is in the word's second byte, with mask 0x80 >> 2 = 0x20.
        EXPECT_EQ(row.mask, 0x80U >> (row.bit % 8U)) << "status bit " << row.bit;
    }
    for (unsigned line = 1; line <= core::report_lines; ++line)
        EXPECT_EQ(lines[line], 1) << "report line " << line << " documented " << lines[line] << " times";
    // Looking up a missing line above inserted it with a count of 0, so the map now holds 1 to 43
    // at least, and a larger size means a line outside that range.
    EXPECT_EQ(lines.size(), core::report_lines) << "a report line past 43 is documented";
}

TEST(BlockDoc, EachFieldReadsWithItsOffsetSizeSignAndForm) {
    const auto columns = history_columns();
    ASSERT_EQ(columns.size(), core::report_lines);
    for (const auto& f : documented_fields()) {
        if (!is_numeric(f)) continue;
        SCOPED_TRACE("report line " + f.line);
        const auto index = number(f.line) - 1;
        const bool is_signed = f.signedness == "signed";
        const auto bits = 8 * f.size;
        // The weight of the field's highest bit. For two bytes it is 32768, so FF FF reads -1
        // signed or 2 * 32768 - 1 = 65535 unsigned, and 00 80 reads -32768 or 32768. Being 64 bits
        // wide, it holds the unsigned four-byte values as well.
        const auto top = std::int64_t{1} << (bits - 1);

        struct filling {
            const char* what;
            std::vector<std::uint8_t> bytes;  // the field's, lowest first
            std::int64_t value;
        };
        std::vector<std::uint8_t> ones(f.size, 0xFF);
        // Tells the byte orders apart: a two-byte 01 00 is 1 when the lowest byte comes first and
        // 256 otherwise.
        std::vector<std::uint8_t> low_one(f.size, 0x00);
        low_one.front() = 0x01;
        std::vector<std::uint8_t> top_bit(f.size, 0x00);
        top_bit.back() = 0x80;
        const filling fillings[] = {
            {"lowest byte 01: little-endian", low_one, 1},
            {"all bytes FF", ones, is_signed ? -1 : 2 * top - 1},
            {"top byte 80: the sign", top_bit, is_signed ? -top : top},
        };
        for (const auto& fill : fillings) {
            block_bytes data{};
            std::copy(fill.bytes.begin(), fill.bytes.end(), data.begin() + static_cast<std::ptrdiff_t>(f.offset));
            EXPECT_EQ(report_of(data).at(index), as_documented(f, fill.value)) << fill.what;
        }

        // The bytes around the field belong to others.
        block_bytes around{};
        // The field itself stays zero, so a read that is shifted or too wide picks up an FF and no
        // longer gives 0. At either end of the block the missing neighbour is left out.
        if (f.offset > 0) around.at(f.offset - 1) = 0xFF;
        if (f.offset + f.size < around.size()) around.at(f.offset + f.size) = 0xFF;
        EXPECT_EQ(report_of(around).at(index), as_documented(f, 0)) << "bytes around the field";

        EXPECT_EQ(columns.at(index), f.column) << "history column";
    }
}

// With a zero block the status lines must show their clear text. Then one bit at a time is set and
// the status lines are all compared again, so that swapped lines, or two that follow the same bit,
// are found.
TEST(BlockDoc, EachStatusBitSetsItsLineAlone) {
    const auto columns = history_columns();
    const auto rows = documented_status();
    const block_bytes zeros{};
    const auto clear = report_of(zeros);
    for (const auto& row : rows) EXPECT_EQ(clear.at(row.line - 1), row.when_clear) << "line " << row.line;

    for (const auto& row : rows) {
        SCOPED_TRACE("status bit " + std::to_string(row.bit));
        block_bytes data{};
        data.at(row.offset) = static_cast<std::uint8_t>(row.mask);
        const auto report = report_of(data);
        for (const auto& other : rows)
            EXPECT_EQ(report.at(other.line - 1), other.line == row.line ? other.when_set : other.when_clear)
                << "line " << other.line;
        EXPECT_EQ(columns.at(row.line - 1), row.column);
    }
}

// Sets the bytes documented as unread and the whole status word, then clears the documented status
// bits again. What is left set should have no effect, so the whole report must equal that of a
// zero block.
TEST(BlockDoc, WhatIsNotReadChangesNothing) {
    block_bytes data{};
    for (const auto& f : documented_fields()) {
        if (f.written_as == form::unread) std::fill_n(data.begin() + static_cast<std::ptrdiff_t>(f.offset), f.size, std::uint8_t{0xFF});
        if (f.written_as == form::status) std::fill_n(data.begin() + static_cast<std::ptrdiff_t>(f.offset), f.size, std::uint8_t{0xFF});
    }
    // Has to come after the filling, which would set these bits again. A mask of 0x80 turns FF
    // into 7F.
    for (const auto& row : documented_status())
        data.at(row.offset) = static_cast<std::uint8_t>(data.at(row.offset) & ~row.mask);
    const block_bytes zeros{};
    EXPECT_EQ(report_of(data), report_of(zeros)) << "unread bytes or undocumented status bits are written";
}

// The manual page's list: ".TP", ".B LINE", then "NAME: block offset N, ...".
std::map<unsigned, std::vector<std::string>> manual_report_lines() {
    const auto lines = lines_of(read_document("doc/telemetry-decoder.1"));
    std::map<unsigned, std::vector<std::string>> entries;
    bool inside = false;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // Each section heading decides anew, so the list ends at the next ".SH" line, and entries
        // in other sections are not counted.
        if (lines[i].rfind(".SH", 0) == 0) inside = lines[i] == ".SH REPORT";
        if (!inside || lines[i] != ".TP" || i + 2 >= lines.size() || lines[i + 1].rfind(".B ", 0) != 0) continue;
        std::string text = lines[i + 2];
        // The page escapes a hyphen as "\-". Erasing the backslash leaves the hyphen at the same
        // position, from where the search goes on.
        for (auto at = text.find("\\-"); at != std::string::npos; at = text.find("\\-", at)) text.erase(at, 1);
        // Texts are collected rather than overwritten, so a line listed twice shows up as two
        // entries.
        entries[number(lines[i + 1].substr(3))].push_back(text);
    }
    return entries;
}

TEST(BlockDoc, ManualListsEveryReportLineAsDocumented) {
    const auto entries = manual_report_lines();
    for (unsigned line = 1; line <= core::report_lines; ++line)
        EXPECT_EQ(entries.count(line) == 0 ? 0 : entries.at(line).size(), 1U) << "report line " << line;
    EXPECT_EQ(entries.size(), core::report_lines) << "a report line past 43 is listed";

    // Gives an empty text for a line that is not listed, so the checks below fail with a message
    // instead of throwing.
    const auto entry = [&entries](unsigned line) {
        return entries.count(line) == 0 || entries.at(line).empty() ? std::string() : entries.at(line).front();
    };
    for (const auto& f : documented_fields()) {
        if (!is_numeric(f)) continue;
        const auto text = entry(number(f.line));
        SCOPED_TRACE("line " + f.line + ": " + text);
        // A result of 0 means the text starts this way. The comma after the offset keeps 1 from
        // matching 12.
        EXPECT_EQ(text.rfind(f.column + ": block offset " + std::to_string(f.offset) + ", ", 0), 0U);
        const std::string size = std::to_string(f.size) + (f.size == 1 ? " byte, " : " bytes, ");
        // The size stands directly before the sign word, so "2 bytes, signed" is not found in "2
        // bytes, unsigned".
        EXPECT_NE(text.find(size + f.signedness), std::string::npos);
    }
    for (const auto& row : documented_status()) {
        const auto text = entry(row.line);
        SCOPED_TRACE("line " + std::to_string(row.line) + ": " + text);
        std::array<char, 8> mask{};
        // Two uppercase digits, so 8 must appear in the manual as 0x08; the table's own spelling
        // does not matter, as its mask was read as a number.
        std::snprintf(mask.data(), mask.size(), "0x%02X", row.mask);
        EXPECT_EQ(text.rfind(row.column + ": block offset " + std::to_string(row.offset) + ", mask " + mask.data(), 0),
                  0U);
        // The manual names the set text first and the clear text second.
        EXPECT_NE(text.find(row.when_set + " or " + row.when_clear), std::string::npos);
    }
}

}  // namespace
