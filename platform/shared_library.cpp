#include "platform/shared_library.hpp"

#include <dlfcn.h>

namespace platform {

shared_library::shared_library(std::initializer_list<const char*> names) {
    for (const char* name : names) {
        // Bound at once: a symbol missing from a library found is said here, not at
        // its first call.
        handle_ = dlopen(name, RTLD_NOW | RTLD_LOCAL);
        if (handle_ != nullptr) {
            failure_.clear();
            return;
        }
        const char* error = dlerror();
        if (!failure_.empty()) failure_ += "; ";
        failure_ += error != nullptr ? error : name;
    }
}

void* shared_library::symbol(const char* name) {
    void* found = handle_ != nullptr ? dlsym(handle_, name) : nullptr;
    if (found == nullptr && missing_.empty()) missing_ = name;
    return found;
}

}  // namespace platform
