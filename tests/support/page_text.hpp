#pragma once
// Reading a status page back as a person sees it, for the tests that compare it with
// the report.

#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace test_support {

// The text of each element marked with a report line (data-line="N">...), tags left
// out, in line order: what the page shows for each line of the report.
inline std::vector<std::string> page_report_lines(const std::string& page) {
    std::map<int, std::string> marked;
    const std::string mark = "data-line=\"";
    for (std::size_t at = page.find(mark); at != std::string::npos; at = page.find(mark, at + 1)) {
        const std::size_t number = at + mark.size();
        const std::size_t quote = page.find('"', number);
        if (quote == std::string::npos || page.compare(quote, 2, "\">") != 0) continue;  // a plot's figure
        const std::size_t end = std::min(page.find("</td>", quote), page.find("</b>", quote));
        std::string text;
        bool in_tag = false;
        for (std::size_t i = quote + 2; i < end && i < page.size(); ++i) {
            if (page[i] == '<' || page[i] == '>') {
                in_tag = page[i] == '<';
            } else if (!in_tag) {
                text += page[i];
            }
        }
        marked[std::stoi(page.substr(number, quote - number))] = text;
    }
    std::vector<std::string> lines;
    for (auto& [line, text] : marked) lines.push_back(std::move(text));
    return lines;
}

// Where each point of a plot's line is drawn: the vertices of its path, made of M
// (absolute) and l (relative) steps.
inline std::vector<std::pair<int, int>> path_vertices(const std::string& d) {
    std::vector<std::pair<int, int>> at;
    std::istringstream in(d);
    int x = 0;
    int y = 0;
    for (char step = 0; in >> step;) {
        int dx = 0;
        int dy = 0;
        in >> dx >> dy;
        x = step == 'M' ? dx : x + dx;
        y = step == 'M' ? dy : y + dy;
        at.emplace_back(x, y);
    }
    return at;
}

// The points of every plot on the page, one list per plot.
inline std::vector<std::vector<std::pair<int, int>>> page_plot_points(const std::string& page) {
    std::vector<std::vector<std::pair<int, int>>> plots;
    const std::string path = "<path class=\"line\"";
    for (std::size_t at = page.find(path); at != std::string::npos; at = page.find(path, at + 1)) {
        const std::size_t d = page.find(" d=\"", at) + 4;
        plots.push_back(path_vertices(page.substr(d, page.find('"', d) - d)));
    }
    return plots;
}

}  // namespace test_support
