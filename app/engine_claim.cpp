/*
 * Turns an engine address, an outbox or a journal into the name of a lock file, tries to hold that
 * file, and words the outcome for the caller. The claim functions for all three go through
 * take_claim and return a line only when another process has the lock. The process id leads each
 * content written, so that read_claim can name the holder to whoever comes second. Apart from
 * these, look searches the working folder for engine claims held by others.
 */
#include "app/engine_claim.hpp"

#include "outputs/settings.hpp"
#include "platform/platform.hpp"

namespace app {

namespace {

constexpr std::string_view claim_suffix = ".lock";

// A claim is written right after it is taken: one found without its content yet is
// read again for a moment.
constexpr int holder_reads = 10;
constexpr int holder_read_pause_milliseconds = 100;

std::optional<claim_holder> holder_of(const std::string& claim) {
    platform::file_tail tail;
    // The process id stands at the start, so a tail that is not the whole file is no use: the
    // holder then counts as unknown.
    if (!platform::system_files().read_tail(claim, 256, tail) || !tail.whole_file) return std::nullopt;
    return read_claim(tail.bytes);
}

}  // namespace

// Lower case makes one claim of names that differ only in case. Host "::1" with port 8000 gives
// ".decoder-__1-8000.lock".
std::string claim_name(std::string_view host, std::uint16_t port) {
    std::string name(claim_prefix);
    for (const char c : host) {
        const bool kept = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
        if (c >= 'A' && c <= 'Z') {
            name += static_cast<char>(c - 'A' + 'a');
        } else {
            name += kept ? c : '_';
        }
    }
    return name + "-" + std::to_string(port) + std::string(claim_suffix);
}

std::string claim_content(std::uint32_t process, std::string_view host, std::uint16_t port) {
    return std::to_string(process) + " " + std::string(host) + ":" + std::to_string(port);
}

std::optional<claim_holder> read_claim(std::string_view content) {
    claim_holder holder;
    std::size_t digits = 0;
    for (; digits < content.size() && content[digits] >= '0' && content[digits] <= '9'; ++digits) {
        if (digits == 9) return std::nullopt;  // no process id has ten digits
        holder.process = holder.process * 10U + static_cast<std::uint32_t>(content[digits] - '0');
    }
    if (digits == 0 || digits == content.size() || content[digits] != ' ') return std::nullopt;
    holder.engine = content.substr(digits + 1);
    return holder;
}

std::string taken_line(const std::optional<claim_holder>& holder, std::string_view host, std::uint16_t port) {
    const std::string process = holder ? " (process " + std::to_string(holder->process) + ")" : "";
    return "Another decoder" + process + " already takes frames from " + std::string(host) + ":" +
           std::to_string(port) + " in this folder";
}

claim_taken take_claim(const std::string& name, const std::string& content) {
    const auto claim = platform::claim_file(name, content);
    switch (claim.status) {
    // All defaults: neither taken nor failed, which the callers take as leave to go on.
    case platform::claim_status::held: return {};
    case platform::claim_status::failed: return {false, std::nullopt, claim.reason};
    case platform::claim_status::taken: break;
    }
    auto holder = holder_of(name);
    // One read came before the loop, so this adds up to nine more, each after a 100 ms pause:
    // about 0.9 seconds at worst before the holder is given up as unknown.
    for (int read = 1; !holder && read < holder_reads; ++read) {
        platform::pause_milliseconds(holder_read_pause_milliseconds);
        holder = holder_of(name);
    }
    return {true, std::move(holder), {}};
}

std::string claim_engine(std::string_view host, std::uint16_t port, core::lines& said) {
    const auto name = claim_name(host, port);
    const auto claim = take_claim(name, claim_content(platform::process_id(), host, port));
    if (!claim.failure.empty()) {
        said.push_back("No claim on " + std::string(host) + ":" + std::to_string(port) + " in this folder (" + name +
                       ": " + claim.failure + "): a second decoder against it here would go unnoticed");
    }
    // A failed claim is not taken, so it returns empty as a held one does; only said tells the two
    // apart.
    return claim.taken ? taken_line(claim.holder, host, port) : std::string();
}

// The suffix goes after the whole path, so the lock lies beside the file. The journal's claim is
// named here too.
std::string outbox_claim_name(const std::string& outbox) { return outbox + std::string(claim_suffix); }

// The words in use must fit the sentence. The defaults give "already shares frames through FILE:
// give each decoder an outbox of its own (--share-queue)".
std::string outbox_taken_line(const std::optional<claim_holder>& holder, const std::string& outbox,
                              outbox_use use) {
    std::string line = "Another decoder";
    if (holder) line += " (process " + std::to_string(holder->process) + ")";
    line += " already ";
    line += use.does;
    line += " through " + outbox + ": give each decoder ";
    line += use.own;
    line += " of its own (";
    line += use.option;
    return line + ")";
}

std::string claim_outbox(const std::string& outbox, core::lines& said, outbox_use use) {
    const auto name = outbox_claim_name(outbox);
    // Same layout as an engine's claim, so read_claim can parse it; the holder's engine field then
    // carries the outbox path.
    const auto claim = take_claim(name, std::to_string(platform::process_id()) + " " + outbox);
    if (!claim.failure.empty()) {
        said.push_back("No claim on the outbox " + outbox + " (" + name + ": " + claim.failure +
                       "): a second decoder that " + std::string(use.does) + " through it would go unnoticed");
    }
    return claim.taken ? outbox_taken_line(claim.holder, outbox, use) : std::string();
}

std::string journal_taken_line(const std::optional<claim_holder>& holder, const std::string& journal) {
    std::string line = "Another collector";
    if (holder) line += " (process " + std::to_string(holder->process) + ")";
    return line + " already keeps its journal " + journal +
           " in this folder: run each collector in a folder of its own";
}

std::string claim_journal(const std::string& journal, core::lines& said) {
    const auto name = outbox_claim_name(journal);
    const auto claim = take_claim(name, std::to_string(platform::process_id()) + " " + journal);
    if (!claim.failure.empty()) {
        said.push_back("No claim on the collector's journal " + journal + " (" + name + ": " + claim.failure +
                       "): a second collector in this folder would go unnoticed");
    }
    return claim.taken ? journal_taken_line(claim.holder, journal) : std::string();
}

void folder_neighbours::look(outputs::steady::time_point now, core::lines& said) {
    // Set before the search, so a look that finds nobody is repeated one period later.
    next_ = now + period_;
    for (const auto& name : platform::names_in_working_folder(claim_prefix)) {
        // own_claim_ is a reference, so a name filled in after construction is seen here; while it
        // is empty it matches no file. A lock file that no process holds is passed over.
        if (name == own_claim_ || !name.ends_with(claim_suffix) || !platform::claimed(name)) continue;
        // Read once, without take_claim's pauses, as this runs inside the source's loop; an
        // unknown holder only shortens the line.
        const auto holder = holder_of(name);
        std::string line = "Another decoder";
        if (holder) line += " (process " + std::to_string(holder->process) + ", frames from " + holder->engine + ")";
        said.push_back(line + " shares this folder and writes its report " + outputs::default_report_path + " too");
        // With no next try set, the notice is not repeated, and further neighbours in the list go
        // unnamed.
        next_.reset();
        return;
    }
}

}  // namespace app
