#pragma once
// The system's own file calls, one for each call of the file layer (files.cpp) and
// only ever reached through it. Only the platform units include this.

#include "platform/platform.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace platform {

opened_file create_new_file(const std::string& path);
opened_file open_for_append(const std::string& path);
opened_file open_for_reading(const std::string& path);
std::ptrdiff_t read_file(file_handle file, std::span<std::uint8_t> buffer, std::string& reason);
bool read_file_end(file_handle file, file_end& end, std::string& reason);
bool read_file_tail(const std::string& path, std::size_t max_bytes, file_tail& tail);
std::string write_file(file_handle file, std::string_view bytes);
std::string flush_to_disk(file_handle file);
std::string truncate_file(file_handle file, std::uint64_t size);
std::string close_file(file_handle file);
lock_result lock_file(file_handle file);
void remove_file(const std::string& path);
replace_result replace_file(const std::string& source, const std::string& target);
path_kind kind_of(const std::string& path);
bool is_link(const std::string& path);

}  // namespace platform
