// File storage without a store: reading the store URI, the upload's content
// type, the listing page byte for byte, the copy list's reader, the wire forms
// of the answers and the write permission.
#include "src/http/s3.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/runtime/runtime.hpp"
#include "src/config/env.hpp"
#include "src/http/auth/claims.hpp"
#include "src/http/auth.hpp"
#include "tests/support/log_capture.hpp"


namespace {

using namespace quelvaron;
namespace s3 = quelvaron::http::s3;

TEST(S3Uri, Settings) {
    struct Case {
        std::string uri;
        std::string endpoint, username, password, bucket;
    };
    const Case cases[] = {
        {"http://store.local:9000/?bucket=media", "http://store.local:9000", "", "", "media"},
        {"http://store.local", "http://store.local:1883", "", "", "quelvaron"},
        {"http://store.local:80", "http://store.local:1883", "", "", "quelvaron"},
        {"https://store.local:443/x", "https://store.local:1883", "", "", "quelvaron"},
        {"HTTP://Store.LOCAL:9000", "http://store.local:9000", "", "", "quelvaron"},
        {"http://[::1]:9000", "http://[::1]:9000", "", "", "quelvaron"},
        {"http://ke%79:p%40ss@h:1/", "http://h:1", "ke%79", "p%40ss", "quelvaron"},
        {"http://key@h:1/", "http://h:1", "key", "", "quelvaron"},
        {"http://h:1/?bucket=a+b%21&bucket=second", "http://h:1", "", "", "a b!"},
        {"http://h:1/?x=1&bucket=", "http://h:1", "", "", ""},
        {"http://h:1/?buckets=x", "http://h:1", "", "", "quelvaron"},
    };
    for (const auto& c : cases) {
        auto s = s3::parse_s3_uri(c.uri);
        ASSERT_TRUE(s) << c.uri << ": " << s.error().message();
        EXPECT_EQ(s->endpoint, c.endpoint) << c.uri;
        EXPECT_EQ(s->username, c.username) << c.uri;
        EXPECT_EQ(s->password, c.password) << c.uri;
        EXPECT_EQ(s->bucket, c.bucket) << c.uri;
    }
    auto no_host = s3::parse_s3_uri("mailto:store");
    ASSERT_FALSE(no_host);
    EXPECT_EQ(no_host.error().message(), "Invalid host");
    EXPECT_FALSE(s3::parse_s3_uri("not a url"));
}

TEST(S3Upload, ContentTypeFromTheLastSegment) {
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"a.txt", "text/plain"},
        {"docs/Report.PDF", "application/pdf"},
        {"x/archive.tar.gz", "application/gzip"},
        {"notes.md", "text/markdown"},
        {"blob.bin", "application/octet-stream"},
        {"photo.png/", "image/png"},
        {"photo.png/./", "image/png"},
        {"page.HTM", "text/html"},
        {"readme", std::nullopt},
        {".bashrc", std::nullopt},
        {"name.", std::nullopt},
        {"a.b/readme", std::nullopt},
        {"a.txt/..", std::nullopt},
        {"x.unknownext", std::nullopt},
        {"///", std::nullopt},
    };
    for (const auto& [key, type] : cases) EXPECT_EQ(s3::guess_content_type(key), type) << key;
}

lib::s3::ListedObject object(std::string key, std::optional<std::int64_t> size = 1,
                             std::optional<std::string> modified = "2024-01-02T03:04:05.000Z") {
    lib::s3::ListedObject o;
    o.key = std::move(key);
    o.last_modified = std::move(modified);
    o.size = size;
    return o;
}

const std::string kHead =
    "\n<!doctype html>\n<html lang=\"en\" class=\"dark\">\n\t<head>\n\t\t<meta charset=\"utf-8\" />\n"
    "\t\t<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\" />\n        <style>\n"
    "            .list {\n                padding: 32px;\n            }\n            .list td {\n"
    "                padding: 0 12px;\n            }\n            .parent {\n"
    "                padding: 32px 0 0 44px;\n            }\n        </style>\n\t</head>\n"
    "\t<body data-sveltekit-preload-data=\"hover\">\n            ";
const std::string kTableOpen = "\n\t\t<table class=\"list\">\n            ";
const std::string kBetween = "\n            ";
const std::string kTail = "\n        </table>\n\t</body>\n</html>\n        ";
const std::string kParent = "<div class=\"parent\"><a href=\"../\">parent</a></div>";

