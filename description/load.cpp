// Loading a description: the YAML through yaml-cpp, then every key checked and
// compiled; whatever this reader does not do is refused with its line, never read
// half-way.

#include "description/compiled.hpp"
#include "description/ksy.hpp"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <set>
#include <utility>

namespace description {

ksy::ksy(std::unique_ptr<compiled> made) : compiled_(std::move(made)) {}
// These are defaulted here and not in the header because compiled is only declared there, and
// unique_ptr needs the complete type to destroy it.
ksy::ksy(ksy&&) noexcept = default;
ksy& ksy::operator=(ksy&&) noexcept = default;
ksy::~ksy() = default;

// The position of a name here is its position in compiled::names, which field_line::name refers
// to, so callers may use it as the index of a field. The strings are copies and outlive the ksy.
std::vector<std::string> ksy::field_names() const {
    std::vector<std::string> names;
    names.reserve(compiled_->names.size());
    for (const auto& field : compiled_->names) names.push_back(field.name);
    return names;
}

std::string describe(const load_result& failed) {
    if (failed.line == 0) return failed.error;
    return "line " + std::to_string(failed.line) + ": " + failed.error;
}

namespace {

// What refuse throws. It is no std::exception: it is caught by this type in loader::run, which
// turns it into a load_result, in read_imports, which adds the import's name, and in fields, which
// makes a note of it.
struct refusal {
    std::size_t line;
    std::string what;
};

[[noreturn]] void refuse(std::size_t line, std::string what) { throw refusal{line, std::move(what)}; }

// Far above any description's (SatNOGS' largest has some 300 types and 2,000 fields).
constexpr std::size_t most_types = 10000;
// Compared with the length of the pending list, so sequence fields and instances count together,
// those of imported descriptions included.
constexpr std::size_t most_fields = 100000;
// Bounds the node vector when the parser adds to it, which also keeps node indexes far inside the
// range of int.
constexpr std::size_t most_nodes = 1000000;

std::size_t line_of(const YAML::Node& node) {
    const auto mark = node.Mark();
    return mark.line >= 0 ? static_cast<std::size_t>(mark.line) + 1 : 0;
}

// yaml-cpp tags a scalar that was not written plain with "!" and a plain one with "?". This is how
// contents tells the text "65" from the byte 65.
bool quoted(const YAML::Node& node) { return node.Tag() == "!"; }

// Gives the text exactly as YAML holds it, with no conversion. Maps and lists are refused, and so
// is a key with nothing after it, since yaml-cpp reads that as null and not as a scalar.
std::string scalar(const YAML::Node& node, std::string_view key) {
    if (!node.IsScalar()) refuse(line_of(node), std::string(key) + " must be a single value");
    return node.Scalar();
}

// Changes the ASCII letters alone and so does not depend on the locale.
std::string lower(std::string text) {
    for (auto& c : text) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return text;
}

// Accepts "a1" and "_a" but not "1a", "A" or an empty name. As dots, brackets and colons are
// excluded, an accepted name can be joined into a type path or a memo key such as "a.b[0]" without
// becoming ambiguous.
bool valid_identifier(std::string_view name) {
    if (name.empty()) return false;
    for (const char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
    return !(name.front() >= '0' && name.front() <= '9');
}

// ---- Expressions

enum class token_kind { end, integer, floating, text, name, symbol };

// One lexical unit; `is` says which of the other members counts. An integer beyond the signed
// range is held as its bit pattern with unsigned64 set: 18446744073709551615 is stored as -1 with
// the flag.
struct token {
    token_kind is = token_kind::end;
    std::string text;  // name, symbol, or the string's content
    std::int64_t integer = 0;
    bool unsigned64 = false;
    double floating = 0;
};

// A recursive-descent parser with one token of lookahead. There is a method for each level of
// precedence, from ternary (loosest) to atom (tightest), and each returns the index of the node it
// made in compiled::nodes. Operands are added before their operator: "a + b * 2" in an empty list
// gives a 0, b 1, the constant 2, the product 3 and the sum 4, and 4 is returned. The text is held
// as a view, so the caller's string must outlive the parser.
class expression_parser {
public:
    // `index`: _index stands for a repeated field's element number here.
    expression_parser(compiled& into, int type, std::size_t line, std::string_view text, bool index = false)
        : c_(into), type_(type), line_(line), text_(text), index_(index) {
        // Loads the first token, as each parsing method expects current_ to be the token it starts
        // with. Text that does not begin with a valid token is therefore refused by the
        // constructor already.
        next();
    }

    // Demands that the whole text is used up: in "a b" the parse stops after a, and the b left
    // over is refused instead of dropped.
    int parse_all() {
        const int root = ternary(0);
        if (current_.is != token_kind::end) fail("unexpected \"" + current_text() + "\"");
        return root;
    }

private:
    // A pair of round brackets costs two levels, one for its ternary and one for that ternary's
    // condition, so 31 nested pairs pass and the 32nd is refused.
    static constexpr int deepest = 64;

    [[noreturn]] void fail(const std::string& what) {
        refuse(line_, "expression \"" + std::string(text_) + "\": " + what);
    }

    [[nodiscard]] std::string current_text() const {
        switch (current_.is) {
        case token_kind::end: return "end";
        case token_kind::integer: return std::to_string(current_.integer);
        case token_kind::floating: return std::to_string(current_.floating);
        default: return current_.text;
        }
    }

    // The kind is compared along with the text, because a quoted '(' has the same text as a
    // bracket but must stay a string. is_word does likewise, so that the string "or" is no
    // operator.
    [[nodiscard]] bool is_symbol(std::string_view s) const {
        return current_.is == token_kind::symbol && current_.text == s;
    }
    [[nodiscard]] bool is_word(std::string_view s) const {
        return current_.is == token_kind::name && current_.text == s;
    }
    void expect(std::string_view s) {
        if (!is_symbol(s)) fail("\"" + std::string(s) + "\" expected, \"" + current_text() + "\" found");
        next();
    }

    // Line breaks count as space, so an expression may run over several lines of a YAML block.
    void skip_space() {
        while (at_ < text_.size() &&
               (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r'))
            ++at_;
    }

    // Replaces current_ with the token at at_. At the end of the text the fresh token stays as it
    // is, of kind end, so calling this again there does no harm.
    void next() {
        skip_space();
        current_ = token{};
        if (at_ >= text_.size()) return;
        const char c = text_[at_];
        if (c >= '0' && c <= '9') return number();
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_') return word();
        if (c == '\'' || c == '"') return quoted_text(c);
        // Two-character symbols are tried before single ones; otherwise "<=" would come out as "<"
        // followed by a stray "=".
        static constexpr std::string_view pairs[] = {"<<", ">>", "<=", ">=", "==", "!=", "::"};
        for (const auto pair : pairs) {
            if (text_.substr(at_, 2) == pair) {
                current_ = {token_kind::symbol, std::string(pair)};
                at_ += 2;
                return;
            }
        }
        // A lone "=" or "!" is not in this set and is refused here, as only their two-character
        // forms are operators.
        if (std::string_view("+-*/%&|^~<>()[].,?:").find(c) == std::string_view::npos)
            fail(std::string("unexpected character \"") + c + "\"");
        current_ = {token_kind::symbol, std::string(1, c)};
        ++at_;
    }

    // Reads an integer in base 2, 8, 10 or 16, or a decimal float. The digits are gathered first,
    // without underscores, and converted afterwards in one go, so "1_000" is 1000.
    void number() {
        std::string digits;
        int base = 10;
        if (text_[at_] == '0' && at_ + 1 < text_.size()) {
            // Setting bit 0x20 turns an upper-case ASCII letter into its lower-case one, so 0X1F
            // is read like 0x1F.
            const char x = static_cast<char>(text_[at_ + 1] | 0x20);
            if (x == 'x' || x == 'b' || x == 'o') {
                base = x == 'x' ? 16 : x == 'b' ? 2 : 8;
                at_ += 2;
            }
        }
        // A dot belongs to the number only when a digit follows it: "1.5" is a float, while in
        // "5.to_s" the dot is left for postfix. A second dot ends the number.
        bool fraction = false;
        while (at_ < text_.size()) {
            const char d = text_[at_];
            const char low = static_cast<char>(d | 0x20);
            // Decimal digits are accepted in each base at this point. A wrong one is caught by the
            // conversion: for 0b12 from_chars stops at the 2, short of the end, and the number is
            // refused. Testing for a digit first also makes the e in 0x1e a digit and not an
            // exponent.
            const bool digit = (d >= '0' && d <= '9') || (base == 16 && low >= 'a' && low <= 'f');
            if (digit) {
                digits += d;
            } else if (d == '_') {
            } else if (base == 10 && d == '.' && at_ + 1 < text_.size() && text_[at_ + 1] >= '0' &&
                       text_[at_ + 1] <= '9' && !fraction) {
                fraction = true;
                digits += d;
            } else if (base == 10 && low == 'e' && at_ + 1 < text_.size() &&
                       ((text_[at_ + 1] >= '0' && text_[at_ + 1] <= '9') || text_[at_ + 1] == '-' ||
                        text_[at_ + 1] == '+')) {
                // Takes the "e" and the sign or digit after it in one step, so the sign of "1e-3"
                // is not left behind as a minus operator. The common step at the end of the loop
                // then passes that character.
                fraction = true;
                digits += 'e';
                ++at_;
                digits += text_[at_];
            } else {
                break;
            }
            ++at_;
        }
        if (digits.empty()) fail("a number without digits");
        if (fraction) {
            double value = 0;
            const auto [end, fault] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
            if (fault != std::errc() || end != digits.data() + digits.size()) fail("\"" + digits + "\" is no number");
            current_ = {token_kind::floating, {}, 0, false, value};
            return;
        }
        std::uint64_t value = 0;
        // Values over 64 bits make from_chars report an error, so they are refused and not cut
        // short.
        const auto [end, fault] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
        if (fault != std::errc() || end != digits.data() + digits.size())
            fail("\"" + digits + "\" is no number of 64 bits");
        current_ = {token_kind::integer,
                    {},
                    static_cast<std::int64_t>(value),
                    value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()),
                    0};
    }

    // Takes a whole path such as a::b::c as a single name token. atom knows an enum constant by
    // the "::" inside it, and a cast can skip a qualified type as one token.
    void word() {
        std::string name;
        while (true) {
            while (at_ < text_.size()) {
                const char d = text_[at_];
                if (!((d >= 'a' && d <= 'z') || (d >= 'A' && d <= 'Z') || (d >= '0' && d <= '9') || d == '_')) break;
                name += d;
                ++at_;
            }
            if (text_.substr(at_, 2) != "::") break;
            name += "::";
            at_ += 2;
        }
        current_ = {token_kind::name, name};
    }

    // Single quotes keep each character as written, so '\n' there is a backslash and an n; double
    // quotes understand escapes. A text that ends before its closing quote is refused.
    void quoted_text(char quote) {
        ++at_;
        std::string content;
        while (true) {
            if (at_ >= text_.size()) fail("a string without its closing quote");
            const char d = text_[at_++];
            if (d == quote) break;
            if (d != '\\' || quote == '\'') {
                content += d;
                continue;
            }
            if (at_ >= text_.size()) fail("a string without its closing quote");
            const char e = text_[at_++];
            switch (e) {
            case 'n': content += '\n'; break;
            case 'r': content += '\r'; break;
            case 't': content += '\t'; break;
            case 'a': content += '\a'; break;
            case 'b': content += '\b'; break;
            case 'e': content += '\x1b'; break;
            case 'f': content += '\f'; break;
            case 'v': content += '\v'; break;
            case '\\': content += '\\'; break;
            case '"': content += '"'; break;
            case '\'': content += '\''; break;
            default:
                // An octal escape has one to three digits: \101 is 1*64 + 0*8 + 1 = 65, the letter
                // A. Three digits can reach 511, so the code is cut to one byte: \777 gives 0xFF.
                if (e >= '0' && e <= '7') {
                    auto code = static_cast<unsigned>(e - '0');
                    for (int more = 0; more < 2 && at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '7'; ++more)
                        code = code * 8 + static_cast<unsigned>(text_[at_++] - '0');
                    content += static_cast<char>(code & 0xFFU);
                } else {
                    fail(std::string("the escape \\") + e + " is not known");
                }
            }
        }
        current_ = {token_kind::text, content};
    }

    // The returned index stays valid for the life of the list, but a reference into c_.nodes does
    // not: push_back may move the nodes. Callers therefore keep indexes across anything that
    // parses further.
    int add(node made) {
        if (c_.nodes.size() >= most_nodes) fail("more than " + std::to_string(most_nodes) + " expression parts in all");
        made.line = line_;
        c_.nodes.push_back(std::move(made));
        return static_cast<int>(c_.nodes.size() - 1);
    }
    // Serves the operators with one operand too; they pass none for b.
    int binary(op o, int a, int b) {
        node made;
        made.is = o;
        made.a = a;
        made.b = b;
        return add(std::move(made));
    }

    // Called by the methods that can be entered again from below or by themselves (ternary,
    // logical_not and unary), so that long chains of brackets, "not" or signs are refused before
    // they use up the stack.
    void deeper(int depth) {
        if (depth > deepest) fail("nested more than " + std::to_string(deepest) + " deep");
    }

    // Without a "?" this returns the condition's own node, so a plain expression gets no wrapper.
    // The last branch is a ternary again, which makes a ? b : c ? d : e mean a ? b : (c ? d : e).
    int ternary(int depth) {
        deeper(depth);
        const int condition = logical_or(depth + 1);
        if (!is_symbol("?")) return condition;
        next();
        const int yes = ternary(depth + 1);
        expect(":");
        const int no = ternary(depth + 1);
        node made;
        made.is = op::choose;
        made.a = condition;
        made.b = yes;
        made.c = no;
        return add(std::move(made));
    }
    // This and the other looping levels read an operand of the next tighter level and fold to the
    // left: a or b or c becomes (a or b) or c. The result so far is the left operand of the next
    // node.
    int logical_or(int depth) {
        int left = logical_and(depth);
        while (is_word("or")) {
            next();
            left = binary(op::logical_or, left, logical_and(depth));
        }
        return left;
    }
    int logical_and(int depth) {
        int left = logical_not(depth);
        while (is_word("and")) {
            next();
            left = binary(op::logical_and, left, logical_not(depth));
        }
        return left;
    }
    // Binds looser than a comparison, so "not a == b" means not (a == b). It calls itself for "not
    // not a", hence the depth check.
    int logical_not(int depth) {
        deeper(depth);
        if (!is_word("not")) return comparison(depth);
        next();
        return binary(op::logical_not, logical_not(depth + 1), none);
    }
    // Takes one comparison at most. In "a < b < c" the second "<" is left over, and the caller
    // refuses it as unexpected. The bit operators are parsed below this level, so "a & 1 == 0"
    // means (a & 1) == 0, unlike in C.
    int comparison(int depth) {
        const int left = bit_or(depth);
        static constexpr std::pair<std::string_view, op> ops[] = {{"==", op::equal},      {"!=", op::not_equal},
                                                                  {"<=", op::less_equal}, {">=", op::greater_equal},
                                                                  {"<", op::less},        {">", op::greater}};
        for (const auto& [symbol, o] : ops) {
            if (is_symbol(symbol)) {
                next();
                return binary(o, left, bit_or(depth));
            }
        }
        return left;
    }
    // Of the bit operators "|" binds loosest, then "^", then "&": a | b ^ c & d is a | (b ^ (c &
    // d)).
    int bit_or(int depth) {
        int left = bit_xor(depth);
        while (is_symbol("|")) {
            next();
            left = binary(op::bit_or, left, bit_xor(depth));
        }
        return left;
    }
    int bit_xor(int depth) {
        int left = bit_and(depth);
        while (is_symbol("^")) {
            next();
            left = binary(op::bit_xor, left, bit_and(depth));
        }
        return left;
    }
    int bit_and(int depth) {
        int left = shift(depth);
        while (is_symbol("&")) {
            next();
            left = binary(op::bit_and, left, shift(depth));
        }
        return left;
    }
    // Sums are parsed below shifts, so "a << b + 1" shifts by b + 1.
    int shift(int depth) {
        int left = sum(depth);
        while (is_symbol("<<") || is_symbol(">>")) {
            // The operator is noted before next() replaces the token it is read from; sum and
            // product do the same.
            const op o = is_symbol("<<") ? op::shift_left : op::shift_right;
            next();
            left = binary(o, left, sum(depth));
        }
        return left;
    }
    // The left fold matters for subtraction: 10 - 3 - 2 is (10 - 3) - 2 = 5, not 9.
    int sum(int depth) {
        int left = product(depth);
        while (is_symbol("+") || is_symbol("-")) {
            const op o = is_symbol("+") ? op::add : op::subtract;
            next();
            left = binary(o, left, product(depth));
        }
        return left;
    }
    int product(int depth) {
        int left = unary(depth);
        while (is_symbol("*") || is_symbol("/") || is_symbol("%")) {
            const op o = is_symbol("*") ? op::multiply : is_symbol("/") ? op::divide : op::modulo;
            next();
            left = binary(o, left, unary(depth));
        }
        return left;
    }
    // A sign applies to the whole postfix chain after it, so "-a.b" negates a.b. A plus makes no
    // node and returns its operand. A minus before a number is not folded: -5 is a negate node
    // over the constant 5, the form declare_enum looks for.
    int unary(int depth) {
        deeper(depth);
        if (is_symbol("-") || is_symbol("~") || is_symbol("+")) {
            const bool plus = is_symbol("+");
            const op o = is_symbol("-") ? op::negate : op::invert;
            next();
            const int operand = unary(depth + 1);
            return plus ? operand : binary(o, operand, none);
        }
        return postfix(depth);
    }

    // Applies subscripts, casts and member names from left to right, each wrapping the node made
    // so far: in "a.b[0].c" the c is asked of the element, not of a.b.
    int postfix(int depth) {
        int base = atom(depth);
        while (true) {
            if (is_symbol("[")) {
                next();
                const int index = ternary(depth + 1);
                expect("]");
                base = binary(op::subscript, base, index);
            } else if (is_symbol(".")) {
                next();
                if (current_.is != token_kind::name) fail("a name expected after \".\"");
                const std::string name = current_.text;
                next();
                // The type in a cast is checked to be a name, then passed over: it is neither
                // resolved nor stored, and the node holds just the value being cast. Without a "<"
                // after it, "as" is an ordinary field name.
                if (name == "as" && is_symbol("<")) {
                    next();
                    if (current_.is != token_kind::name) fail("a type expected in .as<>");
                    next();
                    expect(">");
                    base = binary(op::cast, base, none);
                    continue;
                }
                base = member(base, name, depth);
            } else {
                return base;
            }
        }
    }

    // Makes the node for what follows a dot. A name in the table is marked with its method, with
    // or without brackets after it; any other name becomes method::field, with its text kept in
    // the node because the object's type is not known here.
    int member(int base, const std::string& name, int depth) {
        static constexpr std::pair<std::string_view, method> methods[] = {
            {"size", method::size},       {"length", method::length},
            {"to_i", method::to_i},       {"to_s", method::to_s},
            {"first", method::first},     {"last", method::last},
            {"min", method::min},         {"max", method::max},
            {"reverse", method::reverse}, {"substring", method::substring},
            {"eof", method::eof},         {"pos", method::pos},
            {"_parent", method::parent},  {"_root", method::root},
            {"_io", method::io}};
        node made;
        made.is = op::method;
        made.a = base;
        made.name = name;
        for (const auto& [word, m] : methods)
            if (word == name) made.call = m;
        // The lexer also takes upper-case letters and "::" into a name; for a field they are
        // refused here.
        if (made.call == method::field && !valid_identifier(name)) fail("\"" + name + "\" is not a field name");
        if (is_symbol("(")) {
            next();
            while (!is_symbol(")")) {
                // Each argument is a full expression. The loop looks for ")" again after a comma,
                // so "()" and a trailing comma are both accepted.
                made.args.push_back(ternary(depth + 1));
                if (!is_symbol(",")) break;
                next();
            }
            expect(")");
            if (made.call == method::field) fail("\"" + name + "\" is not a method this reader knows");
            // With brackets, substring takes exactly two arguments, to_i and to_s take none or
            // one, and the other methods take none.
            const std::size_t allowed = made.call == method::substring                             ? 2
                                        : (made.call == method::to_i || made.call == method::to_s) ? 1
                                                                                                   : 0;
            if (made.args.size() > allowed || (made.call == method::substring && made.args.size() != 2))
                fail("." + name + " takes " + std::to_string(allowed) + " arguments");
        }
        return add(std::move(made));
    }

    // Reads the smallest piece of an expression: a literal, a bracketed expression, a list or a
    // name. Names without a dot before them are resolved here, at load: enum members to integers
    // and fields to slots of the type being compiled.
    int atom(int depth) {
        node made;
        switch (current_.is) {
        // fail does not return, so this case does not run into the next one; the same goes for the
        // end of the symbol case.
        case token_kind::end: fail("a value expected");
        case token_kind::integer:
            made.constant.is = kind::integer;
            made.constant.i = current_.integer;
            made.constant.unsigned64 = current_.unsigned64;
            next();
            return add(std::move(made));
        case token_kind::floating:
            made.constant.is = kind::floating;
            made.constant.f = current_.floating;
            next();
            return add(std::move(made));
        case token_kind::text:
            // The characters go into the node's own bytes and the constant gets just its kind and
            // encoding, as a value can only point at text and not own it.
            made.constant.is = kind::text;
            made.constant.utf8 = true;
            made.bytes.assign(current_.text.begin(), current_.text.end());
            next();
            return add(std::move(made));
        case token_kind::symbol:
            if (is_symbol("(")) {
                // Brackets leave no node of their own: they only start the parse again at the
                // loosest level.
                next();
                const int inner = ternary(depth + 1);
                expect(")");
                return inner;
            }
            if (is_symbol("[")) return list(depth);
            fail("unexpected \"" + current_.text + "\"");
        case token_kind::name: break;
        }
        // Copied before next(), which overwrites current_.
        const std::string name = current_.text;
        next();
        if (name.find("::") != std::string::npos) return enum_constant(name);
        if (name == "true" || name == "false") {
            made.constant.is = kind::boolean;
            made.constant.i = name == "true" ? 1 : 0;
            return add(std::move(made));
        }
        if (name == "_parent") {
            made.is = op::parent;
        } else if (name == "_root") {
            made.is = op::root;
        } else if (name == "_io") {
            made.is = op::io;
        } else if (name == "_index") {
            // _index is accepted only where the caller said that an element number exists;
            // elsewhere it is refused at load.
            if (!index_) fail("_index outside a repeated field's size, type or repeat-until");
            made.is = op::index;
        } else if (name == "_") {
            made.is = op::element;
        } else if (name == "sizeof" || name == "bitsizeof") {
            fail(name + " is not built");
        } else {
            // The lookup covers the type's own fields and instances and not those of the types
            // around it, which need _parent or _root. It relies on slots being complete, which is
            // why fields are compiled after all types are declared.
            const auto& slots = c_.types[static_cast<std::size_t>(type_)].slots;
            const auto found = slots.find(name);
            if (found == slots.end()) {
                fail("\"" + name + "\" is no field or instance of type " +
                     c_.types[static_cast<std::size_t>(type_)].name);
            }
            made.is = op::slot;
            made.slot = found->second;
            made.name = name;
        }
        return add(std::move(made));
    }

    int list(int depth) {
        next();
        node made;
        while (!is_symbol("]")) {
            made.args.push_back(ternary(depth + 1));
            if (!is_symbol(",")) break;
            next();
        }
        expect("]");
        // A list of byte constants is a byte array, as Kaitai types it.
        bool all_bytes = true;
        // [1, 2, 255] becomes a byte array, while [1, 2, 300] and [-1] stay lists, the latter
        // because its element is a negate node. An empty list passes the test and becomes an empty
        // byte array. The kind is tested before i is read, since i shares its storage with the
        // other payloads.
        for (const int element : made.args) {
            const auto& e = c_.nodes[static_cast<std::size_t>(element)];
            all_bytes = all_bytes && e.is == op::constant && e.constant.is == kind::integer && e.constant.i >= 0 &&
                        e.constant.i <= 255;
        }
        if (all_bytes) {
            made.is = op::bytes_literal;
            for (const int element : made.args)
                made.bytes.push_back(static_cast<std::uint8_t>(c_.nodes[static_cast<std::size_t>(element)].constant.i));
            // Only the references go; the element nodes stay in compiled::nodes, because removing
            // any would shift the indexes of others.
            made.args.clear();
        } else {
            made.is = op::list_literal;
        }
        return add(std::move(made));
    }

    // Defined further down, after find_enum, which it needs.
    int enum_constant(const std::string& path);

    compiled& c_;
    int type_;
    std::size_t line_;
    // A view of the caller's string, also quoted in each error message.
    std::string_view text_;
    bool index_ = false;
    // The first character not yet read, just behind current_.
    std::size_t at_ = 0;
    token current_;
};

// "a::b" gives {"a", "b"} and "a" gives {"a"}. There is at least one part even for an empty path,
// so the callers may take the first or last without a check.
std::vector<std::string> split_path(const std::string& path) {
    std::vector<std::string> parts;
    std::size_t from = 0;
    while (true) {
        const auto to = path.find("::", from);
        parts.push_back(path.substr(from, to == std::string::npos ? std::string::npos : to - from));
        if (to == std::string::npos) return parts;
        from = to + 2;
    }
}

// A type name as Kaitai resolves it: the type's own types, then those of the types
// around it, then the imported descriptions' top types.
int find_type(const compiled& c, int scope, const std::string& path) {
    const auto parts = split_path(path);
    int found = none;
    // Only the first part of the path is looked for outwards, and the nearest type that declares
    // it wins, so an inner type hides an outer one of the same name.
    for (int at = scope; at != none && found == none; at = c.types[static_cast<std::size_t>(at)].scope) {
        const auto& types = c.types[static_cast<std::size_t>(at)].types;
        if (const auto hit = types.find(parts[0]); hit != types.end()) found = hit->second;
    }
    // The top type stands in no type's map of nested types, so it is matched by its own name,
    // after the walk outwards has failed.
    if (found == none && !c.types.empty() && c.types[0].name == parts[0]) found = 0;
    for (const int imported : c.import_roots)
        if (found == none && c.types[static_cast<std::size_t>(imported)].name == parts[0]) found = imported;
    // The remaining parts only go down from there. When one is missing the whole path fails; an
    // outer type with the same first name is not tried instead.
    for (std::size_t i = 1; i < parts.size() && found != none; ++i) {
        const auto& types = c.types[static_cast<std::size_t>(found)].types;
        const auto hit = types.find(parts[i]);
        found = hit == types.end() ? none : hit->second;
    }
    return found;
}

// Returns an index into compiled::enums or none. In "a::b::e" the last part is the enum and the
// rest a type path: that one type is searched and nothing around it. A bare "e" is looked for in
// the scope and then in each type around it.
int find_enum(const compiled& c, int scope, const std::string& path) {
    auto parts = split_path(path);
    const std::string last = parts.back();
    parts.pop_back();
    int holder = scope;
    if (!parts.empty()) {
        std::string type_path = parts[0];
        // Put together again because find_type takes the path as one string.
        for (std::size_t i = 1; i < parts.size(); ++i) type_path += "::" + parts[i];
        holder = find_type(c, scope, type_path);
        if (holder == none) return none;
        const auto& enums = c.types[static_cast<std::size_t>(holder)].enums;
        const auto hit = enums.find(last);
        return hit == enums.end() ? none : hit->second;
    }
    for (int at = holder; at != none; at = c.types[static_cast<std::size_t>(at)].scope) {
        const auto& enums = c.types[static_cast<std::size_t>(at)].enums;
        if (const auto hit = enums.find(last); hit != enums.end()) return hit->second;
    }
    return none;
}

// Splits at the last "::": "t::animal::cat" asks enum t::animal for cat. The result is a plain
// integer constant, so reading a frame involves no enum lookup. The path must contain "::", which
// atom has made sure of.
int expression_parser::enum_constant(const std::string& path) {
    const auto cut = path.rfind("::");
    const std::string enum_path = path.substr(0, cut);
    const std::string member_name = path.substr(cut + 2);
    const int found = find_enum(c_, type_, enum_path);
    if (found == none) fail("no enum \"" + enum_path + "\"");
    const auto& members = c_.enums[static_cast<std::size_t>(found)].by_name;
    const auto hit = members.find(member_name);
    if (hit == members.end()) fail("enum " + enum_path + " has no \"" + member_name + "\"");
    node made;
    made.constant.is = kind::integer;
    made.constant.i = hit->second;
    return add(std::move(made));
}

// ---- The description's keys

struct pending_attribute {
    // A YAML::Node is a handle that shares the parsed tree, so the fields of an import stay
    // readable after the function that parsed it has returned. The type is held as an index
    // because the vector of types still grows while these are collected.
    YAML::Node yaml;
    int type;
    bool instance;
    // Its place within seq or within instances, not its slot.
    std::size_t index;
};

// Works in two passes. top declares the types, enums and field names of the description and of its
// imports, and queues each field; compile_all then compiles the queue. Types can so be used before
// the place where they are declared, and can contain each other. One object serves the description
// and all its imports, so the limits and the set of imported names cover them together.
class compiler {
public:
    compiler(compiled& into, const import_reader& imports, std::string_view source)
        : c_(into), imports_(imports), source_(source) {}

    // Called with depth 0 for the description itself and again by read_imports for each import,
    // one deeper. It must run before compile_all.
    void top(const YAML::Node& root, std::size_t depth) {
        if (!root.IsMap()) refuse(line_of(root), "not a Kaitai Struct description: its top is not a map of keys");
        const auto meta = root["meta"];
        if (!meta || !meta.IsMap() || !meta["id"])
            refuse(line_of(root), "not a Kaitai Struct description: it has no meta with an id");
        const std::string id = scalar(meta["id"], "meta/id");
        if (!valid_identifier(id))
            refuse(line_of(meta["id"]), "meta/id \"" + id + "\" is not a name of lower-case letters, digits and _");
        const int root_type = declare(root, id, none, true, depth);
        if (depth > 0) c_.import_roots.push_back(root_type);
        // Declared after the description's own top, which stays type 0; every name is
        // resolved once all are declared.
        if (const auto imports = meta["imports"]) read_imports(imports, depth);
        // Only the description's own root is kept, so :field lines in the doc of an import are not
        // read.
        if (depth == 0) root_ = root;
    }

    // After every type is declared; the :field lines last, so that a feature not
    // built is the refusal a description gets before any line of its doc.
    void compile_all() {
        for (auto& pending : pending_) compile_attribute(pending);
        fields(root_);
    }

private:
    void read_imports(const YAML::Node& imports, std::size_t depth) {
        if (!imports.IsSequence()) refuse(line_of(imports), "meta/imports must be a list of names");
        for (const auto& entry : imports) {
            const std::string name = scalar(entry, "an import");
            if (depth >= 8) refuse(line_of(entry), "imports nested more than 8 deep at \"" + name + "\"");
            // The name is noted before its text is read, so an import reached twice is read once,
            // and two imports that name each other come to an end. Names are compared as written.
            if (!imported_.insert(name).second) continue;
            std::optional<std::string> text;
            // An empty import_reader, the default of load, must not be called: std::function would
            // throw. It counts as finding nothing.
            if (imports_) text = imports_(name);
            if (!text) refuse(line_of(entry), "the import \"" + name + "\" cannot be found");
            YAML::Node parsed;
            try {
                parsed = YAML::Load(*text);
            } catch (const YAML::Exception& fault) {
                refuse(line_of(entry), "the import \"" + name + "\" is not YAML: " + fault.msg);
            }
            try {
                // A refusal from inside has a line of the import's text. It is moved into the
                // message, and the line of the entry in the importing text is reported; with
                // nested imports each level adds its own.
                top(parsed, depth + 1);
            } catch (refusal& inner) {
                refuse(line_of(entry),
                       "the import \"" + name + "\", line " + std::to_string(inner.line) + ": " + inner.what);
            }
        }
    }

    // Asked wherever the keys of a map are checked, so that documentation and keys starting with
    // "-" may stand at any of those levels.
    static bool ignored_key(const std::string& key) { return key.starts_with("-") || key == "doc" || key == "doc-ref"; }

    // Adds one type and, by recursion, the types inside it, and returns its index. Nothing about a
    // field but its id, line and place is looked at yet. Unknown keys are refused before the
    // enums, nested types and fields are declared.
    int declare(const YAML::Node& yaml, const std::string& name, int scope, bool top_level, std::size_t depth) {
        if (depth > deepest_nesting)
            refuse(line_of(yaml), "types nested more than " + std::to_string(deepest_nesting) + " deep");
        if (!yaml.IsMap()) refuse(line_of(yaml), "type " + name + " must be a map of keys");
        // YAML's aliases can repeat a map any number of times in a short text.
        if (c_.types.size() >= most_types) refuse(line_of(yaml), "more than " + std::to_string(most_types) + " types");
        // The type is known by its index from here on: each nested declare may make c_.types grow
        // and so move its elements.
        const int index = static_cast<int>(c_.types.size());
        c_.types.emplace_back();
        {
            // The inner block ends this reference before anything below can add a type and leave
            // it dangling.
            auto& made = c_.types.back();
            made.name = name;
            made.scope = scope;
            made.line = line_of(yaml);
        }
        for (const auto& entry : yaml) {
            const std::string key = entry.first.Scalar();
            if (ignored_key(key)) continue;
            if (key == "meta") {
                // Only meta is handled in this loop. The four keys of the next branch are accepted
                // and then worked through below in a fixed order, whatever their order in the
                // text.
                meta(entry.second, index, top_level);
            } else if (key == "seq" || key == "instances" || key == "types" || key == "enums") {
            } else if (key == "params") {
                refuse(line_of(entry.first), "params (types with parameters) are not built");
            } else {
                refuse(line_of(entry.first), "\"" + key + "\" is not a key of a type");
            }
        }
        // Enums come before seq and instances, so slots is still empty while their keys are
        // parsed, and a field name used as an enum number is refused.
        if (const auto enums = yaml["enums"]) {
            if (!enums.IsMap()) refuse(line_of(enums), "enums must be a map of enums");
            for (const auto& entry : enums) declare_enum(entry.first.Scalar(), entry.second, index);
        }
        if (const auto types = yaml["types"]) {
            if (!types.IsMap()) refuse(line_of(types), "types must be a map of types");
            for (const auto& entry : types) {
                const std::string child = entry.first.Scalar();
                if (!valid_identifier(child)) refuse(line_of(entry.first), "\"" + child + "\" is not a type name");
                const int made = declare(entry.second, child, index, false, depth + 1);
                // The parent is looked up afresh after the recursion, which may have moved it.
                c_.types[static_cast<std::size_t>(index)].types[child] = made;
            }
        }
        // A reference can be held from here on, as nothing further down adds a type.
        auto& made = c_.types[static_cast<std::size_t>(index)];
        if (const auto seq = yaml["seq"]) {
            if (!seq.IsSequence()) refuse(line_of(seq), "seq must be a list of fields");
            // A Node of each, not the iterator's value, which holds more.
            for (auto entry = seq.begin(); entry != seq.end(); ++entry) {  // NOLINT(modernize-loop-convert)
                const YAML::Node field = *entry;
                if (!field.IsMap()) refuse(line_of(field), "a field of seq must be a map of keys");
                attribute a;
                a.line = line_of(field);
                // The id is optional. A field without one cannot be named in an expression, but it
                // still takes its place in seq, so the numbers after it count on.
                if (field["id"]) a.id = scalar(field["id"], "id");
                if (!a.id.empty() && !valid_identifier(a.id)) refuse(a.line, "\"" + a.id + "\" is not a field name");
                // The size of seq before the push is the new field's position and thus its slot.
                // emplace leaves an existing entry alone and reports it, which is how a repeated
                // id is noticed.
                if (!a.id.empty() && !made.slots.emplace(a.id, static_cast<int>(made.seq.size())).second)
                    refuse(a.line, "a second field \"" + a.id + "\"");
                if (pending_.size() >= most_fields)
                    refuse(line_of(field), "more than " + std::to_string(most_fields) + " fields and instances");
                pending_.push_back({field, index, false, made.seq.size()});
                made.seq.push_back(std::move(a));
            }
        }
        if (const auto instances = yaml["instances"]) {
            if (!instances.IsMap()) refuse(line_of(instances), "instances must be a map");
            std::size_t count = 0;
            for (const auto& entry : instances) {
                attribute a;
                a.id = entry.first.Scalar();
                a.line = line_of(entry.first);
                a.instance = true;
                if (!valid_identifier(a.id)) refuse(a.line, "\"" + a.id + "\" is not an instance name");
                if (!entry.second.IsMap()) refuse(a.line, "instance " + a.id + " must be a map of keys");
                made.instances.push_back(std::move(a));
                if (pending_.size() >= most_fields)
                    refuse(line_of(entry.first), "more than " + std::to_string(most_fields) + " fields and instances");
                pending_.push_back({entry.second, index, true, count++});
            }
            // Instances are numbered after the fields, so seq must be complete by now: with three
            // fields and two instances, the instances get slots 3 and 4. An instance with the name
            // of a field is refused like a repeated field.
            for (std::size_t j = 0; j < made.instances.size(); ++j) {
                if (!made.slots.emplace(made.instances[j].id, static_cast<int>(made.seq.size() + j)).second)
                    refuse(made.instances[j].line, "a second field \"" + made.instances[j].id + "\"");
            }
        }
        return index;
    }

    // Stores the defaults of one type. What is not given stays none, which sends the lookups
    // further down to the enclosing type.
    void meta(const YAML::Node& yaml, int type, bool top_level) {
        if (!yaml.IsMap()) refuse(line_of(yaml), "meta must be a map of keys");
        auto& made = c_.types[static_cast<std::size_t>(type)];
        for (const auto& entry : yaml) {
            const std::string key = entry.first.Scalar();
            const auto& v = entry.second;
            if (ignored_key(key) || key == "title" || key == "application" || key == "file-extension" ||
                key == "xref" || key == "license" || key == "ks-version" || key == "ks-debug" || key == "tags") {
                continue;
            }
            // Accepted here without being read: top has its own look at both keys. An import's top
            // counts as a top as well.
            if (key == "id" || key == "imports") {
                if (!top_level) refuse(line_of(entry.first), "meta/" + key + " belongs to the description's top");
            } else if (key == "endian") {
                if (v.IsMap()) refuse(line_of(v), "an endian chosen by switch-on is not built");
                const std::string e = scalar(v, "meta/endian");
                if (e != "le" && e != "be") refuse(line_of(v), "meta/endian must be le or be, not \"" + e + "\"");
                // The two flags run opposite ways: endian is 1 for big, while bits_little is 1 for
                // little.
                made.endian = e == "be" ? 1 : 0;
            } else if (key == "bit-endian") {
                const std::string e = scalar(v, "meta/bit-endian");
                if (e != "le" && e != "be") refuse(line_of(v), "meta/bit-endian must be le or be, not \"" + e + "\"");
                made.bits_little = e == "le" ? 1 : 0;
            } else if (key == "encoding") {
                made.utf8 = encoding(v) ? 1 : 0;
            } else if (key == "ks-opaque-types") {
                refuse(line_of(entry.first), "opaque types (ks-opaque-types) are not built");
            } else {
                refuse(line_of(entry.first), "\"" + key + "\" is not a key of meta");
            }
        }
    }

    // True for UTF-8, false for ASCII; anything else refused.
    static bool encoding(const YAML::Node& v) {
        // Case does not matter for the comparison, but the message quotes the name as it was
        // written.
        const std::string name = lower(scalar(v, "encoding"));
        if (name == "ascii" || name == "us-ascii") return false;
        if (name == "utf-8" || name == "utf8") return true;
        refuse(line_of(v), "the encoding \"" + v.Scalar() + "\" is not built (ASCII and UTF-8 are)");
    }

    // Keeps names to numbers, the direction expressions need. A member name given twice keeps the
    // last of its numbers.
    void declare_enum(const std::string& name, const YAML::Node& yaml, int type) {
        if (!valid_identifier(name)) refuse(line_of(yaml), "\"" + name + "\" is not an enum name");
        if (!yaml.IsMap()) refuse(line_of(yaml), "enum " + name + " must be a map of numbers to names");
        enum_def made;
        made.name = name;
        for (const auto& entry : yaml) {
            const auto key = entry.first.Scalar();
            // Keys go through the expression parser so that 0x10 works as well as 16.
            expression_parser parsed(c_, type, line_of(entry.first), key);
            const int at = parsed.parse_all();
            const auto& n = c_.nodes[static_cast<std::size_t>(at)];
            std::int64_t number = 0;
            if (n.is == op::constant && n.constant.is == kind::integer) {
                number = n.constant.i;
            } else if (n.is == op::negate && c_.nodes[static_cast<std::size_t>(n.a)].is == op::constant) {
                number = -c_.nodes[static_cast<std::size_t>(n.a)].constant.i;
            } else {
                std::string what = "enum " + name;
                what += ": \"";
                what += key;
                what += "\" is not a number";
                refuse(line_of(entry.first), what);
            }
            std::string member;
            // A member is either a plain name or a map with an id, of which only the id is used.
            if (entry.second.IsMap()) {
                if (!entry.second["id"]) refuse(line_of(entry.second), "enum " + name + ": a member without an id");
                member = scalar(entry.second["id"], "id");
            } else {
                member = scalar(entry.second, "an enum member");
            }
            made.by_name[member] = number;
        }
        c_.enums.push_back(std::move(made));
        c_.types[static_cast<std::size_t>(type)].enums[name] = static_cast<int>(c_.enums.size() - 1);
    }

    // The text is copied into a local that outlives the parser, as the parser holds only a view of
    // it. `index` says whether _index may be used in this key.
    int expression(const YAML::Node& v, int type, std::string_view key, bool index = false) {
        const std::string text = scalar(v, key);
        if (text.empty()) refuse(line_of(v), std::string(key) + " is empty");
        expression_parser parsed(c_, type, line_of(v), text, index);
        return parsed.parse_all();
    }

    // Only these two spellings are taken: other forms such as yes or True are refused and not
    // guessed at.
    bool flag(const YAML::Node& v, std::string_view key) {
        const std::string text = scalar(v, key);
        if (text == "true") return true;
        if (text == "false") return false;
        refuse(line_of(v), std::string(key) + " must be true or false");
    }

    // The type's endian, or its enclosing types'.
    int endian_of(int type) const {
        // The nearest type that sets a byte order wins. An import's top type has no scope, so the
        // walk ends there and its types do not take the byte order of the description that imports
        // them.
        for (int at = type; at != none; at = c_.types[static_cast<std::size_t>(at)].scope) {
            if (c_.types[static_cast<std::size_t>(at)].endian != none)
                return c_.types[static_cast<std::size_t>(at)].endian;
        }
        return none;
    }
    bool bits_little_of(int type) const {
        for (int at = type; at != none; at = c_.types[static_cast<std::size_t>(at)].scope) {
            if (c_.types[static_cast<std::size_t>(at)].bits_little != none)
                return c_.types[static_cast<std::size_t>(at)].bits_little == 1;
        }
        // When no type around sets it, bit fields are read big-endian.
        return false;
    }
    // False means ASCII or that no encoding is set at all; has_encoding tells the two apart and is
    // asked first.
    bool utf8_of(int type) const {
        for (int at = type; at != none; at = c_.types[static_cast<std::size_t>(at)].scope) {
            if (c_.types[static_cast<std::size_t>(at)].utf8 != none)
                return c_.types[static_cast<std::size_t>(at)].utf8 == 1;
        }
        return false;
    }
    bool has_encoding(int type) const {
        for (int at = type; at != none; at = c_.types[static_cast<std::size_t>(at)].scope)
            if (c_.types[static_cast<std::size_t>(at)].utf8 != none) return true;
        return false;
    }

    // Resolves a type as written in a field or a case: the text types first, then the sized
    // numbers, then the types of the description. A number without its own suffix takes the byte
    // or bit order in force at `type`.
    type_ref type_name(const std::string& name, int type, std::size_t line) {
        type_ref t;
        if (name.find('(') != std::string::npos)
            refuse(line, "the type \"" + name + "\" has arguments: params are not built");
        // Stops once the number has reached 1000, so a long row of digits cannot overflow it. For
        // "b99999" it stops at 9999, the last 9 becomes the suffix, and the name is then looked up
        // as a declared type.
        const auto digits_from = [&](std::size_t at, std::size_t& end) {
            std::size_t number = 0;
            end = at;
            while (end < name.size() && name[end] >= '0' && name[end] <= '9' && number < 1000)
                number = number * 10 + static_cast<std::size_t>(name[end++] - '0');
            return number;
        };
        if (name == "str" || name == "strz") {
            t.is = primitive::text;
            t.zero_terminated = name == "strz";
            return t;
        }
        const char first = name.empty() ? ' ' : name[0];
        if ((first == 'u' || first == 's' || first == 'f' || first == 'b') && name.size() >= 2 && name[1] >= '0' &&
            name[1] <= '9') {
            std::size_t end = 0;
            const std::size_t width = digits_from(1, end);
            const std::string suffix = name.substr(end);
            // Only a bare number or an le or be suffix makes a built-in type. A name such as
            // "s2_frame" begins alike but has another suffix, and goes on to the declared types.
            if (suffix.empty() || suffix == "le" || suffix == "be") {
                if (first == 'b') {
                    if (width < 1 || width > 64)
                        refuse(line, "b" + std::to_string(width) + ": bit-sized integers are b1 to b64");
                    // A single bit is a kind of its own, as it is read as a boolean and not as a
                    // number.
                    t.is = width == 1 ? primitive::flag : primitive::bits;
                    t.width = static_cast<int>(width);
                    t.bits_little = suffix.empty() ? bits_little_of(type) : suffix == "le";
                    return t;
                }
                const bool integer = first != 'f';
                if (integer ? !(width == 1 || width == 2 || width == 4 || width == 8) : !(width == 4 || width == 8))
                    refuse(line, "\"" + name + "\" is not a type: integers are 1, 2, 4 or 8 bytes, floats 4 or 8");
                t.is = first == 'u'   ? primitive::unsigned_int
                       : first == 's' ? primitive::signed_int
                                      : primitive::floating;
                t.width = static_cast<int>(width);
                // One byte has no order, so u1 and s1 compile without any endian being set, while
                // u2 needs one from its suffix or from a type around it.
                if (width > 1) {
                    int e = suffix.empty() ? endian_of(type) : suffix == "be" ? 1 : 0;
                    if (e == none) {
                        refuse(line,
                               "\"" + name + "\" needs a byte order: meta/endian or " + name + "le/" + name + "be");
                    }
                    t.big_endian = e == 1;
                }
                return t;
            }
        }
        const int user = find_type(c_, type, name);
        if (user == none) refuse(line, "unknown type \"" + name + "\"");
        t.is = primitive::user;
        t.user = user;
        return t;
    }

    // Turns the YAML of one field or instance into its attribute. The loop takes the keys in the
    // order they are written; the rules that tie keys together are checked after it, when all are
    // known. Expressions become indexes of nodes, resolved in the type that holds the field.
    void compile_attribute(const pending_attribute& pending) {
        auto& holder = c_.types[static_cast<std::size_t>(pending.type)];
        // Moved out, filled in and put back at the end. Expressions compiled meanwhile find this
        // field through the type's slots and not through the attribute, so the emptied place is
        // not looked at.
        attribute a = std::move(pending.instance ? holder.instances[pending.index] : holder.seq[pending.index]);
        const int type = pending.type;
        const YAML::Node& yaml = pending.yaml;
        bool typed = false;
        // Remembers that an encoding was given, because utf8 being false could mean either ASCII
        // or nothing said.
        std::optional<YAML::Node> encoding_key;
        // Only what is read once an element has _index: Kaitai evaluates if and
        // repeat-expr once for the whole list.
        const bool repeated = yaml.IsMap() && yaml["repeat"].IsDefined();
        // `repeated` was looked up before this loop because size or type may be written above the
        // repeat key, and their expressions need to know whether _index is allowed.
        for (const auto& entry : yaml) {
            const std::string key = entry.first.Scalar();
            const auto& v = entry.second;
            const std::size_t line = line_of(entry.first);
            if (ignored_key(key) || key == "id") continue;
            if (key == "type") {
                typed = true;
                if (v.IsMap()) {
                    for (const auto& part : v) {
                        const auto part_key = part.first.Scalar();
                        if (part_key != "switch-on" && part_key != "cases" && !ignored_key(part_key))
                            refuse(line_of(part.first), "\"" + part_key + "\" is not a key of a switch");
                    }
                    if (!v["switch-on"] || !v["cases"] || !v["cases"].IsMap())
                        refuse(line_of(v), "a switched type needs switch-on and a map of cases");
                    a.switch_on = expression(v["switch-on"], type, "switch-on", repeated);
                    for (const auto& each : v["cases"]) {
                        const std::string key_text = each.first.Scalar();
                        const type_ref target = type_name(scalar(each.second, "a case"), type, line_of(each.second));
                        // As a key, "_" is the default case and not the element that it means in
                        // an expression, so it is taken out before parsing.
                        if (key_text == "_") {
                            a.has_default = true;
                            a.default_case = target;
                            continue;
                        }
                        // A key is an expression: a string case is written '"text"'.
                        expression_parser parsed(c_, type, line_of(each.first), key_text, repeated);
                        a.cases.emplace_back(parsed.parse_all(), target);
                    }
                } else {
                    a.type = type_name(scalar(v, "type"), type, line_of(v));
                }
            } else if (key == "size") {
                // Kaitai's compiler takes contents' own length and never reads a size beside it.
                if (!yaml["contents"]) a.size = expression(v, type, key, repeated);
            } else if (key == "size-eos") {
                a.size_eos = flag(v, key);
            } else if (key == "terminator") {
                a.terminator = expression(v, type, key, repeated);
            } else if (key == "include") {
                a.include = flag(v, key);
            } else if (key == "consume") {
                a.consume = flag(v, key);
            } else if (key == "eos-error") {
                a.eos_error = flag(v, key);
            } else if (key == "pad-right") {
                a.pad_right = expression(v, type, key, repeated);
            } else if (key == "encoding") {
                encoding_key = v;
                a.utf8 = encoding(v);
            } else if (key == "enum") {
                a.enum_id = find_enum(c_, type, scalar(v, key));
                if (a.enum_id == none) refuse(line_of(v), "no enum \"" + v.Scalar() + "\"");
            } else if (key == "repeat") {
                const std::string r = scalar(v, key);
                // `once` doubles as the mark of an unknown word, which the next check refuses; a
                // field read once simply has no repeat key.
                a.repeat = r == "eos"     ? repeat_kind::eos
                           : r == "expr"  ? repeat_kind::count
                           : r == "until" ? repeat_kind::until
                                          : repeat_kind::once;
                if (a.repeat == repeat_kind::once)
                    refuse(line_of(v), "repeat must be eos, expr or until, not \"" + r + "\"");
            } else if (key == "repeat-expr" || key == "repeat-until") {
                // The two keys share repeat_arg, and repeat tells which meaning it has. The
                // condition of repeat-until is checked per element, so it may use _index; the
                // count may not.
                a.repeat_arg = expression(v, type, key, key == "repeat-until");
            } else if (key == "if") {
                a.condition = expression(v, type, key);
            } else if (key == "contents") {
                a.has_contents = true;
                contents(v, a.contents);
            } else if (key == "valid") {
                valid(v, type, a);
            } else if (key == "process") {
                process(v, type, a, repeated);
            } else if (pending.instance && key == "value") {
                // value, pos and io are keys of instances; in a field of seq they fall through to
                // the refusal at the end.
                a.value = expression(v, type, key);
            } else if (pending.instance && key == "pos") {
                a.pos = expression(v, type, key);
            } else if (pending.instance && key == "io") {
                a.io = expression(v, type, key);
            } else if (key == "parent") {
                refuse(line, "parent (a field's parent set by hand) is not built");
            } else {
                refuse(line, "\"" + key + "\" is not a key of a field");
            }
        }
        const std::string what =
            (a.instance ? "instance " : "field ") + (a.id.empty() ? std::string("without id") : a.id);
        if (a.value != none) {
            // A value instance is computed from an expression, so keys that say where or how to
            // read bytes contradict it.
            if (typed || a.size != none || a.pos != none || a.has_contents || a.repeat != repeat_kind::once)
                refuse(a.line, what + ": a value instance reads nothing");
        } else {
            if (a.has_contents && typed) refuse(a.line, what + ": contents goes without a type");
            if (a.has_contents) a.type.is = primitive::bytes;
            if (a.repeat == repeat_kind::count || a.repeat == repeat_kind::until) {
                if (a.repeat_arg == none) {
                    refuse(a.line, what + ": repeat " +
                                       (a.repeat == repeat_kind::count ? "expr needs repeat-expr"
                                                                       : "until needs repeat-until"));
                }
            } else if (a.repeat_arg != none) {
                refuse(a.line, what + ": repeat-expr or repeat-until without the matching repeat");
            }
            // A switched field leaves a.type at its default, which is bytes, so switch_on has to
            // be tested before that type means anything. `raw` below does the same.
            const bool str = a.switch_on == none && a.type.is == primitive::text;
            if (str && !encoding_key) {
                // The field's own encoding wins over the one in force around it. With neither, the
                // field is refused instead of being taken for ASCII.
                if (!has_encoding(type)) refuse(a.line, what + ": a str needs an encoding (its own or meta/encoding)");
                a.utf8 = utf8_of(type);
            }
            if (str && a.type.zero_terminated && a.terminator == none) {
                // A default node is already the integer constant 0 but for its kind. It gives strz
                // the same terminator expression that a written "terminator: 0" would, and a
                // terminator that is written takes its place.
                node zero;
                zero.constant.is = kind::integer;
                c_.nodes.push_back(zero);
                a.terminator = static_cast<int>(c_.nodes.size() - 1);
            }
            const bool raw = a.switch_on == none && (a.type.is == primitive::bytes || a.type.is == primitive::text);
            // Bytes and strings have no length of their own, so one of the three keys must end
            // them; contents brings its own length.
            if (raw && !a.has_contents && a.size == none && !a.size_eos && a.terminator == none)
                refuse(a.line, what + ": bytes and str need size, size-eos or terminator");
            // A process works on a stretch of bytes that is cut out first, so the stretch must
            // have a stated size or reach to the end.
            if (a.process != process_kind::plain && a.size == none && !a.size_eos)
                refuse(a.line, what + ": process needs size or size-eos");
            if (!raw && a.terminator != none) refuse(a.line, what + ": terminator goes with bytes or str");
            if (a.switch_on != none && a.size == none && !a.size_eos) {
                // The case is known only when a frame is read, so the length of a bytes or str
                // case must come from the field itself.
                for (const auto& each : a.cases) {
                    if (each.second.is == primitive::bytes || each.second.is == primitive::text)
                        refuse(a.line, what + ": a case of bytes or str needs the field's size");
                }
            }
        }
        // The slots, the pending list and the sizes of the vectors are unchanged, so the attribute
        // goes back to the very place it came from.
        auto& put = c_.types[static_cast<std::size_t>(pending.type)];
        (pending.instance ? put.instances[pending.index] : put.seq[pending.index]) = std::move(a);
    }

    void contents(const YAML::Node& v, std::vector<std::uint8_t>& bytes) {
        const auto add_scalar = [&](const YAML::Node& item) {
            const std::string& text = item.Scalar();
            // In a list a plain 65 or 0x41 is one byte, while the quoted "0x41" is its four
            // characters.
            if (!quoted(item)) {
                std::uint64_t number = 0;
                int base = 10;
                std::string_view digits = text;
                if (digits.size() > 2 && digits[0] == '0' && (digits[1] | 0x20) == 'x') {
                    base = 16;
                    digits.remove_prefix(2);
                }
                const auto [end, fault] = std::from_chars(digits.data(), digits.data() + digits.size(), number, base);
                // The whole text must be digits of the base. A plain word, or one such as 12ab,
                // fails this and is added as characters.
                if (fault == std::errc() && end == digits.data() + digits.size()) {
                    if (number > 255) refuse(line_of(item), "contents: " + text + " is not a byte");
                    bytes.push_back(static_cast<std::uint8_t>(number));
                    return;
                }
            }
            bytes.insert(bytes.end(), text.begin(), text.end());
        };
        // A single value is text even when it looks like a number: contents: 65 gives the two
        // bytes "6" and "5".
        if (v.IsScalar()) {
            const std::string& text = v.Scalar();
            bytes.insert(bytes.end(), text.begin(), text.end());
        } else if (v.IsSequence()) {
            for (const auto& item : v) {
                if (!item.IsScalar()) refuse(line_of(item), "contents: a list of bytes and strings");
                add_scalar(item);
            }
        } else {
            refuse(line_of(v), "contents must be a string or a list of bytes");
        }
    }

    // A plain value is short for eq. In a map the checks may be combined, min with max for
    // instance; those not given stay none.
    void valid(const YAML::Node& v, int type, attribute& a) {
        if (!v.IsMap()) {
            a.valid_eq = expression(v, type, "valid");
            return;
        }
        for (const auto& entry : v) {
            const std::string key = entry.first.Scalar();
            if (key == "eq") {
                a.valid_eq = expression(entry.second, type, "valid/eq");
            } else if (key == "min") {
                a.valid_min = expression(entry.second, type, "valid/min");
            } else if (key == "max") {
                a.valid_max = expression(entry.second, type, "valid/max");
            } else if (key == "expr") {
                a.valid_expr = expression(entry.second, type, "valid/expr");
            } else if (key == "any-of") {
                if (!entry.second.IsSequence()) refuse(line_of(entry.second), "valid/any-of must be a list");
                for (const auto& item : entry.second) a.valid_any_of.push_back(expression(item, type, "valid/any-of"));
            } else if (!ignored_key(key)) {
                refuse(line_of(entry.first), "\"" + key + "\" is not a key of valid");
            }
        }
    }

    void process(const YAML::Node& v, int type, attribute& a, bool index) {
        const std::string text = scalar(v, "process");
        const auto open = text.find('(');
        // Without a bracket `open` is npos, and substr then returns the whole text as the name.
        // The missing argument is refused further down.
        const std::string name = text.substr(0, open);
        if (name.find('.') != std::string::npos) {
            refuse(line_of(v), "process " + name + " is a process of " +
                                   (name.starts_with("satnogsdecoders.") ? std::string("SatNOGS' Python package")
                                                                         : std::string("another program")) +
                                   ": not built (ror, rol and xor are)");
        }
        if (name == "ror") {
            a.process = process_kind::rotate_right;
        } else if (name == "rol") {
            a.process = process_kind::rotate_left;
        } else if (name == "xor") {
            a.process = process_kind::exclusive_or;
        } else {
            refuse(line_of(v), "process " + name + " is not built (ror, rol and xor are)");
        }
        if (open == std::string::npos || text.back() != ')')
            refuse(line_of(v), "process " + name + " needs its argument in ()");
        // For "xor(0x5f)", nine characters with the bracket at 3, this takes 9 - 3 - 2 = 4
        // characters from position 4: 0x5f. Empty brackets leave an empty text, which the parser
        // refuses.
        const std::string argument = text.substr(open + 1, text.size() - open - 2);
        expression_parser parsed(c_, type, line_of(v), argument, index);
        a.process_arg = parsed.parse_all();
    }

    // The steps of :field paths ("a", "a.b", "a.b.c" of a.b.c.d) are read once a frame
    // however many paths go through them: each step gets the memo of its text.
    std::string share_steps(int at) {
        // No node is added during this recursion, so the reference stays good. Only paths parsed
        // against type 0 come here, which is why the same text means the same step.
        auto& n = c_.nodes[static_cast<std::size_t>(at)];
        std::string key;
        if (n.is == op::slot) {
            key = n.name;
        } else if (n.is == op::method && n.call == method::field) {
            key = share_steps(n.a);
            // An empty key says that the part before the dot is not a plain path, so this step
            // cannot be named by its text and gets no memo.
            if (key.empty()) return key;
            key += "." + n.name;
        } else if (n.is == op::subscript && c_.nodes[static_cast<std::size_t>(n.b)].is == op::constant &&
                   c_.nodes[static_cast<std::size_t>(n.b)].constant.is == kind::integer) {
            key = share_steps(n.a);
            if (key.empty()) return key;
            key += "[" + std::to_string(c_.nodes[static_cast<std::size_t>(n.b)].constant.i) + "]";
        } else {
            // The expression as a whole is not shared, but the path at its start can be: in "a.b +
            // 1" both a and a.b still get their memos.
            if (n.a != none) share_steps(n.a);
            return {};
        }
        // The size before the insertion is the next free number, and a known key keeps the number
        // it has. a.b.c followed by a.b.d gives a 0, a.b 1, a.b.c 2 and a.b.d 3, four memos in
        // all.
        const auto [found, fresh] = memos_.emplace(key, static_cast<int>(memos_.size()));
        c_.nodes[static_cast<std::size_t>(at)].memo = found->second;
        c_.memo_count = memos_.size();
        return key;
    }

    // Collects the :field lines of the top doc. A line without a name or a path refuses the
    // description, while a path that does not compile only leaves a note.
    void fields(const YAML::Node& root) {
        const auto doc = root["doc"];
        if (!doc || !doc.IsScalar()) return;
        const std::string& text = doc.Scalar();
        // The doc's lines: a block scalar's (| or >) begin on the line after its mark,
        // a flow scalar's on it.
        const auto mark = doc.Mark();
        const bool block =
            mark.pos >= 0 && static_cast<std::size_t>(mark.pos) < source_.size() &&
            (source_[static_cast<std::size_t>(mark.pos)] == '|' || source_[static_cast<std::size_t>(mark.pos)] == '>');
        const std::size_t first = line_of(doc) - (block ? 0 : 1);
        std::size_t number = 0;
        std::size_t from = 0;
        std::map<std::string, int> seen;
        // Runs with from equal to the size too, so the last line is read even without a line break
        // after it. from then becomes size + 1 and the loop ends.
        while (from <= text.size()) {
            auto to = text.find('\n', from);
            if (to == std::string::npos) to = text.size();
            std::string_view line(text.data() + from, to - from);
            while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
            while (!line.empty() && (line.back() == ' ' || line.back() == '\r' || line.back() == '\t'))
                line.remove_suffix(1);
            const std::size_t at_line = first + number + 1;
            if (line.starts_with(":field ")) {
                line.remove_prefix(7);
                // Split at the first colon: a name cannot hold one, but a path can, as in an
                // enum's "::".
                const auto colon = line.find(':');
                if (colon == std::string_view::npos) refuse(at_line, ":field needs NAME: PATH");
                std::string name(line.substr(0, colon));
                while (!name.empty() && name.back() == ' ') name.pop_back();
                std::string_view path = line.substr(colon + 1);
                while (!path.empty() && path.front() == ' ') path.remove_prefix(1);
                if (name.empty() || path.empty()) refuse(at_line, ":field needs NAME: PATH");
                // A name given again (one path for each kind of frame) is one value.
                const auto [known, fresh] = seen.emplace(name, static_cast<int>(c_.names.size()));
                // Only a new name gets an entry, so compiled::names keeps the order of first
                // appearance; each further line with that name refers to the same entry.
                if (fresh) {
                    field_name named{name, "\""};
                    // Only the name is escaped: the quotes around it, the colon and the space are
                    // added by hand, so a name temp gives "temp": with a space after it.
                    append_json_text(named.json_key, name, true);
                    named.json_key += "\": ";
                    c_.names.push_back(std::move(named));
                }
                // A path that cannot be an expression is that line's value never
                // present, as it is for satnogs-decoders: the rest of the list still
                // reads. The operator is told.
                field_line made{known->second, none};
                // Nodes added before a refusal stay in the list unused, and the path stays none.
                try {
                    expression_parser parsed(c_, 0, at_line, path);
                    made.path = parsed.parse_all();
                    share_steps(made.path);
                } catch (const refusal& refused) {
                    notes_.push_back("line " + std::to_string(at_line) + ": :field " + name +
                                     " is never read: " + refused.what);
                }
                // Added even when its path was refused.
                c_.fields.push_back(made);
            }
            ++number;
            from = to + 1;
        }
    }

    compiled& c_;
    // A reference to the caller's function, which must live as long as this object.
    const import_reader& imports_;
    // Filled while declaring, imports included, and worked off by compile_all.
    std::vector<pending_attribute> pending_;
    std::set<std::string> imported_;
    std::map<std::string, int> memos_;
    // The description's own text, kept to see which character its doc begins with.
    std::string_view source_;

public:
    // Open to the loader, which moves the notes out once the compilation has succeeded.
    std::vector<std::string> notes_;

private:
    YAML::Node root_;
};

// yaml-cpp parses by recursion: flow brackets and indentation are counted first, so
// that a text nested past any description's depth is refused before it is parsed.
std::optional<refusal> too_deep(std::string_view text) {
    std::size_t line = 1;
    std::size_t flow = 0;
    std::size_t column = 0;
    bool line_start = true;
    for (std::size_t at = 0; at < text.size(); ++at) {
        const char c = text[at];
        if (c == '\n') {
            ++line;
            column = 0;
            line_start = true;
            continue;
        }
        // Dashes count like spaces, because each one in "- - - a" opens another list on the same
        // line. The limit is 48 * 8 = 384 columns.
        if (line_start && (c == ' ' || c == '-')) {
            if (++column > deepest_nesting * 8)
                return refusal{line, "indented more than " + std::to_string(deepest_nesting * 8) + " columns"};
            continue;
        }
        line_start = false;
        // A "#" at the start or after a space begins a comment, and brackets in it must not be
        // counted. The skip stops just before the line break, which the outer loop then sees and
        // counts.
        if (c == '#' && (at == 0 || text[at - 1] == ' ')) {
            while (at + 1 < text.size() && text[at + 1] != '\n') ++at;
        } else if (c == '\'' || c == '"') {
            // A quoted scalar; a doubled ' or an escaped " stays inside.
            for (++at; at < text.size() && text[at] != c; ++at) {
                if (c == '"' && text[at] == '\\') {
                    ++at;
                } else if (text[at] == '\n') {
                    // Line breaks inside a quoted scalar do not reach the count above, so they are
                    // added here to keep the reported line right.
                    ++line;
                }
            }
        } else if (c == '[' || c == '{') {
            if (++flow > deepest_nesting)
                return refusal{line, "lists and maps nested more than " + std::to_string(deepest_nesting) + " deep"};
        } else if ((c == ']' || c == '}') && flow > 0) {
            --flow;
        }
    }
    return std::nullopt;
}

}  // namespace

// A struct and not a free function because ksy names it as a friend, which gives it the private
// constructor. It checks the size, then the nesting, then parses, then compiles, and returns at
// the first failure with `loaded` empty.
struct loader {
    static load_result run(std::string_view text, const import_reader& imports) {
        load_result result;
        if (text.size() > longest_text) {
            // The text repeats the value of longest_text, 1 << 20 bytes, and has to change along
            // with it.
            result.error = "larger than 1 MiB: not a description";
            return result;
        }
        if (auto deep = too_deep(text)) {
            result.line = deep->line;
            result.error = deep->what;
            return result;
        }
        YAML::Node root;
        try {
            root = YAML::Load(std::string(text));
        } catch (const YAML::Exception& fault) {
            // yaml-cpp's line counts from 0 here too, with a negative one for no position.
            result.line = fault.mark.line >= 0 ? static_cast<std::size_t>(fault.mark.line) + 1 : 0;
            result.error = "not YAML: " + fault.msg;
            return result;
        }
        // Built apart from the result: when a refusal is thrown the half-filled object is simply
        // dropped.
        auto made = std::make_unique<compiled>();
        try {
            compiler compiling(*made, imports, text);
            // top has to finish before compile_all, which looks up types, enums and slots that
            // must all be declared by then.
            compiling.top(root, 0);
            compiling.compile_all();
            result.notes = std::move(compiling.notes_);
        } catch (const refusal& refused) {
            result.line = refused.line;
            result.error = refused.what;
            return result;
        } catch (const YAML::Exception& fault) {
            // The tree is valid YAML at this point, but yaml-cpp also throws when a node is used
            // as something it is not; that becomes an error result as well.
            result.line = fault.mark.line >= 0 ? static_cast<std::size_t>(fault.mark.line) + 1 : 0;
            result.error = "not a Kaitai Struct description: " + fault.msg;
            return result;
        }
        // The ksy is made here, where the private constructor can be reached, and moved in:
        // emplace itself could not call that constructor.
        result.loaded.emplace(ksy(std::move(made)));
        return result;
    }
};

load_result load(std::string_view text, const import_reader& imports) { return loader::run(text, imports); }

}  // namespace description
