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
#include <new>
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
    // The same from a range of members, moved out of it.
    static Object from_range(Member* first, Member* last);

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
    enum class Kind : std::uint8_t { Null, Bool, Unsigned, Signed, Float, String, Array, Object };

    Value() noexcept : kind_(Kind::Null), u_(0) {}
    Value(std::nullptr_t) noexcept : Value() {}  // NOLINT
    Value(bool b) noexcept : kind_(Kind::Bool), b_(b) {}  // NOLINT
    // Integers: not negative -> Unsigned, negative -> Signed.
    template <class I>
        requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>)
    Value(I i) noexcept : kind_(Kind::Unsigned), u_(static_cast<std::uint64_t>(i)) {  // NOLINT
        if constexpr (std::is_signed_v<I>) {
            if (i < 0) {
                kind_ = Kind::Signed;
                i_ = static_cast<std::int64_t>(i);
            }
        }
    }
    // A float that is not finite gives null.
    Value(double d) noexcept;  // NOLINT
    Value(std::string s) noexcept : kind_(Kind::String), s_(std::move(s)) {}  // NOLINT
    Value(std::string_view s) : kind_(Kind::String), s_(s) {}  // NOLINT
    Value(const char* s) : kind_(Kind::String), s_(s) {}  // NOLINT
    Value(Array a) noexcept;  // NOLINT
    Value(Object o) noexcept;  // NOLINT

    Value(const Value& other);
    Value(Value&& other) noexcept;
    Value& operator=(const Value& other);
    Value& operator=(Value&& other) noexcept;
    ~Value();

    Kind kind() const noexcept { return kind_; }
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
    bool as_bool() const noexcept { return b_; }
    std::uint64_t as_unsigned() const noexcept { return u_; }
    std::int64_t as_signed() const noexcept { return i_; }
    double as_float() const noexcept { return f_; }
    const std::string& as_string() const noexcept { return s_; }
    std::string& as_string() noexcept { return s_; }
    const Array& as_array() const noexcept { return a_; }
    Array& as_array() noexcept { return a_; }
    const Object& as_object() const noexcept { return o_; }
    Object& as_object() noexcept { return o_; }

    // Checked views: nullptr / nullopt when the kind does not fit.
    const std::string* if_string() const noexcept { return kind_ == Kind::String ? &s_ : nullptr; }
    const Array* if_array() const noexcept { return kind_ == Kind::Array ? &a_ : nullptr; }
    Array* if_array() noexcept { return kind_ == Kind::Array ? &a_ : nullptr; }
    const Object* if_object() const noexcept { return kind_ == Kind::Object ? &o_ : nullptr; }
    Object* if_object() noexcept { return kind_ == Kind::Object ? &o_ : nullptr; }
    std::optional<bool> to_bool() const noexcept;
    // An integer that fits the type (floats never convert).
    std::optional<std::int64_t> to_i64() const noexcept;
    std::optional<std::uint64_t> to_u64() const noexcept;
    // Any number, as a double.
    std::optional<double> to_f64() const noexcept;

    // Same kind and same value (an integer never equals a float).
    friend bool operator==(const Value& a, const Value& b);

private:
    void destroy() noexcept;
    void construct_from(const Value& other);
    void construct_from(Value&& other) noexcept;

    Kind kind_;
    union {
        bool b_;
        std::uint64_t u_;
        std::int64_t i_;
        double f_;
        std::string s_;
        Array a_;
        Object o_;
    };
};

struct Member {
    std::string key;
    Value value;
    friend bool operator==(const Member&, const Member&) = default;
};

inline Value::Value(Array a) noexcept : kind_(Kind::Array), a_(std::move(a)) {}
inline Value::Value(Object o) noexcept : kind_(Kind::Object), o_(std::move(o)) {}

inline void Value::destroy() noexcept {
    switch (kind_) {
        case Kind::String: s_.~basic_string(); break;
        case Kind::Array: a_.~vector(); break;
        case Kind::Object: o_.~Object(); break;
        default: break;
    }
}

inline void Value::construct_from(Value&& other) noexcept {
    kind_ = other.kind_;
    switch (kind_) {
        case Kind::String: new (&s_) std::string(std::move(other.s_)); break;
        case Kind::Array: new (&a_) Array(std::move(other.a_)); break;
        case Kind::Object: new (&o_) Object(std::move(other.o_)); break;
        default: u_ = other.u_; break;
    }
}

inline void Value::construct_from(const Value& other) {
    switch (other.kind_) {
        case Kind::String: new (&s_) std::string(other.s_); break;
        case Kind::Array: new (&a_) Array(other.a_); break;
        case Kind::Object: new (&o_) Object(other.o_); break;
        default: u_ = other.u_; break;
    }
    kind_ = other.kind_;
}

inline Value::Value(const Value& other) : kind_(Kind::Null) { construct_from(other); }
inline Value::Value(Value&& other) noexcept { construct_from(std::move(other)); }
inline Value::~Value() { destroy(); }

inline Value& Value::operator=(Value&& other) noexcept {
    if (this != &other) {
        // Taken out first: `other` may live inside this value.
        Value taken(std::move(other));
        destroy();
        construct_from(std::move(taken));
    }
    return *this;
}

inline Value& Value::operator=(const Value& other) {
    if (this != &other) {
        Value copy(other);
        *this = std::move(copy);
    }
    return *this;
}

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
