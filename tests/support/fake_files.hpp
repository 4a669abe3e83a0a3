#pragma once
// The system's files with faults switched in by the test: a report or history held by
// another program, a lock held by another process, a disk that fills up, a file that
// cannot be read.

#include "platform/platform.hpp"

#include <algorithm>
#include <cstddef>
#include <map>
#include <optional>
#include <string>

namespace test_support {

class fake_files final : public platform::file_system {
public:
    bool replace_busy = false;              // the report is held open (Windows sharing)
    std::optional<std::string> open_fails;  // opening for append fails with this reason
    std::map<std::string, std::string> open_fails_for;  // the same for one file, by its path
    std::optional<std::string> create_fails;  // no new file can be made (a folder not writable)
    bool lock_busy = false;                 // another process holds the lock
    std::size_t flushes = 0;                // flushes asked for, of any file
    std::optional<std::size_t> room;        // bytes the disk still takes; writes past it fail partway
    std::optional<std::string> unreadable;  // opening to read, or reading a tail, fails with this reason
    std::optional<std::string> read_fails;  // reads fail with this reason once `readable` bytes are read
    std::size_t readable = 0;
    unsigned appends_opened = 0;
    std::size_t bytes_written = 0;  // what reached the disk, cut back or not

    platform::opened_file create_new(const std::string& path) override {
        if (create_fails) return {platform::no_file, false, *create_fails};
        return real().create_new(path);
    }
    platform::opened_file open_for_append(const std::string& path) override {
        if (open_fails) return {platform::no_file, false, *open_fails};
        if (const auto failing = open_fails_for.find(path); failing != open_fails_for.end())
            return {platform::no_file, false, failing->second};
        ++appends_opened;
        return real().open_for_append(path);
    }
    platform::opened_file open_for_reading(const std::string& path) override {
        if (unreadable) return {platform::no_file, false, *unreadable};
        return real().open_for_reading(path);
    }
    std::ptrdiff_t read(platform::file_handle file, std::span<std::uint8_t> buffer, std::string& reason) override {
        if (!read_fails) return real().read(file, buffer, reason);
        if (readable == 0) {
            reason = *read_fails;
            return -1;
        }
        const auto got = real().read(file, buffer.first(std::min(readable, buffer.size())), reason);
        if (got > 0) readable -= static_cast<std::size_t>(got);
        return got;
    }
    bool read_tail(const std::string& path, std::size_t max_bytes, platform::file_tail& tail) override {
        if (!unreadable) return real().read_tail(path, max_bytes, tail);
        tail = {};
        tail.reason = *unreadable;
        return false;
    }
    bool read_end(platform::file_handle file, platform::file_end& end, std::string& reason) override {
        return real().read_end(file, end, reason);
    }
    platform::lock_result lock(platform::file_handle file) override {
        if (lock_busy) return {false, "Resource temporarily unavailable"};
        return real().lock(file);
    }
    std::string write(platform::file_handle file, std::string_view bytes) override {
        if (!room) {
            bytes_written += bytes.size();
            return real().write(file, bytes);
        }
        const std::size_t fits = std::min(*room, bytes.size());
        *room -= fits;
        bytes_written += fits;
        if (std::string reason = real().write(file, bytes.substr(0, fits)); !reason.empty()) return reason;
        return fits < bytes.size() ? "No space left on device" : "";
    }
    std::string flush(platform::file_handle file) override {
        ++flushes;
        return real().flush(file);
    }
    // What is cut off is room again, as on a real disk.
    std::string truncate(platform::file_handle file, std::uint64_t size) override {
        platform::file_end end;
        std::string reason;
        if (room && real().read_end(file, end, reason) && end.size > size) *room += static_cast<std::size_t>(end.size - size);
        return real().truncate(file, size);
    }
    std::string close(platform::file_handle file) override { return real().close(file); }
    void remove(const std::string& path) override { real().remove(path); }
    platform::replace_result replace(const std::string& source, const std::string& target) override {
        if (replace_busy) return {platform::replace_status::busy, "The process cannot access the file"};
        return real().replace(source, target);
    }
    platform::path_kind kind_of(const std::string& path) override { return real().kind_of(path); }
    bool is_link(const std::string& path) override { return real().is_link(path); }

private:
    static platform::file_system& real() { return platform::system_files(); }
};

}  // namespace test_support
