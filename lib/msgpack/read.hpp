#pragma once
// The MessagePack reader: a pull reader over bytes. It reads the first
// complete value from the start of the input; bytes after it are not looked
// at. Arrays and maps (and extension values) take one level of the depth
// budget (1024 by default, so at most 1023 can be open at once; one more fails
// with "depth limit exceeded"). A declared length never reserves more memory
// than the remaining input could hold. Errors carry no position; their texts:
//
//   IO error while reading marker: failed to fill whole buffer
//   IO error while reading data: failed to fill whole buffer   (a length or number cut short)
//   IO error while reading data: unexpected end of file        (string/binary data cut short)
//   wrong msgpack marker Reserved                              (the byte 0xc1)
//   array had incorrect length, expected N
//   string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 0
//   depth limit exceeded
//   and the record readers' texts ("invalid type: ...", "missing field `x`", ...).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "lib/codec/codec.hpp"
#include "lib/error/error.hpp"
#include "lib/json/value.hpp"

namespace lib::msgpack {

// "array had incorrect length, expected N" (also for maps).
std::string length_mismatch(std::uint64_t n);

// How many elements of type T to reserve for a container whose header
// declares `declared` of them, with `remaining` bytes of input left: no more
// than those bytes could hold (one byte per element) and no more than 64 KiB
// of elements at once, so that a header alone never makes a large allocation
// (a list of a million small elements would otherwise reserve a million large
// ones); longer containers grow as their elements are read.
template <class T>
std::size_t reserve_hint(std::uint64_t declared, std::size_t remaining) noexcept {
    constexpr std::size_t kBytes = std::size_t{64} << 10;
    constexpr std::size_t kMost = sizeof(T) >= kBytes ? 1 : kBytes / sizeof(T);
    return static_cast<std::size_t>(std::min<std::uint64_t>({declared, remaining, kMost}));
}

// The name of a marker byte as the error texts show it: "FixPos(5)",
// "FixNeg(-1)", "Null", "True", "U8", "F64", "FixStr(3)", "Str8", "Bin8",
// "FixArray(2)", "Array16", "FixMap(1)", "Map32", "FixExt1", "Ext8",
// "Reserved", ...
std::string marker_name(std::uint8_t marker);

// Reads the first value of `bytes` into a JSON value (nil, booleans,
// integers, floats, str, arrays, and maps with text keys; a float that is not
// finite becomes null; bin and extension values are refused).
Result<json::Value> parse(std::string_view bytes);

// One value header as read.
struct Item {
    enum class Kind : std::uint8_t { Nil, Bool, Unsigned, Signed, Float, Str, Bin, Array, Map, Ext };
    Kind kind = Kind::Nil;
    std::uint8_t marker = 0;
    bool b = false;
    std::uint64_t u = 0;  // Unsigned
    std::int64_t i = 0;   // Signed (the signed markers, whatever the value's sign)
    double f = 0;         // Float (float 32 widened)
    std::string_view data;  // Str, Bin: the bytes
    std::uint32_t len = 0;  // Array, Map: entry count; Ext: data length
};

class Reader {
public:
    static constexpr std::uint32_t kDefaultDepth = 1024;

    explicit Reader(std::string_view bytes, std::uint32_t depth_budget = kDefaultDepth) noexcept
        : p_(bytes.data()), n_(bytes.size()), depth_(depth_budget) {}

    std::size_t position() const noexcept { return i_; }
    std::string_view input() const noexcept { return {p_, n_}; }
    std::size_t remaining() const noexcept { return n_ - i_; }

    // ---- errors (each returns false)
    bool fail(std::string message);
    bool failed() const noexcept { return failed_; }
    const codec::Error& error() const noexcept { return err_; }
    codec::Error take_error() noexcept { failed_ = false; return std::move(err_); }
    // The invalid-type error for an item already read (a str that is not valid
    // UTF-8 gives the UTF-8 error instead, as its text cannot be shown).
    bool invalid_type(const Item& item, std::string_view expected);
    bool invalid_value(const Item& item, std::string_view expected);
    // Refuses an item read where `expected` was wanted: arrays, maps and
    // extension values take their nesting level first (so the depth limit
    // comes before the type), then the invalid-type error.
    bool reject(const Item& item, std::string_view expected);
    // The value an item shows in errors (not for Str/Array/Map payloads).
    static codec::Unexpected unexpected(const Item& item);

    // ---- markers and data
    // The next marker (a marker put back first).
    bool read_marker(std::uint8_t& m);
    // Puts a marker back to be read again (one at most).
    void put_back(std::uint8_t m) noexcept { stashed_ = true; stash_ = m; }
    bool peek_marker(std::uint8_t& m) {
        if (!read_marker(m)) return false;
        put_back(m);
        return true;
    }
    // Reads the rest of an item after its marker: numbers, str/bin data, the
    // entry count of arrays and maps, the data length of extension values (the
    // type byte and data stay unread; see skip_ext). The marker 0xc1 fails.
    bool read_item_after(std::uint8_t marker, Item& out);
    bool read_item(Item& out) {
        std::uint8_t m;
        return read_marker(m) && read_item_after(m, out);
    }
    // After an Ext item: reads its type byte and data.
    bool skip_ext(const Item& ext);

