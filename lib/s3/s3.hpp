#pragma once
// A client for S3-compatible object stores: path-style requests to one
// endpoint, signed with AWS Signature Version 4 (static credentials, a
// caller-given region), sent with the HTTP client of lib/http_client on the
// caller's event loop. Light header.
//
//   lib::s3::Client s3({.endpoint = "http://127.0.0.1:9000", .region = "default",
//                       .credentials = {"key", "secret"}});
//   auto in = lib::s3::ListObjectsV2Input{.bucket = "media", .prefix = "photos/"};
//   auto page = co_await s3.list_objects_v2(std::move(in));
//
// Payloads: a body given whole is signed with its SHA-256; a streamed upload
// is sent as UNSIGNED-PAYLOAD (it cannot be hashed before it is sent).
// Object keys are percent-encoded in the request path as SigV4 wants (every
// byte other than A-Z a-z 0-9 - . _ ~ and "/"), so a key reaches the store
// byte for byte. Errors: the HTTP client's text for a failed exchange; for a
// refused request the store's code and message, "<Code>: <Message> (HTTP
// <status>)" (or "HTTP <status> <reason>" when the answer carries no error
// document, as for HEAD). The secret key appears in no text.
//
// g++ 12: an input built with braces inside the co_await expression is
// destroyed twice. Bind it to a local first:
//   auto in = lib::s3::GetObjectInput{.bucket = b, .key = k};
//   auto r = co_await s3.get_object(std::move(in));
#include "lib/error/error.hpp"
#include "lib/http/message.hpp"
#include "lib/http_client/client.hpp"
#include "lib/s3/sigv4.hpp"
#include "lib/s3/xml.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace lib::s3 {

using lib::runtime::Task;

// The HTTP settings the client uses unless told otherwise: connect within
// 30 s, at most 60 s without progress while a request is written or an answer
// read, idle connections kept 60 s.
lib::http_client::Options default_http_options();

struct Config {
    // "http://host:port" or "https://host:port"; a path, query or user-info
    // is not used.
    std::string endpoint{};
    std::string region = "default";
    Credentials credentials{};
    lib::http_client::Options http = default_http_options();
};

struct GetObjectInput {
    std::string bucket{};
    std::string key{};
    std::optional<std::string> range{};  // the "range" header, passed on as it is
};

struct GetObjectOutput {
    int status = 200;  // 200, or 206 for a partial answer
    lib::http::Headers headers;  // every header of the store's answer, in order
    // Read from `headers`:
    std::optional<std::string> content_type;
    std::optional<std::string> content_encoding;
    std::optional<std::int64_t> content_length;
    std::optional<std::string> content_range;
    std::optional<std::string> etag;
    std::optional<std::string> last_modified;
    std::optional<std::string> accept_ranges;
    // The object's bytes, streamed from the store's connection.
    lib::http_client::Body body;
};

struct PutObjectInput {
    std::string bucket{};
    std::string key{};
    std::optional<std::string> content_type{};
    std::optional<std::string> content_encoding{};
    // The body: `body` whole, or `stream` giving exactly `stream_length` bytes.
    std::string body{};
    std::shared_ptr<lib::http::BodyStream> stream{};
    std::uint64_t stream_length = 0;
};

struct PutObjectOutput {
    lib::http::Headers headers;  // the store's answer headers, in order
    std::optional<std::string> etag;
    std::optional<std::string> version_id;
};

struct CopyObjectInput {
    std::string bucket{};  // where the copy goes
    std::string key{};
    std::string source_bucket{};
    std::string source_key{};
};

struct CopyObjectOutput {
    lib::http::Headers headers;
    std::optional<CopyObjectResult> result;  // the <CopyObjectResult> of the answer, when it has one
};

struct DeleteObjectsInput {
    std::string bucket{};
    std::vector<ObjectIdentifier> objects{};  // sent as given: not checked, not split
    bool quiet = false;
};

struct DeleteObjectsOutput {
    lib::http::Headers headers;
    std::vector<DeletedObject> deleted;
    std::vector<DeleteError> errors;  // keys the store did not delete, with its code and message
};

struct ListObjectsV2Input {
    std::string bucket{};
    std::optional<std::string> prefix{};  // sent when set, also when empty
    std::optional<std::string> delimiter{};
    std::optional<std::string> continuation_token{};
    std::optional<std::string> start_after{};
    std::optional<int> max_keys{};
};

class Client {
public:
    // Opens nothing and cannot fail: an unusable endpoint fails each operation.
    explicit Client(Config config);

    // HEAD /bucket: succeeds when the bucket exists and may be used.
    Task<lib::Result<void>> head_bucket(std::string bucket);
    // PUT /bucket, without a location constraint.
    Task<lib::Result<void>> create_bucket(std::string bucket);
    // The answer's head with the body still to read. A refused range, a
    // missing key and every other refusal are errors.
    Task<lib::Result<GetObjectOutput>> get_object(GetObjectInput in);
    Task<lib::Result<PutObjectOutput>> put_object(PutObjectInput in);
    // The copy source is "<source bucket>/<source key>" encoded as in paths.
    // A 200 answer holding an <Error> document is an error.
    Task<lib::Result<CopyObjectOutput>> copy_object(CopyObjectInput in);
    // One request with a Content-MD5 over the XML body. Keys the store could
    // not delete are in `errors`, not an error of the call.
    Task<lib::Result<DeleteObjectsOutput>> delete_objects(DeleteObjectsInput in);
    // One page (list-type 2).
    Task<lib::Result<ListObjectsV2Output>> list_objects_v2(ListObjectsV2Input in);

    struct State;

private:
    std::shared_ptr<const State> state_;
};

}  // namespace lib::s3
