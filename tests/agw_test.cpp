/*
 * Checks how AGWPE bytes become messages, and how messages become AX.25 frames chosen for
 * decoding. The framer tests push hand-built streams through `feed_pieces`, cut at given offsets,
 * and compare what comes out with what went in. The stream tests go one layer up, to the console
 * line given when the stream can no longer be followed. The selection tests skip framing and give
 * whole messages straight to `ax25_frame` and `is_telemetry_destination`. State lives in the
 * framer or stream object, so each case builds its own.
 */
#include "formats/agw.hpp"
#include "sources/agw_stream.hpp"
#include "core/selection.hpp"
#include "support/fixtures.hpp"

#include <gtest/gtest.h>

namespace {

using fixtures::bytes;

// `cuts` are offsets from the start of `stream`, not piece lengths, and must be ascending and
// within it: {5, 20} feeds bytes 0-4, 5-19, then the rest. Two equal cuts feed an empty piece.
std::vector<bytes> feed_pieces(formats::agw::framer& framer, const bytes& stream, const std::vector<std::size_t>& cuts,
                               bool* in_step = nullptr) {
    std::vector<bytes> seen;
    std::size_t from = 0;
    bool ok = true;
    // Copied, so that the comparison does not depend on how long the framer keeps the bytes behind
    // the span.
    auto deliver = [&](std::span<const std::uint8_t> m) { seen.emplace_back(m.begin(), m.end()); };
    for (std::size_t cut : cuts) {
        // Once a feed returns false, `ok &&` keeps the later pieces from being fed, as a dropped
        // connection would.
        ok = ok && framer.feed(std::span(stream).subspan(from, cut - from), deliver);
        from = cut;
    }
    ok = ok && framer.feed(std::span(stream).subspan(from), deliver);
    if (in_step != nullptr) *in_step = ok;
    return seen;
}

TEST(MonitoringRequest, IsAHeaderAloneWithKindK) {
    bytes expected(36, 0);
    // Lowercase 'k' (0x6B), unlike the uppercase 'K' (0x4B) of the data messages built below.
    expected[4] = 0x6B;
    const auto request = formats::agw::monitoring_request();
    EXPECT_EQ(bytes(request.begin(), request.end()), expected);
}

TEST(Framer, FindsEveryMessageWhereverTheStreamIsCut) {
    const bytes first = fixtures::message('K', {0x00, 0x96, 0x70, 0x9A});
    const bytes empty = fixtures::message('R', {});
    const bytes third = fixtures::telemetry_message(fixtures::sample_block());
    const bytes stream = fixtures::joined({first, empty, third});
    const std::vector<bytes> expected{first, empty, third};

    for (std::size_t i = 0; i <= stream.size(); ++i) {
        // Starting `j` at `i`, and letting both reach the ends, also covers empty pieces at the
        // start, middle and end.
        for (std::size_t j = i; j <= stream.size(); ++j) {
            formats::agw::framer framer;
            ASSERT_EQ(feed_pieces(framer, stream, {i, j}), expected) << "cut at " << i << " and " << j;
            ASSERT_EQ(framer.pending(), 0U);
        }
    }
}

TEST(Framer, ByteByByte) {
    const bytes stream = fixtures::joined({fixtures::telemetry_message(fixtures::sample_block()),
                                           fixtures::message('T', {1, 2, 3})});
    std::vector<std::size_t> cuts;
    // The last cut is at size - 1: the final byte comes from the feed after the loop in
    // `feed_pieces`.
    for (std::size_t i = 1; i < stream.size(); ++i) cuts.push_back(i);
    formats::agw::framer framer;
    const auto seen = feed_pieces(framer, stream, cuts);
    ASSERT_EQ(seen.size(), 2U);
    EXPECT_EQ(seen[1], fixtures::message('T', {1, 2, 3}));
}

TEST(Framer, KeepsAnUnfinishedMessageUntilItsRestArrives) {
    const bytes whole = fixtures::message('K', bytes(100, 0x42));
    formats::agw::framer framer;
    std::size_t delivered = 0;
    auto count = [&](std::span<const std::uint8_t>) { ++delivered; };
    // The whole is 136 bytes, a 36-byte header and 100 of data, so 99 bytes hold a complete header
    // and 63 bytes of data: the length is known but not yet met.
    EXPECT_TRUE(framer.feed(std::span(whole).first(99), count));
    EXPECT_EQ(delivered, 0U);
    EXPECT_EQ(framer.pending(), 99U);
    EXPECT_TRUE(framer.feed(std::span(whole).subspan(99), count));
    EXPECT_EQ(delivered, 1U);
}

TEST(Framer, RefusesAnImpossibleLengthBeforeBufferingIt) {
    struct length_case {
        std::uint32_t length;
        bool in_step;
    };
    // The limit itself, 65536, is accepted, and one more is refused. For 65536 nothing is
    // delivered either, as its data never comes.
    for (const auto [length, in_step] : {length_case{65536, true}, length_case{65537, false},
                                         length_case{0xFFFFFFFF, false}}) {
        bytes header = fixtures::message('K', {});
        // The length is little-endian at bytes 28 to 31: 65537 is stored as 01 00 01 00. A cut at
        // 30 shows only 01 00, which could still be a valid length, so the verdict has to wait for
        // the rest.
        for (unsigned i = 0; i < 4; ++i) header[28 + i] = static_cast<std::uint8_t>(length >> (8 * i));
        // Whole, and with the header itself cut inside the length field.
        for (const std::size_t cut : {std::size_t{36}, std::size_t{30}}) {
            formats::agw::framer framer;
            bool ok = true;
            const auto seen = feed_pieces(framer, header, {cut}, &ok);
            EXPECT_EQ(ok, in_step) << length;
            EXPECT_TRUE(seen.empty());
            // At most the header is held, whatever length it announces.
            EXPECT_LE(framer.pending(), 36U);
        }
    }
}

// A KISS frame read as an AGWPE header has an impossible length: the line that drops
// the connection says what the station likely meant, wherever TCP cut the stream.
TEST(AgwStream, AKissFrameOfImpossibleLengthSaysTryKiss) {
    struct no_frames final : sources::frame_sink {
        void frame(std::span<const std::uint8_t>, std::optional<core::received_time>) override {}
    } sink;
    // FEND, a data frame on port 0, then the telemetry frame (its length field is whatever
    // the frame's bytes at 28 to 31 make it).
    bytes kiss{0xC0, 0x00};
    // The two bytes ahead shift the frame, so the length is read from bytes 26 to 29 of `frame`,
    // which lie inside the telemetry block.
    const auto frame = fixtures::telemetry_frame(fixtures::sample_block());
    kiss.insert(kiss.end(), frame.begin(), frame.end());
    kiss.push_back(0xC0);
    bytes garbage = fixtures::message('K', {});
    // The highest byte of the length, making it 0x7F000000, far over the limit, while the first
    // byte stays that of an AGWPE header and so earns no hint.
    garbage[31] = 0x7F;
    const std::string dropped = "The packet engine sent a message of impossible length; dropping the connection";
    const struct {
        const char* what;
        bytes before;
        bytes stream;
        std::size_t cut;
        std::string line;
    } cases[] = {
        {"a KISS frame at once", {}, kiss, kiss.size(), dropped + ": this looks like a KISS port: try --kiss"},
        {"a KISS frame cut in its header", {}, kiss, 5, dropped + ": this looks like a KISS port: try --kiss"},
        {"after a whole message", fixtures::message('K', {}), kiss, 20,
         dropped + ": this looks like a KISS port: try --kiss"},
        {"an AGWPE header gone wrong", {}, garbage, garbage.size(), dropped},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        sources::agw_stream agwpe;
        // A valid message first: the hint must come from the first byte of the message that
        // failed, not from the first byte of the connection.
        if (!c.before.empty()) {
            EXPECT_FALSE(agwpe.feed(c.before, sink).lost_step);
        }
        const std::span<const std::uint8_t> stream(c.stream);
        auto fed = agwpe.feed(stream.first(c.cut), sink);
        // With a cut at 5 or 20 the length field has not arrived, so the loss shows only here, and
        // the 0xC0 must be remembered from the earlier piece.
        if (!fed.lost_step) fed = agwpe.feed(stream.subspan(c.cut), sink);
        ASSERT_TRUE(fed.lost_step);
        EXPECT_EQ(*fed.lost_step, c.line);
    }
}

TEST(Selection, PicksTheTelemetrySourceByTheFirstFourDestinationBytes) {
    struct selection_case {
        const char* what;
        bytes message;
        bool selected;
    };
    // AX.25 address characters are shifted left by one bit: 'Q' (0x51) is sent as 0xA2, and 'q'
    // (0x71) as the 0xE2 of the lowercase case.
    const bytes prefix{0xA2, 0xB0, 0x6E, 0xA8};
    // Puts one byte between the header and the frame, so the frame starts at 36 + 1 = 37 and a
    // four-byte prefix makes the 41 bytes named below.
    auto raw = [](char kind, bytes frame) {
        frame.insert(frame.begin(), 0x00);
        return fixtures::message(kind, frame);
    };
    const selection_case cases[] = {
        {"telemetry", fixtures::telemetry_message(fixtures::sample_block()), true},
        {"prefix alone, 41 bytes", raw('K', prefix), true},
        {"any data kind", raw('U', prefix), true},
        {"other tail and SSID", raw('K', {0xA2, 0xB0, 0x6E, 0xA8, 0x40, 0x40, 0x7E}), true},
        {"40 bytes", raw('K', {0xA2, 0xB0, 0x6E}), false},
        {"header alone", fixtures::message('K', {}), false},
        {"lowercase q", raw('K', {0xE2, 0xB0, 0x6E, 0xA8}), false},
        {"first differs", raw('K', {0xA0, 0xB0, 0x6E, 0xA8}), false},
        {"second differs", raw('K', {0xA2, 0xB2, 0x6E, 0xA8}), false},
        {"third differs", raw('K', {0xA2, 0xB0, 0x6C, 0xA8}), false},
        {"fourth differs", raw('K', {0xA2, 0xB0, 0x6E, 0xAA}), false},
        {"prefix in the byte ahead of the frame", fixtures::message('K', {0xA2, 0xB0, 0x6E, 0xA8, 0x00}), false},
    };
    for (const auto& c : cases) {
        const auto frame = formats::agw::ax25_frame(c.message);
        EXPECT_EQ(core::is_telemetry_destination(frame), c.selected) << c.what;
        if (c.selected) {
            // The frame is a view into the message, not a copy, so it must not outlive the
            // message.
            EXPECT_EQ(frame.data(), c.message.data() + 37) << c.what;
            EXPECT_EQ(frame.size(), c.message.size() - 37) << c.what;
        }
    }
}

}  // namespace