    // ---- nesting
    bool enter() {
        if (--depth_ == 0) return fail("depth limit exceeded");
        return true;
    }
    void leave() noexcept { ++depth_; }
    std::uint32_t depth_left() const noexcept { return depth_; }

    // Whether this reader is running over the bytes of a bin value read as a
    // list of its bytes (each element then is an integer that cannot stand
    // for an optional value or an enumeration).
    bool byte_elements() const noexcept { return byte_elements_; }

    // ---- whole values
    bool read_string(std::string& out, std::string_view expected = "a string");
    // A text (str, or bin holding UTF-8) pointing into the input.
    bool read_str(std::string_view& out, std::string_view expected = "a string");
    bool read_bool(bool& out);
    bool read_u64(std::uint64_t& out);
    bool read_i64(std::int64_t& out);
    bool read_u32(std::uint32_t& out);
    bool read_f64(double& out);
    // Any value convertible to JSON ("any valid JSON value").
    bool read_value(json::Value& out);
    // Reads and drops one value of any kind.
    bool ignore_value();
    // An optional value: true in `is_nil` when nil was read; otherwise the
    // caller reads the value itself.
    bool read_nil(bool& is_nil);

    // A list: `body(SeqAccess&)`. A bin is read as the list of its bytes
    // (as integers); anything else fails naming `expected`.
    template <class Body>
    bool read_seq(std::string_view expected, Body&& body);
    // A map: `body(MapAccess&)`; anything else fails naming `expected`.
    template <class Body>
    bool read_map(std::string_view expected, Body&& body);
    // A record: a map (`on_map`) or an array or bin (`on_seq`).
    template <class OnMap, class OnSeq>
    bool read_struct(std::string_view expected, OnMap&& on_map, OnSeq&& on_seq);

private:
    bool need(std::size_t k) {
        if (n_ - i_ >= k) return true;
        i_ = n_;
        return fail("IO error while reading data: failed to fill whole buffer");
    }
    template <class Body>
    bool run_seq(const Item& item, Body&& body);
    template <class Body>
    bool run_map(const Item& item, Body&& body);
    bool integer(const Item& item, std::string_view expected, bool (*fits)(const Item&, void*), void* out);

    const char* p_;
    std::size_t n_;
    std::size_t i_ = 0;
    std::uint32_t depth_;
    bool stashed_ = false;
    std::uint8_t stash_ = 0;
    bool byte_elements_ = false;
    bool failed_ = false;
    codec::Error err_;
    std::string bytes_buf_;  // a bin re-encoded as a list of integers
};

// The entries of an array or a map being read: the count of those still
// ahead. An array's entry is one value, a map's a key and its value; both are
// read through reader().
class Entries {
public:
    Entries(Reader& r, std::uint32_t len) noexcept : r_(r), left_(len) {}
    // Whether another entry follows (then read it with reader()).
    bool next() noexcept {
        if (left_ == 0) return false;
        --left_;
        return true;
    }
    std::uint32_t left() const noexcept { return left_; }
    Reader& reader() noexcept { return r_; }

private:
    Reader& r_;
    std::uint32_t left_;
};
using SeqAccess = Entries;
using MapAccess = Entries;

template <class Body>
bool Reader::run_seq(const Item& item, Body&& body) {
    if (!enter()) return false;
    SeqAccess seq(*this, item.len);
    bool ok = body(seq);
    leave();
    if (!ok) return false;
    if (seq.left() != 0) {
        return fail(length_mismatch(item.len - seq.left()));
    }
    return true;
}

template <class Body>
bool Reader::run_map(const Item& item, Body&& body) {
    if (!enter()) return false;
    MapAccess map(*this, item.len);
    bool ok = body(map);
    leave();
    if (!ok) return false;
    if (map.left() != 0) {
        return fail(length_mismatch(item.len - map.left()));
    }
    return true;
}

namespace detail {
// Re-encodes the bytes of a bin value as a MessagePack list body of integers.
void encode_bytes_as_ints(std::string_view bytes, std::string& out);
}  // namespace detail

template <class Body>
bool Reader::read_seq(std::string_view expected, Body&& body) {
    Item item;
    if (!read_item(item)) return false;
    if (item.kind == Item::Kind::Array) return run_seq(item, body);
    if (item.kind == Item::Kind::Bin) {
        // The bytes as a list of integers: no depth taken, no length check.
        std::string buf;
        detail::encode_bytes_as_ints(item.data, buf);
        Reader sub(buf, depth_);
        sub.byte_elements_ = true;
        SeqAccess seq(sub, static_cast<std::uint32_t>(item.data.size()));
        if (body(seq)) return true;
        failed_ = true;
        err_ = sub.take_error();
        return false;
    }
    return reject(item, expected);
}

template <class Body>
bool Reader::read_map(std::string_view expected, Body&& body) {
    Item item;
    if (!read_item(item)) return false;
    if (item.kind == Item::Kind::Map) return run_map(item, body);
    return reject(item, expected);
}

template <class OnMap, class OnSeq>
bool Reader::read_struct(std::string_view expected, OnMap&& on_map, OnSeq&& on_seq) {
    std::uint8_t m;
    if (!read_marker(m)) return false;
    put_back(m);
    bool is_map = (m >= 0x80 && m <= 0x8f) || m == 0xde || m == 0xdf;
    if (is_map) return read_map(expected, on_map);
    return read_seq(expected, on_seq);
}

}  // namespace lib::msgpack
