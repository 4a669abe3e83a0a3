#pragma once
// The system's files with faults switched in by the test: a report or history held by
// another program, a lock held by another process, a disk that fills up.

#include "platform/platform.hpp"

#include <cstddef>
#include <optional>
#include <string>

namespace test_support {

class fake_files final : public platform::file_system {
public:
    bool replace_busy = false;           // the report is held open (Windows sharing)
    std::optional<std::string> open_fails;  // opening for append fails with this reason
    bool lock_busy = false;              // another process holds the lock
    std::optional<std::size_t> room;     // bytes the disk still takes; writes past it fail partway
    unsigned appends_opened = 0;
    std::size_t bytes_written = 0;  // what reached the disk, cut back or not

    platform::opened_file create_new(const std::string& path) override { return real().create_new(path); }
    platform::opened_file open_for_append(const std::string& path) override {
        if (open_fails) return {platform::no_file, false, true, *open_fails};
        ++appends_opened;
        return real().open_for_append(path);
    }
    bool read_end(platform::file_handle file, platform::file_end& end, std::string& reason) override {
        return real().read_end(file, end, reason);
    }
    platform::lock_result lock(platform::file_handle file) override {
        if (lock_busy) return {false, true, "Resource temporarily unavailable"};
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
    std::string flush(platform::file_handle file) override { return real().flush(file); }
    // What is cut off is room again, as on a real disk.
    std::string truncate(platform::file_handle file, std::uint64_t size) override {
        platform::file_end end;
        std::string reason;
        if (room && real().read_end(file, end, reason) && end.size > size) *room += end.size - size;
        return real().truncate(file, size);
    }
    std::string close(platform::file_handle file) override { return real().close(file); }
    void remove(const std::string& path) override { real().remove(path); }
    platform::replace_result replace(const std::string& source, const std::string& target) override {
        if (replace_busy) return {platform::replace_status::busy, "The process cannot access the file"};
        return real().replace(source, target);
    }

private:
    static platform::file_system& real() { return platform::system_files(); }
};

}  // namespace test_support
