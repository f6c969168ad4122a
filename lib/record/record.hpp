#pragma once
// Records declared once, with their JSON and MessagePack readers and writers
// and their debug printer derived from the declaration.
//
// Declaring a record (at the namespace of the struct):
//
//   struct AuthPayload {
//       std::string username;
//       std::string password;
//   };
//   LIB_RECORD(AuthPayload, username, password);
//
// Field options (optional), a constexpr function found by argument-dependent
// lookup, one entry per member that needs one:
//
//   constexpr auto record_options(const PatchParams*) {
//       using lib::record::field;
//       return lib::record::options(
//           field<&PatchParams::patch>.defaulted(),
//           field<&PatchParams::delete_>.rename("delete").defaulted());
//   }
//
//   .rename("x")       wire name (default: the member's name)
//   .defaulted()       when absent, the member keeps the value the record was
//                      constructed with (also for a missing trailing element
//                      of the array form)
//   .check(fn)         fn(const F&) -> std::optional<std::string>: a field
//                      check run right after the field is read; a message
//                      fails the read (see invalid_string below)
//   .flatten()         for a json::Value or json::Object member: collects every
//                      key that names no other field, with its value read as
//                      it comes; the record is then read and written as a map
//                      only, the collected keys written in place of the member.
//                      In MessagePack such a key must be a text (str or bin
//                      holding UTF-8), a number, boolean or nil key being
//                      refused once the map is read ("invalid type: integer
//                      `1`, expected a string"); a write of a member that is
//                      neither an object nor null fails before anything is
//                      written
//   .debug_with(fn)    fn(debug_fmt::Writer&, const F&): the member's debug form
//                      (for masking secrets)
//
// Forms:
//   JSON reader: an object (fields by name; unknown keys read and dropped) or an
//     array of the field values in declaration order; "invalid type: ...,
//     expected struct X", "missing field `x`", "duplicate field `x`",
//     "invalid length N, expected struct X with M elements", values after the
//     last field: "trailing characters".
//   MessagePack reader: the same, keys as str, bin or unsigned field index;
//     extra array elements: "array had incorrect length, expected M"; keys of
//     another kind: "invalid type: ..., expected field identifier".
//   JSON writer: an object of the fields in declaration order, compact.
//   MessagePack writer: an array of the field values (a record with a
//     flattened member: a map).
//   Debug printer: `Name { field: value, ... }` through lib::debug_fmt.
//   An absent optional value is null / nil / None; present, the value itself.
//
// Field types: std::string, bool, std::uint64_t, std::int64_t, std::uint32_t,
// double, json::Value, std::optional<T>, std::vector<T>,
// std::map<std::string, T>, other records, and any type that provides the
// hooks below.
//
// Hand-written types (enumerations such as a filter language) provide free
// functions found by argument-dependent lookup; each one only where used:
//
//   bool record_read_json(lib::json::Reader&, T&);
//   bool record_read_msgpack(lib::msgpack::Reader&, T&);
//   bool record_write_json(lib::record::JsonOut&, const T&);
//   bool record_write_msgpack(lib::record::MsgpackOut&, const T&);
//   void record_debug(lib::debug_fmt::Writer&, const T&);
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/describe/class.hpp>
#include <boost/describe/members.hpp>
#include <boost/describe/modifiers.hpp>
#include <boost/mp11/algorithm.hpp>
#include <boost/mp11/list.hpp>

#include "lib/codec/codec.hpp"
#include "lib/debug_fmt/debug_fmt.hpp"
#include "lib/error/error.hpp"
#include "lib/json/read.hpp"
#include "lib/json/value.hpp"
#include "lib/json/write.hpp"
#include "lib/msgpack/msgpack.hpp"
#include "lib/record/standard_codecs.hpp"

// Declares a record: its type name and its members in declaration order.
#define LIB_RECORD(T, ...)                                                             \
    BOOST_DESCRIBE_STRUCT(T, (), (__VA_ARGS__))                                        \
    [[maybe_unused]] constexpr std::string_view lib_record_name(const T*) noexcept { \
        return #T;                                                                     \
    }                                                                                  \
    static_assert(true, "")

namespace lib::record {

// "invalid value: string \"<value>\", expected <expected>": the message of a
// field check that refuses a text.
std::string invalid_string(std::string_view value, std::string_view expected);

// ---------------------------------------------------------------- field options

template <class M>
struct member_type;
template <class C, class F>
struct member_type<F C::*> {
    using type = F;
};

template <auto M>
struct Field {
    using type = typename member_type<decltype(M)>::type;

    std::string_view name{};
    bool has_default = false;
    bool flattened = false;
    std::optional<std::string> (*check_fn)(const type&) = nullptr;
    void (*debug_fn)(debug_fmt::Writer&, const type&) = nullptr;

