// Reading frames with a compiled description, as Kaitai's generated code reads them:
// every seq at once, instances when asked, sized types in a stream of their own.
// Objects, lists and computed bytes live in buffers kept from frame to frame.

#include "description/compiled.hpp"
#include "description/ksy.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>

namespace description {

namespace {

// Thrown once the reason is in the state's error text.
struct fault {};

// A place within bytes that belong to someone else. pos is the next byte not begun and stays at or
// below size, which the subtractions size - pos rely on. A byte begun by a bit field is already
// behind pos: what is left of it sits in bits, and bits_left, 0 to 8, says how many of its bits
// are unread.
struct stream_state {
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    std::size_t pos = 0;
    std::uint64_t bits = 0;
    int bits_left = 0;
};

// Objects name their type, parent, stream and values by index, because the vectors that hold these
// grow and move while a frame is read. slots is where the object's run of slots starts in both
// values_ and states_: its seq fields first, then its instances.
struct object_state {
    int type = none;
    int parent = none;
    int stream = none;
    std::size_t slots = 0;
};

// What an expression is evaluated against: the object whose fields it names, the value _ stands
// for and the repeat's index. element points at a local of the caller, so a scope must not be kept
// after the call it was made for. Where it is null, _ is a fault.
struct scope {
    int object = none;
    const value* element = nullptr;
    std::int64_t index = 0;
};

// An instance that failed once is absent from then on: only the :field paths, read
// after the whole seq, can come back to it, and an exception a path costs too much
// where a description's many fields lie past a frame's end.
enum : std::uint8_t { unread = 0, reading = 1, done = 2, failed = 3 };

// A :field line read through its slots: the steps to an object, shared by the lines
// through it, and its slot there.
struct direct_line {
    int prefix = none;  // none: the path is evaluated
    int slot = none;
    // Used for the reason text when the slot cannot be read. It views the name in the compiled
    // description's node, so it lives as long as that does.
    std::string_view name;
};

// How a seq field is read: bit-sized (the next field that is not aligns), and
// read as it stands.
constexpr std::uint8_t bit_sized = 1;
constexpr std::uint8_t as_it_stands = 2;

// Objects are read by recursion, so this bounds the call stack. The message in read_object spells
// the number out and has to change with it.
constexpr int deepest_objects = 64;
// Counts nested eval calls, including those that go through one instance into another, so that a
// long chain of instances ends in a fault before the stack does.
constexpr int deepest_evaluation = 1500;

// The lowest `bits` bits set: mask(4) is 0xF and mask(0) is 0. A width of 64 has a branch of its
// own, since shifting a 64-bit number by 64 is undefined.
std::uint64_t mask(int bits) { return bits >= 64 ? ~0ULL : (1ULL << static_cast<unsigned>(bits)) - 1; }

}  // namespace

// Runs one compiled description over frame after frame. read takes the root type's seq at once;
// field, present and append_json then follow the :field paths, which may still read instances and
// so add objects, streams and lists to the same frame's pools. A failure deep inside is thrown as
// a fault and ends in one of two places: read makes it a failed frame, present an absent line.
// Values are small and refer to bytes and lists held here or in the description, so those from a
// frame are good until the next read.
class reading_state {
public:
    // Works out once what does not depend on a frame: the lines of each name, the paths that can
    // be followed by slot and the seq fields that need no checks. The description is kept by
    // reference and has to outlive this object.
    explicit reading_state(const compiled& c) : c_(c), lines_of_(c.names.size()) {
        for (std::size_t i = 0; i < c.fields.size(); ++i)
            lines_of_[static_cast<std::size_t>(c.fields[i].name)].push_back(i);
        // With as many lines as names, and a line for each name, no name has two lines, and
        // append_json can write straight through without merging.
        names_once_ = c.fields.size() == c.names.size();
        // Lines through the same object share the steps to it, taken once a frame.
        std::map<std::vector<int>, int> prefixes;
        direct_lines_.resize(c.fields.size());
        for (std::size_t i = 0; i < c.fields.size(); ++i) {
            std::vector<std::pair<int, std::string_view>> steps;
            // A path a.b.c gives three steps. The last becomes the line's own slot and name, and
            // a.b is left as the prefix, which a line a.b.d shares. A path of one field leaves an
            // empty prefix, which stands for the root object itself.
            resolve_steps(c.fields[i].path, steps);
            if (steps.empty()) continue;
            auto& line = direct_lines_[i];
            line.slot = steps.back().first;
            line.name = steps.back().second;
            steps.pop_back();
            // Slot numbers alone tell prefixes apart: each walk starts at the root type, so the
            // same numbers lead through the same types.
            std::vector<int> key;
            key.reserve(steps.size());
            for (const auto& step : steps) key.push_back(step.first);
            const auto [found, added] = prefixes.emplace(key, static_cast<int>(prefix_steps_.size()));
            if (added) prefix_steps_.push_back(std::move(steps));
            line.prefix = found->second;
        }
        prefix_objects_.resize(prefix_steps_.size());
        // read raises generation_ before anything compares with it, so 0 is no frame's number and
        // a new entry counts as stale.
        prefix_generation_.resize(prefix_steps_.size(), 0);
        // Seq fields read as they stand: one integer, float or bit field with nothing
        // to evaluate first or check after.
        plan_.resize(c.types.size());
        for (std::size_t t = 0; t < c.types.size(); ++t) {
            for (const auto& a : c.types[t].seq) {
                const bool plain = a.condition == none && a.repeat == repeat_kind::once && a.switch_on == none &&
                                   !a.has_contents && a.size == none && !a.size_eos && a.terminator == none &&
                                   a.process == process_kind::plain && a.valid_eq == none && a.valid_min == none &&
                                   a.valid_max == none && a.valid_expr == none && a.valid_any_of.empty();
                const auto is = a.type.is;
                // An if or a repeat does not matter here: a bit field left out by its condition
                // still decides whether the field after it aligns. A switch does matter, as its
                // type is not known until the frame is read.
                const bool bits =
                    a.switch_on == none && !a.has_contents && (is == primitive::bits || is == primitive::flag);
                const bool direct = plain && (is == primitive::unsigned_int || is == primitive::signed_int ||
                                              is == primitive::floating || bits);
                plan_[t].push_back(static_cast<std::uint8_t>((bits ? bit_sized : 0) | (direct ? as_it_stands : 0)));
            }
        }
    }

    // Starts a frame by emptying the pools while keeping their memory: the vectors are cleared,
    // and the lists and buffers only have their used counts set back. Raising generation_ makes
    // the last frame's prefix objects and memo values stale without touching them.
    bool read(std::span<const std::uint8_t> frame) {
        streams_.clear();
        objects_.clear();
        values_.clear();
        states_.clear();
        lists_used_ = 0;
        buffers_used_ = 0;
        error_.clear();
        failed_ = false;
        depth_ = 0;
        evaluation_ = 0;
        ++generation_;
        memo_values_.resize(c_.memo_count);
        memo_generation_.resize(c_.memo_count, 0);
        // Elements of repeats and bytes computed: bounded by the frame's size, so that
        // no description makes a frame take unbounded time or memory.
        element_budget_ = frame.size() * 8 + 1024;
        // A frame of 100 bytes may have 1824 elements and 71936 computed bytes. present does not
        // refill either budget, so instances read later for the :field lines draw on what the seq
        // left.
        byte_budget_ = frame.size() * 64 + 65536;
        // A copy, so that instances asked for later never see a caller's freed bytes.
        frame_.assign(frame.begin(), frame.end());
        // Stream 0 is the whole frame. The root object, of type 0 and without a parent, reads from
        // it and is the first object made, so its index is 0 too.
        streams_.push_back({frame_.data(), frame_.size(), 0, 0, 0});
        try {
            root_ = read_object(0, none, 0);
        } catch (const fault&) {
            failed_ = true;
        }
        return !failed_;
    }

    // The reason the last frame failed. A :field path that cannot be read leaves no text here,
    // since present clears it.
    [[nodiscard]] const std::string& error() const { return error_; }

    // The value of :field line `index`; false when its path cannot be read.
    bool line_value(std::size_t index, value& out) {
        const value* v = present(index);
        if (v == nullptr) return false;
        out = *v;
        return true;
    }

    // The same in place, where it stays until the next line is read: a value is read
    // from memory as its parts are used, never put together again from them.
    const value* present(std::size_t index) {
        // failed_ starts out true, so nothing is present before the first read either. Returning
        // here also keeps a failed frame's half-filled slots from being looked at and its error
        // text from being cleared.
        if (failed_ || index >= c_.fields.size() || c_.fields[index].path == none) return nullptr;
        const value* v = nullptr;
        try {
            // A fault leaves both counters where it struck, as nothing counts them down on the way
            // out. Each line therefore starts them afresh, or a few failing paths would use up the
            // depth for the later ones.
            depth_ = 0;
            evaluation_ = 0;
            const auto& line = direct_lines_[index];
            if (line.prefix == none) {
                scratch_ = eval(c_.fields[index].path, scope{root_});
                v = &scratch_;
            } else {
                v = through(line);
            }
        } catch (const fault&) {
            error_.clear();
            return nullptr;
        }
        // One object, stream or absent value in a list, at whatever depth, leaves the whole line
        // out, since the list could not be given in full as plain values.
        if (v->is == kind::list && !scalar_list(*v)) return nullptr;
        return v->is != kind::absent && v->is != kind::object && v->is != kind::stream ? v : nullptr;
    }

