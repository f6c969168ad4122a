// HTTP/2 connections on nghttp2: a reader feeds the session, a writer drains
// it, every request stream runs the handler in a task of its own as soon as
// its head is in, and streamed bodies are pulled through deferred data
// providers (flow control decides when the next chunk is fetched). Request
// bodies wait in their stream until the handler takes them; only then is their
// window given back to the client. Everything of one connection runs on its
// strand.
#include "lib/http/head.hpp"
#include "lib/http/server_detail.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/write.hpp>

#include <nghttp2/nghttp2.h>

#include <array>
#include <charconv>
#include <cstring>
#include <unordered_map>

namespace lib::http::detail {

using boost::system::error_code;

namespace {

struct H2Stream {
    std::int32_t id = 0;
    Request req;
    std::string authority;
    std::size_t header_bytes = 0;
    bool header_too_large = false;
    bool answered = false;    // an answer was submitted (by the handler or by us)
    bool dispatched = false;  // the handler was started
    bool closed = false;      // the stream is gone (done, reset or connection lost)
    bool head_done = false;   // the request's head is complete
    Clock::time_point opened_at;

    // The request body.
    bool body_open = false;        // the client may still send body data
    bool reader_active = false;    // the handler may still take it
    std::string in;                // arrived, not yet taken: its window is not yet given back
    std::optional<Event> in_wake;  // wakes a reader waiting for data
    std::optional<Response> body_failure;
    std::uint64_t held = 0;        // bytes held whole (read_all), counted against the budgets
    bool reset_after_answer = false;  // the client still sends a body nobody reads
    bool expect_continue = false;     // the client waits for "100" before it sends the body
    bool got_data = false;            // a byte of the body has come
    std::optional<Clock::time_point> blocked_since;  // the answer waits for window since

    // Answer body: `body_view` looks into `body` or `shared_body`.
    std::string body;
    std::shared_ptr<const std::string> shared_body;
    std::string_view body_view;
    std::size_t body_off = 0;
    std::shared_ptr<BodyStream> stream;
    std::optional<std::uint64_t> length;  // announced by a streamed answer
    std::uint64_t streamed = 0;           // taken from the stream so far
    std::string chunk;
    std::size_t chunk_off = 0;
    bool eof = false;
    bool deferred = false;
    bool cancelled = false;
    std::optional<Event> wake;  // wakes the pump

    void cancel_stream() {
        if (stream && !eof && !cancelled) {
            cancelled = true;
            stream->cancel();
        }
    }
    // Answer bytes we have and the client's flow control may be holding back.
    bool answer_pending() const {
        if (!answered) return false;
        return stream ? chunk_off < chunk.size() : body_off < body_view.size();
    }
};

void append_num(std::string& out, std::uint64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

bool connection_specific(std::string_view name) {
    return name == "connection" || name == "keep-alive" || name == "proxy-connection" ||
           name == "transfer-encoding" || name == "upgrade" || name == "content-length";
}

nghttp2_nv make_nv(std::string_view name, std::string_view value) {
    return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                      reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                      NGHTTP2_NV_FLAG_NONE};
}

template <class Stream>
class H2Session : public std::enable_shared_from_this<H2Session<Stream>> {
public:
    H2Session(Stream& s, std::shared_ptr<const ConnContext> ctx, asio::any_io_executor ex, std::shared_ptr<Watchdog> wd)
        : s_(s), ctx_(std::move(ctx)), ex_(ex), wd_(std::move(wd)), write_wake_(ex), writer_done_(ex) {}

    ~H2Session() {
        if (session_) nghttp2_session_del(session_);
    }

    asio::awaitable<void> run(std::string preread) {
        if (!init()) co_return co_await close_connection(s_, false);
        auto self = this->shared_from_this();
        asio::co_spawn(ex_, writer(self), asio::detached);
        idle_since_ = Clock::now();
        wd_->disarm();
        wd_->extra = [this](Clock::time_point now) { return check(now); };

        bool ok = true;
        if (!preread.empty()) ok = feed(reinterpret_cast<const uint8_t*>(preread.data()), preread.size());
        std::string().swap(preread);
        std::vector<uint8_t> rbuf(16 * 1024);
        bool drained = false;
        while (ok && !closing_) {
            auto [ec, n] = co_await s_.async_read_some(asio::buffer(rbuf), use_tuple);
            if (ec == asio::error::eof && !closing_ && !going_away_ && input_ended()) {
                // The client has shut down its side: what it asked in full is
                // still answered, then the connection ends.
                co_await writer_done_.wait();
                drained = true;
                break;
            }
            if (ec || closing_) break;
            ok = feed(rbuf.data(), n);
        }
        closing_ = true;
        wd_->extra = nullptr;
        if (!drained) {
            write_wake_.notify();
            co_await writer_done_.wait();
        }
        co_await close_connection(s_, false);
        dead_ = true;
        // Every stream still open has lost its client.
        auto streams = std::move(streams_);
        for (auto& [id, st] : streams) {
            st->closed = true;
            st->cancel_stream();
            if (st->wake) st->wake->notify();
            if (st->in_wake) st->in_wake->notify();
        }
    }

