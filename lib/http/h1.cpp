// HTTP/1.1 connections: H1Parser frames each request; the handler runs as
// soon as the head is in and takes the body, if its route takes one, through
// Request::body_reader, which reads the socket only when asked. Answers are
// written by hand (fixed bodies with Content-Length, streamed bodies chunked
// or with the handler's Content-Length). One request at a time, so pipelined
// requests are answered in order.
#include "lib/http/h1_parser.hpp"
#include "lib/http/head.hpp"
#include "lib/http/server_detail.hpp"
#include "lib/net/net.hpp"
#include "lib/net/readiness.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <tuple>
#include <type_traits>

namespace lib::http::detail {

namespace beast = boost::beast;
using boost::system::error_code;

namespace {

// True when the comma-separated header value holds `token` (case-insensitive).
bool has_token(std::string_view value, std::string_view token) {
    while (!value.empty()) {
        auto comma = value.find(',');
        std::string_view item = value.substr(0, comma);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
        if (iequals(item, token)) return true;
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
    }
    return false;
}

void append_num(std::string& out, std::uint64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

void append_hex(std::string& out, std::uint64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v, 16);
    out.append(buf, r.ptr);
}

// Builds an answer head in a reused string: the string is opened up to at
// least 1 KiB once (what it still holds of the answer before is overwritten,
// not cleared) and written through a cursor, without a length check and a
// copy call of append per piece, then cut to what was written.
class HeadOut {
public:
    explicit HeadOut(std::string& s) : s_(s) {
        s_.resize(std::max<std::size_t>(s_.size(), 1024));
        at_ = s_.data();
        end_ = at_ + s_.size();
    }
    [[gnu::always_inline]] void put(std::string_view v) {
        if (static_cast<std::size_t>(end_ - at_) < v.size()) grow(v.size());
        std::memcpy(at_, v.data(), v.size());
        at_ += v.size();
    }
    [[gnu::always_inline]] void put(char c) {
        if (at_ == end_) grow(1);
        *at_++ = c;
    }
    void put_num(std::uint64_t v) {
        char buf[24];
        auto r = std::to_chars(buf, buf + sizeof buf, v);
        put(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
    }
    void finish() { s_.resize(static_cast<std::size_t>(at_ - s_.data())); }

private:
    void grow(std::size_t more) {
        const std::size_t n = static_cast<std::size_t>(at_ - s_.data());
        s_.resize(std::max(s_.size() * 2, n + more));
        at_ = s_.data() + n;
        end_ = s_.data() + s_.size();
    }
    std::string& s_;
    char* at_;
    char* end_;
};

// A plain answer the connection makes itself (parse errors, limits).
std::string simple_answer(int status) {
    std::string out = "HTTP/1.1 ";
    append_num(out, static_cast<std::uint64_t>(status));
    out += ' ';
    out += reason_phrase(status);
    out += "\r\ndate: ";
    out += http_date();
    out += "\r\ncontent-length: 0\r\nconnection: close\r\n\r\n";
    return out;
}

enum class BodyMode { None, Fixed, Chunked, Length, UntilClose };

// The rest of an unread request body that is read and dropped after the
// answer so that the connection can stay open; with more to come, or an
// unknown amount, the connection closes instead.
constexpr std::uint64_t kDrainLimit = 256 * 1024;

template <class Stream>
class H1Connection {
public:
    H1Connection(Stream& s, std::shared_ptr<const ConnContext> ctx, asio::any_io_executor ex, std::shared_ptr<Watchdog> wd)
        : s_(s),
          ctx_(std::move(ctx)),
          ex_(std::move(ex)),
          wd_(std::move(wd)),
          parser_storage_(ctx_->settings.max_header_bytes),
          reader_(*this) {}

