/*
 * Builds the whole status page as one HTML string from the frames a window holds. format_page
 * calls the append functions in document order, each adding to the same string, so an element
 * opened in one may be closed in another. The newest frame fills the tables; the window as a whole
 * fills the plots, each drawn once for the day and once for the last pass from a `view`. Frames
 * and ticks go through the same x_of and y_of, so a dot and a tick of equal value meet. Past the
 * check for an empty window, the code relies on at least one frame being there.
 */
#include "telemetry/page.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

namespace telemetry {

namespace {

// The page's only style and script, allowed by their SHA-256 in the page's content
// security policy: nothing else runs or styles the page, whatever a value might hold.
// Change either and its hash below with it: `printf %s 'TEXT' | openssl dgst -sha256
// -binary | base64` over the exact text (the browser test refuses a stale one).
constexpr std::string_view style =
    ":root{color-scheme:light dark;--bg:#f4f5f7;--card:#fff;--ink:#16191d;--dim:#58616b;--line:#d6dae0;"
    "--plot:#1760c8;--on:#17803a;--off:#9aa3ad}"
    "@media (prefers-color-scheme:dark){:root{--bg:#0e1116;--card:#171b22;--ink:#e8edf2;--dim:#9ba5af;"
    "--line:#2f3640;--plot:#5ba4ff;--on:#44c15a;--off:#5f6873}}"
    "*{box-sizing:border-box}"
    "body{margin:0 auto;max-width:2400px;padding:12px;background:var(--bg);color:var(--ink);"
    "font:16px/1.4 system-ui,sans-serif}"
    "h1{font-size:1.4em;margin:0 0 2px}h2{font-size:1.1em;margin:0 0 6px}"
    ".newest{margin:0 0 12px;color:var(--dim)}.newest time,#age{color:var(--ink);font-weight:600}"
    ".values,.plots{display:grid;gap:12px;margin:0 0 16px;"
    "grid-template-columns:repeat(auto-fill,minmax(min(100%,300px),1fr))}"
    ".plots{grid-template-columns:repeat(auto-fill,minmax(min(100%,440px),1fr))}"
    "section.group,figure{margin:0;background:var(--card);border:1px solid var(--line);border-radius:8px;"
    "padding:8px 12px}"
    "table{width:100%;border-collapse:collapse}"
    "th{font-weight:normal;text-align:left;color:var(--dim);padding:3px 8px 3px 0}"
    "td{width:1%;text-align:right;font-weight:600;font-variant-numeric:tabular-nums;white-space:nowrap;padding:3px 0}"
    "td.utc{white-space:normal}td.utc span{white-space:nowrap}"
    "tr+tr>*{border-top:1px solid var(--line)}"
    "ul.bits{list-style:none;margin:0;padding:0;display:grid;gap:4px 12px;"
    "grid-template-columns:repeat(auto-fill,minmax(120px,1fr))}"
    ".bits li{white-space:nowrap;color:var(--dim)}.bits b{color:var(--ink);margin-left:4px}"
    ".mark{color:var(--off);font-size:1.1em}.on .mark{color:var(--on)}"
    "figcaption{display:flex;flex-wrap:wrap;justify-content:space-between;gap:0 12px;margin:0 0 4px}"
    "figcaption .name{font-weight:600}.stats{color:var(--dim);font-variant-numeric:tabular-nums}"
    ".stats>span{white-space:nowrap}.stats b{color:var(--ink);font-weight:600}"
    "svg{display:block;width:100%;height:auto}svg text{fill:var(--dim);font-size:26px}svg[aria-hidden]{position:absolute}"
    ".axis line{stroke:var(--line)}path.line{stroke:var(--plot)}#dot circle{fill:var(--plot)}"
    ".note{color:var(--dim);margin:0 0 8px}"
    ".views{display:flex;gap:8px;margin:0 0 8px}.views button{font:inherit;color:var(--ink);background:var(--card);"
    "border:1px solid var(--line);border-radius:6px;padding:4px 12px}.views button[aria-pressed=true]{"
    "border-color:var(--plot);font-weight:600}"
    "svg.pass,body.pass svg.day{display:none}body.pass svg.pass{display:block}";

// Keeps the age of the newest frame current; the page reloads itself by its refresh.
constexpr std::string_view script =
    "(function(){var t=document.getElementById('received'),a=document.getElementById('age');"
    "if(!t||!a)return;var at=Number(t.getAttribute('data-ms'));"
    "function show(){var s=Math.max(0,Math.floor((Date.now()-at)/1000)),m=Math.floor(s/60),h=Math.floor(m/60);"
    "a.textContent=' ('+(s<120?s+' s':m<120?m+' min':h<48?h+' h '+m%60+' min':Math.floor(h/24)+' days')+' ago)';}"
    "show();setInterval(show,1000);})();"
    "(function(){var b=document.querySelectorAll('button[data-view]'),v='day';"
    "function set(w){v=w;document.body.classList.toggle('pass',w==='pass');"
    "for(var i=0;i<b.length;i++)b[i].setAttribute('aria-pressed',String(b[i].getAttribute('data-view')===w));"
    "try{sessionStorage.setItem('view',w);}catch(e){}}"
    "try{v=sessionStorage.getItem('view')||'day';}catch(e){}set(v);"
    "for(var i=0;i<b.length;i++)b[i].addEventListener('click',function(){set(this.getAttribute('data-view'));});})();";

constexpr std::string_view style_hash = "sha256-0hxaPEcNwcHOLn3nLfvVQRQFZ5g9RtgxUANn9Fln4Bk=";
constexpr std::string_view script_hash = "sha256-Zd1FGCShBWPXysw9MsfebdRucZExx65o2Wk0qvP8GyU=";

// Seconds between reloads while the page is open.
constexpr std::string_view refresh_seconds = "5";

// How the numeric values are grouped, by their index in the report.
struct group {
    std::string_view heading;
    // Zero-based value indexes in display order. Only the first `count` are read: unused places
    // hold 0, which is a valid index and would show that value again.
    std::array<std::uint8_t, 14> members;
    std::size_t count;
};
// Each index from 0 to 25 stands in exactly one group, which gives each value one table row and at
// most one plot. An index left out would be missing from the page without any error.
constexpr std::array<group, 3> groups{{
    {"Power", {0, 1, 2, 15, 25, 3, 4, 5, 6, 7, 8, 9, 10, 24}, 14},
    {"Temperatures", {11, 12, 13, 14, 19, 20}, 6},
    {"Times and counters", {16, 17, 18, 21, 22, 23}, 6},
}};

// The plot: a view box scaled to the page's width; the frames fill the inner area.
constexpr int plot_width = 800;
constexpr int plot_height = 200;
// The inner area is 784 wide and 156 high. The side margins of 8 leave room for a dot on the very
// edge, whose radius is 3.5.
constexpr int area_left = 8;
constexpr int area_right = 792;
constexpr int area_top = 10;
constexpr int area_bottom = 166;
constexpr int label_baseline = 194;
constexpr std::chrono::hours tick_every{6};

void append_number(std::string& out, std::int64_t value) { append_integer(out, value); }

// The history's heading as a label: "voltage 1 (V)" reads "Voltage 1", since every
// value's text carries its unit already.
void append_label(std::string& out, std::string_view name) {
    // A name without " (" is kept whole: find then gives npos, which substr takes as "to the end".
    name = name.substr(0, name.find(" ("));
    if (name.empty()) return;
    const char first = name.front();
    out += first >= 'a' && first <= 'z' ? static_cast<char>(first - 'a' + 'A') : first;
    append_html_escaped(out, name.substr(1));
}

// "2026-12-15 06:00:00.123 UTC".
void append_readable_time(std::string& out, received_time moment) {
    const std::size_t start = out.size();
    append_iso_time(out, moment);
    // Counts on append_iso_time writing a ten-character date, one separator and a single closing
    // character. The position is taken from `start` because `out` already holds the page so far.
    out[start + 10] = ' ';
    out.pop_back();
    out += " UTC";
}

// The report's text for a value. It holds no markup characters today; escaped all
// the same, without a copy in the usual case.
void append_value_text(std::string& out, std::size_t index, std::int64_t value) {
    // Marks where this value's text begins, so that the search and the escaping below leave the
    // markup already in `out` alone.
    const std::size_t start = out.size();
    append_numeric(out, index, value);
    if (out.find_first_of(R"(<>&"')", start) != std::string::npos) {
        // A copy, not a view: the text is cut from `out` and then appended to it again, escaped.
        const std::string text = out.substr(start);
        out.resize(start);
        append_html_escaped(out, text);
    }
    // A time of day may break between its date and its time, nowhere else; the text
    // stays the report's.
    const std::size_t space = out.find(' ', start);
    // The replacement comes before the insertion, which would shift the position held in `space`.
    // These spans are HTML and do not reach the labels inside the drawings, because append_plots
    // skips the UTC values.
    if (numeric_is_utc(index) && space != std::string::npos) {
        out.replace(space, 1, "</span> <span>");
        out.insert(start, "<span>");
        out += "</span>";
    }
}

block block_of(const kept_frame& frame) { return block{frame.block}; }

// Leaves the header element open; append_newest closes it, or format_page when there is no frame.
void append_head(std::string& out, std::string_view title) {
    out += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
           R"(<meta http-equiv="Content-Security-Policy" content="default-src 'none'; style-src ')";
    out += style_hash;
    out += "'; script-src '";
    out += script_hash;
    out += "'; base-uri 'none'; form-action 'none'\">\n<meta http-equiv=\"refresh\" content=\"";
    out += refresh_seconds;
    out += "\">\n<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>";
    append_html_escaped(out, title);
    out += "</title>\n<style>";
    // Written directly between its tags: the hash covers the element's exact text, so even an
    // added line break would make the browser refuse the style.
    out += style;
    out += "</style>\n</head>\n<body>\n<header>\n<h1>";
    append_html_escaped(out, title);
    out += "</h1>\n";
}

void append_newest(std::string& out, const frame_window& window) {
    const received_time received = window.newest().received;
    out += R"(<p class="newest">Newest frame received <time id="received" datetime=")";
    append_iso_time(out, received);
    out += R"(" data-ms=")";
    // The script subtracts this number from Date.now(), so it must count milliseconds since 1970.
    // The ticks go out unconverted: a change of received_time's unit would make the age wrong.
    append_number(out, received.time_since_epoch().count());
    out += R"(">)";
    append_readable_time(out, received);
    out += R"(</time><span id="age"></span>. )";
    append_number(out, static_cast<std::int64_t>(window.size()));
    out += window.size() == 1 ? " frame" : " frames";
    out += " in the last 24 hours.</p>\n</header>\n";
}

// Opens the main element, which format_page closes after the plots.
void append_value_groups(std::string& out, block data) {
    out += "<main>\n<div class=\"values\">\n";
    for (const auto& g : groups) {
        out += R"(<section class="group"><h2>)";
        out += g.heading;
        out += "</h2>\n<table><tbody>\n";
        for (std::size_t m = 0; m < g.count; ++m) {
            const std::size_t index = g.members[m];
            out += R"(<tr><th scope="row">)";
            append_label(out, numeric_name(index));
            out += numeric_is_utc(index) ? R"(</th><td class="utc" data-line=")" : R"(</th><td data-line=")";
            // Numbered from 1, numeric values first and the status bits following on: numeric
            // index 0 gets 1, status index 0 gets numeric_values + 1.
            append_number(out, static_cast<std::int64_t>(index + 1));
            out += R"(">)";
            append_value_text(out, index, numeric_value(data, index));
            out += "</td></tr>\n";
        }
        out += "</tbody></table></section>\n";
    }
    out += "<section class=\"group\"><h2>Status</h2>\n<ul class=\"bits\">\n";
    for (std::size_t index = 0; index < status_values; ++index) {
        const bool set = status_value(data, index);
        // Set and clear differ in the mark's shape and title as well as in colour, so the state
        // can be read without the style.
        out += set ? R"(<li class="on"><span class="mark" title="set">&#9679;</span> Bit )"
                   : R"(<li class="off"><span class="mark" title="clear">&#9675;</span> Bit )";
        append_number(out, status_bit_number(index));
        out += R"( <b data-line=")";
        append_number(out, static_cast<std::int64_t>(numeric_values + index + 1));
        out += R"(">)";
        append_html_escaped(out, status_text(index, set));
        out += "</b></li>\n";
    }
    out += "</ul></section>\n</div>\n";
}

