#include "formats/journal_lines.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using formats::journal_lines::mark;
using formats::journal_lines::record;

record frame(std::uint64_t sequence, std::string hex) {
    return {sequence, core::received_time(std::chrono::milliseconds(1797330093560 + sequence)), std::move(hex)};
}

std::vector<std::uint64_t> sequences(const formats::journal_lines::contents& found) {
    std::vector<std::uint64_t> numbers;
    for (const auto& r : found.pending) numbers.push_back(r.sequence);
    return numbers;
}

// Frames 1 to 4, 2 sent and 3 refused.
std::string journal() {
    std::string text;
    for (std::uint64_t i = 1; i <= 4; ++i)
        formats::journal_lines::append_frame_line(text,
                                                  frame(i, "A2B0" + std::string(static_cast<std::size_t>(i * 2), 'F')));
    formats::journal_lines::append_mark_line(text, mark::sent, 2);
    formats::journal_lines::append_mark_line(text, mark::refused, 3);
    return text;
}

TEST(JournalLines, RoundTripKeepsOrderTimesAndFrames) {
    const auto found = formats::journal_lines::read(journal());
    EXPECT_EQ(sequences(found), (std::vector<std::uint64_t>{1, 4}));
    EXPECT_EQ(found.pending[1].hex, "A2B0FFFFFFFF");
    EXPECT_EQ(found.pending[1].received, frame(4, "").received);
    EXPECT_EQ(found.next_sequence, 5U);
    EXPECT_EQ(found.done, 2U);
    EXPECT_EQ(found.unreadable, 0U);
    EXPECT_FALSE(found.torn);

    const auto again = formats::journal_lines::read(formats::journal_lines::compacted(found.pending));
    EXPECT_EQ(sequences(again), sequences(found));
    EXPECT_EQ(again.pending[0].hex, found.pending[0].hex);
    EXPECT_EQ(again.done, 0U);
}

TEST(JournalLines, NumbersGoOnPastEveryMark) {
    std::string text;
    formats::journal_lines::append_frame_line(text, frame(7, "AA"));
    formats::journal_lines::append_mark_line(text, mark::dropped, 7);
    formats::journal_lines::append_mark_line(text, mark::sent, 9);
    const auto found = formats::journal_lines::read(text);
    EXPECT_TRUE(found.pending.empty());
    EXPECT_EQ(found.next_sequence, 10U);
}

// A power cut may end the file at any byte: whatever stands before that byte reads
// as it did, and the torn line is never a frame or a mark.
TEST(JournalLines, EveryCutReadsAsThePrefixOfWholeLines) {
    const auto text = journal();
    for (std::size_t cut = 0; cut <= text.size(); ++cut) {
        const auto prefix = text.substr(0, cut);
        const auto whole = prefix.substr(0, prefix.rfind('\n') + 1);
        // A line cut just before its end is whole: its checksum holds, and it reads the
        // same before the next append ends it as after.
        const bool only_end_missing = cut < text.size() && text[cut] == '\n';
        const auto expected =
            sequences(formats::journal_lines::read(only_end_missing ? text.substr(0, cut + 1) : whole));
        const auto found = formats::journal_lines::read(prefix);
        EXPECT_EQ(sequences(found), expected) << cut;
        EXPECT_EQ(found.torn, whole.size() != prefix.size()) << cut;
        EXPECT_EQ(found.unreadable, 0U) << cut;
        // The writer ends a torn line before its next append: still never a record.
        auto resumed = prefix;
        if (found.torn) resumed += '\n';
        formats::journal_lines::append_frame_line(resumed, frame(50, "CC"));
        auto after = expected;
        after.push_back(50);
        EXPECT_EQ(sequences(formats::journal_lines::read(resumed)), after) << cut;
    }
}