    // A :field path of fields alone (a.b.c, each a user type without a switch but the
    // last) as the slots it goes through, found once: read without evaluating the
    // path, with the value the path's evaluation would give. Empty for any other path.
    void resolve_steps(int path, std::vector<std::pair<int, std::string_view>>& steps) const {
        // The nodes hang from the last field inwards: for a.b.c the walk meets c, then b, then the
        // slot node of a. The chain is therefore backwards, and the loop below takes it from its
        // end.
        std::vector<const node*> chain;
        for (int at = path; at != none;) {
            const node& n = c_.nodes[static_cast<std::size_t>(at)];
            if (n.is == op::slot) {
                chain.push_back(&n);
                break;
            }
            if (n.is != op::method || n.call != method::field || !n.args.empty()) return;
            chain.push_back(&n);
            at = n.a;
        }
        // The innermost node has to be a slot of the root object; a chain that starts from
        // anything else is left to eval.
        if (chain.empty() || chain.back()->is != op::slot) return;
        // Type 0 is the root type, the one read hands to read_object.
        int type = 0;
        for (auto step = chain.rbegin(); step != chain.rend(); ++step) {
            const auto& t = c_.types[static_cast<std::size_t>(type)];
            int at = (*step)->slot;
            if ((*step)->is != op::slot) {
                const auto found = t.slots.find((*step)->name);
                // The steps found so far stay. The last of them passed the checks below, so its
                // slot holds an object or nothing, and present leaves the line out either way, as
                // it would the absent value that evaluation gives.
                if (found == t.slots.end()) return;
                at = found->second;
            }
            steps.emplace_back(at, (*step)->name);
            // The last step may be of any kind, repeated or computed, since nothing is looked up
            // inside it. The checks below are for the steps that have to lead to an object of a
            // known type.
            if (step + 1 == chain.rend()) break;
            const auto index = static_cast<std::size_t>(at);
            // Slot numbers run through the seq and on into the instances: with 3 seq fields, slot
            // 4 is instances[1].
            const attribute& a = index < t.seq.size() ? t.seq[index] : t.instances[index - t.seq.size()];
            // With a switch or a repeat the type of the next object cannot be told from the
            // description alone, and contents or a computed value give no object of a.type. The
            // whole path then goes back to eval.
            if (a.switch_on != none || a.repeat != repeat_kind::once || a.has_contents || a.value != none ||
                a.type.is != primitive::user) {
                steps.clear();
                return;
            }
            type = a.type.user;
        }
    }

    // Finds the object a line's prefix leads to, at most once a frame when that succeeds, then
    // hands back the slot in place if it is filled. The pointer goes into values_ or to scratch_,
    // and reading another line can move the one and overwrite the other.
    const value* through(const direct_line& line) {
        const auto prefix = static_cast<std::size_t>(line.prefix);
        if (prefix_generation_[prefix] != generation_) {
            int object = root_;
            for (const auto& [at, name] : prefix_steps_[prefix]) {
                // This can read or compute an instance and may throw. The generation is then not
                // stored, so the next line with this prefix walks again and finds the failed
                // instance absent.
                const value v = slot(object, at, name);
                if (v.is != kind::object) {
                    // An if that left the object out ends the walk. none is remembered for the
                    // frame, so the other lines through this prefix are absent without walking
                    // again.
                    object = none;
                    break;
                }
                object = static_cast<int>(v.n);
            }
            prefix_objects_[prefix] = object;
            prefix_generation_[prefix] = generation_;
        }
        const int object = prefix_objects_[prefix];
        if (object == none) {
            scratch_ = value{};
            return &scratch_;
        }
        const std::size_t at = objects_[static_cast<std::size_t>(object)].slots + static_cast<std::size_t>(line.slot);
        if (states_[at] == done) return &values_[at];
        // Copied out, because the slot of an instance that failed before is not filled: what comes
        // back is an absent value that has no place in values_.
        scratch_ = slot_to_read(object, line.slot, line.name);
        return &scratch_;
    }

    // The value of name `index`: that of the last of its lines whose path can be read,
    // as satnogs-decoders gathers its fields into one dictionary.
    bool field(std::size_t index, value& out) {
        if (index >= lines_of_.size()) return false;
        const auto& lines = lines_of_[index];
        for (std::size_t k = lines.size(); k > 0; --k)
            if (line_value(lines[k - 1], out)) return true;
        return false;
    }

    void append_json(std::string& out) {
        if (failed_) {
            // A failed frame gives an object with the error alone; fields read before the failure
            // are not written.
            out += R"({"error": ")";
            append_json_text(out, error_, true);
            out += "\"}";
            return;
        }
        out += R"({"fields": {)";
        if (names_once_) {
            // Each name on one line, the common case: in the lines' order.
            bool first = true;
            for (std::size_t i = 0; i < c_.fields.size(); ++i) {
                const value* v = present(i);
                if (v == nullptr) continue;
                // json_key goes out as it stands, so it has to carry its quotes, escapes and colon
                // already. The value is written at once, before the next present can move or
                // overwrite what v points to.
                append_entry(out, c_.names[static_cast<std::size_t>(c_.fields[i].name)].json_key, *v, first);
                first = false;
            }
            out += "}}";
            return;
        }
        // Each name where it is first present, with the value of its last line present.
        place_.assign(c_.names.size(), none);
        // Values are copied here, since the pointer present gives lasts only until the next line.
        // With lines a, b, a all present, a takes place 0 and b place 1, and the third line
        // overwrites the value at place 0: a comes first, with its last value.
        said_.clear();
        for (std::size_t i = 0; i < c_.fields.size(); ++i) {
            value v;
            if (!line_value(i, v)) continue;
            const auto name = static_cast<std::size_t>(c_.fields[i].name);
            if (place_[name] == none) {
                place_[name] = static_cast<int>(said_.size());
                said_.emplace_back(name, v);
            } else {
                said_[static_cast<std::size_t>(place_[name])].second = v;
            }
        }
        bool first = true;
        for (const auto& [name, v] : said_) {
            append_entry(out, c_.names[name].json_key, v, first);
            first = false;
        }
        out += "}}";
    }

    [[nodiscard]] const std::vector<value>& list_of(const value& v) const { return lists_[v.n]; }

private:
    [[noreturn]] void fail(std::string_view what) {
        error_.assign(what);
        throw fault{};
    }
    // A view, never a string made of "a field" or the id for the choice.
    static std::string_view name_of(const attribute& a) {
        return a.id.empty() ? std::string_view("a field") : std::string_view(a.id);
    }
    [[noreturn]] void fail_at(std::string_view what, const attribute& a) {
        error_.assign(name_of(a));
        error_ += ": ";
        error_ += what;
        throw fault{};
    }

    // True when the list holds plain values all the way down. An empty list counts as one and is
    // written as [].
    [[nodiscard]] bool scalar_list(const value& v) const {
        for (const auto& e : lists_[v.n]) {
            if (e.is == kind::object || e.is == kind::stream || e.is == kind::absent ||
                (e.is == kind::list && !scalar_list(e)))
                return false;
        }
        return true;
    }

    // ", " unless first, the key and the value. A number or a boolean is written in
    // place, into room made once: appending its parts one by one costs more than
    // reading it.
    void append_entry(std::string& out, const std::string& key, const value& v, bool first) {
        // Text, bytes and lists have no length bound known beforehand, so they are appended piece
        // by piece.
        if (v.is != kind::integer && v.is != kind::floating && v.is != kind::boolean) {
            if (!first) out += ", ";
            out += key;
            append_value(out, v);
            return;
        }
        constexpr std::size_t longest = 32;  // a double's shortest form, "true", "null"
        const std::size_t at = out.size();
        // Room for the separator, the key and the longest number is made first. p then moves
        // through it, and the resize at the end cuts off what was not used.
        out.resize(at + 2 + key.size() + longest);
        char* p = out.data() + at;
        if (!first) {
            *p++ = ',';
            *p++ = ' ';
        }
        p = std::copy(key.begin(), key.end(), p);
        char* const end = p + longest;
        if (v.is == kind::integer) {
            p = v.unsigned64 ? std::to_chars(p, end, static_cast<std::uint64_t>(v.i)).ptr
                             : std::to_chars(p, end, v.i).ptr;
        } else if (v.is == kind::boolean) {
            const std::string_view word = v.i != 0 ? "true" : "false";
            p = std::copy(word.begin(), word.end(), p);
        } else if (!std::isfinite(v.f)) {
            // JSON has no way to write an infinity or NaN, so null stands in for them here and in
            // append_value.
            const std::string_view null = "null";
            p = std::copy(null.begin(), null.end(), p);
        } else {
            p = std::to_chars(p, end, v.f).ptr;
        }
        out.resize(static_cast<std::size_t>(p - out.data()));
    }

    void append_value(std::string& out, const value& v) {
        std::array<char, 32> digits;  // NOLINT(cppcoreguidelines-pro-type-member-init): written before it is read
        switch (v.is) {
        case kind::integer: {
            const auto end = v.unsigned64
                                 ? std::to_chars(digits.begin(), digits.end(), static_cast<std::uint64_t>(v.i)).ptr
                                 : std::to_chars(digits.begin(), digits.end(), v.i).ptr;
            out.append(digits.data(), end);
            return;
        }
        case kind::floating: {
            if (!std::isfinite(v.f)) {
                out += "null";
                return;
            }
            const auto end = std::to_chars(digits.begin(), digits.end(), v.f).ptr;
            out.append(digits.data(), end);
            return;
        }
        case kind::boolean: out.append(v.i != 0 ? std::string_view("true") : std::string_view("false")); return;
        case kind::text:
            out += '"';
            append_json_text(out, std::string_view(reinterpret_cast<const char*>(v.p), v.n), v.utf8);
            out += '"';
            return;
        case kind::bytes: {
            static constexpr char hex[] = "0123456789abcdef";
            out += '"';
            // Bytes become lowercase hex, two digits each and high half first: 0x4F is written as
            // 4f.
            for (std::uint32_t i = 0; i < v.n; ++i) {
                out += hex[v.p[i] >> 4U];
                out += hex[v.p[i] & 15U];
            }
            out += '"';
            return;
        }
        case kind::list: {
            out += '[';
            const std::size_t count = lists_[v.n].size();
            for (std::size_t i = 0; i < count; ++i) {
                if (i > 0) out += ", ";
                const value e = lists_[v.n][i];
                append_value(out, e);
            }
            out += ']';
            return;
        }
        default: out += "null"; return;
        }
    }

