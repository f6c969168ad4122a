/*
 * Turns each bucket or object operation into one signed HTTP request to a single endpoint, and its
 * answer into a result or an error. An operation first returns the endpoint error kept from
 * construction, if there is one, then refuses unusable keys that would go into the path or the
 * copy source. State::request() builds and signs the request; State::exchange() sends it and reads
 * the answer whole. get_object() sends its request itself, because it hands the body to the caller
 * unread. The state is fixed at construction and shared as const by copies of a client.
 */
#include "lib/s3/s3.hpp"

#include "lib/digest/digest.hpp"
#include "lib/digest/encoding.hpp"
#include "lib/url/url.hpp"

#include <chrono>

namespace lib::s3 {

namespace hc = lib::http_client;

namespace {

// Answers read whole (listings, delete results, error documents) are bounded.
constexpr std::size_t kAnswerLimit = 64 * 1024 * 1024;
constexpr std::size_t kErrorLimit = 64 * 1024;

// Returns a copy, so the value does not depend on the header list, which the operations move into
// their output afterwards.
std::optional<std::string> header(const lib::http::Headers& h, std::string_view name) {
    auto v = h.get(name);
    if (!v) return std::nullopt;
    return std::string(*v);
}

}  // namespace

hc::Options default_http_options() {
    hc::Options o;
    o.connect_timeout = std::chrono::seconds(30);
    o.io_timeout = std::chrono::seconds(60);
    o.idle_timeout = std::chrono::seconds(60);
    return o;
}

// Either `error` is set, or `base` and `host` are. Operations must test `error` first, since
// request() would otherwise build a URL without scheme and host.
struct Client::State {
    Config config;
    hc::Client http;
    std::string base;   // scheme "://" host [":" port]
    std::string host;   // the "host" field: host [":" port]
    std::string error;  // set when the endpoint is unusable

    // Relies on `config` being declared before `http`: the HTTP client reads its options from the
    // member, as the parameter has been moved from by then.
    explicit State(Config c) : config(std::move(c)), http(config.http) {
        auto u = lib::url::Url::parse(config.endpoint);
        if (!u) {
            error = "invalid S3 endpoint: " + u.error().message();
            return;
        }
        if (u->scheme() != "http" && u->scheme() != "https") {
            error = "invalid S3 endpoint: the scheme must be http or https";
            return;
        }
        if (!u->host() || u->host()->empty()) {
            error = "invalid S3 endpoint: no host";
            return;
        }
        host = std::string(*u->host());
        if (u->port()) host += ":" + std::to_string(*u->port());
        base = u->scheme() + "://" + host;
    }

    // A key with a "." or ".." segment is refused before any request: the
    // store (or a proxy in front of it) may resolve such a path to another
    // key or bucket than the one named.
    static lib::Result<void> check_key(std::string_view key) {
        // Whole segments are compared, so "a..b" passes and "a/.." fails at its last segment.
        // After the final "/" of "dir/", `start` equals the key's size, where substr() still gives
        // an empty segment rather than throwing.
        std::size_t start = 0;
        for (;;) {
            const std::size_t end = key.find('/', start);
            const std::string_view seg = key.substr(start, end == std::string_view::npos ? key.npos : end - start);
            if (seg == "." || seg == "..") return lib::fail("key with a \".\" or \"..\" segment: " + std::string(key));
            if (end == std::string_view::npos) return {};
            start = end + 1;
        }
    }

    // The flag keeps "/" as it is in a key: bucket "media" and key "dir/a b" give
    // "/media/dir/a%20b".
    static std::string path(std::string_view bucket, std::optional<std::string_view> key = std::nullopt) {
        std::string p = "/" + uri_encode(bucket, false);
        if (key) p += "/" + uri_encode(*key, true);
        return p;
    }

