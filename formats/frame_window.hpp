#pragma once
// The frames kept for the status page's plots: the last 24 hours, bounded in number.

#include "core/frame.hpp"
#include "core/report.hpp"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace formats {

struct kept_frame {
    core::received_time received;
    std::array<std::uint8_t, core::block_size> block{};
};

class frame_window {
public:
    // Hours that a plot spans, measured back from the newest frame.
    static constexpr std::chrono::hours span{24};
    // A point per frame in each of 24 plots: 5,000 frames keep a page near 1 MB,
    // still quick to write every second and to draw on a phone. A frame every few
    // seconds of each pass still fits a day of passes.
    static constexpr std::size_t default_capacity = 5000;

    explicit frame_window(std::size_t capacity = default_capacity);

    // Keeps the frame as the newest; the oldest go when more than `span` older than
    // the newest time seen or when the window is full. A frame already older than
    // that (a clock set back a day) is not kept.
    void add(core::received_time received, core::block data);
    void clear();

    [[nodiscard]] std::size_t size() const { return count_; }
    [[nodiscard]] bool empty() const { return count_ == 0; }
    [[nodiscard]] std::size_t capacity() const { return capacity_; }
    // 0 is the oldest kept, size() - 1 the newest added.
    [[nodiscard]] const kept_frame& operator[](std::size_t i) const { return ring_[(first_ + i) % capacity_]; }
    [[nodiscard]] const kept_frame& newest() const { return (*this)[count_ - 1]; }

private:
    std::size_t capacity_;
    std::vector<kept_frame> ring_;  // grows to capacity_ once, then wraps
    std::size_t first_ = 0;
    std::size_t count_ = 0;
    core::received_time latest_{};
};

}  // namespace formats
