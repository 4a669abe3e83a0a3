/*
 * Checks the text a user gives for sharing frames, and the form body built from it. The parsers
 * share one contract: an empty return text means success and the value is in the output argument,
 * any other text is the error. Parsed values land in share_settings, and form_body joins them with
 * a reception time, a frame already written as hex and a version. The later tests cover the pieces
 * of that body first (time, percent-encoding), then the whole text, so field order and number
 * format are fixed to the character.
 */
#include "formats/sids.hpp"

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace {

using namespace std::chrono_literals;

TEST(SidsValues, NoradIds) {
    struct row {
        const char* text;
        bool valid;
        std::uint32_t value;
    };
    // The limits are tried from both sides: 999999999 passes and 1000000000 fails, though it would
    // still fit in 32 bits, so the range check has to be explicit. Leading zeros are accepted and
    // dropped: "00042" gives 42. A trailing space is not trimmed but refused.
    for (const row& r : std::vector<row>{{"25544", true, 25544},
                                         {"99123", true, 99123},  // SatNOGS DB's temporary numbers
                                         {"00042", true, 42},
                                         {"999999999", true, 999999999},
                                         {"0", false, 0},
                                         {"", false, 0},
                                         {"1000000000", false, 0},
                                         {"-5", false, 0},
                                         {"25544 ", false, 0},
                                         {"2.5", false, 0}}) {
        // 7 is no row's value, so it shows that a refused text leaves the caller's number alone,
        // even for "0".
        std::uint32_t id = 7;
        const auto error = formats::parse_norad_id(r.text, id);
        EXPECT_EQ(error.empty(), r.valid) << r.text;
        EXPECT_EQ(id, r.valid ? r.value : 7U) << r.text;
    }
    std::uint32_t id = 0;
    EXPECT_EQ(formats::parse_norad_id("ISS", id),
              "Invalid NORAD ID \"ISS\": give the satellite's catalogue number in SatNOGS DB, a whole number from 1 "
              "to 999999999");
}

TEST(SidsValues, Callsigns) {
    // 45 characters is the longest callsign taken; the same text with one more "A" is among the
    // bad ones below.
    const std::string longest(45, 'A');
    for (const std::string& good : {std::string("DL1ABC"), std::string("DL1ABC-7"), std::string("dl1abc/p"), longest}) {
        std::string call;
        EXPECT_EQ(formats::parse_callsign(good, call), "") << good;
        EXPECT_EQ(call, good);
    }
    // The literal with the two UTF-8 bytes is split because a \x escape takes every hex digit
    // after it, and 1, A, B and C are all hex digits.
    for (const std::string& bad : {std::string(), longest + "A", std::string("DL1 ABC"), std::string("DL1\tABC"),
                                   std::string("D\xc3\x9c"
                                               "1ABC")}) {
        std::string call = "kept";
        EXPECT_NE(formats::parse_callsign(bad, call), "") << bad;
        EXPECT_EQ(call, "kept");
    }
    std::string call;
    EXPECT_EQ(formats::parse_callsign("", call),
              "Invalid callsign \"\": give the station's callsign, 1 to 45 letters, digits or marks without spaces");
}

TEST(SidsValues, LocationsAreWrittenBackAsSidsWritesThem) {
    struct row {
        const char* text;
        const char* latitude;
        const char* longitude;
    };
    // Five decimals are written and the sign becomes a letter, chosen after rounding: -0.000004
    // rounds to zero and gets E, while -0.000005 rounds to -0.00001 and gets W. The limits
    // themselves are valid, and -180 and 180 keep their own letters.
    for (const row& r : std::vector<row>{{"49.73145,8.95564", "49.73145N", "8.95564E"},
                                         {"-33.8688,151.2093", "33.86880S", "151.20930E"},
                                         {"+40.5, -73.25", "40.50000N", "73.25000W"},
                                         {"0,0", "0.00000N", "0.00000E"},
                                         {"-0.000001,-0.000004", "0.00000N", "0.00000E"},   // rounds to zero: no sign
                                         {"12.345675,-0.000005", "12.34568N", "0.00001W"},  // half away from zero
                                         {"90,-180", "90.00000N", "180.00000W"},
                                         {"-90,180", "90.00000S", "180.00000E"},
                                         {".5,5.", "0.50000N", "5.00000E"}}) {
        formats::location at;
        ASSERT_EQ(formats::parse_location(r.text, at), "") << r.text;
        EXPECT_EQ(formats::latitude_text(at.latitude), r.latitude) << r.text;
        EXPECT_EQ(formats::longitude_text(at.longitude), r.longitude) << r.text;
    }
    // Plain decimals only: exponents, nan and inf, which C's strtod would take, are refused. A
    // space after the comma passes above, but one inside a number does not.
    for (const char* bad : {"", "49.7", "49.7;8.9", "90.00001,0", "0,180.00001", "-91,0", "49.7N,8.9E", "1e1,2",
                            "nan,0", "inf,0", "49.7,8.9,1", "1000,0", ".,1", "--1,2", "4 9,8"}) {
        // In "0,180.00001" the latitude alone is valid, so a latitude still at 1 shows that
        // nothing is stored before the whole text has passed.
        formats::location at{1, 2};
        EXPECT_NE(formats::parse_location(bad, at), "") << bad;
        EXPECT_EQ(at.latitude, 1) << bad;
    }
}

TEST(SidsValues, Urls) {
    for (const char* good :
         {"https://db.satnogs.org/api/telemetry/", "http://192.168.1.5:8000/api/telemetry/", "https://localhost/"}) {
        std::string url;
        EXPECT_EQ(formats::parse_share_url(good, url), "") << good;
        EXPECT_EQ(url, good);
    }
    // The scheme must be http or https in lower case, with a host right after the slashes.
    for (const char* bad : {"", "db.satnogs.org/api/telemetry/", "ftp://x/", "https://", "https:///path",
                            "https://db.satnogs.org/a b", "HTTPS://x/"}) {
        std::string url;
        EXPECT_NE(formats::parse_share_url(bad, url), "") << bad;
    }
}

TEST(SidsRequest, TimestampAlwaysHasMillisecondsAndZ) {
    using core::received_time;
    // Counts milliseconds from the Unix epoch, so the last three digits of the number are the
    // fraction: 1797330093560 ends in .560Z.
    const auto at = [](std::int64_t ms) { return received_time(std::chrono::milliseconds(ms)); };
    EXPECT_EQ(formats::timestamp_text(at(1797330093560)), "2026-12-15T10:21:33.560Z");
    EXPECT_EQ(formats::timestamp_text(at(1797330093000)), "2026-12-15T10:21:33.000Z");
    EXPECT_EQ(formats::timestamp_text(at(0)), "1970-01-01T00:00:00.000Z");
}

TEST(SidsRequest, FormValuesArePercentEncoded) {
    // Form encoding, not path encoding: a space becomes "+", so a real plus has to become %2B. "~"
    // is encoded while "*" stays, and a UTF-8 letter is encoded byte by byte.
    const std::map<std::string, std::string> cases{{"DL1ABC-7", "DL1ABC-7"},
                                                   {"a b", "a+b"},
                                                   {"x/y&z=1+2", "x%2Fy%26z%3D1%2B2"},
                                                   {"._*~", "._*%7E"},
                                                   {"\xc3\x9c", "%C3%9C"}};
    for (const auto& [value, encoded] : cases) {
        std::string out;
        formats::append_form_value(out, value);
        EXPECT_EQ(out, encoded) << value;
    }
}

TEST(SidsRequest, TheWholeBody) {
    formats::share_settings settings;
    ASSERT_EQ(formats::parse_norad_id("99123", settings.norad_id), "");
    ASSERT_EQ(formats::parse_callsign("DL1ABC/P", settings.callsign), "");
    ASSERT_EQ(formats::parse_location("49.73145,-8.95564", settings.position), "");
    std::string hex;
    // 0x0F and 0x00 show that each byte keeps two digits; a dropped zero would shift the rest of
    // the frame.
    const std::vector<std::uint8_t> frame{0xA2, 0xB0, 0x0F, 0x00, 0xff};
    formats::append_upper_hex(hex, frame);
    EXPECT_EQ(hex, "A2B00F00FF");
    const auto received = core::received_time(std::chrono::milliseconds(1797330093560));
    // This overload takes the NORAD ID from the settings. The values are encoded on the way in:
    // the slash of the callsign becomes %2F and the colons of the time %3A.
    EXPECT_EQ(formats::form_body(settings, received, hex, "1.2.0"),
              "noradID=99123&source=DL1ABC%2FP&timestamp=2026-12-15T10%3A21%3A33.560Z&frame=A2B00F00FF"
              "&locator=longLat&longitude=8.95564W&latitude=49.73145N&version=decoder-1.2.0");
}

TEST(SidsRequest, ADescribedSatellitesFrameGoesUnderItsOwnNoradId) {
    formats::share_settings settings;
    settings.norad_id = 99123;
    settings.callsign = "DL1ABC";
    const auto received = core::received_time(std::chrono::milliseconds(1797330093560));
    // The ID passed in wins over the 99123 in the settings: the first row must give 43666. The
    // position is never set here, so the expected body also fixes its default, zero with the
    // letters E and N.
    const std::pair<std::uint32_t, const char*> rows[] = {{43666, "43666"}, {99123, "99123"}, {999999999, "999999999"}};
    for (const auto& [norad, text] : rows) {
        EXPECT_EQ(formats::form_body(settings, norad, received, "8A", "1.2.0"),
                  std::string("noradID=") + text +
                      "&source=DL1ABC&timestamp=2026-12-15T10%3A21%3A33.560Z&frame=8A"
                      "&locator=longLat&longitude=0.00000E&latitude=0.00000N&version=decoder-1.2.0")
            << norad;
    }
}

}  // namespace
