// The satellites file over arbitrary text. A file taken must hold what the program
// relies on: every satellite named as a file and topic name can be, with a NORAD ID,
// a description, at least one callsign, and no frame two satellites would both claim;
// a file refused is refused with a line inside it. Nothing may crash or hang.

#include "formats/satellites.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto result = formats::parse_satellites(text, "conf");
    if (result.error) {
        const auto lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
        // UTF-16 text counts its lines after conversion: at most one a byte pair.
        if (result.error->line > lines || result.error->what.empty() || !result.satellites.empty()) std::abort();
        return 0;
    }
    for (std::size_t i = 0; i < result.satellites.size(); ++i) {
        const auto& satellite = result.satellites[i];
        if (!formats::name_fault(satellite.name).empty() || satellite.norad == 0) std::abort();
        if (satellite.addresses.sources.empty() || satellite.description.empty()) std::abort();
        const bool absolute = formats::resolved_path("", satellite.description) ==
                              formats::resolved_path("elsewhere", satellite.description);
        if (!absolute && !satellite.description.starts_with("conf/")) std::abort();
        for (std::size_t j = 0; j < i; ++j)
            if (core::overlap(satellite.addresses, result.satellites[j].addresses)) std::abort();
    }
    return 0;
}
