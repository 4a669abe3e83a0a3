#include "formats/page.hpp"

#include "core/frame.hpp"
#include "core/report.hpp"
#include "formats/fields.hpp"
#include "formats/limits.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <utility>

namespace formats {

namespace {

// The page's only style and script, allowed by their SHA-256 in the page's content
// security policy: nothing else runs or styles the page, whatever a value might hold.
// Change either and its hash below with it: `printf %s 'TEXT' | openssl dgst -sha256
// -binary | base64` over the exact text (the page's unit test names a stale one).
constexpr std::string_view style =
    ":root{color-scheme:light dark;--bg:#f4f5f7;--card:#fff;--ink:#16191d;--dim:#58616b;--line:#d6dae0;"
    "--plot:#1760c8;--on:#17803a;--off:#9aa3ad;--warn:#9a5b00;--warnbg:#ffd27a;--alarm:#c21d1d;--alarmbg:#ff8a80}"
    "@media (prefers-color-scheme:dark){:root{--bg:#0e1116;--card:#171b22;--ink:#e8edf2;--dim:#9ba5af;"
    "--line:#2f3640;--plot:#5ba4ff;--on:#44c15a;--off:#5f6873;--warn:#ffc44d;--warnbg:#a86b00;--alarm:#ff6b6b;"
    "--alarmbg:#b3261e}}"
    "*{box-sizing:border-box}"
    "body{margin:0 auto;max-width:2400px;padding:12px;background:var(--bg);color:var(--ink);"
    "font:16px/1.4 system-ui,sans-serif}"
    "h1{font-size:1.4em;margin:0 0 2px}h2{font-size:1.1em;margin:0 0 6px}"
    ".newest{margin:0 0 12px;color:var(--dim)}.newest time,#age{color:var(--ink);font-weight:600}"
    "dl.station{display:grid;grid-template-columns:max-content minmax(0,1fr);gap:2px 12px;margin:8px 0 12px}"
    ".station dt{color:var(--dim)}.station dd{margin:0;overflow-wrap:anywhere}"
    ".station .down{color:var(--alarm);font-weight:600}.station time{white-space:nowrap}"
    "@media (max-width:520px){dl.station{grid-template-columns:minmax(0,1fr);gap:0}.station dd{margin:0 0 6px}}"
    ".values,.plots{display:grid;gap:12px;margin:0 0 16px;"
    "grid-template-columns:repeat(auto-fill,minmax(min(100%,300px),1fr))}"
    ".plots{grid-template-columns:repeat(auto-fill,minmax(min(100%,440px),1fr))}"
    "section.group,figure{margin:0;background:var(--card);border:1px solid var(--line);border-radius:8px;"
    "padding:8px 12px}"
    "table{width:100%;border-collapse:collapse}"
    "section.team{margin:0 0 12px}.team td{width:auto}"
    "th{font-weight:normal;text-align:left;color:var(--dim);padding:3px 8px 3px 0}"
    "td{width:1%;text-align:right;font-weight:600;font-variant-numeric:tabular-nums;white-space:nowrap;padding:3px 0}"
    "td.utc{white-space:normal}td.utc span{white-space:nowrap}"
    "tr+tr>*{border-top:1px solid var(--line)}"
    "small{color:var(--dim);font-size:.8em;font-weight:normal;margin-left:4px}"
    ".remark{display:block;font-size:.85em;font-style:italic}"
    "ul.bits{list-style:none;margin:0;padding:0;display:grid;gap:4px 12px;"
    "grid-template-columns:repeat(auto-fill,minmax(120px,1fr))}"
    "ul.named{grid-template-columns:repeat(auto-fill,minmax(min(100%,220px),1fr))}"
    ".bits li{white-space:nowrap;color:var(--dim)}.named li{white-space:normal}"
    ".bits b{color:var(--ink);margin-left:4px}"
    ".mark{color:var(--off);font-size:1.1em}.on .mark{color:var(--on)}"
    "li.warning .mark{color:var(--warn)}li.alarm .mark{color:var(--alarm)}"
    "td.warning,b.warning{color:var(--warn)}td.alarm,b.alarm{color:var(--alarm)}"
    ".level{display:inline-block;font-size:.75em;font-weight:700;border-radius:4px;padding:0 5px;margin-left:6px;"
    "white-space:nowrap;color:var(--ink)}"
    ".level.warning{background:var(--warnbg)}.level.alarm{background:var(--alarmbg)}"
    "figcaption{display:flex;flex-wrap:wrap;justify-content:space-between;gap:0 12px;margin:0 0 4px}"
    "figcaption .name{font-weight:600}.stats{color:var(--dim);font-variant-numeric:tabular-nums}"
    ".stats>span{white-space:nowrap}.stats b{color:var(--ink);font-weight:600}"
    "svg{display:block;width:100%;height:auto}svg "
    "text{fill:var(--dim);font-size:26px}svg[aria-hidden]{position:absolute}"
    ".axis line{stroke:var(--line)}path.line{stroke:var(--plot)}#dot circle{fill:var(--plot)}"
    "rect.warning{fill:var(--warnbg)}rect.alarm{fill:var(--alarmbg)}"
    "line.limit.warning{stroke:var(--warn)}line.limit.alarm{stroke:var(--alarm)}"
    ".note{color:var(--dim);margin:0 0 8px}"
    ".views{display:flex;gap:8px;margin:0 0 8px}.views button{font:inherit;color:var(--ink);background:var(--card);"
    "border:1px solid var(--line);border-radius:6px;padding:4px 12px}.views button[aria-pressed=true]{"
    "border-color:var(--plot);font-weight:600}"
    "svg.pass,body.pass svg.day{display:none}body.pass svg.pass{display:block}";

// What the described satellites' parts add to it, only on a page that has them: a page
// of QX7T's alone stays as it was.
constexpr std::string_view satellite_style =
    "section.satellite{margin:0 0 16px}section.satellite>h2 small{font-size:.7em}"
    ".unreadable{color:var(--alarm);font-weight:600;margin:0 0 8px;overflow-wrap:anywhere}"
    "td.text{white-space:normal;overflow-wrap:anywhere;word-break:break-all;width:auto}"
    "td.absent{color:var(--dim);font-weight:normal}";

// Keeps the age beside each time current (the page reloads itself by its refresh; a
// time ahead of the reader's clock has no age), and switches the plots between the
// whole day and the last pass, a choice kept across the reloads.
constexpr std::string_view script =
    "(function(){var ts=document.querySelectorAll('time[data-ms]');"
    "function age(at){var d=Date.now()-at;if(d<-120000)return ' (in the future by this clock)';"
    "var s=Math.max(0,Math.floor(d/1000)),m=Math.floor(s/60),h=Math.floor(m/60);"
    "return ' ('+(s<120?s+' s':m<120?m+' min':h<48?h+' h '+m%60+' min':Math.floor(h/24)+' days')+' ago)';}"
    "function show(){for(var i=0;i<ts.length;i++){var a=ts[i].nextElementSibling;"
    "if(a&&(a.id==='age'||a.className==='age'))a.textContent=age(Number(ts[i].getAttribute('data-ms')));}}"
    "if(ts.length){show();setInterval(show,1000);}})();"
    "(function(){var b=document.querySelectorAll('button[data-view]'),v='day';"
    "function set(w){v=w;document.body.classList.toggle('pass',w==='pass');"
    "for(var i=0;i<b.length;i++)b[i].setAttribute('aria-pressed',String(b[i].getAttribute('data-view')===w));"
    "try{sessionStorage.setItem('view',w);}catch(e){}}"
    "try{v=sessionStorage.getItem('view')||'day';}catch(e){}set(v);"
    "for(var i=0;i<b.length;i++)b[i].addEventListener('click',function(){set(this.getAttribute('data-view'));});})();";

constexpr std::string_view style_hash = "sha256-zvVVkMs0+nVErGzWOs4j6BYV1o81l9J0sWlkuYFqhi4=";
// Of the style followed by satellite_style.
constexpr std::string_view satellite_style_hash = "sha256-6gQ17nGq1dP20RDfuiGWy1Mx3gUCXM33cNEvF3HSiZM=";
constexpr std::string_view script_hash = "sha256-xl+sc67K3+1+nq2h0ORtGDaylpY00Yi/mOfGuplKmIs=";

// Seconds between reloads while the page is open.
constexpr std::string_view refresh_seconds = "5";

constexpr std::string_view default_title = "QX7T telemetry";

// How the numeric values are grouped, by their index in the report.
struct group {
    std::string_view heading;
    std::array<std::uint8_t, 14> members;
    std::size_t count;
};
constexpr std::array<group, 3> groups{{
    {"Power", {0, 1, 2, 15, 25, 3, 4, 5, 6, 7, 8, 9, 10, 24}, 14},
    {"Temperatures", {11, 12, 13, 14, 19, 20}, 6},
    {"Times and counters", {16, 17, 18, 21, 22, 23}, 6},
}};

// The plot: a view box scaled to the page's width; the frames fill the inner area,
// the value labels have the margin on its left to themselves.
constexpr int plot_width = 800;
constexpr int plot_height = 200;
constexpr int area_left = 150;
constexpr int area_right = 792;
constexpr int area_top = 18;
constexpr int area_bottom = 166;
constexpr int label_baseline = 194;
constexpr int label_right = area_left - 10;
// A value label's height at the page's font size, and the widest text the margin
// holds at it; a longer one is squeezed to that width.
constexpr int label_height = 30;
constexpr int label_fits = 7;
constexpr std::chrono::hours tick_every{6};

void append_number(std::string& out, std::int64_t value) { core::append_integer(out, value); }

// The history's heading as a label: "voltage 1 (V)" reads "Voltage 1", since every
// value's text carries its unit already.
void append_label(std::string& out, std::string_view name) {
    name = name.substr(0, name.find(" ("));
    if (name.empty()) return;
    const char first = name.front();
    out += first >= 'a' && first <= 'z' ? static_cast<char>(first - 'a' + 'A') : first;
    append_html_escaped(out, name.substr(1));
}

// "2026-12-15 06:00:00.123 UTC", or to the second where milliseconds say nothing.
void append_readable_time(std::string& out, core::received_time moment, bool milliseconds = true) {
    const std::size_t start = out.size();
    core::append_iso_time(out, moment);
    out[start + 10] = ' ';
    out.resize(out.size() - (milliseconds ? 1 : 5));
    out += " UTC";
}

// A time as text, with its age beside it kept by the script.
void append_time_with_age(std::string& out, core::received_time moment) {
    out += R"(<time datetime=")";
    core::append_iso_time(out, moment);
    out += R"(" data-ms=")";
    append_number(out, moment.time_since_epoch().count());
    out += R"(">)";
    append_readable_time(out, moment, false);
    out += R"(</time><span class="age"></span>)";
}

