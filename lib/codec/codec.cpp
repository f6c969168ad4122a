/*
 * Builds the texts of reader errors by appending pieces to a std::string. invalid_type and
 * invalid_value pass the found value to Unexpected::append_to, which words it by its kind and
 * sends floats on to append_plain_float. The remaining builders work from a bare length or name. A
 * position is not part of these texts; Error::text puts it after the message when the error is
 * turned into a string.
 */
#include "lib/codec/codec.hpp"

#include <charconv>
#include <cmath>

#include "lib/debug_fmt/debug_fmt.hpp"

namespace lib::codec {

std::string Error::text() const {
    if (line == 0) return message;
    std::string out = message;
    out += " at line ";
    out += std::to_string(line);
    out += " column ";
    out += std::to_string(column);
    return out;
}

void append_plain_float(std::string& out, double d) {
    // NaN and the infinities must leave before the digit code below, because to_chars writes them
    // without the exponent that the code parses.
    if (std::isnan(d)) {
        out += "NaN";
        return;
    }
    if (std::isinf(d)) {
        out += d < 0 ? "-inf" : "inf";
        return;
    }
    if (d == 0) {
        // -0.0 compares equal to 0, so only signbit can tell the two zeros apart.
        out += std::signbit(d) ? "-0.0" : "0.0";
        return;
    }
    // The shortest scientific form of a double takes at most 24 characters, as in
    // -2.2250738585072014e-308, so the conversion can't run out of room.
    char sci[40];
    auto r = std::to_chars(sci, sci + sizeof sci, d, std::chars_format::scientific);
    const char* p = sci;
    if (*p == '-') {
        out += '-';
        ++p;
    }
    // Keeps the digits without the point: 123.456 is written as 1.23456e+02 and gives "123456".
    // The loop ends with p on the 'e'.
    std::string digits;
    while (p != r.ptr && *p != 'e') {
        if (*p != '.') digits += *p;
        ++p;
    }
    int exp10 = 0;
    // from_chars accepts a minus sign but not a plus, so a '+' after the 'e' is stepped over.
    std::from_chars(p + 1 + (p[1] == '+'), r.ptr, exp10);
    const long len = static_cast<long>(digits.size());
    // kk is the number of digits before the decimal point. 123.456 has kk 3 and is split after
    // "123"; 1e-7 has kk -6 and gets six zeros after "0."; 1e21 has kk 22 and one digit, so 21
    // zeros and ".0" follow it.
    const long kk = exp10 + 1;
    if (kk <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out += digits;
    } else if (kk >= len) {
        out += digits;
        out.append(static_cast<std::size_t>(kk - len), '0');
        out += ".0";
    } else {
        out.append(digits, 0, static_cast<std::size_t>(kk));
        out += '.';
        out.append(digits, static_cast<std::size_t>(kk));
    }
}

// Reads only the field that belongs to kind; the others keep their defaults.
void Unexpected::append_to(std::string& out) const {
    switch (kind) {
        case Kind::Bool: out += b ? "boolean `true`" : "boolean `false`"; return;
        case Kind::Unsigned:
            out += "integer `";
            out += std::to_string(u);
            out += '`';
            return;
        case Kind::Signed:
            out += "integer `";
            out += std::to_string(i);
            out += '`';
            return;
        case Kind::Float:
            out += "floating point `";
            append_plain_float(out, f);
            out += '`';
            return;
        case Kind::Str:
            out += "string ";
            debug_fmt::append_quoted(out, text);
            return;
        case Kind::Bytes: out += "byte array"; return;
        case Kind::Unit: out += "unit value"; return;
        case Kind::Option: out += "Option value"; return;
        case Kind::NewtypeStruct: out += "newtype struct"; return;
        case Kind::Seq: out += "sequence"; return;
        case Kind::Map: out += "map"; return;
        case Kind::Enum: out += "enum"; return;
        case Kind::UnitVariant: out += "unit variant"; return;
        case Kind::NewtypeVariant: out += "newtype variant"; return;
        case Kind::TupleVariant: out += "tuple variant"; return;
        case Kind::StructVariant: out += "struct variant"; return;
        case Kind::Other: out += text; return;
    }
}

std::string invalid_type(const Unexpected& found, std::string_view expected) {
    std::string out = "invalid type: ";
    found.append_to(out);
    out += ", expected ";
    out += expected;
    return out;
}

std::string invalid_value(const Unexpected& found, std::string_view expected) {
    std::string out = "invalid value: ";
    found.append_to(out);
    out += ", expected ";
    out += expected;
    return out;
}

std::string invalid_length(std::uint64_t len, std::string_view expected) {
    std::string out = "invalid length ";
    out += std::to_string(len);
    out += ", expected ";
    out += expected;
    return out;
}

std::string missing_field(std::string_view field) {
    std::string out = "missing field `";
    out += field;
    out += '`';
    return out;
}

std::string duplicate_field(std::string_view field) {
    std::string out = "duplicate field `";
    out += field;
    out += '`';
    return out;
}

std::string unknown_variant(std::string_view name, std::span<const std::string_view> variants) {
    std::string out = "unknown variant `";
    out += name;
    out += "`, ";
    // An empty list must return here, before "expected " is added.
    if (variants.empty()) {
        out += "there are no variants";
        return out;
    }
    out += "expected ";
    auto quote = [&](std::string_view v) {
        out += '`';
        out += v;
        out += '`';
    };
    if (variants.size() == 1) {
        quote(variants[0]);
    } else if (variants.size() == 2) {
        quote(variants[0]);
        out += " or ";
        quote(variants[1]);
    } else {
        out += "one of ";
        for (std::size_t i = 0; i < variants.size(); ++i) {
            if (i) out += ", ";
            quote(variants[i]);
        }
    }
    return out;
}

}  // namespace lib::codec
