#include "src/http/to_response.hpp"

#include "lib/compress/compress.hpp"
#include "src/db/doc.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using quelvaron::http::BodyFormat;
using quelvaron::http::ContentCoding;
namespace tr = quelvaron::http::to_response;
using lib::http::Headers;
using lib::http::Response;

std::string hex(std::string_view s) {
    static const char* d = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out.push_back(d[c >> 4]);
        out.push_back(d[c & 15]);
    }
    return out;
}

std::string header(const Response& r, std::string_view name) {
    auto v = r.headers.get(name);
    return v ? std::string(*v) : std::string("<absent>");
}

TEST(PickEncoding, FirstAcceptableItemWins) {
    struct Case {
        std::string value;
        std::optional<ContentCoding> want;
    };
    const std::vector<Case> cases = {
        {"identity", ContentCoding::Identity},
        {"br", ContentCoding::Br},
        {"lz4", ContentCoding::Lz4},
        {"gzip", ContentCoding::Gzip},
        {"deflate", ContentCoding::Deflate},
        {"gzip, deflate, br", ContentCoding::Gzip},  // the first, not the best
        {"br;q=1.0, gzip", ContentCoding::Gzip},      // parameters make an item unknown
        {"br;q=0", std::nullopt},
        {"*", std::nullopt},
        {"", std::nullopt},
        {",", std::nullopt},
        {", lz4", ContentCoding::Lz4},
        {"  \tdeflate\t ,gzip", ContentCoding::Deflate},
        {"GZIP, Br", std::nullopt},  // case-sensitive
        {"compress, x-gzip, zstd, identity", ContentCoding::Identity},
        {"gzip deflate", std::nullopt},
        {"unknown,,br", ContentCoding::Br},
    };
    for (const auto& c : cases) EXPECT_EQ(tr::pick_encoding(c.value), c.want) << '"' << c.value << '"';
}

