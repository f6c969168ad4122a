/*
 * Keeps a table of parsed patterns and picks one handler per request. Registration parses a
 * pattern into segments, finds or creates its entry in State and files it by first segment; merge
 * and layer then work on those entries. A request path is split once and tested against the
 * candidate entries, and the most specific match supplies the captures and the method table.
 * Layers wrap handlers in place, so they cover just what is there when they are applied. Dispatch
 * reads State without changing it, so registration belongs before requests are served.
 */
#include "lib/http_router/router.hpp"

#include <boost/container/small_vector.hpp>

#include <stdexcept>
#include <utility>

namespace lib::http {

namespace {

// The numbers are the ranks that better() compares with `<`, so their order decides precedence: a
// literal before a named capture, a named capture before a catch-all.
enum class Kind : unsigned char { Literal = 0, Named = 1, CatchAll = 2 };

struct Segment {
    Kind kind;
    std::string text;  // literal text, or the capture name
};

// `any` and `methods` exclude each other: route(), any() and merge() throw rather than fill both.
// An empty `any` is what tells dispatch() to search the methods.
struct MethodTable {
    std::vector<std::pair<std::string, Handler>> methods;  // registration order
    Handler any;                                           // set for an any-method table
    Handler fallback;                                      // a method without a handler
};

struct RouteEntry {
    std::string pattern;
    std::vector<Segment> segments;
    MethodTable table;
};

Task<Response> method_not_allowed(Request) { co_return Response(405); }
Task<Response> not_found(Request) { co_return Response(404); }

[[noreturn]] void bad_pattern(std::string_view pattern, std::string_view why) {
    throw std::logic_error("route pattern `" + std::string(pattern) + "`: " + std::string(why));
}

// Yields at least one segment: `/` becomes a single empty literal, and a trailing slash adds an
// empty literal at the end, which keeps `/files` and `/files/` apart. `:` and `*` mark a capture
// only as a segment's first character, so `a:b` is literal text.
std::vector<Segment> parse_pattern(std::string_view pattern) {
    if (pattern.empty() || pattern.front() != '/') bad_pattern(pattern, "must start with \"/\"");
    std::vector<Segment> out;
    std::string_view rest = pattern.substr(1);
    while (true) {
        auto slash = rest.find('/');
        std::string_view seg = rest.substr(0, slash);
        if (!seg.empty() && (seg.front() == ':' || seg.front() == '*')) {
            if (seg.size() == 1) bad_pattern(pattern, "a capture needs a name");
            out.push_back({seg.front() == ':' ? Kind::Named : Kind::CatchAll, std::string(seg.substr(1))});
        } else {
            out.push_back({Kind::Literal, std::string(seg)});
        }
        if (slash == std::string_view::npos) break;
        rest = rest.substr(slash + 1);
    }
    for (std::size_t i = 0; i + 1 < out.size(); ++i)
        if (out[i].kind == Kind::CatchAll) bad_pattern(pattern, "a catch-all must be the last segment");
    for (std::size_t i = 0; i < out.size(); ++i)
        for (std::size_t j = i + 1; j < out.size(); ++j)
            if (out[i].kind != Kind::Literal && out[j].kind != Kind::Literal && out[i].text == out[j].text)
                bad_pattern(pattern, "capture name used twice");
    return out;
}

// Same shape: the same paths match. Returns 0 different, 1 same shape with
// the same names, 2 same shape with other capture names.
int compare_shape(const std::vector<Segment>& a, const std::vector<Segment>& b) {
    if (a.size() != b.size()) return 0;
    bool names_differ = false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].kind != b[i].kind) return 0;
        if (a[i].kind == Kind::Literal) {
            if (a[i].text != b[i].text) return 0;
        } else if (a[i].text != b[i].text) {
            // Noted but not returned yet, since a later segment may still tell the patterns apart:
            // `/:x/b` and `/:y/c` differ and may coexist, while `/:x/b` and `/:y/b` conflict.
            names_differ = true;
        }
    }
    return names_differ ? 2 : 1;
}

// `offset` is the segment's position in the whole path, so a catch-all can take the rest from
// there with its slashes. `text` is a view of the path and must not outlive it.
struct PathSegment {
    std::size_t offset;
    std::string_view text;
};

// Paths of up to 16 segments are split without allocating.
using PathSegments = boost::container::small_vector<PathSegment, 16>;

PathSegments split_path(std::string_view path) {
    PathSegments out;
    std::size_t pos = 1;  // after the leading "/"
    while (true) {
        auto slash = path.find('/', pos);
        if (slash == std::string_view::npos) {
            out.push_back({pos, path.substr(pos)});
            break;
        }
        out.push_back({pos, path.substr(pos, slash - pos)});
        pos = slash + 1;
    }
    return out;
}

using Captures = std::vector<std::pair<std::string, std::string>>;

