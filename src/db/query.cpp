#include "src/db/query.hpp"

#include <array>

#include "lib/codec/codec.hpp"
#include "lib/debug_fmt/debug_fmt.hpp"
#include "lib/json/read.hpp"
#include "lib/msgpack/msgpack.hpp"
#include "lib/text/utf8.hpp"
#include <utility>

namespace quelvaron::db::query {

namespace {

constexpr std::array<std::string_view, kVariantCount> kNames = {
    "And", "Or", "Not", "Regex", "Regexi", "Eq", "Ne", "Gt", "Lt", "Gte", "Lte", "In", "Nin"};

// --- JSON value access (kept in one place) ---------------------------------

bool j_is_string(const lib::json::Value& v) { return v.is_string(); }
const std::string& j_string(const lib::json::Value& v) { return v.as_string(); }
bool j_is_number(const lib::json::Value& v) { return v.is_number(); }
bool j_is_scalar(const lib::json::Value& v) { return v.is_bool() || v.is_number() || v.is_string(); }
bool j_is_array(const lib::json::Value& v) { return v.is_array(); }
const lib::json::Array& j_array(const lib::json::Value& v) { return v.as_array(); }
// A whole number within the signed 64-bit range, as the reader gave it
// (a number read as floating point never counts, 1.0 included).
std::optional<std::int64_t> j_whole_i64(const lib::json::Value& v) { return v.to_i64(); }
double j_f64(const lib::json::Value& v) { return *v.to_f64(); }

// ---------------------------------------------------------------------------

bool is_time_column(std::string_view f) { return f == "_created_at" || f == "_updated_at"; }
bool is_text_column(std::string_view f) {
    return f == "_id" || f == "_read_permission" || f == "_write_permission";
}

std::string placeholder(std::uint32_t n) { return "$" + std::to_string(n); }

void append_quoted(std::string& out, std::string_view s) { lib::debug_fmt::append_quoted(out, s); }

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
    if (auto r = check_field(c.field()); !r) return r.failure();
    switch (c.op()) {
        case Op::Regex:
        case Op::Regexi: {
            const std::uint32_t n = counter++;
            if (!j_is_string(c.operand())) {
                return lib::fail(c.op() == Op::Regex ? "Invalid value for Regex" : "Invalid value for Regexi");
            }
            params.emplace_back(std::string(j_string(c.operand())));
            return field_path(c.field(), true) + (c.op() == Op::Regex ? " ~ " : " ~* ") + placeholder(n);
        }
        case Op::In: return in_to_sql(counter, params, c.field(), c.operand());
        case Op::Nin: {
            auto r = in_to_sql(counter, params, c.field(), c.operand());
            if (!r) return r;
            return "(NOT (" + *r + "))";
        }
        default: return compare_to_sql(counter, params, c.field(), compare_op_text(c.op()), c.operand());
    }
}

}  // namespace

std::string_view op_name(Op op) noexcept { return kNames[static_cast<std::size_t>(op)]; }

