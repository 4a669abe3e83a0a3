// The file layer: every file call of the program, the system's own behind it.

#include "platform/file_steps.hpp"
#include "platform/platform.hpp"

#include <algorithm>
#include <array>
#include <cctype>

namespace platform {

namespace {

class system_file_layer final : public file_system {
public:
    opened_file create_new(const std::string& path) override { return create_new_file(path); }
    opened_file open_for_append(const std::string& path) override { return platform::open_for_append(path); }
    opened_file open_for_reading(const std::string& path) override { return platform::open_for_reading(path); }
    std::ptrdiff_t read(file_handle file, std::span<std::uint8_t> buffer, std::string& reason) override {
        return read_file(file, buffer, reason);
    }
    bool read_tail(const std::string& path, std::size_t max_bytes, file_tail& tail) override {
        return read_file_tail(path, max_bytes, tail);
    }
    bool read_end(file_handle file, file_end& end, std::string& reason) override {
        return read_file_end(file, end, reason);
    }
    lock_result lock(file_handle file) override { return lock_file(file); }
    std::string write(file_handle file, std::string_view bytes) override { return write_file(file, bytes); }
    std::string flush(file_handle file) override { return flush_to_disk(file); }
    std::string truncate(file_handle file, std::uint64_t size) override { return truncate_file(file, size); }
    std::string close(file_handle file) override { return close_file(file); }
    void remove(const std::string& path) override { remove_file(path); }
    replace_result replace(const std::string& source, const std::string& target) override {
        return replace_file(source, target);
    }
    path_kind kind_of(const std::string& path) override { return platform::kind_of(path); }
    bool is_link(const std::string& path) override { return platform::is_link(path); }
};

bool same_letters(std::string_view text, std::string_view upper) {
    return std::equal(text.begin(), text.end(), upper.begin(), upper.end(),
                      [](char a, char b) { return std::toupper(static_cast<unsigned char>(a)) == b; });
}

}  // namespace

file_system& system_files() {
    static system_file_layer files;
    return files;
}

bool windows_device_name(std::string_view path) {
    const auto slash = path.find_last_of("/\\");
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    // "NUL.csv" and "nul.tar.gz" are the device; so is "NUL " (Windows drops trailing
    // spaces and dots), and "C:NUL".
    if (name.size() >= 2 && name[1] == ':') name.remove_prefix(2);
    name = name.substr(0, name.find('.'));
    while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
    constexpr std::array<std::string_view, 4> plain{"NUL", "CON", "PRN", "AUX"};
    if (std::any_of(plain.begin(), plain.end(), [name](auto device) { return same_letters(name, device); }))
        return true;
    if (name.size() != 4 || name[3] < '1' || name[3] > '9') return false;
    return same_letters(name.substr(0, 3), "COM") || same_letters(name.substr(0, 3), "LPT");
}

}  // namespace platform
