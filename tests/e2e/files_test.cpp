// /files through the built binary against the S3 test server: the set-up
// (existing and new bucket, a refused create), downloads with ranges, the
// listing pages, uploads, copy lists, delete lists and delete by prefix, with
// keys that need encoding on every way to the store and back.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/compress/compress.hpp"
#include "lib/digest/digest.hpp"
#include "lib/json/read.hpp"
#include "lib/http/test_util.hpp"
#include "lib/jwt/jws.hpp"
#include "lib/text/form.hpp"
#include "tests/support/accounts.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/servers.hpp"
#include "tests/support/service.hpp"

namespace {

using namespace std::chrono_literals;
using qvn_test::HttpOptions;
using qvn_test::HttpResponse;
using qvn_test::Service;
using qvn_test::requests::call;
using qvn_test::json;
using Fields = std::vector<std::pair<std::string, std::string>>;

std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A token for a permission list (a JSON array text), signed as the service signs.
std::string token_for(const std::string& per) {
    const std::string payload =
        R"({"sub":"tester","exp":)" + std::to_string(now_ms() + 3'600'000) + R"(,"pua":0,"per":)" + per + "}";
    return lib::jwt::hs256_sign(lib::digest::HmacSha256Key(qvn_test::kAuthSecret), R"({"typ":"JWT","alg":"HS256"})",
                                payload);
}
const std::string kFiles = token_for(R"(["files"])");

std::string enc(const std::string& key) { return lib::text::percent_encode(key, "/"); }

std::string bucket_of(const Service& svc) {
    const std::string& uri = svc.env().at("QVN_S3_URI");
    return uri.substr(uri.find("bucket=") + 7);
}

// Straight to the store, by its own signed requests.
qvn_test::S3Response store(const std::string& method, const std::string& bucket, const std::string& key,
                           std::string_view body = {}, const std::vector<std::string>& headers = {}) {
    return qvn_test::s3().request(method, "/" + bucket + "/" + enc(key), body, headers);
}
void put_direct(const std::string& bucket, const std::string& key, std::string_view body) {
    auto r = store("PUT", bucket, key, body);
    ASSERT_EQ(r.status, 200) << key << ": " << r.body;
}

// The lines of the service's standard output that hold `part`, in order.
std::vector<std::string> log_lines(Service& svc, std::string_view part) { return svc.log_lines(part); }

// Waits until a line of the service's standard output holds `part` (the log
// is written after the answer that goes with it).
bool wait_log(Service& svc, std::string_view part) {
    return svc.process().wait_for_output(
        qvn_test::Stream::Out, [&](std::string_view text) { return text.find(part) != std::string_view::npos; }, 20s);
}

// The messages of the service's log events of the file routes, in order.
std::vector<std::string> s3_events(Service& svc) {
    std::vector<std::string> out;
    for (const auto& line : log_lines(svc, "quelvaron::http::s3: ")) {
        out.push_back(line.substr(line.find("quelvaron::http::s3: ") + 21));
    }
    return out;
}

TEST(E2eFiles, SetUpCreatesOrFindsTheBucket) {
    const auto& s3 = qvn_test::s3();
    const std::string fresh = s3.unique_bucket("new");
    const std::string existing = s3.unique_bucket("old");
    s3.create_bucket(existing);
    put_direct(existing, "kept.txt", "kept");
    for (const auto& [bucket, created] : {std::pair{fresh, true}, std::pair{existing, false}}) {
        Service svc({.env = {{"QVN_S3_URI", s3.uri(bucket)}, {"QVN_LOG", "info,quelvaron::http::s3=debug"}}});
        ASSERT_TRUE(svc.ready()) << svc.process().out() << svc.process().err();
        std::vector<std::string> expected = {"Initializing S3...",
                                             "S3 endpoint: " + s3.endpoint,
                                             "S3 username: " + s3.access_key,
                                             "S3 password: ********",
                                             "S3 bucket: " + bucket};
        if (created) {
            expected.push_back("Bucket '" + bucket + "' does not exist, creating...");
            expected.push_back("Bucket '" + bucket + "' created successfully");
        } else {
            expected.push_back("Bucket '" + bucket + "' already exists");
        }
        expected.push_back("S3 initialized");
        EXPECT_EQ(s3_events(svc), expected);
        EXPECT_EQ(svc.process().out().find(s3.secret_key), std::string::npos);
        EXPECT_EQ(qvn_test::s3().request("HEAD", "/" + bucket).status, 200);
        // Served without a token: the new bucket has nothing to list, the
        // existing one keeps what it held.
        auto listed = svc.get("/files");
        EXPECT_EQ(listed.status, created ? 404 : 200) << bucket;
        EXPECT_EQ(listed.body.find(">kept.txt</a>") != std::string::npos, !created) << listed.body;
    }
}

TEST(E2eFiles, RefusedCreateEndsStartUp) {
    const auto& s3 = qvn_test::s3();
    const std::string uri = "http://" + s3.access_key + ":not-the-Secret-42@" + s3.host + ":" +
                            std::to_string(s3.port) + "/?bucket=" + s3.unique_bucket("refused");
    Service svc({.env = {{"QVN_S3_URI", uri}}, .wait_ready = false});
    auto status = svc.process().wait(60s);
    EXPECT_EQ(status.exit_code(), 1);
    const std::string err = svc.process().err();
    EXPECT_EQ(err.rfind("Error: ", 0), 0u) << err;
    EXPECT_NE(err.find("403"), std::string::npos) << err;
    EXPECT_EQ(err.find("not-the-Secret-42"), std::string::npos) << err;
    EXPECT_EQ(svc.process().out().find("not-the-Secret-42"), std::string::npos);
    EXPECT_EQ(svc.process().out().find("S3 initialized"), std::string::npos);
}

class E2eFilesRoutes : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        svc_ = std::make_unique<Service>(
            qvn_test::ServiceOptions{.env = {{"QVN_LOG", "info,quelvaron::http::s3=trace"}}});
        ASSERT_TRUE(svc_->ready()) << svc_->process().out() << svc_->process().err();
    }
    static void TearDownTestSuite() { svc_.reset(); }
    const Service& svc() { return *svc_; }
    std::string bucket() { return bucket_of(*svc_); }
    static std::unique_ptr<Service> svc_;
};
std::unique_ptr<Service> E2eFilesRoutes::svc_;