TEST(S3Listing, TopLevelAndFolderPages) {
    lib::s3::ListObjectsV2Output listing;
    listing.contents = {object("a.txt", 5), object("b/1.txt"), object("b/2.txt"), object("b/c/3.txt"),
                        object("B/x", std::nullopt, std::nullopt)};
    auto top = s3::listing_page("", listing);
    ASSERT_TRUE(top);
    EXPECT_EQ(*top, kHead + kTableOpen +
                        "<tr><td><a href=\"/files/B/\">B/</a></td><td></td><td></td></tr>\n"
                        "<tr><td><a href=\"/files/b/\">b/</a></td><td></td><td></td></tr>" +
                        kBetween +
                        "<tr><td><a href=\"/files/a.txt\">a.txt</a></td><td>5</td><td>2024-01-02T03:04:05.000Z"
                        "</td></tr>" +
                        kTail);

    lib::s3::ListObjectsV2Output under_b;
    under_b.contents = {object("b/", 0), object("b/2.txt", std::nullopt, std::nullopt), object("b/1.txt"),
                        object("b/c/3.txt"), object("b/c/4.txt")};
    auto page = s3::listing_page("b/", under_b);
    ASSERT_TRUE(page);
    EXPECT_EQ(*page, kHead + kParent + kTableOpen +
                         "<tr><td><a href=\"/files/b/c/\">c/</a></td><td></td><td></td></tr>" + kBetween +
                         "<tr><td><a href=\"/files/b/\"></a></td><td>0</td><td>2024-01-02T03:04:05.000Z</td></tr>\n"
                         "<tr><td><a href=\"/files/b/2.txt\">2.txt</a></td><td>0</td><td>-</td></tr>\n"
                         "<tr><td><a href=\"/files/b/1.txt\">1.txt</a></td><td>1</td><td>2024-01-02T03:04:05.000Z"
                         "</td></tr>" +
                         kTail);

    lib::s3::ListObjectsV2Output keyless;
    keyless.contents = {lib::s3::ListedObject{}};
    auto empty_table = s3::listing_page("", keyless);
    ASSERT_TRUE(empty_table);
    EXPECT_EQ(*empty_table, kHead + kTableOpen + kBetween + kTail);

    auto none = s3::listing_page("x/", lib::s3::ListObjectsV2Output{});
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "No items found");
}

TEST(S3Listing, NamesEscapedLinksEncoded) {
    EXPECT_EQ(s3::file_row("d ir/", s3::FileEntry{"<a&b> \"q\" 'x' #?%+é", 3, "<now>"}),
              "<tr><td><a href=\"/files/d%20ir/%3Ca%26b%3E%20%22q%22%20%27x%27%20%23%3F%25%2B%C3%A9\">"
              "&lt;a&amp;b&gt; &quot;q&quot; &#39;x&#39; #?%+é</a></td><td>3</td><td>&lt;now&gt;</td></tr>");
    EXPECT_EQ(s3::folder_row("", "a-b_c.d~/"),
              "<tr><td><a href=\"/files/a-b_c.d~/\">a-b_c.d~/</a></td><td></td><td></td></tr>");
}

TEST(S3Copy, DuplicateFileForms) {
    using List = std::vector<s3::DuplicateFile>;
    auto list = lib::record::from_json<List>(R"([{"to":"b","from":"a","x":1},["c","d"]])");
    ASSERT_TRUE(list) << list.error().message();
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[0].from, "a");
    EXPECT_EQ((*list)[0].to, "b");
    EXPECT_EQ((*list)[1].from, "c");
    EXPECT_EQ((*list)[1].to, "d");

    const std::pair<std::string, std::string> refused[] = {
        {R"([{"from":"a"}])", "missing field `to`"},
        {R"([{"from":"a","to":"b","from":"c"}])", "duplicate field `from`"},
        {R"([["a"]])", "invalid length 1, expected struct DuplicateFile with 2 elements"},
        {R"([1])", "expected struct DuplicateFile"},
        {R"([{"from":1,"to":"b"}])", "invalid type"},
        {R"({"from":"a","to":"b"})", "invalid type"},
    };
    for (const auto& [body, text] : refused) {
        auto r = lib::record::from_json<List>(body);
        ASSERT_FALSE(r) << body;
        EXPECT_NE(r.error().message().find(text), std::string::npos) << body << ": " << r.error().message();
    }
    EXPECT_FALSE(lib::record::from_json<List>(R"([["a","b","c"]])"));

    // MessagePack: a map keyed by index, and by name.
    const std::string by_index("\x91\x82\x00\xa1" "a" "\x01\xa1" "b", 8);
    auto m = lib::record::from_msgpack<List>(by_index);
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ((*m)[0].from, "a");
    EXPECT_EQ((*m)[0].to, "b");
}

