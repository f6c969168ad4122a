// GET and PUT /files/*key: one object, streamed both ways.
#include <memory>
#include <stdexcept>
#include <utility>

#include "lib/http_router/extract.hpp"
#include "lib/log/log.hpp"
#include "src/http/auth/claims.hpp"
#include "src/http/s3.hpp"
#include "src/http/s3/internal.hpp"
#include "src/http/to_response.hpp"
#include "src/http/www.hpp"

namespace quelvaron::http::s3 {

namespace {

std::optional<bool> flag(const lib::http::Headers& h, std::string_view name) {
    auto v = h.get(name);
    if (!v) return std::nullopt;
    if (lib::http::iequals(*v, "true")) return true;
    if (lib::http::iequals(*v, "false")) return false;
    return std::nullopt;
}

// The request body handed to the store piece by piece as it arrives (a body
// larger than the whole-body limit). When the body cannot be had, the
// reader's answer is kept for the handler and the upload fails; the store
// sees a request cut short.
class RequestBodyStream final : public lib::http::BodyStream {
public:
    RequestBodyStream(std::shared_ptr<lib::http::BodyReader> reader,
                      std::shared_ptr<std::optional<lib::http::Response>> refused)
        : reader_(std::move(reader)), refused_(std::move(refused)) {}