    // ------------------------------------------------------------ request body

    class Body final : public BodyReader {
    public:
        Body(std::shared_ptr<H2Session> session, std::shared_ptr<H2Stream> st, std::optional<std::uint64_t> declared)
            : session_(std::move(session)), st_(std::move(st)), declared_(declared) {}
        std::optional<std::uint64_t> declared_length() const override { return declared_; }
        Task<Outcome<std::optional<std::string>>> next() override { return session_->next_piece(st_); }

    protected:
        bool hold(std::size_t n) override { return session_->hold(*st_, n); }

    private:
        std::shared_ptr<H2Session> session_;
        std::shared_ptr<H2Stream> st_;
        std::optional<std::uint64_t> declared_;
    };

    asio::awaitable<Outcome<std::optional<std::string>>> next_piece(std::shared_ptr<H2Stream> st) {
        if (!st->reader_active) co_return plain_text(500, "the request is over: its body can no longer be read");
        if (st->body_failure) co_return *st->body_failure;
        if (st->expect_continue) {
            // The handler wants the body: a client that holds it back until
            // told to go on is told so, once, unless it has sent some already.
            st->expect_continue = false;
            if (!st->got_data && st->body_open && !st->closed && !dead_) {
                const std::array<nghttp2_nv, 1> nva{make_nv(":status", "100")};
                nghttp2_submit_headers(session_, NGHTTP2_FLAG_NONE, st->id, nullptr, nva.data(), nva.size(), nullptr);
                write_wake_.notify();
            }
        }
        while (st->in.empty() && st->body_open && !st->closed && !dead_) {
            bool woke = co_await st->in_wake->wait_until(Clock::now() + ctx_->settings.body_timeout);
            if (!woke && st->in.empty() && st->body_open && !st->closed && !dead_) {
                st->body_failure = plain_text(408, "request body timed out");
                co_return *st->body_failure;
            }
        }
        if (!st->in.empty()) {
            std::string piece = std::move(st->in);
            st->in.clear();
            // Taken: the client may send as much again.
            if (!st->closed && !dead_) {
                nghttp2_session_consume(session_, st->id, piece.size());
                write_wake_.notify();
            }
            co_return std::optional<std::string>(std::move(piece));
        }
        if (!st->body_open) co_return std::optional<std::string>();
        st->body_failure = plain_text(400, "the client has gone");
        co_return *st->body_failure;
    }

    bool hold(H2Stream& st, std::size_t n) {
        if (!take_held_bytes(held_, n, ctx_->settings)) return false;
        st.held += n;
        return true;
    }

    // The handler has returned: what it did not take of the body is dropped
    // (its window given back) and what it held is released.
    void end_body(H2Stream& st) {
        st.reader_active = false;
        if (!st.in.empty()) {
            if (!st.closed && !dead_) nghttp2_session_consume(session_, st.id, st.in.size());
            std::string().swap(st.in);
            write_wake_.notify();
        }
        if (st.held) {
            give_back_held_bytes(st.held);
            held_ -= st.held;
            st.held = 0;
        }
        st.reset_after_answer = st.body_open;
    }

    // ---------------------------------------------------------------- time

    // The client will send nothing more; from now on its handlers are told
    // it has gone. A stream whose request has come whole is still answered,
    // as over HTTP/1.1, unless its answer streams: the end of the connection
    // then means that the client has gone, as it does over HTTP/1.1 while an
    // answer streams (a client that only shut down its side and one that
    // left look the same until a write fails). Those, and streams still
    // waiting for a request body that can no longer come, are reset. A
    // GOAWAY then says no stream is taken any more, and the writer ends once
    // the last one has closed. False when nothing is left to answer.
    bool input_ended() {
        input_ended_ = true;
        bool answering = false;
        for (auto& [id, st] : streams_) {
            if (st->closed) continue;
            if (nghttp2_session_get_stream_remote_close(session_, id) == 1 && !(st->stream && !st->eof))
                answering = true;
            else
                nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
        }
        if (!answering) return false;
        nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                              NGHTTP2_NO_ERROR, nullptr, 0);
        write_wake_.notify();
        return true;
    }