TEST(JournalLines, DamagedLinesAreSkippedAndCounted) {
    std::string good;
    formats::journal_lines::append_frame_line(good, frame(1, "A2B0"));
    std::string sent;
    formats::journal_lines::append_mark_line(sent, mark::sent, 12);
    auto shorter = sent;
    shorter.erase(3, 1);  // "S 1..." : another number, which the checksum refuses
    auto flipped = good;
    flipped[8] = flipped[8] == '1' ? '2' : '1';
    const std::vector<std::string> damaged{
        shorter, flipped, std::string(40, '\0') + "\n", "F 2 100 A2B 00000000\n", "X 3 12345678\n", "garbage\n"};
    std::string text = good;
    for (const auto& line : damaged) text += line;
    std::string last;
    formats::journal_lines::append_frame_line(last, frame(2, "BEEF"));
    text += last;
    const auto found = formats::journal_lines::read(text);
    EXPECT_EQ(sequences(found), (std::vector<std::uint64_t>{1, 2}));
    EXPECT_EQ(found.unreadable, damaged.size());
}

TEST(JournalLines, ToleratesCrLfAndIgnoresRepeatedNumbers) {
    std::string text;
    formats::journal_lines::append_frame_line(text, frame(1, "AA"));
    formats::journal_lines::append_frame_line(text, frame(1, "BB"));
    text.insert(text.size() - 1, "\r");
    const auto found = formats::journal_lines::read(text);
    ASSERT_EQ(found.pending.size(), 1U);
    EXPECT_EQ(found.pending[0].hex, "AA");
}

// Lines whose checksums come from another implementation (Python's zlib.crc32): a
// writer and a reader that changed together would still pass the tests above, while
// every outbox written before would read as damaged.
TEST(JournalLines, LinesCarryZlibsCrc32) {
    struct golden {
        std::string line;
        std::string (*write)();
    };
    const std::vector<golden> table{
        {"F 17 1796725293560 A2B06EA8 8fbae624\n",
         [] {
             std::string out;
             formats::journal_lines::append_frame_line(
                 out, {17, core::received_time(std::chrono::milliseconds(1796725293560)), "A2B06EA8"});
             return out;
         }},
        {"S 17 be519b0d\n",
         [] {
             std::string out;
             formats::journal_lines::append_mark_line(out, mark::sent, 17);
             return out;
         }},
        {"R 3 ba2d6678\n",
         [] {
             std::string out;
             formats::journal_lines::append_mark_line(out, mark::refused, 3);
             return out;
         }},
        {"D 4 3ce22c19\n",
         [] {
             std::string out;
             formats::journal_lines::append_mark_line(out, mark::dropped, 4);
             return out;
         }},
    };
    for (const auto& row : table) EXPECT_EQ(row.write(), row.line);
    // Read back as written elsewhere: frame 17 pending until its mark.
    const auto frame_only = formats::journal_lines::read(table[0].line);
    ASSERT_EQ(frame_only.pending.size(), 1U);
    EXPECT_EQ(frame_only.pending[0].hex, "A2B06EA8");
    EXPECT_EQ(frame_only.pending[0].received.time_since_epoch(), std::chrono::milliseconds(1796725293560));
    const auto marked = formats::journal_lines::read(table[0].line + table[1].line + table[2].line + table[3].line);
    EXPECT_TRUE(marked.pending.empty());
    EXPECT_EQ(marked.unreadable, 0U);
    EXPECT_EQ(marked.next_sequence, 18U);
}

// An outbox as this program wrote it (two frames shared, three waiting after a server
// failure), kept in the sources: it must read the same after any change to the code.
TEST(JournalLines, AnOutboxWrittenBeforeStillReads) {
    std::ifstream in(std::string(DECODER_SOURCE_DIR) + "/tests/fixtures/share.outbox", std::ios::binary);
    ASSERT_TRUE(in) << "fixture missing";
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto found = formats::journal_lines::read(text);
    EXPECT_EQ(found.unreadable, 0U);
    EXPECT_FALSE(found.torn);
    EXPECT_EQ(sequences(found), (std::vector<std::uint64_t>{3, 4, 5}));
    EXPECT_EQ(found.done, 2U);
    EXPECT_EQ(found.next_sequence, 6U);
    ASSERT_EQ(found.pending.size(), 3U);
    EXPECT_EQ(found.pending[0].received.time_since_epoch(), std::chrono::milliseconds(1797330063000));
    EXPECT_EQ(found.pending[2].received.time_since_epoch(), std::chrono::milliseconds(1797330065000));
    EXPECT_EQ(found.pending[0].hex.substr(0, 36), "A2B06EA88284609C60868298986103F0544C");
    EXPECT_EQ(found.pending[0].hex.size(), 2U * 272U);
}