TEST_F(E2eFilesRoutes, UploadThenDownloadWithRanges) {
    const std::size_t errors_before = log_lines(*svc_, " ERROR ").size();
    std::string hundred;
    for (int i = 0; i < 100; ++i) hundred += static_cast<char>('a' + i % 26);
    auto put = call(svc(), "PUT", "/files/dl/obj.txt", kFiles, hundred, {{"content-type", "image/png"}});
    ASSERT_EQ(put.status, 200) << put.body;
    EXPECT_EQ(put.header("content-type"), "application/json");
    auto answer = json(put.body);
    ASSERT_TRUE(answer.is_object());
    ASSERT_TRUE(answer.as_object().find("e_tag")->is_string());
    const std::string etag = *answer.as_object().find("e_tag")->if_string();
    std::string escaped_etag = etag;
    for (std::size_t at = 0; (at = escaped_etag.find('"', at)) != std::string::npos; at += 2) escaped_etag.insert(at, "\\");
    EXPECT_EQ(put.body, R"({"bucket_key_enabled":null,"e_tag":")" + escaped_etag +
                            R"(","expiration":null,"request_charged":null,"sse_customer_algorithm":null,)"
                            R"("sse_customer_key_md5":null,"ssekms_encryption_context":null,"ssekms_key_id":null,)"
                            R"("server_side_encryption":null,"version_id":null})");
    // The type comes from the key, not from the request's header.
    EXPECT_EQ(store("HEAD", bucket(), "dl/obj.txt").headers["content-type"], "text/plain");

    // The range goes to the store untouched and its answer comes back as the
    // store gave it; an unsatisfiable range is 404.
    const std::optional<std::string> ranges[] = {std::nullopt, "bytes=0-9", "bytes=-5", "bytes=90-", "bytes=10-2000"};
    for (const auto& range : ranges) {
        Fields h;
        std::vector<std::string> direct_headers;
        if (range) {
            h.emplace_back("range", *range);
            direct_headers.push_back("Range: " + *range);
        }
        auto direct = store("GET", bucket(), "dl/obj.txt", {}, direct_headers);
        auto r = call(svc(), "GET", "/files/dl/obj.txt", "", std::nullopt, h);
        const std::string what = range.value_or("none");
        EXPECT_EQ(r.status, direct.status) << what;
        EXPECT_EQ(r.status, range ? 206 : 200) << what;
        EXPECT_EQ(r.body, direct.body) << what;
        auto content_range = direct.headers.find("content-range");
        EXPECT_EQ(r.header("content-range"),
                  content_range == direct.headers.end() ? std::nullopt : std::optional(content_range->second));
        EXPECT_EQ(r.header("content-length"), std::to_string(direct.body.size())) << what;
        EXPECT_EQ(r.header("content-type"), "text/plain");
        EXPECT_EQ(r.header("etag"), etag);
        EXPECT_EQ(r.header("last-modified"), direct.headers["last-modified"]);
        EXPECT_EQ(r.header("accept-ranges"), direct.headers["accept-ranges"]);
        EXPECT_EQ(r.header("content-encoding"), std::nullopt);
    }
    EXPECT_EQ(call(svc(), "GET", "/files/dl/obj.txt").body, hundred);
    EXPECT_EQ(call(svc(), "GET", "/files/dl/obj.txt", "", std::nullopt, {{"range", "bytes=0-9"}}).header("content-range"),
              "bytes 0-9/100");
    auto unsatisfiable = call(svc(), "GET", "/files/dl/obj.txt", "", std::nullopt, {{"range", "bytes=200-"}});
    EXPECT_EQ(store("GET", bucket(), "dl/obj.txt", {}, {"Range: bytes=200-"}).status, 416);
    EXPECT_EQ(unsatisfiable.status, 404);
    EXPECT_EQ(unsatisfiable.body, "");
    // A range that is not visible ASCII is not passed on.
    auto odd = call(svc(), "GET", "/files/dl/obj.txt", "", std::nullopt, {{"range", "bytes=\x80" "0-9"}});
    EXPECT_EQ(odd.status, 200);
    EXPECT_EQ(odd.body, hundred);
    auto head = call(svc(), "HEAD", "/files/dl/obj.txt");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("content-length"), "100");
    EXPECT_EQ(head.body, "");
    auto missing = call(svc(), "GET", "/files/dl/none.txt");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, "");
    EXPECT_TRUE(wait_log(*svc_, " TRACE quelvaron::http::s3: Failed to get file: NoSuchKey"));
    EXPECT_EQ(log_lines(*svc_, " ERROR ").size(), errors_before);

    // A larger object goes through as a stream, byte for byte.
    std::string big(3 << 20, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) >> 5);
    ASSERT_EQ(call(svc(), "PUT", "/files/dl/big.bin", kFiles, big).status, 200);
    auto got = call(svc(), "GET", "/files/dl/big.bin");
    EXPECT_EQ(got.status, 200);
    EXPECT_TRUE(got.body == big);
    EXPECT_EQ(got.header("content-type"), std::nullopt);  // application/octet-stream is not sent
}

