/*
 * Joins two independent sides through one process-wide broadcast channel, SENDER: relay coroutines
 * write into it, client response bodies read from it. init passes the loaded configuration to
 * start_relays, which checks each source's id and spawns relay. relay loops over get_token,
 * prepare and read_source; read_source feeds body pieces to a parser and sends finished events
 * with their frames already built. On the other side handler subscribes a receiver and wraps it in
 * an EventStream, whose next() yields the body piece by piece. config::CONFIG has to be set before
 * init runs: with a null one init returns and no relay starts.
 */
#include "src/sse/sse.hpp"

#include <utility>
#include <vector>

#include "lib/debug_fmt/debug_fmt.hpp"
#include "lib/http_client/client.hpp"
#include "lib/log/log.hpp"
#include "lib/runtime/runtime.hpp"
#include "lib/sse/sse.hpp"
#include "lib/url/url.hpp"
#include "src/http/proxy/tokens.hpp"

namespace quelvaron::sse {

// All sources share these slots, so a burst from one source can push out messages of the quiet
// ones before a slow client has read them.
lib::broadcast::Sender<SseMessage> SENDER(kCapacity);

namespace {

constexpr const char* kTarget = "quelvaron::sse";
using Clock = std::chrono::steady_clock;
using lib::broadcast::Status;

// Whether a content-type names the media type text/event-stream (parameters
// and case aside).
bool event_stream_type(std::string_view v) {
    // Without a ';' find gives npos and substr keeps the whole value. "text/event-stream ;
    // charset=utf-8" is cut to "text/event-stream " and then trimmed.
    v = v.substr(0, v.find(';'));
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    return lib::http::iequals(v, "text/event-stream");
}

// Reads one connection of a source until it ends; the error that ended it.
lib::runtime::Task<std::string> read_source(const lib::http_client::Client& client, lib::http_client::Request req,
                                            const std::string& id) {
    auto res = co_await client.send(std::move(req));
    if (!res) co_return "Transport(" + lib::debug_fmt::quoted(res.error().message()) + ")";
    // Another success status, such as 204, ends the connection as an error too.
    if (res->status != 200) co_return "InvalidStatusCode(" + std::to_string(res->status) + ")";
    auto type = res->headers.get("content-type");
    if (!type || !event_stream_type(*type))
        co_return "InvalidContentType(" + lib::debug_fmt::quoted(type.value_or("")) + ")";
    QVN_LOG_INFO(kTarget, "SSE Open: ", id, " Open");

    // One parser per connection: it carries an event split over two pieces, and a half-read event
    // of a lost connection cannot run into the next one.
    lib::sse::Parser parser(kMaxEvent);
    std::vector<lib::sse::Event> events;
    for (;;) {
        auto piece = co_await res->body.next();
        if (!piece) co_return "Transport(" + lib::debug_fmt::quoted(piece.error().message()) + ")";
        // An orderly end of the body is reported like a failure, so the caller pauses and connects
        // again.
        if (!*piece) co_return "StreamEnded";
        events.clear();
        auto fed = parser.feed(**piece, events);
        // Sent before `fed` is looked at, so events completed ahead of a parse error in the same
        // piece still reach the clients.
        for (auto& e : events) SENDER.send(SseMessage::make(id, std::move(e.data)));  // nobody listening: dropped
        if (!fed) co_return "Parser(" + lib::debug_fmt::quoted(fed.error().message()) + ")";
    }
}

// The request of one connection, or why it cannot be made.
lib::Result<lib::http_client::Request> prepare(const std::string& url, const std::string& token) {
    auto parsed = lib::url::Url::parse(url);
    if (!parsed) return lib::fail("InvalidUrl(" + lib::debug_fmt::quoted(parsed.error().message()) + ")");
    // A URL can parse and still name no server to connect to.
    if (!parsed->has_host() || parsed->host_kind() == lib::url::HostKind::Empty)
        return lib::fail("InvalidUrl(\"no host\")");
    std::string authorization = "Bearer " + token;
    if (!http::proxy::sendable_authorization(authorization)) return lib::fail("InvalidHeaderValue");
    lib::http_client::Request req;
    // The URL as parsed: a configured event path may hold spaces or other
    // characters that go into a request line only percent-encoded.
    req.url = parsed->href();
    req.headers.add("authorization", std::move(authorization));
    req.headers.add("accept", "text/event-stream");
    return req;
}

class EventStream final : public lib::http::BodyStream {
public:
    EventStream(lib::broadcast::Receiver<SseMessage> rx, Clock::duration keep_alive)
        : rx_(std::move(rx)), keep_alive_(keep_alive) {}

