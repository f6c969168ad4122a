/*
 * Turns JSON text into values in a single forward pass over a byte buffer, with i_ as the shared
 * cursor. Token routines take over once the caller has consumed the opening byte; the typed
 * readers and parse_any skip whitespace, look at the next byte and dispatch to them. Failures are
 * not thrown here: they set failed_ and err_ and travel back as false, or as a placeholder Value
 * that counts for nothing once failed_ is set. Containers are walked as a has_next call, then the
 * element or key, until no more is reported, and then the matching end call. Array elements and
 * object members gather on two stacks shared by all nesting levels.
 */
#include "lib/json/read.hpp"

#include "lib/text/utf8.hpp"

#include <charconv>
#include <cstring>
#include <limits>
#include <system_error>

namespace lib::json {

// These texts become err_.message as they stand, so rewording one changes what callers see. With
// no default case, a compiler can warn when an enumerator is added without its text; the empty
// result covers a value outside the list.
std::string_view message(Code code) noexcept {
    switch (code) {
        case Code::EofWhileParsingList: return "EOF while parsing a list";
        case Code::EofWhileParsingObject: return "EOF while parsing an object";
        case Code::EofWhileParsingString: return "EOF while parsing a string";
        case Code::EofWhileParsingValue: return "EOF while parsing a value";
        case Code::ExpectedColon: return "expected `:`";
        case Code::ExpectedListCommaOrEnd: return "expected `,` or `]`";
        case Code::ExpectedObjectCommaOrEnd: return "expected `,` or `}`";
        case Code::ExpectedSomeIdent: return "expected ident";
        case Code::ExpectedSomeValue: return "expected value";
        case Code::ExpectedDoubleQuote: return "expected `\"`";
        case Code::InvalidEscape: return "invalid escape";
        case Code::InvalidNumber: return "invalid number";
        case Code::NumberOutOfRange: return "number out of range";
        case Code::InvalidUnicodeCodePoint: return "invalid unicode code point";
        case Code::ControlCharacterWhileParsingString:
            return "control character (\\u0000-\\u001F) found while parsing a string";
        case Code::KeyMustBeAString: return "key must be a string";
        case Code::LoneLeadingSurrogateInHexEscape: return "lone leading surrogate in hex escape";
        case Code::TrailingComma: return "trailing comma";
        case Code::TrailingCharacters: return "trailing characters";
        case Code::UnexpectedEndOfHexEscape: return "unexpected end of hex escape";
        case Code::RecursionLimitExceeded: return "recursion limit exceeded";
    }
    return "";
}

// Reads just the field that kind selects, since parse_number fills that one and leaves the others
// alone. Float leaves the switch and is handled by the last line, so each path returns.
codec::Unexpected Number::unexpected() const {
    switch (kind) {
        case Kind::Unsigned: return codec::Unexpected::unsigned_int(u);
        case Kind::Signed: return codec::Unexpected::signed_int(i);
        case Kind::Float: break;
    }
    return codec::Unexpected::floating(f);
}

Value Number::value() const {
    switch (kind) {
        case Kind::Unsigned: return Value(u);
        case Kind::Signed: return Value(i);
        case Kind::Float: break;
    }
    return Value(f);
}

// ------------------------------------------------------------------ stacks

namespace {

// The element and member stacks of the last reader on this thread, kept for
// the next one (small documents then allocate nothing for them).
thread_local std::vector<Value> t_values;
// A reader takes these by swap when it meets its first container, which leaves capacity 0 here. A
// second reader alive on the same thread then finds nothing to take and grows its own.
thread_local std::vector<Member> t_members;

}  // namespace

// Hands the stacks back to the thread. Capacity above 4096 entries is dropped so that one huge
// document does not pin memory, and a smaller stack never replaces a larger one already kept.
Reader::~Reader() {
    if (values_.capacity() != 0 && values_.capacity() <= 4096 && t_values.capacity() < values_.capacity()) {
        // Cleared before the swap so that leftovers of a failed parse are destroyed now and the
        // next reader starts on an empty stack.
        values_.clear();
        t_values.swap(values_);
    }
    if (members_.capacity() != 0 && members_.capacity() <= 4096 && t_members.capacity() < members_.capacity()) {
        members_.clear();
        t_members.swap(members_);
    }
}

// ------------------------------------------------------------------ errors

void Reader::position_of(std::size_t index, std::uint64_t& line, std::uint64_t& column) const noexcept {
    std::size_t start_of_line = 0;
    std::uint64_t lines = 0;
    for (std::size_t k = 0; k < index; ++k) {
        if (p_[k] == '\n') {
            ++lines;
            start_of_line = k + 1;
        }
    }
    line = 1 + lines;
    column = index - start_of_line;
}

// Returns false so that callers can record an error and leave in one statement. A later call
// overwrites the earlier error, so callers must stop at the first false.
bool Reader::fail_at(Code code, std::size_t index) {
    failed_ = true;
    err_.message.assign(message(code));
    position_of(index, err_.line, err_.column);
    return false;
}

// For a byte already consumed: i_ is one past it, which gives its 1-based column.
bool Reader::fail(Code code) { return fail_at(code, i_); }

// For a byte looked at but not consumed, hence the extra 1. In "[1 2]" the offending 2 is at i_ =
// 3, so index 4 yields column 4. At the end of input the index stays at n_.
bool Reader::fail_peek(Code code) { return fail_at(code, i_ < n_ ? i_ + 1 : n_); }

bool Reader::fail_custom(std::string message) {
    failed_ = true;
    err_.message = std::move(message);
    err_.line = 0;
    err_.column = 0;
    return false;
}

// Fills in the position of a custom error from the cursor, and leaves one that is already known
// untouched. Call it before i_ moves on.
void Reader::fix_position() {
    if (failed_ && err_.line == 0) position_of(i_, err_.line, err_.column);
}

// ------------------------------------------------------------------ tokens

bool Reader::parse_ident(std::string_view rest) {
    // The caller has consumed the first letter. What follows the word is not examined: "nullx"
    // passes here, and the x is refused by whichever step reads next, such as end().
    for (char expected : rest) {
        if (i_ >= n_) return fail(Code::EofWhileParsingValue);
        char c = p_[i_++];
        if (c != expected) return fail(Code::ExpectedSomeIdent);
    }
    return true;
}

namespace {

inline bool is_digit(int c) { return c >= '0' && c <= '9'; }

}  // namespace

// Checks the JSON grammar by hand, gathering integer digits on the way, and turns to from_chars
// for floats alone. Integers that fit 64 bits therefore stay exact. On success i_ is just past the
// number and out holds kind plus its one matching field.
bool Reader::parse_number(Number& out) {
    const std::size_t start = i_;
    bool positive = true;
    if (i_ < n_ && p_[i_] == '-') {
        ++i_;
        positive = false;
    }
    if (i_ >= n_) return fail(Code::EofWhileParsingValue);
    char c = p_[i_++];
    std::uint64_t sig = 0;
    bool overflow = false;  // more integer digits than a u64 holds
    if (c == '0') {
        // A leading zero must stand alone in the integer part: 0, 0.5 and 0e1 pass, 01 is refused.
        if (is_digit(peek())) return fail_peek(Code::InvalidNumber);
    } else if (c >= '1' && c <= '9') {
        sig = static_cast<std::uint64_t>(c - '0');
        while (i_ < n_ && is_digit(static_cast<unsigned char>(p_[i_]))) {
            auto d = static_cast<std::uint64_t>(p_[i_] - '0');
            if (!overflow) {
                // Tests before multiplying, so sig cannot wrap. With sig 1844674407370955161 a
                // next digit of 5 gives exactly the u64 maximum and passes, while 6 sets overflow.
                // The remaining digits are still stepped over, because from_chars later rereads
                // the whole text as a float.
                if (sig > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
                    overflow = true;
                } else {
                    sig = sig * 10 + d;
                }
            }
            ++i_;
        }
    } else {
        return fail(Code::InvalidNumber);
    }
    bool is_float = overflow;
    // True while each digit seen is 0, fraction included. The huge-exponent branch needs it to
    // tell 0.0e99999999999, which is zero, from 1e99999999999, which is out of range.
    bool zero_significand = sig == 0 && !overflow;
    int pk = peek();
    if (pk == '.') {
        ++i_;
        std::size_t digits = 0;
        while (i_ < n_ && is_digit(static_cast<unsigned char>(p_[i_]))) {
            if (p_[i_] != '0') zero_significand = false;
            ++i_;
            ++digits;
        }
        // At least one digit must follow the dot, so "1." and "1.e5" are both refused.
        if (digits == 0) {
            if (i_ >= n_) return fail_peek(Code::EofWhileParsingValue);
            return fail_peek(Code::InvalidNumber);
        }
        is_float = true;
        pk = peek();
    }
    if (pk == 'e' || pk == 'E') {
        ++i_;
        bool positive_exp = true;
        if (i_ < n_ && (p_[i_] == '+' || p_[i_] == '-')) {
            positive_exp = p_[i_] == '+';
            ++i_;
        }
        if (i_ >= n_) return fail(Code::EofWhileParsingValue);
        char e = p_[i_++];
        if (!is_digit(static_cast<unsigned char>(e))) return fail(Code::InvalidNumber);
        // exp is kept to detect exponents beyond 32 bits and does not enter the result. That bound
        // also keeps the later sum in e10 well within 64 bits. A huge negative exponent such as
        // 1e-99999999999 becomes zero.
        std::int64_t exp = e - '0';
        while (i_ < n_ && is_digit(static_cast<unsigned char>(p_[i_]))) {
            int d = p_[i_] - '0';
            ++i_;
            if (exp > (std::numeric_limits<std::int32_t>::max() - d) / 10) {
                // An exponent beyond 32 bits: infinity is refused, zero kept.
                if (!zero_significand && positive_exp) return fail(Code::NumberOutOfRange);
                while (i_ < n_ && is_digit(static_cast<unsigned char>(p_[i_]))) ++i_;
                out.kind = Number::Kind::Float;
                out.f = positive ? 0.0 : -0.0;
                return true;
            }
            exp = exp * 10 + d;
        }
        is_float = true;
    }
    // Without dot, exponent or overflow, sig holds the exact magnitude. Non-negative numbers are
    // stored as Unsigned and negative ones as Signed, so the integer readers can rely on Signed
    // meaning below zero.
    if (!is_float) {
        if (positive) {
            out.kind = Number::Kind::Unsigned;
            out.u = sig;
        } else if (sig == 0) {
            out.kind = Number::Kind::Unsigned;  // -0 is the integer 0
            out.u = 0;
        } else if (sig <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
            out.kind = Number::Kind::Signed;
            // Negates in unsigned arithmetic, because the magnitude 2^63 has no positive int64
            // counterpart. For sig 5 the wrapped 2^64 - 5 converts to -5, and for 2^63 the result
            // is the int64 minimum.
            out.i = static_cast<std::int64_t>(0 - sig);
        } else {
            // Magnitudes above 2^63 that still fit a u64, such as -9223372036854775809, fall back
            // to the nearest double.
            out.kind = Number::Kind::Float;
            out.f = -static_cast<double>(sig);
        }
        return true;
    }
    double d = 0;
    // The text has passed the grammar check above, so from_chars meets no form that JSON forbids.
    // It ignores the locale, and on a range error it leaves d unmodified, which is why that case
    // is settled by hand.
    auto r = std::from_chars(p_ + start, p_ + i_, d);
    if (r.ec == std::errc::result_out_of_range) {
        // Overflow or underflow: tell them apart by the decimal exponent of the
        // first significant digit.
        const char* m = p_ + start + (positive ? 0 : 1);
        const char* end = p_ + i_;
        const char* e_pos = m;
        while (e_pos != end && *e_pos != 'e' && *e_pos != 'E') ++e_pos;
        const char* dot = m;
        while (dot != e_pos && *dot != '.') ++dot;
        const char* q = m;
        while (q != e_pos && (*q == '0' || *q == '.')) ++q;
        // q is at the first nonzero digit and dot at the point, or at the end of the mantissa if
        // there is none. "123e400" gives power 3 - 0 - 1 = 2, and 2 + 400 is not negative, so it
        // is an overflow. "0.001e-400" gives power -(4 - 1) = -3, and -403 means underflow, which
        // becomes a zero that keeps its sign.
        std::int64_t power = q < dot ? (dot - q) - 1 : -(q - dot);
        std::int64_t e10 = 0;
        if (e_pos != end) {
            const char* x = e_pos + 1;
            bool neg = *x == '-';
            if (*x == '+' || *x == '-') ++x;
            for (; x != end; ++x) e10 = e10 * 10 + (*x - '0');
            if (neg) e10 = -e10;
        }
        if (q != e_pos && power + e10 >= 0) return fail(Code::NumberOutOfRange);
        d = positive ? 0.0 : -0.0;
    }
    out.kind = Number::Kind::Float;
    out.f = d;
    return true;
}

bool Reader::decode_hex_escape(std::uint16_t& out) {
    // i_ does not exceed n_, so the subtraction cannot wrap. Moving to n_ puts the error at the
    // end of the input.
    if (n_ - i_ < 4) {
        i_ = n_;
        return fail(Code::EofWhileParsingString);
    }
    std::uint16_t v = 0;
    bool ok = true;
    for (int k = 0; k < 4; ++k) {
        char c = p_[i_ + static_cast<std::size_t>(k)];
        std::uint16_t h;
        if (c >= '0' && c <= '9') h = static_cast<std::uint16_t>(c - '0');
        else if (c >= 'a' && c <= 'f') h = static_cast<std::uint16_t>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') h = static_cast<std::uint16_t>(c - 'A' + 10);
        else {
            ok = false;
            h = 0;
        }
        v = static_cast<std::uint16_t>((v << 4) | h);
    }
    i_ += 4;
    if (!ok) return fail(Code::InvalidEscape);
    out = v;
    return true;
}

namespace {

// Appends one code point as one to four bytes, each byte after the first carrying six bits: U+00E9
// becomes C3 A9 and U+20AC becomes E2 82 AC. Surrogates are not rejected here;
// parse_unicode_escape must filter them out first.
void push_utf8(std::string& s, std::uint32_t cp) {
    if (cp < 0x80) {
        s.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        s.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        s.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        s.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        s.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

}  // namespace

bool Reader::parse_unicode_escape() {
    std::uint16_t n = 0;
    if (!decode_hex_escape(n)) return false;
    if (n >= 0xDC00 && n <= 0xDFFF) return fail(Code::LoneLeadingSurrogateInHexEscape);
    if (n < 0xD800 || n > 0xDBFF) {
        push_utf8(scratch_, n);
        return true;
    }
    if (i_ >= n_) return fail(Code::EofWhileParsingString);
    if (p_[i_++] != '\\') return fail(Code::UnexpectedEndOfHexEscape);
    if (i_ >= n_) return fail(Code::EofWhileParsingString);
    if (p_[i_++] != 'u') return fail(Code::UnexpectedEndOfHexEscape);
    std::uint16_t n2;
    if (!decode_hex_escape(n2)) return false;
    if (n2 < 0xDC00 || n2 > 0xDFFF) return fail(Code::LoneLeadingSurrogateInHexEscape);
    std::uint32_t cp = ((static_cast<std::uint32_t>(n - 0xD800) << 10) | (n2 - 0xDC00u)) + 0x10000u;
    push_utf8(scratch_, cp);
    return true;
}

// Called with the backslash consumed. The decoded character is appended to scratch_, so the caller
// must already have put the preceding raw text there.
bool Reader::parse_escape() {
    if (i_ >= n_) return fail(Code::EofWhileParsingString);
    char c = p_[i_++];
    switch (c) {
        case '"': scratch_.push_back('"'); return true;
        case '\\': scratch_.push_back('\\'); return true;
        case '/': scratch_.push_back('/'); return true;
        case 'b': scratch_.push_back('\b'); return true;
        case 'f': scratch_.push_back('\f'); return true;
        case 'n': scratch_.push_back('\n'); return true;
        case 'r': scratch_.push_back('\r'); return true;
        case 't': scratch_.push_back('\t'); return true;
        case 'u': return parse_unicode_escape();
        default: return fail(Code::InvalidEscape);
    }
}

namespace {

// Index of the first byte in [p, end) that is '"', '\\' or below 0x20; ORs
// the bytes passed over into `seen` (to tell whether any is non-ASCII).
inline const char* find_special(const char* p, const char* end, std::uint64_t& seen) {
    // Multiplying ones by a byte value repeats it in all eight lanes, so one 64-bit operation
    // tests eight bytes at once.
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    constexpr std::uint64_t highs = 0x8080808080808080ULL;
    while (end - p >= 8) {
        std::uint64_t w;
        // memcpy allows a load from any alignment without breaking aliasing rules.
        std::memcpy(&w, p, 8);
        std::uint64_t q = w ^ (ones * '"');
        std::uint64_t b = w ^ (ones * '\\');
        // A byte is zero in q/b, or below 0x20 in w (high bit clear and w - 0x20 borrows).
        std::uint64_t hit = ((q - ones) & ~q) | ((b - ones) & ~b) | ((w - ones * 0x20) & ~w);
        // A borrow can mark lanes next to a real match, but it starts at a real match, so a
        // nonzero result does mean that this word holds one. The byte loop below then finds the
        // exact place, whatever the byte order.
        if (hit & highs) break;
        seen |= w;
        p += 8;
    }
    while (p != end) {
        auto c = static_cast<unsigned char>(*p);
        if (c == '"' || c == '\\' || c < 0x20) return p;
        seen |= c;
        ++p;
    }
    return end;
}

}  // namespace

// Called after the opening quote. Without escapes the result is a view into the input and nothing
// is copied; with escapes it views scratch_ and lasts until the next string with an escape is
// parsed. Callers that need it longer must copy it.
bool Reader::parse_str(std::string_view& out) {
    std::size_t start = i_;
    bool copied = false;
    std::uint64_t seen = 0;
    for (;;) {
        const char* s = find_special(p_ + i_, p_ + n_, seen);
        i_ = static_cast<std::size_t>(s - p_);
        if (i_ == n_) return fail(Code::EofWhileParsingString);
        char c = p_[i_];
        if (c == '"') {
            std::string_view result;
            if (!copied) {
                result = std::string_view(p_ + start, i_ - start);
            } else {
                // Adds the raw run after the last escape. For a\nb, scratch_ received "a" and the
                // newline earlier, and gets "b" here.
                scratch_.append(p_ + start, i_ - start);
                result = scratch_;
            }
            ++i_;
            // Pure ASCII text skips the UTF-8 check. Decoded escapes are not recorded in seen, but
            // push_utf8 writes well-formed bytes for them, so raw input bytes alone can make the
            // check necessary.
            if ((seen & 0x8080808080808080ULL) != 0 && !lib::text::is_utf8(result)) {
                return fail(Code::InvalidUnicodeCodePoint);
            }
            out = result;
            return true;
        }
        if (c == '\\') {
            if (!copied) {
                // Cleared at the first escape of each string, not at its start, so a string
                // without escapes leaves the previous contents of scratch_ intact.
                scratch_.clear();
                copied = true;
            }
            scratch_.append(p_ + start, i_ - start);
            ++i_;
            if (!parse_escape()) return false;
            // The next raw run begins after the whole escape, which may have taken up to eleven
            // bytes past the backslash for a surrogate pair.
            start = i_;
            continue;
        }
        ++i_;
        return fail(Code::ControlCharacterWhileParsingString);
    }
}

// Steps over a string without building it. Escapes are checked for their form, while surrogate
// pairing and UTF-8 are not examined, so this accepts some strings that parse_str refuses.
bool Reader::ignore_str() {
    std::uint64_t seen = 0;
    for (;;) {
        const char* s = find_special(p_ + i_, p_ + n_, seen);
        i_ = static_cast<std::size_t>(s - p_);
        if (i_ == n_) return fail(Code::EofWhileParsingString);
        char c = p_[i_];
        if (c == '"') {
            ++i_;
            return true;
        }
        if (c == '\\') {
            ++i_;
            if (i_ >= n_) return fail(Code::EofWhileParsingString);
            char e = p_[i_++];
            switch (e) {
                case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': break;
                case 'u': {
                    std::uint16_t ignored;
                    if (!decode_hex_escape(ignored)) return false;
                    break;
                }
                default: return fail(Code::InvalidEscape);
            }
            continue;
        }
        return fail(Code::ControlCharacterWhileParsingString);
    }
}

// Steps over a number whose minus sign the caller has consumed. Just the grammar is checked, not
// the magnitude: 1e999 passes here though parse_number reports it as out of range. At the end of
// input c becomes 0, which is refused as an invalid number.
bool Reader::ignore_integer() {
    int c = i_ < n_ ? static_cast<unsigned char>(p_[i_++]) : 0;
    if (c == '0') {
        if (is_digit(peek())) return fail_peek(Code::InvalidNumber);
    } else if (c >= '1' && c <= '9') {
        while (is_digit(peek())) ++i_;
    } else {
        return fail(Code::InvalidNumber);
    }
    int pk = peek();
    if (pk == '.') {
        ++i_;
        bool digit = false;
        while (is_digit(peek())) {
            ++i_;
            digit = true;
        }
        if (!digit) return fail_peek(Code::InvalidNumber);
        pk = peek();
    }
    if (pk == 'e' || pk == 'E') {
        ++i_;
        if (peek() == '+' || peek() == '-') ++i_;
        int e = i_ < n_ ? static_cast<unsigned char>(p_[i_++]) : 0;
        if (!is_digit(e)) return fail(Code::InvalidNumber);
        while (is_digit(peek())) ++i_;
    }
    return true;
}

bool Reader::ignore_value() {
    // Iterative: a stack of the open containers' opening bytes.
    std::string frames;
    // The innermost open container, or 0 for none; frames holds the ones around it. For
    // [1,{"a":2}] the brace moves '[' onto frames, the closing brace takes it back, and the last
    // bracket finds frames empty and ends the skip.
    int enclosing = 0;
    for (;;) {
        int c = skip_ws();
        if (c < 0) return fail_peek(Code::EofWhileParsingValue);
        int frame = 0;
        switch (c) {
            case 'n': ++i_; if (!parse_ident("ull")) return false; break;
            case 't': ++i_; if (!parse_ident("rue")) return false; break;
            case 'f': ++i_; if (!parse_ident("alse")) return false; break;
            case '-': ++i_; if (!ignore_integer()) return false; break;
            case '0': case '1': case '2': case '3': case '4':
            case '5': case '6': case '7': case '8': case '9':
                if (!ignore_integer()) return false;
                break;
            case '"': ++i_; if (!ignore_str()) return false; break;
            case '[':
            case '{':
                if (enclosing) frames.push_back(static_cast<char>(enclosing));
                enclosing = 0;
                if (!enter()) return false;
                ++i_;
                frame = c;
                break;
            default: return fail_peek(Code::ExpectedSomeValue);
        }
        bool accept_comma;
        int fr;
        // Right after an opening byte a comma is not allowed but an immediate close is, which is
        // how [] and {} pass. After a finished value both are allowed.
        if (frame) {
            accept_comma = false;
            fr = frame;
        } else if (enclosing) {
            accept_comma = true;
            fr = enclosing;
            enclosing = 0;
        } else if (!frames.empty()) {
            accept_comma = true;
            fr = static_cast<unsigned char>(frames.back());
            frames.pop_back();
        } else {
            return true;
        }
        // Repeats after each close, since a closed container is itself a finished value of the one
        // around it; a run such as ]]} is handled here without going back to the value switch.
        for (;;) {
            int k = skip_ws();
            if (k == ',' && accept_comma) {
                ++i_;
                break;
            }
            if ((k == ']' && fr == '[') || (k == '}' && fr == '{')) {
                ++i_;
                leave();
                if (frames.empty()) return true;
                fr = static_cast<unsigned char>(frames.back());
                frames.pop_back();
                accept_comma = true;
                continue;
            }
            // Some other byte: after a value the comma is missing, while after an opening byte it
            // starts the first element or key and is left unread.
            if (k >= 0) {
                if (accept_comma) {
                    return fail_peek(fr == '[' ? Code::ExpectedListCommaOrEnd : Code::ExpectedObjectCommaOrEnd);
                }
                break;
            }
            return fail_peek(fr == '[' ? Code::EofWhileParsingList : Code::EofWhileParsingObject);
        }
        // In an object the key and colon are consumed here, so the outer loop starts at a value in
        // both kinds of container. A close after a comma is refused on that path: [1,] ends in
        // "expected value" and {"a":1,} in "key must be a string".
        if (fr == '{') {
            int k = skip_ws();
            if (k == '"') ++i_;
            else if (k >= 0) return fail_peek(Code::KeyMustBeAString);
            else return fail_peek(Code::EofWhileParsingObject);
            if (!ignore_str()) return false;
            k = skip_ws();
            if (k == ':') ++i_;
            else if (k >= 0) return fail_peek(Code::ExpectedColon);
            else return fail_peek(Code::EofWhileParsingObject);
        }
        if (enclosing) frames.push_back(static_cast<char>(enclosing));
        enclosing = fr;
    }
}

// Builds the error for a value of the wrong type and returns false in every case. Scalars are
// parsed first so the message can describe them, and a malformed one reports its own syntax error
// instead. Arrays and objects are named by kind and left unread. Callers skip whitespace
// beforehand.
bool Reader::peek_invalid_type(std::string_view expected) {
    int c = peek();
    codec::Unexpected u;
    std::string_view s;
    switch (c) {
        case 'n':
            ++i_;
            if (!parse_ident("ull")) return false;
            u = codec::Unexpected::of(codec::Unexpected::Kind::Unit);
            break;
        case 't':
            ++i_;
            if (!parse_ident("rue")) return false;
            u = codec::Unexpected::boolean(true);
            break;
        case 'f':
            ++i_;
            if (!parse_ident("alse")) return false;
            u = codec::Unexpected::boolean(false);
            break;
        case '-': case '0': case '1': case '2': case '3': case '4':
        case '5': case '6': case '7': case '8': case '9': {
            Number n;
            if (!parse_number(n)) return false;
            u = n.unexpected();
            break;
        }
        case '"':
            ++i_;
            if (!parse_str(s)) return false;
            u = codec::Unexpected::str(s);
            break;
        case '[': u = codec::Unexpected::of(codec::Unexpected::Kind::Seq); break;
        case '{': u = codec::Unexpected::of(codec::Unexpected::Kind::Map); break;
        default: return fail_peek(Code::ExpectedSomeValue);
    }
    // fail_custom leaves the position unknown, so fix_position must follow; for a scalar it gives
    // the end of the value just read.
    fail_custom(codec::invalid_type(u, expected));
    fix_position();
    return false;
}

// ------------------------------------------------------------------ containers

bool Reader::has_next_element(bool& first, bool& more) {
    // The return value says whether the syntax held, and more whether an element follows. The
    // caller starts with first set to true. A comma is consumed here, but the closing bracket is
    // left for end_seq.
    int c = skip_ws();
    if (c < 0) return fail_peek(Code::EofWhileParsingList);
    if (c == ']') {
        more = false;
        return true;
    }
    if (first) {
        first = false;
        more = true;
        return true;
    }
    if (c == ',') {
        ++i_;
        int k = skip_ws();
        if (k == ']') return fail_peek(Code::TrailingComma);
        if (k < 0) return fail_peek(Code::EofWhileParsingValue);
        more = true;
        return true;
    }
    return fail_peek(Code::ExpectedListCommaOrEnd);
}

// Works like has_next_element, and also requires a quote to come next. That quote is left unread,
// so the caller must step past it before parse_str.
bool Reader::has_next_key(bool& first, bool& more) {
    int c = skip_ws();
    if (c < 0) return fail_peek(Code::EofWhileParsingObject);
    if (c == '}') {
        more = false;
        return true;
    }
    if (first) {
        first = false;
        if (c != '"') return fail_peek(Code::KeyMustBeAString);
        more = true;
        return true;
    }
    if (c == ',') {
        ++i_;
        int k = skip_ws();
        if (k == '"') {
            more = true;
            return true;
        }
        if (k == '}') return fail_peek(Code::TrailingComma);
        if (k < 0) return fail_peek(Code::EofWhileParsingValue);
        return fail_peek(Code::KeyMustBeAString);
    }
    return fail_peek(Code::ExpectedObjectCommaOrEnd);
}

bool Reader::parse_object_colon() {
    int c = skip_ws();
    if (c == ':') {
        ++i_;
        return true;
    }
    if (c < 0) return fail_peek(Code::EofWhileParsingObject);
    return fail_peek(Code::ExpectedColon);
}

// After has_next_element has reported no more, the bracket is next and this just consumes it. The
// other branches serve a caller that stops reading elements earlier: one further element is then
// an error, not something to skip.
bool Reader::end_seq() {
    int c = skip_ws();
    if (c == ']') {
        ++i_;
        return true;
    }
    if (c == ',') {
        ++i_;
        if (skip_ws() == ']') return fail_peek(Code::TrailingComma);
        return fail_peek(Code::TrailingCharacters);
    }
    if (c < 0) return fail_peek(Code::EofWhileParsingList);
    return fail_peek(Code::TrailingCharacters);
}

bool Reader::end_map() {
    int c = skip_ws();
    if (c == '}') {
        ++i_;
        return true;
    }
    if (c == ',') return fail_peek(Code::TrailingComma);
    if (c < 0) return fail_peek(Code::EofWhileParsingObject);
    return fail_peek(Code::TrailingCharacters);
}

// ------------------------------------------------------------------ whole values

bool Reader::read_str(std::string_view& out, std::string_view expected) {
    int c = skip_ws();
    if (c == '"') {
        ++i_;
        return parse_str(out);
    }
    if (c < 0) return fail_peek(Code::EofWhileParsingValue);
    return peek_invalid_type(expected);
}

bool Reader::read_string(std::string& out, std::string_view expected) {
    std::string_view s;
    if (!read_str(s, expected)) return false;
    out.assign(s);
    return true;
}

bool Reader::read_bool(bool& out) {
    int c = skip_ws();
    if (c == 't') {
        ++i_;
        if (!parse_ident("rue")) return false;
        out = true;
        return true;
    }
    if (c == 'f') {
        ++i_;
        if (!parse_ident("alse")) return false;
        out = false;
        return true;
    }
    if (c < 0) return fail_peek(Code::EofWhileParsingValue);
    return peek_invalid_type("a boolean");
}

namespace {

template <class Accept>
bool read_integer(Reader& r, std::string_view expected, Accept&& accept) {
    int c = r.skip_ws();
    if (c == '-' || (c >= '0' && c <= '9')) {
        Number n;
        if (!r.parse_number(n)) return false;
        if (n.kind == Number::Kind::Float) {
            r.fail_custom(codec::invalid_type(n.unexpected(), expected));
            r.fix_position();
            return false;
        }
        if (!accept(n)) {
            r.fail_custom(codec::invalid_value(n.unexpected(), expected));
            r.fix_position();
            return false;
        }
        return true;
    }
    if (c < 0) return r.fail_peek(Code::EofWhileParsingValue);
    return r.peek_invalid_type(expected);
}

}  // namespace

bool Reader::read_u64(std::uint64_t& out) {
    return read_integer(*this, "u64", [&](const Number& n) {
        // Signed means below zero, so the kind test alone refuses negative numbers; -0 was stored
        // as Unsigned 0 and passes.
        if (n.kind != Number::Kind::Unsigned) return false;
        out = n.u;
        return true;
    });
}

bool Reader::read_i64(std::int64_t& out) {
    return read_integer(*this, "i64", [&](const Number& n) {
        if (n.kind == Number::Kind::Signed) {
            out = n.i;
            return true;
        }
        // accept does not see floats, so the number is Unsigned here. 9223372036854775807 passes
        // and the next integer is refused.
        if (n.u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
        out = static_cast<std::int64_t>(n.u);
        return true;
    });
}

bool Reader::read_u32(std::uint32_t& out) {
    return read_integer(*this, "u32", [&](const Number& n) {
        if (n.kind != Number::Kind::Unsigned || n.u > std::numeric_limits<std::uint32_t>::max()) return false;
        out = static_cast<std::uint32_t>(n.u);
        return true;
    });
}

// Integers are accepted too. Beyond 2^53 they may be rounded: 9007199254740993 becomes
// 9007199254740992.
bool Reader::read_f64(double& out) {
    int c = skip_ws();
    if (c == '-' || (c >= '0' && c <= '9')) {
        Number n;
        if (!parse_number(n)) return false;
        switch (n.kind) {
            case Number::Kind::Unsigned: out = static_cast<double>(n.u); break;
            case Number::Kind::Signed: out = static_cast<double>(n.i); break;
            case Number::Kind::Float: out = n.f; break;
        }
        return true;
    }
    if (c < 0) return fail_peek(Code::EofWhileParsingValue);
    return peek_invalid_type("f64");
}

// Tests for an optional value. If the next byte is not n, nothing but whitespace is consumed and
// the call succeeds, at the end of input as well; the read that follows then reports what is
// wrong.
bool Reader::read_null(bool& is_null) {
    if (skip_ws() == 'n') {
        ++i_;
        if (!parse_ident("ull")) return false;
        is_null = true;
        return true;
    }
    is_null = false;
    return true;
}

bool Reader::end() {
    if (skip_ws() >= 0) return fail_peek(Code::TrailingCharacters);
    return true;
}

// A null from parse_any may be a real null or a placeholder after an error, so failed_ decides.
// out keeps its old value on failure.
bool Reader::read_value(Value& out) {
    Value v = parse_any();
    if (failed_) return false;
    out = std::move(v);
    return true;
}

// Recursive, with enter() and leave() counting the open containers. Results of parse_ident can be
// dropped because failed_ records the error, and callers must test failed_ before they use the
// returned value.
Value Reader::parse_any() {
    int c = skip_ws();
    switch (c) {
        case 'n':
            ++i_;
            parse_ident("ull");
            return Value();
        case 't':
            ++i_;
            parse_ident("rue");
            return Value(true);
        case 'f':
            ++i_;
            parse_ident("alse");
            return Value(false);
        case '-': case '0': case '1': case '2': case '3': case '4':
        case '5': case '6': case '7': case '8': case '9': {
            Number n;
            if (!parse_number(n)) return Value();
            switch (n.kind) {
                case Number::Kind::Unsigned: return Value(n.u);
                case Number::Kind::Signed: return Value(n.i);
                case Number::Kind::Float: break;
            }
            return Value(n.f);
        }
        case '"': {
            ++i_;
            std::string_view s;
            if (!parse_str(s)) return Value();
            return Value(s);
        }
        case '[': {
            if (!enter()) return Value();
            ++i_;
            if (values_.capacity() == 0) values_.swap(t_values);
            // Entries from base upward belong to this array, those below to the containers around
            // it. For [1,[2,3]] the inner array starts at base 1, pushes 2 and 3, takes them off
            // again, and is then pushed itself at index 1.
            const std::size_t base = values_.size();
            bool first = true;
            for (;;) {
                bool more;
                if (!has_next_element(first, more)) return Value();
                if (!more) break;
                // The argument is evaluated before push_back touches the stack, so the nested call
                // may push, pop and reallocate values_ freely.
                values_.push_back(parse_any());
                if (failed_) return Value();
            }
            leave();
            if (!end_seq()) return Value();
            Array arr;
            arr.reserve(values_.size() - base);
            for (std::size_t k = base; k < values_.size(); ++k) arr.push_back(std::move(values_[k]));
            // Removes the moved-from entries, giving the surrounding array the stack as it was
            // when this one began.
            values_.resize(base);
            return Value(std::move(arr));
        }
        case '{': {
            if (!enter()) return Value();
            ++i_;
            if (members_.capacity() == 0) members_.swap(t_members);
            const std::size_t base = members_.size();
            bool first = true;
            for (;;) {
                bool more;
                if (!has_next_key(first, more)) return Value();
                if (!more) break;
                ++i_;
                std::string_view key;
                if (!parse_str(key)) return Value();
                members_.emplace_back();
                // An index, not a reference: parsing the value may grow members_ and move its
                // storage. Nested objects shrink the stack back to their own base, so the slot
                // stays in place.
                const std::size_t at = members_.size() - 1;
                // Copied before the value is parsed, because key may view scratch_, which the next
                // string with an escape overwrites.
                members_[at].key.assign(key);
                if (!parse_object_colon()) return Value();
                Value v = parse_any();
                if (failed_) return Value();
                members_[at].value = std::move(v);
            }
            leave();
            if (!end_map()) return Value();
            // The range holds the members in document order, with repeated keys still in it;
            // treating them is left to from_range. It must run before the resize, which destroys
            // these slots.
            Value out(Object::from_range(members_.data() + base, members_.data() + members_.size()));
            members_.resize(base);
            return out;
        }
        default:
            if (c < 0) fail_peek(Code::EofWhileParsingValue);
            else fail_peek(Code::ExpectedSomeValue);
            return Value();
    }
}

Result<Value> parse(std::string_view text) {
    Reader r(text);
    Value v;
    // end() makes anything but whitespace after the value an error, so "1 2" fails even though 1
    // was read. Short-circuiting keeps it from replacing the error of a failed read_value.
    if (!r.read_value(v) || !r.end()) return lib::fail(r.error().text());
    return v;
}

}  // namespace lib::json