TEST_F(E2eFilesRoutes, UploadRules) {
    const std::string raw = "compressed text, stored as sent";
    auto gz = lib::compress::compress(lib::compress::Coding::Gzip, raw);
    ASSERT_TRUE(gz);
    auto put = call(svc(), "PUT", "/files/up/data.json", kFiles, *gz, {{"content-encoding", "gzip"}});
    ASSERT_EQ(put.status, 200) << put.body;
    auto stored = store("GET", bucket(), "up/data.json");
    EXPECT_TRUE(stored.body == *gz);
    EXPECT_EQ(stored.headers["content-encoding"], "gzip");
    EXPECT_EQ(stored.headers["content-type"], "application/json");
    auto back = call(svc(), "GET", "/files/up/data.json", "", std::nullopt, {{"accept-encoding", "identity"}});
    EXPECT_EQ(back.header("content-encoding"), "gzip");
    EXPECT_TRUE(back.body == *gz);

    ASSERT_EQ(call(svc(), "PUT", "/files/up/odd", kFiles, "x", {{"content-encoding", "gzip\x80"}}).status, 200);
    EXPECT_EQ(store("HEAD", bucket(), "up/odd").headers["content-encoding"], "identity");
    ASSERT_EQ(call(svc(), "PUT", "/files/up/empty.txt", kFiles, "").status, 200);
    // Without a length the body is read whole, then stored.
    auto chunked = call(svc(), "PUT", "/files/up/chunked.txt", kFiles, std::string(100000, 'c'),
                        {{"transfer-encoding", "chunked"}});
    EXPECT_EQ(chunked.status, 200) << chunked.body;
    EXPECT_EQ(store("GET", bucket(), "up/chunked.txt").body, std::string(100000, 'c'));
    EXPECT_EQ(store("HEAD", bucket(), "up/empty.txt").headers["content-length"], "0");

    // A body that breaks off (here a stream whose length differs from the
    // declared one) never reaches the store: the object stored under the key
    // keeps its bytes.
    struct Broken {
        const char* what;
        std::string declared;  // content-length
        std::string sent;      // what arrives before the stream ends
    };
    const Broken broken[] = {{"shorter than declared", "100", "cut"}, {"longer than declared", "3", "overlong"}};
    for (const auto& b : broken) {
        const std::string key = "up/kept-" + b.declared + ".txt";
        ASSERT_EQ(call(svc(), "PUT", "/files/" + key, kFiles, "the stored bytes").status, 200);
        lib::http::testing::H2Probe h2(static_cast<std::uint16_t>(svc().http_port()));
        auto id = h2.request("PUT", "/files/" + key, b.sent, true,
                             {{"authorization", "Bearer " + kFiles}, {"content-length", b.declared}});
        // The server resets the malformed stream; the handler has returned by then.
        ASSERT_TRUE(h2.pump(30s, [&] { return h2.stream(id).closed; })) << b.what;
        EXPECT_NE(h2.stream(id).status, 200) << b.what;
        EXPECT_EQ(store("GET", bucket(), key).body, "the stored bytes") << b.what;
    }

    // Permission: 401 without a token, 403 (the body drained) without "files" or "root".
    const std::pair<std::string, long> gates[] = {
        {"", 401}, {token_for(R"(["Files","ROOT"])"), 403}, {token_for(R"(["root"])"), 200}};
    for (const auto& [token, status] : gates) {
        auto r = call(svc(), "PUT", "/files/up/gated.txt", token, std::string(200000, 'g'));
        EXPECT_EQ(r.status, status);
        EXPECT_EQ(store("HEAD", bucket(), "up/gated.txt").status, status == 200 ? 200 : 404);
    }
    auto mp = call(svc(), "PUT", "/files/up/m.txt", kFiles, "m", {{"accept", "application/x-msgpack"}});
    ASSERT_EQ(mp.status, 200);
    ASSERT_GE(mp.body.size(), 2u);
    EXPECT_EQ(mp.body.substr(0, 2), "\x9a\xc0");
    auto refused = call(svc(), "PUT", "/files/up/n.txt", kFiles, "n", {{"accept", "text/html"}});
    EXPECT_EQ(refused.status, 406);
    EXPECT_EQ(store("HEAD", bucket(), "up/n.txt").status, 200);  // stored before the answer was refused

    // A write the store refuses (a name longer than its file system takes):
    // 500 with an empty body, the store's error only in the log.
    const std::string too_long = "up/" + std::string(300, 'n');
    ASSERT_EQ(store("PUT", bucket(), too_long, "n").status, 500);
    auto failed = call(svc(), "PUT", "/files/" + too_long, kFiles, "n");
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(failed.body, "");
    EXPECT_TRUE(wait_log(*svc_, " ERROR quelvaron::http::s3: Failed to set file: "));
    EXPECT_EQ(log_lines(*svc_, "Failed to set file: ").size(), 1u);
}

