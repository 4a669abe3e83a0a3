#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace telemetry {

inline constexpr const char* report_path = "tm.tmp";

// Decodes the telemetry block of one selected AX.25 frame into the report file.
// A frame too short to hold the block is skipped and changes nothing. Returns a
// console line when the report could not be written, empty otherwise. `scratch`
// is reused from call to call.
std::string telemetry_decoder(std::span<const std::uint8_t> frame, std::string& scratch);

}  // namespace telemetry
