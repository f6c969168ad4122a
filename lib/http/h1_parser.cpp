#include "lib/http/h1_parser.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include <new>
#include <vector>

namespace lib::http::detail {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using boost::system::error_code;

namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// The codings of a Transfer-Encoding list, in order (empty list elements
// skipped, parameters dropped).
std::vector<std::string_view> codings(std::string_view list) {
    std::vector<std::string_view> out;
    while (true) {
        auto comma = list.find(',');
        std::string_view item = list.substr(0, comma);
        item = trim(item.substr(0, item.find(';')));
        if (!item.empty()) out.push_back(item);
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return out;
}

// True when `s` holds a line feed without a carriage return before it, or a
// carriage return with another byte after it. The parser ends lines with
// CR LF only, so a head or a chunk line that ends otherwise would never
// complete: the client would wait for an answer that never comes.
bool broken_line_end(std::string_view s) {
    for (std::size_t at = s.find_first_of("\r\n"); at != std::string_view::npos; at = s.find_first_of("\r\n", at + 1)) {
        if (s[at] == '\n') {
            if (at == 0 || s[at - 1] != '\r') return true;
        } else if (at + 1 < s.size() && s[at + 1] != '\n') {
            return true;
        }
    }
    return false;
}

int status_for(const error_code& ec) {
    return ec == bhttp::error::header_limit ? 431 : 400;
}

}  // namespace

struct H1Parser::Impl final : bhttp::basic_parser<true> {
    explicit Impl(std::uint32_t max) : max_meta(max) {
        header_limit(max);
        body_limit(boost::none);
        eager(false);
    }

    Request* req = nullptr;
    std::string* out = nullptr;
    std::uint32_t max_meta;
    std::uint64_t meta = 0;  // head, chunk extensions and trailers so far
    std::uint64_t received = 0;
    bool head_done = false;
    int hosts = 0;
    bool te_seen = false;
    std::string te;  // every Transfer-Encoding value, joined by ","
    bool expect_continue = false;

private:
    void on_request_impl(bhttp::verb, beast::string_view method, beast::string_view target, int version,
                         error_code&) override {
        req->method.assign(method.data(), method.size());
        // An absolute-form target ("GET http://host/path?q HTTP/1.1") is taken
        // by its path and query, like the origin form that clients send to an
        // origin server; routes and handlers only ever see the origin form,
        // without a fragment.
        req->target = request_target(std::string_view(target.data(), target.size()));
        req->version = version;
    }
    void on_response_impl(int, beast::string_view, int, error_code&) override {}
    void on_field_impl(bhttp::field f, beast::string_view name, beast::string_view value, error_code& ec) override {
        if (head_done) {
            // A trailer field: counted, then dropped (the handler already has the head).
            meta += name.size() + value.size() + 4;
            if (meta > max_meta) ec = bhttp::error::header_limit;
            return;
        }
        std::string_view v(value.data(), value.size());
        if (f == bhttp::field::host) ++hosts;
        if (f == bhttp::field::transfer_encoding) {
            if (te_seen) te += ',';
            te_seen = true;
            te.append(v);
        }
        if (f == bhttp::field::expect && iequals(v, "100-continue")) expect_continue = true;
        req->headers.add(std::string(name.data(), name.size()), std::string(v));
    }
    void on_header_impl(error_code&) override { head_done = true; }
    void on_body_init_impl(boost::optional<std::uint64_t> const&, error_code&) override {}
    std::size_t on_body_impl(beast::string_view b, error_code&) override {
        out->append(b.data(), b.size());
        received += b.size();
        return b.size();
    }
    void on_chunk_header_impl(std::uint64_t, beast::string_view ext, error_code& ec) override {
        // A line feed or carriage return in an extension (the parser takes
        // them inside a quoted value) ends the chunk line for a reader that
        // ends lines there, and the rest would be read as data: refused, as a
        // chunk line that arrives up to such a byte already is.
        if (std::string_view(ext.data(), ext.size()).find_first_of("\r\n") != std::string_view::npos) {
            ec = bhttp::error::bad_chunk_extension;
            return;
        }
        meta += ext.size();
        if (meta > max_meta) ec = bhttp::error::header_limit;
    }
    std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view b, error_code&) override {
        out->append(b.data(), b.size());
        received += b.size();
        return b.size();
    }
    void on_finish_impl(error_code&) override {}
};

