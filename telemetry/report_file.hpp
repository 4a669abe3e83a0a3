#pragma once

#include "platform/platform.hpp"
#include "telemetry/retry_schedule.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace telemetry {

// The report file, replaced whole for every frame so that a reader only ever finds a
// whole report, the old one or the new. Each report is written to a file of its own
// beside it, created exclusively (nothing planted there is written through), flushed
// to the disk and renamed over the report. When another program holds the report
// open so that it cannot be replaced (Windows), the newest report waits and is tried
// again until it lands; it is never written in place.
class report_file {
public:
    report_file(platform::file_system& files, std::string path);
    // A report still waiting is removed: its file never stays behind (see finish).
    ~report_file();
    report_file(const report_file&) = delete;
    report_file& operator=(const report_file&) = delete;

    // Puts `text` in place as the report, or has it wait. A console line, or empty.
    std::string write(std::string_view text, steady::time_point now);

    // When the waiting report is to be tried again; nothing when none waits.
    [[nodiscard]] std::optional<steady::time_point> next_try() const;

    // Tries the waiting report again. A console line, or empty.
    std::string retry(steady::time_point now);

    // Whether a report waits to be put in place.
    [[nodiscard]] bool waiting() const { return !waiting_.empty(); }

    [[nodiscard]] const std::string& path() const { return path_; }

private:
    std::string create_temporary(std::string_view text, std::string& name);
    std::string put_in_place(steady::time_point now);
    void forget_waiting();

    platform::file_system& files_;
    std::string path_;
    // Temporary files are named after it: this process's own, so that two decoders in
    // one folder never meet.
    std::string stem_;
    std::string waiting_;  // the file of the report that waits, empty when none does
    steady::time_point waiting_since_;
    steady::time_point next_try_;
    unsigned tries_ = 0;
    bool said_waiting_ = false;
};

}  // namespace telemetry
