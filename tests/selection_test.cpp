/*
 * Checks how a received AX.25 frame is given to its owner. Frames are built byte by byte,
 * destination address first and source second, then sorted by core::select and core::owner_of.
 * Ownership rests on address prefixes: text from the operator is parsed to a prefix, prefixes are
 * matched against the addresses read from a frame, and overlap tells beforehand whether two
 * satellites could claim the same frame. The helpers address, frame_between and prefix supply the
 * input for those tests.
 */
#include "core/selection.hpp"
#include "support/fixtures.hpp"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace {

using fixtures::bytes;

// AX.25 stores a character shifted left by one bit, so 'Q', 0x51, appears as 0xA2. The first four
// bytes decide whether a frame is telemetry at all, and its length then decides between whole and
// short. Fewer than four bytes is other, not short.
TEST(Selection, TelemetryIsQX7TWithRoomForTheBlock) {
    auto short_frame = fixtures::telemetry_frame(fixtures::sample_block());
    // The sample frame has exactly the least length accepted, so taking one byte off tests the
    // boundary itself.
    short_frame.pop_back();
    struct {
        const char* what;
        bytes frame;
        core::selected expected;
    } const cases[] = {
        {"whole telemetry frame", fixtures::telemetry_frame(fixtures::sample_block()), core::selected::telemetry},
        {"one byte short", short_frame, core::selected::short_telemetry},
        {"prefix alone", {0xA2, 0xB0, 0x6E, 0xA8}, core::selected::short_telemetry},
        {"RX7T", fixtures::ax25_header(0xA4), core::selected::other},
        {"QX7S", {0xA2, 0xB0, 0x6E, 0xA6}, core::selected::other},
        {"lowercase q", {0xE2, 0xB0, 0x6E, 0xA8}, core::selected::other},
        {"three bytes", {0xA2, 0xB0, 0x6E}, core::selected::other},
        {"empty", {}, core::selected::other},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(core::select(c.frame), c.expected) << c.what;
        // The destination check disregards length: it must hold for short telemetry as well as for
        // whole frames.
        EXPECT_EQ(core::is_telemetry_destination(c.frame), c.expected != core::selected::other) << c.what;
    }
}

}  // namespace

