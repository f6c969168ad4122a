#pragma once
// The compact JSON writer: no white space between tokens; object members in
// their key order; strings escaped minimally (quotation mark and reverse
// solidus with a reverse solidus, \b \t \n \f \r, every other byte below 0x20 as
// \u00 and two lower-case hexadecimal digits; everything else unchanged);
// integers in plain decimal; floats in their shortest round-trip form ("1.5",
// "1.0", "1e100", "1e-7", "0.001") and null when not finite.
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/json/value.hpp"

namespace lib::json {

// Appends the compact form of `v` to `out`.
void write(std::string& out, const Value& v);
// The compact form of `v`.
std::string to_string(const Value& v);

// Building blocks for writers of other types.
void write_string(std::string& out, std::string_view s);  // quoted and escaped
void write_float(std::string& out, double d);             // null when not finite
void write_u64(std::string& out, std::uint64_t n);
void write_i64(std::string& out, std::int64_t n);
inline void write_bool(std::string& out, bool b) { out.append(b ? "true" : "false"); }
inline void write_null(std::string& out) { out.append("null"); }

// The shortest round-trip digits of a finite float laid out as above, without
// the null rule (used by the debug forms too).
void format_float(std::string& out, double d);

}  // namespace lib::json