    // ---- Buffers kept from frame to frame

    std::uint8_t* new_bytes(std::size_t size) {
        // The budget is charged before memory is taken. The pointer given out stays good while
        // buffers_ grows, because moving a vector keeps its heap block, and a buffer is not handed
        // out twice within a frame. A size of 0 still gets one byte, so that the pointer is not
        // null.
        if (size > byte_budget_) fail("more bytes computed than the frame can need");
        byte_budget_ -= size;
        if (buffers_used_ == buffers_.size()) buffers_.emplace_back();
        auto& buffer = buffers_[buffers_used_++];
        buffer.resize(std::max<std::size_t>(size, 1));
        return buffer.data();
    }

    std::uint32_t new_list() {
        // Callers get a number, not a reference, because lists_ may grow and move before they are
        // done with the list. Clearing on the way out keeps the capacity an earlier frame's list
        // grew to.
        if (lists_used_ == lists_.size()) lists_.emplace_back();
        lists_[lists_used_].clear();
        return static_cast<std::uint32_t>(lists_used_++);
    }

    // ---- Streams

    stream_state& io(int stream) { return streams_[static_cast<std::size_t>(stream)]; }

    void need(int stream, std::size_t count, const attribute& a) {
        // Byte reads leave the bits of a byte begun alone, as Kaitai's runtimes do: only
        // a seq aligns, where a byte-sized field follows a bit-sized one.
        const auto& s = io(stream);
        // Compared with what is left rather than as pos + count, which could overflow for a huge
        // size taken from the frame. This relies on pos being at or below size: each read checks
        // before it advances, and instance clamps pos.
        if (count > s.size - s.pos) {
            error_.assign(name_of(a));
            error_ += ": ";
            append_number(error_, count);
            error_ += count == 1 ? " byte needed at " : " bytes needed at ";
            append_number(error_, s.pos);
            error_ += ", ";
            append_number(error_, s.size - s.pos);
            error_ += " left";
            throw fault{};
        }
    }

    static void append_number(std::string& out, std::size_t number) {
        std::array<char, 24> digits{};
        out.append(digits.data(), std::to_chars(digits.begin(), digits.end(), number).ptr);
    }

    std::uint64_t read_unsigned(int stream, int width, bool big_endian, const attribute& a) {
        need(stream, static_cast<std::size_t>(width), a);
        auto& s = io(stream);
        const std::uint8_t* p = s.data + s.pos;
        s.pos += static_cast<std::size_t>(width);
        return load_unsigned(p, width, big_endian);
    }

    static std::uint16_t bswap(std::uint16_t x) { return __builtin_bswap16(x); }
    static std::uint32_t bswap(std::uint32_t x) { return __builtin_bswap32(x); }
    static std::uint64_t bswap(std::uint64_t x) { return __builtin_bswap64(x); }

    // Widths are 1, 2, 4 or 8: each a load and at most a byte swap.
    static std::uint64_t load_unsigned(const std::uint8_t* p, int width, bool big_endian) {
        // Swaps when the data's byte order is not the machine's: big-endian data on a
        // little-endian machine, or the other way round.
        const bool swap = big_endian == (std::endian::native == std::endian::little);
        switch (width) {
        case 1: return *p;
        case 2: {
            std::uint16_t x = 0;
            // memcpy rather than a cast pointer, as a field may start at any address in the frame.
            std::memcpy(&x, p, sizeof x);
            return swap ? bswap(x) : x;
        }
        case 4: {
            std::uint32_t x = 0;
            std::memcpy(&x, p, sizeof x);
            return swap ? bswap(x) : x;
        }
        case 8: {
            std::uint64_t x = 0;
            std::memcpy(&x, p, sizeof x);
            return swap ? bswap(x) : x;
        }
        default: {
            // Another width is put together byte by byte, the most significant first. For the
            // three bytes 01 02 03, big-endian gives 0x010203 and little-endian 0x030201.
            std::uint64_t result = 0;
            for (int i = 0; i < width; ++i) {
                const auto at = static_cast<std::size_t>(big_endian ? i : width - 1 - i);
                result = (result << 8U) | p[at];
            }
            return result;
        }
        }
    }

    std::uint64_t read_bits(int stream, int width, bool little, const attribute& a) {
        // Takes from the byte begun first, then byte by byte. With bytes AB CD and a width of 12,
        // big-endian takes AB whole, then the high half of CD, for 0xABC, and leaves 0xD.
        // Little-endian puts the low half of CD above AB, for 0xDAB, and leaves 0xC. Either way 4
        // bits stay for the next bit field.
        std::uint64_t result = 0;
        int got = 0;
        for (int left = width; left > 0;) {
            auto& s = io(stream);
            if (s.bits_left == 0) {
                if (s.pos >= s.size) {
                    const auto keep_bits = s.bits;
                    static_cast<void>(keep_bits);
                    error_.assign(name_of(a));
                    error_ += ": bits needed at the end of the data";
                    throw fault{};
                }
                // pos moves past the byte as soon as its first bit is wanted, so byte reads go on
                // from the next one.
                s.bits = s.data[s.pos++];
                s.bits_left = 8;
            }
            const int take = std::min(left, s.bits_left);
            if (little) {
                // Least significant bits first: each piece goes above the `got` bits gathered so
                // far, and the bits used are shifted out, so the next one is again at the bottom.
                result |= (s.bits & mask(take)) << static_cast<unsigned>(got);
                s.bits >>= static_cast<unsigned>(take);
            } else {
                // Most significant bits first: the result moves up to make room for the piece,
                // which is cut from the top of the unread bits. Masking then drops the bits used.
                result = (take >= 64 ? 0 : result << static_cast<unsigned>(take)) |
                         ((s.bits >> static_cast<unsigned>(s.bits_left - take)) & mask(take));
                s.bits &= mask(s.bits_left - take);
            }
            s.bits_left -= take;
            got += take;
            left -= take;
        }
        return result;
    }

    // ---- Objects and their fields

    int read_object(int type, int parent, int stream) {
        // depth_ goes down again only on a normal return. After a fault, read or present sets it
        // back to 0.
        if (++depth_ > deepest_objects) fail("types nested more than 64 deep");
        const auto& t = c_.types[static_cast<std::size_t>(type)];
        const int made = static_cast<int>(objects_.size());
        // The object takes a run of slots at the end of values_, and objects read inside it take
        // theirs after that. states_ grows in step with values_, so one index serves both, and the
        // new slots start as unread.
        objects_.push_back({type, parent, stream, values_.size()});
        values_.resize(values_.size() + t.slot_count());
        states_.resize(values_.size(), unread);
        const std::size_t slots = objects_.back().slots;
        bool unaligned = false;
        for (std::size_t i = 0; i < t.seq.size(); ++i) {
            // Where Kaitai's compiler aligns: a field that is not bit-sized after one that
            // is, whether it is read or its if leaves it out.
            const auto& a = t.seq[i];
            const std::uint8_t plan = plan_[static_cast<std::size_t>(type)][i];
            const bool bits = (plan & bit_sized) != 0;
            if (unaligned && !bits) {
                // Drops what is left of a byte begun. pos is already past it, so the field starts
                // at the next whole byte.
                io(stream).bits_left = 0;
                io(stream).bits = 0;
            }
            unaligned = bits;
            const value v = (plan & as_it_stands) != 0 ? read_direct(a, stream) : read_attribute(a, made, stream);
            // Stored only after the read is over, since reading the field may have added slots and
            // moved values_. Only from here on can a later field's expression use this one: until
            // its state is done, slot answers that it is not read yet.
            values_[slots + i] = v;
            states_[slots + i] = done;
        }
        --depth_;
        return made;
    }

    bool truthy(const value& v, const attribute& a) {
        // Integers count as conditions, 0 as false. Floats, text and absent values are a fault.
        if (v.is == kind::boolean || v.is == kind::integer) return v.i != 0;
        fail_at("a condition that is not true or false", a);
    }

    std::int64_t integer_of(const value& v, const attribute& a, std::string_view what) {
        if (v.is == kind::integer) return v.i;
        // A float is cut towards zero, so 3.9 gives 3. The limit lies below 2^63, about 9.22e18,
        // because casting a float that does not fit is undefined.
        if (v.is == kind::floating && std::isfinite(v.f) && std::fabs(v.f) < 9.0e18)
            return static_cast<std::int64_t>(v.f);
        error_.assign(name_of(a));
        error_ += ": ";
        error_ += what;
        error_ += " is not a number";
        throw fault{};
    }

    void spend_element(const attribute& a) {
        // Charged before the element is read, so that a huge repeat-expr or an until that stays
        // false ends in a fault even where the elements take no bytes.
        if (element_budget_ == 0) fail_at("repeated past what the frame's bytes can hold", a);
        --element_budget_;
    }

