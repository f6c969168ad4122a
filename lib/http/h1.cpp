// HTTP/1.1 connections: Beast's parser fills our Request directly; answers are
// written by hand (fixed bodies with Content-Length, streamed bodies chunked or
// with the handler's Content-Length). One request at a time, so pipelined
// requests are answered in order.
#include "lib/http/head.hpp"
#include "lib/http/server_detail.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include <array>
#include <charconv>

namespace lib::http::detail {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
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

class RequestParser final : public bhttp::basic_parser<true> {
public:
    explicit RequestParser(Request& r) : req_(r) {}
    bool expect_continue = false;

private:
    void on_request_impl(bhttp::verb, beast::string_view method, beast::string_view target, int version,
                         error_code&) override {
        req_.method.assign(method.data(), method.size());
        req_.target.assign(target.data(), target.size());
        req_.version = version;
    }
    void on_response_impl(int, beast::string_view, int, error_code&) override {}
    void on_field_impl(bhttp::field f, beast::string_view name, beast::string_view value, error_code&) override {
        if (f == bhttp::field::expect && iequals(std::string_view(value.data(), value.size()), "100-continue"))
            expect_continue = true;
        req_.headers.add(std::string(name.data(), name.size()), std::string(value.data(), value.size()));
    }
    void on_header_impl(error_code&) override {}
    void on_body_init_impl(boost::optional<std::uint64_t> const& len, error_code&) override {
        if (len) req_.body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*len, 8u << 20)));
    }
    std::size_t on_body_impl(beast::string_view b, error_code&) override {
        req_.body.append(b.data(), b.size());
        return b.size();
    }
    void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view b, error_code&) override {
        req_.body.append(b.data(), b.size());
        return b.size();
    }
    void on_finish_impl(error_code&) override {}

    Request& req_;
};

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

template <class Stream>
class H1Connection {
public:
    H1Connection(Stream& s, std::shared_ptr<const ConnContext> ctx, asio::any_io_executor ex)
        : s_(s), ctx_(std::move(ctx)), ex_(std::move(ex)) {}

    asio::awaitable<void> run(std::string preread) {
        if (!preread.empty()) {
            auto b = buf_.prepare(preread.size());
            std::memcpy(b.data(), preread.data(), preread.size());
            buf_.commit(preread.size());
        }
        const auto& settings = ctx_->settings;
        while (true) {
            Request req;
            RequestParser parser(req);
            parser.header_limit(settings.max_header_bytes);
            parser.body_limit(settings.max_request_body);
            parser.eager(true);

            auto [ec, n] = co_await bhttp::async_read_header(s_, buf_, parser, use_tuple);
            if (!ec && !parser.is_done()) {
                if (parser.expect_continue && req.version >= 11) {
                    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
                    auto [wec, wn] = co_await asio::async_write(s_, asio::buffer(kContinue), use_tuple);
                    if (wec) co_return co_await close(false);
                }
                std::tie(ec, n) = co_await bhttp::async_read(s_, buf_, parser, use_tuple);
            }
            if (ec) {
                if (ec == bhttp::error::body_limit) co_return co_await fail_and_close(413);
                if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow)
                    co_return co_await fail_and_close(431);
                if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
                    ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message)
                    co_return co_await fail_and_close(400);
                co_return co_await close(false);
            }

            bool keep_alive = parser.keep_alive();
            bool head = req.method == "HEAD";
            int version = req.version;
            Response res;
            try {
                res = co_await ctx_->handler(std::move(req));
            } catch (...) {
                report(*ctx_, "handler failed: " + current_exception_text());
                res = Response(500);
            }
            if (auto c = res.headers.get("connection"); c && has_token(*c, "close")) keep_alive = false;
            bool ok = co_await answer(res, head, version, keep_alive);
            if (!ok) co_return co_await close(false);
            if (!keep_alive) co_return co_await close(false);
            // Give back the memory of a large request once it is consumed.
            if (buf_.size() == 0 && buf_.capacity() > 64 * 1024) buf_.shrink_to_fit();
        }
    }

private:
    asio::awaitable<void> close(bool linger) { co_await close_connection(s_, linger); }

    asio::awaitable<void> fail_and_close(int status) {
        std::string out = simple_answer(status);
        auto [ec, n] = co_await asio::async_write(s_, asio::buffer(out), use_tuple);
        co_await close(!ec);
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

        std::string& out = out_;
        out.clear();
        out += version >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ";
        append_num(out, static_cast<std::uint64_t>(h.status));
        out += ' ';
        out += reason_phrase(h.status);
        out += "\r\n";
        bool has_date = false;
        for (const auto& f : res.headers) {
            const std::string& name = f.name;
            if (name == "content-length" || name == "transfer-encoding" || name == "connection" ||
                name == "keep-alive")
                continue;
            if (!sendable_field(name, f.value)) continue;
            if (name == "date") has_date = true;
            out += name;
            out += ": ";
            out += f.value;
            out += "\r\n";
        }
        if (!has_date) {
            out += "date: ";
            out += http_date();
            out += "\r\n";
        }
        if (h.content_length) {
            out += "content-length: ";
            append_num(out, *h.content_length);
            out += "\r\n";
        } else if (mode == BodyMode::Chunked) {
            out += "transfer-encoding: chunked\r\n";
        }
        if (!keep_alive)
            out += "connection: close\r\n";
        else if (version < 11)
            out += "connection: keep-alive\r\n";
        out += "\r\n";

        std::string_view body = res.body_bytes();
        if (mode == BodyMode::Fixed && !body.empty()) {
            // A small body goes out with the head in one write (one TLS record).
            if (body.size() <= 16 * 1024) {
                out += body;
                auto [ec, n] = co_await asio::async_write(s_, asio::buffer(out), use_tuple);
                co_return !ec;
            }
            std::array<asio::const_buffer, 2> bufs{asio::buffer(out), asio::buffer(body.data(), body.size())};
            auto [ec, n] = co_await asio::async_write(s_, bufs, use_tuple);
            co_return !ec;
        }
        {
            auto [ec, n] = co_await asio::async_write(s_, asio::buffer(out), use_tuple);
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
                report(*ctx_, "answer body failed: " + current_exception_text());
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
                    auto [ec, n] = co_await asio::async_write(s_, asio::buffer(std::string_view("0\r\n\r\n")), use_tuple);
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
                std::tie(ec, std::ignore) = co_await asio::async_write(s_, bufs, use_tuple);
            } else {
                std::string_view data = *chunk;
                if (mode == BodyMode::Length && sent + data.size() > length) data = data.substr(0, length - sent);
                sent += data.size();
                std::tie(ec, std::ignore) = co_await asio::async_write(s_, asio::buffer(data), use_tuple);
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
    beast::flat_buffer buf_;
    std::string out_;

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
asio::awaitable<void> serve_h1(Stream& stream, std::shared_ptr<const ConnContext> ctx, std::string preread) {
    auto ex = co_await asio::this_coro::executor;
    H1Connection<Stream> conn(stream, std::move(ctx), ex);
    co_await conn.run(std::move(preread));
}

template asio::awaitable<void> serve_h1<tcp::socket>(tcp::socket&, std::shared_ptr<const ConnContext>, std::string);
template asio::awaitable<void> serve_h1<TlsStream>(TlsStream&, std::shared_ptr<const ConnContext>, std::string);

}  // namespace lib::http::detail