TEST_F(E2eFilesRoutes, KeysRoundTrip) {
    const std::string keys[] = {"rt/with space.txt", "rt/plus+sign", "rt/100%real", "rt/a&b<c>\"'.txt",
                                "rt/\xc3\xa9t\xc3\xa9/\xe6\x97\xa5\xe6\x9c\xac.md", "rt/q?x#y"};
    for (const auto& key : keys) {
        auto put = call(svc(), "PUT", "/files/" + enc(key), kFiles, "body of " + key);
        ASSERT_EQ(put.status, 200) << key;
        EXPECT_EQ(store("GET", bucket(), key).body, "body of " + key) << key;
        EXPECT_EQ(call(svc(), "GET", "/files/" + enc(key)).body, "body of " + key) << key;
    }
    // Copies and deletes reach the same keys.
    auto copy = call(svc(), "POST", "/files", kFiles, R"([{"from":"rt/plus+sign","to":"rt/copy of 100%"}])");
    ASSERT_EQ(copy.status, 200) << copy.body;
    EXPECT_EQ(store("GET", bucket(), "rt/copy of 100%").body, "body of rt/plus+sign");
    auto del = call(svc(), "DELETE", "/files", kFiles, R"(["rt/a&b<c>\"'.txt","rt/100%real"])");
    ASSERT_EQ(del.status, 200) << del.body;
    EXPECT_EQ(del.body, R"({"deleted":[{"delete_marker":null,"delete_marker_version_id":null,"key":"rt/a&b<c>\"'.txt",)"
                        R"("version_id":null},{"delete_marker":null,"delete_marker_version_id":null,)"
                        R"("key":"rt/100%real","version_id":null}],"errors":null,"request_charged":null})");
    EXPECT_EQ(store("HEAD", bucket(), "rt/a&b<c>\"'.txt").status, 404);
    EXPECT_EQ(store("HEAD", bucket(), "rt/100%real").status, 404);
}

