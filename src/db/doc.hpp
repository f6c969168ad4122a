#pragma once
// A stored document: its id, its own keys (`data`), its two times and its two
// permissions. On the wire one flat map: "_id", the keys of `data` in byte
// order, "_created_at", "_updated_at", "_read_permission", "_write_permission".
// Declared on the record framework: `data` is its flattened member, so every
// key that names no other field is one of the document's own.
#include <cstdint>
#include <string>

#include "lib/error/error.hpp"
#include "lib/json/value.hpp"
#include "lib/record/record.hpp"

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

    // Readers: a map only (anything else: invalid type, expected "struct Doc").
    // A failed read leaves its error in the reader and `out` as it was.
    static bool deserialize_json(lib::json::Reader& r, Doc& out);
    static bool deserialize_msgpack(lib::msgpack::Reader& r, Doc& out);
    // Writers: one flat map. Fail, writing nothing, when `data` is neither an
    // object nor null ("can only flatten structs and maps (got a boolean)").
    static lib::Result<void> serialize_json(const Doc& d, std::string& out);
    static lib::Result<void> serialize_msgpack(const Doc& d, lib::msgpack::Writer& w);

    friend bool operator==(const Doc&, const Doc&) = default;
};
LIB_RECORD(Doc, _id, data, _created_at, _updated_at, _read_permission, _write_permission);
constexpr auto record_options(const Doc*) {
    using lib::record::field;
    return lib::record::options(field<&Doc::data>.flatten(), field<&Doc::_created_at>.defaulted(),
                                field<&Doc::_updated_at>.defaulted(), field<&Doc::_read_permission>.defaulted(),
                                field<&Doc::_write_permission>.defaulted());
}

}  // namespace quelvaron::db::doc