    asio::awaitable<void> run(std::string preread) {
        if (!preread.empty()) {
            auto b = buf_.prepare(preread.size());
            std::memcpy(b.data(), preread.data(), preread.size());
            buf_.commit(preread.size());
        }
        const auto& settings = ctx_->settings;
        // The first head counts on from the accept (its deadline is armed).
        bool first = true;
        while (true) {
            Request req;
            H1Parser& parser = parser_storage_;
            if (!first) parser.reset();
            // Between requests the connection may idle; once a byte of the
            // next one is in, its head has header_timeout to complete.
            bool head_armed = first || buf_.size() > 0;
            if (!first) {
                // A connection kept alive: from now on the loop reports the
                // client's end with its readiness (draining reads need it).
                if constexpr (std::is_same_v<Stream, tcp::socket>) {
                    if (!peer_end_reported_) lib::net::report_peer_end(s_);
                    peer_end_reported_ = true;
                }
                if (head_armed)
                    wd_->arm(settings.header_timeout);
                else
                    wd_->arm(settings.idle_timeout);
            }
            first = false;
            H1Parser::Step step;
            while (true) {
                step = parser.parse_head(view(), req);
                if (step.state != H1Parser::Step::State::NeedMore) break;
                auto [ec, n] = co_await read_some();
                if (ec || wd_->expired()) co_return co_await close(false);
                buf_.commit(n);
                if (!head_armed) {
                    wd_->arm(settings.header_timeout);
                    head_armed = true;
                }
            }
            wd_->disarm();
            if (step.state == H1Parser::Step::State::Failed) co_return co_await fail_and_close(step.status);
            buf_.consume(step.consumed);

            bool keep_alive = parser.keep_alive();
            const bool head = req.method == "HEAD";
            const int version = req.version;
            parser_ = &parser;
            version_ = version;
            reader_active_ = true;
            continue_sent_ = false;
            body_failure_.reset();
            if (parser.has_body()) req.body_reader = std::shared_ptr<BodyReader>(std::shared_ptr<void>(), &reader_);
            req.client_gone = [fd = lowest(s_).native_handle()] { return peer_closed(fd); };
            Response res;
            try {
                res = co_await ctx_->handler(std::move(req));
            } catch (...) {
                report(*ctx_, "handler failed: " + current_exception_text());
                res = Response(500);
            }
            reader_active_ = false;
            if (held_) {
                give_back_held_bytes(held_);
                held_ = 0;
            }

            // What the handler did not read of the body: a short rest is
            // dropped after the answer; anything else closes the connection.
            const bool unread = parser.has_body() && !parser.body_done();
            bool drain = false;
            if (body_failure_) {
                keep_alive = false;
            } else if (unread) {
                auto declared = parser.declared_length();
                const bool short_rest = declared && *declared - parser.body_received() <= kDrainLimit;
                const bool client_waits = parser.expect_continue() && !continue_sent_;
                if (short_rest && !client_waits)
                    drain = true;
                else
                    keep_alive = false;
            }
            if (auto c = res.headers.get("connection"); c && has_token(*c, "close")) keep_alive = false;
            bool ok = co_await answer(res, head, version, keep_alive);
            parser_ = nullptr;
            if (!ok) co_return co_await close(false);
            if (!keep_alive) co_return co_await close(unread || body_failure_.has_value());
            if (drain && !co_await drain_body(parser)) co_return co_await close(false);
            // Give back the memory of a large request once it is consumed.
            if (buf_.size() == 0 && buf_.capacity() >= kBodyRead) buf_.shrink_to_fit();
        }
    }

private:
    asio::awaitable<void> close(bool linger) { co_await close_connection(s_, linger); }

    asio::awaitable<void> fail_and_close(int status) {
        std::string out = simple_answer(status);
        auto [ec, n] = co_await write(asio::buffer(out));
        wd_->disarm();
        co_await close(!ec);
    }

    // co_await write(...) gives the error code and the bytes written; then
    // wd_->disarm(). On a plain connection what the socket takes at once
    // leaves at once (an answer that fits its send buffer makes no trip
    // through the event loop); only a rest is written asynchronously.
    template <class Buffers>
    asio::awaitable<std::tuple<error_code, std::size_t>> write(const Buffers& buffers) {
        if constexpr (std::is_same_v<Stream, tcp::socket>) {
            const auto [ec, n] = lib::net::send_now(s_, buffers);
            if (!ec && n == asio::buffer_size(buffers)) co_return std::tuple{ec, n};
            if (ec && ec != asio::error::would_block) co_return std::tuple{ec, n};
            beast::buffers_suffix<Buffers> rest(buffers);
            rest.consume(n);
            auto [rest_ec, rest_n] = co_await write_all(s_, rest, *wd_, ctx_->settings.send_timeout);
            co_return std::tuple{rest_ec, n + rest_n};
        } else {
            co_return co_await write_all(s_, buffers, *wd_, ctx_->settings.send_timeout);
        }
    }