    constexpr Field rename(std::string_view wire) const {
        Field f = *this;
        f.name = wire;
        return f;
    }
    constexpr Field defaulted() const {
        Field f = *this;
        f.has_default = true;
        return f;
    }
    constexpr Field flatten() const {
        static_assert(std::is_same_v<type, json::Value> || std::is_same_v<type, json::Object>,
                      "only a json::Value or json::Object member can be flattened");
        Field f = *this;
        f.flattened = true;
        return f;
    }
    constexpr Field check(std::optional<std::string> (*fn)(const type&)) const {
        Field f = *this;
        f.check_fn = fn;
        return f;
    }
    constexpr Field debug_with(void (*fn)(debug_fmt::Writer&, const type&)) const {
        Field f = *this;
        f.debug_fn = fn;
        return f;
    }
};

template <auto M>
inline constexpr Field<M> field{};

template <class... F>
constexpr std::tuple<F...> options(F... f) {
    return std::tuple<F...>{f...};
}

// ---------------------------------------------------------------- codecs

namespace detail {

template <class T>
concept Described = boost::describe::has_describe_members<T>::value;

template <class T>
constexpr auto get_options() {
    if constexpr (requires(const T* p) { record_options(p); }) {
        return record_options(static_cast<const T*>(nullptr));
    } else {
        return std::tuple<>{};
    }
}

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

constexpr std::string_view strip_underscore(std::string_view s) {
    if (!s.empty() && s.back() == '_') s.remove_suffix(1);
    return s;
}

template <class T, class D>
struct FieldInfo {
    using type = typename member_type<std::remove_cv_t<decltype(D::pointer)>>::type;
    using Opts = std::remove_cv_t<decltype(get_options<T>())>;
    using Key = Field<D::pointer>;
    static constexpr std::size_t opt_index = boost::mp11::mp_find<Opts, Key>::value;
    static constexpr Key opt = [] {
        if constexpr (opt_index < std::tuple_size_v<Opts>) {
            return std::get<opt_index>(get_options<T>());
        } else {
            return Key{};
        }
    }();
    static constexpr std::string_view wire = opt.name.empty() ? std::string_view(D::name) : opt.name;
    static constexpr std::string_view debug_name = strip_underscore(D::name);
    static constexpr bool has_default = opt.has_default;
    static constexpr bool flattened = opt.flattened;
    static constexpr bool optional = is_optional<type>::value;
    static type& get(T& v) { return v.*D::pointer; }
    static const type& get(const T& v) { return v.*D::pointer; }
};

// ---- per-record tables, shared algorithms
//
// A record is described at run time by its field table (names, defaults,
// flattening) and one table of function pointers per operation; the reading,
// writing and printing loops are compiled once, in record.cpp. Only the small
// per-field functions are instantiated for each record, and only for the
// operations used.

enum class Flat : std::uint8_t { None, Value, Object };

struct FieldMeta {
    std::string_view wire;
    std::string_view debug_name;
    bool has_default = false;
    bool optional = false;
    Flat flat = Flat::None;
    void (*reset)(void*) = nullptr;           // an optional member: to none
    void* (*member)(void*) = nullptr;         // a flattened member
    const void* (*cmember)(const void*) = nullptr;
};

struct RecordMeta {
    std::string_view name;
    std::string expected;      // "struct X"
    std::string expected_len;  // "struct X with N elements"
    const FieldMeta* fields = nullptr;
    std::size_t count = 0;
    std::size_t flatten = 0;  // == count when no member is flattened
    // The field with this wire name (never the flattened one), or -1.
    int index_of(std::string_view key) const noexcept;
};

using JsonReadFn = bool (*)(json::Reader&, void*);
using MsgpackReadFn = bool (*)(msgpack::Reader&, void*);
using JsonWriteFn = bool (*)(JsonOut&, const void*);
using MsgpackWriteFn = bool (*)(MsgpackOut&, const void*);
using DebugFn = void (*)(debug_fmt::Writer&, const void*);

bool read_record(json::Reader& r, void* rec, const RecordMeta& m, const JsonReadFn* fns);
bool read_record(msgpack::Reader& r, void* rec, const RecordMeta& m, const MsgpackReadFn* fns);
bool write_record(JsonOut& o, const void* rec, const RecordMeta& m, const JsonWriteFn* fns);
bool write_record(MsgpackOut& o, const void* rec, const RecordMeta& m, const MsgpackWriteFn* fns);
void debug_record(debug_fmt::Writer& w, const void* rec, const RecordMeta& m, const DebugFn* fns);

template <class T, class D>
bool field_read_json(json::Reader& r, void* rec) {
    using FI = FieldInfo<T, D>;
    auto& member = FI::get(*static_cast<T*>(rec));
    if (!Codec<typename FI::type>::read(r, member)) return false;
    if constexpr (FI::opt.check_fn != nullptr) {
        if (auto message = FI::opt.check_fn(member)) return r.fail_custom(std::move(*message));
    }
    return true;
}

template <class T, class D>
bool field_read_msgpack(msgpack::Reader& r, void* rec) {
    using FI = FieldInfo<T, D>;
    auto& member = FI::get(*static_cast<T*>(rec));
    if (!Codec<typename FI::type>::read(r, member)) return false;
    if constexpr (FI::opt.check_fn != nullptr) {
        if (auto message = FI::opt.check_fn(member)) return r.fail(std::move(*message));
    }
    return true;
}

template <class T, class D>
bool field_write_json(JsonOut& o, const void* rec) {
    using FI = FieldInfo<T, D>;
    return Codec<typename FI::type>::write(o, FI::get(*static_cast<const T*>(rec)));
}

template <class T, class D>
bool field_write_msgpack(MsgpackOut& o, const void* rec) {
    using FI = FieldInfo<T, D>;
    return Codec<typename FI::type>::write(o, FI::get(*static_cast<const T*>(rec)));
}

template <class T, class D>
void field_debug(debug_fmt::Writer& w, const void* rec) {
    using FI = FieldInfo<T, D>;
    const auto& member = FI::get(*static_cast<const T*>(rec));
    if constexpr (FI::opt.debug_fn != nullptr) {
        FI::opt.debug_fn(w, member);
    } else {
        Codec<typename FI::type>::debug(w, member);
    }
}

template <class T>
struct Record {
    using Members = boost::describe::describe_members<T, boost::describe::mod_public>;
    static constexpr std::size_t N = boost::mp11::mp_size<Members>::value;
    static_assert(N <= 64, "a record has at most 64 fields");
    template <std::size_t I>
    using D = boost::mp11::mp_at_c<Members, I>;
    template <std::size_t I>
    using Info = FieldInfo<T, D<I>>;
    using Seq = std::make_index_sequence<N>;

