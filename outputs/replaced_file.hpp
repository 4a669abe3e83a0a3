#pragma once

#include "core/frame.hpp"
#include "platform/platform.hpp"
#include "outputs/retry_schedule.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace outputs {

// The report file, replaced whole for every frame so that a reader only ever finds a
// whole report, the old one or the new. Each report is written to a file of its own
// beside it, created exclusively (nothing planted there is written through), flushed
// to the disk and renamed over the report. When another program holds the report
// open so that it cannot be replaced (Windows), the newest report waits and is tried
// again until it lands; it is never written in place.
class replaced_file {
public:
    // `label` names the file in every line: "Report", "Status page".
    replaced_file(platform::file_system& files, std::string path, std::string label);
    // A report still waiting is removed: its file never stays behind (see abandon).
    ~replaced_file();
    replaced_file(const replaced_file&) = delete;
    replaced_file& operator=(const replaced_file&) = delete;

    // Puts `text` in place as the report, or has it wait. Lines go to `said`: a failure
    // once for each cause until a write lands, which is said then. False when it was
    // lost (not written, not waiting): the caller may try it again.
    bool write(std::string_view text, steady::time_point now, core::lines& said);

    // When the waiting report is to be tried again; nothing when none waits.
    [[nodiscard]] std::optional<steady::time_point> next_try() const;

    // Tries the waiting report again.
    void retry(steady::time_point now, core::lines& said);

    // The end: a report still waiting is lost with the process, and said.
    void abandon(core::lines& said);

    // Creates and removes a file beside the report, as a write would; the reason when
    // that fails, empty when the folder takes files.
    std::string try_folder();

    // Removes the temporary files beside the report that processes no longer running
    // left (a SIGKILL between the write and the rename). Done before the first file
    // this one makes beside the report, whoever calls it first.
    void remove_stale();

    // Whether a report waits to be put in place.
    [[nodiscard]] bool waiting() const { return !waiting_.empty(); }

    [[nodiscard]] const std::string& path() const { return path_; }

private:
    std::string create_temporary(std::string_view text, std::string& name);
    bool put_in_place(steady::time_point now, core::lines& said);
    void forget_waiting();
    void failed(std::string line, steady::time_point now, core::lines& said);

    platform::file_system& files_;
    std::string path_;
    std::string label_;
    // Temporary files are named after it: this process's own, so that two decoders in
    // one folder never meet.
    std::string stem_;
    std::string waiting_;  // the file of the report that waits, empty when none does
    steady::time_point waiting_since_;
    steady::time_point next_try_;
    unsigned tries_ = 0;
    bool said_waiting_ = false;
    bool stale_removed_ = false;
    // Since the first write that failed, none having landed since; the last cause said.
    bool failing_ = false;
    steady::time_point failing_since_;
    std::string failure_said_;
};

}  // namespace outputs
