#pragma once
// A description's reading of a frame in the shape every output takes (core/decoded.hpp):
// its :field names in their order, integers, floats and enums as numbers, b1 as a
// boolean, strings as text and bytes as hex text.

#include "core/decoded.hpp"
#include "description/ksy.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace description {

// A unit the operator gives one :field name (the satellites file's).
struct field_unit {
    std::string_view name;
    std::string_view unit;
};

// One satellite's frames, read with its description. Holds the names and units its
// values point at; one per satellite and thread, kept from frame to frame.
class frame_decoder {
public:
    frame_decoder(const ksy& description, std::string_view satellite, std::span<const field_unit> units = {});

    // Replaces `out` with the frame's values, or with the error and every value absent.
    // A :field that is a list is absent too: the shape holds no lists.
    void decode(std::span<const std::uint8_t> frame, core::decoded& out);

    [[nodiscard]] const std::vector<std::string>& names() const { return names_; }

private:
    reader reader_;
    std::string satellite_;
    std::vector<std::string> names_;
    std::vector<std::string> units_;  // by name, empty where none is given
};

}  // namespace description
