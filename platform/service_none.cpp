#include "platform/service.hpp"

// No service manager to tell: Windows services are not what the decoder runs as.

namespace platform::service {

bool managed() { return false; }

void ready() {}

void stopping() {}

void watchdog_ping() {}

void status(std::string_view) {}

std::optional<std::chrono::microseconds> watchdog_timeout() { return std::nullopt; }

}  // namespace platform::service
