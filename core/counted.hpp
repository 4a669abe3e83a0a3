#pragma once
// A count with its noun, singular for one: "1 row", "3 rows", "0 rows". Every line
// that counts something says it through this, so that none reads "1 rows are lost".

#include <cstdint>
#include <string>
#include <string_view>

namespace core {

inline std::string counted(std::uint64_t count, std::string_view one, std::string_view many) {
    std::string text = std::to_string(count);
    text += ' ';
    text += count == 1 ? one : many;
    return text;
}

}  // namespace core