// The report's text for a value. It holds no markup characters today; escaped all
// the same, without a copy in the usual case.
void append_value_text(std::string& out, std::size_t index, std::int64_t value) {
    const std::size_t start = out.size();
    core::append_numeric(out, index, value);
    if (out.find_first_of(R"(<>&"')", start) != std::string::npos) {
        const std::string text = out.substr(start);
        out.resize(start);
        append_html_escaped(out, text);
    }
    // A time of day may break between its date and its time, nowhere else; the text
    // stays the report's.
    const std::size_t space = out.find(' ', start);
    if (core::numeric_is_utc(index) && space != std::string::npos) {
        out.replace(space, 1, "</span> <span>");
        out.insert(start, "<span>");
        out += "</span>";
    }
}

core::block block_of(const kept_frame& frame) { return core::block{frame.block}; }

const channel* channel_of(const page_facts& facts, std::size_t line) {
    return facts.names ? &facts.names->lines.at(line - 1) : nullptr;
}

// Whether the operator gave report line `line` anything to be judged by.
bool judged(const page_facts& facts, std::size_t line) {
    const channel* named = channel_of(facts, line);
    if (!named) return false;
    if (line > core::numeric_values) return named->normal.has_value();
    const limits& b = named->bounds;
    return b.warn_low || b.warn_high || b.alarm_low || b.alarm_high;
}

// The operator's name with the generic one small beside it, and the note; the
// generic label alone when the operator gave no name.
void append_name(std::string& out, const page_facts& facts, std::size_t line, std::string_view generic_label,
                 bool with_note) {
    const channel* named = channel_of(facts, line);
    if (!named || named->name.empty()) {
        out += generic_label;
    } else {
        append_html_escaped(out, named->name);
        out += "<small>";
        append_html_escaped(out, generic_name(line));
        out += "</small>";
    }
    if (with_note && named && !named->note.empty()) {
        out += R"(<span class="remark">)";
        append_html_escaped(out, named->note);
        out += "</span>";
    }
}

// The level as a word, not as a colour alone; nothing for a normal value.
void append_level_mark(std::string& out, level at) {
    switch (at) {
    case level::normal: break;
    case level::warning: out += R"(<span class="level warning">&#9650; warning</span>)"; break;
    case level::alarm: out += R"(<span class="level alarm">&#10006; alarm</span>)"; break;
    }
}

// ` class="warning"` and the like, for a value judged by the operator's limits.
void append_level_class(std::string& out, const page_facts& facts, std::size_t line, level at,
                        std::string_view other = {}) {
    const bool has_level = judged(facts, line);
    if (!has_level && other.empty()) return;
    out += R"( class=")";
    out += other;
    if (has_level) {
        if (!other.empty()) out += ' ';
        out += level_name(at);
    }
    out += '"';
}

void append_head(std::string& out, std::string_view title, bool satellites) {
    out += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
           R"(<meta http-equiv="Content-Security-Policy" content="default-src 'none'; style-src ')";
    out += satellites ? satellite_style_hash : style_hash;
    out += "'; script-src '";
    out += script_hash;
    out += "'; base-uri 'none'; form-action 'none'\">\n<meta http-equiv=\"refresh\" content=\"";
    out += refresh_seconds;
    out += "\">\n<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>";
    append_html_escaped(out, title);
    out += "</title>\n<style>";
    out += style;
    if (satellites) out += satellite_style;
    out += "</style>\n</head>\n<body>\n<header>\n<h1>";
    append_html_escaped(out, title);
    out += "</h1>\n";
}