TEST(PickFormat, WholeValueComparedExactly) {
    struct Case {
        std::string value;
        std::optional<BodyFormat> want;
    };
    const std::vector<Case> cases = {
        {"application/json", BodyFormat::Json},
        {"*/*", BodyFormat::Json},
        {"application/x-msgpack", BodyFormat::MessagePack},
        {"application/json; charset=utf-8", std::nullopt},
        {"application/json, text/plain", std::nullopt},
        {"text/html, application/json", std::nullopt},
        {"application/*", std::nullopt},
        {"", std::nullopt},
        {" application/json", std::nullopt},
        {"Application/JSON", std::nullopt},
        {"application/x-msgpack;q=1", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(tr::pick_format(c.value), c.want) << '"' << c.value << '"';
}

// What negotiate() answers for a set of request headers.
struct NegotiationCase {
    const char* what;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;  // 200: negotiated
    BodyFormat format = BodyFormat::Json;
    ContentCoding coding = ContentCoding::Identity;
    std::string text = {};
};

TEST(Negotiate, HeaderRules) {
    const std::string high = "application/x-msgpack\x80";
    const std::vector<NegotiationCase> cases = {
        {"nothing sent", {}, 200},
        {"*/*", {{"accept", "*/*"}}, 200},
        {"msgpack", {{"accept", "application/x-msgpack"}}, 200, BodyFormat::MessagePack},
        {"json with charset", {{"accept", "application/json; charset=utf-8"}}, 406, {}, {}, "accept not supported"},
        {"empty accept", {{"accept", ""}}, 406, {}, {}, "accept not supported"},
        {"accept with a byte >= 0x80 counts as absent", {{"accept", high}}, 200},
        {"accept with a control byte counts as absent", {{"accept", "application/x-msgpack\x01"}}, 200},
        {"accept with TAB is visible", {{"accept", "\tapplication/json"}}, 406, {}, {}, "accept not supported"},
        {"only the first accept counts",
         {{"accept", "application/x-msgpack"}, {"accept", "text/plain"}}, 200, BodyFormat::MessagePack},
        {"first accept invisible: absent, the second is not read",
         {{"accept", "\x7f"}, {"accept", "application/x-msgpack"}}, 200, BodyFormat::Json},
        {"gzip, deflate, br", {{"accept-encoding", "gzip, deflate, br"}}, 200, BodyFormat::Json, ContentCoding::Gzip},
        {"empty accept-encoding", {{"accept-encoding", ""}}, 406, {}, {}, "accept encoding not supported"},
        {"star", {{"accept-encoding", "*"}}, 406, {}, {}, "accept encoding not supported"},
        {"invisible accept-encoding defaults to identity", {{"accept-encoding", "br\xff"}}, 200},
        {"both refused: the coding is decided first",
         {{"accept", "text/html"}, {"accept-encoding", "zstd"}}, 406, {}, {}, "accept encoding not supported"},
        {"header names are case-insensitive",
         {{"Accept", "application/x-msgpack"}, {"Accept-Encoding", "lz4"}}, 200, BodyFormat::MessagePack,
         ContentCoding::Lz4},
    };
    for (const auto& c : cases) {
        Headers h;
        for (const auto& [k, v] : c.headers) h.add(k, v);
        auto n = tr::negotiate(h);
        if (c.status == 200) {
            ASSERT_TRUE(n.ok()) << c.what;
            EXPECT_EQ(n->format, c.format) << c.what;
            EXPECT_EQ(n->coding, c.coding) << c.what;
        } else {
            ASSERT_FALSE(n.ok()) << c.what;
            const auto& r = n.response();
            EXPECT_EQ(r.status, c.status) << c.what;
            EXPECT_EQ(r.body, c.text) << c.what;
            EXPECT_EQ(header(r, "content-type"), "text/plain; charset=utf-8") << c.what;
            EXPECT_EQ(header(r, "content-encoding"), "<absent>") << c.what;
        }
    }
}

TEST(Encode, HeadersAndBodyPerCoding) {
    const std::string body = R"({"updated_count":5})";
    for (auto coding : {ContentCoding::Identity, ContentCoding::Br, ContentCoding::Lz4, ContentCoding::Gzip,
                        ContentCoding::Deflate}) {
        for (auto format : {BodyFormat::Json, BodyFormat::MessagePack}) {
            auto r = tr::encode({format, coding}, body);
            EXPECT_EQ(r.status, 200);
            EXPECT_EQ(header(r, "content-type"), quelvaron::http::media_type(format));
            EXPECT_EQ(header(r, "content-encoding"), quelvaron::http::token(coding));
            EXPECT_EQ(r.headers.size(), 2u);
            if (coding == ContentCoding::Identity) {
                EXPECT_EQ(r.body, body);
                continue;
            }
            auto lc = coding == ContentCoding::Br     ? lib::compress::Coding::Br
                      : coding == ContentCoding::Lz4  ? lib::compress::Coding::Lz4
                      : coding == ContentCoding::Gzip ? lib::compress::Coding::Gzip
                                                      : lib::compress::Coding::Deflate;
            auto back = lib::compress::decompress(lc, r.body, 1 << 20);
            ASSERT_TRUE(back.ok()) << quelvaron::http::token(coding);
            EXPECT_EQ(back.value(), body);
        }
    }
}

TEST(Encode, GzipAndLz4AnswerBytes) {
    auto gz = tr::encode({BodyFormat::Json, ContentCoding::Gzip}, "[]");
    EXPECT_EQ(hex(gz.body.substr(0, 10)), "1f8b08000000000000ff");
    auto lz = tr::encode({BodyFormat::Json, ContentCoding::Lz4}, "[\"a\",\"b\"]");
    EXPECT_EQ(hex(lz.body.substr(0, 7)), "04224d184040c0");
    EXPECT_EQ(hex(lz.body.substr(lz.body.size() - 4)), "00000000");
}

}  // namespace

// ----- the whole encoder over records, lists, maps and JSON values ----------

namespace rec {
struct UpdateResult {
    std::uint64_t updated_count = 0;
};
LIB_RECORD(UpdateResult, updated_count);

struct Pagination {
    std::uint64_t total_count = 0;
    std::uint64_t total_pages = 0;
};
struct PageResult {
    std::vector<lib::json::Value> documents;
    Pagination pagination;
};
LIB_RECORD(Pagination, total_count, total_pages);
LIB_RECORD(PageResult, documents, pagination);

// A record that cannot be written: a JSON value nested past the writer's limit.
struct Deep {
    lib::json::Value v;
};
LIB_RECORD(Deep, v);
}  // namespace rec

namespace {

Headers with(std::vector<std::pair<std::string, std::string>> fields) {
    Headers h;
    for (auto& [k, v] : fields) h.add(k, v);
    return h;
}

TEST(ToResponse, RecordAsJsonAndAsMessagePack) {
    rec::UpdateResult five{5};
    auto json = tr::to_response(Headers{}, five);
    EXPECT_EQ(json.status, 200);
    EXPECT_EQ(json.body, R"({"updated_count":5})");
    EXPECT_EQ(header(json, "content-type"), "application/json");
    EXPECT_EQ(header(json, "content-encoding"), "identity");

    auto mp = tr::to_response(with({{"accept", "application/x-msgpack"}}), five);
    EXPECT_EQ(mp.status, 200);
    EXPECT_EQ(hex(mp.body), "9105");
    EXPECT_EQ(header(mp, "content-type"), "application/x-msgpack");

    rec::PageResult page{{lib::json::Value("a")}, {1, 1}};
    EXPECT_EQ(hex(tr::to_response(with({{"accept", "application/x-msgpack"}}), page).body), "9291a1619201" "01");
    EXPECT_EQ(tr::to_response(with({{"accept", "*/*"}}), page).body,
              R"({"documents":["a"],"pagination":{"total_count":1,"total_pages":1}})");
}

TEST(ToResponse, ListsMapsAndJsonValues) {
    const std::vector<std::string> hashes = {"a\"b", "\x01/\xc3\xa9"};
    EXPECT_EQ(tr::to_response(Headers{}, hashes).body, "[\"a\\\"b\",\"\\u0001/\xc3\xa9\"]");
    const std::map<std::string, std::string> values = {{"B", ""}, {"A", "x"}};
    EXPECT_EQ(tr::to_response(Headers{}, values).body, R"({"A":"x","B":""})");
    EXPECT_EQ(hex(tr::to_response(with({{"accept", "application/x-msgpack"}}), values).body),
              "82a141a178a142a0");
    const std::map<std::string, std::string> none;
    EXPECT_EQ(tr::to_response(Headers{}, none).body, "{}");
    EXPECT_EQ(hex(tr::to_response(with({{"accept", "application/x-msgpack"}}), none).body), "80");

    lib::json::Value v = lib::json::Object{{"z", 1}, {"a", lib::json::Array{nullptr, true, -2, 1.5}}};
    EXPECT_EQ(tr::to_response(Headers{}, v).body, R"({"a":[null,true,-2,1.5],"z":1})");
    EXPECT_EQ(hex(tr::to_response(with({{"accept", "application/x-msgpack"}}), v).body),
              "82a16194c0c3fecb3ff8000000000000a17a01");
}

TEST(ToResponse, CompressedAnswersDecodeToTheSerialisedBytes) {
    std::vector<std::string> list(200, "some repeated text");
    std::string plain = tr::to_response(Headers{}, list).body;
    for (auto [token, coding] : {std::pair{"br", lib::compress::Coding::Br}, std::pair{"lz4", lib::compress::Coding::Lz4},
                                 std::pair{"gzip", lib::compress::Coding::Gzip},
                                 std::pair{"deflate", lib::compress::Coding::Deflate}}) {
        auto r = tr::to_response(with({{"accept-encoding", token}}), list);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(header(r, "content-encoding"), token);
        EXPECT_LT(r.body.size(), plain.size()) << token;
        auto back = lib::compress::decompress(coding, r.body, 1 << 20);
        ASSERT_TRUE(back.ok()) << token;
        EXPECT_EQ(back.value(), plain) << token;
    }
}

TEST(ToResponse, RefusalsAndWriteFailures) {
    rec::UpdateResult five{5};
    auto r = tr::to_response(with({{"accept", "application/json; charset=utf-8"}}), five);
    EXPECT_EQ(r.status, 406);
    EXPECT_EQ(r.body, "accept not supported");
    r = tr::to_response(with({{"accept", "text/html"}, {"accept-encoding", "*"}}), five);
    EXPECT_EQ(r.status, 406);
    EXPECT_EQ(r.body, "accept encoding not supported");

    // 1100 nested arrays: more than the MessagePack writer takes.
    lib::json::Value deep;
    for (int i = 0; i < 1100; ++i) deep = lib::json::Array{std::move(deep)};
    r = tr::to_response(with({{"accept", "application/x-msgpack"}, {"accept-encoding", "gzip"}}), rec::Deep{deep});
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.headers.size(), 0u);
}

}  // namespace

