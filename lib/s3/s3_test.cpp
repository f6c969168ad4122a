// The operations against the S3 test server of the test run (which checks
// every signature), on the one-thread event loops the service uses.
#include "lib/s3/s3.hpp"

#include "lib/runtime/runtime.hpp"
#include "tests/support/servers.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <functional>

namespace asio = boost::asio;
namespace s3 = lib::s3;
using lib::http_client::Task;

namespace {

// Runs a coroutine to its end on a shared event loop and returns its value; get() rethrows an
// exception that left it. The lambda's captures live inside `make`, which stays alive because this
// call blocks. For the same reason it must not be called from a loop's own thread: the coroutine
// could then wait for the very thread that waits for it.
template <class T>
T on_loop(std::function<Task<T>()> make) {
    auto& loop = lib::runtime::Loops::shared(2).next();
    return asio::co_spawn(loop, make(), asio::use_future).get();
}

s3::Config config() {
    const auto& server = qvn_test::s3();
    s3::Config c;
    c.endpoint = server.endpoint;
    c.credentials = {server.access_key, server.secret_key};
    return c;
}

// A client and a new bucket of its own.
struct Store {
    s3::Client client{config()};
    std::string bucket = qvn_test::s3().unique_bucket("lib-s3");
    // The server's helper creates the bucket, so tests built on Store do not depend on
    // Client::create_bucket(). A bucket of its own also lets a test list everything in it without
    // meeting the keys of another.
    Store() { qvn_test::s3().create_bucket(bucket); }

    // Returns "" on success and the error's text otherwise, so a failed comparison with "" shows
    // the reason.
    std::string put(const std::string& key, std::string body) {
        return on_loop<std::string>([&]() -> Task<std::string> {
            auto in1 = s3::PutObjectInput{.bucket = bucket, .key = key, .body = std::move(body)};
            auto r = co_await client.put_object(std::move(in1));
            co_return r ? "" : r.error().message();
        });
    }
    // The object's bytes, or "ERROR: " and the error.
    std::string get(const std::string& key) {
        return on_loop<std::string>([&]() -> Task<std::string> {
            auto in2 = s3::GetObjectInput{.bucket = bucket, .key = key};
            auto r = co_await client.get_object(std::move(in2));
            if (!r) co_return "ERROR: " + r.error().message();
            // The limit of 1 GiB is far above the objects stored here, so it does not cut a test
            // short.
            auto all = co_await r->body.read_all(1 << 30);
            co_return all ? *all : "ERROR: " + all.error().message();
        });
    }
    // Every key under the prefix, through listings of `page` keys.
    std::vector<std::string> keys(const std::string& prefix = "", int page = 1000, int* pages = nullptr) {
        return on_loop<std::vector<std::string>>([&]() -> Task<std::vector<std::string>> {
            std::vector<std::string> out;
            std::optional<std::string> token;
            for (int n = 1;; ++n) {
                auto in3 = s3::ListObjectsV2Input{.bucket = bucket, .prefix = prefix, .continuation_token = token, .max_keys = page};
                auto r = co_await client.list_objects_v2(std::move(in3));
                if (!r) co_return std::vector<std::string>{"ERROR: " + r.error().message()};
                for (auto& o : r->contents) out.push_back(o.key.value_or("<no key>"));
                if (pages) *pages = n;
                // Going on takes an explicit true. The token is unset for the first request, and
                // later requests carry the one from the page before.
                if (r->is_truncated != true) break;
                token = r->next_continuation_token;
            }
            co_return out;
        });
    }
};

// Keys that break naive encoders: reserved and unsafe URL characters, a
// percent sign, XML specials, non-ASCII text, path-like shapes.
const std::vector<std::string> kTrickyKeys = {
    "plain.txt", "with space.txt", "a+b", "a&b=c", "x<y>'\".txt", "100%", "%41%2F", "dir/sub/deep file.txt",
    "ünïcödé/日本語 ファイル.txt", "emoji 😀", "q?x#y", "~tilde_-.", "*()!", "semi;colon:at@comma,dollar$",
};

TEST(S3Store, BucketsAreCheckedAndCreated) {
    s3::Client client(config());
    const std::string bucket = qvn_test::s3().unique_bucket("lib-s3-b");
    auto out = on_loop<std::vector<std::string>>([&]() -> Task<std::vector<std::string>> {
        std::vector<std::string> steps;
        auto text = [](const lib::Result<void>& r) { return r ? std::string("ok") : r.error().message(); };
        // The same HEAD has to fail before the bucket is created and succeed after it, so a client
        // that took any answer for success would not pass.
        steps.push_back(text(co_await client.head_bucket(bucket)));
        steps.push_back(text(co_await client.create_bucket(bucket)));
        steps.push_back(text(co_await client.head_bucket(bucket)));
        co_return steps;
    });
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0], "HTTP 404 Not Found");  // a HEAD answer has no error document
    EXPECT_EQ(out[1], "ok");
    EXPECT_EQ(out[2], "ok");
}