const std::string kHead =
    "\n<!doctype html>\n<html lang=\"en\" class=\"dark\">\n\t<head>\n\t\t<meta charset=\"utf-8\" />\n"
    "\t\t<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\" />\n        <style>\n"
    "            .list {\n                padding: 32px;\n            }\n            .list td {\n"
    "                padding: 0 12px;\n            }\n            .parent {\n"
    "                padding: 32px 0 0 44px;\n            }\n        </style>\n\t</head>\n"
    "\t<body data-sveltekit-preload-data=\"hover\">\n            ";
const std::string kTail = "\n        </table>\n\t</body>\n</html>\n        ";

// The listed last-modified text of a key, as the store gives it.
std::string modified(const std::string& bucket, const std::string& key) {
    auto r = qvn_test::s3().request("GET", "/" + bucket + "?list-type=2&prefix=" + lib::text::percent_encode(key));
    auto at = r.body.find("<LastModified>");
    return r.body.substr(at + 14, r.body.find("</LastModified>") - at - 14);
}

TEST(E2eFilesListing, PagesByteForByte) {
    Service svc;
    ASSERT_TRUE(svc.ready()) << svc.process().err();
    const std::string b = bucket_of(svc);
    EXPECT_EQ(svc.get("/files").status, 404);  // nothing in the bucket
    EXPECT_EQ(svc.get("/files").body, "");
    for (const auto& [key, body] : std::vector<std::pair<std::string, std::string>>{
             {"a.txt", "hello"}, {"b/1.txt", "1"}, {"b/", ""}, {"b/c/3.txt", "333"}, {"Z/x", "x"},
             {"b/<&\"'>.txt", "esc"}, {"b.txt", "bb"}}) {
        put_direct(b, key, body);
    }
    auto row = [&](const std::string& prefix, const std::string& name, int size) {
        return "<tr><td><a href=\"/files/" + enc(prefix + name) + "\">" + name + "</a></td><td>" +
               std::to_string(size) + "</td><td>" + modified(b, prefix + name) + "</td></tr>";
    };
    for (const std::string target : {"/files", "/files/"}) {
        auto top = svc.get(target);
        ASSERT_EQ(top.status, 200);
        EXPECT_EQ(top.header("content-type"), "text/html");
        EXPECT_EQ(top.body, kHead + "\n\t\t<table class=\"list\">\n            " +
                                "<tr><td><a href=\"/files/Z/\">Z/</a></td><td></td><td></td></tr>\n"
                                "<tr><td><a href=\"/files/b/\">b/</a></td><td></td><td></td></tr>" +
                                "\n            " + row("", "a.txt", 5) + "\n" + row("", "b.txt", 2) + kTail);
    }
    auto folder = svc.get("/files/b/");
    ASSERT_EQ(folder.status, 200);
    const std::string escaped_row = "<tr><td><a href=\"/files/b/%3C%26%22%27%3E.txt\">&lt;&amp;&quot;&#39;&gt;.txt"
                                    "</a></td><td>3</td><td>" + modified(b, "b/<&\"'>.txt") + "</td></tr>";
    // S3 order: "b/" < "b/1.txt" < "b/<..." ("1" is 0x31, "<" 0x3C).
    EXPECT_EQ(folder.body, kHead + "<div class=\"parent\"><a href=\"../\">parent</a></div>" +
                               "\n\t\t<table class=\"list\">\n            " +
                               "<tr><td><a href=\"/files/b/c/\">c/</a></td><td></td><td></td></tr>" + "\n            " +
                               row("b/", "", 0) + "\n" + row("b/", "1.txt", 1) + "\n" + escaped_row + kTail);
    auto nested = svc.get("/files/b/c/");
    EXPECT_EQ(nested.status, 200);
    EXPECT_NE(nested.body.find(row("b/c/", "3.txt", 3)), std::string::npos);
    EXPECT_EQ(svc.get("/files/nothing/").status, 404);
    // A folder whose name holds characters that SigV4 escapes in the listing's query.
    put_direct(b, "it's (1)!/f*.txt", "f");
    auto odd_folder = svc.get("/files/" + enc("it's (1)!/"));
    EXPECT_EQ(odd_folder.status, 200);
    EXPECT_NE(odd_folder.body.find(row("it's (1)!/", "f*.txt", 1)), std::string::npos);
    EXPECT_EQ(call(svc, "DELETE", "/files/").status, 405);
    // /files/b is the object key "b", which does not exist; /files/a.txt the object.
    EXPECT_EQ(svc.get("/files/b").status, 404);
    EXPECT_EQ(svc.get("/files/a.txt").body, "hello");
}