// AGWPE carries frames of up to 65,535 bytes: the outbox keeps every one a source
// hands on, and refuses only what no source could have.
TEST(JournalLines, TheLargestFrameASourceTakesIsKept) {
    for (const std::size_t size : {std::size_t{4097}, formats::journal_lines::max_frame_size}) {
        std::string text;
        formats::journal_lines::append_frame_line(text, frame(1, std::string(2 * size, 'A')));
        const auto found = formats::journal_lines::read(text);
        ASSERT_EQ(found.pending.size(), 1U) << size;
        EXPECT_EQ(found.pending[0].hex.size(), 2 * size);
    }
    std::string over;
    formats::journal_lines::append_frame_line(
        over, frame(1, std::string(2 * formats::journal_lines::max_frame_size + 2, 'A')));
    EXPECT_EQ(formats::journal_lines::read(over).unreadable, 1U);
}

TEST(JournalLines, ArbitraryBytesNeverCrash) {
    std::vector<std::uint8_t> bytes;
    std::uint32_t state = 12345;
    for (int i = 0; i < 20000; ++i) {
        state = state * 1103515245U + 12345U;
        bytes.push_back(static_cast<std::uint8_t>(state >> 24U));
        if (i % 37 == 0) bytes.push_back('\n');
    }
    const auto found = formats::journal_lines::read(bytes);
    EXPECT_TRUE(found.pending.empty());
}

// ---- The journal's lines: each frame once, with the outputs still to take it.

TEST(Journal, EachOutputReadsWhatItHasNotMarked) {
    const std::vector<std::string> all{"share", "influx", "mqtt"};
    std::string text;
    for (std::uint64_t i = 1; i <= 3; ++i) formats::journal_lines::append_frame_line(text, frame(i, "A2B0"), all);
    formats::journal_lines::append_mark_line(text, mark::sent, 1, "share");
    formats::journal_lines::append_mark_line(text, mark::refused, 2, "share");
    formats::journal_lines::append_mark_line(text, mark::sent, 1, "mqtt");
    formats::journal_lines::append_mark_line(text, mark::dropped, 3, "influx");
    struct row {
        const char* output;
        std::vector<std::uint64_t> pending;
    };
    for (const row& r : std::vector<row>{{"share", {3}}, {"mqtt", {2, 3}}, {"influx", {1, 2}}, {"history", {}}}) {
        EXPECT_EQ(sequences(formats::journal_lines::read(text, r.output)), r.pending) << r.output;
    }
    // Any output at all: every frame still waits for one.
    EXPECT_EQ(sequences(formats::journal_lines::read(text)), (std::vector<std::uint64_t>{1, 2, 3}));

    // Compacted, each frame names only the outputs still to take it, and reads the same.
    const auto whole = formats::journal_lines::read_journal(text);
    EXPECT_EQ(whole.done, 4U);
    const auto again = formats::journal_lines::compacted(whole.waiting);
    EXPECT_EQ(again.find(" S "), std::string::npos);
    for (const row& r : std::vector<row>{{"share", {3}}, {"mqtt", {2, 3}}, {"influx", {1, 2}}})
        EXPECT_EQ(sequences(formats::journal_lines::read(again, r.output)), r.pending) << r.output;
    EXPECT_EQ(formats::journal_lines::read_journal(again).done, 0U);
}

