// http_post for a build without an HTTP library (a cross build that found no libcurl
// for its target): every request fails with a reason that says so, and the frames
// wait in the outbox for a program that can send them.

#include "platform/http.hpp"

namespace platform {

http_answer http_post(const http_request&, const std::atomic<bool>&) {
    return {http_failure::other, 0, "this build of the program cannot send: it was built without libcurl"};
}

}  // namespace platform