TEST(S3Store, TrickyKeysRoundTripExactly) {
    Store s;
    // All keys are written before the first is read, and each body names its key. If two keys
    // ended up on the same path, the later write would replace the earlier body and the read below
    // would show it.
    for (const auto& k : kTrickyKeys) ASSERT_EQ(s.put(k, "body of " + k), "") << k;
    for (const auto& k : kTrickyKeys) EXPECT_EQ(s.get(k), "body of " + k) << k;
    auto listed = s.keys();
    auto expected = kTrickyKeys;
    // Both sides are sorted, so this compares the set of keys and leaves the order of the listing
    // aside.
    std::sort(expected.begin(), expected.end());
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, expected);
    // A prefix holding the same characters selects by them.
    EXPECT_EQ(s.keys("ünïcödé/"), (std::vector<std::string>{"ünïcödé/日本語 ファイル.txt"}));
    // Without encoding, the query would read as prefix "a" followed by a parameter "b", and the
    // key "a+b" would be listed too.
    EXPECT_EQ(s.keys("a&b"), (std::vector<std::string>{"a&b=c"}));
}

TEST(S3Store, ObjectsComeBackWithTheirHeadersWholeOrInRanges) {
    Store s;
    std::string hundred;
    for (int i = 0; i < 100; ++i) hundred += static_cast<char>('0' + i % 10);
    auto put = on_loop<std::string>([&]() -> Task<std::string> {
        // The body is plain digits although it is labelled gzip. It has to come back unchanged,
        // which shows that the label is passed through and the client does not try to decompress.
        auto in4 = s3::PutObjectInput{.bucket = s.bucket, .key = "r.txt", .content_type = "text/plain",
                                               .content_encoding = "gzip", .body = hundred};
        auto r = co_await s.client.put_object(std::move(in4));
        if (!r) co_return r.error().message();
        co_return r->etag.value_or("no etag");
    });
    // An ETag keeps its quotes as sent in the header. An error text or "no etag" does not start
    // with one, so this check also covers a failed upload.
    EXPECT_EQ(put.front(), '"') << put;

    // For the refused range, `body` holds the expected error text, and the status 0 is not
    // compared because the coroutine returns before that check.
    struct Case {
        std::optional<std::string> range;
        int status;
        std::optional<std::string> content_range;
        std::string body;
    };
    const Case cases[] = {
        {std::nullopt, 200, std::nullopt, hundred},
        {"bytes=0-9", 206, "bytes 0-9/100", hundred.substr(0, 10)},
        {"bytes=90-", 206, "bytes 90-99/100", hundred.substr(90)},
        {"bytes=200-300", 0, std::nullopt, "InvalidRange: The requested range is not satisfiable (HTTP 416)"},
    };
    for (const auto& c : cases) {
        auto out = on_loop<std::string>([&]() -> Task<std::string> {
            auto in5 = s3::GetObjectInput{.bucket = s.bucket, .key = "r.txt", .range = c.range};
            auto r = co_await s.client.get_object(std::move(in5));
            if (!r) co_return r.error().message();
            // EXPECT and not ASSERT inside a coroutine: the ASSERT macros use a plain return,
            // which a coroutine may not contain.
            EXPECT_EQ(r->status, c.status);
            // Needed to tell the two ranges apart: bytes 0-9 and bytes 90-99 both read
            // "0123456789".
            EXPECT_EQ(r->content_range, c.content_range);
            // The length is that of the part sent, so 10 for "bytes=0-9" and not the object's 100.
            EXPECT_EQ(r->content_length, static_cast<std::int64_t>(c.body.size()));
            EXPECT_EQ(r->content_type, "text/plain");
            EXPECT_EQ(r->content_encoding, "gzip");
            EXPECT_EQ(r->etag, put);
            EXPECT_TRUE(r->last_modified);
            EXPECT_EQ(r->accept_ranges, "bytes");
            EXPECT_TRUE(r->headers.get("date"));  // every header of the store is there too
            auto all = co_await r->body.read_all(1000);
            co_return all ? *all : all.error().message();
        });
        EXPECT_EQ(out, c.body) << c.range.value_or("no range");
    }
    EXPECT_EQ(s.get("missing"), "ERROR: NoSuchKey: The specified key does not exist. (HTTP 404)");
}