// "1.5", "24": the silence watch's hours as the operator gave them.
void append_hours(std::string& out, double hours) {
    std::array<char, 32> text{};
    const int size = std::snprintf(text.data(), text.size(), "%g", hours);
    out.append(text.data(), static_cast<std::size_t>(std::max(size, 0)));
}

void append_engine(std::string& out, const health& station) {
    out += station.kind == source_kind::kiss   ? "<dt>KISS engine</dt><dd"
           : station.kind == source_kind::mqtt ? "<dt>MQTT broker</dt><dd"
                                               : "<dt>AGWPE engine</dt><dd";
    const engine_health& engine = station.engine;
    out += engine.state == engine_state::connected ? R"( data-engine="connected">)"
           : engine.state == engine_state::connecting ? R"( data-engine="connecting">)"
                                                      : R"( data-engine="unreachable" class="down">)";
    const std::string_view address = station.address.empty() ? std::string_view("the engine") : station.address;
    switch (engine.state) {
    case engine_state::connecting: out += "Connecting to "; break;
    case engine_state::connected: out += "Connected to "; break;
    case engine_state::unreachable: out += "Unreachable at "; break;
    }
    append_html_escaped(out, address);
    if (engine.since) {
        out += " since ";
        append_time_with_age(out, *engine.since);
    }
    if (engine.state == engine_state::unreachable && !engine.reason.empty()) {
        out += " (";
        append_html_escaped(out, engine.reason);
        out += ')';
    }
    out += "</dd>\n";
}

// Its label heads the row and its key names the row's data attribute.
void append_sharing(std::string& out, const forwarding_health& sharing) {
    out += "<dt>";
    out += sharing.label;
    out += "</dt><dd data-";
    out += sharing.key;
    out += '>';
    append_number(out, static_cast<std::int64_t>(sharing.waiting));
    out += sharing.waiting == 1 ? " frame waiting" : " frames waiting";
    out += "; last accepted ";
    if (sharing.last_accepted) {
        append_time_with_age(out, *sharing.last_accepted);
    } else {
        out += "never yet";
    }
    if (sharing.last_refused) {
        out += "; last refused ";
        append_time_with_age(out, *sharing.last_refused);
        if (!sharing.refusal.empty()) {
            out += ": ";
            append_html_escaped(out, sharing.refusal);
        }
    }
    if (sharing.kept_aside > 0) {
        out += "; ";
        append_number(out, static_cast<std::int64_t>(sharing.kept_aside));
        out += sharing.kept_aside == 1 ? " frame kept aside" : " frames kept aside";
        out += ", received while the system clock was not synchronised";
    }
    out += "</dd>\n";
}

// Where the frames come from and what was last heard: a frame of any kind tells an
// engine that hears the band from one that hears nothing, whatever the satellite does.
void append_station(std::string& out, const health& station) {
    out += "<dl class=\"station\">\n";
    if (station.stopped && station.kind != source_kind::replay) {
        // The engine's last state would read as if a decoder were still watching it.
        out += R"(<dt>Decoder</dt><dd data-stopped>Decoder stopped at )";
        append_time_with_age(out, *station.stopped);
        out += "</dd>\n";
    } else if (station.kind == source_kind::replay && station.replay_files.empty()) {
        out += "<dt>Source</dt><dd>Replayed recordings</dd>\n";
    } else if (station.kind == source_kind::replay) {
        out += "<dt>Source</dt><dd>Replayed from ";
        append_number(out, static_cast<std::int64_t>(station.replay_files.size()));
        out += station.replay_files.size() == 1 ? " file</dd>\n" : " files</dd>\n";
    } else {
        append_engine(out, station);
    }
    if (!station.clock_synchronised) {
        out += R"(<dt>System clock</dt><dd class="down" data-clock="unsynchronised">Not synchronised: reception )"
               "times may be wrong";
        out += station.forwarder("share") != nullptr ? "; frames are kept in the history but not shared</dd>\n"
                                                     : "</dd>\n";
    }
    // Frames read without a time (a KISS recording) are not "none yet".
    const auto append_last = [&out](const std::optional<core::received_time>& last, std::uint64_t count) {
        if (last) {
            append_time_with_age(out, *last);
        } else {
            out += count > 0 ? "reception time unknown" : "none yet";
        }
    };
    out += "<dt>Last frame of any kind</dt><dd data-last=\"frame\">";
    append_last(station.last_frame, station.frames);
    out += "</dd>\n<dt>Last telemetry frame</dt><dd data-last=\"telemetry\">";
    append_last(station.last_telemetry, station.telemetry_frames);
    out += "</dd>\n";
    if (station.silence && station.silence->silent) {
        out += R"(<dt>Silence</dt><dd class="down" data-silent>No telemetry for over )";
        append_hours(out, station.silence->after_hours);
        out += station.silence->after_hours == 1.0 ? " hour" : " hours";
        if (station.silence->since) {
            out += " since ";
            append_time_with_age(out, *station.silence->since);
        }
        out += "</dd>\n";
    }
    for (const auto& forwarder : station.forwarding) append_sharing(out, forwarder);
    out += "</dl>\n";
}

// A collector's stations, one a row: what each heard and what its status says.
void append_team(std::string& out, const health& station) {
    out += "<section class=\"group team\" data-stations><h2>Stations</h2>\n";
    if (station.stations.empty()) {
        out += "<p class=\"note\">No station heard from yet.</p></section>\n";
        return;
    }
    out +=
        "<table><thead><tr><th scope=\"col\">Station</th><th scope=\"col\">Frames, 24 h</th>"
        "<th scope=\"col\">Last frame</th><th scope=\"col\">Heard only by it</th>"
        "<th scope=\"col\">Last heard</th><th scope=\"col\">State</th></tr></thead><tbody>\n";
    for (const auto& one : station.stations) {
        out += R"(<tr data-station=")";
        append_html_escaped(out, one.name);
        out += R"("><th scope="row">)";
        append_html_escaped(out, one.name);
        out += "</th><td>";
        append_number(out, static_cast<std::int64_t>(one.frames_24h));
        out += "</td><td class=\"utc\">";
        if (one.last_frame) {
            append_time_with_age(out, *one.last_frame);
        } else {
            out += "none yet";
        }
        out += "</td><td>";
        append_number(out, static_cast<std::int64_t>(one.only_heard));
        out += "</td><td class=\"utc\">";
        if (one.last_heard) {
            append_time_with_age(out, *one.last_heard);
        } else {
            out += "not since the start";
        }
        switch (one.state) {
        case station_state::online: out += R"(</td><td data-state="online">online)"; break;
        case station_state::offline: out += R"(</td><td data-state="offline" class="alarm">offline)"; break;
        case station_state::unknown: out += R"(</td><td data-state="unknown">unknown)"; break;
        }
        out += "</td></tr>\n";
    }
    out += "</tbody></table></section>\n";
}

