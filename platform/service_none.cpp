#include "platform/service.hpp"

// No service manager to tell: Windows services are not what the decoder runs as.

namespace platform::service {

void ready() {}

void watchdog_ping() {}

void status(std::string_view) {}

std::optional<std::chrono::microseconds> watchdog_timeout() { return std::nullopt; }

}  // namespace platform::service