// A source that gives its bytes in pieces.
class Pieces : public lib::http::BodyStream {
public:
    Pieces(std::size_t total, std::size_t piece) : left_(total), piece_(piece) {}
    // Gives at most `piece_` bytes per call and then nullopt as the end mark. Used for an upload,
    // the total has to match the announced stream_length.
    Task<std::optional<std::string>> next() override {
        if (left_ == 0) co_return std::nullopt;
        std::size_t n = std::min(left_, piece_);
        std::string out;
        // The letter depends on the offset in the whole stream and not in the piece, so the reader
        // can check any byte without knowing how the data was cut.
        for (std::size_t i = 0; i < n; ++i) out += static_cast<char>('a' + (sent_ + i) % 26);
        sent_ += n;
        left_ -= n;
        co_return out;
    }

private:
    std::size_t left_, piece_, sent_ = 0;
};

TEST(S3Store, LargeObjectsStreamBothWays) {
    Store s;
    // 3145745 bytes: the source gives 31 pieces of 100000 and a last one of 45745, so a short
    // final piece is covered. Against blocks of 64 KiB, 17 bytes are left over.
    constexpr std::size_t kSize = 3 * 1024 * 1024 + 17;
    auto put = on_loop<std::string>([&]() -> Task<std::string> {
        auto in6 = s3::PutObjectInput{.bucket = s.bucket,
                                               .key = "big/stream.bin",
                                               .stream = std::make_shared<Pieces>(kSize, 100'000),
                                               .stream_length = kSize};
        auto r = co_await s.client.put_object(std::move(in6));
        co_return r ? "" : r.error().message();
    });
    ASSERT_EQ(put, "");
    std::size_t pieces = 0;
    auto got = on_loop<std::string>([&]() -> Task<std::string> {
        auto in7 = s3::GetObjectInput{.bucket = s.bucket, .key = "big/stream.bin"};
        auto r = co_await s.client.get_object(std::move(in7));
        if (!r) co_return r.error().message();
        std::string all;
        for (;;) {
            auto piece = co_await r->body.next();
            // Three outcomes are kept apart: a failed read, an empty optional as the end of the
            // body, and a piece of data.
            if (!piece) co_return piece.error().message();
            if (!*piece) break;
            EXPECT_LE((*piece)->size(), 64u * 1024);
            ++pieces;
            all += **piece;
        }
        co_return all;
    });
    ASSERT_EQ(got.size(), kSize);
    // A sample every 4099 bytes. As 4099 % 26 is 17, successive samples expect different letters
    // (a, r, i), so data out of place is likely to show without comparing three million bytes.
    for (std::size_t i = 0; i < kSize; i += 4099) ASSERT_EQ(got[i], static_cast<char>('a' + i % 26)) << i;
    // Pieces of at most 64 KiB make at least 49 of them for this size; a body gathered whole and
    // handed over at once would count as one.
    EXPECT_GT(pieces, 10u);
}

TEST(S3Store, CopiesEncodeTheirSourceAndReportRefusals) {
    Store s;
    // The second source holds a literal "%20" and a real space. If the copy source were decoded
    // once too often, both would become spaces and the store would look for another key.
    const std::vector<std::pair<std::string, std::string>> copies = {
        {"reports/Q1 plan+final.pdf", "archive/q1.pdf"},
        {"a&b=c%20 ünï", "copies/a&b=c%20 ünï"},
        {"x<y>'\".txt", "x<y> copy"},
    };
    for (const auto& [from, to] : copies) ASSERT_EQ(s.put(from, "content " + from), "") << from;
    for (const auto& [from, to] : copies) {
        auto out = on_loop<std::string>([&]() -> Task<std::string> {
            auto in8 = s3::CopyObjectInput{.bucket = s.bucket, .key = to, .source_bucket = s.bucket, .source_key = from};
            auto r = co_await s.client.copy_object(std::move(in8));
            if (!r) co_return r.error().message();
            // A success status is not enough: the ETag and the date must have been read from the
            // XML answer.
            if (!r->result || !r->result->etag || !r->result->last_modified) co_return "no copy result";
            co_return "";
        });
        EXPECT_EQ(out, "") << from;
        EXPECT_EQ(s.get(to), "content " + from) << to;
    }
    auto missing = on_loop<std::string>([&]() -> Task<std::string> {
        auto in9 = s3::CopyObjectInput{.bucket = s.bucket, .key = "dest", .source_bucket = s.bucket, .source_key = "no such key"};
        auto r = co_await s.client.copy_object(std::move(in9));
        co_return r ? "copied" : r.error().message();
    });
    EXPECT_EQ(missing, "NoSuchKey: The specified key does not exist. (HTTP 404)");
}

// Keys with a "." or ".." segment never reach the store: reading, writing
// and copying them fail before any request, so no path through "/../" can
// name an object of another bucket. Names that only hold dots stay keys.
TEST(S3Store, KeysWithDotSegmentsAreRefusedBeforeAnyRequest) {
    Store s;
    Store other;
    ASSERT_EQ(other.put("secret.txt", "other bucket"), "");
    // Resolved as a path below "/bucket/", this key would name "/other bucket/secret.txt".
    const std::string through = "../" + other.bucket + "/secret.txt";
    const std::string refused = "key with a \".\" or \"..\" segment: ";
    for (const std::string& key : {through, std::string(".."), std::string("."), std::string("a/./b"),
                                  std::string("a/../../") + other.bucket + "/secret.txt", std::string("a/..")}) {
        EXPECT_EQ(s.get(key), "ERROR: " + refused + key) << key;
        EXPECT_EQ(s.put(key, "overwritten"), refused + key) << key;
        auto copied = on_loop<std::string>([&]() -> Task<std::string> {
            // The destination key is a good one, so the refusal can come from the check of the
            // source key alone.
            auto in = s3::CopyObjectInput{.bucket = s.bucket, .key = "copy", .source_bucket = s.bucket, .source_key = key};
            auto r = co_await s.client.copy_object(std::move(in));
            co_return r ? "copied" : r.error().message();
        });
        EXPECT_EQ(copied, refused + key) << key;
    }
    EXPECT_EQ(other.get("secret.txt"), "other bucket");
    // An empty listing shows that none of the refused writes and copies left an object under some
    // resolved name.
    EXPECT_TRUE(s.keys().empty());
    for (const std::string key : {"...", "a..b", ".hidden", "dir/.../x", "x."}) {
        ASSERT_EQ(s.put(key, "dots " + key), "") << key;
        EXPECT_EQ(s.get(key), "dots " + key) << key;
    }
}

TEST(S3Store, DeleteObjectsEscapesKeysInItsBody) {
    Store s;
    std::vector<std::string> keys = {"keep/me", "a&b", "x<y>'\"", "with space", "ünï/日本", "100%"};
    for (const auto& k : keys) ASSERT_EQ(s.put(k, "x"), "") << k;
    auto deleted = on_loop<std::vector<std::string>>([&]() -> Task<std::vector<std::string>> {
        std::vector<s3::ObjectIdentifier> ids;
        // Starts at 1: "keep/me" is left out of the request and has to survive it.
        for (std::size_t i = 1; i < keys.size(); ++i) ids.push_back({keys[i], std::nullopt});
        auto in10 = s3::DeleteObjectsInput{.bucket = s.bucket, .objects = ids};
        auto r = co_await s.client.delete_objects(std::move(in10));
        if (!r) co_return std::vector<std::string>{r.error().message()};
        std::vector<std::string> out;
        for (auto& d : r->deleted) out.push_back(d.key.value_or("<no key>"));
        // A key the store did not delete is added as an "error" line, so it breaks the comparison
        // below instead of going unnoticed.
        for (auto& e : r->errors) out.push_back("error " + e.key.value_or("") + " " + e.code.value_or(""));
        co_return out;
    });
    // The store names each key as it read it from the XML body.
    EXPECT_EQ(deleted, std::vector<std::string>(keys.begin() + 1, keys.end()));
    EXPECT_EQ(s.keys(), (std::vector<std::string>{"keep/me"}));

    // The client sends an empty list as it stands; the refusal asserted here comes from the store,
    // as its code and HTTP 400 show.
    auto refused = on_loop<std::string>([&]() -> Task<std::string> {
        auto in11 = s3::DeleteObjectsInput{.bucket = s.bucket, .objects = {}};
        auto r = co_await s.client.delete_objects(std::move(in11));
        co_return r ? "accepted" : r.error().message();
    });
    // rfind() with position 0 tests for a prefix. Code and status are fixed, while the wording of
    // the store's message is left open.
    EXPECT_EQ(refused.rfind("MalformedXML: ", 0), 0u) << refused;
    EXPECT_NE(refused.find("(HTTP 400)"), std::string::npos) << refused;
}

TEST(S3Store, ListingsPageWithContinuationTokensAndGroupByDelimiter) {
    Store s;
    std::vector<std::string> keys;
    for (int i = 0; i < 7; ++i) keys.push_back("p/f" + std::to_string(i));
    keys.push_back("p/sub/a");
    keys.push_back("p/sub/b");
    keys.push_back("other");
    for (const auto& k : keys) ASSERT_EQ(s.put(k, "x"), "") << k;

    int pages = 0;
    // Nine keys match the prefix, so pages of three end exactly at the third. The store has to
    // mark that page as the last one, or a fourth request would follow.
    auto all = s.keys("p/", 3, &pages);
    EXPECT_EQ(all.size(), 9u);
    EXPECT_EQ(pages, 3);
    // Sorted across page borders, which shows that each token continues where the page before it
    // ended.
    EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));

    auto grouped = on_loop<std::pair<std::vector<std::string>, std::vector<std::string>>>(
        [&]() -> Task<std::pair<std::vector<std::string>, std::vector<std::string>>> {
            auto in12 = s3::ListObjectsV2Input{.bucket = s.bucket, .prefix = "p/", .delimiter = "/"};
            auto r = co_await s.client.list_objects_v2(std::move(in12));
            if (!r) co_return std::pair{std::vector<std::string>{r.error().message()}, std::vector<std::string>{}};
            std::vector<std::string> files;
            for (auto& o : r->contents) files.push_back(*o.key);
            co_return std::pair{files, r->common_prefixes};
        });
    // "p/f0" to "p/f6" are listed as keys, while "p/sub/a" and "p/sub/b" fold into the one prefix
    // "p/sub/". An error would appear as a single entry and fail the count.
    EXPECT_EQ(grouped.first.size(), 7u);
    EXPECT_EQ(grouped.second, (std::vector<std::string>{"p/sub/"}));
}

