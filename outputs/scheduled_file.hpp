#pragma once
// An output that is one file replaced whole on a schedule of its own: the report, the
// page, the status file, the metrics. What is common to them is here: a write puts the
// newest text in place or has it wait; a text still waiting is tried again at the
// file's own pace, and a newer one takes its place when the schedule says it is due; at
// the end what waits is lost and said. Each output says only what it writes (compose)
// and when it is due.

#include "core/frame.hpp"
#include "outputs/output.hpp"
#include "outputs/replaced_file.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace outputs {

class scheduled_file : public output {
public:
    [[nodiscard]] std::optional<steady::time_point> next_try() const override;
    // The file is written when it is due, else the text waiting is tried again when
    // its time came: a newer text makes the waiting one's try needless.
    void retry(steady::time_point now, core::lines& said) override;
    void abandon(core::lines& said) final { file_.abandon(said); }

protected:
    scheduled_file(platform::file_system& files, std::string path, std::string label);

    // When the file is next to be written; nothing when nothing is due.
    [[nodiscard]] virtual std::optional<steady::time_point> due() const = 0;
    // The file's text as of now, into `text` (reused from write to write).
    virtual void compose(std::string& text) = 0;

    // Composes the text and puts it in place, or has it wait. False when it was lost
    // (not written, not waiting).
    bool write(steady::time_point now, core::lines& said);
    // The stop: nothing is due after this write but what the output says.
    void write_last(steady::time_point now, core::lines& said);
    // The stop without a write.
    void stop() { finished_ = true; }

    // At the start: a folder that takes no files is said at once, "LABEL PATH cannot
    // be written (REASON); it is tried again `again`". False when it was said.
    bool check_folder(std::string_view again, core::lines& said);

    [[nodiscard]] const std::optional<steady::time_point>& written_at() const { return written_at_; }
    [[nodiscard]] bool finished() const { return finished_; }
    // The last write was lost; `losses` in a row.
    [[nodiscard]] bool lost() const { return losses_ > 0; }
    // After a lost write, when it is tried again: soon, then every few hundred ms.
    [[nodiscard]] std::optional<steady::time_point> lost_retry() const;

    replaced_file file_;

private:
    std::string label_;
    std::string text_;
    std::optional<steady::time_point> written_at_;
    unsigned losses_ = 0;
    bool finished_ = false;
};

}  // namespace outputs
