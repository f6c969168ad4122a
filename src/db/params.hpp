#pragma once
// Request records of the document writes (PATCH and DELETE bodies) and of the
// paged query, declared on the record framework.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lib/json/value.hpp"
#include "lib/record/record.hpp"
#include "src/db/query.hpp"

namespace quelvaron::db::params {

// The change part of a patch: new permissions and the top-level keys to set.
// Read from a map only; every key other than the two permission names goes
// into `data` (keys in byte order, a repeated key keeping its last value).
struct PatchData {
    std::optional<std::string> _read_permission;
    std::optional<std::string> _write_permission;
    lib::json::Value data = lib::json::Object{};

    // Readers of the value of `patch` (a map only: "struct PatchData").
    static bool deserialize_json(lib::json::Reader& r, PatchData& out);
    static bool deserialize_msgpack(lib::msgpack::Reader& r, PatchData& out);

    friend bool operator==(const PatchData&, const PatchData&) = default;
};
LIB_RECORD(PatchData, _read_permission, _write_permission, data);
constexpr auto record_options(const PatchData*) {
    return lib::record::options(lib::record::field<&PatchData::data>.flatten());
}

// Body of PATCH /objects/:table.
struct PatchParams {
    std::optional<query::Condition> filter;
    PatchData patch;
    std::vector<std::string> delete_;  // wire name "delete"

    // A map keyed by field name (in MessagePack also by position 0..2) or an
    // array of 1 to 3 elements in field order. The reader stops after the value.
    static bool deserialize_json(lib::json::Reader& r, PatchParams& out);
    static bool deserialize_msgpack(lib::msgpack::Reader& r, PatchParams& out);
    // A whole JSON body (white space only around the value; nesting budget 128).
    static lib::Result<PatchParams> from_json(std::string_view body);
    // A MessagePack body (its first value; depth budget 1024).
    static lib::Result<PatchParams> from_msgpack(std::string_view body);

    friend bool operator==(const PatchParams&, const PatchParams&) = default;
};
LIB_RECORD(PatchParams, filter, patch, delete_);
constexpr auto record_options(const PatchParams*) {
    using lib::record::field;
    return lib::record::options(field<&PatchParams::patch>.defaulted(),
                                field<&PatchParams::delete_>.rename("delete").defaulted());
}

// Body of DELETE /objects/:table.
struct DeleteParams {
    std::optional<query::Condition> filter;

    // A map keyed "filter" (in MessagePack also 0) or an array of one element.
    static bool deserialize_json(lib::json::Reader& r, DeleteParams& out);
    static bool deserialize_msgpack(lib::msgpack::Reader& r, DeleteParams& out);
    static lib::Result<DeleteParams> from_json(std::string_view body);
    static lib::Result<DeleteParams> from_msgpack(std::string_view body);

    friend bool operator==(const DeleteParams&, const DeleteParams&) = default;
};
LIB_RECORD(DeleteParams, filter);

// The paged query, built from the query string by the document API.
struct PaginationParams {
    std::optional<std::uint32_t> page;
    std::optional<std::uint32_t> limit;
    std::optional<std::string> sort;
    std::optional<query::Condition> filter;

    // PaginationParams { page: Some(3), limit: None, sort: None, filter: Some(Eq("n", Number(5))) }
    std::string debug() const;

    friend bool operator==(const PaginationParams&, const PaginationParams&) = default;
};
LIB_RECORD(PaginationParams, page, limit, sort, filter);

}  // namespace quelvaron::db::params