    value read_attribute(const attribute& a, int object, int stream) {
        const scope here{object};
        // A field whose if is false takes no bytes and is absent. read_object still marks its slot
        // as done, so asking for it gives the absent value and no fault.
        if (a.condition != none && !truthy(eval(a.condition, here), a)) return {};
        if (a.repeat == repeat_kind::once) return read_one(a, object, stream, here);
        // Only the list's number is held. Elements may make lists of their own and move lists_, so
        // each element is read into a local first and lists_ is indexed afresh to append it.
        const value list{kind::list, new_list()};
        scope each{object};
        switch (a.repeat) {
        case repeat_kind::eos:
            // A byte begun whose bits are not used up still counts as data left, even when pos is
            // at the end.
            while (!(io(stream).pos >= io(stream).size && io(stream).bits_left == 0)) {
                spend_element(a);
                const std::size_t before = io(stream).pos;
                const value v = read_one(a, object, stream, each);
                lists_[list.n].push_back(v);
                if (io(stream).pos == before) fail_at("repeat: eos with an element that reads no bytes", a);
                ++each.index;
            }
            break;
        case repeat_kind::count: {
            const std::int64_t count = integer_of(eval(a.repeat_arg, here), a, "repeat-expr");
            // Only the sign is checked here; a count too large for the frame runs into the element
            // budget or the end of the data.
            if (count < 0) fail_at("repeat-expr is below 0", a);
            for (std::int64_t i = 0; i < count; ++i) {
                spend_element(a);
                each.index = i;
                const value v = read_one(a, object, stream, each);
                lists_[list.n].push_back(v);
            }
            break;
        }
        case repeat_kind::until:
            while (true) {
                spend_element(a);
                const value v = read_one(a, object, stream, each);
                lists_[list.n].push_back(v);
                // The test sees the element just read as _ and that element's own index, so the
                // index goes up only afterwards. The element that ends the repeat is part of the
                // list.
                scope test{object, &v, each.index};
                if (truthy(eval(a.repeat_arg, test), a)) break;
                ++each.index;
            }
            break;
        case repeat_kind::once: break;
        }
        return list;
    }

    const type_ref* chosen_type(const attribute& a, const scope& here) {
        // The cases are tried in the description's order and the first equal key wins, with their
        // expressions evaluated at each read. A key of another kind than the value, such as text
        // against a number, is a fault and not a mismatch. Null means no case fits and there is no
        // default.
        if (a.switch_on == none) return &a.type;
        const value on = eval(a.switch_on, here);
        for (const auto& [key, target] : a.cases) {
            if (equal(on, eval(key, here), a)) return &target;
        }
        return a.has_default ? &a.default_case : nullptr;
    }

    value read_one(const attribute& a, int object, int stream, const scope& here) {
        value v;
        const type_ref* t = chosen_type(a, here);
        if (a.has_contents) {
            const std::size_t n = a.contents.size();
            need(stream, n, a);
            auto& s = io(stream);
            const std::uint8_t* p = s.data + s.pos;
            s.pos += n;
            if (n > 0 && std::memcmp(p, a.contents.data(), n) != 0)
                fail_at("not the contents the description gives", a);
            return {kind::bytes, p, static_cast<std::uint32_t>(n), false};
        }
        const bool sized = a.size != none || a.size_eos;
        // Without a size nothing tells how many bytes to take, so the field is absent and the
        // stream does not move.
        if (t == nullptr) {
            // No case matched and none is the default: raw bytes where a size is given.
            if (!sized) return v;
            static const type_ref raw;
            t = &raw;
        }
        if (sized) {
            std::size_t n = 0;
            if (a.size != none) {
                // A size taken from an 8-byte unsigned field with its top bit set arrives as a
                // negative number and is refused just below.
                const std::int64_t size = integer_of(eval(a.size, here), a, "size");
                if (size < 0) fail_at("size is below 0", a);
                n = static_cast<std::size_t>(size);
            } else {
                n = io(stream).size - io(stream).pos;
            }
            need(stream, n, a);
            auto& s = io(stream);
            const std::uint8_t* p = s.data + s.pos;
            // The whole size is taken from the outer stream before its content is looked at, so
            // the next field starts after it however little of it a type, padding or terminator
            // leaves in use.
            s.pos += n;
            if (a.process != process_kind::plain) p = process(a, p, n, here);
            if (t->is == primitive::bytes || t->is == primitive::text) {
                if (a.pad_right != none && a.terminator == none) {
                    // With pad 0x20, the bytes 41 42 20 20 are cut from 4 to 2. Bytes that are all
                    // padding end up empty.
                    const auto pad = static_cast<std::uint8_t>(integer_of(eval(a.pad_right, here), a, "pad-right"));
                    while (n > 0 && p[n - 1] == pad) --n;
                }
                if (a.terminator != none) {
                    // The terminator is looked for within the size alone. In 41 42 00 43 with
                    // terminator 0 it is found at 2, so n becomes 2, or 3 when it is to be
                    // included. Without one, the whole size is the value.
                    const auto end = static_cast<std::uint8_t>(integer_of(eval(a.terminator, here), a, "terminator"));
                    const auto* found = static_cast<const std::uint8_t*>(std::memchr(p, end, n));
                    if (found != nullptr) n = static_cast<std::size_t>(found - p) + (a.include ? 1 : 0);
                }
                return {t->is == primitive::text ? kind::text : kind::bytes, p, static_cast<std::uint32_t>(n), a.utf8};
            }
            // The type reads from a stream that holds just these bytes: it cannot run into what
            // follows, and its positions count from 0. The stream stays until the next frame,
            // since objects refer to it by number when their instances are read later.
            const int sub = static_cast<int>(streams_.size());
            streams_.push_back({p, n, 0, 0, 0});
            return read_typed(a, *t, object, sub);
        }
        if (a.terminator != none) {
            const auto end = static_cast<std::uint8_t>(integer_of(eval(a.terminator, here), a, "terminator"));
            need(stream, 0, a);
            auto& s = io(stream);
            const std::uint8_t* p = s.data + s.pos;
            const std::size_t left = s.size - s.pos;
            // consume moves the stream past the terminator and include leaves it in the value; the
            // two are independent. With 41 42 00 43 and terminator 0, n is 2, pos moves by 3 when
            // consuming, and including makes n 3. Without a terminator the rest of the data is
            // taken, unless eos_error makes that a fault.
            const auto* found = static_cast<const std::uint8_t*>(std::memchr(p, end, left));
            std::size_t n = left;
            if (found == nullptr) {
                if (a.eos_error) fail_at("no terminator before the end of the data", a);
                s.pos += left;
            } else {
                n = static_cast<std::size_t>(found - p);
                s.pos += n + (a.consume ? 1 : 0);
                if (a.include) ++n;
            }
            return {t->is == primitive::text ? kind::text : kind::bytes, p, static_cast<std::uint32_t>(n), a.utf8};
        }
        return read_typed(a, *t, object, stream);
    }

    // A seq field read as it stands: an integer is a load, at most a byte swap and
    // its sign; the rest as read_typed reads them.
    value read_direct(const attribute& a, int stream) {
        const type_ref& t = a.type;
        if (t.is == primitive::flag && !t.bits_little) {
            // A flag within the byte begun: the next bit, most significant first.
            auto& s = io(stream);
            // The bits already used are masked off, as read_bits does it, so both can take turns
            // on one byte. With no bits left the call goes on to read_typed, which loads the next
            // byte.
            if (s.bits_left > 0) {
                const auto left = static_cast<unsigned>(--s.bits_left);
                const std::uint64_t bit = (s.bits >> left) & 1U;
                s.bits &= mask(static_cast<int>(left));
                return {kind::boolean, static_cast<std::int64_t>(bit)};
            }
        }
        // No object is needed here: read_typed uses it only for a user type and for the valid
        // checks, and the plan lets neither come this way.
        if (t.is != primitive::unsigned_int && t.is != primitive::signed_int) return read_typed(a, t, none, stream);
        auto& s = io(stream);
        const auto width = static_cast<std::size_t>(t.width);
        // need repeats the comparison and throws. Making it here first keeps the call out of the
        // usual case.
        if (width > s.size - s.pos) need(stream, width, a);
        const std::uint64_t raw = load_unsigned(s.data + s.pos, t.width, t.big_endian);
        s.pos += width;
        if (t.is == primitive::signed_int && width < 8) {
            // Flipping the sign bit and subtracting it again extends the sign. For one byte 0xFE,
            // 0xFE ^ 0x80 is 126, and 126 - 128 is -2; for 0x05 it is 133 - 128, which is 5. Eight
            // bytes need no extending, as the cast alone gives the sign.
            const std::uint64_t sign = 1ULL << (width * 8 - 1);
            return {kind::integer, static_cast<std::int64_t>(raw ^ sign) - static_cast<std::int64_t>(sign)};
        }
        const auto i = static_cast<std::int64_t>(raw);
        // i holds the raw 64 bits. unsigned64 is set only when an unsigned value has its top bit
        // set, the one case where the signed and the unsigned reading differ.
        return {kind::integer, i, t.is == primitive::unsigned_int && i < 0};
    }

