#pragma once
// Kaitai Struct descriptions (.ksy) read at run time: a description is compiled once
// from its text into types, fields and expression nodes addressed by index, and then
// reads frames from byte spans. Pure code: the caller reads the file and any import.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace description {

struct compiled;

// The text of an imported description by its name as `meta/imports` writes it
// ("common/ax25" for common/ax25.ksy), or nothing when there is none.
using import_reader = std::function<std::optional<std::string>(std::string_view name)>;

class ksy {
public:
    ksy(ksy&&) noexcept;
    ksy& operator=(ksy&&) noexcept;
    ~ksy();

    // The names of the top doc's ":field NAME: PATH" lines, in their order, each once.
    [[nodiscard]] std::vector<std::string> field_names() const;
    [[nodiscard]] const compiled& inside() const { return *compiled_; }

private:
    friend struct loader;
    explicit ksy(std::unique_ptr<compiled> made);
    std::unique_ptr<compiled> compiled_;
};

struct load_result {
    std::optional<ksy> loaded;
    std::size_t line = 0;  // from 1; 0 when no line is to blame
    std::string error;     // what is refused, the feature named
    // Loaded, with what the operator should know: ":field" lines whose path is no
    // expression, which are never present.
    std::vector<std::string> notes;
};

// The most a description's text may be; descriptions are some kilobytes.
inline constexpr std::size_t longest_text = 1U << 20U;
// Blocks, lists and types nested past this are refused: the YAML parser and the
// compiler recurse.
inline constexpr std::size_t deepest_nesting = 48;

load_result load(std::string_view text, const import_reader& imports = {});

// "line 12: ..." or the error alone.
std::string describe(const load_result& failed);

// One value of a frame as the JSON line gives it.
struct value_view {
    enum class kind { integer, unsigned_integer, floating, boolean, text, bytes, list, other };
    kind is = kind::other;
    std::int64_t integer = 0;
    std::uint64_t unsigned_integer = 0;
    double floating = 0;
    bool boolean = false;
    std::string_view text;  // text: raw bytes as read; bytes: the bytes
    bool utf8 = false;      // text: its encoding is UTF-8 (else ASCII)
};

class reading_state;

// Reads frames with one description; its buffers are kept from frame to frame, so
// that a frame read after the first allocates nothing. One reader per thread.
class reader {
public:
    explicit reader(const ksy& description);
    reader(reader&&) noexcept;
    reader& operator=(reader&&) noexcept;
    ~reader();

    // Reads a copy of `frame`; false when the frame's seq cannot be read (error() says why).
    bool read(std::span<const std::uint8_t> frame);
    [[nodiscard]] const std::string& error() const;
    // The value of name `index` (of field_names()) in the frame read last: that of the
    // last of its :field lines whose path can be read; nothing when none can.
    std::optional<value_view> field(std::size_t index);
    // Appends {"fields": {...}} or {"error": "..."} for the frame read last, no line end:
    // each name where its first line present stands, with field()'s value.
    void append_json(std::string& out);

private:
    std::unique_ptr<reading_state> state_;
};

// Text bytes as JSON string content, control characters escaped: UTF-8 text kept
// where valid and every other byte as U+FFFD; ASCII text's bytes over 0x7F as
// Latin-1 (U+0080 to U+00FF), as Kaitai's JavaScript runtime decodes them.
void append_json_text(std::string& out, std::string_view bytes, bool utf8);
// The same text as UTF-8, nothing escaped.
void append_text(std::string& out, std::string_view bytes, bool utf8);

}  // namespace description