H1Parser::H1Parser(std::uint32_t max_header_bytes) : impl_(std::make_unique<Impl>(max_header_bytes)) {}
H1Parser::~H1Parser() = default;

void H1Parser::reset() {
    // Beast's parser serves one message: a new one in the same memory.
    const std::uint32_t max = impl_->max_meta;
    impl_->~Impl();
    new (impl_.get()) Impl(max);
}

H1Parser::Step H1Parser::parse_head(std::string_view in, Request& req) {
    using State = Step::State;
    Impl& p = *impl_;
    if (p.head_done) return {State::Failed, 0, 500};
    const auto eom = in.find("\r\n\r\n");
    if (eom == std::string_view::npos) {
        if (in.size() >= p.max_meta) return {State::Failed, 0, 431};
        if (broken_line_end(in)) return {State::Failed, 0, 400};
        return {};
    }
    const std::size_t len = eom + 4;
    if (len > p.max_meta) return {State::Failed, 0, 431};
    const std::string_view head = in.substr(0, len);
    // A line that starts with white space continues the one before it
    // (obs-fold) or stands between the request line and the first field:
    // either way the head is not one to guess about.
    for (auto nl = head.find('\n'); nl != std::string_view::npos && nl + 1 < len; nl = head.find('\n', nl + 1))
        if (head[nl + 1] == ' ' || head[nl + 1] == '\t') return {State::Failed, 0, 400};

    p.req = &req;
    error_code ec;
    const std::size_t n = p.put(boost::asio::buffer(head.data(), head.size()), ec);
    if (ec) return {State::Failed, 0, status_for(ec)};
    if (!p.is_header_done()) return {State::Failed, 0, 400};
    p.meta = n;

    if (req.version >= 11 && p.hosts != 1) return {State::Failed, 0, 400};
    if (p.te_seen) {
        if (req.version < 11) return {State::Failed, 0, 400};
        auto list = codings(p.te);
        if (list.empty() || !iequals(list.back(), "chunked")) return {State::Failed, 0, 400};
        for (std::size_t i = 0; i + 1 < list.size(); ++i)
            if (iequals(list[i], "chunked")) return {State::Failed, 0, 400};
        if (list.size() > 1) return {State::Failed, 0, 501};
    }
    return {State::Done, n, 0};
}

bool H1Parser::has_body() const { return impl_->head_done && !impl_->is_done(); }

std::optional<std::uint64_t> H1Parser::declared_length() const {
    if (!impl_->head_done) return std::nullopt;
    auto len = impl_->content_length();
    return len ? std::optional<std::uint64_t>(*len) : std::nullopt;
}

bool H1Parser::chunked() const { return impl_->head_done && impl_->chunked(); }
bool H1Parser::expect_continue() const { return impl_->expect_continue; }
bool H1Parser::keep_alive() const { return impl_->keep_alive(); }
bool H1Parser::body_done() const { return impl_->is_done(); }
std::uint64_t H1Parser::body_received() const { return impl_->received; }

H1Parser::Step H1Parser::parse_body(std::string_view in, std::string& out) {
    using State = Step::State;
    Impl& p = *impl_;
    if (!p.head_done) return {State::Failed, 0, 500};
    if (p.is_done()) return {State::Done, 0, 0};
    if (in.empty()) return {};
    p.out = &out;
    p.eager(true);
    error_code ec;
    const std::size_t n = p.put(boost::asio::buffer(in.data(), in.size()), ec);
    p.out = nullptr;
    if (ec == bhttp::error::need_more) {
        // Nothing taken: all of it is one chunk line or the trailer section,
        // not yet complete. It may not grow past the header limit.
        if (n == 0 && in.size() >= p.max_meta) return {State::Failed, 0, 431};
        if (n == 0 && broken_line_end(in)) return {State::Failed, 0, 400};
        return {State::NeedMore, n, 0};
    }
    if (ec) return {State::Failed, n, status_for(ec)};
    return {p.is_done() ? State::Done : State::NeedMore, n, 0};
}

}  // namespace lib::http::detail
