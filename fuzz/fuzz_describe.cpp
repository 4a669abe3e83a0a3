// The description reader over arbitrary input. The first byte chooses: one of the
// descriptions built in here with the rest as a frame, or (any other value) the rest
// as a description's text, a zero byte, then the frame. Every frame must read the
// same twice over, its line must be valid JSON, and nothing may crash or hang.

#include "description/ksy.hpp"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Between them: AX.25 addresses with repeat-until and ror, switches on strings,
// integers and enums, bits, text, instances, process and the expression language.
constexpr std::string_view built_in[] = {
    R"(meta: {id: ax25ish, endian: le, encoding: ASCII}
doc: |
  :field dest: header.dest.call.text
  :field src: header.repeaters[0].call.text
  :field count: header.repeaters.size
  :field pid: body.pid
  :field volts: body.info.volts
  :field bits: body.info.flags
  :field message: body.info.message
seq:
  - {id: header, type: header}
  - {id: body, type: body, size-eos: true}
types:
  header:
    seq:
      - {id: dest, type: address}
      - {id: repeaters, type: address, repeat: until, repeat-until: (_.ssid & 1) == 1}
  address:
    seq:
      - {id: call, size: 6, process: ror(1), type: call}
      - {id: ssid, type: u1}
  call:
    seq: [{id: text, type: str, size-eos: true}]
  body:
    seq:
      - {id: ctl, type: u1}
      - {id: pid, type: u1, enum: pids}
      - id: info
        type:
          switch-on: pid
          cases: {'pids::telemetry': telemetry, 'pids::text': text}
    enums:
      pids: {0xf0: telemetry, 0xcc: text}
  telemetry:
    seq:
      - {id: raw, type: u2}
      - {id: flags, type: b3}
      - {id: more, type: b13}
      - {id: message, type: strz, encoding: UTF-8}
    instances:
      volts: {value: 'raw / 1000.0 + (more % 7) * (_root.header.repeaters.size - 1)'}
  text:
    seq:
      - {id: message, type: str, terminator: 0x0d, eos-error: false}
)",
    R"(meta: {id: lazy, endian: be}
doc: |
  :field a: a
  :field at: at
  :field table: table
  :field picked: picked.value
  :field last: items.last
  :field text_number: digits.to_i(16)
seq:
  - {id: n, type: u1}
  - {id: items, type: s2, repeat: expr, repeat-expr: n % 8}
  - {id: digits, type: str, size: 2, encoding: ASCII}
  - {id: rest, type: u1, repeat: eos}
instances:
  a: {value: 'n == 0 ? 1 : 1000 / n - n % 3'}
  at: {pos: n, type: u4}
  table: {pos: 1, size: n / 2, type: table}
  picked:
    pos: 0
    type:
      switch-on: n & 3
      cases: {0: table, 1: table, _: table}
types:
  table:
    seq:
      - {id: value, type: u1, valid: {max: 250}}
      - {id: key, size: 2, process: 'xor([0x5a, 0xa5])'}
)",
};

std::string read_twice(description::reader& reader, std::span<const std::uint8_t> frame) {
    std::string first;
    reader.read(frame);
    reader.append_json(first);
    std::string second;
    reader.read(frame);
    reader.append_json(second);
    if (first != second) std::abort();
    // Throws, and so fails, on anything but one valid JSON object.
    const auto parsed = nlohmann::json::parse(first);
    if (!parsed.is_object() || (parsed.contains("fields") == parsed.contains("error"))) std::abort();
    return first;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    static std::vector<std::unique_ptr<description::ksy>> loaded;
    if (loaded.empty()) {
        for (const auto text : built_in) {
            auto result = description::load(text);
            if (!result.loaded) std::abort();
            loaded.push_back(std::make_unique<description::ksy>(std::move(*result.loaded)));
        }
    }
    const std::uint8_t choice = data[0];
    const std::span<const std::uint8_t> rest(data + 1, size - 1);
    if (choice < std::size(built_in)) {
        description::reader reader(*loaded[choice]);
        read_twice(reader, rest);
        return 0;
    }
    const auto* zero = static_cast<const std::uint8_t*>(std::memchr(rest.data(), 0, rest.size()));
    const std::size_t text_size = zero == nullptr ? rest.size() : static_cast<std::size_t>(zero - rest.data());
    const std::string_view text(reinterpret_cast<const char*>(rest.data()), text_size);
    const auto imports = [](std::string_view name) -> std::optional<std::string> {
        if (name == "self") return std::string(built_in[1]);
        return std::nullopt;
    };
    auto result = description::load(text, imports);
    if (!result.loaded) {
        if (result.error.empty()) std::abort();
        return 0;
    }
    description::reader reader(*result.loaded);
    read_twice(reader, zero == nullptr ? std::span<const std::uint8_t>() : rest.subspan(text_size + 1));
    return 0;
}