    // A signed request. `query` is the canonical query; the payload hash is
    // that of `body`, or UNSIGNED-PAYLOAD for a stream.
    hc::Request request(std::string method, std::string path, std::string query, lib::http::Headers headers,
                        std::string body, std::shared_ptr<lib::http::BodyStream> stream = nullptr,
                        std::uint64_t stream_length = 0) const {
        hc::Request r;
        r.method = std::move(method);
        r.url = base + path + (query.empty() ? "" : "?" + query);
        // Must come before sign(), as must any other header the signature is to cover. The path
        // and query text signed below is the same text that went into the URL; a difference would
        // make the store refuse the signature.
        headers.set("host", host);
        // Hashes `body` before it is moved into the request. A request without a body is signed
        // with the hash of the empty string.
        std::string hash = stream ? std::string(kUnsignedPayload) : lib::digest::hex(lib::digest::sha256(body));
        sign(headers, r.method, path, query, hash, config.credentials, config.region, "s3",
             std::chrono::system_clock::now());
        r.headers = std::move(headers);
        r.body = std::move(body);
        if (stream) {
            r.stream = std::move(stream);
            r.stream_length = stream_length;
        }
        return r;
    }

    // The error of a refused request: the store's code and message from the
    // body when it carries an error document.
    static Task<lib::Error> refusal(hc::Response& res) {
        std::string body;
        // A failed read is not reported itself: `body` stays empty and the text falls back to
        // status and reason, such as "HTTP 404 Not Found" for a HEAD request.
        if (auto b = co_await res.body.read_all(kErrorLimit)) body = std::move(*b);
        if (auto e = read_error(body, res.status)) co_return lib::Error(describe(*e));
        co_return lib::Error(describe(StoreError{res.status, {}, {}}, res.reason));
    }