    value read_typed(const attribute& a, const type_ref& t, int object, int stream) {
        value v;
        switch (t.is) {
        case primitive::unsigned_int:
        case primitive::signed_int: {
            const std::uint64_t raw = read_unsigned(stream, t.width, t.big_endian, a);
            if (t.is == primitive::signed_int && t.width < 8) {
                const std::uint64_t sign = 1ULL << static_cast<unsigned>(t.width * 8 - 1);
                v = value{kind::integer, static_cast<std::int64_t>(raw ^ sign) - static_cast<std::int64_t>(sign)};
            } else {
                const auto i = static_cast<std::int64_t>(raw);
                v = value{kind::integer, i, t.is == primitive::unsigned_int && i < 0};
            }
            break;
        }
        case primitive::floating: {
            const std::uint64_t raw = read_unsigned(stream, t.width, t.big_endian, a);
            double f = 0;
            // raw already has its bytes in the machine's order, so copying its bits into a float
            // or double is enough. A 4-byte float is widened and later written as a double: 0.1
            // comes out as 0.10000000149011612.
            if (t.width == 4) {
                float narrow_float = 0;
                const auto narrow = static_cast<std::uint32_t>(raw);
                std::memcpy(&narrow_float, &narrow, sizeof narrow_float);
                f = static_cast<double>(narrow_float);
            } else {
                std::memcpy(&f, &raw, sizeof f);
            }
            v = make_floating(f);
            break;
        }
        case primitive::bits: {
            const auto i = static_cast<std::int64_t>(read_bits(stream, t.width, t.bits_little, a));
            // Only a field 64 bits wide can have its top bit set here, and it is then marked as
            // unsigned.
            v = value{kind::integer, i, i < 0};
            break;
        }
        case primitive::flag:
            v = value{kind::boolean, static_cast<std::int64_t>(read_bits(stream, 1, t.bits_little, a))};
            break;
        case primitive::user:
            // The object holding the field becomes the parent of the new one, also when the new
            // one reads from a sized stream of its own.
            v = value{kind::object, static_cast<std::uint32_t>(read_object(t.user, object, stream))};
            break;
        case primitive::bytes:
        case primitive::text: fail_at("bytes without a size", a);
        }
        check_valid(a, v, object);
        return v;
    }

    // The valid expressions see the object being read, so they can use its earlier fields. The
    // value under test is not in its slot yet: it is handed over directly, and only valid's expr
    // can name it, as _.
    void check_valid(const attribute& a, const value& v, int object) {
        if (a.valid_eq == none && a.valid_min == none && a.valid_max == none && a.valid_expr == none &&
            a.valid_any_of.empty()) {
            return;
        }
        const scope here{object};
        if (a.valid_eq != none && !equal(v, eval(a.valid_eq, here), a)) fail_at("not the value valid asks for", a);
        if (a.valid_min != none && compare(v, eval(a.valid_min, here), &a) < 0) fail_at("below valid's min", a);
        if (a.valid_max != none && compare(v, eval(a.valid_max, here), &a) > 0) fail_at("above valid's max", a);
        if (!a.valid_any_of.empty()) {
            bool any = false;
            for (const int each : a.valid_any_of) any = any || equal(v, eval(each, here), a);
            if (!any) fail_at("none of valid's any-of", a);
        }
        if (a.valid_expr != none) {
            const scope test{object, &v, 0};
            if (!truthy(eval(a.valid_expr, test), a)) fail_at("valid's expr is false", a);
        }
    }

    const std::uint8_t* process(const attribute& a, const std::uint8_t* p, std::size_t n, const scope& here) {
        // Evaluating the key may take more buffers and grow buffers_, yet out stays good because
        // the bytes themselves do not move. The input is left as it is, since other fields and
        // instances may read the same part of the frame.
        std::uint8_t* out = new_bytes(n);
        const value key = eval(a.process_arg, here);
        if (a.process == process_kind::exclusive_or) {
            if (key.is == kind::bytes) {
                if (key.n == 0) fail_at("xor with no key bytes", a);
                // The key repeats along the data: with 2 key bytes, byte 5 is combined with key
                // byte 1.
                for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(p[i] ^ key.p[i % key.n]);
            } else {
                const auto k = static_cast<std::uint8_t>(integer_of(key, a, "the xor key"));
                for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(p[i] ^ k);
            }
            return out;
        }
        std::int64_t amount = integer_of(key, a, "the rotation") % 8;
        // % keeps the sign of the number it divides, so a rotation by -3 comes out as -3 and
        // becomes 5, the same turn the other way.
        if (amount < 0) amount += 8;
        // A turn to the right by 3 is one to the left by 5. The % 8 turns a right rotation by 0
        // into 0 and not 8.
        const auto left = static_cast<unsigned>(a.process == process_kind::rotate_left ? amount : (8 - amount) % 8);
        for (std::size_t i = 0; i < n; ++i) {
            out[i] = static_cast<std::uint8_t>(
                ((static_cast<unsigned>(p[i]) << left) | (static_cast<unsigned>(p[i]) >> ((8U - left) % 8U))) & 0xFFU);
        }
        return out;
    }

    // ---- Slots: seq fields read already, instances read or computed when asked

    value slot(int object, int index, std::string_view name) {
        // The usual case, a slot filled already, is answered here. The rest is in slot_to_read,
        // kept out of line so that this stays small.
        const std::size_t at = objects_[static_cast<std::size_t>(object)].slots + static_cast<std::size_t>(index);
        if (states_[at] == done) return values_[at];
        return slot_to_read(object, index, name);
    }

    [[gnu::noinline]] value slot_to_read(int object, int index, std::string_view name) {
        const auto& o = objects_[static_cast<std::size_t>(object)];
        const auto& t = c_.types[static_cast<std::size_t>(o.type)];
        const std::size_t at = o.slots + static_cast<std::size_t>(index);
        if (static_cast<std::size_t>(index) < t.seq.size()) {
            // A seq slot that is not done belongs to a field further on in a seq still being read.
            // It is not fetched ahead, as its place is known only once the fields before it are
            // read.
            error_.assign(name);
            error_ += " is not read yet";
            throw fault{};
        }
        if (states_[at] == failed) return {};
        // The instance was asked for again while its own value was being worked out, which would
        // go on without end.
        if (states_[at] == reading) {
            error_.assign("instance ");
            error_ += name;
            error_ += " refers to itself";
            throw fault{};
        }
        const auto& a = t.instances[static_cast<std::size_t>(index) - t.seq.size()];
        // Marked before the evaluation starts, because that is how an instance that comes back to
        // itself is noticed.
        states_[at] = reading;
        value v;
        try {
            v = instance(a, object);
        } catch (const fault&) {
            // Left at reading, the state would make a later line report an instance that refers to
            // itself. As failed, it gives an absent value.
            states_[objects_[static_cast<std::size_t>(object)].slots + static_cast<std::size_t>(index)] = failed;
            throw;
        }
        const std::size_t again = objects_[static_cast<std::size_t>(object)].slots + static_cast<std::size_t>(index);
        // values_ and states_ are indexed afresh, since the instance may have read objects and
        // moved both. The value goes in before the state says it is there.
        values_[again] = v;
        states_[again] = done;
        return v;
    }

    value instance(const attribute& a, int object) {
        const scope here{object};
        if (a.value != none) {
            // An instance with a value checks its if here; one that reads data has it checked in
            // read_attribute.
            if (a.condition != none && !truthy(eval(a.condition, here), a)) return {};
            value v = eval(a.value, here);
            return v;
        }
        int stream = objects_[static_cast<std::size_t>(object)].stream;
        if (a.io != none) {
            const value chosen = eval(a.io, here);
            if (chosen.is != kind::stream) fail_at("io is not a stream", a);
            stream = static_cast<int>(chosen.n);
        }
        // A copy, not a reference, as reading may add streams and move streams_. It holds the bits
        // of a byte begun as well as the position.
        const stream_state kept = io(stream);
        if (a.pos != none) {
            // Kept within the data, as Kaitai's seek does; a read past its end fails.
            const std::int64_t pos = integer_of(eval(a.pos, here), a, "pos");
            io(stream).pos = pos < 0 ? 0 : std::min(static_cast<std::size_t>(pos), io(stream).size);
        }
        value v;
        try {
            v = read_attribute(a, object, stream);
        } catch (const fault&) {
            // Put back after a failure with or without a pos, so that the paths read later find
            // the stream where it was.
            io(stream) = kept;
            throw;
        }
        // An instance with a pos leaves no trace on the stream, whatever moment it is asked for.
        // Without one it reads from where the stream stands and moves it on.
        if (a.pos != none) io(stream) = kept;
        return v;
    }

    // ---- Expressions

    int object_of(const value& v, const node& n) {
        // Tells absent from a wrong kind in the reason, and names the field asked for where the
        // node has a name.
        if (v.is != kind::object) {
            error_.assign(v.is == kind::absent ? "a value that is absent" : "a value that is no object");
            if (!n.name.empty()) {
                error_ += " has no ";
                error_ += n.name;
            }
            throw fault{};
        }
        return static_cast<int>(v.n);
    }

    std::int64_t integer(const value& v) {
        // Unlike integer_of, this takes a boolean as 0 or 1 and refuses a float, even a whole one.
        if (v.is == kind::integer || v.is == kind::boolean) return v.i;
        fail(v.is == kind::absent ? "a value that is absent" : "a number expected");
    }

    static bool numeric(const value& v) { return v.is == kind::integer || v.is == kind::floating; }
    static double as_double(const value& v) {
        if (v.is == kind::floating) return v.f;
        // The sign of i is wrong for a value marked unsigned64, so it is read as unsigned before
        // it becomes a double.
        return v.unsigned64 ? static_cast<double>(static_cast<std::uint64_t>(v.i)) : static_cast<double>(v.i);
    }

    static std::string_view bytes_of(const value& v) { return {reinterpret_cast<const char*>(v.p), v.n}; }

    int compare(const value& x, const value& y, const attribute* a = nullptr) {
        // Gives -1, 0 or 1. Plain integers are compared exactly here; a float or a value marked
        // unsigned64 on either side takes the way through doubles below.
        if (x.is == kind::integer && y.is == kind::integer && !x.unsigned64 && !y.unsigned64)
            return x.i < y.i ? -1 : x.i > y.i ? 1 : 0;
        if (numeric(x) && numeric(y)) {
            const double l = as_double(x), r = as_double(y);
            return l < r ? -1 : l > r ? 1 : 0;
        }
        if ((x.is == kind::text && y.is == kind::text) || (x.is == kind::bytes && y.is == kind::bytes)) {
            // Byte by byte as unsigned values, and where one is the start of the other the shorter
            // comes first. Text is not decoded for this.
            const int order = bytes_of(x).compare(bytes_of(y));
            return order < 0 ? -1 : order > 0 ? 1 : 0;
        }
        if (x.is == kind::boolean && y.is == kind::boolean) return x.i < y.i ? -1 : x.i > y.i ? 1 : 0;
        // With a field at hand the reason starts with its name; expressions have none and give the
        // reason alone.
        if (a != nullptr) fail_at("values of different kinds compared", *a);
        fail(x.is == kind::absent || y.is == kind::absent ? "a value that is absent"
                                                          : "values of different kinds compared");
    }
    bool equal(const value& x, const value& y, const attribute& a) { return compare(x, y, &a) == 0; }