TEST_F(E2eFilesRoutes, CopyLists) {
    put_direct(bucket(), "cp/src 1+.txt", "one");
    put_direct(bucket(), "cp/src2", "two");
    auto both = call(svc(), "POST", "/files", kFiles,
                     R"([{"from":"cp/src 1+.txt","to":"cp/dst1.txt"},["cp/src2","cp/dst2"]])");
    ASSERT_EQ(both.status, 200) << both.body;
    auto list = json(both.body);
    ASSERT_TRUE(list.is_array());
    ASSERT_EQ(list.as_array().size(), 2u);
    const auto& first = list.as_array()[0].as_object();
    // Every key, in the record's order, null where the store sent nothing.
    std::size_t at = 0;
    for (const char* key : {"bucket_key_enabled\":null", "copy_object_result\":{\"e_tag\":\"", "last_modified\":\"",
                            "copy_source_version_id\":null", "expiration\":null", "request_charged\":null",
                            "sse_customer_algorithm\":null", "sse_customer_key_md5\":null",
                            "ssekms_encryption_context\":null", "ssekms_key_id\":null",
                            "server_side_encryption\":null", "version_id\":null}"}) {
        auto found = both.body.find(key, at);
        ASSERT_NE(found, std::string::npos) << key << " in " << both.body;
        at = found;
    }
    ASSERT_TRUE(first.find("copy_object_result")->is_object());
    EXPECT_TRUE(first.find("copy_object_result")->as_object().find("e_tag")->is_string());
    EXPECT_EQ(store("GET", bucket(), "cp/dst1.txt").body, "one");
    EXPECT_EQ(store("GET", bucket(), "cp/dst2").body, "two");

    // The whole list is decoded before the first copy.
    auto bad = call(svc(), "POST", "/files", kFiles, R"([["cp/src2","cp/x1"],["cp/src2","cp/x2"],{"from":"a"}])");
    EXPECT_EQ(bad.status, 422);
    EXPECT_EQ(bad.body.rfind("missing field `to`", 0), 0u) << bad.body;
    EXPECT_EQ(store("HEAD", bucket(), "cp/x1").status, 404);
    EXPECT_EQ(call(svc(), "POST", "/files", kFiles, R"([["a","b","c"]])").status, 422);

    // A failing copy midway: the first stays, the third is never sent.
    auto midway = call(svc(), "POST", "/files", kFiles,
                       R"([["cp/src2","cp/m1"],["cp/missing","cp/m2"],["cp/src2","cp/m3"]])");
    EXPECT_EQ(midway.status, 500);
    EXPECT_EQ(midway.body, "");
    EXPECT_TRUE(wait_log(*svc_, "Failed to duplicate file: "));
    auto logged = log_lines(*svc_, "Failed to duplicate file: ");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_NE(logged[0].find(" ERROR quelvaron::http::s3: Failed to duplicate file: NoSuchKey"), std::string::npos)
        << logged[0];
    EXPECT_EQ(store("HEAD", bucket(), "cp/m1").status, 200);
    EXPECT_EQ(store("HEAD", bucket(), "cp/m3").status, 404);

    // Check order: 401 before the body, 422 before 403.
    EXPECT_EQ(call(svc(), "POST", "/files", "", "not json").status, 401);
    const std::string other = token_for(R"(["other"])");
    EXPECT_EQ(call(svc(), "POST", "/files", other, "not json").status, 422);
    EXPECT_EQ(call(svc(), "POST", "/files", other, R"([["cp/src2","cp/y"]])").status, 403);
    EXPECT_EQ(store("HEAD", bucket(), "cp/y").status, 404);
    auto empty = call(svc(), "POST", "/files", kFiles, "[]");
    EXPECT_EQ(empty.status, 200);
    EXPECT_EQ(empty.body, "[]");
    auto html = call(svc(), "POST", "/files", kFiles, R"([["cp/src2","cp/h"]])", {{"accept", "text/html"}});
    EXPECT_EQ(html.status, 406);
    EXPECT_EQ(store("HEAD", bucket(), "cp/h").status, 200);
}

