#pragma once
// A clock that moves only when told to or slept on: waits in tests take no real time.

#include "platform/platform.hpp"

#include <chrono>

namespace test_support {

class fake_clock final : public platform::clock {
public:
    std::chrono::steady_clock::time_point now() override { return now_; }
    std::chrono::sys_time<std::chrono::milliseconds> utc() override {
        return std::chrono::sys_time<std::chrono::milliseconds>(
            std::chrono::duration_cast<std::chrono::milliseconds>(now_.time_since_epoch()));
    }
    void sleep(std::chrono::milliseconds duration) override { now_ += duration; }
    void advance(std::chrono::steady_clock::duration by) { now_ += by; }
    bool synchronised() override { return synchronised_; }
    // What the system says of its clock from now on.
    void set_synchronised(bool synchronised) { synchronised_ = synchronised; }

private:
    // Far from zero, so that "a second ago" is a time like any other.
    std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::time_point{} + std::chrono::hours(1000);
    bool synchronised_ = true;
};

}  // namespace test_support
