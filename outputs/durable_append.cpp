/*
 * Appends text to a growing file, aiming to leave it either whole on the disk or absent.
 * durable_append goes through open_append, which locks the file and mends its end, then writes and
 * flushes on the handle it was given. The size read under the lock is what cut_back returns to, so
 * the lock has to outlast the cut. cut_torn_line treats a torn line the other way: it removes it.
 */
#include "outputs/durable_append.hpp"

namespace outputs {

append_place open_append(platform::file_system& files, const std::string& path, std::string_view line_end,
                         std::string_view heading) {
    append_place place;
    const auto opened = files.open_for_append(path);
    if (opened.file == platform::no_file) {
        place.reason = opened.reason;
        return place;
    }
    platform::unique_file file(files, opened.file);
    if (auto lock = files.lock(file.get()); !lock.locked) {
        place.reason = lock.reason;
        return place;
    }
    // Read only once locked: before that, another appender could still move the end.
    platform::file_end end;
    if (!files.read_end(file.get(), end, place.reason)) return place;
    place.size = end.size;
    place.was_empty = end.size == 0;
    std::string_view prefix;
    if (end.size == 0) {
        prefix = heading;
    } else if (!line_end.empty() && end.last != line_end.back()) {
        prefix = line_end;  // the line being written when the power went stays torn, alone
    }
    if (!prefix.empty()) {
        if (place.reason = files.write(file.get(), prefix); !place.reason.empty()) {
            cut_back(files, file.get(), place.size);
            return place;
        }
    }
    // A 120-byte file with a torn last line gives size 120 and, with a one-byte line end, end 121.
    place.end = place.size + prefix.size();
    // Handed over open: the lock lasts as long as the handle.
    const auto handle = file.get();
    file.release();
    place.file = handle;
    return place;
}

std::string cut_torn_line(platform::file_system& files, const std::string& path, platform::file_handle file) {
    platform::file_end end;
    std::string reason;
    if (!files.read_end(file, end, reason)) return reason;
    if (end.size == 0 || end.last == '\n') return {};
    // Far more than the longest line: a frame of 65,535 bytes in hex.
    constexpr std::size_t longest_line = std::size_t{256} << 10U;
    platform::file_tail tail;
    if (!files.read_tail(path, longest_line, tail)) return tail.reason;
    const auto last = tail.bytes.rfind('\n');
    if (last == std::string::npos && !tail.whole_file) return "no line end in its last " + std::to_string(longest_line) + " bytes";
    // In a 1,000-byte file read whole, with its last '\n' at index 979, torn is 1000 - 980 = 20
    // and 980 bytes stay. With no '\n' at all, everything goes.
    const std::uint64_t torn = tail.bytes.size() - (last == std::string::npos ? 0 : last + 1);
    // The tail is read by path, apart from the handle, so the two can disagree; the unsigned
    // subtraction below would then wrap.
    if (torn > end.size) return "changed while read";
    reason = files.truncate(file, end.size - torn);
    if (reason.empty()) reason = files.flush(file);
    return reason;
}

void cut_back(platform::file_system& files, platform::file_handle file, std::uint64_t size) {
    if (files.truncate(file, size).empty()) static_cast<void>(files.flush(file));
}

std::string durable_append(platform::file_system& files, const std::string& path, std::string_view text,
                           std::string_view line_end, std::string_view heading) {
    const auto place = open_append(files, path, line_end, heading);
    if (!place.reason.empty()) return place.reason;
    platform::unique_file file(files, place.file);
    std::string reason = files.write(file.get(), text);
    if (reason.empty()) reason = files.flush(file.get());
    // place.size lies before any heading or mending line end, so those are cut too.
    if (!reason.empty()) cut_back(files, file.get(), place.size);
    return reason;
}

}  // namespace outputs
