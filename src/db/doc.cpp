/*
 * Creates documents and moves them between memory and JSON or MessagePack, leaving the field
 * layout to the record framework. Readers build a fresh Doc and replace the caller's one only on
 * success; writers turn the framework's error text into a failed result.
 */
#include "src/db/doc.hpp"

#include <chrono>
#include <utility>

#include "src/db/object_id.hpp"

namespace quelvaron::db::doc {

std::string default_permission() { return "public"; }

std::int64_t now_millis() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
    // At 1.234567890 s after the epoch this is 1 * 1000 + 234567890 / 1000000 = 1234; the division
    // drops the partial millisecond.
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

bool Doc::deserialize_json(lib::json::Reader& r, Doc& out) {
    Doc d;
    if (!lib::record::read(r, d)) return false;
    out = std::move(d);
    return true;
}

bool Doc::deserialize_msgpack(lib::msgpack::Reader& r, Doc& out) {
    Doc d;
    if (!lib::record::read(r, d)) return false;
    out = std::move(d);
    return true;
}

lib::Result<void> Doc::serialize_json(const Doc& d, std::string& out) {
    lib::record::JsonOut o{out, {}};
    if (!lib::record::write(o, d)) return lib::fail(std::move(o.error));
    return {};
}

lib::Result<void> Doc::serialize_msgpack(const Doc& d, lib::msgpack::Writer& w) {
    const std::size_t start = w.out().size();
    lib::record::MsgpackOut o{w, {}};
    if (lib::record::write(o, d)) return {};
    // Cuts off a partly written map but keeps what the writer held before: with 10 bytes at the
    // start and 14 at the failure, 10 remain.
    w.out().resize(start);
    return lib::fail(std::move(o.error));
}

}  // namespace quelvaron::db::doc
