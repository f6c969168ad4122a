// The condition tree: building, copying, comparing, printing and destroying
// it, none of them recursive.
#include "src/db/query.hpp"

#include <array>
#include <utility>

#include "lib/debug_fmt/debug_fmt.hpp"
#include "lib/json/value.hpp"

namespace quelvaron::db::query {

namespace {

// The position of a name is the numeric value of its Op, in both directions of the lookup, so this
// list and the enum must keep the same order.
constexpr std::array<std::string_view, kVariantCount> kNames = {
    "And", "Or", "Not", "Regex", "Regexi", "Eq", "Ne", "Gt", "Lt", "Gte", "Lte", "In", "Nin"};

void append_quoted(std::string& out, std::string_view s) { lib::debug_fmt::append_quoted(out, s); }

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

// Takes a single child, the shape that `debug` relies on when it prints Not without a list.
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
        // Grandchildren move to `pending` before their parent dies, so a chain of 100000 Not nodes
        // uses heap memory instead of 100000 nested calls.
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
        // Pointers are taken in a second pass, once the vector has its final length; taken while
        // it grew, they could dangle. Later steps fill only the children of these nodes, so the
        // addresses stay valid.
        for (std::size_t i = 0; i < src->children_.size(); ++i) {
            work.emplace_back(&src->children_[i], &dst->children_[i]);
        }
    }
}

Condition& Condition::operator=(const Condition& other) {
    if (this != &other) {
        // Copying first leaves this object unchanged if an allocation throws, and keeps the source
        // intact when it is a node inside this very tree.
        Condition copy(other);
        *this = std::move(copy);
    }
    return *this;
}

Condition& Condition::operator=(Condition&& other) noexcept {
    if (this != &other) {
        // `other` may be a node inside this tree: `old` then keeps it alive until the function
        // returns, so its parts can still be moved out below.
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
        // Order counts: And of a, b differs from And of b, a. The equal sizes tested here make the
        // shared index below valid for both sides.
        if (x->op_ != y->op_ || x->field_ != y->field_ || !(x->operand_ == y->operand_) ||
            x->children_.size() != y->children_.size()) {
            return false;
        }
        for (std::size_t i = 0; i < x->children_.size(); ++i) work.emplace_back(&x->children_[i], &y->children_[i]);
    }
    return true;
}

// Writes a node's opening when it is pushed and its closing when its children are done. For Not
// over Eq on "n" with 5 that is "Not(", "Eq(", the field and operand with ")", then the outer ")",
// giving Not(Eq("n", Number(5))).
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
            // `next` advances before the child goes on the stack, so the parent resumes at the
            // following sibling.
            const Condition* child = &n->children_[f.next++];
            out += op_name(child->op_);
            out += '(';
            if (child->op_ == Op::And || child->op_ == Op::Or) out += '[';
            // This can reallocate the stack and leave `f` dangling, so the loop starts over and
            // fetches it again.
            stack.push_back({child, 0});
            continue;
        }
        // Reached at once for And or Or without children, which print as And([]) and Or([]).
        if (list) out += ']';
        out += ')';
        stack.pop_back();
    }
    return out;
}

void record_debug(lib::debug_fmt::Writer& w, const Condition& c) { w.word(c.debug()); }

}  // namespace quelvaron::db::query
