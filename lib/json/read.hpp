#pragma once
// The JSON reader.
//
// `parse` reads one whole text into a Value. `Reader` is the pull interface
// under it, used by the record readers and by hand-written readers: a cursor
// over the input bytes with the primitive steps (white space, tokens, strings,
// numbers, containers) and the reader's error state.
//
// Errors. A failed step returns false and leaves the error in the reader. A
// syntax error carries its position: 1-based line, and the column counting the
// bytes of that line up to the point of failure (0 before the first byte of
// the line). Errors raised by a value's consumer ("invalid type", "missing
// field", a field check, ...) start without a position; the reader gives them
// the position where the enclosing value ends (`fix_position`), so the final
// text reads e.g. "missing field `_id` at line 1 column 9".
//
// Nesting: every array or object entered takes one level of the reader's
// budget (128 by default, so at most 127 can be open at once); entering one
// more fails with "recursion limit exceeded".
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "lib/codec/codec.hpp"
#include "lib/error/error.hpp"
#include "lib/json/value.hpp"

namespace lib::json {

// Reads exactly one JSON value with only JSON white space around it.
// The error is the reader's text with its position.
Result<Value> parse(std::string_view text);

enum class Code : std::uint8_t {
    EofWhileParsingList,
    EofWhileParsingObject,
    EofWhileParsingString,
    EofWhileParsingValue,
    ExpectedColon,
    ExpectedListCommaOrEnd,
    ExpectedObjectCommaOrEnd,
    ExpectedSomeIdent,
    ExpectedSomeValue,
    ExpectedDoubleQuote,
    InvalidEscape,
    InvalidNumber,
    NumberOutOfRange,
    InvalidUnicodeCodePoint,
    ControlCharacterWhileParsingString,
    KeyMustBeAString,
    LoneLeadingSurrogateInHexEscape,
    TrailingComma,
    TrailingCharacters,
    UnexpectedEndOfHexEscape,
    RecursionLimitExceeded,
};
std::string_view message(Code code) noexcept;

// A number as read: an integer that fits u64 (not negative) or i64 (negative),
// else a float.
struct Number {
    enum class Kind : std::uint8_t { Unsigned, Signed, Float } kind = Kind::Unsigned;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;
    codec::Unexpected unexpected() const;
    Value value() const;
};

class Reader {
public:
    static constexpr std::uint32_t kDefaultDepth = 128;

    explicit Reader(std::string_view input, std::uint32_t depth_budget = kDefaultDepth) noexcept
        : p_(input.data()), n_(input.size()), depth_(depth_budget) {}
    ~Reader();
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    // ---- cursor
    std::size_t index() const noexcept { return i_; }
    std::string_view input() const noexcept { return {p_, n_}; }
    // The next byte, or -1 at the end of the input.
    int peek() const noexcept { return i_ < n_ ? static_cast<unsigned char>(p_[i_]) : -1; }
    void eat() noexcept { ++i_; }
    // Skips JSON white space (space, tab, line feed, carriage return) and
    // returns the next byte, or -1 at the end.
    int skip_ws() noexcept {
        while (i_ < n_) {
            char c = p_[i_];
            if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
            ++i_;
        }
        return -1;
    }

    // ---- errors; each returns false so that `return r.fail(...)` reads well
    // At the current index (after the bytes consumed so far).
    bool fail(Code code);
    // One byte further: the byte looked at is counted.
    bool fail_peek(Code code);
    // An error without position (an invalid type, a field check, ...).
    bool fail_custom(std::string message);
    // Gives a pending error without position the current position.
    void fix_position();
    // An error about the value just read (such as an unknown name), placed
    // right after it: fail_custom then fix_position.
    bool fail_here(std::string message) {
        fail_custom(std::move(message));
        fix_position();
        return false;
    }
    bool failed() const noexcept { return failed_; }
    const codec::Error& error() const noexcept { return err_; }
    codec::Error take_error() noexcept { failed_ = false; return std::move(err_); }
    // Runs `step` (which may fail or succeed) while keeping an earlier error:
    // used for the clean-up after a failed container body.
    template <class F>
    void keep_error_while(F&& step) {
        codec::Error saved = std::move(err_);
        step();
        err_ = std::move(saved);
        failed_ = true;
    }

    // ---- nesting
    // Takes one level before entering `[` or `{` (not yet eaten); fails with
    // "recursion limit exceeded" counting that byte.
    bool enter() {
        if (--depth_ == 0) return fail_peek(Code::RecursionLimitExceeded);
        return true;
    }
    void leave() noexcept { ++depth_; }
    std::uint32_t depth_left() const noexcept { return depth_; }

    // ---- tokens
    // After the first letter of null/true/false was eaten: the rest must follow.
    bool parse_ident(std::string_view rest);
    // At '-' or a digit: reads the number.
    bool parse_number(Number& out);
    // After the opening quote was eaten: reads the string, validating escapes
    // and UTF-8. `out` points into the input or into the reader's scratch
    // buffer (valid until the next string is read).
    bool parse_str(std::string_view& out);
    // Reads and drops one value of any kind.
    bool ignore_value();
    // Builds the invalid-type error for the value ahead (reading a scalar to
    // name it) with the given expectation; positioned after that scalar, or
    // before the `[`/`{`. Always returns false.
    bool peek_invalid_type(std::string_view expected);