// An older sharing outbox's lines, which name no output, are sharing's.
TEST(Journal, LinesWithoutOutputsAreSharings) {
    std::string text;
    formats::journal_lines::append_frame_line(text, frame(1, "A2B0"));
    formats::journal_lines::append_frame_line(text, frame(2, "A2B0"));
    formats::journal_lines::append_mark_line(text, mark::sent, 1);
    EXPECT_EQ(sequences(formats::journal_lines::read(text, "share")), (std::vector<std::uint64_t>{2}));
    EXPECT_TRUE(formats::journal_lines::read(text, "mqtt").pending.empty());
}

// A name that is no output's (a damaged byte, a character no name has) makes the
// line unreadable rather than a frame for somebody else.
TEST(Journal, AnOutputNameOutOfShapeIsADamagedLine) {
    for (const std::vector<std::string>& names :
         std::vector<std::vector<std::string>>{{"Share"}, {"sh are"}, {""}, {"share", ""}, {std::string(33, 'a')}}) {
        std::string text;
        formats::journal_lines::append_frame_line(text, frame(1, "A2B0"), names);
        const auto found = formats::journal_lines::read_journal(text);
        EXPECT_TRUE(found.waiting.empty()) << text;
        EXPECT_EQ(found.unreadable, 1U) << text;
    }
    EXPECT_TRUE(formats::journal_lines::valid_output_name("influx"));
    EXPECT_TRUE(formats::journal_lines::valid_output_name("team_2-a"));
}

// A compaction that leaves no frame keeps the numbering: the next frame, and with it
// MQTT's id, goes on from where the journal was, also when no frame is left in it.
TEST(Journal, ACompactedJournalKeepsTheNextNumberWithNoFrameLeft) {
    std::string text;
    formats::journal_lines::append_frame_line(text, frame(41, "AA"), std::vector<std::string>{"mqtt"});
    formats::journal_lines::append_mark_line(text, mark::sent, 41, "mqtt");
    const auto found = formats::journal_lines::read_journal(text);
    ASSERT_TRUE(found.waiting.empty());
    EXPECT_EQ(found.next_sequence, 42U);
    const auto emptied = formats::journal_lines::compacted(found.waiting, found.next_sequence);
    EXPECT_EQ(formats::journal_lines::read_journal(emptied).next_sequence, 42U);
    EXPECT_EQ(formats::journal_lines::read_journal(emptied).unreadable, 0U);
    // Frames after it go on from there; a damaged number line is no number.
    auto appended = emptied;
    formats::journal_lines::append_frame_line(appended, frame(42, "BB"), std::vector<std::string>{"mqtt"});
    EXPECT_EQ(formats::journal_lines::read_journal(appended).next_sequence, 43U);
    auto damaged = emptied;
    damaged[2] = '9';
    EXPECT_EQ(formats::journal_lines::read_journal(damaged).next_sequence, 1U);
    EXPECT_EQ(formats::journal_lines::read_journal(damaged).unreadable, 1U);
}

// A whole last line without its end is kept at its place from the first read on.
TEST(Journal, AWholeLastLineWithoutItsEndIsKeptAtItsPlace) {
    std::string text;
    formats::journal_lines::append_frame_line(text, frame(1, "AA"), std::vector<std::string>{"history"});
    formats::journal_lines::append_frame_line(text, frame(2, "BB"), std::vector<std::string>{"history"});
    text.pop_back();
    const auto found = formats::journal_lines::read_journal(text);
    EXPECT_TRUE(found.torn);
    ASSERT_EQ(found.waiting.size(), 2U);
    EXPECT_EQ(found.waiting[1].frame.hex, "BB");
    EXPECT_EQ(found.next_sequence, 3U);
    // Ended by the next append, it reads the same.
    text += '\n';
    formats::journal_lines::append_frame_line(text, frame(3, "CC"), std::vector<std::string>{"history"});
    const auto again = formats::journal_lines::read_journal(text);
    ASSERT_EQ(again.waiting.size(), 3U);
    EXPECT_EQ(again.waiting[1].frame.hex, "BB");
}

}  // namespace
