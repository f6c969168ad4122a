/*
 * Converts typed C++ values to and from JSON and MessagePack by choosing a Codec<T> at compile
 * time. Scalar codecs hand straight over to the reader or writer, while the optional, list and map
 * codecs call Codec<T> for their contents, so nested types work by recursion. Readers fill the
 * caller's variable and return false on failure. Writers append to one JsonOut or MsgpackOut that
 * is passed down through all levels, and a false from an inner codec goes up unchanged with its
 * message. MessagePack containers must also call enter() before their contents and leave() after
 * them.
 */
#pragma once
// The codecs of the standard field types of records (lib/record/record.hpp):
// text, booleans, integers, floating-point numbers, JSON values and objects,
// optional values, lists and maps with text keys, and the writers' state they
// share with the records' own codecs. Each Codec<T> reads T from JSON and
// MessagePack, writes it to both and prints its debug form.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/debug_fmt/debug_fmt.hpp"
#include "lib/json/read.hpp"
#include "lib/json/value.hpp"
#include "lib/json/write.hpp"
#include "lib/msgpack/msgpack.hpp"

namespace lib::record {

// ---------------------------------------------------------------- writers' state

struct JsonOut {
    // The string belongs to the caller and must outlive this object. Codecs only append to it, so
    // when a later element fails, the text already written stays there.
    std::string& out;
    std::string error;
    // Returns false so that a codec can record the message and give up in one statement, as in
    // return o.fail("..."). A second call would replace the first message, which is why containers
    // pass on an inner false without calling fail again.
    bool fail(std::string message) {
        error = std::move(message);
        return false;
    }
};

// The nesting depth is counted in w, so nested codecs have to write through this same object for
// the depth limit to cover the whole value.
struct MsgpackOut {
    msgpack::Writer& w;
    std::string error;
    bool fail(std::string message) {
        error = std::move(message);
        return false;
    }
};

// The codec of T: records and hand-written types get theirs in
// lib/record/record.hpp.
template <class T>
struct Codec;

namespace detail {
// The debug form of a float: the shortest digits, in exponent form outside
// 1e-4 <= |d| < 1e16 ("1e16", "1.5e-5"), "NaN", "inf", "-inf".
void append_debug_float(std::string& out, double d);
}  // namespace detail

template <>
struct Codec<std::string> {
    static bool read(json::Reader& r, std::string& v) { return r.read_string(v); }
    static bool read(msgpack::Reader& r, std::string& v) { return r.read_string(v); }
    static bool write(JsonOut& o, const std::string& v) {
        json::write_string(o.out, v);
        return true;
    }
    static bool write(MsgpackOut& o, const std::string& v) {
        o.w.str(v);
        return true;
    }
    static void debug(debug_fmt::Writer& w, const std::string& v) { w.quoted(v); }
};

template <>
struct Codec<bool> {
    static bool read(json::Reader& r, bool& v) { return r.read_bool(v); }
    static bool read(msgpack::Reader& r, bool& v) { return r.read_bool(v); }
    static bool write(JsonOut& o, bool v) {
        json::write_bool(o.out, v);
        return true;
    }
    static bool write(MsgpackOut& o, bool v) {
        o.w.boolean(v);
        return true;
    }
    static void debug(debug_fmt::Writer& w, bool v) { w.boolean(v); }
};

// Unsigned values go out through uint() and signed ones through sint(), so values above the int64
// maximum never pass through a signed type here.
template <>
struct Codec<std::uint64_t> {
    static bool read(json::Reader& r, std::uint64_t& v) { return r.read_u64(v); }
    static bool read(msgpack::Reader& r, std::uint64_t& v) { return r.read_u64(v); }
    static bool write(JsonOut& o, std::uint64_t v) {
        json::write_u64(o.out, v);
        return true;
    }
    static bool write(MsgpackOut& o, std::uint64_t v) {
        o.w.uint(v);
        return true;
    }
    static void debug(debug_fmt::Writer& w, std::uint64_t v) { w.unsigned_integer(v); }
};

template <>
struct Codec<std::int64_t> {
    static bool read(json::Reader& r, std::int64_t& v) { return r.read_i64(v); }
    static bool read(msgpack::Reader& r, std::int64_t& v) { return r.read_i64(v); }
    static bool write(JsonOut& o, std::int64_t v) {
        json::write_i64(o.out, v);
        return true;
    }
    static bool write(MsgpackOut& o, std::int64_t v) {
        o.w.sint(v);
        return true;
    }
    static void debug(debug_fmt::Writer& w, std::int64_t v) { w.integer(v); }
};

// Writing widens to 64 bits, which loses nothing, and shares the 64-bit writers. Reading calls
// read_u32 directly instead of narrowing a 64-bit result, so no value is cut down in this codec.
template <>
struct Codec<std::uint32_t> {
    static bool read(json::Reader& r, std::uint32_t& v) { return r.read_u32(v); }
    static bool read(msgpack::Reader& r, std::uint32_t& v) { return r.read_u32(v); }
    static bool write(JsonOut& o, std::uint32_t v) {
        json::write_u64(o.out, v);
        return true;
    }
    static bool write(MsgpackOut& o, std::uint32_t v) {
        o.w.uint(v);
        return true;
    }
    static void debug(debug_fmt::Writer& w, std::uint32_t v) { w.unsigned_integer(v); }
};

template <>
struct Codec<double> {
    static bool read(json::Reader& r, double& v) { return r.read_f64(v); }
    static bool read(msgpack::Reader& r, double& v) { return r.read_f64(v); }
    static bool write(JsonOut& o, double v) {
        json::write_float(o.out, v);
        return true;
    }
    static bool write(MsgpackOut& o, double v) {
        o.w.f64(v);
        return true;
    }
    // The digits are built in a local string and passed on with word(), not quoted(), because a
    // number must not look like text in the debug form.
    static void debug(debug_fmt::Writer& w, double v) {
        std::string s;
        detail::append_debug_float(s, v);
        w.word(s);
    }
};

template <>
struct Codec<json::Value> {
    static bool read(json::Reader& r, json::Value& v) { return r.read_value(v); }
    static bool read(msgpack::Reader& r, json::Value& v) { return r.read_value(v); }
    static bool write(JsonOut& o, const json::Value& v) {
        json::write(o.out, v);
        return true;
    }
    // A json::Value can nest to a depth known only at run time, so unlike the scalars this write
    // can fail. The writer reports just a bool, and the message is added here.
    static bool write(MsgpackOut& o, const json::Value& v) {
        if (!o.w.value(v)) return o.fail("depth limit exceeded");
        return true;
    }
    static void debug(debug_fmt::Writer& w, const json::Value& v) { w.word(json::debug(v)); }
};

template <>
struct Codec<json::Object> {
    // Entries are collected in a local vector and v is assigned only after the whole map has been
    // read, so a failed read leaves the caller's object as it was.
    static bool read(json::Reader& r, json::Object& v) {
        return r.read_map("a map", [&](json::MapAccess& m) {
            std::vector<json::Member> entries;
            for (;;) {
                std::string_view key;
                bool more;
                if (!m.next_key(key, more)) return false;
                if (!more) break;
                // The key is only a view, so it is copied into the entry before the reader moves
                // on to the colon and the value. The value is then read in place into the entry
                // just added.
                entries.push_back(json::Member{std::string(key), json::Value()});
                if (!m.colon() || !r.read_value(entries.back().value)) return false;
            }
            v = json::Object::from_entries(std::move(entries));
            return true;
        });
    }
    // Follows the same collect-then-assign order as the JSON reader. There is no colon to consume,
    // and the key is read as an ordinary string value directly into its entry.
    static bool read(msgpack::Reader& r, json::Object& v) {
        return r.read_map("a map", [&](msgpack::MapAccess& m) {
            std::vector<json::Member> entries;
            while (m.next()) {
                entries.push_back(json::Member{});
                if (!r.read_string(entries.back().key) || !r.read_value(entries.back().value)) return false;
            }
            v = json::Object::from_entries(std::move(entries));
            return true;
        });
    }
    // Each entry but the first is preceded by a comma, so an object with a=1 and b=2 gives
    // {"a":1,"b":2} and an empty one gives {}.
    static bool write(JsonOut& o, const json::Object& v) {
        o.out.push_back('{');
        bool first = true;
        for (const auto& m : v) {
            if (!first) o.out.push_back(',');
            first = false;
            json::write_string(o.out, m.key);
            o.out.push_back(':');
            json::write(o.out, m.value);
        }
        o.out.push_back('}');
        return true;
    }
    // The header carries the entry count and comes first, so exactly v.size() key and value pairs
    // must follow it. The object itself takes up one nesting level, entered before its values are
    // written, so they count as one level deeper.
    static bool write(MsgpackOut& o, const json::Object& v) {
        if (!o.w.enter()) return o.fail("depth limit exceeded");
        o.w.map_header(static_cast<std::uint32_t>(v.size()));
        for (const auto& m : v) {
            o.w.str(m.key);
            if (!o.w.value(m.value)) return o.fail("depth limit exceeded");
        }
        o.w.leave();
        return true;
    }
    // The values are already rendered by json::debug, so they go in as plain words; quoting them
    // would put a second layer of quotes around text.
    static void debug(debug_fmt::Writer& w, const json::Object& v) {
        w.begin_map();
        for (const auto& m : v) {
            w.key(m.key);
            w.word(json::debug(m.value));
        }
        w.end();
    }
};

// An optional value: null / nil for none. A type whose absence reads other
// than as null or nil gives hooks for std::optional<T> itself
// (record_read_json / record_read_msgpack, found by argument-dependent
// lookup), which are used instead.
template <class T>
struct Codec<std::optional<T>> {
    static bool read(json::Reader& r, std::optional<T>& v) {
        // The requires test is resolved at compile time for each T. Only reading has such hooks:
        // the write functions below put null or nil for an empty optional whatever the type.
        if constexpr (requires { record_read_json(r, v); }) return record_read_json(r, v);
        // The returned bool says whether reading worked, and is_null says what was found. When the
        // value is not null, the same reader goes on to Codec<T>, which reads it from its start.
        bool is_null = false;
        if (!r.read_null(is_null)) return false;
        if (is_null) {
            v.reset();
            return true;
        }
        // The T is created first because Codec<T>::read fills an existing object. If that read
        // fails, v is left engaged with a default or partly read value, so callers must go by the
        // returned bool and not by has_value().
        v.emplace();
        return Codec<T>::read(r, *v);
    }
    static bool read(msgpack::Reader& r, std::optional<T>& v) {
        if constexpr (requires { record_read_msgpack(r, v); }) return record_read_msgpack(r, v);
        bool is_nil = false;
        if (!r.read_nil(is_nil)) return false;
        if (is_nil) {
            v.reset();
            return true;
        }
        v.emplace();
        return Codec<T>::read(r, *v);
    }
    static bool write(JsonOut& o, const std::optional<T>& v) {
        if (!v) {
            json::write_null(o.out);
            return true;
        }
        return Codec<T>::write(o, *v);
    }
    static bool write(MsgpackOut& o, const std::optional<T>& v) {
        if (!v) {
            o.w.nil();
            return true;
        }
        return Codec<T>::write(o, *v);
    }
    // Only begin_some() opens a level that end() must close; none() is complete by itself.
    static void debug(debug_fmt::Writer& w, const std::optional<T>& v) {
        if (!v) {
            w.none();
            return;
        }
        w.begin_some();
        Codec<T>::debug(w, *v);
        w.end();
    }
};

template <class T>
struct Codec<std::vector<T>> {
    // Elements are read directly into v, so earlier contents are dropped at the start and a failed
    // read leaves the elements reached so far, including the one that failed.
    static bool read(json::Reader& r, std::vector<T>& v) {
        v.clear();
        return r.read_seq("a sequence", [&](json::SeqAccess& seq) {
            for (;;) {
                bool more;
                if (!seq.next(more)) return false;
                if (!more) return true;
                // The reference from back() is used only until this element is complete. The next
                // emplace_back may move the storage, so it must not be kept across iterations.
                v.emplace_back();
                if (!Codec<T>::read(r, v.back())) return false;
            }
        });
    }
    static bool read(msgpack::Reader& r, std::vector<T>& v) {
        v.clear();
        return r.read_seq("a sequence", [&](msgpack::SeqAccess& seq) {
            // The hint is worked out from the bytes remaining as well as the announced element
            // count, because the count alone comes from the input and could ask for far more
            // memory than the data can fill.
            v.reserve(msgpack::reserve_hint<T>(seq.left(), seq.reader().remaining()));
            while (seq.next()) {
                v.emplace_back();
                if (!Codec<T>::read(seq.reader(), v.back())) return false;
            }
            return true;
        });
    }
    // Writes the comma before each element except the first: 1, 2 and 3 give [1,2,3]. A false from
    // an element ends the write at once, without the closing bracket.
    static bool write(JsonOut& o, const std::vector<T>& v) {
        o.out.push_back('[');
        bool first = true;
        for (const auto& e : v) {
            if (!first) o.out.push_back(',');
            first = false;
            if (!Codec<T>::write(o, e)) return false;
        }
        o.out.push_back(']');
        return true;
    }
    // The array counts as one level for itself, so a list of lists enters twice. The level is left
    // only after all elements announced in the header have been written.
    static bool write(MsgpackOut& o, const std::vector<T>& v) {
        if (!o.w.enter()) return o.fail("depth limit exceeded");
        o.w.array_header(static_cast<std::uint32_t>(v.size()));
        for (const auto& e : v) {
            if (!Codec<T>::write(o, e)) return false;
        }
        o.w.leave();
        return true;
    }
    static void debug(debug_fmt::Writer& w, const std::vector<T>& v) {
        w.begin_list();
        for (const auto& e : v) Codec<T>::debug(w, e);
        w.end();
    }
};

template <class T>
struct Codec<std::map<std::string, T>> {
    using Map = std::map<std::string, T>;
    // Clears v first and adds each entry once its value is complete, so a failure keeps the
    // entries before it but not the one being read.
    static bool read(json::Reader& r, Map& v) {
        v.clear();
        return r.read_map("a map", [&](json::MapAccess& m) {
            for (;;) {
                std::string_view key;
                bool more;
                if (!m.next_key(key, more)) return false;
                if (!more) return true;
                std::string k(key);
                if (!m.colon()) return false;
                // A fresh value for each entry keeps fields of the previous one from showing
                // through when T's codec leaves some of them unset.
                T value{};
                if (!Codec<T>::read(r, value)) return false;
                // A repeated key replaces the earlier value: {"a":1,"a":2} ends up as a=2. Plain
                // insert would keep the 1.
                v.insert_or_assign(std::move(k), std::move(value));
            }
        });
    }
    static bool read(msgpack::Reader& r, Map& v) {
        v.clear();
        return r.read_map("a map", [&](msgpack::MapAccess& m) {
            while (m.next()) {
                std::string k;
                if (!r.read_string(k)) return false;
                T value{};
                if (!Codec<T>::read(r, value)) return false;
                v.insert_or_assign(std::move(k), std::move(value));
            }
            return true;
        });
    }
    static bool write(JsonOut& o, const Map& v) {
        o.out.push_back('{');
        bool first = true;
        for (const auto& [k, e] : v) {
            if (!first) o.out.push_back(',');
            first = false;
            json::write_string(o.out, k);
            o.out.push_back(':');
            if (!Codec<T>::write(o, e)) return false;
        }
        o.out.push_back('}');
        return true;
    }
    // Entries go out in std::map's key order, so equal maps give the same sequence of keys. With
    // keys b and a inserted in that order, the output is a header for 2, then a and its value,
    // then b and its value.
    static bool write(MsgpackOut& o, const Map& v) {
        if (!o.w.enter()) return o.fail("depth limit exceeded");
        o.w.map_header(static_cast<std::uint32_t>(v.size()));
        for (const auto& [k, e] : v) {
            o.w.str(k);
            if (!Codec<T>::write(o, e)) return false;
        }
        o.w.leave();
        return true;
    }
    // Each key() is followed by exactly one value from Codec<T>::debug, and end() closes the map
    // even when it is empty.
    static void debug(debug_fmt::Writer& w, const Map& v) {
        w.begin_map();
        for (const auto& [k, e] : v) {
            w.key(k);
            Codec<T>::debug(w, e);
        }
        w.end();
    }
};

}  // namespace lib::record