// Tests one pattern against the split path. Captures are appended as segments match, so a failed
// match may leave some behind; a caller that is only testing passes null.
bool match(const std::vector<Segment>& pattern, std::string_view path, const PathSegments& segs,
           Captures* caps) {
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        const Segment& p = pattern[i];
        if (i >= segs.size()) return false;
        switch (p.kind) {
            case Kind::Literal:
                if (segs[i].text != p.text) return false;
                break;
            case Kind::Named:
                if (segs[i].text.empty()) return false;
                if (caps) caps->emplace_back(p.text, std::string(segs[i].text));
                break;
            case Kind::CatchAll: {
                std::string_view rest = path.substr(segs[i].offset);
                if (rest.empty()) return false;
                if (caps) caps->emplace_back(p.text, std::string(rest));
                return true;
            }
        }
    }
    return pattern.size() == segs.size();
}

// Lexicographic order of segment kinds: the smaller wins.
bool better(const std::vector<Segment>& a, const std::vector<Segment>& b) {
    std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i)
        if (a[i].kind != b[i].kind) return a[i].kind < b[i].kind;
    return a.size() < b.size();
}

std::string method_list(const MethodTable& t) {
    std::vector<std::string> names;
    names.reserve(t.methods.size());
    for (const auto& [m, h] : t.methods) names.push_back(m);
    return allow_value(names);
}

}  // namespace

struct Router::State {
    std::vector<RouteEntry> routes;
    Handler not_found = lib::http::not_found;

    // The routes by their first segment (indexes into `routes`): those that
    // begin with a literal, grouped by it, and the others. A path is tried
    // against its own group and the others only.
    struct Group {
        std::string first;
        std::vector<std::size_t> routes;
    };
    std::vector<Group> by_first;
    std::vector<std::size_t> open_first;

    // Stores positions rather than pointers, because `routes` may reallocate as it grows and State
    // is copied whole with its indexes. Call it once for each appended entry, or find() will not
    // see the route.
    void index(std::size_t at) {
        const Segment& first = routes[at].segments.front();
        if (first.kind != Kind::Literal) {
            open_first.push_back(at);
            return;
        }
        for (auto& g : by_first) {
            if (g.first == first.text) {
                g.routes.push_back(at);
                return;
            }
        }
        by_first.push_back(Group{first.text, {at}});
    }

    const RouteEntry* find(std::string_view path, Captures& caps) const {
        if (path.empty() || path.front() != '/') return nullptr;
        auto segs = split_path(path);
        const RouteEntry* best = nullptr;
        auto consider = [&](const std::vector<std::size_t>& candidates) {
            for (std::size_t at : candidates) {
                const RouteEntry& r = routes[at];
                if (!match(r.segments, path, segs, nullptr)) continue;
                if (!best || better(r.segments, best->segments)) best = &r;
            }
        };
        for (const auto& g : by_first) {
            if (g.first == segs.front().text) {
                consider(g.routes);
                break;
            }
        }
        // Tried as well, because the literal group may hold no full match. With `/a/b/c` and
        // `/:x/b/d` registered, the path `/a/b/d` fails in the group `a` and is found here.
        consider(open_first);
        // Captures are filled in a second pass for the winner alone, so losing candidates leave
        // nothing in `caps` and cost no string copies.
        if (best) match(best->segments, path, segs, &caps);
        return best;
    }

    // Returns the entry of the same shape or appends one with the default 405 fallback. The
    // reference points into `routes` and holds only until the next append.
    RouteEntry& entry_for(std::string_view pattern) {
        auto segs = parse_pattern(pattern);
        for (auto& r : routes) {
            int c = compare_shape(r.segments, segs);
            if (c == 1) return r;
            if (c == 2)
                throw std::logic_error("route pattern `" + std::string(pattern) + "` conflicts with `" + r.pattern +
                                       "`");
        }
        routes.push_back(RouteEntry{std::string(pattern), std::move(segs), MethodTable{{}, {}, method_not_allowed}});
        index(routes.size() - 1);
        return routes.back();
    }
};

namespace {

// A method without a handler: the table's fallback, then the "allow" header
// on a 405. The only path with work after the handler, so the only one with a
// frame of its own (holding the state, which the table lives in).
Task<Response> fall_back([[maybe_unused]] std::shared_ptr<const Router::State> state, const MethodTable* t, Request req) {
    Response res = co_await t->fallback(std::move(req));
    // Set outside the fallback's layers, from the merged table, and only on a 405: a layer's 401
    // gets no header, and a value already set is kept.
    if (res.status == 405 && !res.headers.contains("allow")) res.headers.set("allow", method_list(*t));
    co_return res;
}

// Every other path hands back the chosen handler's own task: no frame of ours
// per request. A handler is a plain call that keeps nothing of the router.
Task<Response> dispatch(const std::shared_ptr<const Router::State>& state, Request req) {
    Captures caps;
    const RouteEntry* route = state->find(req.path(), caps);
    if (!route) return state->not_found(std::move(req));
    req.params = std::move(caps);
    const MethodTable& t = route->table;
    if (t.any) return t.any(std::move(req));
    for (const auto& [m, h] : t.methods)
        if (m == req.method) return h(std::move(req));
    // Runs after the exact search, so a handler registered for HEAD wins over GET's.
    if (req.method == "HEAD") {
        // GET's answer; the server sends its head without the body (lib/http/head.hpp).
        for (const auto& [m, h] : t.methods)
            if (m == "GET") return h(std::move(req));
    }
    return fall_back(state, &t, std::move(req));
}

}  // namespace

