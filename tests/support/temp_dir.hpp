/*
 * Gives a test a randomly named folder under the system's temporary directory for the object's
 * lifetime.
 */
#pragma once

#include <filesystem>
#include <random>
#include <string>

namespace test_support {

// A fresh folder of its own, removed with everything in it.
class temp_dir {
public:
    temp_dir() {
        std::random_device seed;
        path_ = std::filesystem::temp_directory_path() / ("decoder-test-" + std::to_string(seed()) + std::to_string(seed()));
        std::filesystem::create_directories(path_);
    }
    ~temp_dir() {
        std::error_code ignored;
        // The error_code overload does not throw on a failed removal, which would end the program
        // from a destructor.
        std::filesystem::remove_all(path_, ignored);
    }
    // A copy would remove the folder while the other object still uses it.
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace test_support