// Maps a moment to the plot's width. In a 24-hour span, a moment 6 hours after `start` has a share
// of 0.25 and lands at 8 + 196 = 204. Nothing is clamped: a moment outside the span falls outside
// the area.
int x_of(received_time moment, received_time start, std::chrono::milliseconds span) {
    using namespace std::chrono;
    // A pass of one frame has no length; its dot goes to the middle, 400, instead of dividing by
    // zero.
    if (span <= milliseconds::zero()) return (area_left + area_right) / 2;
    const double share = duration<double>(moment - start) / duration<double>(span);
    return area_left + static_cast<int>(std::lround(share * (area_right - area_left)));
}

// SVG's y grows downwards, so the share is measured from `high`: with a range of 0 to 10, the
// value 10 lies at 10, 5 at 88 and 0 at 166. A value that never changed is drawn at mid-height,
// also 88.
int y_of(std::int64_t value, std::int64_t low, std::int64_t high) {
    if (high == low) return (area_top + area_bottom) / 2;
    const double share = static_cast<double>(high - value) / static_cast<double>(high - low);
    return area_top + static_cast<int>(std::lround(share * (area_bottom - area_top)));
}

// A tick every `step` of the UTC day, labelled "06:00".
void append_axis(std::string& out, received_time start, std::chrono::milliseconds span, std::chrono::minutes step) {
    using namespace std::chrono;
    out += R"(<g class="axis"><line x1=")";
    append_number(out, area_left);
    out += R"(" y1=")";
    append_number(out, area_bottom + 4);
    out += R"(" x2=")";
    append_number(out, area_right);
    out += R"(" y2=")";
    append_number(out, area_bottom + 4);
    // A rule in the style sheet outranks this attribute, so the grey shows only where the sheet
    // does not apply.
    out += R"(" stroke="#ccc"/>)";
    const auto day = floor<days>(start);
    // Rounds up twice, to a whole minute and then to a multiple of the step since midnight, so
    // labels are round times and no tick precedes `start`. From 06:07:30 with a step of 5 minutes:
    // 368, then 372 / 5 * 5 = 370, which is 06:10.
    const auto into_day = ceil<minutes>(start - day).count();
    for (auto tick = day + minutes{(into_day + step.count() - 1) / step.count() * step.count()}; tick <= start + span;
         tick += step) {
        // Taken from the tick's own day, since a span may cross midnight: the tick after 18:00
        // reads 00:00, not 24:00.
        const auto minute = duration_cast<minutes>(tick - floor<days>(tick)).count();
        const int x = x_of(tick, start, span);
        out += R"(<line x1=")";
        append_number(out, x);
        out += R"(" y1=")";
        append_number(out, area_top);
        out += R"(" x2=")";
        append_number(out, x);
        out += R"(" y2=")";
        append_number(out, area_bottom + 4);
        out += R"(" stroke="#ccc"/><text x=")";
        // Only the label is held between 38 and 762, to keep text centred on an edge tick inside
        // the view box; the line stays at its true place.
        append_number(out, std::clamp(x, area_left + 30, area_right - 30));
        out += R"(" y=")";
        append_number(out, label_baseline);
        out += R"(" text-anchor="middle">)";
        if (minute / 60 < 10) out += '0';
        append_number(out, minute / 60);
        out += ':';
        if (minute % 60 < 10) out += '0';
        append_number(out, minute % 60);
        out += "</text>";
    }
    out += "</g>";
}

