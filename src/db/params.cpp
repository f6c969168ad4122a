/*
 * Connects the request records to the record framework for JSON and MessagePack input. The stream
 * readers share one helper that changes the target only after a full read; the `from_json` and
 * `from_msgpack` functions take a body and return the record or an error.
 */
#include "src/db/params.hpp"

#include <utility>

namespace quelvaron::db::params {

namespace {

// Reads one record into a fresh value and hands it over only when the read
// succeeded: a failed read leaves `out` as it was.
template <class T, class Reader>
bool read_into(Reader& r, T& out) {
    // Needs a default constructor. Each read starts from the type's initial values, not from what
    // `out` held, so nothing of an earlier request is carried over.
    T v;
    if (!lib::record::read(r, v)) return false;
    out = std::move(v);
    return true;
}

}  // namespace

bool PatchData::deserialize_json(lib::json::Reader& r, PatchData& out) { return read_into(r, out); }
bool PatchData::deserialize_msgpack(lib::msgpack::Reader& r, PatchData& out) { return read_into(r, out); }

bool PatchParams::deserialize_json(lib::json::Reader& r, PatchParams& out) { return read_into(r, out); }
bool PatchParams::deserialize_msgpack(lib::msgpack::Reader& r, PatchParams& out) { return read_into(r, out); }
lib::Result<PatchParams> PatchParams::from_json(std::string_view body) { return lib::record::from_json<PatchParams>(body); }
lib::Result<PatchParams> PatchParams::from_msgpack(std::string_view body) {
    return lib::record::from_msgpack<PatchParams>(body);
}

bool DeleteParams::deserialize_json(lib::json::Reader& r, DeleteParams& out) { return read_into(r, out); }
bool DeleteParams::deserialize_msgpack(lib::msgpack::Reader& r, DeleteParams& out) { return read_into(r, out); }
lib::Result<DeleteParams> DeleteParams::from_json(std::string_view body) {
    return lib::record::from_json<DeleteParams>(body);
}
lib::Result<DeleteParams> DeleteParams::from_msgpack(std::string_view body) {
    return lib::record::from_msgpack<DeleteParams>(body);
}

std::string PaginationParams::debug() const { return lib::record::debug_string(*this, lib::debug_fmt::Style::Compact); }

}  // namespace quelvaron::db::params