TEST(S3Store, RefusedSignaturesNameTheStoreErrorButNeverTheSecret) {
    auto c = config();
    // The access key stays valid, so the store knows the caller and the signature is what fails.
    // The bucket is created below through the server's helper for the same reason: a missing
    // bucket must not be the cause.
    c.credentials.secret_key = "wrong-secret-value";
    s3::Client client(c);
    const std::string bucket = qvn_test::s3().unique_bucket("lib-s3-sig");
    qvn_test::s3().create_bucket(bucket);
    auto out = on_loop<std::vector<std::string>>([&]() -> Task<std::vector<std::string>> {
        std::vector<std::string> texts;
        auto in13 = s3::GetObjectInput{.bucket = bucket, .key = "k"};
        auto g = co_await client.get_object(std::move(in13));
        texts.push_back(g ? "ok" : g.error().message());
        auto in14 = s3::PutObjectInput{.bucket = bucket, .key = "k", .body = "x"};
        // The upload goes through State::exchange(), while the download above sends its request
        // itself, so both ways of reporting a refusal are covered.
        auto p = co_await client.put_object(std::move(in14));
        texts.push_back(p ? "ok" : p.error().message());
        co_return texts;
    });
    for (const auto& t : out) {
        EXPECT_EQ(t.rfind("SignatureDoesNotMatch: ", 0), 0u) << t;
        EXPECT_NE(t.find("(HTTP 403)"), std::string::npos) << t;
        EXPECT_EQ(t.find("wrong-secret-value"), std::string::npos) << t;
    }
    // The constructor accepts this endpoint and stores the error; the operation returns it before
    // any request, so nothing has to listen on that port.
    s3::Client unusable({.endpoint = "ftp://127.0.0.1:1"});
    auto bad = on_loop<std::string>([&]() -> Task<std::string> {
        auto r = co_await unusable.head_bucket("b");
        co_return r ? "ok" : r.error().message();
    });
    EXPECT_EQ(bad, "invalid S3 endpoint: the scheme must be http or https");
}

}  // namespace
