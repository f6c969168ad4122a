#pragma once
// UTF-8 as the Unicode standard defines it: no overlong forms, no surrogates,
// nothing above U+10FFFF. One set of rules for every reader, printer and
// decoder of the tree.
//
// An ill-formed place is measured the way the WHATWG Encoding standard (and
// Unicode's "maximal subpart" practice) measures it: the longest prefix of a
// sequence that could still have become well-formed counts as one error, so
// "\xE2\x82x" is one error of two bytes followed by "x".
#include <cstddef>
#include <string>
#include <string_view>

namespace lib::text {

// The result of checking bytes. On failure `valid_up_to` is the length of the
// well-formed prefix and `error_len` the length of the ill-formed sequence
// there (0 when the input ends inside a sequence that could still have been
// completed).
struct Utf8Check {
    bool ok = true;
    std::size_t valid_up_to = 0;
    std::size_t error_len = 0;
    // "invalid utf-8 sequence of N bytes from index I" or
    // "incomplete utf-8 byte sequence from index I" (the readers' wording).
    std::string describe() const;
};

Utf8Check check_utf8(std::string_view bytes) noexcept;
inline bool is_utf8(std::string_view bytes) noexcept { return check_utf8(bytes).ok; }

// `bytes` as UTF-8 text: each ill-formed sequence (as measured above)
// becomes one U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Decodes the sequence at text[i] into `cp` and returns its length (1 to 4),
// or 0 when the bytes there are not a well-formed sequence.
std::size_t decode_utf8(std::string_view text, std::size_t i, char32_t& cp) noexcept;

}  // namespace lib::text
