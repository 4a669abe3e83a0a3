/*
 * Checks that core::select sorts frames by their first four bytes and then by length, and that
 * core::is_telemetry_destination agrees with it in every case.
 */
#include "core/selection.hpp"
#include "support/fixtures.hpp"

#include <gtest/gtest.h>

namespace {

using fixtures::bytes;

TEST(Selection, TelemetryIsQX7TWithRoomForTheBlock) {
    // One byte less than a whole frame is the smallest shortfall that must give short_telemetry.
    auto short_frame = fixtures::telemetry_frame(fixtures::sample_block());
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
        // The destination ignores the length, so this is true for short_telemetry as well.
        EXPECT_EQ(core::is_telemetry_destination(c.frame), c.expected != core::selected::other) << c.what;
    }
}

}  // namespace
