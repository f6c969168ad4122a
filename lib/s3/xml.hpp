#pragma once
// The store's XML documents: the answers this client reads (listings,
// multi-object delete results, copy results, error documents) and the one it
// writes (the multi-object delete request). The readers take outside input:
// any bytes give a record or an error, never a crash. Light header (pugixml
// stays in xml.cpp).
#include "lib/error/error.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lib::s3 {

// An error document (<Error>): what a refused request says.
struct StoreError {
    int status = 0;  // the HTTP status it came with
    std::string code;
    std::string message;
};

// "<Code>: <Message> (HTTP <status>)", or for an answer without an error
// document "HTTP <status> <reason>".
std::string describe(const StoreError& e, std::string_view reason = {});

// One object of a listing; every field may be absent from the store's answer.
struct ListedObject {
    std::optional<std::string> key;
    std::optional<std::string> last_modified;  // the store's text, unchanged
    std::optional<std::string> etag;           // as sent, quotes included
    std::optional<std::int64_t> size;
    std::optional<std::string> storage_class;
};

struct ListObjectsV2Output {
    std::vector<ListedObject> contents;        // <Contents>, in the store's order
    std::vector<std::string> common_prefixes;  // <CommonPrefixes><Prefix>
    std::optional<bool> is_truncated;
    std::optional<std::string> next_continuation_token;
    std::optional<std::string> continuation_token;
    std::optional<std::string> prefix;
    std::optional<std::string> delimiter;
    std::optional<std::int64_t> key_count;
    std::optional<std::int64_t> max_keys;
};

struct DeletedObject {
    std::optional<bool> delete_marker;
    std::optional<std::string> delete_marker_version_id;
    std::optional<std::string> key;
    std::optional<std::string> version_id;
};

struct DeleteError {
    std::optional<std::string> code;
    std::optional<std::string> key;
    std::optional<std::string> message;
    std::optional<std::string> version_id;
};

struct CopyObjectResult {
    std::optional<std::string> etag;
    std::optional<std::string> last_modified;
};

// One object to delete: a key, and a version when one is meant.
struct ObjectIdentifier {
    std::string key{};
    std::optional<std::string> version_id{};
};

// The readers. A document whose root is <Error> gives an error with its code
// and message (`status` is the HTTP status to report with it); a document
// that is not well-formed XML or has another root than the one expected gives
// an error naming what was wrong. Text is taken as XML says (entities and
// character references decoded, white space kept).
lib::Result<ListObjectsV2Output> read_list_objects_v2(std::string_view xml, int status);
struct DeleteResult {
    std::vector<DeletedObject> deleted;  // <Deleted>, in the store's order
    std::vector<DeleteError> errors;     // <Error>, in the store's order
};
lib::Result<DeleteResult> read_delete_result(std::string_view xml, int status);
// An empty body reads as no result (nullopt); a <CopyObjectResult> element
// is a result, also when it holds neither field.
lib::Result<std::optional<CopyObjectResult>> read_copy_result(std::string_view xml, int status);
// The error document of a refused request; nullopt when the body is not one.
std::optional<StoreError> read_error(std::string_view xml, int status);

// The body of a multi-object delete request: <Delete> with one <Object> per
// identifier in order (<Key>, <VersionId> when set) and <Quiet>true</Quiet>
// when `quiet`. Keys are escaped for XML ("&", "<", ">", '"' and "'" as
// entities; tab, line feed and carriage return as character references so
// that they survive line-end normalisation). A key holding another control
// character, which XML 1.0 cannot carry, is an error naming its position.
lib::Result<std::string> write_delete(const std::vector<ObjectIdentifier>& objects, bool quiet);

}  // namespace lib::s3