    std::string_view view() const {
        auto d = buf_.data();
        return std::string_view(static_cast<const char*>(d.data()), d.size());
    }

    // Reads what the socket has into the buffer (no deadline of its own):
    // co_await it, then commit(n) when there is no error.
    auto read_some() {
        const std::size_t room = buf_.capacity() - buf_.size();
        const std::size_t want = std::clamp<std::size_t>(room, 512, 65536);
        return s_.async_read_some(into(buf_.prepare(want)), use_tuple);
    }
    // On a plain socket a read that empties it lets the loop skip the read
    // it would try before the next wait (lib/net/readiness.hpp).
    auto into(asio::mutable_buffer b) {
        if constexpr (std::is_same_v<Stream, tcp::socket>)
            return lib::net::DrainingBuffer(s_, b);
        else
            return b;
    }
    // The same for the bytes of a request body: room for what is still to
    // come up to 64 KiB, so that a large body arrives in reads of that size
    // instead of the few hundred bytes that sized the buffer for the head
    // (the buffer is given back after the request).
    auto read_body_some(const H1Parser& p) {
        std::size_t want = kBodyRead;
        if (auto declared = p.declared_length())
            want = static_cast<std::size_t>(std::clamp<std::uint64_t>(*declared - p.body_received(), 512, kBodyRead));
        return s_.async_read_some(into(buf_.prepare(want)), use_tuple);
    }
    static constexpr std::size_t kBodyRead = 64 * 1024;

    // ---------------------------------------------------------- request body

    class Reader final : public BodyReader {
    public:
        explicit Reader(H1Connection& c) : c_(c) {}
        std::optional<std::uint64_t> declared_length() const override {
            return c_.parser_ ? c_.parser_->declared_length() : std::nullopt;
        }
        Task<Outcome<std::optional<std::string>>> next() override { return c_.next_piece(); }

    protected:
        bool hold(std::size_t n) override { return c_.hold(n); }

    private:
        H1Connection& c_;
    };

    Response body_failed(int status, std::string text) {
        body_failure_ = plain_text(status, std::move(text));
        return *body_failure_;
    }

    asio::awaitable<Outcome<std::optional<std::string>>> next_piece() {
        if (!reader_active_ || !parser_) co_return plain_text(500, "the request is over: its body can no longer be read");
        if (body_failure_) co_return *body_failure_;
        H1Parser& p = *parser_;
        if (p.body_done()) co_return std::optional<std::string>();
        const auto& settings = ctx_->settings;
        if (p.expect_continue() && !continue_sent_ && version_ >= 11) {
            continue_sent_ = true;
            if (buf_.size() == 0) {
                static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
                auto [ec, n] = co_await write(asio::buffer(kContinue));
                wd_->disarm();
                if (ec) co_return body_failed(400, "the client has gone");
            }
        }
        std::string piece;
        while (true) {
            if (buf_.size() > 0) {
                auto step = p.parse_body(view(), piece);
                buf_.consume(step.consumed);
                if (step.state == H1Parser::Step::State::Failed)
                    co_return body_failed(step.status, step.status == 431 ? "chunk extensions or trailers too large"
                                                                          : "malformed request body");
                if (!piece.empty() || step.state == H1Parser::Step::State::Done) break;
            }
            wd_->arm(settings.body_timeout);
            auto [ec, n] = co_await read_body_some(p);
            wd_->disarm();
            if (wd_->expired()) co_return body_failed(408, "request body timed out");
            if (ec) co_return body_failed(400, "the request body ended early");
            buf_.commit(n);
        }
        if (piece.empty()) co_return std::optional<std::string>();
        co_return std::optional<std::string>(std::move(piece));
    }

    bool hold(std::size_t n) { return take_held_bytes(held_, n, ctx_->settings); }

    // Reads and drops the rest of a body the handler left (a short one).
    asio::awaitable<bool> drain_body(H1Parser& p) {
        std::string sink;
        while (!p.body_done()) {
            if (buf_.size() > 0) {
                auto step = p.parse_body(view(), sink);
                buf_.consume(step.consumed);
                sink.clear();
                if (step.state == H1Parser::Step::State::Failed) co_return false;
                if (step.state == H1Parser::Step::State::Done) break;
            }
            wd_->arm(ctx_->settings.body_timeout);
            auto [ec, n] = co_await read_some();
            wd_->disarm();
            if (ec || wd_->expired()) co_return false;
            buf_.commit(n);
        }
        co_return true;
    }

