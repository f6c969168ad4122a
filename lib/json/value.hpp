#pragma once
// The JSON value: null, boolean, number, string, array or object.
//
// Numbers keep how they were read: an integer that fits is held as an unsigned
// 64-bit integer when it is not negative and as a signed one when it is
// negative; every other number (one written with a fraction or an exponent, or
// an integer beyond the 64-bit ranges) is a finite 64-bit float. A float that is
// not finite cannot be held: constructing a Value from one gives null.
//
// An object holds one member per key, kept in ascending byte order of the keys
// (a sorted flat vector); inserting a key that is already there replaces its
// value.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace lib::json {

class Value;
struct Member;

using Array = std::vector<Value>;

// Members sorted by key (byte order), keys unique.
class Object {
public:
    using iterator = std::vector<Member>::iterator;
    using const_iterator = std::vector<Member>::const_iterator;

    Object() = default;
    Object(std::initializer_list<Member> members);

    // Builds an object from members in arrival order: of two equal keys the
    // later one wins. Fast when the keys already arrive sorted and unique.
    static Object from_entries(std::vector<Member> entries);

    std::size_t size() const noexcept;
    bool empty() const noexcept;
    // Iteration is in key order. Keys must not be changed through iterators.
    iterator begin() noexcept;
    iterator end() noexcept;
    const_iterator begin() const noexcept;
    const_iterator end() const noexcept;

    const Value* find(std::string_view key) const noexcept;
    Value* find(std::string_view key) noexcept;
    bool contains(std::string_view key) const noexcept { return find(key) != nullptr; }
    // The value for `key`, inserted as null when absent.
    Value& operator[](std::string_view key);
    // Sets `key` to `value`, replacing an existing value.
    void insert_or_assign(std::string key, Value value);
    // Removes `key`; false when it was absent.
    bool erase(std::string_view key);
    void clear() noexcept;
    void reserve(std::size_t n);

    const std::vector<Member>& members() const noexcept { return members_; }

    friend bool operator==(const Object& a, const Object& b);

private:
    std::vector<Member> members_;
};

class Value {
public:
    // Order matches the alternatives of the variant below.
    enum class Kind : std::uint8_t { Null, Bool, Unsigned, Signed, Float, String, Array, Object };

    Value() noexcept = default;
    Value(std::nullptr_t) noexcept {}  // NOLINT
    Value(bool b) noexcept : v_(std::in_place_index<1>, b) {}  // NOLINT
    // Integers: not negative -> Unsigned, negative -> Signed.
    template <class I>
        requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>)
    Value(I i) noexcept {  // NOLINT
        if constexpr (std::is_signed_v<I>) {
            if (i < 0) {
                v_.template emplace<3>(static_cast<std::int64_t>(i));
                return;
            }
        }
        v_.template emplace<2>(static_cast<std::uint64_t>(i));
    }
    // A float that is not finite gives null.
    Value(double d) noexcept;  // NOLINT
    Value(std::string s) noexcept : v_(std::in_place_index<5>, std::move(s)) {}  // NOLINT
    Value(std::string_view s) : v_(std::in_place_index<5>, s) {}  // NOLINT
    Value(const char* s) : v_(std::in_place_index<5>, s) {}  // NOLINT
    Value(Array a) noexcept : v_(std::in_place_index<6>, std::move(a)) {}  // NOLINT
    Value(Object o) noexcept : v_(std::in_place_index<7>, std::move(o)) {}  // NOLINT

    Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
    bool is_null() const noexcept { return kind() == Kind::Null; }
    bool is_bool() const noexcept { return kind() == Kind::Bool; }
    bool is_number() const noexcept {
        auto k = kind();
        return k == Kind::Unsigned || k == Kind::Signed || k == Kind::Float;
    }
    // An integer (Unsigned or Signed); a float is never one, even 1.0.
    bool is_integer() const noexcept { return kind() == Kind::Unsigned || kind() == Kind::Signed; }
    bool is_float() const noexcept { return kind() == Kind::Float; }
    bool is_string() const noexcept { return kind() == Kind::String; }
    bool is_array() const noexcept { return kind() == Kind::Array; }
    bool is_object() const noexcept { return kind() == Kind::Object; }

    // Unchecked accessors: the kind must match.
    bool as_bool() const { return std::get<1>(v_); }
    std::uint64_t as_unsigned() const { return std::get<2>(v_); }
    std::int64_t as_signed() const { return std::get<3>(v_); }
    double as_float() const { return std::get<4>(v_); }
    const std::string& as_string() const { return std::get<5>(v_); }
    std::string& as_string() { return std::get<5>(v_); }
    const Array& as_array() const { return std::get<6>(v_); }
    Array& as_array() { return std::get<6>(v_); }
    const Object& as_object() const { return std::get<7>(v_); }
    Object& as_object() { return std::get<7>(v_); }

    // Checked views: nullptr / nullopt when the kind does not fit.
    const std::string* if_string() const noexcept { return std::get_if<5>(&v_); }
    const Array* if_array() const noexcept { return std::get_if<6>(&v_); }
    Array* if_array() noexcept { return std::get_if<6>(&v_); }
    const Object* if_object() const noexcept { return std::get_if<7>(&v_); }
    Object* if_object() noexcept { return std::get_if<7>(&v_); }
    std::optional<bool> to_bool() const noexcept;
    // An integer that fits the type (floats never convert).
    std::optional<std::int64_t> to_i64() const noexcept;
    std::optional<std::uint64_t> to_u64() const noexcept;
    // Any number, as a double.
    std::optional<double> to_f64() const noexcept;

    // Same kind and same value (an integer never equals a float).
    friend bool operator==(const Value& a, const Value& b);

private:
    // Object is declared complete above; Array is a vector of the incomplete Value.
    std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, Array,
                 Object>
        v_;
};

struct Member {
    std::string key;
    Value value;
    friend bool operator==(const Member&, const Member&) = default;
};

inline std::size_t Object::size() const noexcept { return members_.size(); }
inline bool Object::empty() const noexcept { return members_.empty(); }
inline Object::iterator Object::begin() noexcept { return members_.begin(); }
inline Object::iterator Object::end() noexcept { return members_.end(); }
inline Object::const_iterator Object::begin() const noexcept { return members_.begin(); }
inline Object::const_iterator Object::end() const noexcept { return members_.end(); }
inline void Object::clear() noexcept { members_.clear(); }
inline void Object::reserve(std::size_t n) { members_.reserve(n); }

// The debug form on one line: Null, Bool(true), Number(1.5), String("x"),
// Array [Number(1), Null], Object {"k": Bool(false)} (strings quoted as in the
// indented debug form; numbers as the JSON writer writes them).
std::string debug(const Value& v);
void append_debug(std::string& out, const Value& v);

}  // namespace lib::json