void append_newest(std::string& out, const frame_window& window, const shown_frame& shown) {
    if (shown.received) {
        const core::received_time received = *shown.received;
        out += R"(<p class="newest">Newest frame received <time id="received" datetime=")";
        core::append_iso_time(out, received);
        out += R"(" data-ms=")";
        append_number(out, received.time_since_epoch().count());
        out += R"(">)";
        append_readable_time(out, received);
        out += R"(</time><span id="age"></span>. )";
    } else {
        out += R"(<p class="newest">Newest frame: reception time unknown. )";
    }
    append_number(out, static_cast<std::int64_t>(window.size()));
    out += window.size() == 1 ? " frame" : " frames";
    out += " in the last 24 hours.";
    if (window.left_out() > 0) {
        out += ' ';
        append_number(out, static_cast<std::int64_t>(window.left_out()));
        out += window.left_out() == 1 ? " frame dated in the future was left out."
                                      : " frames dated in the future were left out.";
    }
    out += "</p>\n</header>\n";
}

level level_of_line(const page_facts& facts, core::block data, std::size_t line) {
    return facts.names ? line_level(*facts.names, data, line) : level::normal;
}

void append_value_groups(std::string& out, core::block data, const page_facts& facts) {
    std::string label;
    out += "<main>\n<div class=\"values\">\n";
    for (const auto& g : groups) {
        out += R"(<section class="group"><h2>)";
        out += g.heading;
        out += "</h2>\n<table><tbody>\n";
        for (std::size_t m = 0; m < g.count; ++m) {
            const std::size_t index = g.members[m];
            const std::size_t line = index + 1;
            const level at = level_of_line(facts, data, line);
            out += R"(<tr><th scope="row">)";
            label.clear();
            append_label(label, core::numeric_name(index));
            append_name(out, facts, line, label, true);
            append_level_mark(out, at);
            out += "</th><td";
            append_level_class(out, facts, line, at, core::numeric_is_utc(index) ? "utc" : "");
            out += R"( data-line=")";
            append_number(out, static_cast<std::int64_t>(line));
            out += R"(">)";
            append_value_text(out, index, core::numeric_value(data, index));
            out += "</td></tr>\n";
        }
        out += "</tbody></table></section>\n";
    }
    out += facts.names ? "<section class=\"group\"><h2>Status</h2>\n<ul class=\"bits named\">\n"
                       : "<section class=\"group\"><h2>Status</h2>\n<ul class=\"bits\">\n";
    for (std::size_t index = 0; index < core::status_values; ++index) {
        const std::size_t line = core::numeric_values + index + 1;
        const bool set = core::status_value(data, index);
        const level at = level_of_line(facts, data, line);
        // The dot takes the level's colour: a bit in alarm is never green.
        out += set ? R"(<li class="on)" : R"(<li class="off)";
        if (at != level::normal) out += at == level::alarm ? " alarm" : " warning";
        out += set ? R"("><span class="mark" title="set">&#9679;</span> )"
                   : R"("><span class="mark" title="clear">&#9675;</span> )";
        label = "Bit ";
        append_number(label, core::status_bit_number(index));
        append_name(out, facts, line, label, false);
        out += " <b";
        append_level_class(out, facts, line, at);
        out += R"( data-line=")";
        append_number(out, static_cast<std::int64_t>(line));
        out += R"(">)";
        append_html_escaped(out, core::status_text(index, set));
        out += "</b>";
        append_level_mark(out, at);
        if (const channel* named = channel_of(facts, line); named && !named->note.empty()) {
            out += R"(<span class="remark">)";
            append_html_escaped(out, named->note);
            out += "</span>";
        }
        out += "</li>\n";
    }
    out += "</ul></section>\n</div>\n";
}

// A frame dated a little after the view's end is drawn at the end; a view of no
// length (a pass of one frame) has its one point in the middle.
int x_of(core::received_time moment, core::received_time start, std::chrono::milliseconds span) {
    using namespace std::chrono;
    if (span <= milliseconds::zero()) return (area_left + area_right) / 2;
    moment = std::clamp(moment, start, start + span);
    const double share = duration<double>(moment - start) / duration<double>(span);
    return area_left + static_cast<int>(std::lround(share * (area_right - area_left)));
}

int y_of(std::int64_t value, std::int64_t low, std::int64_t high) {
    if (high == low) return (area_top + area_bottom) / 2;
    const double share = static_cast<double>(high - value) / static_cast<double>(high - low);
    return area_top + static_cast<int>(std::lround(share * (area_bottom - area_top)));
}

// The height of any value, limits included, held inside the plot: beyond its range
// at its edge. In a range of one value, what is above it is at the top.
int y_clipped(double value, double low, double high) {
    if (value >= high && value > low) return area_top;
    if (value <= low && value < high) return area_bottom;
    if (high == low) return (area_top + area_bottom) / 2;
    const double share = (high - value) / (high - low);
    return area_top + static_cast<int>(std::lround(share * (area_bottom - area_top)));
}

// A light line across or along the plot, for its axes and ticks.
void append_grid_line(std::string& out, int x1, int y1, int x2, int y2) {
    out += R"(<line x1=")";
    append_number(out, x1);
    out += R"(" y1=")";
    append_number(out, y1);
    out += R"(" x2=")";
    append_number(out, x2);
    out += R"(" y2=")";
    append_number(out, y2);
    out += R"(" stroke="#ccc"/>)";
}

// A tick every `step` of the UTC day, labelled "06:00".
void append_axis(std::string& out, core::received_time start, std::chrono::milliseconds span,
                 std::chrono::minutes step) {
    using namespace std::chrono;
    out += R"(<g class="axis">)";
    append_grid_line(out, area_left, area_bottom + 4, area_right, area_bottom + 4);
    const auto day = floor<days>(start);
    const auto into_day = ceil<minutes>(start - day).count();
    for (auto tick = day + minutes{(into_day + step.count() - 1) / step.count() * step.count()}; tick <= start + span;
         tick += step) {
        const auto minute = duration_cast<minutes>(tick - floor<days>(tick)).count();
        const int x = x_of(tick, start, span);
        append_grid_line(out, x, area_top, x, area_bottom + 4);
        out += R"(<text x=")";
        append_number(out, std::clamp(x, area_left + 40, area_right - 30));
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
        if (span / std::chrono::minutes{step} < 5) return std::chrono::minutes{step};
    }
    return tick_every;
}

// Between low and high, steps of 1, 2 or 5 times a power of ten in the block's own
// counts (millivolts where the report says volts): at most five ticks, values that
// read at a glance, each step at least a label's height apart.
std::int64_t tick_step(std::int64_t range) {
    constexpr std::int64_t most_steps = (area_bottom - area_top) / label_height;
    for (std::int64_t power = 1;; power *= 10) {
        for (const std::int64_t times : {1, 2, 5}) {
            if (range <= power * times * std::min<std::int64_t>(4, most_steps)) return power * times;
        }
    }
}

