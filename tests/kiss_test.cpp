/*
 * Feeds KISS byte streams, whole and cut into pieces, to the deframer and the reader and compares
 * what their callbacks deliver. The deframer turns bytes into unescaped frames that still begin
 * with the command byte, and reports faults by their place in the stream. The reader works a level
 * higher: it hands on the AX.25 bytes of data frames, with the time given by a preceding time
 * frame. Both keep unfinished input between calls to feed, so the pieces of a stream must go in
 * order to the same object.
 */
#include "formats/agw.hpp"
#include "core/selection.hpp"
#include "formats/kiss.hpp"
#include "support/fixtures.hpp"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <utility>

namespace {

using fixtures::bytes;
using namespace std::chrono_literals;

// The offset counts from the start of the stream, not of the piece being fed, so the same fault
// compares equal however the stream was cut.
struct fault_seen {
    formats::kiss::fault kind;
    std::uint64_t offset;
    bool operator==(const fault_seen&) const = default;
};

// Frames and faults are each kept in order of arrival, but how the two interleave is not recorded,
// so a comparison cannot notice a change there.
struct deframed {
    std::vector<bytes> frames;
    std::vector<fault_seen> faults;
    bool operator==(const deframed&) const = default;
};

// Feeds `stream` cut at `cuts` (ascending offsets) and collects what comes out.
deframed deframe(const bytes& stream, const std::vector<std::size_t>& cuts, formats::kiss::deframer& deframer) {
    deframed out;
    std::size_t from = 0;
    // A span does not own its bytes, so each frame is copied before the callback returns.
    auto on_frame = [&](std::span<const std::uint8_t> f) { out.frames.emplace_back(f.begin(), f.end()); };
    auto on_fault = [&](formats::kiss::fault kind, std::uint64_t offset) { out.faults.push_back({kind, offset}); };
    for (const std::size_t cut : cuts) {
        // Two equal cuts, or a cut at 0, feed an empty piece, which must change nothing.
        deframer.feed(std::span(stream).subspan(from, cut - from), on_frame, on_fault);
        from = cut;
    }
    deframer.feed(std::span(stream).subspan(from), on_frame, on_fault);
    return out;
}

// Uses a new deframer for each call, so no half frame or offset carries over from one stream to
// the next.
deframed deframe(const bytes& stream, const std::vector<std::size_t>& cuts = {}) {
    formats::kiss::deframer deframer;
    return deframe(stream, cuts, deframer);
}

// Starts at 1, as a cut at 0 would add just an empty piece. A size of 3 gives cuts 1 and 2, hence
// three pieces of one byte.
std::vector<std::size_t> every_byte(std::size_t size) {
    std::vector<std::size_t> cuts;
    for (std::size_t i = 1; i < size; ++i) cuts.push_back(i);
    return cuts;
}

TEST(KissDeframer, FindsEveryFrameWhereverTheStreamIsCut) {
    // Escaped FEND and FESC, an empty frame between two FENDs, a frame on port 1.
    const bytes first{0x00, 0x41, 0xC0, 0x42, 0xDB, 0xDB, 0xC0};
    // 0xDC and 0xDD are the codes that follow FESC in an escape. Here they stand alone and must
    // pass as plain data.
    const bytes second{0x10, 0xDC, 0xDD};
    const bytes stream = fixtures::joined({fixtures::kiss_frame(first[0], bytes(first.begin() + 1, first.end())),
                                           {0xC0, 0xC0},
                                           fixtures::kiss_frame(second[0], bytes(second.begin() + 1, second.end()))});
    const deframed expected{{first, second}, {}};
    for (std::size_t i = 0; i <= stream.size(); ++i) {
        // Going through all pairs i <= j splits the stream in up to three pieces, with cuts
        // between a FESC and its code and between neighbouring FENDs among them.
        for (std::size_t j = i; j <= stream.size(); ++j) {
            formats::kiss::deframer deframer;
            ASSERT_EQ(deframe(stream, {i, j}, deframer), expected) << "cut at " << i << " and " << j;
            // The closing FEND must leave nothing buffered, and the offset has to count each byte
            // taken in, including FENDs and escapes, which appear in no frame.
            ASSERT_EQ(deframer.pending(), 0U);
            ASSERT_EQ(deframer.offset(), stream.size());
        }
    }
}

TEST(KissDeframer, DropsABrokenFrameAndGoesOnFromTheNextFend) {
    const bytes max_frame(formats::kiss::max_kiss_frame_size, 0x01);
    bytes long_frame{0xC0};
    // The FEND is at offset 0 and the bytes that fit are at 1 to max_kiss_frame_size, so the byte
    // too many is at 1 + max_kiss_frame_size, the offset expected below. There is no closing FEND:
    // the one that opens the good frame ends the skipping.
    long_frame.insert(long_frame.end(), formats::kiss::max_kiss_frame_size + 1, 0x01);
    // Escapes count once unescaped: the frame is full after the first escaped FEND.
    bytes long_escaped{0xC0};
    // With max_kiss_frame_size - 1 plain bytes, the first escape, two bytes on the wire, fills the
    // last place. The second one overflows when its code arrives, not at its FESC, which gives the
    // expected offset 1 + max_kiss_frame_size + 2.
    long_escaped.insert(long_escaped.end(), formats::kiss::max_kiss_frame_size - 1, 0x01);
    long_escaped.insert(long_escaped.end(), {0xDB, 0xDC, 0xDB, 0xDC});
    const bytes good = fixtures::kiss_frame(0x00, {0x46});

    // A bad escape is placed at the byte after FESC: in C0 00 41 DB 42 that is 0x42, at offset 4.
    // Bytes outside a frame make one fault for the whole run, at its first byte, so 01 02 gives a
    // single fault at 0.
    struct {
        const char* what;
        bytes stream;
        deframed expected;
    } const cases[] = {
        {"bytes before the first FEND", fixtures::joined({{0x01, 0x02}, good}),
         {{{0x00, 0x46}}, {{formats::kiss::fault::outside_frame, 0}}}},
        {"an escape that is not one", fixtures::joined({{0xC0, 0x00, 0x41, 0xDB, 0x42, 0x43}, good}),
         {{{0x00, 0x46}}, {{formats::kiss::fault::bad_escape, 4}}}},
        {"FESC FEND: the FEND opens the next frame", fixtures::joined({{0xC0, 0x00, 0xDB}, bytes(good.begin(), good.end())}),
         {{{0x00, 0x46}}, {{formats::kiss::fault::bad_escape, 3}}}},
        {"FESC at the end of a frame", {0xC0, 0x00, 0xDB, 0xC0, 0x00, 0x46, 0xC0},
         {{{0x00, 0x46}}, {{formats::kiss::fault::bad_escape, 3}}}},
        {"a frame one byte too long", fixtures::joined({long_frame, good}),
         {{{0x00, 0x46}}, {{formats::kiss::fault::oversize, 1 + formats::kiss::max_kiss_frame_size}}}},
        {"too long through escapes", fixtures::joined({long_escaped, good}),
         {{{0x00, 0x46}}, {{formats::kiss::fault::oversize, 1 + formats::kiss::max_kiss_frame_size + 2}}}},
        {"a frame of the largest size", fixtures::joined({{0xC0}, max_frame, {0xC0}}), {{max_frame}, {}}},
        {"two faults, each said", fixtures::joined({{0x55, 0xC0, 0x00, 0xDB, 0x00}, good}),
         {{{0x00, 0x46}}, {{formats::kiss::fault::outside_frame, 0}, {formats::kiss::fault::bad_escape, 4}}}},
    };
    for (const auto& c : cases) {
        // The same result, offsets included, must come from one piece and from single bytes, where
        // each escape is split across two calls.
        EXPECT_EQ(deframe(c.stream), c.expected) << c.what;
        EXPECT_EQ(deframe(c.stream, every_byte(c.stream.size())), c.expected) << c.what << ", byte by byte";
    }
}

TEST(KissDeframer, AStreamWithoutFendsNeverGrowsTheBuffer) {
    formats::kiss::deframer deframer;
    const bytes piece(1000, 0x55);
    std::size_t faults = 0;
    // Opens a frame, which must not call back yet. FAIL returns only from the lambda it stands in:
    // the failure is recorded, but the test itself runs on.
    deframer.feed(bytes{0xC0}, [](auto) { FAIL(); }, [](auto, auto) { FAIL(); });
    for (int i = 0; i < 1000; ++i) {
        deframer.feed(piece, [](auto) { FAIL(); }, [&](auto, auto) { ++faults; });
        ASSERT_LE(deframer.pending(), formats::kiss::max_kiss_frame_size);
    }
    // A million bytes pass without a FEND. The frame is given up once, when it grows too long, its
    // buffer is emptied, and the rest is skipped without another fault.
    EXPECT_EQ(faults, 1U);
    EXPECT_EQ(deframer.pending(), 0U);
}

core::received_time at(std::int64_t milliseconds) { return core::received_time(std::chrono::milliseconds(milliseconds)); }

// Writes the milliseconds as 8 bytes, highest first: 0x0102 becomes six zero bytes, then 01 and
// 02. The command is a parameter because its upper four bits carry the port, as in 0x19 for port
// 1.
bytes time_frame(std::uint8_t command, std::uint64_t milliseconds) {
    bytes data;
    for (int shift = 56; shift >= 0; shift -= 8) data.push_back(static_cast<std::uint8_t>(milliseconds >> shift));
    return fixtures::kiss_frame(command, data);
}

// What the reader hands on for one data frame: the bytes without the command byte, and no time if
// no valid time frame was waiting for it.
struct data_seen {
    bytes ax25;
    std::optional<core::received_time> time;
    bool operator==(const data_seen&) const = default;
};

TEST(KissReader, ATimeFrameDatesTheNextDataFrameOnly) {
    const std::uint64_t t1 = 1'797'314'400'123;  // 2026-12-15T06:00:00.123Z
    const std::uint64_t t2 = 1'797'314'401'000;
    const bytes stream = fixtures::joined({
        time_frame(0x09, t1), fixtures::kiss_frame(0x00, {0x41}),  // dated
        fixtures::kiss_frame(0x00, {0x42}),                        // not
        time_frame(0x09, t1), fixtures::kiss_frame(0x01, {0x99}),  // TXDELAY: ignored, the time stays
        fixtures::kiss_frame(0x10, {0x43}),                        // port 1, dated
        time_frame(0x09, t1), time_frame(0x19, t2),                // the latest time counts, any port
        fixtures::kiss_frame(0x00, {0x44}),
        fixtures::kiss_frame(0x09, {0x00, 0x01}),                  // not 8 bytes: not a time
        fixtures::kiss_frame(0x00, {0x45}),
        time_frame(0x09, 0xFFFF'FFFF'FFFF'FFFF),                   // beyond year 9999: not a time
        fixtures::kiss_frame(0x00, {}),                            // a data frame with nothing in it
    });
    // Six data frames come out. Time frames and the TXDELAY frame are not handed on, while the
    // empty data frame is. A time is used up by the data frame it dates, which is why 0x42, 0x45
    // and the empty frame have none.
    const std::vector<data_seen> expected{
        {{0x41}, at(1'797'314'400'123)}, {{0x42}, std::nullopt}, {{0x43}, at(1'797'314'400'123)},
        {{0x44}, at(1'797'314'401'000)}, {{0x45}, std::nullopt}, {{}, std::nullopt},
    };
    // A new reader for each way of cutting, so a time left waiting by the first pass cannot date a
    // frame of the second. Byte by byte, the waiting time also has to survive many calls to feed.
    for (const auto& cuts : {std::vector<std::size_t>{}, every_byte(stream.size())}) {
        formats::kiss::reader reader;
        std::vector<data_seen> seen;
        std::size_t from = 0;
        // Feeds from where the last call ended up to the given offset, so it must be called with
        // rising offsets and once more with the stream's size to deliver the rest.
        auto feed = [&](std::size_t to) {
            reader.feed(
                std::span(stream).subspan(from, to - from),
                [&](std::span<const std::uint8_t> ax25, std::optional<core::received_time> time) {
                    seen.push_back({bytes(ax25.begin(), ax25.end()), time});
                },
                [](formats::kiss::fault, std::uint64_t) { FAIL(); });
            from = to;
        };
        for (const std::size_t cut : cuts) feed(cut);
        feed(stream.size());
        EXPECT_EQ(seen, expected);
    }
}

TEST(KissReader, TimeRangeEnds) {
    auto big_endian = [](std::uint64_t milliseconds) {
        std::array<std::uint8_t, 8> out{};
        for (std::size_t i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(milliseconds >> (56 - 8 * i));
        return out;
    };
    const std::uint64_t last = 253'402'300'799'999;  // 9999-12-31T23:59:59.999Z
    EXPECT_EQ(formats::kiss::reader::time_of(big_endian(0)), at(0));
    EXPECT_EQ(formats::kiss::reader::time_of(big_endian(last)), formats::kiss::latest_time);
    // One millisecond past the last valid one is already in year 10000.
    EXPECT_EQ(formats::kiss::reader::time_of(big_endian(last + 1)), std::nullopt);
    // With the top bit set, the value would turn negative in a signed 64-bit count and could pass
    // a check of the upper limit alone as a time long before 1970.
    EXPECT_EQ(formats::kiss::reader::time_of(big_endian(1ULL << 63U)), std::nullopt);
}

TEST(KissReader, TelemetryWithFendAndFescInItsBlockArrivesWhole) {
    auto block = fixtures::sample_block();
    // These two values are FEND and FESC themselves, so on the wire each becomes two bytes. Taken
    // unescaped, the first would end the frame at the start of the block.
    block[0] = 0xC0;
    block[1] = 0xDB;
    block[65] = 0xC0;
    const bytes frame = fixtures::telemetry_frame(block);
    const bytes stream = fixtures::kiss_frame(0x00, frame);
    formats::kiss::reader reader;
    std::vector<bytes> seen;
    reader.feed(
        stream, [&](std::span<const std::uint8_t> ax25, auto) { seen.emplace_back(ax25.begin(), ax25.end()); },
        [](formats::kiss::fault, std::uint64_t) { FAIL(); });
    ASSERT_EQ(seen.size(), 1U);
    EXPECT_EQ(seen[0], frame);
    EXPECT_TRUE(core::is_telemetry_destination(seen[0]));
}

// The limit counts AX.25 bytes: the command byte comes on top.
TEST(KissReader, TakesAnAx25FrameOfTheLargestSizeAndCountsEveryWholeFrame) {
    const bytes largest(formats::kiss::max_frame_size, 0x41);
    const bytes too_long(formats::kiss::max_frame_size + 1, 0x41);
    // From here on the name hides the function time_frame above. The payload is 8 bytes long and
    // within the valid range, so the frame counts as a time.
    const bytes time_frame = fixtures::kiss_frame(0x09, {0, 0, 0x01, 0x8C, 0, 0, 0, 0});
    formats::kiss::reader reader;
    std::vector<std::size_t> sizes;
    std::vector<formats::kiss::fault> faults;
    reader.feed(
        fixtures::joined({time_frame, fixtures::kiss_frame(0x00, largest), fixtures::kiss_frame(0x00, too_long)}),
        [&](std::span<const std::uint8_t> ax25, auto) { sizes.push_back(ax25.size()); },
        [&](formats::kiss::fault fault, std::uint64_t) { faults.push_back(fault); });
    // The frame one byte over the limit is not delivered cut to size: it appears as a fault and is
    // left out of the count of whole frames.
    EXPECT_EQ(sizes, std::vector<std::size_t>{formats::kiss::max_frame_size});
    EXPECT_EQ(faults, std::vector<formats::kiss::fault>{formats::kiss::fault::oversize});
    EXPECT_EQ(reader.whole_frames(), 2U) << "the time frame and the largest data frame";
}

}  // namespace
