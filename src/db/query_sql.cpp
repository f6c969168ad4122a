// Translation of the condition tree and of sort texts into SQL: condition
// texts with numbered placeholders and the values bound to them.
#include "src/db/query.hpp"

#include <utility>

#include "lib/json/value.hpp"

namespace quelvaron::db::query {

namespace {

// --- JSON value access (kept in one place) ---------------------------------

bool j_is_string(const lib::json::Value& v) { return v.is_string(); }
const std::string& j_string(const lib::json::Value& v) { return v.as_string(); }
bool j_is_number(const lib::json::Value& v) { return v.is_number(); }
// Null, arrays and objects are left out, so a comparison with any of them is refused by
// compare_to_sql.
bool j_is_scalar(const lib::json::Value& v) { return v.is_bool() || v.is_number() || v.is_string(); }
bool j_is_array(const lib::json::Value& v) { return v.is_array(); }
const lib::json::Array& j_array(const lib::json::Value& v) { return v.as_array(); }
// A whole number within the signed 64-bit range, as the reader gave it
// (a number read as floating point never counts, 1.0 included).
std::optional<std::int64_t> j_whole_i64(const lib::json::Value& v) { return v.to_i64(); }
// The optional is dereferenced unchecked: call this only after j_is_number has returned true.
double j_f64(const lib::json::Value& v) { return *v.to_f64(); }

// These names, and those in is_text_column, stand for columns of the table itself. Other names are
// looked up inside the `data` document.
bool is_time_column(std::string_view f) { return f == "_created_at" || f == "_updated_at"; }
bool is_text_column(std::string_view f) {
    return f == "_id" || f == "_read_permission" || f == "_write_permission";
}

std::string placeholder(std::uint32_t n) { return "$" + std::to_string(n); }


// The empty text is for operators that leaf_to_sql handles in its own cases; it never passes them
// here.
const char* compare_op_text(Op op) {
    switch (op) {
        case Op::Eq: return "=";
        case Op::Ne: return "!=";
        case Op::Gt: return ">";
        case Op::Lt: return "<";
        case Op::Gte: return ">=";
        case Op::Lte: return "<=";
        default: return "";
    }
}

// Translation of one comparison node (no children).
lib::Result<std::string> leaf_to_sql(const Condition& c, Params& params, std::uint32_t& counter) {
    // The field name becomes part of the statement text instead of a bound value, so its
    // characters are checked before any placeholder is taken or text is built.
    if (auto r = check_field(c.field()); !r) return r.failure();
    switch (c.op()) {
        case Op::Regex:
        case Op::Regexi: {
            // The number is taken before the operand is checked. After a failure `counter` can
            // therefore be ahead of `params`, and the caller has to drop both along with the
            // statement.
            const std::uint32_t n = counter++;
            if (!j_is_string(c.operand())) {
                return lib::fail(c.op() == Op::Regex ? "Invalid value for Regex" : "Invalid value for Regexi");
            }
            params.emplace_back(std::string(j_string(c.operand())));
            // The pattern operators work on text, hence the `#>>` form of the path. Regex on
            // "name" with `counter` at 3 gives data#>>'{name}' ~ $3; Regexi uses `~*`, which
            // ignores case.
            return field_path(c.field(), true) + (c.op() == Op::Regex ? " ~ " : " ~* ") + placeholder(n);
        }
        case Op::In: return in_to_sql(counter, params, c.field(), c.operand());
        case Op::Nin: {
            // An empty list turns into (NOT (FALSE)), which holds for every row. With a non-empty
            // list, a document lacking the field gives NULL, and NOT leaves that NULL, so the row
            // is not selected.
            auto r = in_to_sql(counter, params, c.field(), c.operand());
            if (!r) return r;
            return "(NOT (" + *r + "))";
        }
        default: return compare_to_sql(counter, params, c.field(), compare_op_text(c.op()), c.operand());
    }
}

}  // namespace

lib::Result<void> check_field(std::string_view field) {
    if (field.find_first_of("'();") != std::string_view::npos) return lib::fail("Invalid characters in input");
    return {};
}

// "user.name" becomes data#>'{user,name}': each dot separates two levels of the document. The
// characters are not checked here, so callers run check_field first.
std::string field_path(std::string_view field, bool text) {
    std::string out = text ? "data#>>'{" : "data#>'{";
    for (char c : field) out += c == '.' ? ',' : c;
    out += "}'";
    return out;
}

// The first matching case decides both the left side and the type of the bound value: a number
// against a time column, a string against a text column, then any scalar against the document.
// Exactly one value is appended on success, which keeps the placeholder numbers in step with
// `params`.
lib::Result<std::string> compare_to_sql(std::uint32_t& counter, Params& params, std::string_view field,
                                        std::string_view op, const lib::json::Value& operand) {
    const std::uint32_t n = counter++;
    const std::string tail = " " + std::string(op) + " " + placeholder(n);
    if (j_is_number(operand) && is_time_column(field)) {
        auto i = j_whole_i64(operand);
        // Fractions are refused instead of rounded: 1.5 against `_created_at` is an error.
        if (!i) return lib::fail("Invalid value for op " + std::string(op));
        params.emplace_back(*i);
        return std::string(field) + tail;
    }
    if (j_is_string(operand) && is_text_column(field)) {
        params.emplace_back(std::string(j_string(operand)));
        return std::string(field) + tail;
    }
    if (j_is_scalar(operand)) {
        // Both sides are JSONB here, so types count: Eq with 30 matches a stored 30 but not a
        // stored "30".
        params.emplace_back(operand);
        return field_path(field, false) + tail;
    }
    return lib::fail("Invalid value for op " + std::string(op));
}

lib::Result<std::string> in_to_sql(std::uint32_t& counter, Params& params, std::string_view field,
                                   const lib::json::Value& operand) {
    if (!j_is_array(operand)) return lib::fail("Invalid value for op IN");
    const auto& items = j_array(operand);
    // Returns before a placeholder is taken. With `counter` at 4 and an empty list, the next
    // condition still gets $4, and no number is left without a value.
    if (items.empty()) return std::string("FALSE");
    const std::uint32_t n = counter++;
    const std::string any = " = ANY(" + placeholder(n) + ")";
    auto bad_element = [&] { return lib::fail("Invalid value for field " + std::string(field)); };

    if (is_time_column(field)) {
        Int8Array values;
        values.reserve(items.size());
        for (const auto& item : items) {
            auto i = j_is_number(item) ? j_whole_i64(item) : std::nullopt;
            if (!i) return bad_element();
            values.push_back(*i);
        }
        params.emplace_back(std::move(values));
        return std::string(field) + any;
    }
    const bool id = field == "_id";
    // The first element picks the array type and the rest must agree: [1, "a"] on "age" fails with
    // "Invalid value for field age". `_id` is kept out of this branch, so [1] on `_id` reaches the
    // text branch and is refused there.
    if (!id && j_is_number(items.front())) {
        Float8Array values;
        values.reserve(items.size());
        for (const auto& item : items) {
            if (!j_is_number(item)) return bad_element();
            values.push_back(j_f64(item));
        }
        params.emplace_back(std::move(values));
        // Only JSON numbers are converted: a document holding another kind of
        // value there simply does not match, instead of failing the statement.
        const std::string path = field_path(field, false);
        // CASE makes sure the type test runs before the cast, an order that AND would not
        // guarantee. Without an ELSE the other kinds give NULL, so such rows match neither In nor
        // Nin.
        return "(CASE WHEN jsonb_typeof(" + path + ") = 'number' THEN (" + path + ")::FLOAT8 END)" + any;
    }
    if (id || j_is_string(items.front())) {
        TextArray values;
        values.reserve(items.size());
        for (const auto& item : items) {
            if (!j_is_string(item)) return bad_element();
            values.push_back(j_string(item));
        }
        params.emplace_back(std::move(values));
        // The comparison is on text, so In with ["5"] on a document field also finds a stored
        // number 5, unlike Eq with "5".
        return (id ? std::string("_id") : field_path(field, true)) + any;
    }
    // Reached when the first element is a boolean, null, an array or an object.
    return lib::fail("Invalid value for op IN");
}

// For And of Eq("a", 1) and Not(Eq("b", 2)), with `counter` at 1, the result is (data#>'{a}' = $1
// AND (NOT (data#>'{b}' = $2))), with 1 and 2 appended and `counter` at 3. On failure, values of
// earlier leaves stay in `params`.
lib::Result<std::string> to_sql(const Condition& root, Params& params, std::uint32_t& counter) {
    // The text comes out in order (a node's opening, its children with their
    // separators, its closing), so one buffer and an explicit stack of
    // (node, next child) suffice: linear in the size of the tree.
    std::string out;
    // Points into the caller's tree, which must stay unchanged during the walk. `next` is the
    // index of the child to write next.
    struct Frame {
        const Condition* node;
        std::size_t next;
    };
    std::vector<Frame> stack;
    // Writes a node's opening (or all of it, for leaves and empty lists);
    // pushes it when its children are still to come.
    auto enter = [&](const Condition& c) -> lib::Result<void> {
        if (is_comparison(c.op())) {
            auto r = leaf_to_sql(c, params, counter);
            if (!r) return r.failure();
            out += *r;
            return {};
        }
        if (c.children().empty()) {
            // The neutral element of each connective; Not always has its child.
            out += c.op() == Op::Or ? "FALSE" : "TRUE";
            return {};
        }
        // Each list gets its own parentheses, so an Or inside an And keeps its meaning although
        // AND binds tighter in SQL.
        out += c.op() == Op::Not ? "(NOT (" : "(";
        stack.push_back({&c, 0});
        return {};
    };
    // When the root is a comparison or an empty list, this writes the whole text and the loop
    // below has nothing to do.
    if (auto r = enter(root); !r) return r.failure();
    while (!stack.empty()) {
        Frame& f = stack.back();
        const auto& kids = f.node->children();
        if (f.next < kids.size()) {
            if (f.next > 0) out += f.node->op() == Op::Or ? " OR " : " AND ";
            // `next` moves on before the child is entered. Entering may push a frame and
            // reallocate the stack, which leaves `f` dangling, so nothing may use `f` after that
            // call.
            const Condition& child = kids[f.next++];
            if (auto r = enter(child); !r) return r.failure();
            continue;
        }
        out += f.node->op() == Op::Not ? "))" : ")";
        stack.pop_back();
    }
    return out;
}

// The conditions share one numbering: two Eq conditions starting at 1 use $1 and $2, so the texts
// can stand in the same statement. The first failure discards the texts built so far.
lib::Result<std::vector<std::string>> to_sql_each(const std::vector<Condition>& cs, Params& params,
                                                   std::uint32_t& counter) {
    std::vector<std::string> out;
    out.reserve(cs.size());
    for (const auto& c : cs) {
        auto r = to_sql(c, params, counter);
        if (!r) return r.failure();
        out.push_back(std::move(*r));
    }
    return out;
}

// "+age-user.name" gives data#>>'{age}' ASC and data#>>'{user,name}' DESC, in the order written.
std::vector<std::string> sort_terms(std::string_view sort) {
    std::vector<std::string> terms;
    std::size_t i = 0;
    while (i < sort.size()) {
        std::size_t j = sort.find_first_of("+-", i);
        if (j == std::string_view::npos) j = sort.size();
        // A leading sign or two signs in a row leave an empty piece, which adds no term.
        if (j > i) {
            const std::string_view piece = sort.substr(i, j - i);
            const std::string signed_piece = "+" + std::string(piece);
            const bool asc = sort.find(signed_piece) != std::string_view::npos;
            terms.push_back(field_path(piece, true) + (asc ? " ASC" : " DESC"));
        }
        i = j + 1;
    }
    return terms;
}

lib::Result<std::string> sort_to_sql(std::string_view sort) {
    // The whole text is checked before it is split, because the pieces go into the statement as
    // they are.
    if (auto r = check_field(sort); !r) return r.failure();
    auto terms = sort_terms(sort);
    // An empty text, or one made of signs only, falls back to ordering by `_id`.
    if (terms.empty()) return std::string("_id ASC");
    std::string out;
    for (std::size_t i = 0; i < terms.size(); ++i) {
        if (i) out += ", ";
        out += terms[i];
    }
    return out;
}

}  // namespace quelvaron::db::query
