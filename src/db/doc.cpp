#include "src/db/doc.hpp"

#include <chrono>
#include <utility>
#include <vector>

#include "lib/codec/codec.hpp"
#include "lib/json/read.hpp"
#include "lib/json/write.hpp"
#include "lib/msgpack/msgpack.hpp"
#include "lib/record/record.hpp"
#include "lib/text/utf8.hpp"
#include "src/db/object_id.hpp"

namespace quelvaron::db::doc {

namespace {

constexpr std::string_view kFieldNames[] = {"_id", "_created_at", "_updated_at", "_read_permission",
                                            "_write_permission"};

// Which kind of `data` cannot be written as part of the flat map.
std::optional<std::string> flatten_error(const lib::json::Value& data) {
    using K = lib::json::Value::Kind;
    const char* got = nullptr;
    switch (data.kind()) {
        case K::Null:
        case K::Object: return std::nullopt;
        case K::Bool: got = "a boolean"; break;
        case K::Unsigned:
        case K::Signed: got = "an integer"; break;
        case K::Float: got = "a float"; break;
        case K::String: got = "a string"; break;
        case K::Array: got = "a sequence"; break;
    }
    return "can only flatten structs and maps (got " + std::string(got) + ")";
}

// Fills the named fields and collects the others while reading one map.
struct Filling {
    explicit Filling(Doc& d) : out(d) {}
    Doc& out;
    bool seen[5] = {false, false, false, false, false};
    std::vector<lib::json::Member> rest;

    // The duplicate-field text when `f` was filled already.
    std::optional<std::string> mark(Doc::Field f) {
        auto i = static_cast<std::size_t>(f);
        if (seen[i]) return lib::codec::duplicate_field(kFieldNames[i]);
        seen[i] = true;
        return std::nullopt;
    }
    // After the last entry: the required id, the defaults, the data object.
    std::optional<std::string> finish() {
        if (!seen[0]) return lib::codec::missing_field("_id");
        out.data = lib::json::Object::from_entries(std::move(rest));
        return std::nullopt;
    }
};

template <class Reader>
bool read_field(Reader& r, Doc& d, Doc::Field f) {
    switch (f) {
        case Doc::Field::Id: return r.read_string(d._id);
        case Doc::Field::CreatedAt: return r.read_i64(d._created_at);
        case Doc::Field::UpdatedAt: return r.read_i64(d._updated_at);
        case Doc::Field::ReadPermission: return r.read_string(d._read_permission);
        case Doc::Field::WritePermission: return r.read_string(d._write_permission);
    }
    return false;
}

}  // namespace

std::string default_permission() { return "public"; }

std::int64_t now_millis() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
    return secs.count() * 1000 + nanos.count() / 1000000;
}

Doc Doc::new_(lib::json::Value data, std::string read_permission, std::string write_permission) {
    Doc d;
    d._id = object_id::new_id_hex();
    d.data = std::move(data);
    d._read_permission = std::move(read_permission);
    d._write_permission = std::move(write_permission);
    d._created_at = now_millis();
    d._updated_at = now_millis();
    return d;
}

std::optional<Doc::Field> Doc::visit_field(std::string_view key) noexcept {
    for (std::size_t i = 0; i < std::size(kFieldNames); ++i) {
        if (kFieldNames[i] == key) return static_cast<Field>(i);
    }
    return std::nullopt;
}

bool Doc::deserialize_json(lib::json::Reader& r, Doc& out) {
    Doc d;
    d.data = lib::json::Object{};
    Filling fill(d);
    bool ok = r.read_map("struct Doc", [&](lib::json::MapAccess& map) {
        while (true) {
            std::string_view key;
            bool more = false;
            if (!map.next_key(key, more)) return false;
            if (!more) break;
            if (auto f = visit_field(key)) {
                if (auto dup = fill.mark(*f)) return r.fail_custom(*dup);
                if (!map.colon() || !read_field(r, d, *f)) return false;
            } else {
                lib::json::Member m{std::string(key), {}};
                if (!map.colon() || !r.read_value(m.value)) return false;
                fill.rest.push_back(std::move(m));
            }
        }
        if (auto e = fill.finish()) return r.fail_custom(*e);
        return true;
    });
    if (!ok) return false;
    out = std::move(d);
    return true;
}

