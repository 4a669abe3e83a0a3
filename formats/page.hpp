#pragma once
// The status page: one self-contained HTML file with the station's state, the newest
// frame's values and a plot of each numeric value over the frames kept. Pure
// formatting, no I/O.

#include "formats/channels.hpp"
#include "formats/frame_window.hpp"
#include "formats/satellite_view.hpp"
#include "formats/station_state.hpp"

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace formats {

// Two frames further apart than this belong to different passes: the plot's line
// breaks between them, and the pass view shows the newest run alone.
inline constexpr std::chrono::minutes pass_gap{5};

// What the page shows beside the frames. Without `names` the values keep their
// generic names and nothing is judged against limits; without `station` the page
// says nothing of the engine (a page made of recorded frames alone).
struct page_facts {
    std::string_view title;  // the heading unless `names` gives one
    const channels* names = nullptr;
    const health* station = nullptr;
    // When the page is written: shown with its age, so that a page left by a decoder
    // killed or cut from its power tells how old it is.
    std::optional<core::received_time> written = std::nullopt;
    // The described satellites' parts, after QX7T's, in the satellites file's order.
    std::span<const satellite_part> satellites = {};
};

// Replaces `out` with the page: the values of `shown`, the last frame taken, and the
// plots of `window`; without `shown`, a page that waits for the first frame. Reusing
// `out` from page to page keeps its memory.
void format_page(const frame_window& window, const std::optional<shown_frame>& shown, const page_facts& facts,
                 std::string& out);
// The same under the heading `title`, with generic names and no station.
void format_page(const frame_window& window, const std::optional<shown_frame>& shown, std::string_view title,
                 std::string& out);
// The same with the values of the newest frame plotted: a page of recorded frames.
void format_page(const frame_window& window, std::string_view title, std::string& out);

// `text` with the characters that HTML gives a meaning written as references.
void append_html_escaped(std::string& out, std::string_view text);

}  // namespace formats
