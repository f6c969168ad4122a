/*
 * Decodes MessagePack from a byte range by moving the cursor i_ towards n_. A read takes one
 * marker byte, decodes it into an Item, and checks the Item's kind against the type the caller
 * wants. Arrays, maps and ext items carry only a length at that point, so what they hold still has
 * to be read or skipped, in order. Failures record a message through fail and return false, which
 * callers pass straight up; parse turns that into a Result. One marker can be put back, which
 * read_nil uses to look ahead.
 */
#include "lib/msgpack/read.hpp"

#include "lib/text/utf8.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

namespace lib::msgpack {

std::string length_mismatch(std::uint64_t n) { return "array had incorrect length, expected " + std::to_string(n); }

// Tests run upwards through the ranges, so each may assume that lower markers are gone. Markers
// with a built-in value show it from their low bits: 0x92 & 0x0f gives "FixArray(2)".
std::string marker_name(std::uint8_t m) {
    if (m <= 0x7f) return "FixPos(" + std::to_string(m) + ")";
    if (m <= 0x8f) return "FixMap(" + std::to_string(m & 0x0f) + ")";
    if (m <= 0x9f) return "FixArray(" + std::to_string(m & 0x0f) + ")";
    if (m <= 0xbf) return "FixStr(" + std::to_string(m & 0x1f) + ")";
    // This test must precede the table lookup: it leaves only 0xc0 to 0xdf, which index the 32
    // names as 0 to 31. Reading the byte as signed gives the value, so 0xe0 becomes -32.
    if (m >= 0xe0) return "FixNeg(" + std::to_string(static_cast<int>(static_cast<std::int8_t>(m))) + ")";
    static constexpr const char* kNames[] = {
        "Null",    "Reserved", "False",   "True",    "Bin8",    "Bin16",   "Bin32",    "Ext8",
        "Ext16",   "Ext32",    "F32",     "F64",     "U8",      "U16",     "U32",      "U64",
        "I8",      "I16",      "I32",     "I64",     "FixExt1", "FixExt2", "FixExt4",  "FixExt8",
        "FixExt16", "Str8",    "Str16",   "Str32",   "Array16", "Array32", "Map16",    "Map32",
    };
    return kNames[m - 0xc0];
}

// ------------------------------------------------------------------ reader

bool Reader::fail(std::string message) {
    failed_ = true;
    err_.message = std::move(message);
    err_.line = 0;
    err_.column = 0;
    return false;
}

codec::Unexpected Reader::unexpected(const Item& item) {
    using K = codec::Unexpected::Kind;
    switch (item.kind) {
        case Item::Kind::Nil: return codec::Unexpected::of(K::Unit);
        case Item::Kind::Bool: return codec::Unexpected::boolean(item.b);
        case Item::Kind::Unsigned: return codec::Unexpected::unsigned_int(item.u);
        case Item::Kind::Signed: return codec::Unexpected::signed_int(item.i);
        case Item::Kind::Float: return codec::Unexpected::floating(item.f);
        case Item::Kind::Str: return codec::Unexpected::str(item.data);
        case Item::Kind::Bin: return codec::Unexpected::of(K::Bytes);
        case Item::Kind::Array: return codec::Unexpected::of(K::Seq);
        case Item::Kind::Map: return codec::Unexpected::of(K::Map);
        case Item::Kind::Ext: return codec::Unexpected::of(K::NewtypeStruct);
    }
    return codec::Unexpected::of(K::Unit);
}

// A str is quoted in the message, so its bytes are checked first; broken UTF-8 is reported in
// place of the type mismatch. Reading a1 c3 as a boolean therefore gives the UTF-8 error.
bool Reader::invalid_type(const Item& item, std::string_view expected) {
    if (item.kind == Item::Kind::Str) {
        auto check = lib::text::check_utf8(item.data);
        if (!check.ok) return fail("string found to be invalid utf8: " + check.describe());
    }
    return fail(codec::invalid_type(unexpected(item), expected));
}

bool Reader::invalid_value(const Item& item, std::string_view expected) {
    return fail(codec::invalid_value(unexpected(item), expected));
}

bool Reader::read_marker(std::uint8_t& m) {
    // A marker that was put back has already been counted in i_, so it is returned without moving
    // the cursor.
    if (stashed_) {
        stashed_ = false;
        m = stash_;
        return true;
    }
    if (i_ >= n_) return fail("IO error while reading marker: failed to fill whole buffer");
    m = static_cast<std::uint8_t>(p_[i_++]);
    return true;
}

namespace {

// Most significant byte first: 01 00 gives (1 << 8) | 0 = 256. The caller must have checked that
// the bytes are there. The unsigned char cast keeps a byte such as 0xff from sign-extending over
// the bits already loaded.
inline std::uint64_t load_be(const char* p, int bytes) {
    std::uint64_t v = 0;
    for (int k = 0; k < bytes; ++k) v = (v << 8) | static_cast<unsigned char>(p[k]);
    return v;
}

}  // namespace

// Expects m to be consumed already and i_ to stand just after it. On success a scalar, str or bin
// is fully consumed, an array or map has its elements still ahead, and an ext has its type byte
// and payload ahead.
bool Reader::read_item_after(std::uint8_t m, Item& out) {
    out.marker = m;
    auto number = [&](int bytes, std::uint64_t& v) {
        if (!need(static_cast<std::size_t>(bytes))) return false;
        v = load_be(p_ + i_, bytes);
        i_ += static_cast<std::size_t>(bytes);
        return true;
    };
    auto data = [&](std::uint64_t len) {
        // The cursor stays at or below n_, so the subtraction cannot wrap. A payload that is too
        // short uses up the rest of the input before failing.
        if (len > n_ - i_) {
            i_ = n_;
            return fail("IO error while reading data: unexpected end of file");
        }
        out.data = std::string_view(p_ + i_, static_cast<std::size_t>(len));
        i_ += static_cast<std::size_t>(len);
        return true;
    };
    std::uint64_t v = 0;
    if (m <= 0x7f) {
        out.kind = Item::Kind::Unsigned;
        out.u = m;
        return true;
    }
    if (m <= 0x8f) {
        out.kind = Item::Kind::Map;
        out.len = m & 0x0f;
        return true;
    }
    if (m <= 0x9f) {
        out.kind = Item::Kind::Array;
        out.len = m & 0x0f;
        return true;
    }
    if (m <= 0xbf) {
        out.kind = Item::Kind::Str;
        return data(m & 0x1f);
    }
    if (m >= 0xe0) {
        out.kind = Item::Kind::Signed;
        out.i = static_cast<std::int8_t>(m);
        return true;
    }
    switch (m) {
        case 0xc0: out.kind = Item::Kind::Nil; return true;
        case 0xc1: return fail("wrong msgpack marker Reserved");
        case 0xc2: out.kind = Item::Kind::Bool; out.b = false; return true;
        case 0xc3: out.kind = Item::Kind::Bool; out.b = true; return true;
        case 0xc4: case 0xc5: case 0xc6:
            out.kind = Item::Kind::Bin;
            return number(1 << (m - 0xc4), v) && data(v);
        case 0xc7: case 0xc8: case 0xc9:
            out.kind = Item::Kind::Ext;
            if (!number(1 << (m - 0xc7), v)) return false;
            out.len = static_cast<std::uint32_t>(v);
            return true;
        case 0xca: {
            out.kind = Item::Kind::Float;
            if (!number(4, v)) return false;
            out.f = static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(v)));
            return true;
        }
        case 0xcb:
            out.kind = Item::Kind::Float;
            if (!number(8, v)) return false;
            out.f = std::bit_cast<double>(v);
            return true;
        case 0xcc: case 0xcd: case 0xce: case 0xcf:
            out.kind = Item::Kind::Unsigned;
            return number(1 << (m - 0xcc), out.u);
        case 0xd0: case 0xd1: case 0xd2: case 0xd3: {
            out.kind = Item::Kind::Signed;
            int bytes = 1 << (m - 0xd0);
            if (!number(bytes, v)) return false;
            // Sign-extend.
            int shift = 64 - 8 * bytes;
            // For d0 df, v is 0xdf and shift is 56: moving left puts the sign bit on top, and the
            // arithmetic shift back fills with ones, giving -33. Eight bytes need no shift.
            out.i = shift == 0 ? static_cast<std::int64_t>(v)
                               : static_cast<std::int64_t>(v << shift) >> shift;
            return true;
        }
        case 0xd4: case 0xd5: case 0xd6: case 0xd7: case 0xd8:
            out.kind = Item::Kind::Ext;
            out.len = 1u << (m - 0xd4);
            return true;
        case 0xd9: case 0xda: case 0xdb:
            out.kind = Item::Kind::Str;
            return number(1 << (m - 0xd9), v) && data(v);
        case 0xdc: case 0xdd:
            out.kind = Item::Kind::Array;
            if (!number(m == 0xdc ? 2 : 4, v)) return false;
            out.len = static_cast<std::uint32_t>(v);
            return true;
        case 0xde: case 0xdf:
            out.kind = Item::Kind::Map;
            if (!number(m == 0xde ? 2 : 4, v)) return false;
            out.len = static_cast<std::uint32_t>(v);
            return true;
        default: break;
    }
    return fail("wrong msgpack marker " + marker_name(m));
}

