#pragma once

#include <string>
#include <string_view>

namespace telemetry {

// The history file, only ever appended to: opened for each row and closed after it,
// so that a file moved away (log rotation) is simply started anew.
class history_file {
public:
    explicit history_file(std::string path) : path_(std::move(path)) {}

    // Appends `row` in one write, after the heading when the file is new or empty and
    // on a line of its own when the file ends in a torn line; flushed to the disk.
    // A console line on failure, empty otherwise.
    std::string append(std::string_view row);

    [[nodiscard]] const std::string& path() const { return path_; }

private:
    std::string path_;
    std::string out_;  // reused from row to row
};

}  // namespace telemetry
