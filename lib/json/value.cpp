#include "lib/json/value.hpp"

#include <algorithm>
#include <cmath>


namespace lib::json {

namespace {

bool key_less(const Member& a, const Member& b) { return a.key < b.key; }

std::vector<Member>::const_iterator lower(const std::vector<Member>& m, std::string_view key) {
    return std::lower_bound(m.begin(), m.end(), key,
                            [](const Member& a, std::string_view k) { return std::string_view(a.key) < k; });
}

}  // namespace

Object::Object(std::initializer_list<Member> members)
    : Object(from_entries(std::vector<Member>(members))) {}

Object Object::from_entries(std::vector<Member> entries) {
    Object o;
    bool sorted = true;
    for (std::size_t i = 1; i < entries.size(); ++i) {
        if (!(entries[i - 1].key < entries[i].key)) {
            sorted = false;
            break;
        }
    }
    if (!sorted) {
        std::stable_sort(entries.begin(), entries.end(), key_less);
        // Of equal keys (adjacent, in arrival order) keep the last.
        std::size_t out = 0;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            if (i + 1 < entries.size() && entries[i + 1].key == entries[i].key) continue;
            if (out != i) entries[out] = std::move(entries[i]);
            ++out;
        }
        entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(out), entries.end());
    }
    o.members_ = std::move(entries);
    return o;
}

const Value* Object::find(std::string_view key) const noexcept {
    auto it = lower(members_, key);
    if (it != members_.end() && it->key == key) return &it->value;
    return nullptr;
}

Value* Object::find(std::string_view key) noexcept {
    return const_cast<Value*>(static_cast<const Object*>(this)->find(key));
}

Value& Object::operator[](std::string_view key) {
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

bool operator==(const Object& a, const Object& b) { return a.members_ == b.members_; }

Value::Value(double d) noexcept {
    if (std::isfinite(d)) v_.emplace<4>(d);
}

bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

std::optional<bool> Value::to_bool() const noexcept {
    if (auto p = std::get_if<1>(&v_)) return *p;
    return std::nullopt;
}

std::optional<std::int64_t> Value::to_i64() const noexcept {
    if (auto p = std::get_if<2>(&v_)) {
        if (*p <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(*p);
        return std::nullopt;
    }
    if (auto p = std::get_if<3>(&v_)) return *p;
    return std::nullopt;
}

std::optional<std::uint64_t> Value::to_u64() const noexcept {
    if (auto p = std::get_if<2>(&v_)) return *p;
    return std::nullopt;
}

std::optional<double> Value::to_f64() const noexcept {
    switch (kind()) {
        case Kind::Unsigned: return static_cast<double>(std::get<2>(v_));
        case Kind::Signed: return static_cast<double>(std::get<3>(v_));
        case Kind::Float: return std::get<4>(v_);
        default: return std::nullopt;
    }
}

}  // namespace lib::json
