#pragma once
// Two named satellites of one small description, and their frames, for the tests of
// the outputs that forward frames (InfluxDB, sharing).

#include "core/selection.hpp"
#include "description/ksy.hpp"
#include "outputs/satellites.hpp"
#include "support/fixtures.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

namespace fixtures {

// After the 16-byte header: a level, then a flag in the top bit.
inline constexpr const char* level_ksy = R"(meta: {id: level}
doc: |
  :field level: body.level
  :field flag: body.flag
seq:
  - {id: header, size: 16}
  - {id: body, type: body}
types:
  body:
    seq:
      - {id: level, type: u1}
      - {id: flag, type: b1}
)";

// ALPHA-1 (callsign AL1, NORAD ID 99801) and BETA-2 (BE2, 99802), both described by
// ksy/Level.ksy.
inline std::shared_ptr<const outputs::satellite_catalogue> two_satellites() {
    std::vector<outputs::described_satellite> both;
    for (const auto& [name, callsign, norad] : {std::tuple{"ALPHA-1", "AL1", 99801U}, {"BETA-2", "BE2", 99802U}}) {
        auto loaded = description::load(level_ksy);
        EXPECT_TRUE(loaded.loaded) << loaded.error;
        outputs::described_satellite satellite;
        satellite.settings.name = name;
        satellite.settings.norad = norad;
        satellite.settings.description = "ksy/Level.ksy";
        satellite.settings.addresses.sources.push_back(*core::parse_address_prefix(callsign));
        satellite.description = std::make_shared<const description::ksy>(std::move(*loaded.loaded));
        both.push_back(std::move(satellite));
    }
    return std::make_shared<const outputs::satellite_catalogue>(std::move(both));
}

}  // namespace fixtures