    // Writes the answer; false when the connection failed or must close.
    asio::awaitable<bool> answer(Response& res, bool head, int version, bool& keep_alive) {
        const Head h = decide_head(res, head);
        BodyStream* stream = h.body == Head::Body::Stream ? res.stream.get() : nullptr;
        BodyMode mode = BodyMode::None;
        if (h.body == Head::Body::Fixed) {
            mode = BodyMode::Fixed;
        } else if (stream) {
            if (h.content_length)
                mode = BodyMode::Length;
            else if (version >= 11)
                mode = BodyMode::Chunked;
            else {
                mode = BodyMode::UntilClose;
                keep_alive = false;
            }
        }

        // Literals go in as string_views: no length count per append or compare.
        using namespace std::string_view_literals;
        std::string& out = out_;
        {
            HeadOut o(out);
            o.put(version >= 11 ? "HTTP/1.1 "sv : "HTTP/1.0 "sv);
            o.put_num(static_cast<std::uint64_t>(h.status));
            o.put(' ');
            o.put(reason_phrase(h.status));
            o.put("\r\n"sv);
            bool has_date = false;
            for (const auto& f : res.headers) {
                const std::string_view name = f.name;
                if (name == "content-length"sv || name == "transfer-encoding"sv || name == "connection"sv ||
                    name == "keep-alive"sv)
                    continue;
                if (!sendable_field(name, f.value)) continue;
                if (name == "date"sv) has_date = true;
                o.put(name);
                o.put(": "sv);
                o.put(f.value);
                o.put("\r\n"sv);
            }
            if (!has_date) {
                o.put("date: "sv);
                o.put(http_date());
                o.put("\r\n"sv);
            }
            if (h.content_length) {
                o.put("content-length: "sv);
                o.put_num(*h.content_length);
                o.put("\r\n"sv);
            } else if (mode == BodyMode::Chunked) {
                o.put("transfer-encoding: chunked\r\n"sv);
            }
            if (!keep_alive)
                o.put("connection: close\r\n"sv);
            else if (version < 11)
                o.put("connection: keep-alive\r\n"sv);
            o.put("\r\n"sv);
            o.finish();
        }

        std::string_view body = res.body_bytes();
        if (mode == BodyMode::Fixed && !body.empty()) {
            // A small body goes out with the head in one write: on TLS copied
            // behind it (one record), on a plain connection as a second
            // buffer of the same send.
            if (!std::is_same_v<Stream, tcp::socket> && body.size() <= 16 * 1024) {
                out += body;
                auto [ec, n] = co_await write(asio::buffer(out));
                wd_->disarm();
                co_return !ec;
            }
            std::array<asio::const_buffer, 2> bufs{asio::buffer(out), asio::buffer(body.data(), body.size())};
            auto [ec, n] = co_await write(bufs);
            wd_->disarm();
            co_return !ec;
        }
        {
            auto [ec, n] = co_await write(asio::buffer(out));
            wd_->disarm();
            if (ec) {
                if (stream) stream->cancel();
                co_return false;
            }
        }
        if (!stream) co_return true;
        bool ok = co_await pump(*stream, mode, h.content_length.value_or(0));
        co_return ok && keep_alive;
    }

    // Watches the connection while a streamed body is written: data that
    // arrives (a pipelined request) is kept for later; the end of the
    // connection means the client has gone.
    asio::awaitable<void> watch() {
        while (!watch_stop_ && buf_.size() < 64 * 1024) {
            auto [ec, n] = co_await s_.async_read_some(
                buf_.prepare(4096), asio::bind_cancellation_slot(watch_cancel_.slot(), use_tuple));
            if (ec) {
                if (!watch_stop_) client_gone();
                break;
            }
            buf_.commit(n);
        }
        watch_done_->notify();
    }

    void client_gone() {
        if (gone_) return;
        gone_ = true;
        if (streaming_ && !stream_cancelled_) {
            stream_cancelled_ = true;
            streaming_->cancel();
        }
        error_code ignored;
        lowest(s_).cancel(ignored);
    }

