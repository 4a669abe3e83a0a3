#pragma once
// A library opened at run time (POSIX; Windows links what it uses): what only some
// stations need is then loaded by those alone, with everything it brings.

#include <initializer_list>
#include <string>

namespace platform {

class shared_library {
public:
    // The first of `names` that opens. Never closed: what is found in it may be in use
    // until the program ends.
    explicit shared_library(std::initializer_list<const char*> names);

    [[nodiscard]] bool opened() const { return handle_ != nullptr; }
    // Why none opened: the loader's words for each name tried.
    [[nodiscard]] const std::string& failure() const { return failure_; }

    // `name` into `into`; false when the library lacks it, and missing() names it.
    template <typename function>
    bool find(const char* name, function& into) {
        into = reinterpret_cast<function>(symbol(name));  // NOLINT(cppcoreguidelines-pro-type-reinterpret-cast)
        return into != nullptr;
    }
    // The first symbol find() looked for in vain; empty when none.
    [[nodiscard]] const std::string& missing() const { return missing_; }

private:
    void* symbol(const char* name);

    void* handle_ = nullptr;
    std::string failure_;
    std::string missing_;
};

}  // namespace platform