    template <std::size_t I>
    static FieldMeta field_meta() {
        using FI = Info<I>;
        FieldMeta f;
        f.wire = FI::wire;
        f.debug_name = FI::debug_name;
        f.has_default = FI::has_default;
        f.optional = FI::optional;
        if constexpr (FI::optional) {
            f.reset = [](void* rec) { FI::get(*static_cast<T*>(rec)).reset(); };
        }
        if constexpr (FI::flattened) {
            f.flat = std::is_same_v<typename FI::type, json::Value> ? Flat::Value : Flat::Object;
            f.member = [](void* rec) -> void* { return &FI::get(*static_cast<T*>(rec)); };
            f.cmember = [](const void* rec) -> const void* { return &FI::get(*static_cast<const T*>(rec)); };
        }
        return f;
    }
    template <std::size_t... I>
    static std::array<FieldMeta, N> make_fields(std::index_sequence<I...>) {
        return {field_meta<I>()...};
    }
    static const RecordMeta& meta() {
        static const std::array<FieldMeta, N> fields = make_fields(Seq{});
        static const RecordMeta m = [] {
            RecordMeta r;
            r.name = lib_record_name(static_cast<const T*>(nullptr));
            r.expected = "struct " + std::string(r.name);
            r.expected_len = r.expected + " with " + std::to_string(N) + (N == 1 ? " element" : " elements");
            r.fields = fields.data();
            r.count = N;
            r.flatten = N;
            for (std::size_t i = 0; i < N; ++i) {
                if (fields[i].flat != Flat::None) r.flatten = i;
            }
            return r;
        }();
        return m;
    }

    template <std::size_t... I>
    static constexpr std::array<JsonReadFn, N> json_readers(std::index_sequence<I...>) {
        return {(Info<I>::flattened ? nullptr : &field_read_json<T, D<I>>)...};
    }
    template <std::size_t... I>
    static constexpr std::array<MsgpackReadFn, N> msgpack_readers(std::index_sequence<I...>) {
        return {(Info<I>::flattened ? nullptr : &field_read_msgpack<T, D<I>>)...};
    }
    template <std::size_t... I>
    static constexpr std::array<JsonWriteFn, N> json_writers(std::index_sequence<I...>) {
        return {(Info<I>::flattened ? nullptr : &field_write_json<T, D<I>>)...};
    }
    template <std::size_t... I>
    static constexpr std::array<MsgpackWriteFn, N> msgpack_writers(std::index_sequence<I...>) {
        return {(Info<I>::flattened ? nullptr : &field_write_msgpack<T, D<I>>)...};
    }
    template <std::size_t... I>
    static constexpr std::array<DebugFn, N> debuggers(std::index_sequence<I...>) {
        return {&field_debug<T, D<I>>...};
    }