std::optional<Op> op_from_name(std::string_view name) noexcept {
    for (std::size_t i = 0; i < kNames.size(); ++i) {
        if (kNames[i] == name) return static_cast<Op>(i);
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------
// Condition: copying and destruction walk the tree with explicit stacks.

Condition Condition::all(std::vector<Condition> children) {
    Condition c;
    c.op_ = Op::And;
    c.children_ = std::move(children);
    return c;
}

Condition Condition::any(std::vector<Condition> children) {
    Condition c;
    c.op_ = Op::Or;
    c.children_ = std::move(children);
    return c;
}

Condition Condition::negate(Condition child) {
    Condition c;
    c.op_ = Op::Not;
    c.children_.push_back(std::move(child));
    return c;
}

Condition Condition::compare(Op op, std::string field, lib::json::Value operand) {
    Condition c;
    c.op_ = op;
    c.field_ = std::move(field);
    c.operand_ = std::move(operand);
    return c;
}

Condition::~Condition() {
    if (children_.empty()) return;
    // Take the subtrees apart level by level: every node destroyed here has
    // already given its children away, so no destructor call nests.
    std::vector<Condition> pending = std::move(children_);
    children_.clear();
    while (!pending.empty()) {
        Condition node = std::move(pending.back());
        pending.pop_back();
        for (auto& child : node.children_) pending.push_back(std::move(child));
        node.children_.clear();
    }
}

Condition::Condition(const Condition& other) : op_(other.op_), field_(other.field_), operand_(other.operand_) {
    // Copy the subtrees breadth-first: each pair is (source, destination).
    std::vector<std::pair<const Condition*, Condition*>> work;
    work.emplace_back(&other, this);
    while (!work.empty()) {
        auto [src, dst] = work.back();
        work.pop_back();
        dst->children_.reserve(src->children_.size());
        for (const auto& child : src->children_) {
            Condition& copy = dst->children_.emplace_back();
            copy.op_ = child.op_;
            copy.field_ = child.field_;
            copy.operand_ = child.operand_;
        }
        for (std::size_t i = 0; i < src->children_.size(); ++i) {
            work.emplace_back(&src->children_[i], &dst->children_[i]);
        }
    }
}

Condition& Condition::operator=(const Condition& other) {
    if (this != &other) {
        Condition copy(other);
        *this = std::move(copy);
    }
    return *this;
}

Condition& Condition::operator=(Condition&& other) noexcept {
    if (this != &other) {
        Condition old(std::move(*this));  // released iteratively by its destructor
        op_ = other.op_;
        children_ = std::move(other.children_);
        field_ = std::move(other.field_);
        operand_ = std::move(other.operand_);
        other.children_.clear();
    }
    return *this;
}

bool operator==(const Condition& a, const Condition& b) {
    std::vector<std::pair<const Condition*, const Condition*>> work{{&a, &b}};
    while (!work.empty()) {
        auto [x, y] = work.back();
        work.pop_back();
        if (x->op_ != y->op_ || x->field_ != y->field_ || !(x->operand_ == y->operand_) ||
            x->children_.size() != y->children_.size()) {
            return false;
        }
        for (std::size_t i = 0; i < x->children_.size(); ++i) work.emplace_back(&x->children_[i], &y->children_[i]);
    }
    return true;
}

std::string Condition::debug() const {
    // Each stack entry is a node and how many of its children were written.
    std::string out;
    struct Frame {
        const Condition* node;
        std::size_t next;
    };
    std::vector<Frame> stack;
    stack.push_back({this, 0});
    out += op_name(op_);
    out += '(';
    if (op_ == Op::And || op_ == Op::Or) out += '[';
    while (!stack.empty()) {
        Frame& f = stack.back();
        const Condition* n = f.node;
        if (is_comparison(n->op_)) {
            append_quoted(out, n->field_);
            out += ", ";
            lib::json::append_debug(out, n->operand_);
            out += ')';
            stack.pop_back();
            continue;
        }
        const bool list = n->op_ != Op::Not;
        if (f.next < n->children_.size()) {
            if (list && f.next > 0) out += ", ";
            const Condition* child = &n->children_[f.next++];
            out += op_name(child->op_);
            out += '(';
            if (child->op_ == Op::And || child->op_ == Op::Or) out += '[';
            stack.push_back({child, 0});
            continue;
        }
        if (list) out += ']';
        out += ')';
        stack.pop_back();
    }
    return out;
}

// ---------------------------------------------------------------------------
// Readers.

namespace {

std::string_view payload_kind(Op op) { return is_comparison(op) ? "tuple variant" : "newtype variant"; }

std::string unknown_variant_text(std::string_view name) {
    return lib::codec::unknown_variant(name, std::span<const std::string_view>(kNames.data(), kNames.size()));
}

bool read_payload_json(lib::json::Reader& r, Op op, Condition& out) {
    switch (op) {
        case Op::And:
        case Op::Or: {
            std::vector<Condition> children;
            bool ok = r.read_seq("a sequence", [&](lib::json::SeqAccess& seq) {
                bool more = false;
                while (true) {
                    if (!seq.next(more)) return false;
                    if (!more) return true;
                    Condition child;
                    if (!Condition::deserialize_json(r, child)) return false;
                    children.push_back(std::move(child));
                }
            });
            if (!ok) return false;
            out = op == Op::And ? Condition::all(std::move(children)) : Condition::any(std::move(children));
            return true;
        }
        case Op::Not: {
            Condition child;
            if (!Condition::deserialize_json(r, child)) return false;
            out = Condition::negate(std::move(child));
            return true;
        }
        default: {
            std::string field;
            lib::json::Value operand;
            const std::string missing = Condition::expecting(op, true);
            bool ok = r.read_seq(Condition::expecting(op), [&](lib::json::SeqAccess& seq) {
                bool more = false;
                if (!seq.next(more)) return false;
                if (!more) return r.fail_custom(lib::codec::invalid_length(0, missing));
                if (!r.read_string(field)) return false;
                if (!seq.next(more)) return false;
                if (!more) return r.fail_custom(lib::codec::invalid_length(1, missing));
                return r.read_value(operand);
            });
            if (!ok) return false;
            out = Condition::compare(op, std::move(field), std::move(operand));
            return true;
        }
    }
}

}  // namespace

std::string Condition::expecting(std::optional<Op> op, bool missing_elements) {
    if (!op) return "enum Condition";
    if (!is_comparison(*op)) return "a sequence";
    std::string t = "tuple variant Condition::" + std::string(op_name(*op));
    if (missing_elements) t += " with 2 elements";
    return t;
}

namespace {

// Reads a variant name (a JSON string) into `op`; a name that matches no
// variant fails with the variant-name error at the name.
bool read_variant_name_json(lib::json::Reader& r, std::optional<Op>& op) {
    std::string_view name;
    if (!r.read_str(name, "variant identifier")) return false;
    op = op_from_name(name);
    if (op) return true;
    r.fail_custom(unknown_variant_text(name));
    r.fix_position();
    return false;
}

}  // namespace

bool Condition::deserialize_json(lib::json::Reader& r, Condition& out) {
    using lib::json::Code;
    const int c = r.skip_ws();
    if (c < 0) return r.fail_peek(Code::EofWhileParsingValue);
    if (c == '"') {
        // A bare name never makes a condition.
        std::optional<Op> op;
        if (!read_variant_name_json(r, op)) return false;
        return r.fail_custom(lib::codec::invalid_type(lib::codec::Unexpected::of(lib::codec::Unexpected::Kind::UnitVariant),
                                                      payload_kind(*op)));
    }
    if (c != '{') return r.fail_peek(Code::ExpectedSomeValue);
    if (!r.enter()) return false;
    r.eat();
    std::optional<Op> op;
    if (!read_variant_name_json(r, op)) return false;
    if (!r.parse_object_colon()) return false;
    if (!read_payload_json(r, *op, out)) return false;
    r.leave();
    const int e = r.skip_ws();
    if (e == '}') {
        r.eat();
        return true;
    }
    return r.fail(e < 0 ? Code::EofWhileParsingObject : Code::ExpectedSomeValue);
}

lib::Result<Condition> Condition::from_json_text(std::string_view text) {
    lib::json::Reader r(text, lib::json::Reader::kDefaultDepth);
    Condition c;
    if (!deserialize_json(r, c) || !r.end()) return lib::fail(r.take_error().text());
    return c;
}

bool Condition::variant_from_name(lib::msgpack::Reader& r, std::string_view name, Op& out) {
    auto op = op_from_name(name);
    if (!op) return r.fail(unknown_variant_text(lib::text::utf8_lossy(name)));
    out = *op;
    return true;
}

bool Condition::variant_from_index(lib::msgpack::Reader& r, std::uint64_t index, Op& out) {
    if (index >= kVariantCount) {
        return r.fail(lib::codec::invalid_value(lib::codec::Unexpected::unsigned_int(index), "variant index 0 <= i < 13"));
    }
    out = static_cast<Op>(index);
    return true;
}

bool Condition::read_variant_msgpack(lib::msgpack::Reader& r, Op& out) {
    using K = lib::msgpack::Item::Kind;
    lib::msgpack::Item item;
    if (!r.read_item(item)) return false;
    switch (item.kind) {
        case K::Str:
            // Invalid UTF-8 can name no variant: the reader's UTF-8 error.
            if (!lib::text::is_utf8(item.data)) return r.invalid_type(item, "variant identifier");
            return variant_from_name(r, item.data, out);
        case K::Bin: return variant_from_name(r, item.data, out);
        case K::Unsigned: return variant_from_index(r, item.u, out);
        default: return r.invalid_type(item, "variant identifier");
    }
}

bool Condition::reject_unit_variant(lib::msgpack::Reader& r) {
    Op op;
    if (!read_variant_msgpack(r, op)) return false;
    return r.fail(lib::codec::invalid_type(lib::codec::Unexpected::of(lib::codec::Unexpected::Kind::UnitVariant),
                                           payload_kind(op)));
}

bool Condition::read_tuple_msgpack(lib::msgpack::Reader& r, Op op, Condition& out) {
    std::string field;
    lib::json::Value operand;
    const std::string missing = expecting(op, true);
    bool ok = r.read_seq(expecting(op), [&](lib::msgpack::SeqAccess& seq) {
        // For a bin read as a list the elements come from another reader.
        auto& rr = seq.reader();
        if (!seq.next()) return rr.fail(lib::codec::invalid_length(0, missing));
        if (!rr.read_string(field)) return false;
        if (!seq.next()) return rr.fail(lib::codec::invalid_length(1, missing));
        return rr.read_value(operand);
    });
    if (!ok) return false;
    out = compare(op, std::move(field), std::move(operand));
    return true;
}

bool Condition::visit_enum_msgpack(lib::msgpack::Reader& r, Condition& out) {
    if (r.byte_elements()) {
        // An element of a bin read as a list: an integer, which starts no condition.
        lib::msgpack::Item item;
        if (!r.read_item(item)) return false;
        return r.invalid_type(item, expecting());
    }
    std::uint8_t m;
    if (!r.read_marker(m)) return false;
    const bool is_map = (m >= 0x80 && m <= 0x8f) || m == 0xde || m == 0xdf;
    if (!is_map) {
        r.put_back(m);
        return reject_unit_variant(r);
    }
    lib::msgpack::Item item;
    if (!r.read_item_after(m, item)) return false;
    if (item.len != 1) return r.fail("array had incorrect length, expected " + std::to_string(item.len));
    if (!r.enter()) return false;
    Op op;
    if (!read_variant_msgpack(r, op)) return false;
    bool ok;
    switch (op) {
        case Op::And:
        case Op::Or: {
            std::vector<Condition> children;
            ok = r.read_seq("a sequence", [&](lib::msgpack::SeqAccess& seq) {
                while (seq.next()) {
                    Condition child;
                    if (!visit_enum_msgpack(seq.reader(), child)) return false;
                    children.push_back(std::move(child));
                }
                return true;
            });
            if (ok) out = op == Op::And ? all(std::move(children)) : any(std::move(children));
            break;
        }
        case Op::Not: {
            Condition child;
            ok = visit_enum_msgpack(r, child);
            if (ok) out = negate(std::move(child));
            break;
        }
        default: ok = read_tuple_msgpack(r, op, out); break;
    }
    if (!ok) return false;
    r.leave();
    return true;
}

bool record_read_json(lib::json::Reader& r, Condition& out) { return Condition::deserialize_json(r, out); }
bool record_read_msgpack(lib::msgpack::Reader& r, Condition& out) { return Condition::visit_enum_msgpack(r, out); }
void record_debug(lib::debug_fmt::Writer& w, const Condition& c) { w.word(c.debug()); }

// ---------------------------------------------------------------------------
// Translation.

lib::Result<void> check_field(std::string_view field) {
    if (field.find_first_of("'();") != std::string_view::npos) return lib::fail("Invalid characters in input");
    return {};
}

std::string field_path(std::string_view field, bool text) {
    std::string out = text ? "data#>>'{" : "data#>'{";
    for (char c : field) out += c == '.' ? ',' : c;
    out += "}'";
    return out;
}

lib::Result<std::string> compare_to_sql(std::uint32_t& counter, Params& params, std::string_view field,
                                        std::string_view op, const lib::json::Value& operand) {
    const std::uint32_t n = counter++;
    const std::string tail = " " + std::string(op) + " " + placeholder(n);
    if (j_is_number(operand) && is_time_column(field)) {
        auto i = j_whole_i64(operand);
        if (!i) return lib::fail("Invalid value for op " + std::string(op));
        params.emplace_back(*i);
        return std::string(field) + tail;
    }
    if (j_is_string(operand) && is_text_column(field)) {
        params.emplace_back(std::string(j_string(operand)));
        return std::string(field) + tail;
    }
    if (j_is_scalar(operand)) {
        params.emplace_back(operand);
        return field_path(field, false) + tail;
    }
    return lib::fail("Invalid value for op " + std::string(op));
}

lib::Result<std::string> in_to_sql(std::uint32_t& counter, Params& params, std::string_view field,
                                   const lib::json::Value& operand) {
    if (!j_is_array(operand)) return lib::fail("Invalid value for op IN");
    const auto& items = j_array(operand);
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
        return (id ? std::string("_id") : field_path(field, true)) + any;
    }
    return lib::fail("Invalid value for op IN");
}

lib::Result<std::string> to_sql(const Condition& root, Params& params, std::uint32_t& counter) {
    // The text comes out in order (a node's opening, its children with their
    // separators, its closing), so one buffer and an explicit stack of
    // (node, next child) suffice: linear in the size of the tree.
    std::string out;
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
        out += c.op() == Op::Not ? "(NOT (" : "(";
        stack.push_back({&c, 0});
        return {};
    };
    if (auto r = enter(root); !r) return r.failure();
    while (!stack.empty()) {
        Frame& f = stack.back();
        const auto& kids = f.node->children();
        if (f.next < kids.size()) {
            if (f.next > 0) out += f.node->op() == Op::Or ? " OR " : " AND ";
            const Condition& child = kids[f.next++];
            if (auto r = enter(child); !r) return r.failure();
            continue;
        }
        out += f.node->op() == Op::Not ? "))" : ")";
        stack.pop_back();
    }
    return out;
}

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

std::vector<std::string> sort_terms(std::string_view sort) {
    std::vector<std::string> terms;
    std::size_t i = 0;
    while (i < sort.size()) {
        std::size_t j = sort.find_first_of("+-", i);
        if (j == std::string_view::npos) j = sort.size();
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
    if (auto r = check_field(sort); !r) return r.failure();
    auto terms = sort_terms(sort);
    if (terms.empty()) return std::string("_id ASC");
    std::string out;
    for (std::size_t i = 0; i < terms.size(); ++i) {
        if (i) out += ", ";
        out += terms[i];
    }
    return out;
}

}  // namespace quelvaron::db::query
