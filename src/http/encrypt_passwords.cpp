#include "src/http/encrypt_passwords.hpp"

#include <string>
#include <utility>
#include <vector>

#include "lib/record/record.hpp"
#include "src/http/auth.hpp"
#include "src/http/auth/claims.hpp"
#include "src/http/from_request.hpp"
#include "src/http/to_response.hpp"

namespace quelvaron::http::encrypt_passwords {

namespace {

// Where the next string of the body goes: the list while it is under the
// bound, else `spare`, which is overwritten by each one past it.
std::string& slot(Passwords& p, std::string& spare) {
    if (++p.count > kMaxPasswords) return spare;
    return p.list.emplace_back();
}

}  // namespace

bool record_read_json(lib::json::Reader& r, Passwords& passwords) {
    passwords = Passwords();
    std::string spare;
    return r.read_seq("a sequence", [&](lib::json::SeqAccess& seq) {
        for (;;) {
            bool more;
            if (!seq.next(more)) return false;
            if (!more) return true;
            if (!lib::record::read(r, slot(passwords, spare))) return false;
        }
    });
}

bool record_read_msgpack(lib::msgpack::Reader& r, Passwords& passwords) {
    passwords = Passwords();
    std::string spare;
    return r.read_seq("a sequence", [&](lib::msgpack::SeqAccess& seq) {
        while (seq.next())
            if (!lib::record::read(seq.reader(), slot(passwords, spare))) return false;
        return true;
    });
}

lib::http::Task<lib::http::Response> handler(lib::http::Request req) {
    if (!auth::claims::from_headers(req.headers)) co_return lib::http::Response(401);
    // Only a caller with a valid token has its body read.
    auto body = co_await from_request::read_body(req);
    if (!body) co_return std::move(body).response();
    auto passwords = from_request::from_request<Passwords>(req.headers, *body);
    if (!passwords) co_return std::move(passwords).response();
    std::string().swap(*body);
    if (passwords->count > kMaxPasswords)
        co_return lib::http::plain_text(
            413, "more than " + std::to_string(kMaxPasswords) + " passwords in one request");
    // Each password gives way to its hash: one list, not two.
    std::vector<std::string>& list = passwords->list;
    for (auto& p : list) p = auth::hash_password(std::move(p));
    co_return to_response::to_response(req.headers, list);
}

}  // namespace quelvaron::http::encrypt_passwords