// Time ticks for a pass: the shortest step that leaves at most five of them.
std::chrono::minutes pass_tick_step(std::chrono::milliseconds span) {
    constexpr int steps[] = {1, 2, 5, 10, 15, 30, 60, 120, 180, 360};
    for (const int step : steps) {
        // The division drops the remainder, so a result under 5 means a span shorter than five
        // steps. For 12 minutes the results are 12, 6 and 2, which picks 5 minutes; a zero span
        // picks 1 minute.
        if (span / std::chrono::minutes{step} < 5) return std::chrono::minutes{step};
    }
    // Reached from 30 hours on, where even 6-hour steps give 5 or more; the bound of five ticks no
    // longer holds there.
    return tick_every;
}

// Between low and high, steps of 1, 2 or 5 times a power of ten in the block's own
// counts (millivolts where the report says volts): at most five ticks, values that
// read at a glance.
std::int64_t tick_step(std::int64_t range) {
    // `range` must not be negative. For 730 the steps up to 100 leave 7 or more, and 200 leaves 3,
    // so 200 is taken; a range of 0 gives 1. The loop ends because the quotient shrinks as the
    // step grows.
    for (std::int64_t power = 1;; power *= 10) {
        for (const std::int64_t times : {1, 2, 5}) {
            if (range / (power * times) <= 4) return power * times;
        }
    }
}