// ----- documents: one flat map each, never the array form of records ---------

namespace {

TEST(ToResponse, DocumentsAsFlatMaps) {
    using quelvaron::db::doc::Doc;
    Doc d;
    d._id = "a1";
    d.data = lib::json::Object{{"name", "x"}, {"age", 3}};
    d._created_at = 1;
    d._updated_at = 2;
    d._read_permission = "public";
    d._write_permission = "public";
    const std::string json =
        R"({"_id":"a1","age":3,"name":"x","_created_at":1,"_updated_at":2,"_read_permission":"public","_write_permission":"public"})";
    EXPECT_EQ(tr::to_response(Headers{}, d).body, json);
    EXPECT_EQ(tr::to_response(Headers{}, std::vector<Doc>{d, d}).body, "[" + json + "," + json + "]");

    const std::string map = "87"                                  // seven entries
                            "a35f6964" "a26131"                   // "_id": "a1"
                            "a3616765" "03"                       // "age": 3
                            "a46e616d65" "a178"                   // "name": "x"
                            "ab5f637265617465645f6174" "01"       // "_created_at": 1
                            "ab5f757064617465645f6174" "02"       // "_updated_at": 2
                            "b05f726561645f7065726d697373696f6e" "a67075626c6963"    // "_read_permission"
                            "b15f77726974655f7065726d697373696f6e" "a67075626c6963";  // "_write_permission"
    const auto mp = with({{"accept", "application/x-msgpack"}});
    EXPECT_EQ(hex(tr::to_response(mp, d).body), map);
    EXPECT_EQ(hex(tr::to_response(mp, std::vector<Doc>{d}).body), "91" + map);

    // A document whose own data is not an object cannot be written: a bare 500.
    d.data = lib::json::Array{};
    for (const auto& h : {Headers{}, mp}) {
        auto r = tr::to_response(h, std::vector<Doc>{d});
        EXPECT_EQ(r.status, 500);
        EXPECT_EQ(r.body, "");
        EXPECT_EQ(r.headers.size(), 0u);
    }
}

}  // namespace