bool Doc::deserialize_msgpack(lib::msgpack::Reader& r, Doc& out) {
    using K = lib::msgpack::Item::Kind;
    Doc d;
    d.data = lib::json::Object{};
    Filling fill(d);
    std::optional<std::string> bad_key;  // a key that cannot name a member of `data`
    bool ok = r.read_map("struct Doc", [&](lib::msgpack::MapAccess& map) {
        while (map.next()) {
            lib::msgpack::Item key;
            if (!r.read_item(key)) return false;
            const bool text = (key.kind == K::Str || key.kind == K::Bin) && lib::text::is_utf8(key.data);
            if (key.kind == K::Array || key.kind == K::Map || key.kind == K::Ext ||
                (key.kind == K::Str && !text)) {
                return r.invalid_type(key, "field identifier");
            }
            std::optional<Field> f = text ? visit_field(key.data) : std::nullopt;
            if (f) {
                if (auto dup = fill.mark(*f)) return r.fail(*dup);
                if (!read_field(r, d, *f)) return false;
                continue;
            }
            if (!text && !bad_key) {
                bad_key = lib::codec::invalid_type(lib::msgpack::Reader::unexpected(key), "a string");
            }
            lib::json::Member m{text ? std::string(key.data) : std::string(), {}};
            if (!r.read_value(m.value)) return false;
            if (text) fill.rest.push_back(std::move(m));
        }
        if (auto e = fill.finish()) return r.fail(*e);
        if (bad_key) return r.fail(*bad_key);
        return true;
    });
    if (!ok) return false;
    out = std::move(d);
    return true;
}

lib::Result<void> Doc::serialize_json(const Doc& d, std::string& out) {
    if (auto e = flatten_error(d.data)) return lib::fail(*e);
    out += "{\"_id\":";
    lib::json::write_string(out, d._id);
    if (const auto* obj = d.data.if_object()) {
        for (const auto& m : *obj) {
            out += ',';
            lib::json::write_string(out, m.key);
            out += ':';
            lib::json::write(out, m.value);
        }
    }
    out += ",\"_created_at\":";
    lib::json::write_i64(out, d._created_at);
    out += ",\"_updated_at\":";
    lib::json::write_i64(out, d._updated_at);
    out += ",\"_read_permission\":";
    lib::json::write_string(out, d._read_permission);
    out += ",\"_write_permission\":";
    lib::json::write_string(out, d._write_permission);
    out += '}';
    return {};
}

lib::Result<void> Doc::serialize_msgpack(const Doc& d, lib::msgpack::Writer& w) {
    if (auto e = flatten_error(d.data)) return lib::fail(*e);
    const auto* obj = d.data.if_object();
    const std::size_t n = 5 + (obj ? obj->size() : 0);
    if (n > 0xffffffffu) return lib::fail("map too large");
    std::string& out = w.out();
    const std::size_t start = out.size();
    w.map_header(static_cast<std::uint32_t>(n));
    w.str("_id");
    w.str(d._id);
    if (obj) {
        for (const auto& m : *obj) {
            w.str(m.key);
            if (!w.value(m.value)) {
                out.resize(start);
                return lib::fail("depth limit exceeded");
            }
        }
    }
    w.str("_created_at");
    w.sint(d._created_at);
    w.str("_updated_at");
    w.sint(d._updated_at);
    w.str("_read_permission");
    w.str(d._read_permission);
    w.str("_write_permission");
    w.str(d._write_permission);
    return {};
}

bool record_read_json(lib::json::Reader& r, Doc& out) { return Doc::deserialize_json(r, out); }
bool record_read_msgpack(lib::msgpack::Reader& r, Doc& out) { return Doc::deserialize_msgpack(r, out); }

bool record_write_json(lib::record::JsonOut& o, const Doc& d) {
    auto r = Doc::serialize_json(d, o.out);
    return r ? true : o.fail(r.error().message());
}

bool record_write_msgpack(lib::record::MsgpackOut& o, const Doc& d) {
    auto r = Doc::serialize_msgpack(d, o.w);
    return r ? true : o.fail(r.error().message());
}

}  // namespace quelvaron::db::doc