namespace {

// An AX.25 address field: the callsign shifted left, padded with spaces, then the SSID.
bytes address(std::string_view callsign, unsigned ssid, bool last) {
    bytes out;
    // A callsign under six characters is filled up with spaces, and characters past the sixth are
    // dropped.
    for (std::size_t i = 0; i < 6; ++i)
        out.push_back(static_cast<std::uint8_t>((i < callsign.size() ? callsign[i] : ' ') << 1U));
    // The SSID sits in bits 1 to 4, between the reserved bits 0x60 and the end bit. SSID 15 in the
    // last address gives 0x60 | 0x1E | 1 = 0x7F. Values above 15 would run into the reserved bits.
    out.push_back(static_cast<std::uint8_t>(0x60U | (ssid << 1U) | (last ? 1U : 0U)));
    return out;
}

// A UI frame from `source` to `destination` with some information after them.
bytes frame_between(std::string_view destination, unsigned destination_ssid, std::string_view source,
                    unsigned source_ssid) {
    // The end bit is set on the source alone, as no repeater addresses follow it.
    auto frame = address(destination, destination_ssid, false);
    const auto from = address(source, source_ssid, true);
    frame.insert(frame.end(), from.begin(), from.end());
    // 0x03 is the control byte of a UI frame and 0xF0 says that no layer 3 protocol is used. With
    // the two addresses and "hi" the frame has 18 bytes.
    frame.insert(frame.end(), {0x03, 0xF0, 'h', 'i'});
    return frame;
}

core::address_prefix prefix(std::string_view text) {
    const auto parsed = core::parse_address_prefix(text);
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that has one to return. The empty prefix below lets the test go on after the
    // failure.
    EXPECT_TRUE(parsed) << text;
    return parsed.value_or(core::address_prefix{});
}

TEST(Selection, AddressesReadFromTheFrame) {
    const auto frame = frame_between("CQ", 0, "EU10S", 15);
    const auto destination = core::address_at(frame, 0);
    const auto source = core::address_at(frame, 1);
    ASSERT_TRUE(destination && source);
    // The four padding spaces are taken off again.
    EXPECT_EQ(destination->callsign(), "CQ");
    EXPECT_EQ(destination->ssid, 0);
    EXPECT_EQ(source->callsign(), "EU10S");
    EXPECT_EQ(source->ssid, 15);
    // Six characters leave no padding to mark the end, so the length of the field has to.
    const auto six = core::address_at(frame_between("ABCDEF", 3, "N0CALL", 0), 0);
    ASSERT_TRUE(six);
    EXPECT_EQ(six->callsign(), "ABCDEF");
    EXPECT_EQ(six->ssid, 3);
    // The second address takes bytes 7 to 13 and so needs 14 of them; with 13, the first can still
    // be read.
    EXPECT_FALSE(core::address_at(bytes(13, 0x40), 1));
    EXPECT_TRUE(core::address_at(bytes(13, 0x40), 0));
    // A third address would need 21 bytes, and this frame has 18.
    EXPECT_FALSE(core::address_at(frame, 2));
}

// Up to six letters and digits are accepted and put in upper case, with an optional SSID from 0 to
// 15. The SSID is strict: a bare hyphen, a leading zero as in "-01" and trailing letters are
// refused. One character is enough for a callsign; none is too few.
TEST(Selection, AddressPrefixesAsTheOperatorWritesThem) {
    struct {
        const char* text;
        const char* callsign;  // nullptr: refused
        int ssid;              // -1: none
    } const cases[] = {
        {"EU10S", "EU10S", -1},    {"eu10s", "EU10S", -1},    {"E", "E", -1},           {"EU10S-0", "EU10S", 0},
        {"EU10S-15", "EU10S", 15}, {"ABCDEF-9", "ABCDEF", 9}, {"EU10S-16", nullptr, 0}, {"EU10S-", nullptr, 0},
        {"EU10S-01", nullptr, 0},  {"EU10S-1a", nullptr, 0},  {"ABCDEFG", nullptr, 0},  {"", nullptr, 0},
        {"-1", nullptr, 0},        {"EU 10", nullptr, 0},     {"EU/10", nullptr, 0},    {"\xC3\x84U", nullptr, 0},
    };
    for (const auto& c : cases) {
        const auto parsed = core::parse_address_prefix(c.text);
        if (c.callsign == nullptr) {
            EXPECT_FALSE(parsed) << c.text;
            continue;
        }
        ASSERT_TRUE(parsed) << c.text;
        EXPECT_EQ(parsed->callsign, c.callsign) << c.text;
        // -1 lies outside 0 to 15, so a missing SSID cannot pass for a real one.
        EXPECT_EQ(parsed->ssid ? int{*parsed->ssid} : -1, c.ssid) << c.text;
    }
}

// Without an SSID the text is a start: EU1 takes EU10S with whatever SSID. With one, the callsign
// must be equal in full, so EU1-7 does not take EU10S-7.
TEST(Selection, PrefixesMatchAndOverlap) {
    struct {
        const char* prefix;
        const char* callsign;
        unsigned ssid;
        bool matches;
    } const matching[] = {
        {"EU10S", "EU10S", 0, true},  {"EU10S", "EU10S", 7, true},   {"EU1", "EU10S", 0, true},
        {"EU10S", "EU10", 0, false},  {"EU10S-7", "EU10S", 7, true}, {"EU10S-7", "EU10S", 6, false},
        {"EU1-7", "EU10S", 7, false}, {"EU10S", "XEU10S", 0, false},
    };
    for (const auto& c : matching) {
        const auto address = core::address_at(frame_between("CQ", 0, c.callsign, c.ssid), 1);
        ASSERT_TRUE(address);
        EXPECT_EQ(core::matches(prefix(c.prefix), *address), c.matches) << c.prefix << " " << c.callsign;
    }
    // Two prefixes overlap when some address fits both. EU10S-1 and EU1 share the address EU10S-1,
    // but EU10-1 allows just the callsign EU10, which is too short to begin with EU10S.
    struct {
        const char* a;
        const char* b;
        bool overlap;
    } const overlapping[] = {
        {"EU10S", "EU10S", true},     {"EU1", "EU10S", true},        {"EU10S-1", "EU10S", true},
        {"EU10S-1", "EU1", true},     {"EU10S-1", "EU10S-2", false}, {"EU10S-1", "EU10S-1", true},
        {"EU10-1", "EU10S-1", false}, {"EU10S", "RS1", false},       {"EU10-1", "EU10S", false},
    };
    for (const auto& c : overlapping) {
        EXPECT_EQ(core::overlap(prefix(c.a), prefix(c.b)), c.overlap) << c.a << " " << c.b;
        // The answer must not depend on the order of the two, so each pair is tried both ways.
        EXPECT_EQ(core::overlap(prefix(c.b), prefix(c.a)), c.overlap) << c.b << " " << c.a;
    }
}

TEST(Selection, TheOwnerOfAFrame) {
    // The last two share RS2 and are told apart by destination alone; the first has no
    // destinations and takes them all.
    const std::vector<core::satellite_addresses> satellites{
        {{prefix("EU10S")}, {}},
        {{prefix("RS2"), prefix("RS3-1")}, {prefix("CQ")}},
        {{prefix("RS2")}, {prefix("BEACON-2")}},
    };
    using kind = core::owner::kind;
    // Addressed to QX7T by a sender the first satellite claims. The destination is looked at
    // first, so QX7T keeps it, although it carries just two bytes of text.
    auto qx7t_from_eu10s = frame_between("QX7T", 0, "EU10S", 0);
    struct {
        const char* what;
        bytes frame;
        kind is;
        // An index into the list above. It is compared only when a satellite is expected;
        // elsewhere the 0 has no meaning.
        std::size_t satellite;
    } const cases[] = {
        {"its callsign, any SSID", frame_between("CQ", 0, "EU10S", 3), kind::satellite, 0},
        {"its callsign, any destination", frame_between("ZZ", 5, "EU10S", 0), kind::satellite, 0},
        {"a longer callsign from its prefix", frame_between("CQ", 0, "RS22", 0), kind::satellite, 1},
        {"the SSID it names", frame_between("CQX", 0, "RS3", 1), kind::satellite, 1},
        {"another SSID", frame_between("CQ", 0, "RS3", 2), kind::nobody, 0},
        {"the destination sorts one callsign", frame_between("BEACON", 2, "RS2", 0), kind::satellite, 2},
        {"a destination no satellite of its callsign names", frame_between("BEACON", 1, "RS2", 0), kind::nobody, 0},
        {"no satellite's callsign", frame_between("CQ", 0, "N0CALL", 0), kind::nobody, 0},
        {"QX7T first, whoever sends", fixtures::telemetry_frame(fixtures::sample_block()), kind::qx7t, 0},
        {"QX7T even from a satellite's callsign", qx7t_from_eu10s, kind::qx7t, 0},
        {"too short for a source", bytes{0x86, 0xA2, 0x40, 0x40, 0x40, 0x40, 0x60, 0x8A}, kind::nobody, 0},
        {"empty", {}, kind::nobody, 0},
    };
    for (const auto& c : cases) {
        const auto owner = core::owner_of(c.frame, satellites);
        EXPECT_EQ(owner.is, c.is) << c.what;
        if (c.is == kind::satellite) {
            EXPECT_EQ(owner.satellite, c.satellite) << c.what;
        }
    }
    // With no satellites configured, a frame that had an owner above has none.
    EXPECT_EQ(core::owner_of(frame_between("CQ", 0, "EU10S", 3), {}).is, kind::nobody);
}

// A clash needs both parts: a pair of sources that overlap and a pair of destinations that do. An
// empty list of destinations meets the second part by itself. EU1 to CQ and EU10 to CQX clash,
// since a frame from EU10S to CQX fits both.
TEST(Selection, SatellitesThatWouldShareAFrame) {
    const core::satellite_addresses any_to{{prefix("EU10S")}, {}};
    const core::satellite_addresses to_cq{{prefix("EU1")}, {prefix("CQ")}};
    const core::satellite_addresses to_beacon{{prefix("EU10S")}, {prefix("BEACON")}};
    const core::satellite_addresses to_cq_too{{prefix("EU10")}, {prefix("CQX")}};
    const core::satellite_addresses elsewhere{{prefix("RS2")}, {}};
    EXPECT_TRUE(core::overlap(any_to, to_cq));
    EXPECT_TRUE(core::overlap(to_cq, any_to));
    EXPECT_FALSE(core::overlap(to_cq, to_beacon));
    EXPECT_TRUE(core::overlap(to_cq, to_cq_too));
    EXPECT_FALSE(core::overlap(any_to, elsewhere));
}

}  // namespace
