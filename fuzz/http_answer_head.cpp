// The HTTP client's reader of plain answer heads against Beast's general
// parser, on arbitrary bytes: the first byte picks the head limit and
// whether the answer is to a HEAD request, the rest is the answer. Every
// head the plain reader takes, the general parser takes the same way (same
// length, status, reason, version, fields, body length, keep-alive); "need
// more" only while no head end lies within the limit.
#include "lib/http_client/answer_head.hpp"

#include <boost/beast/http/basic_parser.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

namespace beast = boost::beast;
namespace bhttp = beast::http;
using error_code = boost::system::error_code;

class Recorder : public bhttp::basic_parser<false> {
public:
    int status = 0;
    int version = 0;
    std::string reason;
    std::vector<std::pair<std::string, std::string>> fields;

private:
    void on_request_impl(bhttp::verb, beast::string_view, beast::string_view, int, error_code&) override {}
    void on_response_impl(int code, beast::string_view why, int v, error_code&) override {
        status = code;
        reason.assign(why.data(), why.size());
        version = v;
    }
    void on_field_impl(bhttp::field, beast::string_view name, beast::string_view value, error_code&) override {
        std::string n(name.data(), name.size());
        for (char& c : n)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        fields.emplace_back(std::move(n), std::string(value.data(), value.size()));
    }
    void on_header_impl(error_code&) override {}
    void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
    std::size_t on_body_impl(beast::string_view body, error_code&) override { return body.size(); }
    void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code&) override { return body.size(); }
    void on_finish_impl(error_code&) override {}
};

void require(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const bool head_request = (data[0] & 1) != 0;
    const std::size_t limit = 16 + static_cast<std::size_t>(data[0] >> 1) * 8;
    const std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);

    lib::http_client::detail::AnswerHead head;
    const auto verdict = lib::http_client::detail::read_plain_head(in, head_request, limit, head);
    if (verdict == lib::http_client::detail::HeadVerdict::NeedMore) {
        require(in.size() < limit);
        require(in.substr(0, limit).find("\r\n\r\n") == std::string_view::npos);
        return 0;
    }
    if (verdict != lib::http_client::detail::HeadVerdict::Done) return 0;

    Recorder p;
    p.header_limit(static_cast<std::uint32_t>(limit));
    p.body_limit(boost::none);
    if (head_request) p.skip(true);
    error_code ec;
    const std::size_t used = p.put(boost::asio::const_buffer(in.data(), in.size()), ec);
    require(!ec);
    require(p.is_header_done());
    require(used == head.size);
    require(p.status == head.status && p.version == head.version && p.reason == head.reason);
    require(p.fields.size() == head.headers.size());
    for (std::size_t i = 0; i < p.fields.size(); ++i) {
        require(p.fields[i].first == head.headers.fields()[i].name);
        require(p.fields[i].second == head.headers.fields()[i].value);
    }
    require(!p.upgrade() && !p.chunked());
    if (head.body_length == 0) {
        require(p.is_done() || p.content_length() == std::uint64_t{0});
    } else {
        require(!p.is_done() && p.content_length() == head.body_length);
    }
    require(p.keep_alive() == head.keep_alive);
    return 0;
}
