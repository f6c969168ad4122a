#pragma once
// The filter language of the document store and its translation to SQL.
//
// A `Condition` is a tree: `And`/`Or` hold a list of children, `Not` one child,
// the comparison variants a field path and a JSON operand. Translation turns a
// tree into the condition text of a statement over a collection table; every
// operand becomes a bound parameter referred to by a numbered placeholder.
// Building, translating, printing and destroying a tree never recurse, so an
// arbitrarily deep tree cannot exhaust the stack.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lib/error/error.hpp"
#include "lib/json/value.hpp"

namespace lib::json {
class Reader;
}
namespace lib::msgpack {
class Reader;
}
namespace lib::debug_fmt {
class Writer;
}

namespace quelvaron::db::query {

// Variants in index order (the index is part of the MessagePack form).
enum class Op : std::uint8_t { And, Or, Not, Regex, Regexi, Eq, Ne, Gt, Lt, Gte, Lte, In, Nin };
inline constexpr std::size_t kVariantCount = 13;

// The variant's name ("And" ... "Nin").
std::string_view op_name(Op op) noexcept;
// A name to its variant: exact, case-sensitive.
std::optional<Op> op_from_name(std::string_view name) noexcept;
inline bool is_comparison(Op op) noexcept { return op >= Op::Regex; }

class Condition {
public:
    Condition() = default;  // And of no children
    Condition(const Condition& other);
    Condition(Condition&&) noexcept = default;
    Condition& operator=(const Condition& other);
    Condition& operator=(Condition&& other) noexcept;
    ~Condition();

    static Condition all(std::vector<Condition> children);  // And
    static Condition any(std::vector<Condition> children);  // Or
    static Condition negate(Condition child);                // Not
    static Condition compare(Op op, std::string field, lib::json::Value operand);

    Op op() const noexcept { return op_; }
    // And, Or: the children; Not: exactly one child; comparisons: empty.
    const std::vector<Condition>& children() const noexcept { return children_; }
    std::vector<Condition>& children() noexcept { return children_; }
    // Comparison variants only.
    const std::string& field() const noexcept { return field_; }
    const lib::json::Value& operand() const noexcept { return operand_; }

    // The debug form: Eq("age", Number(30)), And([...]), Not(...).
    std::string debug() const;

    // --- readers (a failed read leaves its error in the reader)

    // One condition from JSON at the reader's position; the reader stops just
    // after it. Objects and arrays take levels of the reader's budget.
    static bool deserialize_json(lib::json::Reader& r, Condition& out);
    // A whole text holding one condition and JSON white space only (nesting
    // budget 128). The error is the reader's text.
    static lib::Result<Condition> from_json_text(std::string_view text);
    // One condition from MessagePack. Each condition's map takes a level of
    // the reader's depth budget, like the arrays in it, so the depth of a
    // filter is bounded by that budget.
    static bool visit_enum_msgpack(lib::msgpack::Reader& r, Condition& out);
    // The variant identifier (a name as str or bin, or an unsigned index).
    static bool read_variant_msgpack(lib::msgpack::Reader& r, Op& out);
    // A name to its variant, or the unknown-variant error.
    static bool variant_from_name(lib::msgpack::Reader& r, std::string_view name, Op& out);
    // An index to its variant, or the invalid-value error.
    static bool variant_from_index(lib::msgpack::Reader& r, std::uint64_t index, Op& out);
    // The payload of a comparison variant.
    static bool read_tuple_msgpack(lib::msgpack::Reader& r, Op op, Condition& out);
    // A variant identifier without payload: always refused.
    static bool reject_unit_variant(lib::msgpack::Reader& r);
    // The expecting texts: "enum Condition" (no variant), the payload text of
    // a variant, or with `missing_elements` the text for a payload too short.
    static std::string expecting(std::optional<Op> op = std::nullopt, bool missing_elements = false);

    friend bool operator==(const Condition& a, const Condition& b);

private:
    Op op_ = Op::And;
    std::vector<Condition> children_;
    std::string field_;
    lib::json::Value operand_;
};

// Hooks for records holding a condition (found by argument-dependent lookup).
bool record_read_json(lib::json::Reader& r, Condition& out);
bool record_read_msgpack(lib::msgpack::Reader& r, Condition& out);
void record_debug(lib::debug_fmt::Writer& w, const Condition& c);
// An optional condition in MessagePack: nil for none. Among the elements of a
// bin read as a list (integers, which can be neither nil nor a condition) the
// condition's own refusal answers, not the optional value's.
bool record_read_msgpack(lib::msgpack::Reader& r, std::optional<Condition>& out);

// ---------------------------------------------------------------------------
// Bound parameters.

// One value a statement binds. The alternative says how it is sent:
// text, BIGINT, JSONB, text array, BIGINT array, FLOAT8 array.
using TextArray = std::vector<std::string>;
using Int8Array = std::vector<std::int64_t>;
using Float8Array = std::vector<double>;
using Param = std::variant<std::string, std::int64_t, lib::json::Value, TextArray, Int8Array, Float8Array>;
using Params = std::vector<Param>;

// ---------------------------------------------------------------------------
// Translation. Errors carry the texts clients see (answered with 422).

// The condition text; appends one value per placeholder and advances `counter`.
lib::Result<std::string> to_sql(const Condition& c, Params& params, std::uint32_t& counter);
lib::Result<std::vector<std::string>> to_sql_each(const std::vector<Condition>& cs, Params& params,
                                                   std::uint32_t& counter);
// `op` is one of "=", "!=", ">", "<", ">=", "<=".
lib::Result<std::string> compare_to_sql(std::uint32_t& counter, Params& params, std::string_view field,
                                        std::string_view op, const lib::json::Value& operand);
lib::Result<std::string> in_to_sql(std::uint32_t& counter, Params& params, std::string_view field,
                                   const lib::json::Value& operand);
// data#>'{a,b}' (or data#>>'{a,b}' when `text` is set).
std::string field_path(std::string_view field, bool text);
// Refuses ' ( ) ; with "Invalid characters in input".
lib::Result<void> check_field(std::string_view field);
// The ORDER BY list of a sort text.
lib::Result<std::string> sort_to_sql(std::string_view sort);
// The ORDER BY terms of a sort text (no check of the characters).
std::vector<std::string> sort_terms(std::string_view sort);

}  // namespace quelvaron::db::query