TEST_F(E2eFilesRoutes, DeleteLists) {
    put_direct(bucket(), "dl2/a", "a");
    put_direct(bucket(), "dl2/undeletable-b", "b");
    auto r = call(svc(), "DELETE", "/files", kFiles, R"(["dl2/a","dl2/undeletable-b"])");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, R"({"deleted":[{"delete_marker":null,"delete_marker_version_id":null,"key":"dl2/a",)"
                      R"("version_id":null}],"errors":[{"code":"AccessDenied","key":"dl2/undeletable-b",)"
                      R"("message":"Access Denied","version_id":null}],"request_charged":null})");
    EXPECT_EQ(store("HEAD", bucket(), "dl2/undeletable-b").status, 200);
    auto mp = call(svc(), "DELETE", "/files", kFiles, R"(["dl2/gone"])", {{"accept", "application/x-msgpack"}});
    ASSERT_EQ(mp.status, 200);
    EXPECT_EQ(mp.body, std::string("\x93\x91\x94\xc0\xc0\xa8" "dl2/gone" "\xc0\xc0\xc0", 17));
    EXPECT_EQ(call(svc(), "DELETE", "/files", "", "[").status, 401);
    EXPECT_EQ(call(svc(), "DELETE", "/files", token_for("[]"), R"({"a":1})").status, 422);
    EXPECT_EQ(call(svc(), "DELETE", "/files", token_for("[]"), R"(["dl2/a"])").status, 403);
    // An empty list goes to the store, which refuses it.
    EXPECT_EQ(call(svc(), "DELETE", "/files", kFiles, "[]").status, 500);
}

