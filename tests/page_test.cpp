#include "formats/frame_window.hpp"
#include "formats/history_csv.hpp"
#include "formats/page.hpp"
#include "core/report.hpp"
#include "support/fixtures.hpp"
#include "support/forwarding.hpp"
#include "support/page_text.hpp"
#include "support/sha256.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <random>
#include <algorithm>
#include <map>
#include <optional>
#include <sstream>
#include <tuple>

namespace {

using namespace std::chrono_literals;
using fixtures::bytes;
using formats::frame_window;
using core::received_time;

// Midnight UTC, so an offset added to it reads directly as a time of day in the expected strings:
// t0 + 6h is 06:00:00 on the same date.
const received_time t0{std::chrono::sys_days{std::chrono::year{2026} / 12 / 15}};

// The length of data is not checked: it must hold at least block_size bytes. A temporary passed
// in, as in block_of(counted(0)), lives until the end of the full expression and so outlasts the
// add call around it.
core::block block_of(const bytes& data) { return core::block(data.data(), core::block_size); }

// The sample block with its counter (report line 17) set to n: tells frames apart.
bytes counted(std::uint32_t n) {
    // The counter takes bytes 36 to 39, lowest byte first: n = 0x0102 puts 0x02 in byte 36, 0x01
    // in byte 37 and zero in the other two. The rest stays as in the sample, so two such blocks
    // differ in the counter alone.
    bytes data = fixtures::sample_block();
    for (unsigned i = 0; i < 4; ++i) data[36 + i] = static_cast<std::uint8_t>(n >> (8 * i));
    return data;
}

std::uint32_t counter_of(const formats::kept_frame& frame) {
    return static_cast<std::uint32_t>(core::numeric_value(core::block(frame.block), 16));
}

// Lists the counters in index order, which the tests expect to be oldest to newest, so one vector
// comparison checks which frames were kept and in what order.
std::vector<std::uint32_t> counters(const frame_window& window) {
    std::vector<std::uint32_t> out;
    for (std::size_t i = 0; i < window.size(); ++i) out.push_back(counter_of(window[i]));
    return out;
}

// ---- The window

TEST(FrameWindow, KeepsTwentyFourHoursBackFromTheNewest) {
    frame_window window;
    window.add(t0, block_of(counted(0)));
    window.add(t0 + 1h, block_of(counted(1)));
    window.add(t0 + 24h, block_of(counted(2)));  // exactly a day after the first: kept
    EXPECT_EQ(counters(window), (std::vector<std::uint32_t>{0, 1, 2}));
    // The window now starts at t0 + 1ms. Frame 0 is one millisecond too old and goes, while frame
    // 1 at t0 + 1h stays.
    window.add(t0 + 24h + 1ms, block_of(counted(3)));
    EXPECT_EQ(counters(window), (std::vector<std::uint32_t>{1, 2, 3}));
    window.add(t0 + 72h, block_of(counted(4)));  // after a long silence only the newest
    EXPECT_EQ(counters(window), (std::vector<std::uint32_t>{4}));
    // The kept frame must carry its own reception time, not one left from the frames that were
    // dropped.
    EXPECT_EQ(window.newest().received, t0 + 72h);
}

// The five frames lie within five seconds, so age plays no part and the capacity of 3 alone
// decides: frames 0 and 1 make room for 3 and 4.
TEST(FrameWindow, DropsTheOldestWhenFull) {
    frame_window window(3);
    for (std::uint32_t n = 0; n < 5; ++n) window.add(t0 + std::chrono::seconds{n}, block_of(counted(n)));
    EXPECT_EQ(counters(window), (std::vector<std::uint32_t>{2, 3, 4}));
    EXPECT_EQ(window.capacity(), 3U);
}

TEST(FrameWindow, AFrameFromBeforeTheDayIsNotKeptOneWithinItIsInTimeOrder) {
    frame_window window;
    // This frame sets the newest time to t0 + 48h, so the day reaches back to t0 + 24h. The next
    // frame misses that by one millisecond.
    window.add(t0 + 48h, block_of(counted(0)));
    window.add(t0 + 24h - 1ms, block_of(counted(1)));  // clock set back more than a day
    window.add(t0 + 47h, block_of(counted(2)));        // set back an hour: kept, in its place
    // Frame 2 came last but is an hour older than frame 0, so it stands before it, and the newest
    // frame is still the first one added.
    EXPECT_EQ(counters(window), (std::vector<std::uint32_t>{2, 0}));
    EXPECT_EQ(window.newest().received, t0 + 48h);
}

// Two passes replayed the later first: the window holds them in time order, and when
// full it keeps the newest times, not the last to come.
TEST(FrameWindow, FramesOutOfOrderAreKeptInTimeOrder) {
    frame_window window(4);
    window.add(t0 + 18h, block_of(counted(0)));
    window.add(t0 + 18h + 10s, block_of(counted(1)));
    window.add(t0 + 6h, block_of(counted(2)));
    window.add(t0 + 6h + 10s, block_of(counted(3)));
    EXPECT_EQ(counters(window), (std::vector<std::uint32_t>{2, 3, 0, 1}));
    // The window is full at four, and this time is later than its oldest, frame 2 at t0 + 6h.
    // Frame 2 is dropped and the new frame goes between 3 and 0, not at the end.
    window.add(t0 + 6h + 20s, block_of(counted(4)));  // the oldest goes
    EXPECT_EQ(counters(window), (std::vector<std::uint32_t>{3, 4, 0, 1}));
    // Still within a day of the newest frame, so age would let it in. It is refused because
    // dropping a newer frame to make room for an older one would break the rule that the newest
    // times are kept.
    window.add(t0 + 1h, block_of(counted(5)));  // older than all while full: not kept
    EXPECT_EQ(counters(window), (std::vector<std::uint32_t>{3, 4, 0, 1}));
    // Being full, the window first drops frame 3. The new frame ties with frame 0 at t0 + 18h and
    // goes after it: equal times keep their order of arrival.
    window.add(t0 + 18h, block_of(counted(6)));  // the same time: after the one before it
    EXPECT_EQ(counters(window), (std::vector<std::uint32_t>{4, 0, 6, 1}));
    // The end follows the latest reception time, that of frame 1, although frame 6 was the last
    // one added.
    EXPECT_EQ(window.end(), t0 + 18h + 10s);
}

// A frame dated far ahead (a time frame of 9999) neither ends the window nor pushes
// the frames after it out; it is counted. A little ahead is a clock's usual error.
TEST(FrameWindow, FramesDatedInTheFutureAreLeftOutAndCounted) {
    // Both ways of ending the window must treat frames from the future alike; they differ only in
    // where the end lies, which the last check of the loop tests.
    for (const auto ending : {formats::window_end::newest_frame, formats::window_end::now}) {
        frame_window window(frame_window::default_capacity, ending);
        // The clock has to be set before the frames are added, since how far ahead a frame may be
        // is measured from it.
        window.set_now(t0 + 1h);
        const received_time far{std::chrono::sys_days{std::chrono::year{9999} / 12 / 31}};
        window.add(far, block_of(counted(0)));
        window.add(t0, block_of(counted(1)));
        // One millisecond past the allowance is left out, while frame 4, exactly on it, is kept.
        // With the frame of the year 9999 that makes two left out.
        window.add(t0 + 1h + frame_window::ahead + 1ms, block_of(counted(2)));
        window.add(t0 + 10min, block_of(counted(3)));
        window.add(t0 + 1h + frame_window::ahead, block_of(counted(4)));
        EXPECT_EQ(counters(window), (std::vector<std::uint32_t>{1, 3, 4}));
        EXPECT_EQ(window.left_out(), 2U);
        // A window ending now stays at the clock even though frame 4 is dated after it. A window
        // ending at its newest frame stretches to that frame.
        EXPECT_EQ(window.end(), ending == formats::window_end::now ? t0 + 1h : t0 + 1h + frame_window::ahead);
    }
}

// A clock that ran ahead and is set back: what it stamped is in the future now and
// goes; the window ends at the clock again. One that jumps ahead a day empties it.
TEST(FrameWindow, AWindowEndingNowFollowsTheClockBothWays) {
    frame_window window(frame_window::default_capacity, formats::window_end::now);
    window.set_now(t0);
    window.add(t0 - 18h, block_of(counted(0)));
    // The window now reaches back to t0 - 19h, so frame 0 at t0 - 18h survives the jump of the
    // clock.
    window.set_now(t0 + 5h);  // ran ahead
    window.add(t0 + 5h, block_of(counted(1)));
    window.add(t0 + 5h + 1s, block_of(counted(2)));
    // Setting the clock back checks the frames already held: those stamped around t0 + 5h are now
    // nearly five hours ahead, so they are removed and added to the left-out count.
    window.set_now(t0 + 1min);  // set right
    EXPECT_EQ(counters(window), (std::vector<std::uint32_t>{0}));
    EXPECT_EQ(window.left_out(), 2U);
    EXPECT_EQ(window.end(), t0 + 1min);
    // One minute ahead of the clock is within the allowance, so this frame is kept.
    window.add(t0 + 2min, block_of(counted(3)));
    EXPECT_EQ(counters(window), (std::vector<std::uint32_t>{0, 3}));
    // The start of the window moves to t0 - 18h + 1ms, which leaves frame 0 behind by one
    // millisecond without any frame being added.
    window.set_now(t0 + 6h + 1ms);  // a day after the first: it goes
    EXPECT_EQ(counters(window), (std::vector<std::uint32_t>{3}));
    window.add(t0 - 19h, block_of(counted(4)));  // a day before the clock: not kept
    EXPECT_EQ(counters(window), (std::vector<std::uint32_t>{3}));
    // The day now starts at t0 + 24h, later than the frame still held. The empty window must still
    // report the clock as its end, having no frame to take it from.
    window.set_now(t0 + 48h);
    EXPECT_TRUE(window.empty());
    EXPECT_EQ(window.end(), t0 + 48h);
}

// Six frames into a capacity of 4 make sure that frames have already been dropped before the
// clear, so it is tried on a window that has been full.
TEST(FrameWindow, ClearedWindowStartsAfresh) {
    frame_window window(4);
    for (std::uint32_t n = 0; n < 6; ++n) window.add(t0 + std::chrono::seconds{n}, block_of(counted(n)));
    window.clear();
    EXPECT_TRUE(window.empty());
    // Two days before the frames that were cleared: had the old newest time survived, this frame
    // and the next would be refused as more than a day old.
    window.add(t0 - 48h, block_of(counted(7)));  // no newest time remembered from before
    window.add(t0 - 47h, block_of(counted(8)));
    EXPECT_EQ(counters(window), (std::vector<std::uint32_t>{7, 8}));
}

// Against a plain model: any mix of arrivals, gaps, frames out of order and
// wrap-arounds keeps the same frames in the same order.
TEST(FrameWindow, MatchesASimpleModelOverManyFrames) {
    // The fixed seed gives the same sequence on each run, so the capacity and frame number printed
    // on failure are enough to reproduce it.
    std::mt19937 random(18);
    // Capacity 1 is the extreme where an accepted frame replaces the one held; with larger ones,
    // the day's limit as well as the capacity can drop frames.
    for (const std::size_t capacity : {1U, 2U, 7U, 64U}) {
        frame_window window(capacity);
        std::deque<std::pair<received_time, std::uint32_t>> model;  // in time, then arrival, order
        received_time now = t0;
        for (std::uint32_t n = 0; n < 3000; ++n) {
            const auto step = random() % 10;
            // Returns 0 up to below - 1 milliseconds. One branch of the choice that uses it is
            // evaluated, so each frame takes two random numbers whatever the step.
            const auto ms = [&random](unsigned long below) {
                return std::chrono::milliseconds{static_cast<long long>(random() % below)};
            };
            // Six steps in ten go forward by under 5 s, three by up to about 5.6 hours, and one
            // goes back by up to about 27.8 hours. The last can pass a whole day, so frames too
            // old to keep occur as well as late ones.
            now += step < 6 ? ms(5000) : step < 9 ? ms(20'000'000) : -ms(100'000'000);
            window.add(now, block_of(counted(n)));
            // A refused frame leaves the model as it was and skips the comparison. If the window
            // took it by mistake, the comparison after the next accepted frame can show it.
            if (!model.empty() && now < model.back().first - 24h) continue;
            // Room is made before the insert position is looked up, because removing the front of
            // the deque would spoil an iterator found earlier. With capacity 1 the model is
            // briefly empty here, and the insert then goes to its start.
            if (model.size() == capacity) {
                if (now < model.front().first) continue;
                model.pop_front();
            }
            // The upper bound is the place after the last entry with the same time, which keeps
            // equal times in order of arrival.
            const auto at = std::upper_bound(model.begin(), model.end(), now,
                                             [](received_time t, const auto& kept) { return t < kept.first; });
            // A frame that becomes the newest can push several old ones out of the day, so the
            // trimming after this is a loop. It can't empty the model, since the newest entry is
            // never more than a day older than itself.
            model.emplace(at, now, n);
            while (model.front().first < model.back().first - 24h) model.pop_front();
            // These are assertions that stop the test: after the first difference the two stay out
            // of step, and indexing by the size of the model would be wrong if the window were
            // shorter.
            ASSERT_EQ(window.size(), model.size()) << capacity << " " << n;
            for (std::size_t i = 0; i < model.size(); ++i) {
                ASSERT_EQ(window[i].received, model[i].first);
                ASSERT_EQ(counter_of(window[i]), model[i].second);
            }
        }
    }
}

// ---- The page

// The text after the next `open` at or after `at` up to the following `close`; `at`
// moves past it. Nothing, and `at` at npos, when either is missing.
std::string next_between(const std::string& page, std::size_t& at, std::string_view open, std::string_view close) {
    // A position of npos is passed through unchanged, so a caller can chain several searches and
    // test once at the end. An empty opening text matches at the current position, which gives
    // everything from there to the closing text. An empty result can also be a real match, so it
    // is the position that tells success from failure.
    const std::size_t from = at == std::string::npos ? at : page.find(open, at);
    const std::size_t to = from == std::string::npos ? from : page.find(close, from + open.size());
    if (to == std::string::npos) {
        at = std::string::npos;
        return {};
    }
    at = to + close.size();
    return page.substr(from + open.size(), to - from - open.size());
}

// The text a browser shows for some markup (textContent): the tags left out.
std::string text_of(const std::string& html) {
    // Entities are left as they are: an escaped less-than sign stays as its four characters, so
    // callers can compare the escaping too.
    std::string text;
    bool in_tag = false;
    for (const char c : html) {
        // Both angle brackets are dropped and set the state; what lies between them is skipped.
        // Text containing a bare angle bracket would be misread, so this suits markup whose text
        // is escaped.
        if (c == '<' || c == '>') in_tag = c == '<';
        else if (!in_tag) text += c;
    }
    return text;
}

// The text of every element marked with a report line number, by that number.
std::map<int, std::string> marked_values(const std::string& page) {
    std::map<int, std::string> values;
    // The loop ends when no further mark is found; the continue below goes back to this condition,
    // so the failed search stops it.
    for (std::size_t at = 0; at != std::string::npos;) {
        const std::string line_text = next_between(page, at, "data-line=\"", "\"");
        // After the search the position is just past the closing quote. A marked element ends its
        // tag there, whereas a figure goes on with more attributes and is passed over.
        if (at == std::string::npos || page.compare(at, 1, ">") != 0) continue;  // a figure's
        // A value sits in a table cell or a bold element, and the nearer end tag closes it. If one
        // kind no longer occurs, its npos is the largest value and the minimum picks the other.
        const std::size_t end = std::min(page.find("</td>", at), page.find("</b>", at));
        const int line = std::stoi(line_text);
        // A non-fatal check, because the fatal kind can't be used in a function that returns a
        // value. On a duplicate the later text replaces the earlier one.
        EXPECT_EQ(values.count(line), 0U) << "line " << line << " marked twice";
        values[line] = text_of(page.substr(at + 1, end - at - 1));
    }
    return values;
}

// What one figure says of itself, in its attributes and printed statistics, beside what its path
// really draws, so that the tests can hold the two against each other.
struct plot {
    int line;
    std::size_t points;    // data-points
    std::size_t vertices;  // M and l in the path
    // In path data an M lifts the pen and starts a new stretch, and each l draws on from there.
    // One M followed by two l is one pass with three vertices.
    std::size_t passes;    // M
    std::string newest, min, max;
    std::vector<std::pair<int, int>> at;  // each vertex, where it is drawn
};

// Collects the figures in page order. The reads from one figure share a moving position, so they
// must stay in the order in which the page writes the attributes, the statistics and the path.
std::vector<plot> plots_of(const std::string& page) {
    std::vector<plot> plots;
    for (std::size_t at = 0;;) {
        const std::string figure = next_between(page, at, "<figure class=\"plot\"", "</figure>");
        if (at == std::string::npos) break;
        std::size_t in = 0;
        plot p{};
        // A missing attribute gives an empty string, on which the number conversion throws, so a
        // changed page layout fails the test loudly and not with a zero.
        p.line = std::stoi(next_between(figure, in, "data-line=\"", "\""));
        p.points = std::stoul(next_between(figure, in, "data-points=\"", "\""));
        p.newest = next_between(figure, in, "data-stat=\"newest\">", "<");
        p.min = next_between(figure, in, "data-stat=\"min\">", "<");
        p.max = next_between(figure, in, "data-stat=\"max\">", "<");
        const std::string attributes = next_between(figure, in, "<path class=\"line\"", ">");
        std::size_t in_path = 0;
        // The leading space in the search keeps it from matching the end of a longer attribute
        // name, such as id.
        const std::string d = next_between(attributes, in_path, " d=\"", "\"");
        p.passes = static_cast<std::size_t>(std::count(d.begin(), d.end(), 'M'));
        p.vertices = p.passes + static_cast<std::size_t>(std::count(d.begin(), d.end(), 'l'));
        p.at = test_support::path_vertices(d);
        plots.push_back(p);
    }
    return plots;
}

// Gives the report as a list in which entry i is report line i + 1. A line break at the very end
// adds no empty entry, since getline finds nothing after it.
std::vector<std::string> report_lines(const bytes& data) {
    std::string text;
    core::format_report(block_of(data), "\n", text);
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST(StatusPage, EachValueReadsAsItsReportLine) {
    // Blocks of all zeros and all ones drive the fields to the ends of their bit patterns, where a
    // page that formatted values by itself would most easily differ from the report.
    const bytes zeros(core::block_size, 0x00);
    const bytes ones(core::block_size, 0xFF);
    bytes alternating(core::block_size, 0x55);
    alternating[30] = 0xAA;
    for (const bytes& data : {fixtures::sample_block(), zeros, ones, alternating, counted(7)}) {
        frame_window window;
        window.add(t0, block_of(data));
        std::string page;
        formats::format_page(window, "Station", page);
        const auto values = marked_values(page);
        const auto lines = report_lines(data);
        // Checked before the loop so that a page with too few or too many marked values stops
        // here, and not in a lookup that throws.
        ASSERT_EQ(values.size(), core::report_lines);
        for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(values.at(static_cast<int>(i + 1)), lines[i]) << i + 1;
    }
}

// Reads the mark from the class of each list item and the bit number from its text, so what is
// tested is that the two belong together.
TEST(StatusPage, StatusBitsAreMarkedOnOrOff) {
    frame_window window;
    window.add(t0, block_of(fixtures::sample_block()));
    std::string page;
    formats::format_page(window, "Station", page);
    // Status byte 0xA5: bits 0, 2, 5 and 7 set, most significant first; 0xFF at bit 24.
    std::map<int, std::string> marks;
    for (std::size_t at = 0;;) {
        // Two searches in a row with one test after them: if the first fails, the second fails
        // too, and the unfinished entry is not stored.
        const std::string mark = next_between(page, at, "<li class=\"", "\"");
        const std::string number = next_between(page, at, " Bit ", " ");
        if (at == std::string::npos) break;
        marks[std::stoi(number)] = mark;
    }
    ASSERT_EQ(marks.size(), core::status_values);
    // A selection of bits in both states; the count above covers the rest.
    const std::map<int, std::string> some{{0, "on"}, {1, "off"}, {4, "off"}, {5, "on"}, {8, "off"},
                                          {10, "on"}, {12, "on"}, {15, "off"}, {24, "on"}};
    for (const auto& [number, mark] : some) EXPECT_EQ(marks.at(number), mark) << "bit " << number;
}

TEST(StatusPage, APlotPerNumericValueWithAPointPerFrame) {
    frame_window window;
    for (std::uint32_t n = 0; n < 50; ++n) {
        bytes data = counted(n);
        data[0] = static_cast<std::uint8_t>(n);  // voltage 1 from 3.072 V to 3.121 V
        window.add(t0 + std::chrono::seconds{10 * n}, block_of(data));
    }
    std::string page;
    formats::format_page(window, "Station", page);
    const auto plots = plots_of(page);
    ASSERT_EQ(plots.size(), 24U);  // 26 numeric values less the two dates and times
    for (const auto& p : plots) {
        EXPECT_NE(p.line, 18);
        EXPECT_NE(p.line, 23);
        EXPECT_EQ(p.points, 50U) << p.line;
        EXPECT_EQ(p.vertices, 50U) << p.line;
        EXPECT_EQ(p.passes, 1U) << p.line;
    }
    const auto voltage = std::find_if(plots.begin(), plots.end(), [](const plot& p) { return p.line == 1; });
    ASSERT_NE(voltage, plots.end());
    EXPECT_EQ(voltage->newest, "3.121 V");
    EXPECT_EQ(voltage->min, "3.072 V");
    EXPECT_EQ(voltage->max, "3.121 V");
    const auto counter = std::find_if(plots.begin(), plots.end(), [](const plot& p) { return p.line == 17; });
    ASSERT_NE(counter, plots.end());
    EXPECT_EQ(counter->min, "0");
    EXPECT_EQ(counter->max, "49");
}

TEST(StatusPage, TheLineBreaksBetweenPasses) {
    struct gap_case {
        std::chrono::milliseconds apart;
        std::size_t passes;
    };
    // A gap of exactly pass_gap still joins two frames; one millisecond more starts a new pass.
    const gap_case cases[] = {{1s, 1}, {formats::pass_gap, 1}, {formats::pass_gap + 1ms, 2}, {90min, 2}};
    for (const auto& c : cases) {
        frame_window window;
        received_time at = t0;
        for (std::uint32_t n = 0; n < 3; ++n) window.add(at += 10s, block_of(counted(n)));
        at += c.apart;
        // The time is advanced first and the 10 s taken off again, so the first frame here comes
        // exactly c.apart after the last one above. For 1 s the frames are at 10, 20, 30, then 31
        // and 41 seconds.
        for (std::uint32_t n = 3; n < 5; ++n) window.add((at += 10s) - 10s, block_of(counted(n)));
        std::string page;
        formats::format_page(window, "Station", page);
        for (const auto& p : plots_of(page)) {
            EXPECT_EQ(p.passes, c.passes) << c.apart.count() << " ms, line " << p.line;
            EXPECT_EQ(p.vertices, 5U);
        }
    }
}

// The values are those of the last frame taken, as the report's are, whether it is
// plotted or not: dated far ahead, or of unknown time with nothing to plot.
TEST(StatusPage, ShowsTheLastFrameTakenWhateverItsTime) {
    // The frame shown at the top is passed separately from the window, since it may have no known
    // time, or one that the window refuses.
    struct shown_case {
        std::optional<received_time> received;
        std::string_view says;
    };
    const received_time far{std::chrono::sys_days{std::chrono::year{9999} / 12 / 31}};
    const shown_case cases[] = {
        {far, "<time id=\"received\" datetime=\"9999-12-31T00:00:00.000Z\""},
        {std::nullopt, "Newest frame: reception time unknown."},
    };
    for (const auto& c : cases) {
        for (const bool plotted : {true, false}) {
            frame_window window;
            // The clock makes the frame of the year 9999 count as future. Without a clock set, the
            // message about the left-out frame would have nothing to measure against.
            window.set_now(t0 + 1h);
            if (plotted) {
                for (std::uint32_t n = 1; n <= 3; ++n) window.add(t0 + std::chrono::seconds{n}, block_of(counted(n)));
            }
            // The window refuses the far frame but counts it. A frame of unknown time can't be
            // added at all, and is not counted either.
            if (c.received) window.add(*c.received, block_of(counted(9)));
            formats::shown_frame shown{c.received, {}};
            std::copy_n(counted(9).begin(), core::block_size, shown.block.begin());
            std::string page;
            formats::format_page(window, shown, "Station", page);
            const auto values = marked_values(page);
            const auto lines = report_lines(counted(9));
            ASSERT_EQ(values.size(), core::report_lines);
            for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(values.at(static_cast<int>(i + 1)), lines[i]);
            EXPECT_NE(page.find(c.says), std::string::npos) << c.says;
            EXPECT_NE(page.find(plotted ? "3 frames in the last 24 hours." : "0 frames in the last 24 hours."),
                      std::string::npos);
            // The two sides are compared as booleans, so the message must be there when the far
            // frame was added and absent otherwise.
            EXPECT_EQ(page.find("1 frame dated in the future was left out.") != std::string::npos,
                      c.received.has_value())
                << "only when one was";
            const auto plots = plots_of(page);
            EXPECT_EQ(plots.size(), plotted ? 24U : 0U);
            for (const auto& p : plots) {
                EXPECT_EQ(p.points, 3U);
                // The newest statistic follows the frame shown, not the last plotted point: the
                // counter reads 9 here while the plotted frames hold 1 to 3.
                EXPECT_EQ(p.newest, lines[static_cast<std::size_t>(p.line - 1)]) << "now, as the report";
            }
            EXPECT_EQ(page.find("Nothing to plot") == std::string::npos, plotted);
        }
    }
}

// Frames in any order, a little ahead of the clock or about to leave the day: every
// point is drawn inside its plot, from left to right in time.
TEST(StatusPage, EveryPointLiesInsideItsPlot) {
    for (const auto ending : {formats::window_end::newest_frame, formats::window_end::now}) {
        frame_window window(frame_window::default_capacity, ending);
        window.set_now(t0 + 24h);
        std::uint32_t n = 0;
        // The passes are added out of order, and the last starts at the clock and runs 90 seconds
        // past it. When the window ends now, those points must still be drawn no further right
        // than the edge.
        for (const auto pass : {t0 + 18h, t0 + 6h, t0 + 40min, t0 + 24h}) {
            for (int i = 0; i < 10; ++i) window.add(pass + std::chrono::seconds{10 * i}, block_of(counted(n++)));
        }
        std::string page;
        formats::format_page(window, "Station", page);
        const auto plots = plots_of(page);
        ASSERT_EQ(plots.size(), 24U);
        for (const auto& p : plots) {
            ASSERT_EQ(p.at.size(), 40U);
            for (std::size_t i = 0; i < p.at.size(); ++i) {
                const auto [x, y] = p.at[i];
                // The plot's area runs from 8 to 792 across and from 10 to 166 down, edges
                // included.
                EXPECT_TRUE(x >= 8 && x <= 792 && y >= 10 && y <= 166) << p.line << ": " << x << "," << y;
                if (i > 0) {
                    // Equal positions are allowed: 784 units stand for 86400 s, about 110 s a
                    // unit, so frames 10 s apart often share one x after rounding.
                    EXPECT_GE(x, p.at[i - 1].first) << p.line;
                }
            }
            EXPECT_EQ(p.passes, 4U);
        }
    }
}

// A station's window ends at its clock: a frame half a day old is drawn halfway.
TEST(StatusPage, AStationsPlotsEndAtItsClock) {
    struct end_case {
        formats::window_end ending;
        int x;
    };
    // Half way along the plot's area, which starts right of the value labels' margin.
    for (const auto c : {end_case{formats::window_end::now, 471}, end_case{formats::window_end::newest_frame, 792}}) {
        frame_window window(frame_window::default_capacity, c.ending);
        window.set_now(t0 + 12h);
        window.add(t0, block_of(counted(1)));
        std::string page;
        formats::format_page(window, "Station", page);
        for (const auto& p : plots_of(page)) {
            ASSERT_EQ(p.at.size(), 1U);
            EXPECT_EQ(p.at[0].first, c.x) << p.line;
        }
    }
}

TEST(StatusPage, EscapesText) {
    struct escape_case {
        std::string_view text;
        std::string_view html;
    };
    // The last case holds text that is already escaped. It must be escaped once more, so that the
    // browser shows it exactly as given.
    const escape_case cases[] = {
        {"", ""},
        {"plain 3.3 V", "plain 3.3 V"},
        {"<script>", "&lt;script&gt;"},
        {"a & b", "a &amp; b"},
        {"\"quoted\" 'single'", "&quot;quoted&quot; &#39;single&#39;"},
        {"&amp;", "&amp;amp;"},
    };
    for (const auto& c : cases) {
        // The text already in the string shows that the function appends and leaves what was
        // there.
        std::string out = "kept:";
        formats::append_html_escaped(out, c.text);
        EXPECT_EQ(out, "kept:" + std::string(c.html));
    }
    frame_window window;
    window.add(t0, block_of(fixtures::sample_block()));
    std::string page;
    // The title goes into the page's text and head, so markup in it must come out as text. The
    // search for the bare image tag covers the whole page, not just the title.
    formats::format_page(window, "<img src=x onerror=alert(1)> & \"co\"", page);
    EXPECT_EQ(page.find("<img"), std::string::npos);
    EXPECT_NE(page.find("<title>&lt;img src=x onerror=alert(1)&gt; &amp; &quot;co&quot;</title>"), std::string::npos);
}

TEST(StatusPage, SelfContainedAndReloading) {
    frame_window window;
    // The odd milliseconds show that the time keeps its fraction in all three forms: the
    // machine-readable attribute, the count of milliseconds since 1970 and the visible text.
    window.add(t0 + 1234ms, block_of(fixtures::sample_block()));
    std::string page;
    formats::format_page(window, "Station", page);
    EXPECT_NE(page.find("content=\"default-src 'none'; "), std::string::npos);
    EXPECT_NE(page.find("<meta http-equiv=\"refresh\" content=\"5\">"), std::string::npos);
    // Each of these would load something from elsewhere, link away or loosen the policy. The
    // search covers the whole page, style and script included, so even a comment there containing
    // one of them fails the test.
    for (const char* outside : {"src=", "href=", "http:", "https:", "url(http", "@import", "unsafe-"})
        EXPECT_EQ(page.find(outside), std::string::npos) << outside;
    EXPECT_NE(page.find("<time id=\"received\" datetime=\"2026-12-15T00:00:01.234Z\" data-ms=\"1797292801234\">"
                        "2026-12-15 00:00:01.234 UTC</time>"),
              std::string::npos);
}

using test_support::sha256_base64;

// A stale hash leaves the page unstyled and its script dead in every browser, with
// nothing said but in the browser's console: the policy must name what the page holds.
TEST(StatusPage, ThePolicyNamesTheInlineStyleAndScript) {
    // The hash itself, checked against openssl's: padding within a block and beyond it.
    EXPECT_EQ(sha256_base64(""), "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=");
    // Three bytes and their padding fit in one chunk; the 1000 bytes of the next case take 16, so
    // the state carried between chunks is tested as well.
    EXPECT_EQ(sha256_base64("abc"), "ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=");
    EXPECT_EQ(sha256_base64(std::string(1000, 'a')), "Qe3s5C1j6Nm/UVqbppMuHCDLyfWl0TRkWttdsblzfqM=");
    // 56 bytes: the padding takes a block more.
    EXPECT_EQ(sha256_base64(std::string(56, 'b')), "pfxuIDpMK2V9DRU4hZMkFLL/xqk/D4v4sxgzFeWnISw=");
    frame_window window;
    window.add(t0, block_of(fixtures::sample_block()));
    std::string page;
    formats::format_page(window, "Station", page);
    std::size_t at = 0;
    // The policy is read from the page itself, so the test compares two parts of the same output
    // and needs no change when the style or script is edited.
    const std::string policy = next_between(page, at, "Content-Security-Policy\" content=\"", "\"");
    for (const auto& [open, close, directive] : {std::tuple{"<style>", "</style>", "style-src"},
                                                 std::tuple{"<script>", "</script>", "script-src"}}) {
        std::size_t in = 0;
        // The text is taken exactly as it stands between the tags, spaces and line breaks
        // included, since a browser hashes the same characters.
        const std::string inline_text = next_between(page, in, open, close);
        ASSERT_NE(in, std::string::npos) << open;
        // Continues from the end of the first element: a second one with content would need its
        // own hash in the policy.
        EXPECT_EQ(next_between(page, in, open, close), "") << "one " << open << " only";
        std::size_t in_policy = 0;
        // The hash must follow the name of its directive directly, so a style hash listed under
        // the script directive is not accepted.
        EXPECT_EQ(next_between(policy, in_policy, std::string(directive) + " 'sha256-", "'"),
                  sha256_base64(inline_text))
            << directive;
    }
}

TEST(StatusPage, WithoutFramesSaysSo) {
    const frame_window window;
    // Formatting a page replaces the string instead of adding to it, so the document type must
    // stand at position 0 afterwards.
    std::string page = "left over from before";
    formats::format_page(window, "Station", page);
    EXPECT_EQ(page.rfind("<!DOCTYPE html>", 0), 0U);
    EXPECT_NE(page.find("No telemetry frame received yet."), std::string::npos);
    EXPECT_TRUE(marked_values(page).empty());
    EXPECT_TRUE(plots_of(page).empty());
}

// The tick labels of the 24-hour plot of report line `line`, top to bottom, with their
// heights.
std::vector<std::pair<int, std::string>> ticks_of(const std::string& page, int line) {
    // A missing figure leaves npos, which passes through both searches and ends in an empty list.
    // The search is limited to the day's drawing, so ticks of the pass view are not mixed in.
    std::size_t at = page.find("<figure class=\"plot\" data-line=\"" + std::to_string(line) + "\"");
    const std::string figure = next_between(page, at, "<svg class=\"day\"", "</svg>");
    std::vector<std::pair<int, std::string>> ticks;
    for (std::size_t in = 0;;) {
        const std::string attributes = next_between(figure, in, "<text class=\"tick\"", ">");
        // The empty opening text starts right after the bracket that ends the attributes, so the
        // label is everything up to the end tag.
        const std::string label = next_between(figure, in, "", "</text>");
        if (in == std::string::npos) break;
        std::size_t in_text = 0;
        ticks.emplace_back(std::stoi(next_between(attributes, in_text, " y=\"", "\"")), label);
    }
    return ticks;
}

TEST(StatusPage, PlotsHaveTicksInTheValuesUnit) {
    frame_window window;
    bytes low = counted(0);
    low[0] = 0x00;   // voltage 1: 3.072 V
    low[22] = 0xEC;  // temperature 1: -20 Deg. C
    low[23] = 0xFF;
    bytes high = counted(49);
    high[0] = 0x31;  // 3.121 V; temperature 1 stays at the sample's 20 Deg. C
    window.add(t0, block_of(low));
    window.add(t0 + 1min, block_of(high));
    std::string page;
    formats::format_page(window, "Station", page);

    const struct {
        int line;
        std::vector<std::string> labels;  // from the lowest value up
    } cases[] = {
        // Five labels of a step of 0.01 V would stand closer than a label's height.
        {1, {"3.08 V", "3.1 V", "3.12 V"}},
        {17, {"0", "20", "40"}},
        {12, {"-20 Deg. C", "-10 Deg. C", "0 Deg. C", "10 Deg. C", "20 Deg. C"}},
        {2, {"5.0 V"}},  // the same in every frame: one tick at the value
    };
    for (const auto& c : cases) {
        const auto ticks = ticks_of(page, c.line);
        std::vector<std::string> labels;
        for (const auto& tick : ticks) labels.push_back(tick.second);
        EXPECT_EQ(labels, c.labels) << "line " << c.line;
        for (std::size_t i = 1; i < ticks.size(); ++i)
            EXPECT_LT(ticks[i].first, ticks[i - 1].first) << "line " << c.line << ": higher values stand higher";
        for (const auto& tick : ticks) {
            EXPECT_GE(tick.first, 20) << "line " << c.line << ": a label cut off at the top";
            EXPECT_LE(tick.first, 166 + 9) << "line " << c.line << ": a label below the plot";
        }
    }
}

// The pass view of the plot of report line `line`: its path's vertices and passes, and
// its time labels.
struct pass_view {
    std::size_t points = 0;  // data-pass-points
    std::size_t vertices = 0;
    std::size_t passes = 0;
    std::vector<std::string> times;
};

pass_view pass_view_of(const std::string& page, int line) {
    std::size_t at = page.find("<figure class=\"plot\" data-line=\"" + std::to_string(line) + "\"");
    // The position stands at the start of the figure, and the empty opening text takes all from
    // there to its end, so nothing from the next figure can be read.
    const std::string figure = next_between(page, at, "", "</figure>");
    pass_view view;
    std::size_t in = 0;
    // The attribute is read before the drawing because it comes first in the figure. If the figure
    // is missing, the conversion of the empty string throws.
    view.points = std::stoul(next_between(figure, in, "data-pass-points=\"", "\""));
    const std::string svg = next_between(figure, in, "<svg class=\"pass\"", "</svg>");
    std::size_t in_svg = 0;
    const std::string d = next_between(svg, in_svg, " d=\"", "\"");
    view.passes = static_cast<std::size_t>(std::count(d.begin(), d.end(), 'M'));
    view.vertices = view.passes + static_cast<std::size_t>(std::count(d.begin(), d.end(), 'l'));
    // A position of its own, starting again at the front of the drawing, so the labels are found
    // whether they stand before or after the path. Centred text is what sets the time labels apart
    // from the value ticks.
    for (std::size_t in_time = 0;;) {
        const std::string time = next_between(svg, in_time, "text-anchor=\"middle\">", "</text>");
        if (in_time == std::string::npos) break;
        view.times.push_back(time);
    }
    return view;
}

TEST(StatusPage, ThePassViewShowsTheLastRunOfFramesAlone) {
    frame_window window;
    // Each loop advances the time before it adds the frame, so the earlier pass runs from 06:00:30
    // to 06:02:00, and the three hours are counted from its last frame.
    received_time at = t0 + 6h;
    for (std::uint32_t n = 0; n < 4; ++n) window.add(at += 30s, block_of(counted(n)));  // an earlier pass
    at += 3h;
    for (std::uint32_t n = 4; n < 12; ++n) {
        // Gaps up to the limit, and never over it, stay within one pass.
        at += n == 8 ? formats::pass_gap : std::chrono::minutes{1};
        window.add(at, block_of(counted(n)));
    }
    std::string page;
    formats::format_page(window, "Station", page);
    const auto view = pass_view_of(page, 17);
    // Frames 4 to 11. The four of the earlier pass must not be counted, and the long gap before
    // frame 8 must not cut the pass in two.
    EXPECT_EQ(view.points, 8U);
    EXPECT_EQ(view.vertices, 8U);
    EXPECT_EQ(view.passes, 1U);
    // 09:02:00 to 09:14:00 (12 min): ticks every 5 min of the day.
    EXPECT_EQ(view.times, (std::vector<std::string>{"09:05", "09:10"}));
    // Its own value range: the counter of the pass alone, 4 to 11.
    const std::string figure = page.substr(page.find("<figure class=\"plot\" data-line=\"17\""));
    // The label 0 belongs to the day view, where the counter starts at 0, so the search for it has
    // to stop at the end of the pass drawing.
    const std::string pass_svg = figure.substr(figure.find("<svg class=\"pass\""));
    EXPECT_NE(pass_svg.find(">4</text>"), std::string::npos);
    EXPECT_EQ(pass_svg.substr(0, pass_svg.find("</svg>")).find(">0</text>"), std::string::npos);

    // The day view still shows every frame, with both passes.
    const auto plots = plots_of(page);
    ASSERT_FALSE(plots.empty());
    // The first path of the figure, which plots_of reads, is the one for the day: 4 + 8 frames in
    // two passes.
    EXPECT_EQ(plots.front().vertices, 12U);
    EXPECT_EQ(plots.front().passes, 2U);
}

TEST(StatusPage, ASingleFramePassIsOneDot) {
    frame_window window;
    window.add(t0, block_of(counted(0)));
    // An hour is longer than the gap allowed within a pass, so the last pass is this frame alone.
    // It must still have one vertex, and the button for the pass view must still be offered.
    window.add(t0 + 1h, block_of(counted(1)));
    std::string page;
    formats::format_page(window, "Station", page);
    const auto view = pass_view_of(page, 17);
    EXPECT_EQ(view.points, 1U);
    EXPECT_EQ(view.vertices, 1U);
    EXPECT_NE(page.find("<svg class=\"pass\""), std::string::npos);
    EXPECT_NE(page.find("button type=\"button\" data-view=\"pass\""), std::string::npos);
}

// ---- The operator's names and limits, and the station's state

// The class of the element marked with report line `line`, and the row or item it
// stands in (the visible word goes there).
struct marked {
    std::string classes;
    std::string row;
};

marked marked_line(const std::string& page, int line) {
    // The closing bracket in the search text leaves out the figures, which carry the same number
    // but more attributes behind it.
    const std::string mark = "data-line=\"" + std::to_string(line) + "\">";
    const std::size_t at = page.find(mark);
    if (at == std::string::npos) return {};
    // Goes back to the start of the tag that holds the mark, so a class written before the line
    // number is found.
    const std::size_t tag = page.rfind('<', at);
    // When just one of the two tags occurs before the mark, the other search gives npos, the
    // largest value, and the minimum picks the one that exists.
    const std::size_t row = std::min(page.rfind("<tr>", at), page.rfind("<li", at));
    const std::size_t row_end = page.find('\n', at);
    marked found;
    std::size_t in = 0;
    const std::string attributes = page.substr(tag, at - tag);
    found.classes = next_between(attributes, in, "class=\"", "\"");
    found.row = page.substr(row, row_end - row);
    return found;
}

// Copies block_size bytes, so data must be at least that long. The frame shown keeps its own copy,
// and temporary bytes may be passed.
formats::shown_frame shown_of(const bytes& data, received_time received) {
    formats::shown_frame shown{received, {}};
    std::copy_n(data.begin(), core::block_size, shown.block.begin());
    return shown;
}

// The sample block's voltage 1 reads 3.3 V, status bit 0 YES (set), bit 1 NO.
TEST(StatusPageWithChannels, ShowsTheOperatorsNamesEscapedBesideTheGenericOnes) {
    formats::channels table;
    table.title = "Sat <1> & \"co\"";
    table.lines[0].name = "Battery <main>";
    table.lines[0].note = "Cells 'A' & B";
    table.lines[16].name = "Frame counter";
    table.lines[26].name = "Heater";
    frame_window window;
    window.add(t0, block_of(fixtures::sample_block()));
    std::string page;
    // The facts hold a pointer to the table, so the table must outlive the call. The title in the
    // table takes the place of Station.
    formats::format_page(window, shown_of(fixtures::sample_block(), t0), formats::page_facts{"Station", &table}, page);
    EXPECT_EQ(page.find("<main>"), page.find("<main>\n")) << "no markup from the file";
    EXPECT_EQ(page.find("<1>"), std::string::npos);
    EXPECT_NE(page.find("<title>Sat &lt;1&gt; &amp; &quot;co&quot;</title>"), std::string::npos);
    EXPECT_NE(page.find("<h1>Sat &lt;1&gt; &amp; &quot;co&quot;</h1>"), std::string::npos);
    // The operator's name comes first, then the generic name with its unit in small print, then
    // the note, each escaped.
    EXPECT_NE(marked_line(page, 1).row.find("<th scope=\"row\">Battery &lt;main&gt;<small>voltage 1 (V)</small>"
                                            "<span class=\"remark\">Cells &#39;A&#39; &amp; B</span>"),
              std::string::npos)
        << marked_line(page, 1).row;
    EXPECT_NE(marked_line(page, 2).row.find("<th scope=\"row\">Voltage 2</th>"), std::string::npos)
        << "no name given: the generic one alone";
    EXPECT_NE(marked_line(page, 27).row.find("Heater<small>status bit 0</small>"), std::string::npos);
    EXPECT_NE(page.find("<span class=\"name\">Frame counter<small>counter</small>"), std::string::npos);
    EXPECT_NE(page.find("aria-label=\"Battery &lt;main&gt;, each frame of the last 24 hours\""), std::string::npos);
    // The values still read as the report's.
    const auto values = marked_values(page);
    // The names change the labels and not the values, so the comparison with the report still has
    // to hold for the whole page.
    const auto lines = report_lines(fixtures::sample_block());
    ASSERT_EQ(values.size(), core::report_lines);
    for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(values.at(static_cast<int>(i + 1)), lines[i]) << i + 1;

    // A file without a title keeps the page's own.
    table.title.clear();
    formats::format_page(window, shown_of(fixtures::sample_block(), t0), formats::page_facts{"Station", &table}, page);
    EXPECT_NE(page.find("<h1>Station</h1>"), std::string::npos);
}

// Levels come from the frame shown, not the newest plotted; a value on a limit is on
// its good side; a bit against its normal state; no limits, no level at all.
TEST(StatusPageWithChannels, MarksEachValueNormalWarningOrAlarm) {
    struct level_case {
        std::string_view what;
        int line;
        formats::limits bounds;
        std::optional<bool> normal;
        std::string_view level;  // empty: not judged
    };
    const level_case cases[] = {
        {"no limits", 1, {}, std::nullopt, ""},
        {"inside", 1, {3.0, 3.4, 2.9, 3.5}, std::nullopt, "normal"},
        {"on the warning limit", 1, {std::nullopt, 3.3, std::nullopt, std::nullopt}, std::nullopt, "normal"},
        {"above warning", 1, {std::nullopt, 3.299, std::nullopt, 3.4}, std::nullopt, "warning"},
        {"below warning", 1, {3.31, std::nullopt, 3.0, std::nullopt}, std::nullopt, "warning"},
        {"above alarm", 1, {std::nullopt, 3.0, std::nullopt, 3.1}, std::nullopt, "alarm"},
        {"below alarm", 1, {3.5, std::nullopt, 3.4, std::nullopt}, std::nullopt, "alarm"},
        {"negative degrees", 13, {std::nullopt, std::nullopt, -0.5, std::nullopt}, std::nullopt, "alarm"},
        {"bit in its normal state", 27, {}, true, "normal"},
        {"bit out of it", 28, {}, true, "alarm"},
        {"bit set, out of it", 27, {}, false, "alarm"},
        {"bit without one", 28, {}, std::nullopt, ""},
    };
    frame_window window;
    bytes plotted = fixtures::sample_block();
    plotted[0] = 0x00;  // the newest plotted frame reads 3.072 V: not what is judged
    plotted[1] = 0x0C;
    window.add(t0, block_of(plotted));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        formats::channels table;
        table.lines[static_cast<std::size_t>(c.line - 1)].bounds = c.bounds;
        table.lines[static_cast<std::size_t>(c.line - 1)].normal = c.normal;
        formats::shown_frame shown{t0 + 1min, {}};
        std::copy_n(fixtures::sample_block().begin(), core::block_size, shown.block.begin());
        std::string page;
        formats::format_page(window, shown, formats::page_facts{"Station", &table}, page);
        const marked m = marked_line(page, c.line);
        std::string classes = m.classes;
        if (classes.rfind("utc", 0) == 0) classes.erase(0, 4);
        EXPECT_EQ(classes, c.level);
        EXPECT_EQ(m.row.find("&#9650; warning</span>") != std::string::npos, c.level == "warning") << m.row;
        EXPECT_EQ(m.row.find("&#10006; alarm</span>") != std::string::npos, c.level == "alarm") << m.row;
        if (c.line > 26) {
            // The dot takes the level's colour from its item's class: never green in alarm.
            const std::size_t mark = page.find("data-line=\"" + std::to_string(c.line) + "\">");
            const std::string item = page.substr(page.rfind("<li", mark), 80);
            const bool set = item.find("&#9679;") != std::string::npos;
            const std::string judged = c.level == "alarm" || c.level == "warning" ? " " + std::string(c.level) : "";
            EXPECT_TRUE(item.starts_with(std::string("<li class=\"") + (set ? "on" : "off") + judged + "\">"))
                << item;
        }
        // Every other line is unjudged.
        for (int line = 1; line <= 43; ++line) {
            if (line != c.line) {
                EXPECT_EQ(marked_line(page, line).classes.find_first_of("nwa"), std::string::npos) << line;
            }
        }
        if (c.line <= 26) {
            const std::string figure = page.substr(page.find("<figure class=\"plot\" data-line=\"" +
                                                             std::to_string(c.line) + "\""));
            std::size_t in = 0;
            EXPECT_EQ(next_between(figure, in, "<b", " data-stat=\"newest\""),
                      c.level.empty() ? std::string() : " class=\"" + std::string(c.level) + "\"");
        }
    }
}

// The bands of a plot: each range from its limit to the next one out, or to the edge,
// behind the line and inside the plot. The y coordinates of each view's bands.
struct band {
    std::string level;
    int top;
    int bottom;
    // Compares level, top and bottom, which lets whole lists of bands be compared in one check.
    bool operator==(const band&) const = default;
    // Lets the test library print a band readably when such a comparison fails.
    friend std::ostream& operator<<(std::ostream& out, const band& b) {
        return out << b.level << ' ' << b.top << '-' << b.bottom;
    }
};

std::vector<band> bands_of(const std::string& page, int line, std::string_view view) {
    const std::size_t figure = page.find("<figure class=\"plot\" data-line=\"" + std::to_string(line) + "\"");
    std::size_t at = figure;
    const std::string svg = next_between(page, at, "<svg class=\"" + std::string(view) + "\"", "</svg>");
    std::vector<band> found;
    std::size_t in = 0;
    const std::string bands = next_between(svg, in, "<g class=\"bands\">", "</g>");
    // Without a group of bands, the position is npos and the text empty, so the loop below finds
    // nothing and the list stays empty.
    if (in != std::string::npos) {
        // SVG paints in document order: what comes earlier in the text lies behind what follows.
        EXPECT_LT(svg.find("<g class=\"bands\">"), svg.find("<path")) << "behind the line";
    }
    for (std::size_t b = 0;;) {
        const std::string rect = next_between(bands, b, "<rect ", "/>");
        if (b == std::string::npos) break;
        std::size_t r = 0;
        band one;
        one.level = next_between(rect, r, "class=\"", "\"");
        one.top = std::stoi(next_between(rect, r, " y=\"", "\""));
        // A rectangle gives its top and height; the sum is the lower edge, which can be compared
        // with the plot's 166.
        one.bottom = one.top + std::stoi(next_between(rect, r, " height=\"", "\""));
        found.push_back(one);
    }
    return found;
}

TEST(StatusPageWithChannels, DrawsTheLimitsAsBandsWhereTheyMeetTheData) {
    // Voltage 1 from 3.072 V to 3.121 V over the day; the last pass 3.1 V to 3.121 V.
    frame_window window;
    for (std::uint32_t n = 0; n < 50; ++n) {
        bytes data = counted(n);
        data[0] = static_cast<std::uint8_t>(n);
        window.add(t0 + std::chrono::minutes{n < 28 ? n : 600 + n}, block_of(data));
    }
    struct band_case {
        std::string_view what;
        formats::limits bounds;
        std::vector<band> day, pass;
    };
    const band_case cases[] = {
        // Both near: the range takes them in (about 3.066 V to 3.155 V) with room for the bands.
        {"warning above, alarm below",
         {std::nullopt, 3.15, 3.0719, std::nullopt},
         {{"alarm", 156, 166}, {"warning", 18, 26}},
         // The pass (3.1 V to 3.121 V) takes in neither: 3.15 V is beyond one range of it.
         {}},
        // A warning band through the middle of the data, the alarm far off: left out.
        // The pass stands at the limit and above it: on its good side at its foot.
        {"through the data",
         {std::nullopt, 3.1, std::nullopt, 8.6},
         {{"warning", 18, 81}},
         {{"warning", 18, 148}}},
        // Every value in alarm: the limit is taken in however far, so that the band
        // shows where it starts rather than filling the plot.
        {"all in alarm",
         {std::nullopt, std::nullopt, 3.2, std::nullopt},
         {{"alarm", 24, 166}},
         {{"alarm", 22, 166}}},
        {"far off on both sides", {1.0, 9.0, 0.5, 9.5}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        formats::channels table;
        table.lines[0].bounds = c.bounds;
        std::string page;
        formats::format_page(window, formats::shown_frame{window.newest().received, window.newest().block},
                             formats::page_facts{"Station", &table}, page);
        EXPECT_EQ(bands_of(page, 1, "day"), c.day);
        EXPECT_EQ(bands_of(page, 1, "pass"), c.pass);
        EXPECT_TRUE(bands_of(page, 2, "day").empty()) << "no limits, no bands";
        for (const auto& p : plots_of(page)) {
            for (const auto& [x, y] : p.at) EXPECT_TRUE(y >= 18 && y <= 166) << p.line;
        }
    }
    std::string page;
    formats::format_page(window, "Station", page);
    EXPECT_EQ(page.find("<g class=\"bands\">"), std::string::npos) << "no channels, no bands";
    EXPECT_EQ(page.find("Shaded:"), std::string::npos);
}

// Reads as 06:00:00 in the expected texts.
const received_time later = t0 + 6h;

// The starting point that each case changes: an engine connected since t0, no frame heard, no
// watch for silence and no sharing.
formats::health connected_station() {
    formats::health station;
    station.kind = formats::source_kind::agwpe;
    station.address = "127.0.0.1:8000";
    station.engine = {formats::engine_state::connected, t0, ""};
    return station;
}

// The text of the station's list: its terms and their descriptions, tags left out.
std::string station_text(const std::string& page) {
    std::size_t at = 0;
    std::string list = next_between(page, at, "<dl class=\"station\">", "</dl>");
    // Removing the tags would run a term into its description and one entry into the next. A space
    // and a bar are put in first, so each entry reads as term, space, description and bar.
    for (const auto& [from, to] : {std::pair{"</dt><dd", "</dt> <dd"}, std::pair{"</dd>\n", "</dd>|"}}) {
        // The search goes on one character after each replacement. The new text does not contain
        // the old, so the loop ends.
        for (std::size_t i = list.find(from); i != std::string::npos; i = list.find(from, i + 1))
            list.replace(i, std::string_view(from).size(), to);
    }
    return text_of(list);
}

TEST(StatusPageWithStation, SaysTheEngineTheLastFramesAndSharing) {
    struct station_case {
        std::string_view what;
        std::function<void(formats::health&)> change;
        std::string_view says;
    };
    const station_case cases[] = {
        {"connected", [](formats::health&) {},
         "AGWPE engine Connected to 127.0.0.1:8000 since 2026-12-15 00:00:00 UTC|"
         "Last frame of any kind none yet|Last telemetry frame none yet|"},
        {"connecting, over KISS",
         [](formats::health& s) {
             s.kind = formats::source_kind::kiss;
             s.engine = {formats::engine_state::connecting, std::nullopt, ""};
         },
         "KISS engine Connecting to 127.0.0.1:8000|"},
        {"unreachable",
         [](formats::health& s) { s.engine = {formats::engine_state::unreachable, later, "connection <refused>"}; },
         "AGWPE engine Unreachable at 127.0.0.1:8000 since 2026-12-15 06:00:00 UTC (connection &lt;refused&gt;)|"},
        {"a replay",
         [](formats::health& s) {
             s.kind = formats::source_kind::replay;
             s.replay_files = {"a.kss"};
         },
         "Source Replayed from 1 file|"},
        {"a replay, its files not named", [](formats::health& s) { s.kind = formats::source_kind::replay; },
         "Source Replayed recordings|"},
        // Frames heard but no telemetry: the engine hears the band, the satellite is silent.
        {"frames of other kinds only", [](formats::health& s) { s.last_frame = later + 1500ms; },
         "Last frame of any kind 2026-12-15 06:00:01 UTC|Last telemetry frame none yet|"},
        {"both",
         [](formats::health& s) {
             s.last_frame = later + 1min;
             s.last_telemetry = later;
         },
         "Last frame of any kind 2026-12-15 06:01:00 UTC|Last telemetry frame 2026-12-15 06:00:00 UTC|"},
        {"silent",
         [](formats::health& s) { s.silence = formats::silence_health{1.5, true, later}; },
         "Silence No telemetry for over 1.5 hours since 2026-12-15 06:00:00 UTC|"},
        {"watching, not silent", [](formats::health& s) { s.silence = formats::silence_health{2, false, later}; },
         "Last telemetry frame none yet|"},
        {"sharing, nothing accepted yet",
         [](formats::health& s) { s.forwarding = {fixtures::forwarded("share", 1)}; },
         "Sharing 1 frame waiting; last accepted never yet|"},
        {"sharing, frames kept aside",
         [](formats::health& s) { s.forwarding = {fixtures::forwarded("share", 0, later, {}, "", 3)}; },
         "Sharing 0 frames waiting; last accepted 2026-12-15 06:00:00 UTC; 3 frames kept aside, received while "
         "the system clock was not synchronised|"},
        {"stopped",
         [](formats::health& s) {
             s.engine = {formats::engine_state::unreachable, later, "Connection refused"};
             s.stopped = later + 1h;
         },
         "Decoder Decoder stopped at 2026-12-15 07:00:00 UTC|Last frame"},
        {"the clock not synchronised", [](formats::health& s) { s.clock_synchronised = false; },
         "|System clock Not synchronised: reception times may be wrong|Last frame"},
        // A KISS recording carries no times: its frames are not "none yet".
        {"a replay without times",
         [](formats::health& s) {
             s.kind = formats::source_kind::replay;
             s.frames = 3;
             s.telemetry_frames = 2;
         },
         "Last frame of any kind reception time unknown|Last telemetry frame reception time unknown|"},
        {"a replay of other frames without times",
         [](formats::health& s) {
             s.kind = formats::source_kind::replay;
             s.frames = 3;
         },
         "Last frame of any kind reception time unknown|Last telemetry frame none yet|"},
        {"sharing, refused",
         [](formats::health& s) {
             s.forwarding = {fixtures::forwarded("share", 12, later, later + 1h, "HTTP 400 <bad frame>")};
         },
         "Sharing 12 frames waiting; last accepted 2026-12-15 06:00:00 UTC; "
         "last refused 2026-12-15 07:00:00 UTC: HTTP 400 &lt;bad frame&gt;|"},
        {"influx, waiting",
         [](formats::health& s) { s.forwarding = {fixtures::forwarded("influx", 5000, later)}; },
         "InfluxDB 5000 frames waiting; last accepted 2026-12-15 06:00:00 UTC|"},
        {"mqtt, waiting",
         [](formats::health& s) { s.forwarding = {fixtures::forwarded("mqtt", 3)}; },
         "MQTT 3 frames waiting; last accepted never yet|"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        formats::health station = connected_station();
        c.change(station);
        frame_window window;
        window.add(t0, block_of(fixtures::sample_block()));
        std::string page;
        formats::format_page(window, formats::shown_frame{t0, {}}, formats::page_facts{"Station", nullptr, &station},
                             page);
        const std::string text = station_text(page);
        EXPECT_NE(text.find(c.says), std::string::npos) << text;
        EXPECT_EQ(text.find("Silence") != std::string::npos, c.what == "silent") << text;
        EXPECT_EQ(text.find("Sharing") != std::string::npos, c.what.starts_with("sharing")) << text;
        EXPECT_EQ(text.find("InfluxDB") != std::string::npos, c.what.starts_with("influx")) << text;
        EXPECT_EQ(text.find("MQTT") != std::string::npos, c.what.starts_with("mqtt")) << text;
        EXPECT_EQ(text.find("engine") != std::string::npos, !c.what.starts_with("a replay") && c.what != "stopped")
            << text;
        EXPECT_EQ(text.find("Unreachable") != std::string::npos, c.what == "unreachable") << text;
        EXPECT_EQ(page.find("<refused>"), std::string::npos);
        EXPECT_EQ(page.find("<bad frame>"), std::string::npos);
    }
    // Each time carries its age, kept by the script.
    formats::health station = connected_station();
    station.last_frame = later;
    std::string page;
    formats::format_page(frame_window{}, std::nullopt, formats::page_facts{"Station", nullptr, &station}, page);
    EXPECT_NE(page.find("<dd data-last=\"frame\"><time datetime=\"2026-12-15T06:00:00.000Z\" data-ms=\"1797314400000\">"
                        "2026-12-15 06:00:00 UTC</time><span class=\"age\"></span></dd>"),
              std::string::npos);
}

// A collector's page has a part for its stations, a row each, with their counts,
// their last frame and last word, each time with its age, and their state.
TEST(StatusPageWithStation, ACollectorShowsEachStation) {
    formats::health team = connected_station();
    team.kind = formats::source_kind::mqtt;
    std::string page;
    formats::format_page(frame_window{}, std::nullopt, formats::page_facts{"Team", nullptr, &team}, page);
    std::size_t at = 0;
    EXPECT_EQ(text_of(next_between(page, at, "<section class=\"group team\" data-stations>", "</section>")),
              "Stations\nNo station heard from yet.");

    formats::station_health heard;
    heard.name = "dl<1>abc";
    heard.frames = 40;
    heard.frames_24h = 12;
    heard.only_heard = 3;
    heard.last_frame = later;
    heard.state = formats::station_state::online;
    heard.last_heard = later;
    formats::station_health gone;
    gone.name = "n0call";
    gone.state = formats::station_state::offline;
    formats::station_health silent;
    silent.name = "w1aw";
    silent.frames = 1;
    silent.frames_24h = 0;
    silent.last_frame = later - std::chrono::hours(30);
    team.stations = {heard, gone, silent};
    formats::format_page(frame_window{}, std::nullopt, formats::page_facts{"Team", nullptr, &team}, page);
    at = 0;
    const auto part = next_between(page, at, "<section class=\"group team\" data-stations>", "</section>");
    EXPECT_EQ(page.find("dl<1>abc"), std::string::npos) << "escaped";
    std::vector<std::string> rows;
    std::size_t row_at = 0;
    for (auto row = next_between(part, row_at, "<tr data-station=", "</tr>"); !row.empty();
         row = next_between(part, row_at, "<tr data-station=", "</tr>")) {
        for (const std::string_view end : {"</th>", "</td>"})
            for (auto cell = row.find(end); cell != std::string::npos; cell = row.find(end, cell + 2))
                row.insert(cell, " ");
        rows.push_back(text_of("<" + row));
    }
    EXPECT_EQ(rows, (std::vector<std::string>{
                        "dl&lt;1&gt;abc 12 2026-12-15 06:00:00 UTC 3 2026-12-15 06:00:00 UTC online ",
                        "n0call 0 none yet 0 not since the start offline ",
                        "w1aw 0 2026-12-14 00:00:00 UTC 0 not since the start unknown ",
                    }));
    EXPECT_NE(part.find("<td data-state=\"offline\" class=\"alarm\">"), std::string::npos);
    EXPECT_NE(part.find("<time datetime=\"2026-12-15T06:00:00.000Z\" data-ms=\"1797314400000\">"), std::string::npos);
    // A station's own page has no such part.
    team.kind = formats::source_kind::agwpe;
    formats::format_page(frame_window{}, std::nullopt, formats::page_facts{"Station", nullptr, &team}, page);
    EXPECT_EQ(page.find("Stations"), std::string::npos);
}

// Before the first frame: the station's state and a word that the page waits, no
// values, no plots; still under the policy and reloading.
TEST(StatusPageWithStation, WaitsForTheFirstFrame) {
    formats::health station = connected_station();
    formats::channels table;
    // The operator's title replaces Station here too, before any frame has come in.
    table.title = "QX7T";
    std::string page;
    formats::format_page(frame_window{}, std::nullopt, formats::page_facts{"Station", &table, &station}, page);
    EXPECT_NE(page.find("<h1>QX7T</h1>"), std::string::npos);
    EXPECT_NE(station_text(page).find("Connected to 127.0.0.1:8000"), std::string::npos);
    EXPECT_NE(page.find("<p class=\"newest\">Waiting for the first frame."), std::string::npos);
    // No values at all, rather than zeros that could be taken for a reading.
    EXPECT_TRUE(marked_values(page).empty());
    EXPECT_TRUE(plots_of(page).empty());
    EXPECT_NE(page.find("<meta http-equiv=\"refresh\" content=\"5\">"), std::string::npos);
    EXPECT_NE(page.find("<script>"), std::string::npos);
    // The page without a frame must still be a complete document, closed to the end.
    EXPECT_TRUE(page.ends_with("</html>\n"));
}

// A page left by a decoder killed or cut from its power says how old it is: the
// time it was written, its age kept by the script against the reader's clock.
TEST(StatusPageWithStation, SaysWhenItWasWritten) {
    formats::health station = connected_station();
    std::string page;
    formats::format_page(frame_window{}, std::nullopt, formats::page_facts{"Station", nullptr, &station, later}, page);
    EXPECT_NE(page.find("<p class=\"written\">Written at <time datetime=\"2026-12-15T06:00:00.000Z\" "
                        "data-ms=\"1797314400000\">2026-12-15 06:00:00 UTC</time><span class=\"age\"></span></p>"),
              std::string::npos);
    formats::format_page(frame_window{}, std::nullopt, formats::page_facts{"Station", nullptr, &station}, page);
    EXPECT_EQ(page.find("Written at"), std::string::npos);
}

// The value labels stand in a margin left of the plot, right-aligned, each a label's
// height from the next, however the range falls.
TEST(StatusPage, ValueLabelsStandInTheirOwnMarginApart) {
    for (const int spread : {1, 3, 9, 10, 11, 49, 50, 51, 99, 101, 255}) {
        SCOPED_TRACE(spread);
        frame_window window;
        bytes low = counted(0);
        low[0] = 0x00;
        bytes high = counted(static_cast<std::uint32_t>(spread));
        high[0] = static_cast<std::uint8_t>(spread);
        window.add(t0, block_of(low));
        window.add(t0 + 1min, block_of(high));
        std::string page;
        formats::format_page(window, "Station", page);
        for (const int line : {1, 17}) {
            std::size_t at = page.find("<figure class=\"plot\" data-line=\"" + std::to_string(line) + "\"");
            const std::string figure = next_between(page, at, "<svg class=\"day\"", "</svg>");
            std::vector<int> heights;
            for (std::size_t in = 0;;) {
                const std::string attributes = next_between(figure, in, "<text class=\"tick\"", ">");
                if (in == std::string::npos) break;
                std::size_t a = 0;
                EXPECT_LE(std::stoi(next_between(attributes, a, " x=\"", "\"")), 140) << attributes;
                EXPECT_NE(attributes.find("text-anchor=\"end\""), std::string::npos) << attributes;
                a = 0;
                heights.push_back(std::stoi(next_between(attributes, a, " y=\"", "\"")));
            }
            ASSERT_FALSE(heights.empty());
            EXPECT_LE(heights.size(), 5U);
            for (std::size_t i = 1; i < heights.size(); ++i)
                EXPECT_GE(heights[i - 1] - heights[i], 30) << "line " << line << ": labels too close";
            // The line starts right of the margin.
            for (const auto& p : plots_of(page)) {
                for (const auto& [x, y] : p.at) EXPECT_GE(x, 150) << p.line;
            }
        }
    }
}

// A limit within the plot is drawn as a line along it, also when every value lies
// beyond it (a steady value in warning shows where the warning starts).
TEST(StatusPageWithChannels, DrawsALineAlongEachLimitInThePlot) {
    frame_window window;
    for (std::uint32_t n = 0; n < 3; ++n) window.add(t0 + std::chrono::minutes{n}, block_of(counted(n)));
    // Voltage 1 is 3.3 V in every frame.
    struct limit_case {
        std::string_view what;
        formats::limits bounds;
        std::vector<std::string> lines;  // the classes of the limit lines, in the day view
    };
    const limit_case cases[] = {
        {"all above the warning", {std::nullopt, 3.2, std::nullopt, std::nullopt}, {"limit warning"}},
        {"all below the alarm", {std::nullopt, std::nullopt, 3.4, std::nullopt}, {"limit alarm"}},
        {"warning and alarm near", {std::nullopt, 3.25, std::nullopt, 3.35}, {"limit warning", "limit alarm"}},
        {"far off", {1.0, 9.0, 0.5, 9.5}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        formats::channels table;
        table.lines[0].bounds = c.bounds;
        std::string page;
        formats::format_page(window, formats::shown_frame{window.newest().received, window.newest().block},
                             formats::page_facts{"Station", &table}, page);
        std::size_t at = page.find("<figure class=\"plot\" data-line=\"1\"");
        const std::string svg = next_between(page, at, "<svg class=\"day\"", "</svg>");
        std::vector<std::string> found;
        for (std::size_t in = 0;;) {
            const std::string attributes = next_between(svg, in, "<line class=\"", "/>");
            if (in == std::string::npos) break;
            const std::string classes = attributes.substr(0, attributes.find('"'));
            if (!classes.starts_with("limit")) continue;
            found.push_back(classes);
            std::size_t a = 0;
            const int y = std::stoi(next_between(attributes, a, " y1=\"", "\""));
            EXPECT_TRUE(y > 18 && y < 166) << "inside the plot, apart from the data's edge: " << y;
        }
        EXPECT_EQ(found, c.lines);
    }
}

}  // namespace
