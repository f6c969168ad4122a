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

// Appends the compact form of the JSON text `text` (one value, JSON white
// space around it), the same bytes as write(out, parse(text)) with a reader of
// that depth budget, without building the value: strings, numbers and
// containers go from the reader's tokens to the writer, object members are
// put in key order in place. False, with `out` as it was, when the text does
// not read, and where the reading is left to the full reader: an object with
// a key written with an escape or with two equal keys.
bool rewrite(std::string& out, std::string_view text, std::uint32_t depth_budget);

// The shortest round-trip digits of a finite float laid out as above, without
// the null rule (used by the debug forms too).
void format_float(std::string& out, double d);

}  // namespace lib::json