// A line across the plot at each tick, labelled in the value's unit.
void append_value_ticks(std::string& out, std::size_t index, std::int64_t low, std::int64_t high) {
    const std::int64_t step = tick_step(high - low);
    // The first multiple of the step at or above low, negative values included.
    std::int64_t tick = low / step * step;
    if (tick < low) tick += step;
    out += R"(<g class="axis">)";
    std::string text;
    for (; tick <= high; tick += step) {
        const int y = y_of(tick, low, high);
        append_grid_line(out, area_left, y, area_right, y);
        text.clear();
        append_value_text(text, index, tick);
        out += R"(<text class="tick" x=")";
        append_number(out, label_right);
        out += R"(" y=")";
        // Level with its line, in the margin.
        append_number(out, y + 9);
        out += R"(" text-anchor="end")";
        if (text.size() > label_fits) {
            out += R"( textLength=")";
            append_number(out, label_right - 4);
            out += R"(" lengthAdjust="spacingAndGlyphs")";
        }
        out += '>';
        out += text;
        out += "</text>";
    }
    out += "</g>";
}

// The operator's limits in the block's own counts, as the plot's values are.
struct raw_limits {
    std::optional<double> warn_low, warn_high, alarm_low, alarm_high;
};

std::optional<raw_limits> raw_limits_of(const page_facts& facts, std::size_t index) {
    const channel* named = channel_of(facts, index + 1);
    if (!named || !judged(facts, index + 1)) return std::nullopt;
    const double unit = core::numeric_in_unit(index, 1);
    const auto raw = [unit](const std::optional<double>& limit) {
        return limit ? std::optional<double>(*limit / unit) : std::nullopt;
    };
    const limits& b = named->bounds;
    return raw_limits{raw(b.warn_low), raw(b.warn_high), raw(b.alarm_low), raw(b.alarm_high)};
}

// The plot takes in a limit only when it lies within one data range of the data: the
// frames keep at least a third of the height, and a limit further off would squash
// them into a line. Data that lie wholly beyond a limit would fill the plot with its
// band and never show where it starts: that limit is taken in however far, how far
// off being the news. A steady value has a tenth of itself for its range. A limit
// taken in has a tenth of the data range beyond it, so that its band shows. Limits
// left out show as a band at the edge only when the data reach them.
void take_in_limits(const std::optional<raw_limits>& bounds, std::int64_t& low, std::int64_t& high) {
    if (!bounds) return;
    const auto as_low = static_cast<double>(low);
    const auto as_high = static_cast<double>(high);
    const double tenth = std::max(1.0, std::max(std::abs(as_low), std::abs(as_high)) / 10);
    const double span = high == low ? tenth : as_high - as_low;
    auto new_low = as_low;
    auto new_high = as_high;
    const std::pair<const std::optional<double>*, bool> limits[] = {
        {&bounds->warn_low, false}, {&bounds->warn_high, true}, {&bounds->alarm_low, false}, {&bounds->alarm_high, true}};
    for (const auto& [limit, upper] : limits) {
        if (!*limit) continue;
        const double at = **limit;
        const bool beyond = upper ? as_low >= at : as_high <= at;
        if (!beyond && (at < as_low - span || at > as_high + span)) continue;
        new_low = std::min(new_low, at - span / 10);
        new_high = std::max(new_high, at + span / 10);
    }
    low = static_cast<std::int64_t>(std::floor(new_low));
    high = static_cast<std::int64_t>(std::ceil(new_high));
}

void append_band(std::string& out, std::string_view at, double from, double to, double low, double high) {
    if (!(from < to)) return;
    const int top = y_clipped(to, low, high);
    const int bottom = y_clipped(from, low, high);
    if (bottom <= top) return;
    out += R"(<rect class=")";
    out += at;
    out += R"(" x=")";
    append_number(out, area_left);
    out += R"(" y=")";
    append_number(out, top);
    out += R"(" width=")";
    append_number(out, area_right - area_left);
    out += R"(" height=")";
    append_number(out, bottom - top);
    out += at == "alarm" ? R"(" fill="#ff8a80" fill-opacity="0.45"/>)" : R"(" fill="#ffd27a" fill-opacity="0.45"/>)";
}

// The warning and alarm ranges behind the line, each band from its limit to the next
// one out, or to the edge.
void append_bands(std::string& out, const std::optional<raw_limits>& bounds, double low, double high) {
    if (!bounds) return;
    constexpr double infinity = std::numeric_limits<double>::infinity();
    out += R"(<g class="bands">)";
    if (bounds->alarm_low) append_band(out, "alarm", -infinity, *bounds->alarm_low, low, high);
    if (bounds->warn_low)
        append_band(out, "warning", bounds->alarm_low.value_or(-infinity), *bounds->warn_low, low, high);
    if (bounds->warn_high)
        append_band(out, "warning", *bounds->warn_high, bounds->alarm_high.value_or(infinity), low, high);
    if (bounds->alarm_high) append_band(out, "alarm", *bounds->alarm_high, infinity, low, high);
    out += "</g>";
}

// A line along each limit within the plot: a band alone does not say where it starts
// when the values all lie beyond it.
void append_limit_lines(std::string& out, const std::optional<raw_limits>& bounds, double low, double high) {
    if (!bounds || high == low) return;
    const std::pair<const std::optional<double>*, std::string_view> limits[] = {
        {&bounds->warn_low, "warning"},
        {&bounds->warn_high, "warning"},
        {&bounds->alarm_low, "alarm"},
        {&bounds->alarm_high, "alarm"},
    };
    for (const auto& [limit, at] : limits) {
        if (!*limit || **limit < low || **limit > high) continue;
        const int y = y_clipped(**limit, low, high);
        out += R"(<line class="limit )";
        out += at;
        out += R"(" x1=")";
        append_number(out, area_left);
        out += R"(" y1=")";
        append_number(out, y);
        out += R"(" x2=")";
        append_number(out, area_right);
        out += R"(" y2=")";
        append_number(out, y);
        out += at == "alarm" ? R"(" stroke="#c21d1d")" : R"(" stroke="#9a5b00")";
        out += R"( stroke-width="2" stroke-dasharray="8 6"/>)";
    }
}

// The first frame of the last pass: the newest run with no gap over pass_gap.
std::size_t last_pass_start(const frame_window& window) {
    std::size_t first = window.size() - 1;
    while (first > 0 && window[first].received - window[first - 1].received <= pass_gap) --first;
    return first;
}

// One way of looking at the frames: the whole window, or the last pass alone.
struct view {
    std::string_view name;  // the svg's class
    std::string_view what;  // for its label
    std::size_t first;      // frames from this one to the newest
    core::received_time start;
    std::chrono::milliseconds span;
    std::chrono::minutes step;
};

void value_range(const frame_window& window, std::size_t index, std::size_t first, std::int64_t& low,
                 std::int64_t& high) {
    low = core::numeric_value(block_of(window[first]), index);
    high = low;
    for (std::size_t i = first + 1; i < window.size(); ++i) {
        const std::int64_t value = core::numeric_value(block_of(window[i]), index);
        low = std::min(low, value);
        high = std::max(high, value);
    }
}