// A line across the plot at each tick, labelled in the value's unit.
void append_value_ticks(std::string& out, std::size_t index, std::int64_t low, std::int64_t high) {
    const std::int64_t step = tick_step(high - low);
    // The first multiple of the step at or above low, negative values included.
    std::int64_t tick = low / step * step;
    // Division truncates towards zero, so only a positive `low` can end up with a tick below it.
    // With a step of 200, 3510 gives 3400 and moves on to 3600, while -730 gives -600 at once.
    if (tick < low) tick += step;
    out += R"(<g class="axis">)";
    for (; tick <= high; tick += step) {
        const int y = y_of(tick, low, high);
        out += R"(<line x1=")";
        append_number(out, area_left);
        out += R"(" y1=")";
        append_number(out, y);
        out += R"(" x2=")";
        append_number(out, area_right);
        out += R"(" y2=")";
        append_number(out, y);
        out += R"(" stroke="#ccc"/><text class="tick" x=")";
        append_number(out, area_left + 4);
        out += R"(" y=")";
        // Above its line, but never cut off at the top.
        append_number(out, std::max(y - 4, area_top + 16));
        out += R"(">)";
        append_value_text(out, index, tick);
        out += "</text>";
    }
    out += "</g>";
}

// The first frame of the last pass: the newest run with no gap over pass_gap.
std::size_t last_pass_start(const frame_window& window) {
    // Needs a frame in the window: with none, size() - 1 would wrap round. Without any break the
    // walk reaches 0 and the pass is the whole window.
    std::size_t first = window.size() - 1;
    // A reception time earlier than the one before it also ends the run, so the time from the
    // pass's first frame to the newest is never negative.
    while (first > 0 && window[first].received - window[first - 1].received <= pass_gap &&
           window[first].received >= window[first - 1].received)
        --first;
    return first;
}