    lib::http::Task<std::optional<std::string>> next() override {
        // The previous event or keep-alive has just been written.
        const auto deadline = Clock::now() + keep_alive_;
        // The deadline stays outside the loop: a lag notice leads to another receive but does not
        // postpone the keep-alive.
        for (;;) {
            auto r = co_await rx_.recv_until(deadline);
            switch (r.status) {
                case Status::message:
                    co_return r.message->frame;
                case Status::timed_out:
                    co_return std::string(lib::sse::kKeepAlive);
                case Status::lagged:
                    QVN_LOG_TRACE(kTarget, "SSE stream lagged, skipped ", r.missed, " messages");
                    continue;
                case Status::closed:
                case Status::cancelled:
                case Status::empty:
                    co_return std::nullopt;
            }
        }
    }

    void cancel() override { rx_.cancel(); }

private:
    lib::broadcast::Receiver<SseMessage> rx_;
    Clock::duration keep_alive_;
};

}  // namespace

SseMessage SseMessage::make(std::string id, std::string data) {
    // The frame is built from the members, since both parameters have been moved from by then.
    SseMessage m{std::move(id), std::move(data), {}};
    (void)lib::sse::append_event(m.frame, m.id, m.data);  // the id was checked when the relay started
    return m;
}

void init() {
    const config::Config* config = config::CONFIG.get();
    if (!config) return;
    for (const auto& [name, proxy] : config->proxies) start_relays(name, proxy);
}

void start_relays(const std::string& name, const config::Proxy& proxy) {
    for (const auto& path : proxy.sse) {
        std::string id = name + "/" + path;
        if (!lib::sse::valid_id(id)) {
            QVN_LOG_ERROR(kTarget, "SSE Error: the event source ", lib::debug_fmt::quoted(path), " of proxy ",
                          lib::debug_fmt::quoted(name),
                          " is not relayed: its name holds CR, LF or NUL, which an event id cannot carry");
            continue;
        }
        // relay takes its arguments by value because the coroutine outlives this call and the
        // references it was given.
        lib::runtime::spawn(relay(name, proxy, proxy.url + "/" + path, std::move(id)));
    }
}

lib::runtime::Task<void> relay(std::string name, config::Proxy proxy, std::string url, std::string id) {
    lib::http_client::Options o;
    o.connect_timeout = kConnectTimeout;
    o.head_timeout = kConnectTimeout;
    o.idle_timeout = std::chrono::milliseconds(0);  // a stream's connection is never used again
    const lib::http_client::Client client(o);
    for (;;) {
        // A failed fetch is not reported: the request goes out with "Bearer " alone.
        auto token = co_await http::proxy::get_token(name, proxy);
        auto req = prepare(url, token ? *token : std::string());
        if (!req) {
            QVN_LOG_ERROR(kTarget, "SSE Error: ", req.error().message());
            // Ends this source's task without a retry; the other relays go on.
            co_return;
        }
        std::string error = co_await read_source(client, std::move(*req), id);
        QVN_LOG_ERROR(kTarget, "SSE Error: ", error);
        // Also keeps an upstream that refuses at once from being asked in a tight loop.
        co_await lib::runtime::sleep(kRetryPause);
    }
}

std::shared_ptr<lib::http::BodyStream> event_stream(lib::broadcast::Receiver<SseMessage> rx,
                                                    std::chrono::steady_clock::duration keep_alive) {
    return std::make_shared<EventStream>(std::move(rx), keep_alive);
}

lib::http::Task<lib::http::Response> handler(lib::http::Request) {
    lib::http::Response res(200);
    res.headers.add("content-type", "text/event-stream");
    res.headers.add("cache-control", "no-cache");
    // Subscribed before the response is returned, so messages sent while the head is still being
    // written already count for this client.
    res.stream = event_stream(SENDER.subscribe());
    co_return res;
}

}  // namespace quelvaron::sse
