#include "src/db/params.hpp"

#include <utility>

#include "lib/codec/codec.hpp"
#include "lib/debug_fmt/debug_fmt.hpp"
#include "lib/json/read.hpp"
#include "lib/msgpack/msgpack.hpp"
#include "lib/text/utf8.hpp"

namespace quelvaron::db::params {

namespace {

using K = lib::msgpack::Item::Kind;

// Field numbers of the two bulk records.
enum : int { kFilter = 0, kPatch = 1, kDelete = 2, kUnknown = -1 };
constexpr std::string_view kPatchFields[] = {"filter", "patch", "delete"};

int patch_field(std::string_view name, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        if (kPatchFields[i] == name) return static_cast<int>(i);
    }
    return kUnknown;
}

// A MessagePack map key of PatchParams / DeleteParams: a name (str or bin,
// compared by bytes) or an unsigned position. Other kinds are refused.
bool msgpack_field_key(lib::msgpack::Reader& r, std::size_t count, int& field) {
    lib::msgpack::Item key;
    if (!r.read_item(key)) return false;
    switch (key.kind) {
        case K::Str:
        case K::Bin: field = patch_field(key.data, count); return true;
        case K::Unsigned: field = key.u < count ? static_cast<int>(key.u) : kUnknown; return true;
        default: return r.invalid_type(key, "field identifier");
    }
}

// --- filter: null / nil for none, else a condition.

bool read_filter(lib::json::Reader& r, std::optional<query::Condition>& out) {
    bool is_null = false;
    if (!r.read_null(is_null)) return false;
    if (is_null) {
        out.reset();
        return true;
    }
    query::Condition c;
    if (!query::Condition::deserialize_json(r, c)) return false;
    out = std::move(c);
    return true;
}

bool read_filter(lib::msgpack::Reader& r, std::optional<query::Condition>& out) {
    if (!r.byte_elements()) {
        bool is_nil = false;
        if (!r.read_nil(is_nil)) return false;
        if (is_nil) {
            out.reset();
            return true;
        }
    }
    query::Condition c;
    if (!query::Condition::visit_enum_msgpack(r, c)) return false;
    out = std::move(c);
    return true;
}

// --- delete: a list of texts.

bool read_names(lib::json::Reader& r, std::vector<std::string>& out) {
    std::vector<std::string> names;
    bool ok = r.read_seq("a sequence", [&](lib::json::SeqAccess& seq) {
        bool more = false;
        while (true) {
            if (!seq.next(more)) return false;
            if (!more) return true;
            if (!r.read_string(names.emplace_back())) return false;
        }
    });
    if (!ok) return false;
    out = std::move(names);
    return true;
}

bool read_names(lib::msgpack::Reader& r, std::vector<std::string>& out) {
    std::vector<std::string> names;
    bool ok = r.read_seq("a sequence", [&](lib::msgpack::SeqAccess& seq) {
        while (seq.next()) {
            if (!seq.reader().read_string(names.emplace_back())) return false;
        }
        return true;
    });
    if (!ok) return false;
    out = std::move(names);
    return true;
}

bool read_patch(lib::json::Reader& r, PatchData& out) { return PatchData::deserialize_json(r, out); }
bool read_patch(lib::msgpack::Reader& r, PatchData& out) { return PatchData::deserialize_msgpack(r, out); }

// Reads the fields of PatchParams (count 3) or DeleteParams (count 1).
template <class Reader>
bool read_field(Reader& r, int field, std::optional<query::Condition>& filter, PatchData* patch,
                std::vector<std::string>* names) {
    switch (field) {
        case kFilter: return read_filter(r, filter);
        case kPatch: return read_patch(r, *patch);
        default: return read_names(r, *names);
    }
}

// The shared body of the two records' readers.
template <class Reader>
bool read_bulk(Reader& r, std::string_view name, std::string_view with_elements, std::size_t count,
               std::optional<query::Condition>& filter, PatchData* patch, std::vector<std::string>* names) {
    constexpr bool kJson = std::is_same_v<Reader, lib::json::Reader>;
    bool seen[3] = {false, false, false};
    auto on_field = [&](Reader& rr, int field) -> bool {
        if (seen[field]) {
            const auto text = lib::codec::duplicate_field(kPatchFields[field]);
            if constexpr (kJson) {
                return rr.fail_custom(text);
            } else {
                return rr.fail(text);
            }
        }
        seen[field] = true;
        return read_field(rr, field, filter, patch, names);
    };
    if constexpr (kJson) {
        return r.read_struct(
            name,
            [&](lib::json::MapAccess& map) {
                while (true) {
                    std::string_view key;
                    bool more = false;
                    if (!map.next_key(key, more)) return false;
                    if (!more) return true;
                    const int field = patch_field(key, count);
                    if (!map.colon()) return false;
                    if (field == kUnknown) {
                        if (!r.ignore_value()) return false;
                    } else if (!on_field(r, field)) {
                        return false;
                    }
                }
            },
            [&](lib::json::SeqAccess& seq) {
                bool more = false;
                for (std::size_t i = 0; i < count; ++i) {
                    if (!seq.next(more)) return false;
                    if (!more) {
                        if (i == 0) return r.fail_custom(lib::codec::invalid_length(0, with_elements));
                        return true;
                    }
                    if (!read_field(r, static_cast<int>(i), filter, patch, names)) return false;
                }
                return true;  // more elements: refused by the end of the array
            });
    } else {
        return r.read_struct(
            name,
            [&](lib::msgpack::MapAccess& map) {
                while (map.next()) {
                    int field = kUnknown;
                    if (!msgpack_field_key(r, count, field)) return false;
                    if (field == kUnknown) {
                        if (!r.ignore_value()) return false;
                    } else if (!on_field(r, field)) {
                        return false;
                    }
                }
                return true;
            },
            [&](lib::msgpack::SeqAccess& seq) {
                auto& rr = seq.reader();
                for (std::size_t i = 0; i < count; ++i) {
                    if (!seq.next()) {
                        if (i == 0) return rr.fail(lib::codec::invalid_length(0, with_elements));
                        return true;
                    }
                    if (!read_field(rr, static_cast<int>(i), filter, patch, names)) return false;
                }
                return true;  // more elements: refused by the array's length check
            });
    }
}

template <class T, class F>
lib::Result<T> whole_json(std::string_view body, F&& read) {
    lib::json::Reader r(body);
    T out;
    if (!read(r, out) || !r.end()) return lib::fail(r.take_error().text());
    return out;
}

template <class T, class F>
lib::Result<T> first_msgpack(std::string_view body, F&& read) {
    lib::msgpack::Reader r(body);
    T out;
    if (!read(r, out)) return lib::fail(r.take_error().text());
    return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// PatchData

bool PatchData::deserialize_json(lib::json::Reader& r, PatchData& out) {
    PatchData d;
    bool seen[2] = {false, false};
    std::vector<lib::json::Member> rest;
    bool ok = r.read_map("struct PatchData", [&](lib::json::MapAccess& map) {
        while (true) {
            std::string_view key;
            bool more = false;
            if (!map.next_key(key, more)) return false;
            if (!more) return true;
            const int perm = key == "_read_permission" ? 0 : key == "_write_permission" ? 1 : -1;
            if (perm < 0) {
                lib::json::Member m{std::string(key), {}};
                if (!map.colon() || !r.read_value(m.value)) return false;
                rest.push_back(std::move(m));
                continue;
            }
            if (seen[perm]) return r.fail_custom(lib::codec::duplicate_field(key));
            seen[perm] = true;
            if (!map.colon()) return false;
            auto& slot = perm == 0 ? d._read_permission : d._write_permission;
            bool is_null = false;
            if (!r.read_null(is_null)) return false;
            if (is_null) {
                slot.reset();
            } else if (!r.read_string(slot.emplace())) {
                return false;
            }
        }
    });
    if (!ok) return false;
    d.data = lib::json::Object::from_entries(std::move(rest));
    out = std::move(d);
    return true;
}

bool PatchData::deserialize_msgpack(lib::msgpack::Reader& r, PatchData& out) {
    PatchData d;
    bool seen[2] = {false, false};
    std::vector<lib::json::Member> rest;
    std::optional<std::string> bad_key;
    bool ok = r.read_map("struct PatchData", [&](lib::msgpack::MapAccess& map) {
        while (map.next()) {
            lib::msgpack::Item key;
            if (!r.read_item(key)) return false;
            if (key.kind == K::Array || key.kind == K::Map || key.kind == K::Ext) {
                return r.invalid_type(key, "field identifier");
            }
            const bool named = key.kind == K::Str || key.kind == K::Bin;
            const int perm = !named                              ? -1
                             : key.data == "_read_permission"  ? 0
                             : key.data == "_write_permission" ? 1
                                                               : -1;
            if (perm >= 0) {
                if (seen[perm]) return r.fail(lib::codec::duplicate_field(key.data));
                seen[perm] = true;
                auto& slot = perm == 0 ? d._read_permission : d._write_permission;
                bool is_nil = false;
                if (!r.read_nil(is_nil)) return false;
                if (is_nil) {
                    slot.reset();
                } else if (!r.read_string(slot.emplace())) {
                    return false;
                }
                continue;
            }
            // Set aside; the key must be a text when `data` is built.
            const bool text = named && lib::text::is_utf8(key.data);
            if (!text && !bad_key) {
                bad_key = key.kind == K::Str ? "string found to be invalid utf8: " + lib::text::check_utf8(key.data).describe()
                                             : lib::codec::invalid_type(lib::msgpack::Reader::unexpected(key), "a string");
            }
            lib::json::Member m{text ? std::string(key.data) : std::string(), {}};
            if (!r.read_value(m.value)) return false;
            if (text) rest.push_back(std::move(m));
        }
        if (bad_key) return r.fail(*bad_key);
        return true;
    });
    if (!ok) return false;
    d.data = lib::json::Object::from_entries(std::move(rest));
    out = std::move(d);
    return true;
}

// ---------------------------------------------------------------------------
// PatchParams, DeleteParams

bool PatchParams::deserialize_json(lib::json::Reader& r, PatchParams& out) {
    PatchParams p;
    if (!read_bulk(r, "struct PatchParams", "struct PatchParams with 3 elements", 3, p.filter, &p.patch, &p.delete_)) {
        return false;
    }
    out = std::move(p);
    return true;
}

bool PatchParams::deserialize_msgpack(lib::msgpack::Reader& r, PatchParams& out) {
    PatchParams p;
    if (!read_bulk(r, "struct PatchParams", "struct PatchParams with 3 elements", 3, p.filter, &p.patch, &p.delete_)) {
        return false;
    }
    out = std::move(p);
    return true;
}

lib::Result<PatchParams> PatchParams::from_json(std::string_view body) {
    return whole_json<PatchParams>(body, [](lib::json::Reader& r, PatchParams& p) { return deserialize_json(r, p); });
}

lib::Result<PatchParams> PatchParams::from_msgpack(std::string_view body) {
    return first_msgpack<PatchParams>(body,
                                      [](lib::msgpack::Reader& r, PatchParams& p) { return deserialize_msgpack(r, p); });
}

bool DeleteParams::deserialize_json(lib::json::Reader& r, DeleteParams& out) {
    DeleteParams p;
    if (!read_bulk(r, "struct DeleteParams", "struct DeleteParams with 1 element", 1, p.filter, nullptr, nullptr)) {
        return false;
    }
    out = std::move(p);
    return true;
}

bool DeleteParams::deserialize_msgpack(lib::msgpack::Reader& r, DeleteParams& out) {
    DeleteParams p;
    if (!read_bulk(r, "struct DeleteParams", "struct DeleteParams with 1 element", 1, p.filter, nullptr, nullptr)) {
        return false;
    }
    out = std::move(p);
    return true;
}

lib::Result<DeleteParams> DeleteParams::from_json(std::string_view body) {
    return whole_json<DeleteParams>(body, [](lib::json::Reader& r, DeleteParams& p) { return deserialize_json(r, p); });
}

lib::Result<DeleteParams> DeleteParams::from_msgpack(std::string_view body) {
    return first_msgpack<DeleteParams>(
        body, [](lib::msgpack::Reader& r, DeleteParams& p) { return deserialize_msgpack(r, p); });
}

bool record_read_json(lib::json::Reader& r, PatchParams& out) { return PatchParams::deserialize_json(r, out); }
bool record_read_msgpack(lib::msgpack::Reader& r, PatchParams& out) { return PatchParams::deserialize_msgpack(r, out); }
bool record_read_json(lib::json::Reader& r, DeleteParams& out) { return DeleteParams::deserialize_json(r, out); }
bool record_read_msgpack(lib::msgpack::Reader& r, DeleteParams& out) { return DeleteParams::deserialize_msgpack(r, out); }

// ---------------------------------------------------------------------------
// PaginationParams

std::string PaginationParams::debug() const {
    std::string out = "PaginationParams { page: ";
    out += page ? "Some(" + std::to_string(*page) + ")" : "None";
    out += ", limit: ";
    out += limit ? "Some(" + std::to_string(*limit) + ")" : "None";
    out += ", sort: ";
    if (sort) {
        out += "Some(";
        lib::debug_fmt::append_quoted(out, *sort);
        out += ')';
    } else {
        out += "None";
    }
    out += ", filter: ";
    out += filter ? "Some(" + filter->debug() + ")" : "None";
    out += " }";
    return out;
}

}  // namespace quelvaron::db::params
