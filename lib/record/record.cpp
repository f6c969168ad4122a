/*
 * Runs the reading, writing and debug printing of declared records as loops shared by all record
 * types. Each entry point takes an untyped record pointer, a RecordMeta field table and a function
 * table with the same index order, so entry i of both describes the same member. Readers match
 * keys or positions to an index, call that entry, and settle absent fields after the last map
 * entry. A flattened member has a null read and write entry, so the loops handle it through its
 * FieldMeta. A false result stops the work at once and is passed up, with the error left in the
 * reader or output object.
 */
#include "lib/record/record.hpp"

#include "lib/text/utf8.hpp"

#include <charconv>
#include <cmath>
#include <optional>
#include <type_traits>

namespace lib::record {

std::string invalid_string(std::string_view value, std::string_view expected) {
    return codec::invalid_value(codec::Unexpected::str(value), expected);
}

namespace detail {

// Runs only after flat_object has ruled out null and objects, so the kinds named here are the ones
// that normally reach it.
static std::string flatten_refusal(const json::Value& v) {
    std::string_view got;
    switch (v.kind()) {
        case json::Value::Kind::Bool: got = "a boolean"; break;
        case json::Value::Kind::Unsigned:
        case json::Value::Kind::Signed: got = "an integer"; break;
        case json::Value::Kind::Float: got = "a float"; break;
        case json::Value::Kind::String: got = "a string"; break;
        case json::Value::Kind::Array: got = "a sequence"; break;
        default: got = "a map"; break;
    }
    std::string out = "can only flatten structs and maps (got ";
    out += got;
    out += ')';
    return out;
}

// The flattened member is skipped, so an input key spelled like its name is collected as any
// unknown key would be. With no flattened member, flatten equals count and the test excludes
// nothing.
int RecordMeta::index_of(std::string_view key) const noexcept {
    for (std::size_t i = 0; i < count; ++i) {
        if (i != flatten && fields[i].wire == key) return static_cast<int>(i);
    }
    return -1;
}

namespace {

template <class R>
bool custom(R& r, std::string message) {
    // The two reader types name this operation differently; choosing at compile time lets the
    // shared templates below serve both.
    if constexpr (std::is_same_v<R, json::Reader>) {
        return r.fail_custom(std::move(message));
    } else {
        return r.fail(std::move(message));
    }
}

// After the last entry of a map: the flattened member, defaults and missing
// fields, in declaration order.
template <class R, class Flatten>
bool finish_map(R& r, void* rec, const RecordMeta& m, const bool* seen, Flatten&& flatten) {
    for (std::size_t i = 0; i < m.count; ++i) {
        const FieldMeta& f = m.fields[i];
        if (f.flat != Flat::None) {
            json::Object o;
            // The collected object is asked for at the member's place in declaration order, so a
            // required field declared before it is reported missing before any refusal from the
            // callback.
            if (!flatten(o)) return false;
            // The member pointer is untyped, so the cast has to match the Flat kind recorded for
            // the member's type.
            if (f.flat == Flat::Value) {
                *static_cast<json::Value*>(f.member(rec)) = json::Value(std::move(o));
            } else {
                *static_cast<json::Object*>(f.member(rec)) = std::move(o);
            }
            continue;
        }
        // This test comes before the optional one, so a defaulted optional that is absent keeps
        // its constructed value instead of being reset.
        if (seen[i] || f.has_default) continue;
        if (f.optional) {
            f.reset(rec);
            continue;
        }
        return custom(r, codec::missing_field(f.wire));
    }
    return true;
}

// The array form: fields in order; a missing trailing element takes the
// default or fails with the invalid-length error.
template <class R, class Fn, class Next>
bool read_seq_fields(R& r, void* rec, const RecordMeta& m, const Fn* fns, Next&& next) {
    // Calls fns[i] without a null test: read_record takes this path only for records with no
    // flattened member. After the end of the array, next is still called once for each remaining
    // field.
    for (std::size_t i = 0; i < m.count; ++i) {
        bool more = false;
        if (!next(more)) return false;
        if (!more) {
            // The index equals the number of elements expected before this one: with three fields,
            // no defaults and one element, the loop stops at i = 1 and reports length 1. Being
            // optional does not help here; only a default allows a missing element.
            if (!m.fields[i].has_default) return custom(r, codec::invalid_length(i, m.expected_len));
            continue;
        }
        if (!fns[i](r, rec)) return false;
    }
    return true;
}

bool read_json_map(json::MapAccess& map, void* rec, const RecordMeta& m, const JsonReadFn* fns) {
    json::Reader& r = map.reader();
    // One slot per field index; Record asserts at compile time that a record has at most 64
    // fields.
    bool seen[64] = {};
    const bool flat = m.flatten < m.count;
    std::vector<json::Member> rest;
    for (;;) {
        std::string_view key;
        bool more;
        if (!map.next_key(key, more)) return false;
        if (!more) break;
        int idx = m.index_of(key);
        if (idx < 0) {
            if (flat) {
                // The entry is added first and its value read in place, so rest keeps the input
                // order. Repeated unknown keys are not refused here; they all go to from_entries.
                rest.push_back(json::Member{std::string(key), json::Value()});
                if (!map.colon() || !r.read_value(rest.back().value)) return false;
            } else if (!map.colon() || !r.ignore_value()) {
                return false;
            }
            continue;
        }
        auto i = static_cast<std::size_t>(idx);
        // Checked before the value is read, so a repeated key cannot overwrite the member.
        if (seen[i]) return r.fail_custom(codec::duplicate_field(m.fields[i].wire));
        seen[i] = true;
        if (!map.colon() || !fns[i](r, rec)) return false;
    }
    return finish_map(r, rec, m, seen, [&](json::Object& o) {
        o = json::Object::from_entries(std::move(rest));
        return true;
    });
}

// Why a MessagePack key cannot name a member of a flattened object: the
// refusal of a key that is not a text.
std::string key_refusal(const msgpack::Item& key) {
    // Only a str key gets the UTF-8 message. A bin key with invalid UTF-8 goes to the type error
    // below, like a number or nil.
    if (key.kind == msgpack::Item::Kind::Str)
        return "string found to be invalid utf8: " + lib::text::check_utf8(key.data).describe();
    return codec::invalid_type(msgpack::Reader::unexpected(key), "a string");
}

bool read_msgpack_map(msgpack::MapAccess& map, void* rec, const RecordMeta& m, const MsgpackReadFn* fns) {
    msgpack::Reader& r = map.reader();
    bool seen[64] = {};
    const bool flat = m.flatten < m.count;
    std::vector<json::Member> rest;
    std::optional<std::string> bad_key;  // the first collected key that is not a text
    while (map.next()) {
        msgpack::Item k;
        if (!r.read_item(k)) return false;
        int idx = -1;
        switch (k.kind) {
            case msgpack::Item::Kind::Str:
            case msgpack::Item::Kind::Bin: idx = m.index_of(k.data); break;
            case msgpack::Item::Kind::Unsigned:
                // A field position, except in a record that collects keys.
                if (!flat && k.u < m.count) idx = static_cast<int>(k.u);
                break;
            case msgpack::Item::Kind::Signed:
            case msgpack::Item::Kind::Bool:
            case msgpack::Item::Kind::Nil:
            case msgpack::Item::Kind::Float:
                // Leaving idx at -1 sends the key to the collecting branch, which records the
                // refusal and reads on.
                if (flat) break;
                return r.reject(k, "field identifier");
            default: return r.reject(k, "field identifier");
        }
        if (idx < 0) {
            if (!flat) {
                if (!r.ignore_value()) return false;
                continue;
            }
            // Collected as it comes; a key that is not a text is refused
            // once the whole map has been read.
            const bool text = (k.kind == msgpack::Item::Kind::Str || k.kind == msgpack::Item::Kind::Bin) &&
                              lib::text::is_utf8(k.data);
            if (!text && !bad_key) bad_key = key_refusal(k);
            // The value is read even for a refused key, because the reader must move past it to
            // reach the next entry. An error inside the value is therefore reported ahead of the
            // key's.
            json::Member member{text ? std::string(k.data) : std::string(), json::Value()};
            if (!r.read_value(member.value)) return false;
            if (text) rest.push_back(std::move(member));
            continue;
        }
        auto i = static_cast<std::size_t>(idx);
        // Names and positions share the same slots, so a map holding both a field's name and its
        // index counts as a duplicate.
        if (seen[i]) return r.fail(codec::duplicate_field(m.fields[i].wire));
        seen[i] = true;
        if (!fns[i](r, rec)) return false;
    }
    return finish_map(r, rec, m, seen, [&](json::Object& o) {
        if (bad_key) return r.fail(std::move(*bad_key));
        o = json::Object::from_entries(std::move(rest));
        return true;
    });
}

// The flattened member's object, or nullptr when it holds null.
bool flat_object(const void* rec, const FieldMeta& f, const json::Object*& obj, std::string& error) {
    const void* p = f.cmember(rec);
    if (f.flat == Flat::Object) {
        obj = static_cast<const json::Object*>(p);
        return true;
    }
    const auto& v = *static_cast<const json::Value*>(p);
    obj = nullptr;
    // Null succeeds with obj left null, and the writers then emit no keys for this member.
    if (v.is_null()) return true;
    obj = v.if_object();
    if (obj == nullptr) {
        error = flatten_refusal(v);
        return false;
    }
    return true;
}

}  // namespace

bool read_record(json::Reader& r, void* rec, const RecordMeta& m, const JsonReadFn* fns) {
    auto on_map = [&](json::MapAccess& map) { return read_json_map(map, rec, m, fns); };
    // A flattened member needs key names to collect, so the array form is accepted only without
    // one.
    if (m.flatten < m.count) return r.read_map(m.expected, on_map);
    return r.read_struct(m.expected, on_map, [&](json::SeqAccess& s) {
        return read_seq_fields(r, rec, m, fns, [&](bool& more) { return s.next(more); });
    });
}

bool read_record(msgpack::Reader& r, void* rec, const RecordMeta& m, const MsgpackReadFn* fns) {
    auto on_map = [&](msgpack::MapAccess& map) { return read_msgpack_map(map, rec, m, fns); };
    if (m.flatten < m.count) return r.read_map(m.expected, on_map);
    return r.read_struct(m.expected, on_map, [&](msgpack::SeqAccess& s) {
        // The MessagePack next returns directly whether an element follows, so the adapter passes
        // that on through more and itself never fails.
        return read_seq_fields(s.reader(), rec, m, fns, [&](bool& more) {
            more = s.next();
            return true;
        });
    });
}

bool write_record(JsonOut& o, const void* rec, const RecordMeta& m, const JsonWriteFn* fns) {
    // A member that cannot be flattened fails the write before anything is written.
    const json::Object* flat = nullptr;
    if (m.flatten < m.count) {
        std::string error;
        if (!flat_object(rec, m.fields[m.flatten], flat, error)) return o.fail(std::move(error));
    }
    o.out.push_back('{');
    bool first = true;
    // Fields and collected keys share this state because a flattened member may add no keys. If it
    // comes first and is null, the next field must still start without a comma.
    auto comma = [&] {
        if (!first) o.out.push_back(',');
        first = false;
    };
    for (std::size_t i = 0; i < m.count; ++i) {
        const FieldMeta& f = m.fields[i];
        if (f.flat != Flat::None) {
            if (flat == nullptr) continue;
            for (const auto& mem : *flat) {
                comma();
                json::write_string(o.out, mem.key);
                o.out.push_back(':');
                json::write(o.out, mem.value);
            }
            continue;
        }
        comma();
        json::write_string(o.out, f.wire);
        o.out.push_back(':');
        if (!fns[i](o, rec)) return false;
    }
    o.out.push_back('}');
    return true;
}

bool write_record(MsgpackOut& o, const void* rec, const RecordMeta& m, const MsgpackWriteFn* fns) {
    if (!o.w.enter()) return o.fail("depth limit exceeded");
    if (m.flatten < m.count) {
        const json::Object* obj = nullptr;
        std::string error;
        if (!flat_object(rec, m.fields[m.flatten], obj, error)) return o.fail(std::move(error));
        // The entry count comes before the entries, so it must match what the loop writes. Four
        // fields with one flattened and two collected keys give 4 - 1 + 2 = 5; a null member gives
        // 3.
        o.w.map_header(static_cast<std::uint32_t>(m.count - 1 + (obj ? obj->size() : 0)));
        for (std::size_t i = 0; i < m.count; ++i) {
            if (i == m.flatten) {
                if (obj == nullptr) continue;
                for (const auto& mem : *obj) {
                    o.w.str(mem.key);
                    if (!o.w.value(mem.value)) return o.fail("depth limit exceeded");
                }
                continue;
            }
            o.w.str(m.fields[i].wire);
            if (!fns[i](o, rec)) return false;
        }
    } else {
        // No names are written, so each value is identified by its position alone. Reordering a
        // record's members changes this form.
        o.w.array_header(static_cast<std::uint32_t>(m.count));
        for (std::size_t i = 0; i < m.count; ++i) {
            if (!fns[i](o, rec)) return false;
        }
    }
    // Pairs with enter above, giving the depth level back for the values that follow.
    o.w.leave();
    return true;
}

void debug_record(debug_fmt::Writer& w, const void* rec, const RecordMeta& m, const DebugFn* fns) {
    w.begin_record(m.name);
    for (std::size_t i = 0; i < m.count; ++i) {
        // Uses the debug name, not the wire name, so a rename does not show here. A flattened
        // member prints as one ordinary field, since the debug table has an entry for every
        // member.
        w.field(m.fields[i].debug_name);
        fns[i](w, rec);
    }
    w.end();
}

void append_debug_float(std::string& out, double d) {
    if (std::isnan(d)) {
        out += "NaN";
        return;
    }
    double a = std::fabs(d);
    // Zero and magnitudes from 1e-4 up to but not including 1e16 go to the plain form at the end.
    // NaN is handled earlier because its comparisons are all false.
    if (std::isinf(d) || !(a == 0 || (a >= 1e-4 && a < 1e16))) {
        if (std::isinf(d)) {
            out += d < 0 ? "-inf" : "inf";
            return;
        }
        // Shortest digits in exponent form: 1e16, 1.5e-5.
        char sci[40];
        // Without a precision, to_chars gives the shortest digits that read back as the same
        // double, at most 17 of them, so 40 bytes are enough.
        auto r = std::to_chars(sci, sci + sizeof sci, d, std::chars_format::scientific);
        std::string_view s(sci, static_cast<std::size_t>(r.ptr - sci));
        auto e = s.find('e');
        out.append(s.substr(0, e));
        out += 'e';
        std::string_view exp = s.substr(e + 1);
        // to_chars writes a sign and at least two exponent digits. The sign is taken off, leading
        // zeros are dropped and only a minus is put back: 1e+16 becomes 1e16, and 1.5e-05 becomes
        // 1.5e-5.
        bool neg = exp.front() == '-';
        exp.remove_prefix(1);
        while (exp.size() > 1 && exp.front() == '0') exp.remove_prefix(1);
        if (neg) out += '-';
        out.append(exp);
        return;
    }
    codec::append_plain_float(out, d);
}

}  // namespace detail
}  // namespace lib::record