TEST_F(E2eFilesRoutes, DeleteByPrefixOverPages) {
    // More than one listing page (the store pages by 1000), a key the store
    // refuses to delete, and neighbours the prefix also matches.
    std::vector<std::string> keys;
    for (int i = 0; i < 1003; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "pg/%04d", i);
        keys.emplace_back(name);
    }
    for (const auto& k : keys) put_direct(bucket(), k, "x");
    put_direct(bucket(), "pg/undeletable", "x");
    put_direct(bucket(), "pg.txt", "x");
    put_direct(bucket(), "pgx/other", "x");
    put_direct(bucket(), "pz", "x");

    EXPECT_EQ(call(svc(), "DELETE", "/files/pg").status, 401);
    EXPECT_EQ(call(svc(), "DELETE", "/files/pg", token_for(R"(["files2"])")).status, 403);
    EXPECT_EQ(store("HEAD", bucket(), "pg/0000").status, 200);

    // The folder page shows the first listing page only: 1,000 files.
    auto page = call(svc(), "GET", "/files/pg/");
    ASSERT_EQ(page.status, 200);
    std::size_t rows = 0;
    for (auto at = page.body.find("<tr><td><a href=\"/files/pg/"); at != std::string::npos;
         at = page.body.find("<tr><td><a href=\"/files/pg/", at + 1))
        ++rows;
    EXPECT_EQ(rows, 1000u);
    EXPECT_NE(page.body.find(">0999</a>"), std::string::npos);
    EXPECT_EQ(page.body.find(">1000</a>"), std::string::npos);

    auto r = call(svc(), "DELETE", "/files/pg", kFiles);
    ASSERT_EQ(r.status, 200) << r.body;
    auto list = json(r.body);
    ASSERT_TRUE(list.is_array());
    std::vector<std::string> got;
    for (const auto& v : list.as_array()) got.push_back(*v.if_string());
    std::vector<std::string> expected = {"pg.txt"};
    expected.insert(expected.end(), keys.begin(), keys.end());
    expected.push_back("pgx/other");
    EXPECT_EQ(got, expected);
    EXPECT_EQ(store("HEAD", bucket(), "pg/undeletable").status, 200);
    EXPECT_EQ(store("HEAD", bucket(), "pg/1002").status, 404);
    EXPECT_EQ(store("HEAD", bucket(), "pz").status, 200);
    EXPECT_TRUE(wait_log(*svc_, "Failed to delete `pg/undeletable`: AccessDenied"));
    auto errors = log_lines(*svc_, "Failed to delete `pg/undeletable`: AccessDenied");
    EXPECT_EQ(errors.size(), 1u);
    EXPECT_NE(errors.at(0).find("ERROR"), std::string::npos);

    // A page marked truncated without a continuation token ends the request
    // (instead of listing from the start again for ever); that page's
    // objects are gone.
    put_direct(bucket(), "truncated-without-token/a", "x");
    auto endless = call(svc(), "DELETE", "/files/truncated-without-token/", kFiles);
    EXPECT_EQ(endless.status, 500);
    EXPECT_EQ(endless.body, "");
    EXPECT_EQ(store("HEAD", bucket(), "truncated-without-token/a").status, 404);
    EXPECT_TRUE(wait_log(*svc_, " ERROR quelvaron::http::s3: Failed to delete dir: listing page marked truncated "
                                "without a continuation token"));

    auto none = call(svc(), "DELETE", "/files/nothing-here/", kFiles);
    EXPECT_EQ(none.status, 200);
    EXPECT_EQ(none.body, "[]");
}

}  // namespace
