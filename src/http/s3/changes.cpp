// POST /files (copies), DELETE /files (listed keys), DELETE /files/*key
// (everything under a prefix).
#include <set>
#include <utility>

#include "lib/http_router/extract.hpp"
#include "lib/log/log.hpp"
#include "src/http/from_request.hpp"
#include "src/http/s3.hpp"
#include "src/http/s3/internal.hpp"
#include "src/http/to_response.hpp"

namespace quelvaron::http::s3 {

namespace {

// Both sources meet here: the `CopyObjectOutput` answer supplies the copy result, while its
// headers go through `put_output` for the fields an upload's answer has too. Strings are moved out
// of the local `h`, so `in` stays intact.
CopyObjectOutput copy_output(const lib::s3::CopyObjectOutput& in) {
    // The same answer headers as an upload's, and two of its own.
    PutObjectOutput h = put_output(in.headers);
    CopyObjectOutput out;
    out.bucket_key_enabled = h.bucket_key_enabled;
    // The etag comes from the copy result; the one `put_output` read from the headers is not
    // carried over. An answer without a result leaves this field unset.
    if (in.result) out.copy_object_result = CopyObjectResult{in.result->etag, in.result->last_modified};
    out.copy_source_version_id = header_value(in.headers, "x-amz-copy-source-version-id");
    out.expiration = std::move(h.expiration);
    out.request_charged = std::move(h.request_charged);
    out.sse_customer_algorithm = std::move(h.sse_customer_algorithm);
    out.sse_customer_key_md5 = std::move(h.sse_customer_key_md5);
    out.ssekms_encryption_context = std::move(h.ssekms_encryption_context);
    out.ssekms_key_id = std::move(h.ssekms_key_id);
    out.server_side_encryption = std::move(h.server_side_encryption);
    out.version_id = std::move(h.version_id);
    return out;
}

// A list with no entries leaves its field unset instead of set to an empty list. Keys the store
// refused do not make the call fail: with two keys deleted and one refused, `deleted` holds two
// entries, `errors` holds one, and `delete_files` still takes its success path.
DeleteObjectsOutput delete_output(lib::s3::DeleteObjectsOutput in) {
    DeleteObjectsOutput out;
    if (!in.deleted.empty()) {
        out.deleted.emplace();
        for (auto& d : in.deleted)
            out.deleted->push_back(DeletedObject{d.delete_marker, std::move(d.delete_marker_version_id),
                                                 std::move(d.key), std::move(d.version_id)});
    }
    if (!in.errors.empty()) {
        out.errors.emplace();
        for (auto& e : in.errors)
            out.errors->push_back(
                DeleteError{std::move(e.code), std::move(e.key), std::move(e.message), std::move(e.version_id)});
    }
    out.request_charged = header_value(in.headers, "x-amz-request-charged");
    return out;
}

// The checks of a write route that decodes its body, in their order: the
// token (401, the body not read), the body (its read or decode answer), the
// permission (403).
template <class T>
lib::http::Task<lib::http::Outcome<T>> admit(lib::http::Request& req) {
    // The refusal is worked out once from the headers, but only a 401 is acted on before the body
    // is read. A 403 waits in `refusal` until decoding has succeeded, so a caller with a valid
    // token, no permission and an undecodable body gets the decode answer, not the 403.
    const int refusal = write_refusal(req.headers);
    if (refusal == 401) co_return lib::http::Response(401);
    auto body = co_await from_request::read_body(req);
    if (!body) co_return std::move(body).response();
    auto decoded = from_request::from_request<T>(req.headers, *body);
    if (!decoded) co_return std::move(decoded).response();
    if (refusal != 0) co_return lib::http::Response(refusal);
    co_return std::move(*decoded);
}

// Source and destination lie in the same configured bucket. The keys are taken by value, so they
// live in this coroutine's frame while the store call is pending.
lib::http::Task<lib::Result<CopyObjectOutput>> duplicate_file(std::string from, std::string to) {
    auto store = client();
    if (!store) co_return std::move(store).failure();
    auto name = bucket();
    if (!name) co_return std::move(name).failure();
    // `*name` is copied into both bucket fields; moving it into the first would leave a moved-from
    // string for `source_bucket`.
    auto in = lib::s3::CopyObjectInput{.bucket = *name, .key = std::move(to), .source_bucket = *name,
                                       .source_key = std::move(from)};
    auto copied = co_await store->copy_object(std::move(in));
    if (!copied) co_return std::move(copied).failure();
    co_return copy_output(*copied);
}

// All keys go out in one request. Unlike in `delete_prefix`, `quiet` is not set here, because
// `delete_output` reports the deleted keys from the store's own answer.
lib::http::Task<lib::Result<DeleteObjectsOutput>> delete_keys(std::vector<std::string> keys) {
    auto store = client();
    if (!store) co_return std::move(store).failure();
    auto name = bucket();
    if (!name) co_return std::move(name).failure();
    auto in = lib::s3::DeleteObjectsInput{.bucket = std::move(*name)};
    in.objects.reserve(keys.size());
    for (auto& k : keys) in.objects.push_back(lib::s3::ObjectIdentifier{std::move(k)});
    auto deleted = co_await store->delete_objects(std::move(in));
    if (!deleted) co_return std::move(deleted).failure();
    co_return delete_output(std::move(*deleted));
}

}  // namespace

// Answers line up with the request: entry i belongs to pair i. The order matters when pairs build
// on each other: with a to b and then b to c, the second copy reads the b that the first one
// wrote. A failure gives only the 500, without the answers already collected.
lib::http::Task<lib::http::Response> duplicate_files(lib::http::Request req) {
    auto list = co_await admit<std::vector<DuplicateFile>>(req);
    if (!list) co_return std::move(list).response();
    std::vector<CopyObjectOutput> answers;
    answers.reserve(list->size());
    // One after another, in list order; the first failure ends the request
    // and the copies made before it stay.
    for (auto& d : *list) {
        auto copied = co_await duplicate_file(std::move(d.from), std::move(d.to));
        if (!copied) co_return failed("Failed to duplicate file: ", copied.error());
        answers.push_back(std::move(*copied));
    }
    co_return to_response::to_response(req.headers, answers);
}

lib::http::Task<lib::http::Response> delete_files(lib::http::Request req) {
    auto keys = co_await admit<std::vector<std::string>>(req);
    if (!keys) co_return std::move(keys).response();
    auto deleted = co_await delete_keys(std::move(*keys));
    if (!deleted) co_return failed("Failed to delete file: ", deleted.error());
    co_return to_response::to_response(req.headers, *deleted);
}

// Each round lists one page, deletes its keys and moves on by token, so a prefix with 2500 keys at
// 1000 a page takes three rounds. A failure in a later round returns just the error, although the
// objects of earlier rounds are already gone.
lib::http::Task<lib::Result<std::vector<std::string>>> delete_prefix(std::string prefix) {
    auto store = client();
    if (!store) co_return std::move(store).failure();
    std::vector<std::string> gone;
    std::optional<std::string> token;
    for (;;) {
        auto name = bucket();
        if (!name) co_return std::move(name).failure();
        // `prefix` and `token` are copied because the loop needs `prefix` again next round and
        // overwrites `token` only after this page is done. In the first round `token` is unset,
        // which starts the listing at its beginning.
        auto list_in =
            lib::s3::ListObjectsV2Input{.bucket = std::move(*name), .prefix = prefix, .continuation_token = token};
        auto page = co_await store->list_objects_v2(std::move(list_in));
        if (!page) co_return std::move(page).failure();

        auto del_in = lib::s3::DeleteObjectsInput{.quiet = true};
        // Entries without a key cannot be deleted and are skipped. Moving the keys out of `page`
        // leaves its truncation flag and token usable below.
        for (auto& object : page->contents)
            if (object.key) del_in.objects.push_back(lib::s3::ObjectIdentifier{std::move(*object.key)});
        // A page that yields no keys sends no delete request, but the loop still follows its
        // token.
        if (!del_in.objects.empty()) {
            auto again = bucket();
            if (!again) co_return std::move(again).failure();
            del_in.bucket = std::move(*again);
            // The keys are copied before `del_in` is moved into the request, since a quiet answer
            // does not name the successes. They are found by subtraction: for a, b and c with an
            // error for b, `kept` is {b} and `gone` gains a and c.
            std::vector<std::string> keys;
            keys.reserve(del_in.objects.size());
            for (const auto& o : del_in.objects) keys.push_back(o.key);
            auto deleted = co_await store->delete_objects(std::move(del_in));
            if (!deleted) co_return std::move(deleted).failure();
            // A quiet answer lists only the keys the store could not delete:
            // they stay stored and are not reported as deleted.
            std::set<std::string> kept;
            for (const auto& e : deleted->errors) {
                const std::string key = e.key.value_or("");
                QVN_LOG_ERROR(kTarget, "Failed to delete `", key, "`: ", e.code.value_or(""), " ",
                              e.message.value_or(""));
                kept.insert(key);
            }
            for (auto& k : keys)
                if (!kept.contains(k)) gone.push_back(std::move(k));
        }
        // A missing flag counts as the last page.
        if (!page->is_truncated.value_or(false)) break;
        // Without a token the next listing would start over from the first page.
        if (!page->next_continuation_token) co_return lib::fail("listing page marked truncated without a continuation token");
        token = std::move(page->next_continuation_token);
    }
    co_return gone;
}

// There is no body to decode, so 401 and 403 are both answered at once, after the path parameter
// has been read. A prefix that matches nothing is a success with an empty list.
lib::http::Task<lib::http::Response> delete_dir(lib::http::Request req) {
    auto key = lib::http::path_param(req, "key");
    if (!key) co_return std::move(key).response();
    if (const int refusal = write_refusal(req.headers)) co_return lib::http::Response(refusal);
    auto gone = co_await delete_prefix(std::move(*key));
    if (!gone) co_return failed("Failed to delete dir: ", gone.error());
    co_return to_response::to_response(req.headers, *gone);
}

}  // namespace quelvaron::http::s3
