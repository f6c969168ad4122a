#pragma once
// What the JSON and MessagePack readers share: the reader error (a message and,
// for JSON, the line and column of the fault), the description of an
// unexpected value, and the standard wording of the record readers' refusals:
//
//   invalid type: integer `1`, expected a string
//   invalid value: string "", expected username must not be empty
//   invalid length 1, expected struct AuthPayload with 2 elements
//   missing field `_id`
//   duplicate field `filter`
//   unknown variant `eq`, expected one of `And`, `Or`, ...
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace lib::codec {

// A reader's error. `line` 0 means no position is attached (yet).
struct Error {
    std::string message;
    std::uint64_t line = 0;
    std::uint64_t column = 0;

    bool positioned() const noexcept { return line != 0; }
    // The message, followed by " at line L column C" when positioned.
    std::string text() const;
};

// A value that a reader found where it wanted something else.
struct Unexpected {
    enum class Kind : std::uint8_t {
        Bool,            // boolean `true`
        Unsigned,        // integer `5`
        Signed,          // integer `-5`
        Float,           // floating point `1.5`
        Str,             // string "text" (quoted as in the debug form)
        Bytes,           // byte array
        Unit,            // unit value
        Option,          // Option value
        NewtypeStruct,   // newtype struct
        Seq,             // sequence
        Map,             // map
        Enum,            // enum
        UnitVariant,     // unit variant
        NewtypeVariant,  // newtype variant
        TupleVariant,    // tuple variant
        StructVariant,   // struct variant
        Other,           // the text itself
    };
    Kind kind = Kind::Unit;
    bool b = false;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;
    std::string_view text;  // Str, Other

    static Unexpected boolean(bool v) { Unexpected x; x.kind = Kind::Bool; x.b = v; return x; }
    static Unexpected unsigned_int(std::uint64_t v) { Unexpected x; x.kind = Kind::Unsigned; x.u = v; return x; }
    static Unexpected signed_int(std::int64_t v) { Unexpected x; x.kind = Kind::Signed; x.i = v; return x; }
    static Unexpected floating(double v) { Unexpected x; x.kind = Kind::Float; x.f = v; return x; }
    static Unexpected str(std::string_view v) { Unexpected x; x.kind = Kind::Str; x.text = v; return x; }
    static Unexpected of(Kind k) { Unexpected x; x.kind = k; return x; }
    static Unexpected other(std::string_view v) { Unexpected x; x.kind = Kind::Other; x.text = v; return x; }

    void append_to(std::string& out) const;
};

std::string invalid_type(const Unexpected& found, std::string_view expected);
std::string invalid_value(const Unexpected& found, std::string_view expected);
std::string invalid_length(std::uint64_t len, std::string_view expected);
std::string missing_field(std::string_view field);
std::string duplicate_field(std::string_view field);
// "unknown variant `x`, expected `A`" / "`A` or `B`" / "one of `A`, `B`, `C`"
// ("there are no variants" when the list is empty).
std::string unknown_variant(std::string_view name, std::span<const std::string_view> variants);

// A float as the error messages show it: the shortest digits that read back
// to the same value, written without exponent, with ".0" added when there is
// no decimal point ("1.0", "0.0000001", "1e100" as a 1 and 100 zeros); "NaN",
// "inf" and "-inf" as they are.
void append_plain_float(std::string& out, double d);

}  // namespace lib::codec
