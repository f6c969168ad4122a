/*
 * Implements the flat sorted object and the out-of-line parts of the value: float construction,
 * equality and checked conversions. Lookups and single-key edits share one binary search, so
 * members_ must stay strictly ascending by key bytes. Bulk construction establishes that order,
 * and each edit keeps it by working at the position the search returns. The value functions test
 * kind_ before they touch the union, since it alone says which member is live.
 */
#include "lib/json/value.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>


namespace lib::json {

namespace {

// Gives the first member whose key is not less than `key`, so an absent key yields its insertion
// point: among a and c, searching b lands on c. Callers must therefore check for the end and
// compare the key themselves.
std::vector<Member>::const_iterator lower(const std::vector<Member>& m, std::string_view key) {
    return std::lower_bound(m.begin(), m.end(), key,
                            [](const Member& a, std::string_view k) { return std::string_view(a.key) < k; });
}

}  // namespace

Object::Object(std::initializer_list<Member> members)
    : Object(from_entries(std::vector<Member>(members))) {}

Object Object::from_entries(std::vector<Member> entries) {
    bool sorted = true;
    for (std::size_t i = 1; i < entries.size(); ++i) {
        // Equal neighbours fail this test too, which sends duplicates to from_range to be dropped.
        // Zero or one entry counts as sorted.
        if (!(entries[i - 1].key < entries[i].key)) {
            sorted = false;
            break;
        }
    }
    if (sorted) {
        Object o;
        o.members_ = std::move(entries);
        return o;
    }
    return from_range(entries.data(), entries.data() + entries.size());
}

Object Object::from_range(Member* first, Member* last) {
    Object o;
    const auto n = static_cast<std::size_t>(last - first);
    // Stable sort of positions by key; insertion sort for the usual small
    // objects (in order input costs n - 1 comparisons).
    std::uint32_t small[32];
    std::vector<std::uint32_t> large;
    std::uint32_t* idx = small;
    if (n > 32) {
        large.resize(n);
        idx = large.data();
    }
    for (std::size_t i = 0; i < n; ++i) idx[i] = static_cast<std::uint32_t>(i);
    // Bytes compare as unsigned, because a signed char would put 0xC3 before 'a'. When one key is
    // a prefix of the other, or empty, memcmp gives 0 and the shorter key goes first.
    auto less = [first](std::uint32_t a, std::uint32_t b) {
        const std::string& x = first[a].key;
        const std::string& y = first[b].key;
        const std::size_t m = x.size() < y.size() ? x.size() : y.size();
        if (m != 0 && x[0] != y[0]) return static_cast<unsigned char>(x[0]) < static_cast<unsigned char>(y[0]);
        int c = std::memcmp(x.data(), y.data(), m);
        return c < 0 || (c == 0 && x.size() < y.size());
    };
    if (n <= 32) {
        for (std::size_t i = 1; i < n; ++i) {
            std::uint32_t v = idx[i];
            std::size_t j = i;
            // Stops at an equal key, so duplicates stay in arrival order, which the pass below
            // relies on.
            while (j > 0 && less(v, idx[j - 1])) {
                idx[j] = idx[j - 1];
                --j;
            }
            idx[j] = v;
        }
    } else {
        std::stable_sort(idx, idx + n, less);
    }
    o.members_.reserve(n);
    // Entries b:1, a:2, b:5 give positions 1, 0, 2: a is kept, b:1 is skipped because the next key
    // equals it, and b:5 is kept. The test looks only ahead, at entries not yet moved from.
    for (std::size_t k = 0; k < n; ++k) {
        // Of equal keys (adjacent, in arrival order) keep the last.
        if (k + 1 < n && first[idx[k + 1]].key == first[idx[k]].key) continue;
        o.members_.push_back(std::move(first[idx[k]]));
    }
    return o;
}

const Value* Object::find(std::string_view key) const noexcept {
    auto it = lower(members_, key);
    // Points into the vector, so inserting or erasing members can invalidate it.
    if (it != members_.end() && it->key == key) return &it->value;
    return nullptr;
}

Value* Object::find(std::string_view key) noexcept {
    return const_cast<Value*>(static_cast<const Object*>(this)->find(key));
}

Value& Object::operator[](std::string_view key) {
    // The search returns a const iterator; its offset from the start gives the mutable one.
    auto it = members_.begin() + (lower(members_, key) - members_.cbegin());
    if (it != members_.end() && it->key == key) return it->value;
    return members_.insert(it, Member{std::string(key), Value()})->value;
}

void Object::insert_or_assign(std::string key, Value value) {
    auto it = members_.begin() + (lower(members_, key) - members_.cbegin());
    if (it != members_.end() && it->key == key) {
        it->value = std::move(value);
        return;
    }
    members_.insert(it, Member{std::move(key), std::move(value)});
}

bool Object::erase(std::string_view key) {
    auto it = members_.begin() + (lower(members_, key) - members_.cbegin());
    if (it == members_.end() || it->key != key) return false;
    members_.erase(it);
    return true;
}

// Memberwise comparison is enough because both sides are sorted: insertion order cannot make equal
// objects differ.
bool operator==(const Object& a, const Object& b) { return a.members_ == b.members_; }

// u_ is set even for null, since construct_from copies u_ for null as well.
Value::Value(double d) noexcept : kind_(Kind::Null), u_(0) {
    if (std::isfinite(d)) {
        kind_ = Kind::Float;
        f_ = d;
    }
}

bool operator==(const Value& a, const Value& b) {
    // The integer constructor picks the kind by sign, so Unsigned and Signed never hold the same
    // number and no integer match is lost here.
    if (a.kind_ != b.kind_) return false;
    switch (a.kind_) {
        case Value::Kind::Null: return true;
        case Value::Kind::Bool: return a.b_ == b.b_;
        case Value::Kind::Unsigned: return a.u_ == b.u_;
        case Value::Kind::Signed: return a.i_ == b.i_;
        case Value::Kind::Float: return a.f_ == b.f_;
        case Value::Kind::String: return a.s_ == b.s_;
        case Value::Kind::Array: return a.a_ == b.a_;
        case Value::Kind::Object: return a.o_ == b.o_;
    }
    return false;
}

std::optional<bool> Value::to_bool() const noexcept {
    if (kind_ == Kind::Bool) return b_;
    return std::nullopt;
}

std::optional<std::int64_t> Value::to_i64() const noexcept {
    if (kind_ == Kind::Unsigned) {
        // 9223372036854775807 still converts; one more gives nullopt.
        if (u_ <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(u_);
        return std::nullopt;
    }
    if (kind_ == Kind::Signed) return i_;
    return std::nullopt;
}

std::optional<std::uint64_t> Value::to_u64() const noexcept {
    if (kind_ == Kind::Unsigned) return u_;
    return std::nullopt;
}

std::optional<double> Value::to_f64() const noexcept {
    switch (kind_) {
        // Integers above 2^53 may round: 9007199254740993 becomes 9007199254740992.
        case Kind::Unsigned: return static_cast<double>(u_);
        case Kind::Signed: return static_cast<double>(i_);
        case Kind::Float: return f_;
        default: return std::nullopt;
    }
}

}  // namespace lib::json
