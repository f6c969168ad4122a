/*
 * Answers with a new id as plain text; the unnamed request goes unused.
 */
#include "src/http/object_id.hpp"

#include "src/db/object_id.hpp"

namespace quelvaron::http::object_id {

lib::http::Task<lib::http::Response> handler(lib::http::Request) {
    co_return lib::http::plain_text(200, db::object_id::new_id_hex());
}

}  // namespace quelvaron::http::object_id