    static value make_integer(std::int64_t i) { return {kind::integer, i}; }
    static value make_floating(double f) {
        // The value is first made with an integer 0, and f is set after that, so that a double is
        // not taken for an integer argument.
        value v{kind::floating, std::int64_t{0}};
        v.f = f;
        return v;
    }
    static value make_boolean(bool b) { return {kind::boolean, std::int64_t{b ? 1 : 0}}; }
    static value make_text(const std::uint8_t* p, std::size_t n, bool utf8) {
        return {kind::text, p, static_cast<std::uint32_t>(n), utf8};
    }

    // Sums are made on unsigned numbers, where overflow wraps and is defined, then turned back:
    // the largest 64-bit integer plus 1 gives the smallest.
    static std::int64_t wrap(std::uint64_t u) { return static_cast<std::int64_t>(u); }

    value arithmetic(op o, const value& x, const value& y) {
        if (o == op::add && x.is == kind::text && y.is == kind::text) {
            // Joined text needs memory of its own, which counts against the byte budget. The
            // copies are skipped for empty parts, whose pointer may be null.
            std::uint8_t* out = new_bytes(x.n + y.n);
            if (x.n > 0) std::memcpy(out, x.p, x.n);
            if (y.n > 0) std::memcpy(out + x.n, y.p, y.n);
            return make_text(out, x.n + y.n, x.utf8 || y.utf8);
        }
        if (!numeric(x) || !numeric(y)) {
            fail(x.is == kind::absent || y.is == kind::absent ? "a value that is absent"
                                                              : "arithmetic on a value that is no number");
        }
        if (x.is == kind::integer && y.is == kind::integer) {
            const auto a = static_cast<std::uint64_t>(x.i), b = static_cast<std::uint64_t>(y.i);
            switch (o) {
            case op::add: return make_integer(wrap(a + b));
            case op::subtract: return make_integer(wrap(a - b));
            case op::multiply: return make_integer(wrap(a * b));
            case op::divide: {
                if (y.i == 0) fail("division by zero");
                // The one quotient that does not fit in 64 bits. The division itself would be
                // undefined and stops the program on some machines, so the wrapped result is given
                // directly.
                if (x.i == std::numeric_limits<std::int64_t>::min() && y.i == -1) return make_integer(x.i);
                std::int64_t q = x.i / y.i;
                // C++ cuts towards zero: -7 / 2 is -3 with a remainder, and as the signs differ it
                // goes down to -4. An exact -8 / 2 stays -4.
                if (x.i % y.i != 0 && ((x.i < 0) != (y.i < 0))) --q;  // floor, as Kaitai divides
                return make_integer(q);
            }
            case op::modulo: {
                if (y.i == 0) fail("modulo by zero");
                // Anything is divisible by -1, and working it out for the smallest integer would
                // overflow just as the division does.
                if (y.i == -1) return make_integer(0);
                std::int64_t r = x.i % y.i;
                // -7 % 3 is -1 in C++ and becomes 2 here.
                if (r < 0) r += y.i < 0 ? -y.i : y.i;  // never below 0, as Kaitai's mod
                return make_integer(r);
            }
            default: break;
            }
        }
        const double a = as_double(x), b = as_double(y);
        switch (o) {
        case op::add: return make_floating(a + b);
        case op::subtract: return make_floating(a - b);
        case op::multiply: return make_floating(a * b);
        case op::divide:
            if (b == 0) fail("division by zero");
            return make_floating(a / b);
        case op::modulo: {
            if (b == 0) fail("modulo by zero");
            double r = std::fmod(a, b);
            if (r < 0) r += std::fabs(b);
            return make_floating(r);
        }
        default: fail("arithmetic on a value that is no number");
        }
    }

    value bitwise(op o, const value& x, const value& y) {
        // On two booleans these work as logic and give a boolean, which a later not, and or ? :
        // can take. A boolean together with an integer is a fault.
        if (x.is == kind::boolean && y.is == kind::boolean &&
            (o == op::bit_and || o == op::bit_or || o == op::bit_xor)) {
            const bool l = x.i != 0, r = y.i != 0;
            return make_boolean(o == op::bit_and ? (l && r) : o == op::bit_or ? (l || r) : (l != r));
        }
        if (x.is != kind::integer || y.is != kind::integer) {
            fail(x.is == kind::absent || y.is == kind::absent ? "a value that is absent"
                                                              : "bits of a value that is no integer");
        }
        const auto a = static_cast<std::uint64_t>(x.i), b = static_cast<std::uint64_t>(y.i);
        switch (o) {
        case op::bit_and: return make_integer(wrap(a & b));
        case op::bit_or: return make_integer(wrap(a | b));
        case op::bit_xor: return make_integer(wrap(a ^ b));
        case op::shift_left:
            // C++ leaves a shift by a negative number or by 64 and more undefined for 64-bit
            // numbers.
            if (y.i < 0 || y.i > 63) fail("a shift by less than 0 or more than 63");
            return make_integer(wrap(a << b));
        case op::shift_right:
            if (y.i < 0 || y.i > 63) fail("a shift by less than 0 or more than 63");
            // A value marked unsigned64 shifts zeros in; other integers keep their sign, so -8 >>
            // 1 is -4.
            return make_integer(x.unsigned64 ? wrap(a >> b) : x.i >> y.i);
        default: fail("bits of a value that is no integer");
        }
    }

    value element(const value& container, std::int64_t index) {
        if (container.is == kind::bytes) {
            // Absent, as in Kaitai's JavaScript: arithmetic on it fails, a :field is left out.
            if (index < 0 || static_cast<std::uint64_t>(index) >= container.n) return {};
            return make_integer(container.p[index]);
        }
        if (container.is == kind::list) {
            const auto& items = lists_[container.n];
            // The sign is tested first, as the cast would turn a negative index into a huge one.
            if (index < 0 || static_cast<std::uint64_t>(index) >= items.size()) return {};
            return items[static_cast<std::size_t>(index)];
        }
        fail(container.is == kind::absent ? "a value that is absent" : "an index into a value that is no list");
    }

    std::size_t count_of(const value& v) {
        if (v.is == kind::bytes || v.is == kind::text) return v.n;
        if (v.is == kind::list) return lists_[v.n].size();
        fail(v.is == kind::absent ? "a value that is absent" : ".size of a value that is no list");
    }

    value extreme(const value& v, bool largest) {
        const std::size_t count = count_of(v);
        // An empty list has no extreme, and this is a fault, whereas .first and .last of one are
        // absent.
        if (count == 0) fail(largest ? ".max of nothing" : ".min of nothing");
        value best = element(v, 0);
        for (std::size_t i = 1; i < count; ++i) {
            const value e = element(v, static_cast<std::int64_t>(i));
            const int order = compare(e, best);
            // Only a strictly larger or smaller element takes over, so the first of several equal
            // ones is kept.
            if (largest ? order > 0 : order < 0) best = e;
        }
        return best;
    }

    static std::size_t characters(const value& v) {
        if (!v.utf8) return v.n;
        std::size_t count = 0;
        // In UTF-8 the bytes of a character after its first look like 10xxxxxx. Counting the
        // others counts characters: C3 A9 is one.
        for (std::uint32_t i = 0; i < v.n; ++i) count += (v.p[i] & 0xC0U) != 0x80U ? 1 : 0;
        return count;
    }

