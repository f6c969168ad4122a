#pragma once
// File storage: the /files routes in front of one bucket of an S3-compatible
// object store. Log target `quelvaron::http::s3`.
//
//   GET    /files, /files/      the listing page of the bucket's top level
//   GET    /files/*key          the object (ranges passed to the store), or
//                               for a key ending in "/" the listing page below it
//   PUT    /files/*key          store the body as the object
//   POST   /files               copy objects (a list of {from, to})
//   DELETE /files               delete the listed keys
//   DELETE /files/*key          delete every object whose key begins with key
//
// The GET routes need no token. The write routes need a valid token (401)
// whose permissions hold "files" or "root" exactly (403): DELETE /files/*key
// checks right after the token, PUT after the body has been read (a caller
// without the permission has its body drained, not stored), POST and DELETE
// /files after their body has been decoded.
//
// Store failures: the GET routes answer 404 (TRACE "Failed to get file: "),
// the write routes 500 (ERROR with the route's message); the store's text
// reaches only the log. Bodies stream: a download goes from the store to the
// client piece by piece; an upload of known length goes to the store as it
// arrives (without a length it is read whole, up to the body limit).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/error/error.hpp"
#include "lib/http/message.hpp"
#include "lib/http_router/router.hpp"
#include "lib/once_cell/once_cell.hpp"
#include "lib/record/record.hpp"
#include "lib/s3/s3.hpp"