TEST(S3Answers, WireForms) {
    lib::http::Headers h;
    h.add("etag", "\"abc\"");
    h.add("x-amz-server-side-encryption-bucket-key-enabled", "true");
    auto put = s3::put_output(h);
    EXPECT_EQ(*lib::record::to_json(put),
              R"({"bucket_key_enabled":true,"e_tag":"\"abc\"","expiration":null,"request_charged":null,)"
              R"("sse_customer_algorithm":null,"sse_customer_key_md5":null,"ssekms_encryption_context":null,)"
              R"("ssekms_key_id":null,"server_side_encryption":null,"version_id":null})");
    put.bucket_key_enabled.reset();
    EXPECT_EQ(*lib::record::to_msgpack(put), std::string("\x9a\xc0\xa5\"abc\"") + std::string(8, '\xc0'));

    s3::DeleteObjectsOutput only_deleted;
    only_deleted.deleted = std::vector<s3::DeletedObject>{{std::nullopt, std::nullopt, "k", std::nullopt}};
    EXPECT_EQ(*lib::record::to_json(only_deleted),
              R"({"deleted":[{"delete_marker":null,"delete_marker_version_id":null,"key":"k","version_id":null}],)"
              R"("errors":null,"request_charged":null})");
    EXPECT_EQ(*lib::record::to_msgpack(only_deleted), std::string("\x93\x91\x94\xc0\xc0\xa1k\xc0\xc0\xc0", 10));

    s3::CopyObjectOutput copy;
    copy.copy_object_result = s3::CopyObjectResult{"\"e\"", std::nullopt};
    EXPECT_EQ(*lib::record::to_json(std::vector<s3::CopyObjectOutput>{copy}),
              R"([{"bucket_key_enabled":null,"copy_object_result":{"e_tag":"\"e\"","last_modified":null},)"
              R"("copy_source_version_id":null,"expiration":null,"request_charged":null,)"
              R"("sse_customer_algorithm":null,"sse_customer_key_md5":null,"ssekms_encryption_context":null,)"
              R"("ssekms_key_id":null,"server_side_encryption":null,"version_id":null}])");
}

TEST(S3Permission, FilesOrRootExactly) {
    const std::pair<std::vector<std::string>, bool> cases[] = {
        {{"files"}, true}, {{"root"}, true},   {{"x", "root"}, true}, {{"Files"}, false},
        {{"ROOT"}, false}, {{"files "}, false}, {{}, false},
    };
    for (const auto& [per, allowed] : cases) EXPECT_EQ(s3::may_write(per), allowed);
}

// Handlers run without the set-up (the cells unset): GET routes answer 404
// after a TRACE line, write routes 500 after an ERROR line, each with the
// cell's text; a copy list with nothing in it needs no store at all.
TEST(S3Handlers, CellsUnset) {
    quelvaron::config::Env env;
    env.auth_secret = "unit-secret";
    env.auth_default_password = "unit-admin";
    ASSERT_TRUE(quelvaron::config::ENV.set(env).ok());
    http::auth::init_keys();
    http::auth::claims::Claims claims;
    claims.sub = "writer";
    claims.exp = 4102444800000;  // 2100
    claims.per = {"files"};
    auto token = http::auth::claims::issue_token(claims);
    ASSERT_TRUE(token) << token.error().message();

    using Handler = lib::http::Task<lib::http::Response> (*)(lib::http::Request);
    struct Case {
        Handler handler;
        std::string method, key, body;
        int status;
        std::string line;  // "LEVEL message", or empty: none
    };
    const std::string unset = "S3 client not initialized";
    const Case cases[] = {
        {s3::list_root, "GET", "", "", 404, "TRACE Failed to get file: " + unset},
        {s3::get_file, "GET", "a.txt", "", 404, "TRACE Failed to get file: " + unset},
        {s3::get_file, "GET", "dir/", "", 404, "TRACE Failed to get file: " + unset},
        {s3::set_file, "PUT", "a.txt", "bytes", 500, "ERROR Failed to set file: " + unset},
        {s3::duplicate_files, "POST", "", R"([["a","b"]])", 500, "ERROR Failed to duplicate file: " + unset},
        {s3::delete_files, "DELETE", "", R"(["a"])", 500, "ERROR Failed to delete file: " + unset},
        {s3::delete_dir, "DELETE", "dir/", "", 500, "ERROR Failed to delete dir: " + unset},
        {s3::duplicate_files, "POST", "", "[]", 200, ""},
    };
    for (const auto& c : cases) {
        qvn_test::LogCapture log("quelvaron::http::s3=trace");
        lib::http::Request req;
        req.method = c.method;
        req.target = "/files" + (c.key.empty() ? std::string() : "/" + c.key);
        if (!c.key.empty()) req.params.emplace_back("key", c.key);
        req.headers.add("authorization", "Bearer " + *token);
        req.headers.add("content-type", "application/json");
        req.body = c.body;
        auto res = lib::runtime::block_on(c.handler(std::move(req)));
        const std::string what = c.method + " " + c.key + " " + c.body;
        EXPECT_EQ(res.status, c.status) << what;
        if (c.status == 200) {
            EXPECT_EQ(res.body, "[]") << what;
        } else {
            EXPECT_TRUE(res.body.empty()) << what;
            EXPECT_FALSE(res.stream) << what;
        }
        auto lines = log.lines();
        if (c.line.empty()) {
            EXPECT_TRUE(lines.empty()) << what << ": " << (lines.empty() ? "" : lines[0]);
            continue;
        }
        ASSERT_EQ(lines.size(), 1u) << what;
        const std::string level = c.line.substr(0, 5);
        EXPECT_NE(lines[0].find(" " + level + " quelvaron::http::s3: " + c.line.substr(6)), std::string::npos)
            << what << ": " << lines[0];
        EXPECT_TRUE(lines[0].ends_with(c.line.substr(6))) << lines[0];
    }
}

}  // namespace