    // Sends a request whose answer is read whole; refusals become errors.
    Task<lib::Result<hc::Client::Whole>> exchange(hc::Request req) const {
        auto res = co_await http.send(std::move(req));
        if (!res) co_return res.failure();
        // Any status outside 200 to 299 counts as a refusal, redirects included. A failure of the
        // exchange itself has been returned above with the HTTP client's own text.
        if (res->status < 200 || res->status > 299) co_return lib::fail(co_await refusal(*res));
        auto body = co_await res->body.read_all(kAnswerLimit);
        if (!body) co_return body.failure();
        co_return hc::Client::Whole{res->status, std::move(res->headers), std::move(*body)};
    }
};

Client::Client(Config config) : state_(std::make_shared<const State>(std::move(config))) {}

Task<lib::Result<void>> Client::head_bucket(std::string bucket) {
    // A reference, not a share in the ownership: the client, or a copy of it, has to live until
    // the operation has finished.
    const State& s = *state_;
    if (!s.error.empty()) co_return lib::fail(s.error);
    auto r = co_await s.exchange(s.request("HEAD", State::path(bucket), "", {}, ""));
    if (!r) co_return r.failure();
    co_return lib::Result<void>{};
}

Task<lib::Result<void>> Client::create_bucket(std::string bucket) {
    const State& s = *state_;
    if (!s.error.empty()) co_return lib::fail(s.error);
    auto r = co_await s.exchange(s.request("PUT", State::path(bucket), "", {}, ""));
    if (!r) co_return r.failure();
    co_return lib::Result<void>{};
}

Task<lib::Result<GetObjectOutput>> Client::get_object(GetObjectInput in) {
    const State& s = *state_;
    if (!s.error.empty()) co_return lib::fail(s.error);
    if (auto k = State::check_key(in.key); !k) co_return k.failure();
    lib::http::Headers h;
    if (in.range) h.add("range", *in.range);
    auto res = co_await s.http.send(s.request("GET", State::path(in.bucket, in.key), "", std::move(h), ""));
    if (!res) co_return res.failure();
    // Narrower than exchange(): a 204, for example, is an error here, since the caller expects an
    // object or a part of one.
    if (res->status != 200 && res->status != 206) co_return lib::fail(co_await State::refusal(*res));
    GetObjectOutput out;
    out.status = res->status;
    out.content_type = header(res->headers, "content-type");
    out.content_encoding = header(res->headers, "content-encoding");
    if (auto cl = res->headers.get("content-length")) {
        // A length that does not parse or exceeds INT64_MAX leaves the field unset, as the cast
        // could turn it negative. The raw value remains in `headers`.
        if (auto n = lib::http::parse_content_length(*cl); n && *n <= static_cast<std::uint64_t>(INT64_MAX))
            out.content_length = static_cast<std::int64_t>(*n);
    }
    out.content_range = header(res->headers, "content-range");
    out.etag = header(res->headers, "etag");
    out.last_modified = header(res->headers, "last-modified");
    out.accept_ranges = header(res->headers, "accept-ranges");
    out.headers = std::move(res->headers);
    out.body = std::move(res->body);
    co_return std::move(out);
}

Task<lib::Result<PutObjectOutput>> Client::put_object(PutObjectInput in) {
    const State& s = *state_;
    if (!s.error.empty()) co_return lib::fail(s.error);
    if (auto k = State::check_key(in.key); !k) co_return k.failure();
    lib::http::Headers h;
    if (in.content_type) h.add("content-type", *in.content_type);
    if (in.content_encoding) h.add("content-encoding", *in.content_encoding);
    auto r = co_await s.exchange(s.request("PUT", State::path(in.bucket, in.key), "", std::move(h), std::move(in.body),
                                           std::move(in.stream), in.stream_length));
    if (!r) co_return r.failure();
    PutObjectOutput out;
    out.etag = header(r->headers, "etag");
    out.version_id = header(r->headers, "x-amz-version-id");
    out.headers = std::move(r->headers);
    co_return std::move(out);
}

Task<lib::Result<CopyObjectOutput>> Client::copy_object(CopyObjectInput in) {
    const State& s = *state_;
    if (!s.error.empty()) co_return lib::fail(s.error);
    if (auto k = State::check_key(in.key); !k) co_return k.failure();
    // The source key travels in a header, but the store reads it as a path as well, so it gets the
    // same check as the destination key.
    if (auto k = State::check_key(in.source_key); !k) co_return k.failure();
    lib::http::Headers h;
    h.add("x-amz-copy-source", uri_encode(in.source_bucket + "/" + in.source_key, true));
    auto r = co_await s.exchange(s.request("PUT", State::path(in.bucket, in.key), "", std::move(h), ""));
    if (!r) co_return r.failure();
    // The store may refuse a copy after it answered 200: the <Error> is in the body.
    auto result = read_copy_result(r->body, r->status);
    if (!result) co_return result.failure();
    CopyObjectOutput out;
    out.headers = std::move(r->headers);
    out.result = std::move(*result);
    co_return std::move(out);
}

Task<lib::Result<DeleteObjectsOutput>> Client::delete_objects(DeleteObjectsInput in) {
    const State& s = *state_;
    if (!s.error.empty()) co_return lib::fail(s.error);
    // The keys travel in this XML body and not in the path, so check_key() is not applied. The MD5
    // below is taken from the finished text before it is moved into the request.
    auto body = write_delete(in.objects, in.quiet);
    if (!body) co_return body.failure();
    lib::http::Headers h;
    h.add("content-type", "application/xml");
    h.add("content-md5", lib::digest::base64(lib::digest::md5(*body)));
    auto r = co_await s.exchange(
        s.request("POST", State::path(in.bucket), "delete=", std::move(h), std::move(*body)));
    if (!r) co_return r.failure();
    auto result = read_delete_result(r->body, r->status);
    if (!result) co_return result.failure();
    DeleteObjectsOutput out;
    out.headers = std::move(r->headers);
    out.deleted = std::move(result->deleted);
    out.errors = std::move(result->errors);
    co_return std::move(out);
}

Task<lib::Result<ListObjectsV2Output>> Client::list_objects_v2(ListObjectsV2Input in) {
    const State& s = *state_;
    if (!s.error.empty()) co_return lib::fail(s.error);
    // The order of these entries does not matter: the signature needs parameters sorted by name,
    // which is left to canonical_query(). `max_keys` is passed on without a range check.
    std::vector<std::pair<std::string, std::string>> q;
    q.emplace_back("list-type", "2");
    if (in.prefix) q.emplace_back("prefix", *in.prefix);
    if (in.delimiter) q.emplace_back("delimiter", *in.delimiter);
    if (in.continuation_token) q.emplace_back("continuation-token", *in.continuation_token);
    if (in.start_after) q.emplace_back("start-after", *in.start_after);
    if (in.max_keys) q.emplace_back("max-keys", std::to_string(*in.max_keys));
    auto r = co_await s.exchange(s.request("GET", State::path(in.bucket), canonical_query(std::move(q)), {}, ""));
    if (!r) co_return r.failure();
    co_return read_list_objects_v2(r->body, r->status);
}

}  // namespace lib::s3
