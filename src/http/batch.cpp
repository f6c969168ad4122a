#include "src/http/batch.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <memory>

#include "lib/json/read.hpp"
#include "lib/json/value.hpp"
#include "lib/json/write.hpp"
#include "lib/record/record.hpp"
#include "src/http/from_request.hpp"
#include "src/http/http.hpp"
#include "src/http/to_response.hpp"

namespace quelvaron::http::batch {

namespace asio = boost::asio;
using lib::http::Handler;
using lib::http::Request;
using lib::http::Response;
using lib::http::Task;

namespace {

bool starts_with_ci(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = s[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

bool is_event_stream(const Response& res) {
    auto ct = res.headers.get("content-type");
    if (!ct) return false;
    std::string_view v = *ct;
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    if (!starts_with_ci(v, "text/event-stream")) return false;
    v.remove_prefix(17);
    return v.empty() || v.front() == ';' || v.front() == ' ' || v.front() == '\t';
}

struct Shared {
    using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, std::optional<std::string>)>;
    explicit Shared(const asio::any_io_executor& ex) : done(ex, 1) {}
    Channel done;
    std::atomic<bool> abandoned{false};
    // The answer body being read, until it has ended or been cancelled: the
    // sub-request's caller cancels it when it gives up, so that a body that
    // stops half way (an upstream that never sends the rest) does not keep
    // its reader, and the connection it reads from, for ever. Both sides run
    // on the executor of the batch's request.
    std::shared_ptr<lib::http::BodyStream> reading;
};

// Cancels the body being read, once.
void give_up_body(Shared& sh) {
    if (auto stream = std::move(sh.reading)) stream->cancel();
}

void cancel_stream(Response& res, Shared& sh) {
    if (res.stream) {
        if (sh.reading) give_up_body(sh);
        res.stream.reset();
    }
}

// The whole body of `res`, or nothing (see run_one).
Task<std::optional<std::string>> collect(Response res, std::size_t max_body, std::shared_ptr<Shared> sh) {
    if (!res.stream) {
        if (is_event_stream(res)) co_return std::nullopt;
        if (res.body_bytes().size() > max_body) co_return std::nullopt;
        if (res.shared_body) co_return std::string(*res.shared_body);
        co_return std::move(res.body);
    }
    sh->reading = res.stream;
    if (sh->abandoned.load() || is_event_stream(res)) {
        cancel_stream(res, *sh);
        co_return std::nullopt;
    }
    if (auto n = lib::http::parse_content_length(res.headers.get("content-length").value_or("")); n && *n > max_body) {
        cancel_stream(res, *sh);
        co_return std::nullopt;
    }
    std::string body = std::move(res.body);
    body.clear();
    while (true) {
        std::optional<std::string> chunk;
        try {
            chunk = co_await res.stream->next();
        } catch (...) {
            sh->reading.reset();  // ended (badly): nothing to cancel any more
            throw;
        }
        // Given up on while the piece was awaited: the stream has been
        // cancelled already, what it gave is dropped.
        if (sh->abandoned.load() || !sh->reading) {
            cancel_stream(res, *sh);
            co_return std::nullopt;
        }
        if (!chunk) break;
        if (chunk->size() > max_body - std::min(max_body, body.size())) {
            cancel_stream(res, *sh);
            co_return std::nullopt;
        }
        body += *chunk;
    }
    sh->reading.reset();  // read to its end
    co_return body;
}

Task<void> sub_task(std::shared_ptr<Shared> sh, Handler router, Request sub, std::size_t max_body) {
    std::optional<std::string> body;
    try {
        Response res = co_await router(std::move(sub));
        body = co_await collect(std::move(res), max_body, sh);
    } catch (...) {
        body.reset();
    }
    sh->done.try_send(boost::system::error_code{}, std::move(body));
}

}  // namespace

std::optional<Request> sub_request(std::string_view target, const std::optional<std::string>& credential) {
    if (target.empty() || target.size() > 65534) return std::nullopt;
    // The request line's own rule: no control byte, blank or DEL; bytes of
    // UTF-8 text (0x80 and above) are taken as they are.
    for (unsigned char c : target)
        if (c <= 0x20 || c == 0x7F) return std::nullopt;
    if (auto hash = target.find('#'); hash != std::string_view::npos) target = target.substr(0, hash);
    std::string origin;
    if (!target.empty() && target.front() == '/') {
        origin = std::string(target);
    } else if (auto o = lib::http::origin_form(target)) {
        origin = std::move(*o);
    } else {
        return std::nullopt;
    }
    Request r;
    r.method = "GET";
    r.target = std::move(origin);
    r.version = 11;
    if (credential) r.headers.add("authorization", *credential);
    return r;
}

std::optional<std::string> credential_of(const lib::http::Headers& headers) {
    auto v = headers.get_visible("authorization");
    if (!v) return std::nullopt;
    return std::string(*v);
}

Task<std::optional<std::string>> run_one(Handler router, Request sub, Limits limits) {
    auto ex = co_await asio::this_coro::executor;
    auto sh = std::make_shared<Shared>(ex);
    // Once given up on, the sub-request has nobody waiting for it: to its
    // handler its caller has gone (work that waits for an answer that may
    // never come, such as a forwarded request, is then dropped).
    sub.client_gone = [sh] { return sh->abandoned.load(); };
    asio::co_spawn(ex, sub_task(sh, std::move(router), std::move(sub), limits.max_body), asio::detached);

    asio::steady_timer timer(ex, limits.timeout);
    auto [order, recv_ec, body, timer_ec] =
        co_await asio::experimental::make_parallel_group(sh->done.async_receive(asio::deferred),
                                                         timer.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)timer_ec;
    if (order[0] == 0 && !recv_ec) co_return std::move(body);
    sh->abandoned.store(true);
    give_up_body(*sh);
    co_return std::nullopt;
}

// ------------------------------------------------------------------ targets

Targets::Targets(const std::vector<std::string>& targets) {
    for (const auto& t : targets) push_back(t);
}

std::string_view Targets::operator[](std::size_t i) const noexcept {
    const std::size_t begin = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(bytes_).substr(begin, ends_[i] - begin);
}

void Targets::push_back(std::string_view target) {
    bytes_.append(target);
    ends_.push_back(static_cast<std::uint32_t>(bytes_.size()));
}

bool record_read_json(lib::json::Reader& r, Targets& targets) {
    targets = Targets();
    std::string one;
    return r.read_seq("a sequence", [&](lib::json::SeqAccess& seq) {
        for (;;) {
            bool more;
            if (!seq.next(more)) return false;
            if (!more) return true;
            if (!lib::record::read(r, one)) return false;
            targets.push_back(one);
        }
    });
}

bool record_read_msgpack(lib::msgpack::Reader& r, Targets& targets) {
    targets = Targets();
    std::string one;
    return r.read_seq("a sequence", [&](lib::msgpack::SeqAccess& seq) {
        while (seq.next()) {
            if (!lib::record::read(seq.reader(), one)) return false;
            targets.push_back(one);
        }
        return true;
    });
}

// ------------------------------------------------------------------- answer

AnswerList::AnswerList(BodyFormat format, std::size_t count, std::size_t max_bytes)
    : format_(format), max_bytes_(max_bytes) {
    if (format_ == BodyFormat::MessagePack) {
        lib::msgpack::Writer w(out_);
        w.array_header(static_cast<std::uint32_t>(count));
    } else {
        out_.push_back('[');
    }
}

bool AnswerList::add(const std::optional<std::string>& body) {
    lib::json::Value value;
    if (body) {
        lib::Result<lib::json::Value> v = lib::json::parse(*body);
        if (v) value = std::move(*v);
    }
    const std::size_t before = out_.size();
    if (format_ == BodyFormat::MessagePack) {
        lib::msgpack::Writer w(out_);
        // The list itself takes one level of the writer's depth.
        w.enter();
        failed_ = failed_ || !w.value(value);
    } else {
        if (before > 1) out_.push_back(',');
        lib::json::write(out_, value);
    }
    // JSON still needs its closing bracket.
    const std::size_t closing = format_ == BodyFormat::Json ? 1 : 0;
    if (out_.size() + closing > max_bytes_) {
        out_.resize(before);
        return false;
    }
    return true;
}

std::optional<std::string> AnswerList::finish() && {
    if (failed_) return std::nullopt;
    if (format_ == BodyFormat::Json) out_.push_back(']');
    return std::move(out_);
}

// ------------------------------------------------------------------ running

Task<Stop> run_targets(Handler router, Targets targets, std::optional<std::string> credential,
                       std::function<bool(std::optional<std::string>)> on_entry, std::function<bool()> gone,
                       Limits limits) {
    auto ex = co_await asio::this_coro::executor;
    for (std::size_t i = 0; i < targets.size(); ++i) {
        if (gone && gone()) co_return Stop::Gone;
        // The other connections of this event loop are served between targets.
        co_await asio::post(ex, asio::use_awaitable);
        std::optional<std::string> body;
        if (std::optional<Request> sub = sub_request(targets[i], credential))
            body = co_await run_one(router, std::move(*sub), limits);
        if (!on_entry(std::move(body))) co_return Stop::Full;
    }
    co_return Stop::Done;
}

Task<Response> handler(Request req) {
    std::optional<std::string> credential = credential_of(req.headers);
    auto targets = from_request::from_request<Targets>(req.headers, req.body);
    if (!targets) co_return std::move(targets).response();
    std::string().swap(req.body);
    const Handler* router = ROUTER.get();
    if (!router) co_return Response(500);
    // Negotiated first; a refusal is answered only after every target has run.
    auto negotiated = to_response::negotiate(req.headers);
    AnswerList answer(negotiated ? negotiated->format : BodyFormat::Json, targets->size());
    auto on_entry = [&answer](std::optional<std::string> body) { return answer.add(body); };
    const Stop stop =
        co_await run_targets(*router, std::move(*targets), std::move(credential), on_entry, req.client_gone);
    if (stop == Stop::Full)
        co_return lib::http::plain_text(413, "batch answer is larger than " + std::to_string(kMaxAnswer) + " bytes");
    if (stop == Stop::Gone) co_return Response(400);  // nobody is left to read it
    if (!negotiated) co_return std::move(negotiated).response();
    std::optional<std::string> bytes = std::move(answer).finish();
    if (!bytes) co_return Response(500);
    co_return to_response::encode(*negotiated, std::move(*bytes));
}

}  // namespace quelvaron::http::batch