    void go_away() {
        if (going_away_) return;
        going_away_ = true;
        nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
        write_wake_.notify();
    }

    // Run by the watchdog: an idle connection or an unfinished head is sent
    // GOAWAY; a stream whose answer waits on the client's window too long is
    // reset. Writes that make no progress are the watchdog's own deadline.
    Clock::time_point check(Clock::time_point now) {
        Clock::time_point next = Clock::time_point::max();
        if (closing_ || going_away_) return next;
        const auto& settings = ctx_->settings;
        if (streams_.empty()) {
            auto due = idle_since_ + settings.idle_timeout;
            if (due <= now) {
                go_away();
                return next;
            }
            next = due;
        }
        const std::int32_t conn_window = nghttp2_session_get_remote_window_size(session_);
        for (auto& [id, st] : streams_) {
            if (!st->head_done) {
                auto due = st->opened_at + settings.header_timeout;
                if (due <= now) {
                    go_away();
                    return Clock::time_point::max();
                }
                next = std::min(next, due);
                continue;
            }
            if (!st->answer_pending()) {
                st->blocked_since.reset();
                continue;
            }
            const std::int32_t window = std::min(conn_window, nghttp2_session_get_stream_remote_window_size(session_, id));
            if (window > 0) {
                st->blocked_since.reset();
                continue;
            }
            if (!st->blocked_since) st->blocked_since = now;
            auto due = *st->blocked_since + settings.send_timeout;
            if (due <= now) {
                st->blocked_since.reset();
                nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
                write_wake_.notify();
                continue;
            }
            next = std::min(next, due);
        }
        return next;
    }

private:
    bool init() {
        nghttp2_session_callbacks* cbs = nullptr;
        if (nghttp2_session_callbacks_new(&cbs) != 0) return false;
        nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &H2Session::on_begin_headers);
        nghttp2_session_callbacks_set_on_header_callback(cbs, &H2Session::on_header);
        nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &H2Session::on_frame_recv);
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &H2Session::on_data_chunk);
        nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &H2Session::on_stream_close);
        nghttp2_session_callbacks_set_on_frame_send_callback(cbs, &H2Session::on_frame_send);
        nghttp2_option* opt = nullptr;
        nghttp2_option_new(&opt);
        nghttp2_option_set_max_send_header_block_length(opt, 256 * 1024);
        // Window is given back as handlers take request bodies (consume).
        nghttp2_option_set_no_auto_window_update(opt, 1);
        int rv = nghttp2_session_server_new2(&session_, cbs, this, opt);
        nghttp2_option_del(opt);
        nghttp2_session_callbacks_del(cbs);
        if (rv != 0) return false;
        const auto& st = ctx_->settings;
        std::array<nghttp2_settings_entry, 3> iv{{
            {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, st.h2_max_concurrent_streams},
            {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kH2StreamWindow},
            {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, st.max_header_bytes},
        }};
        if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, iv.data(), iv.size()) != 0) return false;
        nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kH2ConnectionWindow);
        return true;
    }

    bool feed(const uint8_t* data, std::size_t n) {
        ssize_t rv = nghttp2_session_mem_recv(session_, data, n);
        write_wake_.notify();
        if (rv < 0) {
            flush_on_close_ = true;
            return false;
        }
        return true;
    }

    // `self` keeps the session alive while the writer runs.
    asio::awaitable<void> writer(std::shared_ptr<H2Session> self) {
        (void)self;
        std::string out;
        while (true) {
            out.clear();
            bool fatal = false;
            while (out.size() < 128 * 1024) {
                const uint8_t* data = nullptr;
                ssize_t n = nghttp2_session_mem_send(session_, &data);
                if (n < 0) {
                    fatal = true;
                    break;
                }
                if (n == 0) break;
                out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
            }
            if (closing_ && !flush_on_close_) break;
            if (!out.empty()) {
                auto [ec, n] = co_await write_all(s_, asio::buffer(out), *wd_, ctx_->settings.send_timeout);
                wd_->disarm();
                if (ec) break;
                if (out.capacity() > 256 * 1024) std::string().swap(out);
                if (closing_) break;
                continue;
            }
            if (fatal || closing_ || (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)))
                break;
            co_await write_wake_.wait();
        }
        if (!closing_) {
            // The session is over (GOAWAY, write failure): stop the reader.
            closing_ = true;
            error_code ignored;
            lowest(s_).cancel(ignored);
        }
        writer_done_.notify();
    }

    // ------------------------------------------------------------ callbacks

    static H2Session& of(void* user) { return *static_cast<H2Session*>(user); }

    static int on_begin_headers(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
        if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
        try {
            auto& self = of(user);
            auto st = std::make_shared<H2Stream>();
            st->id = frame->hd.stream_id;
            st->req.version = 20;
            st->opened_at = Clock::now();
            nghttp2_session_set_stream_user_data(session, st->id, st.get());
            self.streams_.emplace(st->id, std::move(st));
        } catch (...) {
            return NGHTTP2_ERR_CALLBACK_FAILURE;
        }
        return 0;
    }

    static int on_header(nghttp2_session* session, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                         const uint8_t* value, size_t valuelen, uint8_t, void* user) {
        if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
        auto* st = static_cast<H2Stream*>(nghttp2_session_get_stream_user_data(session, frame->hd.stream_id));
        if (!st) return 0;
        try {
            auto& self = of(user);
            st->header_bytes += namelen + valuelen + 32;
            if (st->header_bytes > self.ctx_->settings.max_header_bytes) {
                st->header_too_large = true;
                return 0;
            }
            std::string_view n(reinterpret_cast<const char*>(name), namelen);
            std::string_view v(reinterpret_cast<const char*>(value), valuelen);
            if (!n.empty() && n.front() == ':') {
                if (n == ":method")
                    st->req.method.assign(v);
                else if (n == ":path")
                    st->req.target = request_target(v);
                else if (n == ":authority")
                    st->authority.assign(v);
                return 0;
            }
            st->req.headers.add(std::string(n), std::string(v));
        } catch (...) {
            return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
        }
        return 0;
    }

    static int on_data_chunk(nghttp2_session* session, uint8_t, int32_t stream_id, const uint8_t* data, size_t len,
                             void* user) {
        auto& self = of(user);
        auto it = self.streams_.find(stream_id);
        if (it == self.streams_.end() || !it->second->reader_active) {
            // Nobody will read it: dropped, and its window given back at once.
            nghttp2_session_consume(session, stream_id, len);
            return 0;
        }
        auto& st = *it->second;
        st.got_data = true;
        try {
            st.in.append(reinterpret_cast<const char*>(data), len);
        } catch (...) {
            return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
        }
        st.in_wake->notify();
        return 0;
    }

    static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
        auto& self = of(user);
        if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
        auto it = self.streams_.find(frame->hd.stream_id);
        if (it == self.streams_.end()) return 0;
        auto st = it->second;
        const bool end_stream = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
        if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
            if (st->answered || st->dispatched) return 0;
            st->head_done = true;
            st->body_open = !end_stream;
            try {
                if (st->header_too_large)
                    self.answer_simple(*st, 431);
                else
                    self.dispatch(std::move(st));
            } catch (...) {
                return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
            }
            return 0;
        }
        // The end of the body (its last DATA frame, or trailers).
        if (end_stream) {
            st->body_open = false;
            if (st->in_wake) st->in_wake->notify();
        }
        return 0;
    }

    static int on_frame_send(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
        if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
        if (!(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) return 0;
        auto& self = of(user);
        auto it = self.streams_.find(frame->hd.stream_id);
        if (it == self.streams_.end()) return 0;
        // The answer is out and the client still sends a body that nobody
        // reads: tell it to stop.
        if (it->second->reset_after_answer && it->second->body_open)
            nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_NO_ERROR);
        return 0;
    }

    static int on_stream_close(nghttp2_session*, int32_t stream_id, uint32_t, void* user) {
        auto& self = of(user);
        auto it = self.streams_.find(stream_id);
        if (it == self.streams_.end()) return 0;
        auto st = std::move(it->second);
        self.streams_.erase(it);
        if (self.streams_.empty()) self.idle_since_ = Clock::now();
        st->closed = true;
        if (!st->in.empty()) {
            // Never taken: its share of the connection's window comes back.
            nghttp2_session_consume_connection(self.session_, st->in.size());
            std::string().swap(st->in);
        }
        try {
            st->cancel_stream();
        } catch (...) {
        }
        if (st->wake) st->wake->notify();
        if (st->in_wake) st->in_wake->notify();
        return 0;
    }

    static ssize_t read_body(nghttp2_session*, int32_t, uint8_t* buf, size_t len, uint32_t* flags,
                             nghttp2_data_source* source, void*) {
        auto& st = *static_cast<H2Stream*>(source->ptr);
        if (!st.stream) {
            std::size_t n = std::min(len, st.body_view.size() - st.body_off);
            std::memcpy(buf, st.body_view.data() + st.body_off, n);
            st.body_off += n;
            if (st.body_off == st.body_view.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
            return static_cast<ssize_t>(n);
        }
        if (st.chunk_off < st.chunk.size()) {
            std::size_t n = std::min(len, st.chunk.size() - st.chunk_off);
            std::memcpy(buf, st.chunk.data() + st.chunk_off, n);
            st.chunk_off += n;
            if (st.chunk_off == st.chunk.size()) {
                st.chunk.clear();
                st.chunk_off = 0;
                if (st.eof)
                    *flags |= NGHTTP2_DATA_FLAG_EOF;
                else if (st.wake)
                    st.wake->notify();
            }
            return static_cast<ssize_t>(n);
        }
        if (st.eof) {
            *flags |= NGHTTP2_DATA_FLAG_EOF;
            return 0;
        }
        st.deferred = true;
        if (st.wake) st.wake->notify();
        return NGHTTP2_ERR_DEFERRED;
    }

    // ------------------------------------------------------------- answers

    void answer_simple(H2Stream& st, int status) {
        st.answered = true;
        st.reset_after_answer = st.body_open;
        std::string code = std::to_string(status);
        std::array<nghttp2_nv, 3> nva{make_nv(":status", code), make_nv("content-length", "0"),
                                      make_nv("date", http_date())};
        nghttp2_submit_response(session_, st.id, nva.data(), nva.size(), nullptr);
        write_wake_.notify();
    }

    void dispatch(std::shared_ptr<H2Stream> st) {
        st->dispatched = true;
        if (st->body_open) {
            st->reader_active = true;
            st->in_wake.emplace(ex_);
            std::optional<std::uint64_t> declared;
            if (auto cl = st->req.headers.get("content-length")) declared = parse_content_length(*cl);
            if (auto expect = st->req.headers.get("expect")) st->expect_continue = iequals(*expect, "100-continue");
            st->req.body_reader = std::make_shared<Body>(this->shared_from_this(), st, declared);
        }
        // Valid while the handler runs (run_stream holds the stream and the
        // session). A client that has shut down its side counts as gone, as
        // over HTTP/1.1: a handler that asks gives up, one that does not is
        // still answered.
        st->req.client_gone = [p = st.get(), s = this] { return p->closed || s->input_ended_; };
        if (!st->authority.empty() && !st->req.headers.contains("host"))
            st->req.headers.add("host", std::move(st->authority));
        // Split cookie fields are one header again.
        std::size_t cookies = 0;
        for (const auto& f : st->req.headers)
            if (f.name == "cookie") ++cookies;
        if (cookies > 1) {
            std::string joined;
            for (const auto& f : st->req.headers)
                if (f.name == "cookie") {
                    if (!joined.empty()) joined += "; ";
                    joined += f.value;
                }
            st->req.headers.set("cookie", std::move(joined));
        }
        asio::co_spawn(ex_, run_stream(this->shared_from_this(), std::move(st)), asio::detached);
    }

    static asio::awaitable<void> run_stream(std::shared_ptr<H2Session> self, std::shared_ptr<H2Stream> st) {
        bool head = st->req.method == "HEAD";
        Response res;
        try {
            res = co_await self->ctx_->handler(std::move(st->req));
        } catch (...) {
            report(*self->ctx_, "handler failed: " + current_exception_text());
            res = Response(500);
        }
        self->end_body(*st);
        if (self->dead_ || st->closed) {
            if (res.stream) res.stream->cancel();
            co_return;
        }
        self->submit(*st, res, head);
        if (st->stream) co_await self->pump(st);
    }

    void submit(H2Stream& st, Response& res, bool head) {
        st.answered = true;
        const Head h = decide_head(res, head);
        std::string code = std::to_string(h.status);
        std::string length_text;
        std::vector<nghttp2_nv> nva;
        nva.reserve(res.headers.size() + 3);
        nva.push_back(make_nv(":status", code));
        bool has_date = false;
        for (const auto& f : res.headers) {
            if (connection_specific(f.name) || f.name == "te" || !sendable_field(f.name, f.value)) continue;
            if (f.name == "date") has_date = true;
            nva.push_back(make_nv(f.name, f.value));
        }
        if (!has_date) nva.push_back(make_nv("date", http_date()));
        if (h.content_length) {
            append_num(length_text, *h.content_length);
            nva.push_back(make_nv("content-length", length_text));
        }

        bool with_data = false;
        if (h.body == Head::Body::Stream) {
            st.stream = std::move(res.stream);
            st.length = h.content_length;
            st.wake.emplace(ex_);
            with_data = true;
        } else if (h.body == Head::Body::Fixed && !res.body_bytes().empty()) {
            if (res.shared_body) {
                st.shared_body = std::move(res.shared_body);
                st.body_view = *st.shared_body;
            } else {
                st.body = std::move(res.body);
                st.body_view = st.body;
            }
            with_data = true;
        }

        nghttp2_data_provider prd;
        prd.source.ptr = &st;
        prd.read_callback = &H2Session::read_body;
        nghttp2_submit_response(session_, st.id, nva.data(), nva.size(), with_data ? &prd : nullptr);
        // A streamed answer for a client that has shut down its side: it is
        // taken as gone (see input_ended).
        if (st.stream && input_ended_) nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, st.id, NGHTTP2_CANCEL);
        write_wake_.notify();
    }

    asio::awaitable<void> pump(std::shared_ptr<H2Stream> st) {
        auto self = this->shared_from_this();
        while (true) {
            while (!st->closed && !dead_ && st->chunk_off < st->chunk.size()) co_await st->wake->wait();
            if (st->closed || dead_) break;
            std::optional<std::string> c;
            try {
                c = co_await st->stream->next();
            } catch (...) {
                report_body_failure(*ctx_, st->closed || dead_);
                if (!st->closed && !dead_) {
                    st->eof = true;  // nothing more will be asked of it
                    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_INTERNAL_ERROR);
                    write_wake_.notify();
                }
                break;
            }
            if (st->closed || dead_) break;
            if (!c && st->length && st->streamed != *st->length) {
                // Shorter than announced: the client must see a cut answer,
                // not one that ends.
                st->eof = true;
                nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_INTERNAL_ERROR);
                write_wake_.notify();
                break;
            }
            if (c && st->length && c->size() > *st->length - st->streamed) {
                // More than announced: the announced bytes end the answer.
                c->resize(static_cast<std::size_t>(*st->length - st->streamed));
                st->cancel_stream();
                st->eof = true;
            }
            if (!c)
                st->eof = true;
            else {
                st->streamed += c->size();
                st->chunk = std::move(*c);
                st->chunk_off = 0;
            }
            if (st->deferred) {
                st->deferred = false;
                nghttp2_session_resume_data(session_, st->id);
            }
            write_wake_.notify();
            if (st->eof) break;
        }
    }

    Stream& s_;
    std::shared_ptr<const ConnContext> ctx_;
    asio::any_io_executor ex_;
    std::shared_ptr<Watchdog> wd_;
    nghttp2_session* session_ = nullptr;
    Clock::time_point idle_since_;
    bool going_away_ = false;
    bool input_ended_ = false;  // the client has shut down its side
    std::uint64_t held_ = 0;  // bytes held whole by this connection's handlers
    std::unordered_map<std::int32_t, std::shared_ptr<H2Stream>> streams_;
    Event write_wake_;
    Event writer_done_;
    bool closing_ = false;
    bool flush_on_close_ = false;
    bool dead_ = false;
};

}  // namespace

template <class Stream>
asio::awaitable<void> serve_h2(Stream& stream, std::shared_ptr<const ConnContext> ctx, std::string preread,
                               std::shared_ptr<Watchdog> wd) {
    auto ex = co_await asio::this_coro::executor;
    auto session = std::make_shared<H2Session<Stream>>(stream, std::move(ctx), ex, std::move(wd));
    co_await session->run(std::move(preread));
}

template asio::awaitable<void> serve_h2<tcp::socket>(tcp::socket&, std::shared_ptr<const ConnContext>, std::string,
                                                     std::shared_ptr<Watchdog>);
template asio::awaitable<void> serve_h2<TlsStream>(TlsStream&, std::shared_ptr<const ConnContext>, std::string,
                                                   std::shared_ptr<Watchdog>);

}  // namespace lib::http::detail
