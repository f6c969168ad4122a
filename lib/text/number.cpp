/*
 * Reads bounded unsigned decimal numbers and words the reasons for refusing them. parse_unsigned
 * strips one plus sign, then builds the value digit by digit and stops at the first problem;
 * `*why` is written only on failure.
 */
#include "lib/text/number.hpp"

namespace lib::text {

std::string_view describe(DecimalError e) noexcept {
    switch (e) {
        case DecimalError::Empty: return "cannot parse integer from empty string";
        case DecimalError::InvalidDigit: return "invalid digit found in string";
        case DecimalError::TooLarge: return "number too large to fit in target type";
    }
    return "invalid digit found in string";
}

std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max, DecimalError* why) noexcept {
    auto fail = [why](DecimalError e) -> std::optional<std::uint64_t> {
        if (why) *why = e;
        return std::nullopt;
    };
    if (text.empty()) return fail(DecimalError::Empty);
    if (text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return fail(DecimalError::InvalidDigit);
    std::uint64_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return fail(DecimalError::InvalidDigit);
        const auto d = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, so n cannot wrap even with max at the top of 64 bits. With
        // max 9, "10" fails at the 0: n is 1 and max / 10 is 0.
        if (n > max / 10 || (n == max / 10 && d > max % 10)) return fail(DecimalError::TooLarge);
        n = n * 10 + d;
    }
    return n;
}

}  // namespace lib::text