void append_view(std::string& out, const frame_window& window, std::size_t index, const view& shown,
                 const std::optional<raw_limits>& bounds, std::string_view label) {
    std::int64_t low = 0;
    std::int64_t high = 0;
    value_range(window, index, shown.first, low, high);
    take_in_limits(bounds, low, high);
    out += "<svg class=\"";
    out += shown.name;
    out += "\" viewBox=\"0 0 ";
    append_number(out, plot_width);
    out += ' ';
    append_number(out, plot_height);
    out += R"(" role="img" aria-label=")";
    out += label;
    out += ", ";
    out += shown.what;
    out += "\">";
    append_bands(out, bounds, static_cast<double>(low), static_cast<double>(high));
    append_axis(out, shown.start, shown.span, shown.step);
    append_value_ticks(out, index, low, high);
    append_limit_lines(out, bounds, static_cast<double>(low), static_cast<double>(high));

    // A vertex per frame, drawn as a dot by the markers; a pass starts a new line. The
    // pass view's line is marked as a second look at the same plot.
    out += shown.name == "day" ? R"(<path class="line")" : R"(<path class="line pass")";
    out += " fill=\"none\" stroke=\"#1760c8\" stroke-width=\"2\" marker-start=\"url(#dot)\" "
           "marker-mid=\"url(#dot)\" marker-end=\"url(#dot)\" d=\"";
    int last_x = 0;
    int last_y = 0;
    for (std::size_t i = shown.first; i < window.size(); ++i) {
        const kept_frame& frame = window[i];
        const int x = x_of(frame.received, shown.start, shown.span);
        const int y = y_of(core::numeric_value(block_of(frame), index), low, high);
        const bool new_pass = i == shown.first || frame.received - window[i - 1].received > pass_gap;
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

void append_plot(std::string& out, const frame_window& window, core::block shown, std::size_t index,
                 const page_facts& facts) {
    std::int64_t low = 0;
    std::int64_t high = 0;
    value_range(window, index, 0, low, high);
    const core::received_time end = window.end();
    const std::size_t pass = last_pass_start(window);
    const view day{"day", "each frame of the last 24 hours", 0, end - frame_window::span, frame_window::span,
                   tick_every};
    const std::chrono::milliseconds pass_span = window.newest().received - window[pass].received;
    const view last{"pass", "each frame of the last pass", pass, window[pass].received, pass_span,
                    pass_tick_step(pass_span)};
    const std::size_t line = index + 1;
    const std::optional<raw_limits> bounds = raw_limits_of(facts, index);
    const level at = level_of_line(facts, shown, line);

    std::string label;
    if (const channel* named = channel_of(facts, line); named && !named->name.empty()) {
        append_html_escaped(label, named->name);
    } else {
        append_label(label, core::numeric_name(index));
    }

    out += R"(<figure class="plot" data-line=")";
    append_number(out, static_cast<std::int64_t>(line));
    out += R"(" data-points=")";
    append_number(out, static_cast<std::int64_t>(window.size()));
    out += R"(" data-pass-points=")";
    append_number(out, static_cast<std::int64_t>(window.size() - pass));
    out += "\">\n<figcaption><span class=\"name\">";
    std::string generic;
    append_label(generic, core::numeric_name(index));
    append_name(out, facts, line, generic, false);
    append_level_mark(out, at);
    out += R"(</span><span class="stats"><span>now <b)";
    append_level_class(out, facts, line, at);
    out += R"( data-stat="newest">)";
    append_value_text(out, index, core::numeric_value(shown, index));
    out += R"(</b></span> <span>min <b data-stat="min">)";
    append_value_text(out, index, low);
    out += R"(</b></span> <span>max <b data-stat="max">)";
    append_value_text(out, index, high);
    out += "</b></span></span></figcaption>\n";
    append_view(out, window, index, day, bounds, label);
    append_view(out, window, index, last, bounds, label);
    out += "</figure>\n";
}

void append_plots(std::string& out, const frame_window& window, core::block shown, const page_facts& facts) {
    if (window.empty()) {
        out += "<section>\n<h2>The last 24 hours</h2>\n<p class=\"note\">Nothing to plot: no frame of the last 24 "
               "hours has a known reception time.</p>\n</section>\n";
        return;
    }
    out += "<section>\n<h2>Plots</h2>\n<div class=\"views\"><button type=\"button\" data-view=\"day\" "
           "aria-pressed=\"true\">Last 24 hours</button><button type=\"button\" data-view=\"pass\" "
           "aria-pressed=\"false\">Last pass</button></div>\n<p class=\"note\">Time in UTC. Each dot is a frame; "
           "the line breaks where frames are more than ";
    append_number(out, pass_gap.count());
    out += " minutes apart, which ends a pass. The two dates and times (lines 18 and 23) are not plotted.";
    if (facts.names) out += " Shaded: the warning and alarm ranges.";
    out += "</p>\n"
           R"(<svg width="0" height="0" aria-hidden="true"><defs><marker id="dot" viewBox="0 0 10 10" )"
           R"(refX="5" refY="5" markerWidth="7" markerHeight="7" markerUnits="userSpaceOnUse">)"
           "<circle cx=\"5\" cy=\"5\" r=\"5\" fill=\"#1760c8\"/></marker></defs></svg>\n<div class=\"plots\">\n";
    for (const auto& g : groups) {
        for (std::size_t m = 0; m < g.count; ++m) {
            if (!core::numeric_is_utc(g.members[m])) append_plot(out, window, shown, g.members[m], facts);
        }
    }
    out += "</div>\n</section>\n";
}

// A described satellite's part: its newest values, named and judged as the satellites
// file says, and a plot of each number it plots. Its numbers are in their own unit,
// as the description gives them, and so are the operator's limits.

void append_value_in_unit(std::string& out, std::string_view text, std::string_view unit) {
    append_html_escaped(out, text);
    if (!unit.empty()) {
        out += ' ';
        append_html_escaped(out, unit);
    }
}

void append_number_in_unit(std::string& out, double value, std::string_view unit) {
    std::string text;
    formats::append_number(value, text);
    append_value_in_unit(out, text, unit);
}

bool has_limits(const satellite_field* field) {
    if (field == nullptr) return false;
    const limits& b = field->bounds;
    return b.warn_low || b.warn_high || b.alarm_low || b.alarm_high;
}

// A value the operator gave anything to be judged by, with its level.
struct judged_level {
    bool judged = false;
    level at = level::normal;
};

// The level as the station judges the frame's value (its alarms and the status file).
judged_level satellite_level(const satellite& settings, const satellite_field* field, const kept_value& value) {
    if (field == nullptr || !value.present) return {};
    const bool judged = value.kind == core::value_kind::boolean  ? field->normal.has_value()
                        : value.kind == core::value_kind::number ? has_limits(field)
                                                                 : false;
    if (!judged) return {};
    core::decoded_value as_read;
    as_read.name = value.key;
    as_read.kind = value.kind;
    as_read.present = value.present;
    as_read.flag = value.flag;
    as_read.number = value.number;
    return {true, value_level(settings, as_read)};
}

void append_satellite_name(std::string& out, const satellite_field* field, std::string_view key, bool with_note) {
    if (field == nullptr || field->name.empty()) {
        append_html_escaped(out, key);
    } else {
        append_html_escaped(out, field->name);
        out += "<small>";
        append_html_escaped(out, key);
        out += "</small>";
    }
    if (with_note && field != nullptr && !field->note.empty()) {
        out += R"(<span class="remark">)";
        append_html_escaped(out, field->note);
        out += "</span>";
    }
}

void append_satellite_values(std::string& out, const satellite_part& part) {
    out += "<div class=\"values\">\n<section class=\"group\"><h2>Values</h2>\n<table><tbody>\n";
    for (const kept_value& value : part.newest()) {
        const satellite_field* field = field_settings(part.settings(), value.key);
        const judged_level at = satellite_level(part.settings(), field, value);
        out += R"(<tr><th scope="row">)";
        append_satellite_name(out, field, value.key, true);
        if (at.judged) append_level_mark(out, at.at);
        out += "</th><td";
        const bool text = value.kind == core::value_kind::text;
        if (text || at.judged || !value.present) {
            out += R"( class=")";
            out += !value.present ? "absent" : text ? "text" : "";
            if (at.judged) {
                if (text || !value.present) out += ' ';
                out += level_name(at.at);
            }
            out += '"';
        }
        out += R"( data-key=")";
        append_html_escaped(out, value.key);
        out += R"(">)";
        if (value.present) {
            append_value_in_unit(out, value.text, value.kind == core::value_kind::number ? value.unit : "");
        } else {
            out += "not in this frame";
        }
        out += "</td></tr>\n";
    }
    out += "</tbody></table></section>\n</div>\n";
}

