#include "src/http/proxy.hpp"

#include <array>
#include <limits>
#include <memory>
#include <stdexcept>
#include <utility>

#include "lib/log/log.hpp"
#include "lib/runtime/runtime.hpp"
#include "lib/text/form.hpp"
#include "lib/url/url.hpp"
#include "src/config/wait_for_host.hpp"
#include "src/http/auth/claims.hpp"

namespace quelvaron::http::proxy {

lib::OnceCell<std::vector<Upstream>> UPSTREAMS;

const lib::http_client::Client CLIENT([] {
    lib::http_client::Options o;
    o.idle_timeout = std::chrono::seconds(90);
    // No connect time-out of our own: an attempt lasts as long as the
    // system's TCP connect allows.
    o.connect_timeout = std::chrono::milliseconds(0);
    // What the caller sent once reaches the upstream once: a request goes
    // again only when nothing of it was written.
    o.resend_unanswered_idempotent = false;
    return o;
}());

namespace {

constexpr const char* kTarget = "quelvaron::http::proxy";
// Answers of declared length up to this size are passed on whole, with their
// head; larger ones stream.
constexpr std::size_t kGatherBody = 16 * 1024;

std::vector<std::string> split_methods(std::string_view methods) {
    std::vector<std::string> out;
    for (;;) {
        auto comma = methods.find(',');
        out.emplace_back(methods.substr(0, comma));
        if (comma == std::string_view::npos) return out;
        methods.remove_prefix(comma + 1);
    }
}


// The values of the Connection fields of `headers`, joined by "," (a copy:
// it outlives moves of the fields; short, it stays in the string itself).
std::string connection_values(const lib::http::Headers& headers) {
    std::string out;
    for (const auto& f : headers) {
        if (std::string_view(f.name) != "connection") continue;
        if (!out.empty()) out += ',';
        out += f.value;
    }
    return out;
}

// Calls `f` with each ","-separated name of `values` (blanks around it
// dropped, empty ones passed over) until it returns true; whether it did.
template <class F>
bool any_name(std::string_view values, F f) {
    for (std::string_view rest = values; !rest.empty();) {
        const auto comma = rest.find(',');
        std::string_view token = rest.substr(0, comma);
        while (!token.empty() && (token.front() == ' ' || token.front() == '\t')) token.remove_prefix(1);
        while (!token.empty() && (token.back() == ' ' || token.back() == '\t')) token.remove_suffix(1);
        if (!token.empty() && f(token)) return true;
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
    return false;
}

// Whether `name` is one of the ","-separated names of `values`.
bool listed(std::string_view name, std::string_view values) {
    return any_name(values, [name](std::string_view token) { return lib::http::iequals(token, name); });
}

// The caller's body, handed to the upstream request piece by piece as it
// arrives. A piece that cannot be had (the caller stalls, breaks the framing,
// goes away) fails the upstream request; the caller is then answered what
// the body reader said, as if the body had been read first.
class CallerBody final : public lib::http::BodyStream {
public:
    explicit CallerBody(std::shared_ptr<lib::http::BodyReader> reader) : reader_(std::move(reader)) {}

    lib::http::Task<std::optional<std::string>> next() override {
        auto piece = co_await reader_->next();
        if (!piece) {
            failure_ = std::move(piece).response();
            throw std::runtime_error("the caller's body could not be read");
        }
        co_return std::move(*piece);
    }

    // The answer the body reader gave in place of a piece, if it did (the
    // caller gets its status, with an empty body).
    std::optional<lib::http::Response>& failure() { return failure_; }

private:
    std::shared_ptr<lib::http::BodyReader> reader_;
    std::optional<lib::http::Response> failure_;
};

}  // namespace

bool Rule::applies(std::string_view path, std::string_view canonical, std::string_view method) const noexcept {
    bool method_listed = false;
    for (const auto& m : methods) {
        if (m == method) {
            method_listed = true;
            break;
        }
    }
    return method_listed && (glob.matches(path) || (canonical != path && glob.matches(canonical)));
}

lib::Result<std::vector<Upstream>> compile(const config::Config& config) {
    std::vector<Upstream> out;
    out.reserve(config.proxies.size());
    for (const auto& [name, proxy] : config.proxies) {
        auto url = lib::url::Url::parse(proxy.url);
        Upstream u{name, proxy, "/proxies/" + name + "/", {}, url && url->scheme() == "http",
                   sendable_target(proxy.url)};
        for (const auto& ac : proxy.access_controls) {
            auto glob = lib::glob::Glob::compile(ac.path);
            if (!glob)
                return lib::fail("proxy `" + name + "`: access rule path `" + ac.path +
                                 "` is not a valid pattern: " + glob.error().message());
            u.rules.push_back(Rule{ac, std::move(*glob), split_methods(ac.methods)});
        }
        out.push_back(std::move(u));
    }
    return out;
}

const Upstream* find_proxy(const std::vector<Upstream>& upstreams, std::string_view path) {
    for (const auto& u : upstreams)
        if (path.starts_with(u.prefix)) return &u;
    return nullptr;
}

std::string canonical_path(std::string_view path) {
    const std::string decoded = lib::text::percent_decode(path);
    std::vector<std::string_view> segments;
    bool directory = false;  // the last piece was empty, "." or "..": keep a trailing "/"
    std::string_view rest = decoded;
    for (;;) {
        const auto slash = rest.find('/');
        const std::string_view piece = rest.substr(0, slash);
        if (piece == "..") {
            if (!segments.empty()) segments.pop_back();
            directory = true;
        } else if (piece.empty() || piece == ".") {
            directory = true;
        } else {
            segments.push_back(piece);
            directory = false;
        }
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    std::string out;
    out.reserve(decoded.size() + 1);
    for (auto seg : segments) {
        out += '/';
        out += seg;
    }
    if (out.empty() || directory) out += '/';
    return out;
}

Access check_access(const Upstream& upstream, std::string_view path, std::string_view method,
                    const lib::http::Headers& headers) {
    if (upstream.rules.empty()) return Access::Pass;
    const std::string canonical = canonical_path(path);
    std::optional<std::optional<auth::claims::Claims>> claims;  // read once, when a rule first needs them
    for (const Rule& rule : upstream.rules) {
        QVN_LOG_TRACE(kTarget, rule.source.path, " ", rule.source.methods, " ", rule.source.permission, " ", path);
        if (!rule.applies(path, canonical, method)) continue;
        const std::string& permission = rule.source.permission;
        if (permission == "noauth") continue;
        if (!claims) claims.emplace(auth::claims::from_headers(headers));
        if (!*claims) return Access::Unauthorized;
        if (permission == "public") continue;
        bool held = false;
        for (const auto& p : (*claims)->per) {
            if (p == permission) {
                held = true;
                break;
            }
        }
        if (!held) return Access::Forbidden;
    }
    return Access::Pass;
}

std::string upstream_url(std::string_view url, std::string_view prefix, std::string_view target) {
    if (target.empty()) target = "/";
    if (target.starts_with(prefix)) target.remove_prefix(prefix.size());
    std::string out;
    out.reserve(url.size() + 1 + target.size());
    out += url;
    out += '/';
    out += target;
    return out;
}

bool sendable_target(std::string_view target) noexcept {
    for (unsigned char c : target)
        if (c <= 0x20 || c >= 0x7F) return false;
    return true;
}

namespace {

// Hop-by-hop and framing fields (names are stored lower-case).
bool hop_by_hop(std::string_view name) noexcept {
    using namespace std::string_view_literals;
    switch (name.size()) {
        case 2: return name == "te"sv;
        case 7: return name == "trailer"sv || name == "upgrade"sv;
        case 10: return name == "connection"sv || name == "keep-alive"sv;
        case 14: return name == "content-length"sv;
        case 16: return name == "proxy-connection"sv;
        case 17: return name == "transfer-encoding"sv;
        case 19: return name == "proxy-authorization"sv;
        default: return false;
    }
}

// hop_by_hop for a name in any case (a Connection token as sent).
bool hop_by_hop_any_case(std::string_view name) noexcept {
    char lower[20];
    if (name.size() > sizeof lower) return false;
    for (std::size_t i = 0; i < name.size(); ++i)
        lower[i] = name[i] >= 'A' && name[i] <= 'Z' ? static_cast<char>(name[i] + 32) : name[i];
    return hop_by_hop(std::string_view(lower, name.size()));
}

}  // namespace

bool crosses(std::string_view name, const lib::http::Headers& from) {
    return !hop_by_hop(name) && !listed(name, connection_values(from));
}

lib::http::Headers crossing(lib::http::Headers headers, bool request) {
    using namespace std::string_view_literals;
    const std::string named = connection_values(headers);
    // The names Connection lists, less those that go anyway (hop-by-hop
    // ones, "keep-alive" the commonest): mostly none are left. Past a few,
    // the list is read again for each field.
    std::array<std::string_view, 8> tokens;
    std::size_t count = 0;
    const bool many = any_name(named, [&](std::string_view token) {
        if (hop_by_hop_any_case(token)) return false;
        if (count == tokens.size()) return true;
        tokens[count++] = token;
        return false;
    });
    headers.remove_if([&](const lib::http::Headers::Field& f) {
        const std::string_view name = f.name;
        if (request && (name == "authorization"sv || name == "host"sv)) return true;
        if (hop_by_hop(name)) return true;
        if (many) return listed(name, named);
        for (std::size_t i = 0; i < count; ++i)
            if (lib::http::iequals(tokens[i], name)) return true;
        return false;
    });
    return headers;
}

namespace {

// The steps of handler() that need locals of their own live in functions of
// their own: a coroutine frame holds every local and temporary of its
// function at once, and the handler's, kept small, is then taken from the
// loop's recycled frames instead of being allocated.

// A body of unknown length, read whole (within the limit of the routes that
// decode their bodies) into `req.body`; false, with the answer that ends the
// request in `refusal` (the body reader's status, an empty body), when it
// cannot be read.
lib::http::Task<bool> read_whole_body(lib::http::Request& req, lib::http::Response& refusal) {
    auto whole = co_await req.body_reader->read_all(lib::http::kMaxDecodedBody);
    if (!whole) {
        refusal = lib::http::Response(std::move(whole).response().status);
        co_return false;
    }
    req.body = std::move(*whole);
    co_return true;
}

std::optional<std::string> bearer_in(const TokenMap& tokens, const std::string& name) {
    auto it = tokens.find(name);
    if (it == tokens.end()) return std::nullopt;
    return "Bearer " + it->second;
}

// The upstream's bearer token as an "authorization" value into `value`, if
// it has one. The lock is held for the lookup alone; false when it cannot be
// taken without waiting (someone writes): bearer_waited then waits for it.
bool bearer_now(const std::string& name, std::optional<std::string>& value) {
    auto tokens = TOKENS.try_read();
    if (!tokens) return false;
    value = bearer_in(**tokens, name);
    return true;
}

lib::http::Task<std::optional<std::string>> bearer_waited(const std::string& name) {
    auto waited = co_await TOKENS.read();
    co_return bearer_in(*waited, name);
}

// The request for the upstream, made from the caller's (its method, fields
// and body moved out) and sent.
lib::http::Task<lib::Result<lib::http_client::Response>> send_upstream(const Upstream& up, lib::http::Request& req,
                                                                       std::optional<std::string> bearer,
                                                                       std::shared_ptr<CallerBody> streamed,
                                                                       std::optional<std::uint64_t> streamed_length) {
    lib::http_client::Request out;
    out.method = std::move(req.method);
    out.url = upstream_url(up.proxy.url, up.prefix, req.target);
    out.headers = crossing(std::move(req.headers), true);
    if (bearer) out.headers.add("authorization", std::move(*bearer));
    // Nothing bounds the upstream's time to answer, but once the caller has
    // gone nobody waits for it: the exchange is dropped, and its connection
    // with it.
    if (req.client_gone) out.abandoned = [&req] { return req.gone(); };
    // A small answer whose body trails its head by a moment still goes out
    // in one write with it (one send, one wake-up of the caller), as one
    // that came whole does.
    out.gather_body = kGatherBody;
    if (streamed) {
        out.stream = std::move(streamed);
        out.stream_length = streamed_length;
    } else {
        out.body = std::move(req.body);
    }
    return CLIENT.send(std::move(out));
}

// The upstream's answer as ours in `res`: status, the fields that cross and
// the body as it comes. False when the body has arrived but must be read
// whole first (read_arrived).
bool relay(lib::http_client::Response& answer, bool head, lib::http::Response& res) {
    res.status = answer.status;
    // The answer to HEAD keeps the length the upstream announces: there it
    // gives the size of the body a GET would have, not the framing of this
    // answer, which has none.
    std::optional<std::string> length;
    if (head) {
        if (auto v = answer.headers.get("content-length")) length = std::string(*v);
    }
    res.headers = crossing(std::move(answer.headers), false);
    if (length) res.headers.add("content-length", std::move(*length));
    if (head) {
        // No body, and no length of our own to announce for it.
        res.stream = lib::http_client::Body::into_stream(std::move(answer.body));
    } else if (answer.body.arrived()) {
        // The whole body came with the head (a small answer): it goes out in
        // one piece with the head, framed by its own length.
        res.shared_body = answer.body.take_arrived_shared();
        if (!res.shared_body) return false;
    } else {
        res.stream = lib::http_client::Body::into_stream(std::move(answer.body));
    }
    return true;
}

lib::http::Task<bool> read_arrived(lib::http_client::Body& body, lib::http::Response& res) {
    auto whole = co_await body.read_all(std::numeric_limits<std::size_t>::max());
    if (!whole) co_return false;
    res.body = std::move(*whole);
    co_return true;
}

}  // namespace

lib::http::Task<lib::http::Response> handler(lib::http::Request req) {
    const std::vector<Upstream>* upstreams = UPSTREAMS.get();
    if (!upstreams) co_return lib::http::Response(404);
    std::string_view path = req.path();
    if (path.empty()) path = "/";
    const Upstream* up = find_proxy(*upstreams, path);
    if (!up) co_return lib::http::Response(404);

    // The forwarded path keeps the prefix's final "/".
    const std::string_view forwarded = path.substr(up->prefix.size() - 1);
    const Access access = check_access(*up, forwarded, req.method, req.headers);
    if (access != Access::Pass) co_return lib::http::Response(static_cast<int>(access));

    // Only a request the rules let through has its body read. One of declared
    // length goes to the upstream as it arrives; one of unknown length
    // (chunked) is read whole first, within the limit of the routes that
    // decode their bodies.
    lib::http::Response res;  // the answer, whichever it turns out to be
    std::shared_ptr<CallerBody> streamed;
    std::optional<std::uint64_t> streamed_length;
    if (req.body_reader) {
        streamed_length = req.body_reader->declared_length();
        if (streamed_length) {
            streamed = std::make_shared<CallerBody>(std::move(req.body_reader));
        } else {
            const bool read = co_await read_whole_body(req, res);
            if (!read) co_return std::move(res);
        }
    }

    const bool head = req.method == "HEAD";
    std::optional<std::string> bearer;
    if (!bearer_now(up->name, bearer)) bearer = co_await bearer_waited(up->name);
    if (bearer && !sendable_authorization(*bearer)) co_return lib::http::Response(500);
    // The upstream URL is the url and the caller's target as they stand: one
    // holding a blank, a control or a non-ASCII byte is no URI to send.
    if (!up->sendable_url || !sendable_target(req.target)) co_return lib::http::Response(500);
    // The forwarding client speaks plain HTTP only.
    if (!up->plain_http) co_return lib::http::Response(400);

    auto answer = co_await send_upstream(*up, req, std::move(bearer), streamed, streamed_length);
    if (!answer) {
        if (streamed && streamed->failure()) co_return lib::http::Response(streamed->failure()->status);
        co_return lib::http::Response(400);
    }
    if (!relay(*answer, head, res)) {
        const bool read = co_await read_arrived(answer->body, res);
        if (!read) co_return lib::http::Response(400);
    }
    co_return std::move(res);
}

lib::http::Task<lib::Result<lib::http::Router>> init(lib::http::Router router) {
    // No configuration stored: no proxies, as with a missing file.
    static const config::Config empty;
    const config::Config* config = config::CONFIG.get();
    auto upstreams = compile(config ? *config : empty);
    if (!upstreams) co_return upstreams.failure();

    for (const auto& u : *upstreams) {
        auto waited = co_await config::wait_for_host(u.proxy.url, 80);
        if (!waited) co_return waited.failure();
        QVN_LOG_INFO(kTarget, "Proxy ", u.name, " is ready");
    }
    if (auto set = UPSTREAMS.set(std::move(*upstreams)); !set) co_return set.failure();

    lib::runtime::spawn(refresh_tokens());
    router.any("/proxies/*path", handler, lib::http::BodyPolicy::streamed());
    co_return std::move(router);
}

}  // namespace quelvaron::http::proxy