namespace quelvaron::http::s3 {

// ------------------------------------------------------------------ set-up

// What Env.s3_uri says.
struct S3Settings {
    std::string endpoint;  // scheme "://" host ":" port
    std::string username;  // the user-info's name as serialised (escapes kept)
    std::string password;  // the same for the password; a secret
    std::string bucket;    // the first "bucket" query pair, form-decoded, else "quelvaron"
};

inline constexpr std::string_view kDefaultBucket = "quelvaron";
// The port of an endpoint whose URI names none (or the scheme's own).
inline constexpr std::uint16_t kDefaultPort = 1883;
inline constexpr std::string_view FILES_PERMISSION = "files";

// Reads the URI by the WHATWG URL rules: the parser's error, or "Invalid host"
// for a URL without a host.
lib::Result<S3Settings> parse_s3_uri(std::string_view uri);

// The object-store client: SigV4 for service "s3" in region "default", static
// credentials, path-style requests to `endpoint`. Opens nothing.
lib::s3::Client new_client(std::string endpoint, std::string username, std::string password);

// Set once by init; a second set keeps the first value.
extern lib::OnceCell<lib::s3::Client> S3_CLIENT;
extern lib::OnceCell<std::string> S3_BUCKET;

// Copies of the cells, or "S3 client not initialized" / "S3 bucket not initialized".
lib::Result<lib::s3::Client> client();
lib::Result<std::string> bucket();

// The set-up step: settings from Env.s3_uri (logged at DEBUG, the password
// masked), HeadBucket and, when that fails in any way, CreateBucket (whose
// failure is the step's error), the cells, then the seven routes.
lib::http::Task<lib::Result<lib::http::Router>> init(lib::http::Router router);
// The seven routes on `router`, in their order.
lib::http::Router register_routes(lib::http::Router router);

// Whether the caller may write: "files" or "root" among its permissions.
bool may_write(const std::vector<std::string>& permissions);

// --------------------------------------------------------------- listing page

struct FileEntry {
    std::string name;           // the key without the prefix
    std::int64_t size = 0;
    std::string last_modified;  // the store's text, "-" when it gave none
};

// One table row each; the link is "/files/" and the percent-encoded prefix
// and name, the visible texts HTML-escaped.
std::string folder_row(std::string_view prefix, std::string_view name);
std::string file_row(std::string_view prefix, const FileEntry& file);
// The page for one listing under `prefix`: folders (the first segment below
// the prefix, deduplicated, sorted by bytes), then files in the store's order.
// "No items found" when the listing holds no object.
lib::Result<std::string> listing_page(std::string_view prefix, const lib::s3::ListObjectsV2Output& listing);
// One ListObjectsV2 of the prefix, made into its page.
lib::http::Task<lib::Result<std::string>> render_listing(std::string prefix);

// ------------------------------------------------------------------ upload

// The content type for a key, from the extension of its last segment (empty
// and "." segments skipped; ".." gives none), by the media-type table of the
// web root; none when there is no known extension.
std::optional<std::string> guess_content_type(std::string_view key);

// The answer of PUT /files/*key: the store's PutObject answer headers.
struct PutObjectOutput {
    std::optional<bool> bucket_key_enabled;
    std::optional<std::string> e_tag;
    std::optional<std::string> expiration;
    std::optional<std::string> request_charged;
    std::optional<std::string> sse_customer_algorithm;
    std::optional<std::string> sse_customer_key_md5;
    std::optional<std::string> ssekms_encryption_context;
    std::optional<std::string> ssekms_key_id;
    std::optional<std::string> server_side_encryption;
    std::optional<std::string> version_id;
};
LIB_RECORD(PutObjectOutput, bucket_key_enabled, e_tag, expiration, request_charged, sse_customer_algorithm,
           sse_customer_key_md5, ssekms_encryption_context, ssekms_key_id, server_side_encryption, version_id);
PutObjectOutput put_output(const lib::http::Headers& headers);

// ------------------------------------------------------------------ copies

// One element of POST /files: {"from":..,"to":..} or ["from","to"].
struct DuplicateFile {
    std::string from;
    std::string to;
};
LIB_RECORD(DuplicateFile, from, to);

struct CopyObjectResult {
    std::optional<std::string> e_tag;
    std::optional<std::string> last_modified;
};
LIB_RECORD(CopyObjectResult, e_tag, last_modified);

struct CopyObjectOutput {
    std::optional<bool> bucket_key_enabled;
    std::optional<CopyObjectResult> copy_object_result;
    std::optional<std::string> copy_source_version_id;
    std::optional<std::string> expiration;
    std::optional<std::string> request_charged;
    std::optional<std::string> sse_customer_algorithm;
    std::optional<std::string> sse_customer_key_md5;
    std::optional<std::string> ssekms_encryption_context;
    std::optional<std::string> ssekms_key_id;
    std::optional<std::string> server_side_encryption;
    std::optional<std::string> version_id;
};
LIB_RECORD(CopyObjectOutput, bucket_key_enabled, copy_object_result, copy_source_version_id, expiration,
           request_charged, sse_customer_algorithm, sse_customer_key_md5, ssekms_encryption_context, ssekms_key_id,
           server_side_encryption, version_id);

// ------------------------------------------------------------------ deletes

struct DeletedObject {
    std::optional<bool> delete_marker;
    std::optional<std::string> delete_marker_version_id;
    std::optional<std::string> key;
    std::optional<std::string> version_id;
};
LIB_RECORD(DeletedObject, delete_marker, delete_marker_version_id, key, version_id);

struct DeleteError {
    std::optional<std::string> code;
    std::optional<std::string> key;
    std::optional<std::string> message;
    std::optional<std::string> version_id;
};
LIB_RECORD(DeleteError, code, key, message, version_id);

// The answer of DELETE /files: each list null when the store listed none.
struct DeleteObjectsOutput {
    std::optional<std::vector<DeletedObject>> deleted;
    std::optional<std::vector<DeleteError>> errors;
    std::optional<std::string> request_charged;
};
LIB_RECORD(DeleteObjectsOutput, deleted, errors, request_charged);

// Lists the objects under `prefix` page by page and deletes each page with
// one quiet DeleteObjects: the keys deleted, in listing order. Keys the store
// reports it could not delete are left out (and logged at ERROR). A page
// marked truncated without a continuation token is an error.
lib::http::Task<lib::Result<std::vector<std::string>>> delete_prefix(std::string prefix);

// ------------------------------------------------------------------ handlers

lib::http::Task<lib::http::Response> list_root(lib::http::Request req);
lib::http::Task<lib::http::Response> get_file(lib::http::Request req);
lib::http::Task<lib::http::Response> set_file(lib::http::Request req);
lib::http::Task<lib::http::Response> duplicate_files(lib::http::Request req);
lib::http::Task<lib::http::Response> delete_files(lib::http::Request req);
lib::http::Task<lib::http::Response> delete_dir(lib::http::Request req);

}  // namespace quelvaron::http::s3