// One way of looking at the frames: the whole window, or the last pass alone.
struct view {
    std::string_view name;  // the svg's class
    std::string_view what;  // for its label
    std::size_t first;      // frames from this one to the newest
    // Left edge of the time axis, not necessarily the time of the frame at `first`: the day view
    // begins 24 hours before the newest frame, however late its first frame came.
    received_time start;
    std::chrono::milliseconds span;
    std::chrono::minutes step;
};

// Starts from a real value rather than 0, which would stretch the range of a value that never
// comes near 0. `first` must be a frame in the window.
void value_range(const frame_window& window, std::size_t index, std::size_t first, std::int64_t& low,
                 std::int64_t& high) {
    low = numeric_value(block_of(window[first]), index);
    high = low;
    for (std::size_t i = first + 1; i < window.size(); ++i) {
        const std::int64_t value = numeric_value(block_of(window[i]), index);
        low = std::min(low, value);
        high = std::max(high, value);
    }
}

void append_view(std::string& out, const frame_window& window, std::size_t index, const view& shown) {
    std::int64_t low = 0;
    std::int64_t high = 0;
    // Measured over the shown frames only, so the pass is drawn to its own scale and small changes
    // in it stay visible beside a wide day.
    value_range(window, index, shown.first, low, high);
    out += "<svg class=\"";
    out += shown.name;
    out += "\" viewBox=\"0 0 ";
    append_number(out, plot_width);
    out += ' ';
    append_number(out, plot_height);
    out += R"(" role="img" aria-label=")";
    append_label(out, numeric_name(index));
    out += ", ";
    out += shown.what;
    out += "\">";
    append_axis(out, shown.start, shown.span, shown.step);
    append_value_ticks(out, index, low, high);

    // A vertex per frame, drawn as a dot by the markers; a pass starts a new line.
    out += "<path class=\"line\" fill=\"none\" stroke=\"#1760c8\" stroke-width=\"2\" marker-start=\"url(#dot)\" "
           "marker-mid=\"url(#dot)\" marker-end=\"url(#dot)\" d=\"";
    // Lines are written as steps from the last vertex, taken between rounded positions so that
    // rounding errors do not add up. Vertices at 8,166 and 12,160 give "M8 166l4 -6".
    int last_x = 0;
    int last_y = 0;
    for (std::size_t i = shown.first; i < window.size(); ++i) {
        const kept_frame& frame = window[i];
        const int x = x_of(frame.received, shown.start, shown.span);
        const int y = y_of(numeric_value(block_of(frame), index), low, high);
        // The first vertex must be an M, and testing that first also keeps window[i - 1] from
        // being read at index 0. The other two tests mirror last_pass_start, so the pass view is
        // one unbroken line; change them together.
        const bool new_pass = i == shown.first || frame.received - window[i - 1].received > pass_gap ||
                              frame.received < window[i - 1].received;
        if (new_pass) {
            out += 'M';
            append_number(out, x);
            out += ' ';
            append_number(out, y);
        } else {
            out += 'l';
            append_number(out, x - last_x);
            out += ' ';
            append_number(out, y - last_y);
        }
        last_x = x;
        last_y = y;
    }
    out += "\"/></svg>\n";
}

