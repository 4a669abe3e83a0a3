// Writes status pages for the browser test into a folder, with what each must show:
// one frame; a full window of a day of passes; a window seeded from a history file
// written first; two passes taken out of time order; a last frame dated far ahead; a
// day of passes under the example channels file with limits that put values in
// warning and alarm, with the station's state; a station waiting for its first frame.
// Also a fixtures file `expected.json` for the checks.

#include "formats/channels.hpp"
#include "formats/frame_window.hpp"
#include "formats/limits.hpp"
#include "formats/history_csv.hpp"
#include "outputs/history.hpp"
#include "outputs/page.hpp"
#include "formats/page.hpp"
#include "core/report.hpp"
#include "outputs/replaced_file.hpp"
#include "support/channels_example.hpp"
#include "support/fixtures.hpp"
#include "support/forwarding.hpp"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>

namespace {

using namespace std::chrono_literals;
using fixtures::bytes;
using formats::frame_window;
using core::received_time;

// The newest frame of every page is at this time; the checks know nothing of it.
const received_time newest = received_time{std::chrono::sys_days{std::chrono::year{2026} / 12 / 15}} + 13h + 7min + 21s + 450ms;

core::block block_of(const bytes& data) { return core::block(data.data(), core::block_size); }

void put16(bytes& data, std::size_t at, long value) {
    const auto raw = static_cast<std::uint16_t>(value);
    data[at] = static_cast<std::uint8_t>(raw & 0xFFU);
    data[at + 1] = static_cast<std::uint8_t>(raw >> 8U);
}

// A plausible block for frame n of a pass at `at`: voltages that sag and recover,
// temperatures that follow the sun, a counter that counts.
bytes pass_block(std::uint32_t n, received_time at) {
    bytes data = fixtures::sample_block();
    const double hours = std::chrono::duration<double, std::ratio<3600>>(at.time_since_epoch()).count();
    const double orbit = std::sin(hours * 2 * 3.14159265 / 1.6);
    put16(data, 0, std::lround(3300 + 120 * orbit));
    put16(data, 2, std::lround(5000 - 40 * orbit));
    put16(data, 4, std::lround(7400 + 300 * orbit + (n % 7) * 5));
    for (std::size_t c = 0; c < 8; ++c) put16(data, 6 + 2 * c, std::lround(120 + 40.0 * static_cast<double>(c) + 60 * orbit));
    for (std::size_t t = 0; t < 4; ++t) put16(data, 22 + 2 * t, std::lround(5 + 25 * orbit + 3.0 * static_cast<double>(t)));
    data[30] = static_cast<std::uint8_t>(n % 3 == 0 ? 0xA5 : 0x5A);
    put16(data, 34, std::lround(1200 * orbit));
    for (unsigned i = 0; i < 4; ++i) data[36 + i] = static_cast<std::uint8_t>(n >> (8 * i));
    data[46] = static_cast<std::uint8_t>(std::lround(10 + 20 * orbit));
    put16(data, 62, std::lround(450 + 50 * orbit));
    put16(data, 64, std::lround(12000 + 500 * orbit));
    return data;
}

std::string json_string(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string expected_entry(const std::string& file, const bytes& data, std::size_t points, bool ahead = false) {
    std::string report;
    core::format_report(block_of(data), "\n", report);
    std::string out = "{\"file\": " + json_string(file) + ", \"points\": " + std::to_string(points) +
                      (ahead ? ", \"ahead\": true" : "") + ", \"lines\": [";
    std::istringstream in(report);
    bool first = true;
    for (std::string line; std::getline(in, line); first = false) out += (first ? "" : ", ") + json_string(line);
    return out + "]}";
}

bool put_page(const std::string& folder, const std::string& file, const std::string& page) {
    outputs::replaced_file out(platform::system_files(), folder + "/" + file, "Status page");
    core::lines said;
    out.write(page, core::steady::now(), said);
    for (const auto& line : said) std::cerr << line << '\n';
    return said.empty();
}

bool write_page(const std::string& folder, const std::string& file, const frame_window& window,
                const std::optional<formats::shown_frame>& shown = std::nullopt) {
    std::string page;
    if (shown) {
        formats::format_page(window, shown, "QX7T telemetry", page);
    } else {
        formats::format_page(window, "QX7T telemetry", page);
    }
    return put_page(folder, file, page);
}

// The example channels file with limits around the newest frame's values: voltage 1
// in alarm (a 3.3 V bus against a two-cell battery's 7 V to 8.4 V), voltage 3 just under its warning limit, current 1 over its alarm limit, a
// temperature in range with both bands in sight, status bit 0 out of its normal
// state. One name holds the characters HTML gives a meaning.
formats::channels limits_table(const bytes& newest_data) {
    auto parsed = formats::parse_channels(fixtures::channels_example);
    if (parsed.error) std::cerr << formats::describe(*parsed.error, "channels.example.toml") << '\n';
    formats::channels table = parsed.table;
    const core::block data = block_of(newest_data);
    const auto in_unit = [&data](std::size_t line) {
        return core::numeric_in_unit(line - 1, core::numeric_value(data, line - 1));
    };
    table.lines[0].bounds = {7.0, 8.4, 6.6, 8.6};
    table.lines[2].bounds = {in_unit(3) + 0.05, std::nullopt, in_unit(3) - 0.4, std::nullopt};
    table.lines[3].bounds = {std::nullopt, in_unit(4) - 40, std::nullopt, in_unit(4) - 5};
    table.lines[11].bounds = {in_unit(12) - 20, in_unit(12) + 20, in_unit(12) - 30, in_unit(12) + 30};
    table.lines[26].normal = !core::status_value(data, 0);
    table.lines[27].normal = core::status_value(data, 1);
    table.lines[16].name = "Frames <sent> & \"counted\"";
    return table;
}

std::string json_levels(const formats::channels& table, const bytes& data) {
    std::string out = "{";
    for (std::size_t line = 1; line <= core::report_lines; ++line) {
        const auto at = formats::line_level(table, block_of(data), line);
        if (at == formats::level::normal) continue;
        if (out.size() > 1) out += ", ";
        out += "\"" + std::to_string(line) + "\": " + json_string(formats::level_name(at));
    }
    return out + "}";
}

// Passes 100 minutes apart, 12 minutes long, a frame every `every`; the last frame at
// `newest`. Calls each(n, time) from the oldest on, over `hours` hours.
template <class Each>
void passes(std::chrono::hours span, std::chrono::milliseconds every, Each&& each) {
    std::vector<received_time> times;
    for (received_time pass_end = newest; pass_end > newest - span; pass_end -= 100min) {
        for (received_time at = pass_end; at > pass_end - 12min && at > newest - span; at -= every) times.push_back(at);
    }
    std::uint32_t n = 0;
    for (auto it = times.rbegin(); it != times.rend(); ++it) each(n++, *it);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: make_pages FOLDER\n";
        return 2;
    }
    const std::string folder = argv[1];
    std::vector<std::string> expected;
    bool written = true;

    // One frame: the hand-worked block with its edge values.
    {
        frame_window window;
        window.add(newest, block_of(fixtures::sample_block()));
        written = write_page(folder, "one.html", window) && written;
        expected.push_back(expected_entry("one.html", fixtures::sample_block(), 1));
    }

    // A full window: more frames in the day than it keeps, the oldest dropped.
    {
        frame_window window;
        std::size_t frames = 0;
        bytes last;
        passes(24h, 2s, [&](std::uint32_t n, received_time at) {
            last = pass_block(n, at);
            window.add(at, block_of(last));
            ++frames;
        });
        // The newest frame carries extremes of its own, to be read back exactly.
        bytes extremes(core::block_size, 0xFF);
        extremes[31] = 0x00;
        window.add(newest + 1s, block_of(extremes));
        ++frames;
        written = write_page(folder, "full.html", window) && written;
        expected.push_back(expected_entry("full.html", extremes, std::min(frames, window.capacity())));
    }

    // Seeded from a history of 30 hours, some rows without a reception time.
    {
        const std::string path = folder + "/history.csv";
        std::remove(path.c_str());
        outputs::output_settings settings;
        settings.history = path;
        outputs::history_file history(platform::system_files(), settings);
        std::vector<std::string> said_lines;
        std::size_t in_day = 0;
        bytes last;
        std::string row;
        passes(30h, 20s, [&](std::uint32_t n, received_time at) {
            const bytes data = pass_block(n, at);
            bytes frame = fixtures::ax25_header();
            frame.insert(frame.end(), data.begin(), data.end());
            formats::format_history_row(frame, at, "\n", row);
            if (n % 10 == 5) {
                row.erase(0, row.find(','));  // received without a time
            } else {
                last = data;
                if (at >= newest - formats::frame_window::span) ++in_day;
            }
            history.append(row, core::steady::now(), said_lines);
        });
        for (const auto& line : said_lines) std::cerr << line << '\n';
        frame_window window;
        const std::string said = outputs::seed_from_history(platform::system_files(), path, window);
        if (!said.empty()) std::cerr << said << '\n';
        written = write_page(folder, "history.html", window) && written && said.empty();
        expected.push_back(expected_entry("history.html", last, in_day));
    }

    // Two passes half a day apart, the later one taken first as a replay of two files
    // in the wrong order gives them; the page shows the last frame taken.
    {
        frame_window window;
        formats::shown_frame shown;
        bytes last;
        std::uint32_t n = 0;
        for (const auto pass_end : {newest, newest - 12h}) {
            for (received_time at = pass_end - 12min; at <= pass_end; at += 20s) {
                last = pass_block(n++, at);
                window.add(at, block_of(last));
                shown = {at, {}};
                std::copy(last.begin(), last.end(), shown.block.begin());
            }
        }
        written = write_page(folder, "disorder.html", window, shown) && written;
        expected.push_back(expected_entry("disorder.html", last, n));
    }

    // The last frame taken dated 9999 by a wrong time frame: its values are shown, its
    // age is not, and the frames before it are plotted.
    {
        frame_window window;
        window.set_now(newest);
        std::uint32_t n = 0;
        for (received_time at = newest - 12min; at <= newest; at += 20s) window.add(at, block_of(pass_block(n++, at)));
        const received_time far{std::chrono::sys_days{std::chrono::year{9999} / 12 / 31}};
        const bytes data = pass_block(n, newest);
        window.add(far, block_of(data));
        formats::shown_frame shown{far, {}};
        std::copy(data.begin(), data.end(), shown.block.begin());
        written = write_page(folder, "ahead.html", window, shown) && written;
        expected.push_back(expected_entry("ahead.html", data, n, true));
    }

    // The example channels file with limits, and a station connected, hearing frames
    // of other kinds and sharing.
    {
        frame_window window;
        std::size_t frames = 0;
        bytes last;
        passes(24h, 10s, [&](std::uint32_t n, received_time at) {
            last = pass_block(n, at);
            window.add(at, block_of(last));
            ++frames;
        });
        const formats::channels table = limits_table(last);
        formats::health station;
        station.kind = formats::source_kind::agwpe;
        station.address = "127.0.0.1:8000";
        station.engine = {formats::engine_state::connected, newest - 3h, ""};
        station.last_frame = newest + 40s;
        station.last_telemetry = newest;
        station.forwarding = {fixtures::forwarded("share", 3, newest - 1min, newest - 2h, "HTTP 400 <frame refused>")};
        std::string page;
        formats::shown_frame shown{newest, {}};
        std::copy(last.begin(), last.end(), shown.block.begin());
        formats::format_page(window, shown, formats::page_facts{"QX7T telemetry", &table, &station}, page);
        written = put_page(folder, "limits.html", page) && written;
        std::string entry = expected_entry("limits.html", last, frames);
        entry.pop_back();
        entry += ", \"title\": " + json_string(table.title) + ", \"levels\": " + json_levels(table, last) +
                 ", \"station\": \"Connected to 127.0.0.1:8000 since \", \"names\": [";
        for (const std::size_t line : {1U, 17U, 27U}) {
            entry += (line == 1 ? "[" : ", [") + std::to_string(line) + ", " +
                     json_string(table.lines[line - 1].name) + ", " + json_string(formats::generic_name(line)) + "]";
        }
        expected.push_back(entry + "]}");
    }

    // A station that waits for its first frame, its engine out of reach.
    {
        formats::health station;
        station.kind = formats::source_kind::kiss;
        station.address = "127.0.0.1:8001";
        station.engine = {formats::engine_state::unreachable, newest, "connection refused"};
        std::string page;
        formats::format_page(frame_window{}, std::nullopt, formats::page_facts{"QX7T telemetry", nullptr, &station},
                             page);
        written = put_page(folder, "waiting.html", page) && written;
        expected.push_back("{\"file\": \"waiting.html\", \"waiting\": true, \"points\": 0, \"lines\": [], "
                           "\"station\": \"Unreachable at 127.0.0.1:8001 since \"}");
    }

    std::ofstream out(folder + "/expected.json");
    out << "[\n";
    for (std::size_t i = 0; i < expected.size(); ++i) out << expected[i] << (i + 1 < expected.size() ? ",\n" : "\n");
    out << "]\n";
    return written && out ? 0 : 1;
}
