#include "telemetry/report_file.hpp"

#include "platform/platform.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace telemetry {

namespace {

// Creates or empties `path` and writes `text`, checking every step; the reason on failure.
std::string write_file(const std::string& path, std::string_view text) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return std::strerror(errno);
    // The report goes out in one write; a stdio buffer would only add a copy and a stat.
    static_cast<void>(std::setvbuf(file, nullptr, _IONBF, 0));
    std::string reason;
    if (std::fwrite(text.data(), 1, text.size(), file) != text.size()) reason = std::strerror(errno);
    // Some file systems report a failed write only on close.
    if (std::fclose(file) != 0 && reason.empty()) reason = std::strerror(errno);
    return reason;
}

// Best effort: the failure that brought us here is the one worth reporting.
void discard(const std::string& path) { static_cast<void>(std::remove(path.c_str())); }

}  // namespace

std::string write_report(const std::string& path, std::string_view text) {
    const std::string temporary = path + ".new";
    if (std::string reason = write_file(temporary, text); !reason.empty()) {
        discard(temporary);
        return reason;  // the old report stays as it was
    }
    const std::string reason = platform::replace_file(temporary, path);
    if (reason.empty()) return {};
    discard(temporary);
    // The text fits on the disk but the old file will not give way (on Windows a
    // reader may hold it open): a report written in place beats a lost one.
    return write_file(path, text).empty() ? std::string() : reason;
}

}  // namespace telemetry