    lib::http::Task<std::optional<std::string>> next() override {
        auto piece = co_await reader_->next();
        if (!piece) {
            *refused_ = std::move(piece).response();
            throw std::runtime_error("the request body could not be read");
        }
        co_return std::move(*piece);
    }

private:
    std::shared_ptr<lib::http::BodyReader> reader_;
    std::shared_ptr<std::optional<lib::http::Response>> refused_;
};

// Reads and drops the rest of the body: the answer of the reader when it
// fails, else nothing.
lib::http::Task<std::optional<lib::http::Response>> drain(std::shared_ptr<lib::http::BodyReader> reader) {
    if (!reader) co_return std::nullopt;
    for (;;) {
        auto piece = co_await reader->next();
        if (!piece) co_return std::move(piece).response();
        if (!*piece) co_return std::nullopt;
    }
}

}  // namespace

std::optional<std::string> guess_content_type(std::string_view key) {
    std::string_view last;
    bool any = false;
    for (std::string_view rest = key;;) {
        auto slash = rest.find('/');
        std::string_view segment = rest.substr(0, slash);
        if (!segment.empty() && segment != ".") {
            last = segment;
            any = true;
        }
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    if (!any || last == "..") return std::nullopt;
    auto dot = last.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == last.size()) return std::nullopt;
    auto type = www::extension_media_type(last.substr(dot + 1));
    if (!type) return std::nullopt;
    return std::string(*type);
}

PutObjectOutput put_output(const lib::http::Headers& h) {
    PutObjectOutput out;
    out.bucket_key_enabled = flag(h, "x-amz-server-side-encryption-bucket-key-enabled");
    out.e_tag = header_value(h, "etag");
    out.expiration = header_value(h, "x-amz-expiration");
    out.request_charged = header_value(h, "x-amz-request-charged");
    out.sse_customer_algorithm = header_value(h, "x-amz-server-side-encryption-customer-algorithm");
    out.sse_customer_key_md5 = header_value(h, "x-amz-server-side-encryption-customer-key-md5");
    out.ssekms_encryption_context = header_value(h, "x-amz-server-side-encryption-context");
    out.ssekms_key_id = header_value(h, "x-amz-server-side-encryption-aws-kms-key-id");
    out.server_side_encryption = header_value(h, "x-amz-server-side-encryption");
    out.version_id = header_value(h, "x-amz-version-id");
    return out;
}

lib::http::Task<lib::http::Response> get_file(lib::http::Request req) {
    auto key = lib::http::path_param(req, "key");
    if (!key) co_return std::move(key).response();
    if (key->ends_with('/')) co_return co_await listing_answer(std::move(*key));

    std::optional<std::string> range;
    if (auto r = req.headers.get_visible("range")) range = std::string(*r);
    auto store = client();
    if (!store) co_return not_found(store.error());
    auto name = bucket();
    if (!name) co_return not_found(name.error());
    auto in = lib::s3::GetObjectInput{.bucket = std::move(*name), .key = std::move(*key), .range = std::move(range)};
    auto got = co_await store->get_object(std::move(in));
    if (!got) co_return not_found(got.error());

    lib::http::Response res(got->content_range ? 206 : 200);
    auto add = [&](std::string_view field, const std::optional<std::string>& value) {
        if (value) res.headers.add(std::string(field), *value);
    };
    if (got->content_type != "application/octet-stream") add("content-type", got->content_type);
    if (got->content_encoding != "identity") add("content-encoding", got->content_encoding);
    if (got->content_length) res.headers.add("content-length", std::to_string(*got->content_length));
    add("content-range", got->content_range);
    add("etag", got->etag);
    add("last-modified", got->last_modified);
    add("accept-ranges", got->accept_ranges);
    for (const auto& f : res.headers) {
        if (!lib::http::sendable_field(f.name, f.value)) {
            got->body.abort();
            QVN_LOG_ERROR(kTarget, "Failed to create response: invalid value of header ", f.name);
            co_return lib::http::Response(500);
        }
    }

    if (got->body.done()) co_return res;
    if (got->body.arrived()) {
        // The whole (small) body came with the head: it goes out with it.
        auto whole = co_await got->body.read_all(static_cast<std::size_t>(-1));
        if (!whole) co_return not_found(whole.error());
        res.body = std::move(*whole);
        co_return res;
    }
    res.stream = lib::http_client::Body::into_stream_ahead(std::move(got->body));
    co_return res;
}

lib::http::Task<lib::http::Response> set_file(lib::http::Request req) {
    auto key = lib::http::path_param(req, "key");
    if (!key) co_return std::move(key).response();
    // The token first: without one the body is not read.
    auto claims = auth::claims::from_headers(req.headers);
    if (!claims) co_return lib::http::Response(401);
    if (!may_write(claims->per)) {
        // The body is read to its end and dropped, never stored.
        auto refused = co_await drain(std::move(req.body_reader));
        if (refused) co_return std::move(*refused);
        co_return lib::http::Response(403);
    }

    // The body is read whole before the store hears of the upload: a body
    // that breaks off (the client goes away, stalls or breaks the framing)
    // is answered by the reader and nothing reaches the store, so the object
    // stored under the key stays as it was (a store that writes a request
    // into the object as it arrives would otherwise keep the cut-short part).
    // Only a body declared larger than the whole-body limit is passed on as
    // it arrives, so that such uploads stay possible.
    std::shared_ptr<lib::http::BodyReader> reader = std::move(req.body_reader);
    const auto declared = reader ? reader->declared_length() : std::nullopt;
    const bool streamed = declared && *declared > lib::http::kMaxDecodedBody;
    std::string whole;
    if (!reader) {
        whole = std::move(req.body);
    } else if (!streamed) {
        auto read = co_await reader->read_all(lib::http::kMaxDecodedBody);
        if (!read) co_return std::move(read).response();
        whole = std::move(*read);
    }

    // Stored as the request names it; a value that is not visible ASCII
    // is stored as "identity".
    std::optional<std::string> encoding;
    if (req.headers.contains("content-encoding")) {
        auto v = req.headers.get_visible("content-encoding");
        encoding = v ? std::string(*v) : "identity";
    }

    auto store = client();
    if (!store) co_return failed("Failed to set file: ", store.error());
    auto content_type = guess_content_type(*key);
    auto name = bucket();
    if (!name) co_return failed("Failed to set file: ", name.error());

    auto in = lib::s3::PutObjectInput{.bucket = std::move(*name),
                                      .key = std::move(*key),
                                      .content_type = std::move(content_type),
                                      .content_encoding = std::move(encoding)};
    auto refused = std::make_shared<std::optional<lib::http::Response>>();
    if (streamed) {
        in.stream = std::make_shared<RequestBodyStream>(reader, refused);
        in.stream_length = *declared;
    } else {
        in.body = std::move(whole);
    }
    auto stored = co_await store->put_object(std::move(in));
    if (!stored) {
        if (*refused) co_return std::move(**refused);
        co_return failed("Failed to set file: ", stored.error());
    }
    co_return to_response::to_response(req.headers, put_output(stored->headers));
}

}  // namespace quelvaron::http::s3