    // ---- containers (after `[` / `{` was eaten)
    // Whether another element follows; consumes the separating comma.
    bool has_next_element(bool& first, bool& more);
    // Whether another member follows (its key's quote is next); consumes the
    // separating comma.
    bool has_next_key(bool& first, bool& more);
    // The colon after a key.
    bool parse_object_colon();
    // The end of a list / object whose consumer stopped: `]` / `}` must follow.
    bool end_seq();
    bool end_map();

    // ---- whole values; each gives a consumer error its position on failure
    // A string ("a string" names what was expected in the invalid-type error).
    bool read_string(std::string& out, std::string_view expected = "a string");
    // A string key or identifier, pointing into input or scratch.
    bool read_str(std::string_view& out, std::string_view expected);
    bool read_bool(bool& out);
    bool read_u64(std::uint64_t& out);
    bool read_i64(std::int64_t& out);
    bool read_u32(std::uint32_t& out);
    bool read_f64(double& out);
    // Any value (expectation "any valid JSON value").
    bool read_value(Value& out);
    // An optional value: true in `is_null` when null was read; otherwise the
    // caller reads the value itself.
    bool read_null(bool& is_null);
    // The end of the whole text: only white space may follow.
    bool end();

    // A list: `[` elements `]`, else the invalid-type error naming
    // `expected`. `body(SeqAccess&)` reads the elements (SeqAccess::next, then
    // the element through the reader).
    template <class Body>
    bool read_seq(std::string_view expected, Body&& body);
    // A map: `{` members `}`, else the invalid-type error naming `expected`.
    // `body(MapAccess&)` reads the members (next_key, colon, the value).
    template <class Body>
    bool read_map(std::string_view expected, Body&& body);
    // A record: an object (`on_map`) or an array (`on_seq`).
    template <class OnMap, class OnSeq>
    bool read_struct(std::string_view expected, OnMap&& on_map, OnSeq&& on_seq);

private:
    friend class Parser;
    void position_of(std::size_t index, std::uint64_t& line, std::uint64_t& column) const noexcept;
    bool fail_at(Code code, std::size_t index);
    bool parse_escape();
    bool parse_unicode_escape();
    bool decode_hex_escape(std::uint16_t& out);
    bool ignore_str();
    bool ignore_integer();
    bool finish_container(bool ok, bool seq);
    // Reads any value; on failure the reader holds the error.
    Value parse_any();

    const char* p_;
    std::size_t n_;
    std::size_t i_ = 0;
    std::uint32_t depth_;
    bool failed_ = false;
    codec::Error err_;
    std::string scratch_;
    // Elements and members of the open containers while a value is read.
    std::vector<Value> values_;
    std::vector<Member> members_;
};

// Element access inside read_seq's body.
class SeqAccess {
public:
    explicit SeqAccess(Reader& r) noexcept : r_(r) {}
    // Whether another element follows (then read it with the reader).
    bool next(bool& more) { return r_.has_next_element(first_, more); }
    Reader& reader() noexcept { return r_; }

private:
    Reader& r_;
    bool first_ = true;
};

// Member access inside read_map's body.
class MapAccess {
public:
    explicit MapAccess(Reader& r) noexcept : r_(r) {}
    // Reads the next key (into `key`, valid until the next string is read) or
    // reports that the object ends.
    bool next_key(std::string_view& key, bool& more) {
        if (!r_.has_next_key(first_, more)) return false;
        if (!more) return true;
        r_.eat();
        return r_.parse_str(key);
    }
    // The colon before a value (call before reading the value).
    bool colon() { return r_.parse_object_colon(); }
    Reader& reader() noexcept { return r_; }

private:
    Reader& r_;
    bool first_ = true;
};

inline bool Reader::finish_container(bool ok, bool seq) {
    if (ok) {
        if (seq ? end_seq() : end_map()) return true;
    } else {
        keep_error_while([&] { seq ? end_seq() : end_map(); });
    }
    fix_position();
    return false;
}

template <class Body>
bool Reader::read_seq(std::string_view expected, Body&& body) {
    int c = skip_ws();
    if (c == '[') {
        if (!enter()) return false;
        eat();
        SeqAccess seq(*this);
        bool ok = body(seq);
        leave();
        return finish_container(ok, true);
    }
    if (c < 0) return fail_peek(Code::EofWhileParsingValue);
    peek_invalid_type(expected);
    return false;
}

template <class Body>
bool Reader::read_map(std::string_view expected, Body&& body) {
    int c = skip_ws();
    if (c == '{') {
        if (!enter()) return false;
        eat();
        MapAccess map(*this);
        bool ok = body(map);
        leave();
        return finish_container(ok, false);
    }
    if (c < 0) return fail_peek(Code::EofWhileParsingValue);
    peek_invalid_type(expected);
    return false;
}

template <class OnMap, class OnSeq>
bool Reader::read_struct(std::string_view expected, OnMap&& on_map, OnSeq&& on_seq) {
    int c = skip_ws();
    if (c == '{') {
        if (!enter()) return false;
        eat();
        MapAccess map(*this);
        bool ok = on_map(map);
        leave();
        return finish_container(ok, false);
    }
    if (c == '[') {
        if (!enter()) return false;
        eat();
        SeqAccess seq(*this);
        bool ok = on_seq(seq);
        leave();
        return finish_container(ok, true);
    }
    if (c < 0) return fail_peek(Code::EofWhileParsingValue);
    peek_invalid_type(expected);
    return false;
}

}  // namespace lib::json