    value to_integer(const value& v, const node& n, const scope& here) {
        if (v.is == kind::integer) return make_integer(v.i);
        if (v.is == kind::boolean) return make_integer(v.i);
        if (v.is == kind::floating) {
            // The limit lies below 2^63, where casting to a 64-bit integer would be undefined.
            // What passes is cut towards zero.
            if (!std::isfinite(v.f) || std::fabs(v.f) >= 9.2e18) fail(".to_i of a float out of range");
            return make_integer(static_cast<std::int64_t>(v.f));
        }
        if (v.is != kind::text)
            fail(v.is == kind::absent ? "a value that is absent" : ".to_i of a value that is no text");
        int radix = 10;
        if (!n.args.empty()) radix = static_cast<int>(integer(eval(n.args[0], here)));
        if (radix < 2 || radix > 36) fail(".to_i with a radix outside 2 to 36");
        std::string_view text = bytes_of(v);
        bool negative = false;
        // from_chars takes no sign for an unsigned number, so one sign is taken off by hand and a
        // second one fails the check below.
        if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
            negative = text.front() == '-';
            text.remove_prefix(1);
        }
        std::uint64_t magnitude = 0;
        const auto [end, problem] = std::from_chars(text.data(), text.data() + text.size(), magnitude, radix);
        // from_chars stops at the first character that is no digit, so the end has to be compared
        // too: 12x is refused, and so is 0xff with radix 16. Text that is empty, or only a sign,
        // and numbers past 64 bits are faults as well.
        if (text.empty() || problem != std::errc() || end != text.data() + text.size())
            fail(".to_i of text that is no number");
        // Subtracting from 0 as unsigned also gives the smallest integer, whose magnitude does not
        // fit a signed number.
        return make_integer(negative ? wrap(0 - magnitude) : wrap(magnitude));
    }

    value to_text(const value& v) {
        std::array<char, 32> digits{};
        const char* end = nullptr;
        if (v.is == kind::integer) {
            end = v.unsigned64 ? std::to_chars(digits.begin(), digits.end(), static_cast<std::uint64_t>(v.i)).ptr
                               : std::to_chars(digits.begin(), digits.end(), v.i).ptr;
        } else if (v.is == kind::floating) {
            end = std::to_chars(digits.begin(), digits.end(), v.f).ptr;
        } else if (v.is == kind::text) {
            return v;
        } else if (v.is == kind::bytes) {
            // The same bytes seen as text, without a copy or a check; what is not valid UTF-8 is
            // replaced when the text is written.
            return make_text(v.p, v.n, true);
        } else if (v.is == kind::boolean) {
            const std::string_view word = v.i != 0 ? "true" : "false";
            std::memcpy(digits.data(), word.data(), word.size());
            end = digits.data() + word.size();
        } else {
            fail(v.is == kind::absent ? "a value that is absent" : ".to_s of a value that is no number");
        }
        const auto size = static_cast<std::size_t>(end - digits.data());
        // digits is gone when this returns, while a value only points at its bytes, so they are
        // copied to a buffer that lasts as long as the frame.
        std::uint8_t* out = new_bytes(size);
        std::memcpy(out, digits.data(), size);
        return make_text(out, size, false);
    }

    value call(const node& n, const scope& here) {
        const value base = eval(n.a, here);
        switch (n.call) {
        // A type may have a field called size, length, first and so on. Where the base is an
        // object, such a case breaks out of the switch and field_of looks the name up in the
        // object's type. Only other kinds of value get the built-in meaning.
        case method::field: break;
        case method::size:
            if (base.is == kind::stream)
                return make_integer(static_cast<std::int64_t>(io(static_cast<int>(base.n)).size));
            if (base.is == kind::object) break;
            return make_integer(static_cast<std::int64_t>(count_of(base)));
        case method::length:
            if (base.is == kind::object) break;
            if (base.is == kind::text) return make_integer(static_cast<std::int64_t>(characters(base)));
            return make_integer(static_cast<std::int64_t>(count_of(base)));
        case method::eof:
            if (base.is == kind::object) break;
            if (base.is != kind::stream) fail(".eof of a value that is no stream");
            // The same test as for repeat: eos: bits left in a byte begun mean that the stream is
            // not at its end.
            return make_boolean(io(static_cast<int>(base.n)).pos >= io(static_cast<int>(base.n)).size &&
                                io(static_cast<int>(base.n)).bits_left == 0);
        case method::pos:
            if (base.is == kind::object) break;
            if (base.is != kind::stream) fail(".pos of a value that is no stream");
            return make_integer(static_cast<std::int64_t>(io(static_cast<int>(base.n)).pos));
        case method::to_i:
            if (base.is == kind::object) break;
            return to_integer(base, n, here);
        case method::to_s:
            if (base.is == kind::object) break;
            return to_text(base);
        case method::first:
            if (base.is == kind::object) break;
            return element(base, 0);
        case method::last:
            if (base.is == kind::object) break;
            // For an empty list the index is -1, which element answers with an absent value.
            return element(base, static_cast<std::int64_t>(count_of(base)) - 1);
        case method::min:
        case method::max:
            if (base.is == kind::object) break;
            return extreme(base, n.call == method::max);
        case method::reverse: {
            if (base.is == kind::object) break;
            if (base.is != kind::text && base.is != kind::bytes) fail(".reverse of a value that is no text");
            std::uint8_t* out = new_bytes(base.n);
            std::reverse_copy(base.p, base.p + base.n, out);
            // The copy keeps the kind, length and encoding mark; only the bytes are others, as the
            // frame's own must not change.
            value v = base;
            v.p = out;
            return v;
        }
        case method::substring: {
            if (base.is == kind::object) break;
            if (base.is != kind::text) fail(".substring of a value that is no text");
            auto from = integer(eval(n.args[0], here));
            auto to = integer(eval(n.args[1], here));
            const auto size = static_cast<std::int64_t>(base.n);
            // Both ends are kept within the text and swapped if they come the wrong way round. On
            // 6 bytes, from 9 and to 2 become 6 and 2, and the result is bytes 2 to 5.
            from = std::clamp<std::int64_t>(from, 0, size);
            to = std::clamp<std::int64_t>(to, 0, size);
            if (from > to) std::swap(from, to);
            return make_text(base.p + from, static_cast<std::size_t>(to - from), base.utf8);
        }
        case method::parent: {
            const int parent = objects_[static_cast<std::size_t>(object_of(base, n))].parent;
            value v;
            // The root object has no parent, so asking for it gives an absent value; a field of
            // that is absent again.
            if (parent == none) return v;
            return {kind::object, static_cast<std::uint32_t>(parent)};
        }
        case method::root: {
            object_of(base, n);
            return {kind::object, static_cast<std::uint32_t>(root_)};
        }
        case method::io: {
            return {kind::stream,
                    static_cast<std::uint32_t>(objects_[static_cast<std::size_t>(object_of(base, n))].stream)};
        }
        }
        return field_of(base, n);
    }

    // A field of an object, through the node's cache of the last type seen. Of
    // anything else (absent, bytes where a switch matched no case) or of a type
    // without it (a switch's other case): absent, as in Kaitai's JavaScript.
    value field_of(const value& base, const node& n) {
        if (base.is != kind::object) return {};
        const int object = static_cast<int>(base.n);
        const int type = objects_[static_cast<std::size_t>(object)].type;
        // Objects that reach a node mostly share a type, so one remembered pair saves the lookup
        // by name. A type without the field leaves the pair as it was.
        if (n.cached_type != type) {
            const auto& slots = c_.types[static_cast<std::size_t>(type)].slots;
            const auto found = slots.find(n.name);
            if (found == slots.end()) return {};
            n.cached_type = type;
            n.cached_slot = found->second;
        }
        return slot(object, n.cached_slot, n.name);
    }

    value eval(int at, const scope& here) {
        // Counted down on a normal return only; read and present set it back after a fault.
        if (++evaluation_ > deepest_evaluation) fail("expressions nested too deep (instances referring on and on)");
        const node& n = c_.nodes[static_cast<std::size_t>(at)];
        if (n.memo != none) {
            // A :field path's step, evaluated from the root only: once a frame.
            const auto memo = static_cast<std::size_t>(n.memo);
            if (memo_generation_[memo] != generation_) {
                // The generation is stored after the value, so a step that throws is not taken for
                // known and is tried again by the next path through it.
                memo_values_[memo] = evaluate(n, here);
                memo_generation_[memo] = generation_;
            }
            --evaluation_;
            return memo_values_[memo];
        }
        const value v = evaluate(n, here);
        --evaluation_;
        return v;
    }

    value evaluate(const node& n, const scope& here) {
        switch (n.is) {
        case op::constant: {
            // A text constant is made from the node's own bytes each time. The description holds
            // them, so the value needs no buffer.
            if (n.constant.is != kind::text) return n.constant;
            return make_text(n.bytes.data(), n.bytes.size(), true);
        }
        case op::bytes_literal: {
            return {kind::bytes, n.bytes.data(), static_cast<std::uint32_t>(n.bytes.size()), false};
        }
        case op::list_literal: {
            // A new list each time this is evaluated. An element is worked out before lists_ is
            // indexed, as it may make a list itself and move lists_.
            const value v{kind::list, new_list()};
            for (const int each : n.args) {
                const value e = eval(each, here);
                lists_[v.n].push_back(e);
            }
            return v;
        }
        case op::slot: return slot(here.object, n.slot, n.name);
        case op::member: break;
        case op::parent: {
            value v;
            const int parent = objects_[static_cast<std::size_t>(here.object)].parent;
            if (parent == none) return v;
            return {kind::object, static_cast<std::uint32_t>(parent)};
        }
        case op::root: {
            // root_ is set only once the root's seq is read, and expressions inside that seq may
            // need the root before then. It is object 0, the first one made.
            return {kind::object, static_cast<std::uint32_t>(root_ == none ? 0 : root_)};
        }
        case op::io: {
            return {kind::stream, static_cast<std::uint32_t>(objects_[static_cast<std::size_t>(here.object)].stream)};
        }
        case op::index: return make_integer(here.index);
        case op::element:
            // Only the repeat-until test and valid's expr hand a value over in the scope.
            if (here.element == nullptr) fail("_ outside repeat-until and valid");
            return *here.element;
        case op::method: return call(n, here);
        case op::subscript: {
            const value container = eval(n.a, here);
            return element(container, integer(eval(n.b, here)));
        }
        // A cast changes nothing: fields are looked up by the type the object really has, so a
        // wrong cast shows as an absent field.
        case op::cast: return eval(n.a, here);
        case op::negate: {
            const value x = eval(n.a, here);
            // Through unsigned numbers, so that negating the smallest integer wraps to itself.
            if (x.is == kind::integer) return make_integer(wrap(0 - static_cast<std::uint64_t>(x.i)));
            if (x.is == kind::floating) return make_floating(-x.f);
            fail("- of a value that is no number");
        }
        case op::invert: {
            const value x = eval(n.a, here);
            if (x.is != kind::integer) fail("~ of a value that is no integer");
            return make_integer(~x.i);
        }
        case op::logical_not: {
            const value x = eval(n.a, here);
            if (x.is != kind::boolean) fail("not of a value that is not true or false");
            return make_boolean(x.i == 0);
        }
        case op::add:
        case op::subtract:
        case op::multiply:
        case op::divide:
        case op::modulo: {
            const value x = eval(n.a, here);
            const value y = eval(n.b, here);
            return arithmetic(n.is, x, y);
        }
        case op::shift_left:
        case op::shift_right:
        case op::bit_and:
        case op::bit_or:
        case op::bit_xor: {
            const value x = eval(n.a, here);
            const value y = eval(n.b, here);
            return bitwise(n.is, x, y);
        }
        case op::equal:
        case op::not_equal:
        case op::less:
        case op::less_equal:
        case op::greater:
        case op::greater_equal: {
            const value x = eval(n.a, here);
            const value y = eval(n.b, here);
            const int order = compare(x, y);
            switch (n.is) {
            case op::equal: return make_boolean(order == 0);
            case op::not_equal: return make_boolean(order != 0);
            case op::less: return make_boolean(order < 0);
            case op::less_equal: return make_boolean(order <= 0);
            case op::greater: return make_boolean(order > 0);
            default: return make_boolean(order >= 0);
            }
        }
        case op::logical_and:
        case op::logical_or: {
            const value x = eval(n.a, here);
            if (x.is != kind::boolean) fail("and/or of a value that is not true or false");
            // The first operand decides when it is false for and, or true for or, and the second
            // is then not evaluated. This lets a test such as a field's presence guard the
            // expression after it.
            if ((n.is == op::logical_and) != (x.i != 0)) return x;
            const value y = eval(n.b, here);
            if (y.is != kind::boolean) fail("and/or of a value that is not true or false");
            return y;
        }
        case op::choose: {
            const value condition = eval(n.a, here);
            if (condition.is != kind::boolean) fail("? : of a value that is not true or false");
            // Only the branch chosen is evaluated, so a fault waiting in the other one does not
            // matter.
            return eval(condition.i != 0 ? n.b : n.c, here);
        }
        }
        fail("an expression this reader cannot evaluate");
    }

    const compiled& c_;
    // The copy of the frame that stream 0 and the values taken from it point into.
    std::vector<std::uint8_t> frame_;
    std::vector<stream_state> streams_;
    std::vector<object_state> objects_;
    // The slots of all the frame's objects in one run, with states_ beside it index for index. An
    // object finds its own through object_state::slots.
    std::vector<value> values_;
    std::vector<std::uint8_t> states_;
    // Of these only the first lists_used_ belong to this frame. The rest stay for their memory,
    // and a list value holds its index in n.
    std::vector<std::vector<value>> lists_;
    std::size_t lists_used_ = 0;
    // Bytes that are computed and not in the frame: processed data, joined or reversed text,
    // numbers as text. Used in turn, like lists_.
    std::vector<std::vector<std::uint8_t>> buffers_;
    std::size_t buffers_used_ = 0;
    std::string error_;
    bool failed_ = true;
    int root_ = none;
    int depth_ = 0;
    int evaluation_ = 0;
    std::size_t element_budget_ = 0;
    std::size_t byte_budget_ = 0;
    // The number of the frame. prefix_generation_ and memo_generation_ hold the one their entries
    // were made for, and an entry with another number is stale.
    std::uint64_t generation_ = 0;
    std::vector<std::vector<std::size_t>> lines_of_;  // of each name, in their order
    std::vector<direct_line> direct_lines_;
    value scratch_;  // a :field line's value where it is not a slot's
    // The steps of each distinct prefix. For the same index, prefix_objects_ holds the object they
    // led to, or none.
    std::vector<std::vector<std::pair<int, std::string_view>>> prefix_steps_;
    std::vector<int> prefix_objects_;
    std::vector<std::uint64_t> prefix_generation_;
    bool names_once_ = true;
    std::vector<std::vector<std::uint8_t>> plan_;  // of each type's seq: bit_sized, as_it_stands
    // For each name its place in said_, or none while no line of it was present. Both are used by
    // append_json alone and kept for their memory.
    std::vector<int> place_;
    std::vector<std::pair<std::size_t, value>> said_;
    std::vector<value> memo_values_;
    std::vector<std::uint64_t> memo_generation_;
};

