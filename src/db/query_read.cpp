// The readers of the condition tree: JSON and MessagePack.
#include "src/db/query.hpp"

#include <array>
#include <span>
#include <utility>

#include "lib/codec/codec.hpp"
#include "lib/json/read.hpp"
#include "lib/msgpack/read.hpp"
#include "lib/text/utf8.hpp"

namespace quelvaron::db::query {

namespace {

// Every variant's name, in index order.
const std::array<std::string_view, kVariantCount>& variant_names() {
    // The initialiser runs once, on the first call, even when several threads arrive together. The
    // cast from `i` relies on `Op` counting up from 0 without gaps.
    static const auto names = [] {
        std::array<std::string_view, kVariantCount> out{};
        for (std::size_t i = 0; i < kVariantCount; ++i) out[i] = op_name(static_cast<Op>(i));
        return out;
    }();
    return names;
}

// Names the payload shape a variant carries, for errors about a name given without one: a
// comparison holds two values, while And, Or and Not hold a single one.
std::string_view payload_kind(Op op) { return is_comparison(op) ? "tuple variant" : "newtype variant"; }

std::string unknown_variant_text(std::string_view name) {
    return lib::codec::unknown_variant(name, std::span<const std::string_view>(variant_names()));
}

// Expects the reader just after the colon that follows the variant name. `out` is assigned only
// once the whole payload has been read. And, Or and Not call back into deserialize_json, so this
// pair does recurse; the reader's depth budget is what bounds the stack.
bool read_payload_json(lib::json::Reader& r, Op op, Condition& out) {
    switch (op) {
        case Op::And:
        case Op::Or: {
            std::vector<Condition> children;
            bool ok = r.read_seq("a sequence", [&](lib::json::SeqAccess& seq) {
                bool more = false;
                while (true) {
                    // A false return means a failed read, while the regular end of the list is
                    // reported through `more`. The two must stay apart, or a broken list would
                    // pass as a shorter one.
                    if (!seq.next(more)) return false;
                    if (!more) return true;
                    Condition child;
                    if (!Condition::deserialize_json(r, child)) return false;
                    children.push_back(std::move(child));
                }
            });
            if (!ok) return false;
            out = op == Op::And ? Condition::all(std::move(children)) : Condition::any(std::move(children));
            return true;
        }
        // The child stands directly as the payload, not inside an array: {"Not": {"Eq": ["age",
        // 30]}}.
        case Op::Not: {
            Condition child;
            if (!Condition::deserialize_json(r, child)) return false;
            out = Condition::negate(std::move(child));
            return true;
        }
        default: {
            std::string field;
            lib::json::Value operand;
            // Used for payloads that end early: [] fails with length 0 and ["age"] with length 1,
            // both against this text.
            const std::string missing = Condition::expecting(op, true);
            bool ok = r.read_seq(Condition::expecting(op), [&](lib::json::SeqAccess& seq) {
                bool more = false;
                if (!seq.next(more)) return false;
                if (!more) return r.fail_custom(lib::codec::invalid_length(0, missing));
                if (!r.read_string(field)) return false;
                if (!seq.next(more)) return false;
                if (!more) return r.fail_custom(lib::codec::invalid_length(1, missing));
                // The operand may be any JSON value here. Whether it suits the operator is decided
                // during translation, so {"Gt": ["age", null]} reads well and is refused by
                // compare_to_sql.
                return r.read_value(operand);
            });
            if (!ok) return false;
            out = Condition::compare(op, std::move(field), std::move(operand));
            return true;
        }
    }
}

}  // namespace

// For example, Eq gives "tuple variant Condition::Eq", with " with 2 elements" added when
// `missing_elements` is set. The flag changes nothing for And, Or and Not, whose text is "a
// sequence" either way.
std::string Condition::expecting(std::optional<Op> op, bool missing_elements) {
    if (!op) return "enum Condition";
    if (!is_comparison(*op)) return "a sequence";
    std::string t = "tuple variant Condition::" + std::string(op_name(*op));
    if (missing_elements) t += " with 2 elements";
    return t;
}

namespace {

// Reads a variant name (a JSON string) into `op`; a name that matches no
// variant fails with the variant-name error at the name.
bool read_variant_name_json(lib::json::Reader& r, std::optional<Op>& op) {
    std::string_view name;
    if (!r.read_str(name, "variant identifier")) return false;
    op = op_from_name(name);
    if (op) return true;
    r.fail_custom(unknown_variant_text(name));
    r.fix_position();
    return false;
}

}  // namespace

// Accepts one form, an object with exactly one member: {"Name": payload}. `out` may already be
// assigned when the closing brace turns out to be missing, so its content means nothing after a
// false return.
bool Condition::deserialize_json(lib::json::Reader& r, Condition& out) {
    using lib::json::Code;
    const int c = r.skip_ws();
    if (c < 0) return r.fail_peek(Code::EofWhileParsingValue);
    if (c == '"') {
        // A bare name never makes a condition.
        std::optional<Op> op;
        // The name is resolved before the refusal, so an unknown name gets the unknown-variant
        // error and only a known one, such as "Eq", is told that its payload is missing.
        if (!read_variant_name_json(r, op)) return false;
        return r.fail_custom(lib::codec::invalid_type(lib::codec::Unexpected::of(lib::codec::Unexpected::Kind::UnitVariant),
                                                      payload_kind(*op)));
    }
    if (c != '{') return r.fail_peek(Code::ExpectedSomeValue);
    // Takes the level that bounds the recursion through nested conditions. It is given back only
    // after the payload has been read; a failure before that returns with the level still taken.
    if (!r.enter()) return false;
    r.eat();
    std::optional<Op> op;
    if (!read_variant_name_json(r, op)) return false;
    if (!r.parse_object_colon()) return false;
    if (!read_payload_json(r, *op, out)) return false;
    r.leave();
    const int e = r.skip_ws();
    if (e == '}') {
        r.eat();
        return true;
    }
    // A second member ends here as well: in {"Eq": ["a", 1], "Ne": ["b", 2]} the comma stands
    // where the brace is required, giving ExpectedSomeValue. Only the end of the text gives the
    // end-of-file error.
    return r.fail(e < 0 ? Code::EofWhileParsingObject : Code::ExpectedSomeValue);
}

lib::Result<Condition> Condition::from_json_text(std::string_view text) {
    lib::json::Reader r(text, lib::json::Reader::kDefaultDepth);
    Condition c;
    // The order matters: end() is asked only after a condition was read, so the first error is the
    // one reported. Anything but white space after the condition fails the whole text.
    if (!deserialize_json(r, c) || !r.end()) return lib::fail(r.take_error().text());
    return c;
}

bool Condition::variant_from_name(lib::msgpack::Reader& r, std::string_view name, Op& out) {
    auto op = op_from_name(name);
    // The name is matched byte for byte, but a bin may hold bytes that are not UTF-8, so they are
    // converted before entering the error text.
    if (!op) return r.fail(unknown_variant_text(lib::text::utf8_lossy(name)));
    out = *op;
    return true;
}

bool Condition::variant_from_index(lib::msgpack::Reader& r, std::uint64_t index, Op& out) {
    // The full 64-bit index is compared before it is narrowed: `Op` is one byte wide, so casting
    // 256 first would turn it into 0, which is And. The range in the error text is written out and
    // has to follow `kVariantCount`.
    if (index >= kVariantCount) {
        return r.fail(lib::codec::invalid_value(lib::codec::Unexpected::unsigned_int(index), "variant index 0 <= i < 13"));
    }
    out = static_cast<Op>(index);
    return true;
}

bool Condition::read_variant_msgpack(lib::msgpack::Reader& r, Op& out) {
    using K = lib::msgpack::Item::Kind;
    lib::msgpack::Item item;
    if (!r.read_item(item)) return false;
    switch (item.kind) {
        case K::Str:
            // Invalid UTF-8 can name no variant: the reader's UTF-8 error.
            if (!lib::text::is_utf8(item.data)) return r.invalid_type(item, "variant identifier");
            return variant_from_name(r, item.data, out);
        case K::Bin: return variant_from_name(r, item.data, out);
        case K::Unsigned: return variant_from_index(r, item.u, out);
        default: return r.invalid_type(item, "variant identifier");
    }
}

// Reads the identifier first so that a bad one reports its own error. A bare "Eq" or a bare 5 is
// then refused with "tuple variant" as the expected form, a bare "And" or 0 with "newtype
// variant".
bool Condition::reject_unit_variant(lib::msgpack::Reader& r) {
    Op op;
    if (!read_variant_msgpack(r, op)) return false;
    return r.fail(lib::codec::invalid_type(lib::codec::Unexpected::of(lib::codec::Unexpected::Kind::UnitVariant),
                                           payload_kind(op)));
}

bool Condition::read_tuple_msgpack(lib::msgpack::Reader& r, Op op, Condition& out) {
    std::string field;
    lib::json::Value operand;
    const std::string missing = expecting(op, true);
    bool ok = r.read_seq(expecting(op), [&](lib::msgpack::SeqAccess& seq) {
        // For a bin read as a list the elements come from another reader.
        auto& rr = seq.reader();
        // Failures are raised on `rr` like the reads, so that the error lands in the reader the
        // element came from.
        if (!seq.next()) return rr.fail(lib::codec::invalid_length(0, missing));
        if (!rr.read_string(field)) return false;
        if (!seq.next()) return rr.fail(lib::codec::invalid_length(1, missing));
        return rr.read_value(operand);
    });
    if (!ok) return false;
    out = compare(op, std::move(field), std::move(operand));
    return true;
}

// Expects a map with one entry, whose key names the variant and whose value is the payload: {"Eq":
// ["age", 30]}, or the same with key 5, the index of Eq. Recursion into children is bounded by the
// level each map takes.
bool Condition::visit_enum_msgpack(lib::msgpack::Reader& r, Condition& out) {
    if (r.byte_elements()) {
        // An element of a bin read as a list: an integer, which starts no condition.
        lib::msgpack::Item item;
        if (!r.read_item(item)) return false;
        return r.invalid_type(item, expecting());
    }
    std::uint8_t m;
    if (!r.read_marker(m)) return false;
    // The three MessagePack map forms: the short one with its length in the marker, then those
    // with a 16-bit and a 32-bit length.
    const bool is_map = (m >= 0x80 && m <= 0x8f) || m == 0xde || m == 0xdf;
    if (!is_map) {
        // The marker was taken only to look at it. The identifier reader starts from a whole item,
        // so the byte has to go back first.
        r.put_back(m);
        return reject_unit_variant(r);
    }
    lib::msgpack::Item item;
    if (!r.read_item_after(m, item)) return false;
    // An empty map is refused here too, before a level is taken.
    if (item.len != 1) return r.fail("array had incorrect length, expected " + std::to_string(item.len));
    if (!r.enter()) return false;
    Op op;
    if (!read_variant_msgpack(r, op)) return false;
    bool ok;
    switch (op) {
        case Op::And:
        case Op::Or: {
            std::vector<Condition> children;
            ok = r.read_seq("a sequence", [&](lib::msgpack::SeqAccess& seq) {
                while (seq.next()) {
                    Condition child;
                    // The child is read from the sequence's own reader, not from `r`. When the
                    // payload is a bin, that reader yields integers and the check at the top of
                    // this function refuses them.
                    if (!visit_enum_msgpack(seq.reader(), child)) return false;
                    children.push_back(std::move(child));
                }
                return true;
            });
            if (ok) out = op == Op::And ? all(std::move(children)) : any(std::move(children));
            break;
        }
        case Op::Not: {
            Condition child;
            ok = visit_enum_msgpack(r, child);
            if (ok) out = negate(std::move(child));
            break;
        }
        default: ok = read_tuple_msgpack(r, op, out); break;
    }
    if (!ok) return false;
    r.leave();
    return true;
}

bool record_read_json(lib::json::Reader& r, Condition& out) { return Condition::deserialize_json(r, out); }
bool record_read_msgpack(lib::msgpack::Reader& r, Condition& out) { return Condition::visit_enum_msgpack(r, out); }

// The nil test is skipped for byte elements, so an integer goes straight to the condition reader.
// The value is read into a local first: on failure `out` keeps what it held before, and only nil
// or a complete condition changes it.
bool record_read_msgpack(lib::msgpack::Reader& r, std::optional<Condition>& out) {
    if (!r.byte_elements()) {
        bool is_nil = false;
        if (!r.read_nil(is_nil)) return false;
        if (is_nil) {
            out.reset();
            return true;
        }
    }
    Condition c;
    if (!Condition::visit_enum_msgpack(r, c)) return false;
    out = std::move(c);
    return true;
}

}  // namespace quelvaron::db::query