// The ext length does not include the type byte, which is stepped over first. In c7 01 05 00 the
// length is 1, 05 is the type and 00 the payload.
bool Reader::skip_ext(const Item& ext) {
    if (!need(1)) return false;
    ++i_;
    if (ext.len > n_ - i_) {
        i_ = n_;
        return fail("IO error while reading data: unexpected end of file");
    }
    i_ += ext.len;
    return true;
}

// Nested kinds go through enter first, so at the depth limit the depth error wins over the type
// error. No leave follows, because the read fails either way.
bool Reader::reject(const Item& item, std::string_view expected) {
    if ((item.kind == Item::Kind::Array || item.kind == Item::Kind::Map || item.kind == Item::Kind::Ext) &&
        !enter()) {
        return false;
    }
    return invalid_type(item, expected);
}

// Accepts a str, or a bin that holds UTF-8. A bad str is reported as invalid UTF-8, a bad bin as
// an invalid value. The result views the input, and out is left alone on failure.
bool Reader::read_str(std::string_view& out, std::string_view expected) {
    Item item;
    if (!read_item(item)) return false;
    if (item.kind == Item::Kind::Str) {
        auto check = lib::text::check_utf8(item.data);
        if (!check.ok) return fail("string found to be invalid utf8: " + check.describe());
        out = item.data;
        return true;
    }
    if (item.kind == Item::Kind::Bin) {
        if (!lib::text::is_utf8(item.data)) return invalid_value(item, expected);
        out = item.data;
        return true;
    }
    return reject(item, expected);
}

