#pragma once
// A small described satellite of the tests' own, with a number, a flag and a text
// value: its description, its frames and a catalogue naming it and a second one.

#include "description/ksy.hpp"
#include "outputs/satellites.hpp"
#include "support/fixtures.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace test_support {

using fixtures::ui_frame;

// After a UI frame's 16-byte header: 'N', a level, a flag in the top bit, then a note.
inline constexpr const char* noted_ksy = R"(meta:
  id: noted
doc: |
  :field level: body.level
  :field flag: body.flag
  :field note: body.note
seq:
  - id: header
    size: 16
  - id: body
    type: body
types:
  body:
    seq:
      - id: magic
        contents: [0x4e]
      - id: level
        type: u1
      - id: flag
        type: b1
      - id: spare
        type: b7
      - id: note
        type: str
        size-eos: true
        encoding: ASCII
)";

// A readable frame of the satellite whose callsign is `source`.
inline fixtures::bytes noted_frame(const std::string& source, std::uint8_t level, bool flag, const std::string& note) {
    fixtures::bytes info{0x4E, level, static_cast<std::uint8_t>(flag ? 0x80 : 0x00)};
    info.insert(info.end(), note.begin(), note.end());
    return ui_frame(source, info);
}

inline outputs::described_satellite noted_satellite(const std::string& name, const std::string& callsign,
                                                    const std::string& history = {}) {
    auto loaded = description::load(noted_ksy);
    EXPECT_TRUE(loaded.loaded) << loaded.error;
    outputs::described_satellite out;
    out.settings.name = name;
    out.settings.norad = 99000;
    out.settings.history = history;
    out.settings.addresses.sources.push_back(*core::parse_address_prefix(callsign));
    out.description = std::make_shared<const description::ksy>(std::move(*loaded.loaded));
    return out;
}

// NOTED-1 (callsign NT1) and NOTED-2 (NT2), their histories in `folder` (none when empty).
inline std::shared_ptr<const outputs::satellite_catalogue> noted_satellites(const std::string& folder = {}) {
    std::vector<outputs::described_satellite> both;
    both.push_back(noted_satellite("NOTED-1", "NT1", folder.empty() ? "" : folder + "/NOTED-1.csv"));
    both.push_back(noted_satellite("NOTED-2", "NT2", folder.empty() ? "" : folder + "/NOTED-2.csv"));
    return std::make_shared<const outputs::satellite_catalogue>(std::move(both));
}

}  // namespace test_support