struct number_range {
    double low = 0;
    double high = 0;
    std::size_t points = 0;
};

number_range series_range(const series_window& window, std::size_t series, std::size_t first) {
    number_range range;
    for (std::size_t i = first; i < window.size(); ++i) {
        const double value = window.value(i, series);
        if (std::isnan(value)) continue;
        if (range.points == 0 || value < range.low) range.low = value;
        if (range.points == 0 || value > range.high) range.high = value;
        ++range.points;
    }
    return range;
}

std::size_t last_pass_start(const series_window& window) {
    std::size_t first = window.size() - 1;
    while (first > 0 && window.received(first) - window.received(first - 1) <= pass_gap) --first;
    return first;
}

std::optional<raw_limits> limits_of(const satellite_field* field) {
    if (!has_limits(field)) return std::nullopt;
    const limits& b = field->bounds;
    return raw_limits{b.warn_low, b.warn_high, b.alarm_low, b.alarm_high};
}

// As take_in_limits does for QX7T's counts, in the value's own unit.
void take_in_limits(const std::optional<raw_limits>& bounds, double& low, double& high) {
    if (!bounds) return;
    const double tenth = std::max(std::max(std::abs(low), std::abs(high)) / 10, 1e-9);
    const double span = high == low ? tenth : high - low;
    const double was_low = low;
    const double was_high = high;
    const std::pair<const std::optional<double>*, bool> limits[] = {{&bounds->warn_low, false},
                                                                    {&bounds->warn_high, true},
                                                                    {&bounds->alarm_low, false},
                                                                    {&bounds->alarm_high, true}};
    for (const auto& [limit, upper] : limits) {
        if (!*limit) continue;
        const double at = **limit;
        const bool beyond = upper ? was_low >= at : was_high <= at;
        if (!beyond && (at < was_low - span || at > was_high + span)) continue;
        low = std::min(low, at - span / 10);
        high = std::max(high, at + span / 10);
    }
}

// Steps of 1, 2 or 5 times a power of ten, at most four of them, as for QX7T's.
double number_tick_step(double range) {
    constexpr double most_steps = std::min(4, (area_bottom - area_top) / label_height);
    // A power at most a step's share of the range: ten of it always do.
    const double power = std::pow(10.0, std::floor(std::log10(range / most_steps)));
    for (const double times : {1.0, 2.0, 5.0}) {
        if (range <= power * times * most_steps) return power * times;
    }
    return power * 10;
}

void append_number_tick(std::string& out, double tick, double low, double high, std::string_view unit) {
    const int y = y_clipped(tick, low, high);
    append_grid_line(out, area_left, y, area_right, y);
    std::string text;
    append_number_in_unit(text, tick, unit);
    out += R"(<text class="tick" x=")";
    append_number(out, label_right);
    out += R"(" y=")";
    append_number(out, y + 9);
    out += R"(" text-anchor="end")";
    if (text.size() > label_fits) {
        out += R"( textLength=")";
        append_number(out, label_right - 4);
        out += R"(" lengthAdjust="spacingAndGlyphs")";
    }
    out += '>';
    out += text;
    out += "</text>";
}

void append_number_ticks(std::string& out, double low, double high, std::string_view unit) {
    out += R"(<g class="axis">)";
    if (!(high > low)) {
        append_number_tick(out, low, low, high, unit);
    } else {
        const double step = number_tick_step(high - low);
        // Counted in steps, so that 0.30000000000000004 is 0.3 to the reader and no
        // tick reads -0.
        const auto first = static_cast<std::int64_t>(std::ceil(low / step - 1e-9));
        const auto last = static_cast<std::int64_t>(std::floor(high / step + 1e-9));
        for (std::int64_t k = first; k <= last; ++k)
            append_number_tick(out, static_cast<double>(k) * step, low, high, unit);
    }
    out += "</g>";
}

