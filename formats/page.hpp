#pragma once
// The status page: one self-contained HTML file with the newest frame's values and a
// plot of each numeric value over the frames kept. Pure formatting, no I/O.

#include "formats/frame_window.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace formats {

// Two frames further apart than this belong to different passes: the plot's line
// breaks between them.
inline constexpr std::chrono::minutes pass_gap{5};

// Replaces `out` with the page under the heading `title`: the values of `shown`, the
// last frame taken, and the plots of `window`. Reusing `out` from page to page keeps
// its memory.
void format_page(const frame_window& window, const std::optional<shown_frame>& shown, std::string_view title,
                 std::string& out);
// The same with the values of the newest frame plotted: a page of recorded frames.
void format_page(const frame_window& window, std::string_view title, std::string& out);

// `text` with the characters that HTML gives a meaning written as references.
void append_html_escaped(std::string& out, std::string_view text);

}  // namespace formats