bool Reader::read_string(std::string& out, std::string_view expected) {
    std::string_view s;
    if (!read_str(s, expected)) return false;
    out.assign(s);
    return true;
}

bool Reader::read_bool(bool& out) {
    Item item;
    if (!read_item(item)) return false;
    if (item.kind == Item::Kind::Bool) {
        out = item.b;
        return true;
    }
    return reject(item, "a boolean");
}

// fits does two jobs: it checks the range and stores through out, whose real type only the
// caller's lambda knows. A float is the wrong type here even when whole, while an integer out of
// range is an invalid value.
bool Reader::integer(const Item& item, std::string_view expected, bool (*fits)(const Item&, void*), void* out) {
    if (item.kind == Item::Kind::Unsigned || item.kind == Item::Kind::Signed) {
        if (fits(item, out)) return true;
        return invalid_value(item, expected);
    }
    return reject(item, expected);
}

bool Reader::read_u64(std::uint64_t& out) {
    Item item;
    if (!read_item(item)) return false;
    return integer(item, "u64", [](const Item& it, void* o) {
        if (it.kind == Item::Kind::Signed && it.i < 0) return false;
        *static_cast<std::uint64_t*>(o) = it.kind == Item::Kind::Unsigned ? it.u : static_cast<std::uint64_t>(it.i);
        return true;
    }, &out);
}