Handler apply(Handler inner, Middleware mw) {
    return [mw = std::move(mw), inner = std::move(inner)](Request req) { return mw(std::move(req), inner); };
}

std::string allow_value(const std::vector<std::string>& methods) {
    bool has_head = false;
    for (const auto& m : methods) has_head = has_head || m == "HEAD";
    std::string out;
    auto add = [&](std::string_view m) {
        if (!out.empty()) out += ',';
        out += m;
    };
    for (const auto& m : methods) {
        add(m);
        if (m == "GET" && !has_head) add("HEAD");
    }
    return out;
}

Router::Router() : state_(std::make_shared<State>()) {}
Router::Router(const Router& o) : state_(std::make_shared<State>(*o.state_)) {}
Router& Router::operator=(const Router& o) {
    if (this != &o) state_ = std::make_shared<State>(*o.state_);
    return *this;
}
// The source gets a fresh State instead of null, so it can still be used as an empty router.
Router::Router(Router&& o) noexcept : state_(std::exchange(o.state_, std::make_shared<State>())) {}
Router& Router::operator=(Router&& o) noexcept {
    if (this != &o) state_ = std::exchange(o.state_, std::make_shared<State>());
    return *this;
}
Router::~Router() = default;

Router& Router::route(std::string_view method, std::string_view pattern, Handler handler, BodyPolicy body) {
    if (method.empty()) throw std::logic_error("route method must not be empty");
    if (!handler) throw std::logic_error("route handler must not be empty");
    // Wrapped before it is stored, so each later layer goes around the body reading.
    handler = with_body(body, std::move(handler));
    RouteEntry& e = state_->entry_for(pattern);
    if (e.table.any) throw std::logic_error("`" + e.pattern + "` already takes every method");
    for (const auto& [m, h] : e.table.methods)
        if (m == method)
            throw std::logic_error("method " + std::string(method) + " registered twice on `" + e.pattern + "`");
    e.table.methods.emplace_back(std::string(method), std::move(handler));
    return *this;
}

Router& Router::any(std::string_view pattern, Handler handler, BodyPolicy body) {
    if (!handler) throw std::logic_error("route handler must not be empty");
    handler = with_body(body, std::move(handler));
    RouteEntry& e = state_->entry_for(pattern);
    if (e.table.any || !e.table.methods.empty())
        throw std::logic_error("`" + e.pattern + "` already has handlers");
    e.table.any = std::move(handler);
    return *this;
}

Router& Router::merge(Router other) {
    for (auto& r : other.state_->routes) {
        RouteEntry* mine = nullptr;
        for (auto& m : state_->routes) {
            int c = compare_shape(m.segments, r.segments);
            if (c == 1) {
                mine = &m;
                break;
            }
            if (c == 2) throw std::logic_error("route pattern `" + r.pattern + "` conflicts with `" + m.pattern + "`");
        }
        if (!mine) {
            state_->routes.push_back(std::move(r));
            state_->index(state_->routes.size() - 1);
            continue;
        }
        if (mine->table.any || r.table.any) throw std::logic_error("`" + r.pattern + "` already takes every method");
        for (auto& [method, h] : r.table.methods) {
            for (const auto& [m2, h2] : mine->table.methods)
                if (m2 == method)
                    throw std::logic_error("method " + method + " registered twice on `" + r.pattern + "`");
            mine->table.methods.emplace_back(std::move(method), std::move(h));
        }
        // Takes over the fallback with its layers: merging a token-checked router last makes the
        // check guard unknown methods of the shared pattern too.
        mine->table.fallback = std::move(r.table.fallback);
    }
    return *this;
}

Router& Router::layer(const Middleware& mw) {
    for (auto& r : state_->routes) {
        for (auto& [m, h] : r.table.methods) h = apply(std::move(h), mw);
        // An empty `any` must stay empty; once wrapped it would be non-empty and dispatch() would
        // send every method to it.
        if (r.table.any) r.table.any = apply(std::move(r.table.any), mw);
        r.table.fallback = apply(std::move(r.table.fallback), mw);
    }
    state_->not_found = apply(std::move(state_->not_found), mw);
    return *this;
}

Router& Router::fallback(Handler handler) {
    if (!handler) throw std::logic_error("fallback handler must not be empty");
    // Drops the old handler together with the layers around it, so a replacement that should be
    // wrapped has to be set before layer().
    state_->not_found = std::move(handler);
    return *this;
}

std::vector<std::string> Router::patterns() const {
    std::vector<std::string> out;
    for (const auto& r : state_->routes) out.push_back(r.pattern);
    return out;
}

Task<Response> Router::handle(Request req) const { return dispatch(state_, std::move(req)); }

Handler Router::into_handler() && {
    // The handler takes the State and the router gets a new one, so later changes through the
    // router cannot reach it.
    std::shared_ptr<const State> s = std::exchange(state_, std::make_shared<State>());
    return [s = std::move(s)](Request req) { return dispatch(s, std::move(req)); };
}

}  // namespace lib::http
