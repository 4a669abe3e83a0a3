// Arbitrary bytes as the journal of frames to forward, as a power cut or a damaged disk might leave
// it: whatever is read back must survive compacting unchanged, in order, with each
// number once and each frame whole upper-case hex.

#include "formats/journal_lines.hpp"

#include <cstdlib>
#include <unordered_set>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto found = formats::journal_lines::read(std::span<const std::uint8_t>(data, size));
    std::unordered_set<std::uint64_t> numbers;
    for (const auto& frame : found.pending) {
        if (!numbers.insert(frame.sequence).second || frame.sequence >= found.next_sequence) std::abort();
        if (frame.hex.empty() || frame.hex.size() % 2 != 0 ||
            frame.hex.size() > 2 * formats::journal_lines::max_frame_size)
            std::abort();
        for (const char c : frame.hex)
            if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) std::abort();
    }
    const auto again = formats::journal_lines::read(formats::journal_lines::compacted(found.pending));
    if (again.pending.size() != found.pending.size() || again.unreadable != 0 || again.torn) std::abort();
    for (std::size_t i = 0; i < again.pending.size(); ++i) {
        const auto& a = again.pending[i];
        const auto& b = found.pending[i];
        if (a.sequence != b.sequence || a.received != b.received || a.hex != b.hex) std::abort();
    }
    // The journal's reading: compacting keeps every frame with the same outputs.
    const auto journal =
        formats::journal_lines::read_journal(std::string_view(reinterpret_cast<const char*>(data), size));
    const auto rewritten = formats::journal_lines::read_journal(formats::journal_lines::compacted(journal.waiting));
    if (rewritten.waiting.size() != journal.waiting.size() || rewritten.unreadable != 0 || rewritten.done != 0)
        std::abort();
    for (std::size_t i = 0; i < journal.waiting.size(); ++i) {
        const auto& a = rewritten.waiting[i];
        const auto& b = journal.waiting[i];
        if (a.frame.sequence != b.frame.sequence || a.frame.hex != b.frame.hex || a.outputs != b.outputs ||
            a.outputs.empty())
            std::abort();
        for (const auto& name : a.outputs)
            if (!formats::journal_lines::valid_output_name(name)) std::abort();
    }
    return 0;
}