void append_series_view(std::string& out, const series_window& window, std::size_t series, const view& shown,
                        const number_range& range, const std::optional<raw_limits>& bounds, std::string_view label,
                        std::string_view unit) {
    double low = range.low;
    double high = range.high;
    take_in_limits(bounds, low, high);
    out += "<svg class=\"";
    out += shown.name;
    out += "\" viewBox=\"0 0 ";
    append_number(out, plot_width);
    out += ' ';
    append_number(out, plot_height);
    out += R"(" role="img" aria-label=")";
    out += label;
    out += ", ";
    out += shown.what;
    out += "\">";
    append_bands(out, bounds, low, high);
    append_axis(out, shown.start, shown.span, shown.step);
    append_number_ticks(out, low, high, unit);
    append_limit_lines(out, bounds, low, high);
    out += shown.name == "day" ? R"(<path class="line")" : R"(<path class="line pass")";
    out +=
        " fill=\"none\" stroke=\"#1760c8\" stroke-width=\"2\" marker-start=\"url(#dot)\" "
        "marker-mid=\"url(#dot)\" marker-end=\"url(#dot)\" d=\"";
    // A frame that did not hold the value breaks the line, as a new pass does.
    bool broken = true;
    int last_x = 0;
    int last_y = 0;
    for (std::size_t i = shown.first; i < window.size(); ++i) {
        const double value = window.value(i, series);
        if (std::isnan(value)) {
            broken = true;
            continue;
        }
        const int x = x_of(window.received(i), shown.start, shown.span);
        const int y = y_clipped(value, low, high);
        if (broken || window.received(i) - window.received(i - 1) > pass_gap) {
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
        broken = false;
        last_x = x;
        last_y = y;
    }
    out += "\"/></svg>\n";
}

void append_series_plot(std::string& out, const satellite_part& part, std::size_t series) {
    const series_window& window = *part.window();
    const number_range whole = series_range(window, series, 0);
    if (whole.points == 0) return;  // not one frame of the day held it
    const std::string& key = part.plotted()[series];
    const satellite_field* field = field_settings(part.settings(), key);
    const kept_value* newest = find_value(part.newest(), key);
    const std::string_view unit = newest != nullptr ? std::string_view(newest->unit) : std::string_view();
    const std::optional<raw_limits> bounds = limits_of(field);
    const judged_level at = newest != nullptr ? satellite_level(part.settings(), field, *newest) : judged_level{};

    const core::received_time end = window.end();
    const std::size_t pass = last_pass_start(window);
    const view day{"day",     "each frame of the last 24 hours", 0, end - frame_window::span, frame_window::span,
                   tick_every};
    const std::chrono::milliseconds pass_span = window.received(window.size() - 1) - window.received(pass);
    const view last{"pass",    "each frame of the last pass", pass, window.received(pass),
                    pass_span, pass_tick_step(pass_span)};
    number_range in_pass = series_range(window, series, pass);
    if (in_pass.points == 0) in_pass = whole;

    std::string label;
    append_html_escaped(label, field != nullptr && !field->name.empty() ? std::string_view(field->name) : key);
    out += R"(<figure class="series" data-key=")";
    append_html_escaped(out, key);
    out += R"(" data-points=")";
    append_number(out, static_cast<std::int64_t>(whole.points));
    out += R"(" data-pass-points=")";
    append_number(out, static_cast<std::int64_t>(series_range(window, series, pass).points));
    out += "\">\n<figcaption><span class=\"name\">";
    append_satellite_name(out, field, key, false);
    if (at.judged) append_level_mark(out, at.at);
    out += R"(</span><span class="stats"><span>now <b)";
    if (at.judged) {
        out += R"( class=")";
        out += level_name(at.at);
        out += '"';
    }
    out += R"( data-stat="newest">)";
    if (newest != nullptr && newest->present && newest->kind == core::value_kind::number) {
        append_value_in_unit(out, newest->text, unit);
    } else {
        out += "none";
    }
    out += R"(</b></span> <span>min <b data-stat="min">)";
    append_number_in_unit(out, whole.low, unit);
    out += R"(</b></span> <span>max <b data-stat="max">)";
    append_number_in_unit(out, whole.high, unit);
    out += "</b></span></span></figcaption>\n";
    append_series_view(out, window, series, day, whole, bounds, label, unit);
    append_series_view(out, window, series, last, in_pass, bounds, label, unit);
    out += "</figure>\n";
}

void append_satellite(std::string& out, const satellite_part& part) {
    const satellite& settings = part.settings();
    out += R"(<section class="satellite" data-satellite=")";
    append_html_escaped(out, settings.name);
    out += R"(" data-norad=")";
    append_number(out, settings.norad);
    out += "\">\n<h2>";
    append_html_escaped(out, settings.name);
    out += "<small>NORAD ";
    append_number(out, settings.norad);
    out += "</small></h2>\n<p class=\"newest\">";
    if (!part.shown()) {
        out += "No frame received yet.</p>\n</section>\n";
        return;
    }
    if (part.last_received()) {
        out += "Newest frame received ";
        append_time_with_age(out, *part.last_received());
        out += ". ";
    } else {
        out += "Newest frame: reception time unknown. ";
    }
    if (part.frames() == 0) {
        out += "None since the start: these are from its history";
    } else {
        append_number(out, static_cast<std::int64_t>(part.frames()));
        out += part.frames() == 1 ? " frame" : " frames";
        out += " since the start";
    }
    if (part.unreadable() > 0) {
        out += ", ";
        append_number(out, static_cast<std::int64_t>(part.unreadable()));
        out += " of them unreadable by its description";
    }
    out += ".</p>\n";
    if (!part.error().empty()) {
        out += R"(<p class="unreadable" data-error>Its description cannot read the newest frame: )";
        append_html_escaped(out, part.error());
        out += "</p>\n";
        if (part.read_any()) {
            out += R"(<p class="note">The values below are those of the last frame it read, )";
            if (part.newest_received()) {
                out += "received ";
                append_time_with_age(out, *part.newest_received());
            } else {
                out += "of unknown reception time";
            }
            out += ".</p>\n";
        }
    }
    if (!part.read_any()) {
        out += "</section>\n";
        return;
    }
    append_satellite_values(out, part);
    const auto& window = part.window();
    if (window && !window->empty()) {
        out += "<div class=\"plots\">\n";
        for (std::size_t series = 0; series < window->series(); ++series) append_series_plot(out, part, series);
        out += "</div>\n";
    }
    out += "</section>\n";
}

// Every described satellite, after QX7T's part. The plots' dot and views come with
// QX7T's plots; without them, here.
void append_satellites(std::string& out, std::span<const satellite_part> parts, bool plots_shown) {
    if (parts.empty()) return;
    out += "<div class=\"satellites\">\n";
    if (!plots_shown) {
        out +=
            "<div class=\"views\"><button type=\"button\" data-view=\"day\" aria-pressed=\"true\">Last 24 "
            "hours</button><button type=\"button\" data-view=\"pass\" aria-pressed=\"false\">Last pass</button>"
            "</div>\n"
            R"(<svg width="0" height="0" aria-hidden="true"><defs><marker id="dot" viewBox="0 0 10 10" )"
            R"(refX="5" refY="5" markerWidth="7" markerHeight="7" markerUnits="userSpaceOnUse">)"
            "<circle cx=\"5\" cy=\"5\" r=\"5\" fill=\"#1760c8\"/></marker></defs></svg>\n";
    }
    for (const satellite_part& part : parts) append_satellite(out, part);
    out += "</div>\n";
}

}  // namespace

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

void format_page(const frame_window& window, const std::optional<shown_frame>& shown, const page_facts& facts,
                 std::string& out) {
    out.clear();
    const std::string_view title = facts.names && !facts.names->title.empty() ? std::string_view(facts.names->title)
                                   : facts.title.empty()                      ? default_title
                                                                              : facts.title;
    append_head(out, title, !facts.satellites.empty());
    if (facts.written) {
        out += R"(<p class="written">Written at )";
        append_time_with_age(out, *facts.written);
        out += "</p>\n";
    }
    if (facts.station) append_station(out, *facts.station);
    if (facts.station && facts.station->kind == source_kind::mqtt) append_team(out, *facts.station);
    if (!shown) {
        out += "<p class=\"newest\">Waiting for the first frame. No telemetry frame received yet.</p>\n</header>\n";
        if (!facts.satellites.empty()) {
            out += "<main>\n";
            append_satellites(out, facts.satellites, false);
            out += "</main>\n";
        }
    } else {
        const core::block data{shown->block};
        append_newest(out, window, *shown);
        append_value_groups(out, data, facts);
        append_plots(out, window, data, facts);
        append_satellites(out, facts.satellites, !window.empty());
        out += "</main>\n";
    }
    out += "<script>";
    out += script;
    out += "</script>\n</body>\n</html>\n";
}

void format_page(const frame_window& window, const std::optional<shown_frame>& shown, std::string_view title,
                 std::string& out) {
    format_page(window, shown, page_facts{title}, out);
}

void format_page(const frame_window& window, std::string_view title, std::string& out) {
    std::optional<shown_frame> shown;
    if (!window.empty()) shown = shown_frame{window.newest().received, window.newest().block};
    format_page(window, shown, page_facts{title}, out);
}

}  // namespace formats
