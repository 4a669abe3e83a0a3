// The journal the forwarding outputs and the history share, driven as the fan-out
// drives it: each output stages the frame, the journal appends it once, each output
// marks what it is done with.
#include "formats/journal_lines.hpp"
#include "outputs/journal.hpp"
#include "platform/platform.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using core::steady;

formats::journal_lines::record frame(int n) {
    return {0, core::received_time(1797330093000ms + std::chrono::seconds(n)), "A2B0" + std::to_string(1000 + n)};
}

std::size_t frame_lines(const std::string& text) {
    std::size_t count = 0;
    for (std::size_t at = 0; at < text.size(); at = text.find('\n', at) + 1) {
        if (text.compare(at, 2, "F ") == 0) ++count;
        if (text.find('\n', at) == std::string::npos) break;
    }
    return count;
}

class JournalRun : public ::testing::Test {
protected:
    test_support::temp_dir dir;
    platform::file_system& files = platform::system_files();
    core::lines said;
    steady::time_point now{};
    std::string path() const { return (dir.path() / "decoder.journal").string(); }
    std::string text() const { return test_support::read_all(path()); }
    std::string text_of_file() const { return text(); }

    // Each of `outputs` stages frame `n`, the journal appends it.
    std::uint64_t take(outputs::journal& journal, int n, const std::vector<std::string>& outputs) {
        std::uint64_t sequence = 0;
        for (const auto& name : outputs) sequence = journal.stage(name, frame(n))->sequence;
        journal.commit(now);
        return sequence;
    }
    void write(outputs::journal& journal) {
        now += 1s;
        journal.write_due(now, said);
    }
};

// Marks outweigh what waits: the journal is rewritten with only the frames some
// output still takes, each with those outputs, and a restart reads exactly them.
TEST_F(JournalRun, CompactionWhileFramesWaitKeepsEachWithItsOutputs) {
    std::vector<std::uint64_t> still_for_mqtt;
    std::size_t lines_before = 0;
    {
        outputs::journal journal(files, path());
        static_cast<void>(journal.join("influx", {}, now, said));
        static_cast<void>(journal.join("mqtt", {}, now, said));
        journal.start(now, said);
        std::vector<std::uint64_t> numbers;
        for (int n = 1; n <= 5000; ++n) {
            numbers.push_back(take(journal, n, {"influx", "mqtt"}));
            if (n % 100 == 0) write(journal);
        }
        lines_before = frame_lines(text());
        ASSERT_EQ(lines_before, 5000U);
        // InfluxDB takes them all, MQTT all but every seventh and the newest ten.
        for (std::size_t i = 0; i < numbers.size(); ++i) {
            journal.mark("influx", formats::journal_lines::mark::sent, numbers[i], now);
            if (i % 7 == 0 || i >= numbers.size() - 10) {
                still_for_mqtt.push_back(numbers[i]);
            } else {
                journal.mark("mqtt", formats::journal_lines::mark::sent, numbers[i], now);
            }
            if (i % 500 == 0) write(journal);
        }
        write(journal);
        ASSERT_TRUE(journal.marks_durable());
    }  // no stop: what the disk holds
    const auto written = text();
    EXPECT_LT(frame_lines(written), lines_before) << "not compacted";
    const auto found = formats::journal_lines::read_journal(written);
    EXPECT_EQ(found.unreadable, 0U);
    std::vector<std::uint64_t> waiting;
    for (const auto& entry : found.waiting) {
        waiting.push_back(entry.frame.sequence);
        EXPECT_EQ(entry.outputs, std::vector<std::string>{"mqtt"}) << entry.frame.sequence;
    }
    EXPECT_EQ(waiting, still_for_mqtt);

    outputs::journal again(files, path());
    EXPECT_TRUE(again.join("influx", {}, now, said).empty());
    const auto pending = again.join("mqtt", {}, now, said);
    ASSERT_EQ(pending.size(), still_for_mqtt.size());
    for (std::size_t i = 0; i < pending.size(); ++i) {
        EXPECT_EQ(pending[i]->sequence, still_for_mqtt[i]);
        const auto original = frame(static_cast<int>(still_for_mqtt[i]));
        EXPECT_EQ(pending[i]->hex, original.hex);
        EXPECT_EQ(pending[i]->received, original.received);
    }
    EXPECT_EQ(take(again, 5001, {"mqtt"}), 5001U);
}

// A stop right after a compaction that left nothing waiting: the numbers (MQTT's ids,
// by which subscribers drop repeats) go on, they never start again at 1.
TEST_F(JournalRun, NumbersGoOnPastACompactionThatLeftNothing) {
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        outputs::journal journal(files, path());
        EXPECT_TRUE(journal.join("mqtt", {}, now, said).empty());
        journal.start(now, said);
        for (int n = 1; n <= 300; ++n) {
            const auto sequence = take(journal, n, {"mqtt"});
            EXPECT_EQ(sequence, static_cast<std::uint64_t>(run * 300 + n));
            write(journal);
            journal.mark("mqtt", formats::journal_lines::mark::sent, sequence, now);
        }
        write(journal);
        journal.finish(now, said);
        // Compacted: no frame is left in it.
        EXPECT_EQ(frame_lines(text()), 0U) << text();
        EXPECT_LT(text().size(), 100U * 300U);
    }
}

