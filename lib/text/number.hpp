#pragma once
// Unsigned decimal numbers as query strings and other texts write them: at
// most one leading "+", then one or more ASCII digits and nothing else
// (leading zeros allowed; no blanks, signs, points or exponents).
#include <cstdint>
#include <optional>
#include <string_view>

namespace lib::text {

enum class DecimalError { Empty, InvalidDigit, TooLarge };

// "cannot parse integer from empty string", "invalid digit found in string",
// "number too large to fit in target type".
std::string_view describe(DecimalError e) noexcept;

// The value of `text` when it is such a number no larger than `max`; else
// nothing, with the reason in `*why` when given. A lone "+" is an invalid digit.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max,
                                            DecimalError* why = nullptr) noexcept;

}  // namespace lib::text