reader::reader(const ksy& description) : state_(std::make_unique<reading_state>(description.inside())) {}
// These are defined here, where reading_state is complete, because the unique_ptr has to be able
// to destroy it. A reader moved from holds no state, and calling its methods would go through a
// null pointer.
reader::reader(reader&&) noexcept = default;
reader& reader::operator=(reader&&) noexcept = default;
reader::~reader() = default;

bool reader::read(std::span<const std::uint8_t> frame) { return state_->read(frame); }
const std::string& reader::error() const { return state_->error(); }
void reader::append_json(std::string& out) { state_->append_json(out); }

// The index is that of a name, not of a :field line. Text and bytes are given as a view into the
// reader's memory or the description's, so it must be used before the next read.
std::optional<value_view> reader::field(std::size_t index) {
    value v;
    if (!state_->field(index, v)) return std::nullopt;
    value_view view;
    switch (v.is) {
    case kind::integer:
        // Both numbers are filled from the same 64 bits; the kind says which of them to read. Only
        // a value marked unsigned64, too large for the signed one, is given as unsigned.
        view.is = v.unsigned64 ? value_view::kind::unsigned_integer : value_view::kind::integer;
        view.integer = v.i;
        view.unsigned_integer = static_cast<std::uint64_t>(v.i);
        break;
    case kind::floating:
        view.is = value_view::kind::floating;
        view.floating = v.f;
        break;
    case kind::boolean:
        view.is = value_view::kind::boolean;
        view.boolean = v.i != 0;
        break;
    case kind::text:
    case kind::bytes:
        view.is = v.is == kind::text ? value_view::kind::text : value_view::kind::bytes;
        view.text = std::string_view(reinterpret_cast<const char*>(v.p), v.n);
        view.utf8 = v.utf8;
        break;
    case kind::list:
        view.is = value_view::kind::list;
        // A list is given by its number of elements alone; append_json is the way to its contents.
        view.integer = static_cast<std::int64_t>(state_->list_of(v).size());
        break;
    default: break;
    }
    return view;
}

namespace {

// Text bytes decoded as Kaitai's JavaScript runtime decodes them, JSON's escapes where
// `json` asks for them.
template <bool json>
void append_decoded(std::string& out, std::string_view bytes, bool utf8) {
    static constexpr char hex[] = "0123456789abcdef";
    static constexpr std::string_view replacement = "\xEF\xBF\xBD";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Runs of printable ASCII go in at once.
        std::size_t run = i;
        while (run < bytes.size()) {
            const auto r = static_cast<unsigned char>(bytes[run]);
            // Without json, control characters, quotes and backslashes are part of the run as
            // well, and only bytes from 0x80 up end it.
            if (r >= 0x80 || (json && (r < 0x20 || r == '"' || r == '\\'))) break;
            ++run;
        }
        if (run > i) {
            out.append(bytes.substr(i, run - i));
            // Set to the last byte of the run, as the loop's own step goes on to the one after it.
            i = run - 1;
            continue;
        }
        const auto c = static_cast<unsigned char>(bytes[i]);
        if (json && (c == '"' || c == '\\')) {
            out += '\\';
            out += static_cast<char>(c);
        } else if (json && c < 0x20) {
            switch (c) {
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                out += "\\u00";
                out += hex[c >> 4U];
                out += hex[c & 15U];
            }
        } else if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (!utf8) {
            // ASCII text's bytes over 0x7F as Latin-1, as Kaitai's JavaScript runtime gives them.
            out += static_cast<char>(0xC0U | (c >> 6U));
            // Together the two bytes spell the code point in UTF-8: 0xE9 gives C3 A9.
            out += static_cast<char>(0x80U | (c & 0x3FU));
        } else {
            // A whole UTF-8 sequence is kept; the longest start of one that breaks off
            // becomes one U+FFFD, as a WHATWG decoder (Kaitai's JavaScript runtime) does.
            std::size_t need = 0;
            // The range the next byte has to lie in. The first byte narrows it for the second one
            // only: after E0 and F0 it shuts out longer spellings than needed, after ED the
            // surrogates and after F4 what lies past U+10FFFF.
            unsigned lower = 0x80, upper = 0xBF;
            if (c >= 0xC2 && c <= 0xDF) {
                need = 1;
            } else if (c >= 0xE0 && c <= 0xEF) {
                need = 2;
                if (c == 0xE0) lower = 0xA0;
                if (c == 0xED) upper = 0x9F;
            } else if (c >= 0xF0 && c <= 0xF4) {
                need = 3;
                if (c == 0xF0) lower = 0x90;
                if (c == 0xF4) upper = 0x8F;
            }
            std::size_t end = i + 1;
            // need stays 0 for a byte that cannot start a sequence, such as 0x80 or 0xFF, which
            // then becomes one U+FFFD by itself.
            bool whole = need > 0;
            for (std::size_t k = 0; whole && k < need; ++k, ++end) {
                const auto next = end < bytes.size() ? static_cast<unsigned char>(bytes[end]) : 0U;
                if (end >= bytes.size() || next < lower || next > upper) whole = false;
                // From the third byte on the range is the plain one again.
                lower = 0x80;
                upper = 0xBF;
                // Leaving here skips the step of end, so end points at the byte that did not fit
                // and that byte is decoded anew. E2 82 41 gives one U+FFFD and then the letter A.
                if (!whole) break;
            }
            if (whole) {
                out.append(bytes.substr(i, end - i));
            } else {
                out += replacement;
            }
            // On the last byte used, whether kept or replaced, since the loop adds 1.
            i = end - 1;
        }
    }
}

}  // namespace

void append_json_text(std::string& out, std::string_view bytes, bool utf8) { append_decoded<true>(out, bytes, utf8); }

void append_text(std::string& out, std::string_view bytes, bool utf8) { append_decoded<false>(out, bytes, utf8); }

}  // namespace description