// Read back a piece at a time, the journal finds what a reader of the whole file
// finds: across pieces, with marks before their frames, a number written twice, damaged
// and overlong lines, a number line and a last line without its end.
TEST_F(JournalRun, ReadBackInPiecesAsTheWholeFileReads) {
    const auto line_of = [](std::uint64_t n, const std::vector<std::string>& outputs) {
        std::string text;
        auto f = frame(static_cast<int>(n));
        f.sequence = n;
        formats::journal_lines::append_frame_line(text, f, outputs);
        return text;
    };
    const auto mark_of = [](std::uint64_t n, const char* output) {
        std::string text;
        formats::journal_lines::append_mark_line(text, formats::journal_lines::mark::sent, n, output);
        return text;
    };
    std::string many;  // past a piece: lines cross its edges
    for (std::uint64_t n = 1; n <= 30000; ++n) many += line_of(n, {"influx", "mqtt"});
    for (std::uint64_t n = 1; n <= 30000; n += 2) many += mark_of(n, "mqtt");
    std::string next_line;
    formats::journal_lines::append_next_line(next_line, 70);
    auto unended = line_of(9, {"mqtt"});
    unended.pop_back();
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"many", many},
        {"marks first", mark_of(2, "mqtt") + line_of(1, {"mqtt"}) + line_of(2, {"mqtt", "influx"})},
        {"a number twice", line_of(4, {"mqtt"}) + line_of(4, {"influx"}) + line_of(5, {"influx"})},
        {"damaged and overlong", line_of(1, {"mqtt"}) + "garbage\n" + std::string(300000, 'A') + "\n" +
                                     line_of(2, {"mqtt"}) + std::string(200, 'B')},
        {"number line, unended last", next_line + line_of(8, {"mqtt"}) + unended},
        {"untagged",
         [] {
             std::string text;
             auto f = frame(3);
             f.sequence = 3;
             formats::journal_lines::append_frame_line(text, f);
             return text;
         }()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::write_all(path(), c.text);
        const auto whole = formats::journal_lines::read_journal(c.text);
        outputs::journal journal(files, path(), "Journal", {1000000, std::size_t{1} << 30U});
        for (const char* name : {"mqtt", "influx", "share"}) {
            std::vector<std::uint64_t> expected;
            for (const auto& entry : whole.waiting)
                if (std::find(entry.outputs.begin(), entry.outputs.end(), name) != entry.outputs.end())
                    expected.push_back(entry.frame.sequence);
            std::vector<std::uint64_t> read;
            for (const auto* r : journal.join(name, {}, now, said)) {
                read.push_back(r->sequence);
                EXPECT_EQ(r->hex, frame(static_cast<int>(r->sequence)).hex);
            }
            EXPECT_EQ(read, expected) << name;
        }
        EXPECT_EQ(take(journal, 1, {"mqtt"}), whole.next_sequence);
    }
}

// A backlog past what an output keeps: each reads back only its newest, the others
// are said dropped once for each output and left out of the file at its next write.
TEST_F(JournalRun, ABacklogPastTheBoundIsReadBackFromTheNewest) {
    std::string text;
    for (int n = 1; n <= 12; ++n) {
        auto f = frame(n);
        f.sequence = static_cast<std::uint64_t>(n);
        formats::journal_lines::append_frame_line(text, f, std::vector<std::string>{"influx", "mqtt"});
    }
    for (std::uint64_t n = 1; n <= 9; ++n)
        formats::journal_lines::append_mark_line(text, formats::journal_lines::mark::sent, n, "mqtt");
    test_support::write_all(path(), text);
    outputs::journal journal(files, path(), "Journal", {5, std::size_t{64} << 20U});
    std::vector<std::uint64_t> influx;
    for (const auto* r : journal.join("influx", {}, now, said)) influx.push_back(r->sequence);
    std::vector<std::uint64_t> mqtt;
    for (const auto* r : journal.join("mqtt", {}, now, said)) mqtt.push_back(r->sequence);
    EXPECT_EQ(influx, (std::vector<std::uint64_t>{8, 9, 10, 11, 12}));
    EXPECT_EQ(mqtt, (std::vector<std::uint64_t>{10, 11, 12}));
    ASSERT_EQ(said.size(), 1U);
    EXPECT_EQ(said[0], "Journal " + path() +
                           ": 7 frames for influx waited beyond the 5 frames or 64 MiB it keeps; "
                           "the oldest are dropped");
    journal.start(now, said);
    take(journal, 13, {"influx"});
    write(journal);
    const auto found = formats::journal_lines::read_journal(text_of_file());
    std::vector<std::uint64_t> left;
    for (const auto& entry : found.waiting) left.push_back(entry.frame.sequence);
    EXPECT_EQ(left, (std::vector<std::uint64_t>{8, 9, 10, 11, 12, 13}));
    EXPECT_EQ(frame_lines(text_of_file()), 6U) << "compacted";
}

}  // namespace