void append_plot(std::string& out, const frame_window& window, std::size_t index) {
    std::int64_t low = 0;
    std::int64_t high = 0;
    // The caption's min and max cover the whole window, and stay so while the pass view is
    // showing.
    value_range(window, index, 0, low, high);
    const received_time end = window.newest().received;
    const std::size_t pass = last_pass_start(window);
    // The day ends at the newest frame, not at the present moment, so that frame sits on the right
    // edge and the plot stays put while none arrive.
    const view day{"day", "each frame of the last 24 hours", 0, end - frame_window::span,
                   frame_window::span, tick_every};
    const auto pass_span = end - window[pass].received;
    const view last{"pass", "each frame of the last pass", pass, window[pass].received, pass_span,
                    pass_tick_step(pass_span)};

    out += R"(<figure class="plot" data-line=")";
    append_number(out, static_cast<std::int64_t>(index + 1));
    out += R"(" data-points=")";
    append_number(out, static_cast<std::int64_t>(window.size()));
    out += R"(" data-pass-points=")";
    append_number(out, static_cast<std::int64_t>(window.size() - pass));
    out += "\">\n<figcaption><span class=\"name\">";
    append_label(out, numeric_name(index));
    out += R"(</span><span class="stats"><span>now <b data-stat="newest">)";
    append_value_text(out, index, numeric_value(block_of(window.newest()), index));
    out += R"(</b></span> <span>min <b data-stat="min">)";
    append_value_text(out, index, low);
    out += R"(</b></span> <span>max <b data-stat="max">)";
    append_value_text(out, index, high);
    out += "</b></span></span></figcaption>\n";
    // Both drawings are in the page and the style hides one. The day shows until the script puts
    // the class "pass" on the body; the choice is kept in sessionStorage, so it survives the
    // page's reloads.
    append_view(out, window, index, day);
    append_view(out, window, index, last);
    out += "</figure>\n";
}

void append_plots(std::string& out, const frame_window& window) {
    // The dot marker is defined once here, and the paths of all plots refer to it by its id.
    out += "<section>\n<h2>Plots</h2>\n<div class=\"views\"><button type=\"button\" data-view=\"day\" "
           "aria-pressed=\"true\">Last 24 hours</button><button type=\"button\" data-view=\"pass\" "
           "aria-pressed=\"false\">Last pass</button></div>\n<p class=\"note\">Time in UTC. Each dot is a frame; "
           "the line breaks where frames are more than ";
    // The bare count is followed by the word "minutes", so the text is true only while pass_gap is
    // held in minutes.
    append_number(out, pass_gap.count());
    out += " minutes apart, which ends a pass. The two times of day are not plotted.</p>\n"
           R"(<svg width="0" height="0" aria-hidden="true"><defs><marker id="dot" viewBox="0 0 10 10" )"
           R"(refX="5" refY="5" markerWidth="7" markerHeight="7" markerUnits="userSpaceOnUse">)"
           "<circle cx=\"5\" cy=\"5\" r=\"5\" fill=\"#1760c8\"/></marker></defs></svg>\n<div class=\"plots\">\n";
    for (const auto& g : groups) {
        for (std::size_t m = 0; m < g.count; ++m) {
            if (!numeric_is_utc(g.members[m])) append_plot(out, window, g.members[m]);
        }
    }
    out += "</div>\n</section>\n";
}

}  // namespace

// Works character by character, so the ampersands it writes are not escaped again. Both kinds of
// quote are covered, which lets the result stand in an attribute as well as in text. `text` must
// not point into `out`, which may move as it grows.
void append_html_escaped(std::string& out, std::string_view text) {
    for (const char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
}

// Replaces whatever `out` held. The title is the caller's text and is escaped at both places where
// append_head writes it.
void format_page(const frame_window& window, std::string_view title, std::string& out) {
    out.clear();
    append_head(out, title);
    // Without a frame the header is closed here and no main element is opened; the functions in
    // the other branch read the newest frame and cannot run.
    if (window.empty()) {
        out += "<p class=\"newest\">No telemetry frame received yet.</p>\n</header>\n";
    } else {
        append_newest(out, window);
        append_value_groups(out, block_of(window.newest()));
        append_plots(out, window);
        out += "</main>\n";
    }
    // Comes after the elements it looks up, because it runs as soon as it is read. On a page
    // without frames its first part finds no time and returns, and its second finds no buttons. As
    // with the style, nothing may be added between the tags.
    out += "<script>";
    out += script;
    out += "</script>\n</body>\n</html>\n";
}

}  // namespace telemetry
