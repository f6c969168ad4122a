#pragma once
// GET /api/object-id: a fresh object id (db::object_id) for clients that name
// their documents themselves.
#include "lib/http/message.hpp"

namespace quelvaron::http::object_id {

// 200, "content-type: text/plain; charset=utf-8", the text form of a new id
// from the process-wide generator. Reads nothing from the request.
lib::http::Task<lib::http::Response> handler(lib::http::Request req);

}  // namespace quelvaron::http::object_id