    static bool read(json::Reader& r, T& v) {
        static constexpr auto fns = json_readers(Seq{});
        return read_record(r, &v, meta(), fns.data());
    }
    static bool read(msgpack::Reader& r, T& v) {
        static constexpr auto fns = msgpack_readers(Seq{});
        return read_record(r, &v, meta(), fns.data());
    }
    static bool write(JsonOut& o, const T& v) {
        static constexpr auto fns = json_writers(Seq{});
        return write_record(o, &v, meta(), fns.data());
    }
    static bool write(MsgpackOut& o, const T& v) {
        static constexpr auto fns = msgpack_writers(Seq{});
        return write_record(o, &v, meta(), fns.data());
    }
    static void debug(debug_fmt::Writer& w, const T& v) {
        static constexpr auto fns = debuggers(Seq{});
        debug_record(w, &v, meta(), fns.data());
    }
};

}  // namespace detail

// Records and hand-written types.
template <class T>
struct Codec {
    static bool read(json::Reader& r, T& v) {
        if constexpr (requires { record_read_json(r, v); }) {
            return record_read_json(r, v);
        } else {
            static_assert(detail::Described<T>, "not a record: declare it with LIB_RECORD or give it hooks");
            return detail::Record<T>::read(r, v);
        }
    }
    static bool read(msgpack::Reader& r, T& v) {
        if constexpr (requires { record_read_msgpack(r, v); }) {
            return record_read_msgpack(r, v);
        } else {
            static_assert(detail::Described<T>, "not a record: declare it with LIB_RECORD or give it hooks");
            return detail::Record<T>::read(r, v);
        }
    }
    static bool write(JsonOut& o, const T& v) {
        if constexpr (requires { record_write_json(o, v); }) {
            return record_write_json(o, v);
        } else {
            static_assert(detail::Described<T>, "not a record: declare it with LIB_RECORD or give it hooks");
            return detail::Record<T>::write(o, v);
        }
    }
    static bool write(MsgpackOut& o, const T& v) {
        if constexpr (requires { record_write_msgpack(o, v); }) {
            return record_write_msgpack(o, v);
        } else {
            static_assert(detail::Described<T>, "not a record: declare it with LIB_RECORD or give it hooks");
            return detail::Record<T>::write(o, v);
        }
    }
    static void debug(debug_fmt::Writer& w, const T& v) {
        if constexpr (requires { record_debug(w, v); }) {
            record_debug(w, v);
        } else {
            static_assert(detail::Described<T>, "not a record: declare it with LIB_RECORD or give it hooks");
            detail::Record<T>::debug(w, v);
        }
    }
};

// ---------------------------------------------------------------- entry points

// Reads one value of T at the reader's position (a building block for readers
// of enclosing types).
template <class T>
bool read(json::Reader& r, T& v) {
    return Codec<T>::read(r, v);
}
template <class T>
bool read(msgpack::Reader& r, T& v) {
    return Codec<T>::read(r, v);
}

// The whole text as one T, with only JSON white space around it. The error's
// message is the reader's text ("... at line L column C" where positioned).
template <class T>
Result<T> from_json(std::string_view text, std::uint32_t depth = json::Reader::kDefaultDepth) {
    json::Reader r(text, depth);
    T v{};
    if (!Codec<T>::read(r, v) || !r.end()) return lib::fail(r.error().text());
    return v;
}

// The first value of the bytes as T; bytes after it are not looked at.
template <class T>
Result<T> from_msgpack(std::string_view bytes, std::uint32_t depth = msgpack::Reader::kDefaultDepth) {
    msgpack::Reader r(bytes, depth);
    T v{};
    if (!Codec<T>::read(r, v)) return lib::fail(r.error().text());
    return v;
}

template <class T>
bool write(JsonOut& o, const T& v) {
    return Codec<T>::write(o, v);
}
template <class T>
bool write(MsgpackOut& o, const T& v) {
    return Codec<T>::write(o, v);
}

// The compact JSON form.
template <class T>
Result<std::string> to_json(const T& v) {
    std::string out;
    out.reserve(128);
    JsonOut o{out, {}};
    if (!Codec<T>::write(o, v)) return lib::fail(std::move(o.error));
    return out;
}

// The MessagePack form (records as arrays of their field values).
template <class T>
Result<std::string> to_msgpack(const T& v) {
    std::string out;
    msgpack::Writer w(out);
    MsgpackOut o{w, {}};
    if (!Codec<T>::write(o, v)) return lib::fail(std::move(o.error));
    return out;
}

// The debug form.
template <class T>
void debug(debug_fmt::Writer& w, const T& v) {
    Codec<T>::debug(w, v);
}
template <class T>
std::string debug_string(const T& v, debug_fmt::Style style = debug_fmt::Style::Pretty) {
    debug_fmt::Writer w(style);
    Codec<T>::debug(w, v);
    return w.take();
}

}  // namespace lib::record
