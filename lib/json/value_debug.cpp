/*
 * Renders a value as one-line debug text, appended to the caller's string. Arrays and objects
 * recurse into the same string, so output appears in traversal order and call depth follows
 * nesting depth. Numbers use the JSON writer's helpers, while string values and keys share one
 * quoting helper.
 */
#include "lib/debug_fmt/debug_fmt.hpp"
#include "lib/json/value.hpp"
#include "lib/json/write.hpp"

namespace lib::json {

void append_debug(std::string& out, const Value& v) {
    switch (v.kind()) {
        case Value::Kind::Null: out += "Null"; return;
        case Value::Kind::Bool: out += v.as_bool() ? "Bool(true)" : "Bool(false)"; return;
        case Value::Kind::Unsigned:
            out += "Number(";
            write_u64(out, v.as_unsigned());
            out += ')';
            return;
        case Value::Kind::Signed:
            out += "Number(";
            write_i64(out, v.as_signed());
            out += ')';
            return;
        case Value::Kind::Float:
            out += "Number(";
            // The constructor turns non-finite doubles into null, so no check is needed here. A
            // whole float keeps its point: 1.0 prints as Number(1.0), distinct from the integer's
            // Number(1).
            format_float(out, v.as_float());
            out += ')';
            return;
        case Value::Kind::String:
            out += "String(";
            debug_fmt::append_quoted(out, v.as_string());
            out += ')';
            return;
        case Value::Kind::Array: {
            out += "Array [";
            bool first = true;
            for (const auto& e : v.as_array()) {
                // Writing the separator before all but the first element leaves an empty array as
                // "Array []".
                if (!first) out += ", ";
                first = false;
                append_debug(out, e);
            }
            out += ']';
            return;
        }
        case Value::Kind::Object: {
            out += "Object {";
            bool first = true;
            for (const auto& m : v.as_object()) {
                if (!first) out += ", ";
                first = false;
                debug_fmt::append_quoted(out, m.key);
                out += ": ";
                append_debug(out, m.value);
            }
            out += '}';
            return;
        }
    }
}

std::string debug(const Value& v) {
    std::string out;
    append_debug(out, v);
    return out;
}

}  // namespace lib::json