    asio::awaitable<bool> pump(BodyStream& stream, BodyMode mode, std::uint64_t length) {
        streaming_ = &stream;
        stream_cancelled_ = false;
        gone_ = false;
        watch_stop_ = false;
        watch_done_.emplace(ex_);
        asio::co_spawn(ex_, watch(), asio::detached);

        bool clean = true;
        std::uint64_t sent = 0;
        std::string frame;
        while (true) {
            std::optional<std::string> chunk;
            try {
                chunk = co_await stream.next();
            } catch (...) {
                report_body_failure(*ctx_, gone_);
                stream_cancelled_ = true;  // finished (badly): nothing to cancel any more
                clean = false;             // the body broke off: the client must see a cut answer
                break;
            }
            if (!chunk) stream_cancelled_ = true;  // finished: a client leaving now cancels nothing
            if (gone_) {
                clean = false;
                break;
            }
            if (!chunk) {
                if (mode == BodyMode::Chunked) {
                    auto [ec, n] = co_await write(asio::buffer(std::string_view("0\r\n\r\n")));
                    wd_->disarm();
                    if (ec) clean = false;
                } else if (mode == BodyMode::Length && sent != length) {
                    clean = false;
                }
                break;
            }
            if (chunk->empty()) continue;
            error_code ec;
            if (mode == BodyMode::Chunked) {
                frame.clear();
                append_hex(frame, chunk->size());
                frame += "\r\n";
                std::array<asio::const_buffer, 3> bufs{asio::buffer(frame), asio::buffer(*chunk),
                                                       asio::buffer(std::string_view("\r\n"))};
                std::tie(ec, std::ignore) = co_await write(bufs);
                wd_->disarm();
            } else {
                std::string_view data = *chunk;
                if (mode == BodyMode::Length && sent + data.size() > length) data = data.substr(0, length - sent);
                sent += data.size();
                std::tie(ec, std::ignore) = co_await write(asio::buffer(data));
                wd_->disarm();
                if (!ec && mode == BodyMode::Length && sent == length && chunk->size() != data.size()) {
                    // More than announced: stop here and close.
                    clean = false;
                    if (!stream_cancelled_) {
                        stream_cancelled_ = true;
                        stream.cancel();
                    }
                    break;
                }
            }
            if (ec || gone_) {
                clean = false;
                client_gone();
                break;
            }
        }
        watch_stop_ = true;
        watch_cancel_.emit(asio::cancellation_type::terminal);
        co_await watch_done_->wait();
        streaming_ = nullptr;
        if (gone_) co_return false;
        co_return clean && mode != BodyMode::UntilClose;
    }

    Stream& s_;
    std::shared_ptr<const ConnContext> ctx_;
    asio::any_io_executor ex_;
    std::shared_ptr<Watchdog> wd_;
    beast::flat_buffer buf_;
    bool peer_end_reported_ = false;
    std::string out_;

    // The request being served: its parser, the reader handed to its handler.
    H1Parser parser_storage_;
    H1Parser* parser_ = nullptr;
    int version_ = 11;
    Reader reader_;
    bool reader_active_ = false;
    bool continue_sent_ = false;
    std::optional<Response> body_failure_;
    std::uint64_t held_ = 0;

    // Streaming state.
    BodyStream* streaming_ = nullptr;
    bool stream_cancelled_ = false;  // cancelled, or finished: cancel() must not be called (again)
    bool gone_ = false;
    bool watch_stop_ = false;
    asio::cancellation_signal watch_cancel_;
    std::optional<Event> watch_done_;
};

}  // namespace

template <class Stream>
asio::awaitable<void> serve_h1(Stream& stream, std::shared_ptr<const ConnContext> ctx, std::string preread,
                               std::shared_ptr<Watchdog> wd) {
    auto ex = co_await asio::this_coro::executor;
    H1Connection<Stream> conn(stream, std::move(ctx), ex, std::move(wd));
    co_await conn.run(std::move(preread));
}

template asio::awaitable<void> serve_h1<tcp::socket>(tcp::socket&, std::shared_ptr<const ConnContext>, std::string,
                                                     std::shared_ptr<Watchdog>);
template asio::awaitable<void> serve_h1<TlsStream>(TlsStream&, std::shared_ptr<const ConnContext>, std::string,
                                                   std::shared_ptr<Watchdog>);

}  // namespace lib::http::detail
