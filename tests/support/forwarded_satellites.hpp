#pragma once
// Two named satellites of one small description, and their frames, for the tests of
// the outputs that forward frames (InfluxDB, sharing).

#include "core/selection.hpp"
#include "description/ksy.hpp"
#include "outputs/satellites.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

namespace fixtures {

// A UI frame from `source` to CQ with `info` after control and PID.
inline std::vector<std::uint8_t> ui_frame(const std::string& source, std::initializer_list<std::uint8_t> info) {
    std::vector<std::uint8_t> frame;
    const auto address = [&frame](std::string callsign, bool last) {
        callsign.resize(6, ' ');
        for (const char c : callsign) frame.push_back(static_cast<std::uint8_t>(static_cast<unsigned>(c) << 1U));
        frame.push_back(static_cast<std::uint8_t>(0x60U | (last ? 1U : 0U)));
    };
    address("CQ", false);
    address(source, true);
    frame.push_back(0x03);
    frame.push_back(0xF0);
    frame.insert(frame.end(), info);
    return frame;
}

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
