#pragma once
// One decoder per engine in a working folder. Two against the same engine would both
// rewrite the report and write every history row twice; two against different
// engines (two receivers feeding one report) are fine, and each is told of the other.
//
// Each decoder connected to an engine holds a claim (a lock held for the process's
// life, let go by the system when it ends, crash or not) on a file named after the
// engine, holding its process id. Replays claim nothing.

#include "core/frame.hpp"
#include "outputs/output.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace app {

inline constexpr std::string_view claim_prefix = ".decoder-";

// ".decoder-HOST-PORT.lock", the host in lower case and anything a file name might
// not take as '_'.
std::string claim_name(std::string_view host, std::uint16_t port);

// What a claim file holds: "PID HOST:PORT".
std::string claim_content(std::uint32_t process, std::string_view host, std::uint16_t port);
struct claim_holder {
    std::uint32_t process = 0;
    std::string engine;  // HOST:PORT
};
std::optional<claim_holder> read_claim(std::string_view content);

// The start failure of a decoder whose engine another already takes frames from
// here; the holder is unknown when it has not written its claim yet.
std::string taken_line(const std::optional<claim_holder>& holder, std::string_view host, std::uint16_t port);

// Takes the claim `name` for this process's life, writing `content` (the holder's
// process id first) into it. `taken` with the holder when another process has it;
// `failure` holds the system's words when the folder cannot take a claim.
struct claim_taken {
    bool taken = false;
    std::optional<claim_holder> holder;
    std::string failure;
};
claim_taken take_claim(const std::string& name, const std::string& content);

// Claims the engine for this process: the start failure line when another decoder
// holds it, empty otherwise. A claim the folder cannot take is said in `said` and the
// run goes on, as the report will say what it meets in that folder.
std::string claim_engine(std::string_view host, std::uint16_t port, core::lines& said);

// An outbox is one decoder's: two numbering frames in one file would take each
// other's marks for their own. Its claim is the file beside it, OUTBOX.lock.
std::string outbox_claim_name(const std::string& outbox);
// `does` says what the outbox is for ("shares frames"), `option` names another one.
struct outbox_use {
    std::string_view does = "shares frames";
    std::string_view option = "--share-queue";
    std::string_view own = "an outbox";
};
std::string outbox_taken_line(const std::optional<claim_holder>& holder, const std::string& outbox,
                              outbox_use use = {});
// Claims the outbox for this process: the start failure line when another decoder
// holds it, empty otherwise; a claim that cannot be taken is said in `said`.
std::string claim_outbox(const std::string& outbox, core::lines& said, outbox_use use = {});

// The collector's journal is one collector's: a second in the same folder would merge
// the first's copies as its own and empty the file under it. Its claim is
// JOURNAL.lock; the start failure line when another holds it, empty otherwise.
std::string journal_taken_line(const std::optional<claim_holder>& holder, const std::string& journal);
std::string claim_journal(const std::string& journal, core::lines& said);

// Says once, at start or whenever it first finds one, that another decoder holds a
// claim in this folder. An output only to be tried now and then by the source's loop.
class folder_neighbours final : public outputs::output {
public:
    // `own_claim` names this decoder's claim once it has one; it outlives this.
    explicit folder_neighbours(const std::string& own_claim, std::chrono::seconds period = std::chrono::seconds(5))
        : own_claim_(own_claim), period_(period) {}

    void start(outputs::steady::time_point now, core::lines& said) override { look(now, said); }
    void take(const core::frame&, outputs::steady::time_point, core::lines&) override {}
    [[nodiscard]] std::optional<outputs::steady::time_point> next_try() const override { return next_; }
    void retry(outputs::steady::time_point now, core::lines& said) override { look(now, said); }
    void finish(outputs::steady::time_point, core::lines&) override { next_.reset(); }
    void abandon(core::lines&) override {}

private:
    void look(outputs::steady::time_point now, core::lines& said);

    const std::string& own_claim_;
    std::chrono::seconds period_;
    std::optional<outputs::steady::time_point> next_;
};

}  // namespace app
