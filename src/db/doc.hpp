#pragma once
// A stored document: its id, its own keys (`data`), its two times and its two
// permissions. On the wire one flat map: "_id", the keys of `data` in byte
// order, "_created_at", "_updated_at", "_read_permission", "_write_permission".
#include <cstdint>
#include <string>
#include <string_view>

#include <optional>

#include "lib/error/error.hpp"
#include "lib/json/value.hpp"

namespace lib::json {
class Reader;
}
namespace lib::msgpack {
class Reader;
class Writer;
}  // namespace lib::msgpack
namespace lib::record {
struct JsonOut;
struct MsgpackOut;
}  // namespace lib::record

namespace quelvaron::db::doc {

// The default of both permission fields.
std::string default_permission();

// Current UTC time in whole milliseconds since the Unix epoch.
std::int64_t now_millis();

struct Doc {
    std::string _id;
    lib::json::Value data = lib::json::Object{};
    std::int64_t _created_at = 0;
    std::int64_t _updated_at = 0;
    std::string _read_permission = "public";
    std::string _write_permission = "public";

    // A new document with a fresh object id and both times set to now.
    // (`new` is a keyword, hence the trailing underscore.)
    static Doc new_(lib::json::Value data, std::string read_permission, std::string write_permission);

    // Which named field a wire key fills; nullopt: the key belongs to `data`.
    enum class Field { Id, CreatedAt, UpdatedAt, ReadPermission, WritePermission };
    static std::optional<Field> visit_field(std::string_view key) noexcept;

    // Readers: a map only (anything else: invalid type, expected "struct Doc").
    // A failed read leaves its error in the reader.
    static bool deserialize_json(lib::json::Reader& r, Doc& out);
    static bool deserialize_msgpack(lib::msgpack::Reader& r, Doc& out);
    // Writers: one flat map. Fail, writing nothing, when `data` is neither an
    // object nor null ("can only flatten structs and maps (got a boolean)").
    static lib::Result<void> serialize_json(const Doc& d, std::string& out);
    static lib::Result<void> serialize_msgpack(const Doc& d, lib::msgpack::Writer& w);

    friend bool operator==(const Doc&, const Doc&) = default;
};

// Hooks for the record framework (lists of documents, records holding them).
bool record_read_json(lib::json::Reader& r, Doc& out);
bool record_read_msgpack(lib::msgpack::Reader& r, Doc& out);
bool record_write_json(lib::record::JsonOut& o, const Doc& d);
bool record_write_msgpack(lib::record::MsgpackOut& o, const Doc& d);

}  // namespace quelvaron::db::doc