bool Reader::read_i64(std::int64_t& out) {
    Item item;
    if (!read_item(item)) return false;
    return integer(item, "i64", [](const Item& it, void* o) {
        if (it.kind == Item::Kind::Unsigned) {
            // The comparison is done unsigned, before the cast: 9223372036854775807 passes and the
            // next number is refused instead of turning negative.
            if (it.u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
            *static_cast<std::int64_t*>(o) = static_cast<std::int64_t>(it.u);
        } else {
            *static_cast<std::int64_t*>(o) = it.i;
        }
        return true;
    }, &out);
}

bool Reader::read_u32(std::uint32_t& out) {
    Item item;
    if (!read_item(item)) return false;
    return integer(item, "u32", [](const Item& it, void* o) {
        std::uint64_t v;
        if (it.kind == Item::Kind::Unsigned) {
            v = it.u;
        } else {
            if (it.i < 0) return false;
            v = static_cast<std::uint64_t>(it.i);
        }
        if (v > std::numeric_limits<std::uint32_t>::max()) return false;
        *static_cast<std::uint32_t*>(o) = static_cast<std::uint32_t>(v);
        return true;
    }, &out);
}

bool Reader::read_f64(double& out) {
    Item item;
    if (!read_item(item)) return false;
    switch (item.kind) {
        case Item::Kind::Unsigned: out = static_cast<double>(item.u); return true;
        case Item::Kind::Signed: out = static_cast<double>(item.i); return true;
        case Item::Kind::Float: out = item.f; return true;
        default: return reject(item, "f64");
    }
}

bool Reader::read_nil(bool& is_nil) {
    std::uint8_t m;
    if (!read_marker(m)) return false;
    // Elements taken from a bin are integers, never nil. The item is decoded just so that the
    // error can name it, as in integer `7`.
    if (byte_elements_) {
        Item item;
        if (!read_item_after(m, item)) return false;
        return invalid_type(item, "option");
    }
    if (m == 0xc0) {
        is_nil = true;
        return true;
    }
    // A marker other than nil belongs to the value that follows, so it goes back for the next
    // read_marker.
    put_back(m);
    is_nil = false;
    return true;
}

// Recurses for containers and assigns out only after the whole value has been read, so a failure
// leaves it unchanged.
bool Reader::read_value(json::Value& out) {
    Item item;
    if (!read_item(item)) return false;
    switch (item.kind) {
        case Item::Kind::Nil: out = json::Value(); return true;
        case Item::Kind::Bool: out = json::Value(item.b); return true;
        case Item::Kind::Unsigned: out = json::Value(item.u); return true;
        case Item::Kind::Signed: out = json::Value(item.i); return true;
        case Item::Kind::Float: out = json::Value(item.f); return true;
        case Item::Kind::Str: {
            auto check = lib::text::check_utf8(item.data);
            if (!check.ok) return fail("string found to be invalid utf8: " + check.describe());
            out = json::Value(std::string(item.data));
            return true;
        }
        case Item::Kind::Array:
            return run_seq(item, [&](SeqAccess& seq) {
                json::Array arr;
                // The hint weighs the stated count against the bytes left, since an element takes
                // at least one byte. Map entries below take at least two, key and value, hence the
                // half.
                arr.reserve(reserve_hint<json::Value>(item.len, remaining()));
                while (seq.next()) {
                    arr.emplace_back();
                    if (!read_value(arr.back())) return false;
                }
                out = json::Value(std::move(arr));
                return true;
            });
        case Item::Kind::Map:
            return run_map(item, [&](MapAccess& map) {
                std::vector<json::Member> entries;
                entries.reserve(reserve_hint<json::Member>(item.len, remaining() / 2));
                bool first = true;
                while (map.next()) {
                    std::string_view key;
                    Item k;
                    if (!read_item(k)) return false;
                    const bool text = k.kind == Item::Kind::Str;
                    if (text && !lib::text::is_utf8(k.data))
                        return fail("string found to be invalid utf8: " + lib::text::check_utf8(k.data).describe());
                    if (first) {
                        // The first key must be a str.
                        if (!text) return reject(k, "a string key");
                        first = false;
                    } else if (!text) {
                        // A bin is allowed from the second key on if it holds UTF-8. Other kinds
                        // are a type error, so in 82 a1 61 01 02 03 the key 2 is refused.
                        if (k.kind != Item::Kind::Bin) return reject(k, "a string");
                        if (!lib::text::is_utf8(k.data)) return invalid_value(k, "a string");
                    }
                    key = k.data;
                    entries.push_back(json::Member{std::string(key), json::Value()});
                    if (!read_value(entries.back().value)) return false;
                }
                // Equal keys are still in the list in input order; from_entries keeps the later
                // one.
                out = json::Value(json::Object::from_entries(std::move(entries)));
                return true;
            });
        case Item::Kind::Bin:
        case Item::Kind::Ext: return reject(item, "any valid JSON value");
    }
    return false;
}

// Containers do not state their size in bytes, so skipping walks them item by item. Text is not
// checked: a1 ff is skipped, though read_value refuses it. Map keys may be of any kind.
bool Reader::ignore_value() {
    Item item;
    if (!read_item(item)) return false;
    switch (item.kind) {
        case Item::Kind::Array:
            return run_seq(item, [&](SeqAccess& seq) {
                while (seq.next()) {
                    if (!ignore_value()) return false;
                }
                return true;
            });
        case Item::Kind::Map:
            return run_map(item, [&](MapAccess& map) {
                while (map.next()) {
                    if (!ignore_value() || !ignore_value()) return false;
                }
                return true;
            });
        case Item::Kind::Ext: {
            if (!enter()) return false;
            bool ok = skip_ext(item);
            leave();
            return ok;
        }
        default: return true;
    }
}

namespace detail {

// Rewrites raw bytes as MessagePack integers, so a bin can be read as a list. Bytes below 0x80
// encode themselves, the rest need the marker cc: 05 80 ff becomes 05 cc 80 cc ff. Two bytes per
// input byte is the worst case, which the reserve covers.
void encode_bytes_as_ints(std::string_view bytes, std::string& out) {
    out.reserve(bytes.size() * 2);
    for (char c : bytes) {
        auto b = static_cast<unsigned char>(c);
        if (b >= 0x80) out.push_back(static_cast<char>(0xcc));
        out.push_back(static_cast<char>(b));
    }
}

}  // namespace detail

// Reads one value from the start and ignores what follows it; on failure only the error text is
// passed on.
Result<json::Value> parse(std::string_view bytes) {
    Reader r(bytes);
    json::Value v;
    if (!r.read_value(v)) return lib::fail(r.error().text());
    return v;
}

}  // namespace lib::msgpack
