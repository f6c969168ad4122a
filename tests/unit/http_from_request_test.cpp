/*
 * Checks how a request's headers and body become a typed value or an error answer. request_coding
 * and request_format read the compression and the wire format from the headers, undo_coding turns
 * the body into a view of plain bytes, and from_request runs the whole path and decodes into a
 * list, a record or a JSON value. The expected answers separate the stages: 500 for compressed
 * data that cannot be undone, 413 for a body past the size cap, 422 for plain bytes that cannot be
 * read as the wanted type. Most tests are tables whose error texts are compared word for word, so
 * a changed message fails here.
 */
#include "src/http/from_request.hpp"

#include "lib/compress/compress.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using quelvaron::http::BodyFormat;
using quelvaron::http::ContentCoding;
namespace fr = quelvaron::http::from_request;
using lib::http::Headers;
using lib::http::Response;

std::string pack(lib::compress::Coding c, std::string_view s) { return lib::compress::compress(c, s).value(); }

// Large inputs: brotli at a low quality (any valid stream will do), the others as answered.
std::string pack_fast(lib::compress::Coding c, std::string_view s) {
    if (c != lib::compress::Coding::Br) return pack(c, s);
    // The buffer starts at the largest size the encoder can need. n goes in as that capacity and
    // comes back as the number of bytes written, so the string has to be cut to n afterwards or it
    // would end in zero bytes.
    std::string out(BrotliEncoderMaxCompressedSize(s.size()), '\0');
    std::size_t n = out.size();
    EXPECT_TRUE(BrotliEncoderCompress(1, 22, BROTLI_MODE_GENERIC, s.size(),
                                      reinterpret_cast<const std::uint8_t*>(s.data()), &n,
                                      reinterpret_cast<std::uint8_t*>(out.data())));
    out.resize(n);
    return out;
}

// Fields are added one by one in the given order and a name may repeat, which the cases on first
// and second values rely on.
Headers headers(std::vector<std::pair<std::string, std::string>> fields) {
    Headers h;
    for (auto& [k, v] : fields) h.add(k, v);
    return h;
}

TEST(RequestCoding, WholeFirstVisibleValue) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> fields;
        ContentCoding want;
    };
    // The field name ignores case, but its value must equal a known token exactly: GZIP, a leading
    // blank and the list "gzip, br" all mean identity. Only the first field counts, even when it
    // is unknown, so zstd followed by br does not become br. A value with a byte outside ASCII,
    // such as gzip\x80, is treated as no coding.
    const std::vector<Case> cases = {
        {{}, ContentCoding::Identity},
        {{{"content-encoding", "br"}}, ContentCoding::Br},
        {{{"content-encoding", "lz4"}}, ContentCoding::Lz4},
        {{{"content-encoding", "gzip"}}, ContentCoding::Gzip},
        {{{"content-encoding", "deflate"}}, ContentCoding::Deflate},
        {{{"content-encoding", "identity"}}, ContentCoding::Identity},
        {{{"content-encoding", "GZIP"}}, ContentCoding::Identity},
        {{{"content-encoding", "gzip, br"}}, ContentCoding::Identity},
        {{{"content-encoding", " gzip"}}, ContentCoding::Identity},
        {{{"content-encoding", ""}}, ContentCoding::Identity},
        {{{"content-encoding", "x-gzip"}}, ContentCoding::Identity},
        {{{"content-encoding", "gzip\x80"}}, ContentCoding::Identity},
        {{{"Content-Encoding", "gzip"}, {"content-encoding", "br"}}, ContentCoding::Gzip},
        {{{"content-encoding", "zstd"}, {"content-encoding", "br"}}, ContentCoding::Identity},
    };
    for (const auto& c : cases) EXPECT_EQ(fr::request_coding(headers(c.fields)), c.want);
}

TEST(RequestFormat, MsgpackPrefixOfTwentyOneBytes) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> fields;
        BodyFormat want;
    };
    // The 21 bytes are application/x-msgpack. Whatever follows them is ignored, so x-msgpackish
    // passes, while x-msgpac is one byte short and falls back to JSON. The case with \xc3\xa9 has
    // the full prefix and is still JSON, because a value with bytes outside ASCII is not read. A
    // second content-type field is not consulted.
    const std::vector<Case> cases = {
        {{}, BodyFormat::Json},
        {{{"content-type", "application/x-msgpack"}}, BodyFormat::MessagePack},
        {{{"content-type", "application/x-msgpack; charset=utf-8"}}, BodyFormat::MessagePack},
        {{{"content-type", "application/x-msgpackish"}}, BodyFormat::MessagePack},
        {{{"content-type", "application/x-msgpac"}}, BodyFormat::Json},
        {{{"content-type", "Application/X-MsgPack"}}, BodyFormat::Json},
        {{{"content-type", "application/json"}}, BodyFormat::Json},
        {{{"content-type", "application/msgpack"}}, BodyFormat::Json},
        {{{"content-type", "application/x-msgpack\xc3\xa9"}}, BodyFormat::Json},
        {{{"content-type", "text/plain"}, {"content-type", "application/x-msgpack"}}, BodyFormat::Json},
    };
    for (const auto& c : cases) EXPECT_EQ(fr::request_format(headers(c.fields)), c.want);
}

struct UndoCase {
    const char* what;
    std::string coding;  // "" for no header
    std::string body;
    int status;          // 0: success
    std::string result;  // the bytes on success, the text otherwise
};

TEST(UndoCoding, DecompressesOrAnswers) {
    using lib::compress::Coding;
    const std::string json = R"(["a","b","c"])";
    const std::string gz = pack(Coding::Gzip, json);
    // For an unknown coding the result is gz itself: the bytes are handed on still compressed,
    // without an error. The cut removes 12 bytes, more than the 8-byte gzip trailer, so the
    // compressed data is incomplete too. One extra byte after a complete stream is also an error,
    // not ignored.
    const std::vector<UndoCase> cases = {
        {"no header", "", json, 0, json},
        {"identity", "identity", json, 0, json},
        {"unknown coding leaves the bytes", "compress", gz, 0, gz},
        {"upper case leaves the bytes", "GZIP", gz, 0, gz},
        {"gzip", "gzip", gz, 0, json},
        {"br", "br", pack(Coding::Br, json), 0, json},
        {"lz4", "lz4", pack(Coding::Lz4, json), 0, json},
        {"deflate", "deflate", pack(Coding::Deflate, json), 0, json},
        {"empty gzip body", "gzip", "", 500, "Attempt to shutdown before finishing input"},
        {"gzip cut short", "gzip", gz.substr(0, gz.size() - 12), 500, "Attempt to shutdown before finishing input"},
        {"gzip with extra bytes", "gzip", gz + "!", 500, "Write after end of stream"},
        {"not gzip at all", "gzip", json, 500, "Invalid gzip header"},
        {"lz4 of something else", "lz4", json, 500, "ERROR_frameType_unknown"},
        {"brotli garbage", "br", std::string(40, '\xee'), 500, "brotli error"},
        {"deflate garbage", "deflate", "\xff\xff", 500, "invalid block type"},
    };
    for (const auto& c : cases) {
        Headers h;
        if (!c.coding.empty()) h.add("content-encoding", c.coding);
        // Both are fresh for each case, so a view or text left by an earlier case cannot make a
        // later one pass.
        std::string storage;
        std::string_view bytes;
        // The return value is the error answer: empty means success, and only then is bytes the
        // body to read.
        auto answer = fr::undo_coding(h, c.body, storage, bytes);
        if (c.status == 0) {
            ASSERT_FALSE(answer.has_value()) << c.what << ": " << answer->body;
            EXPECT_EQ(bytes, c.result) << c.what;
        } else {
            ASSERT_TRUE(answer.has_value()) << c.what;
            EXPECT_EQ(answer->status, c.status) << c.what;
            EXPECT_EQ(answer->body, c.result) << c.what;
            EXPECT_EQ(answer->headers.get("content-type"), "text/plain; charset=utf-8") << c.what;
        }
    }
}

TEST(UndoCoding, IdentityBodyIsNotCopied) {
    Headers h;
    std::string body = "[1,2,3]";
    std::string storage;
    std::string_view bytes;
    ASSERT_FALSE(fr::undo_coding(h, body, storage, bytes));
    // Equal pointers prove that the view lies on the caller's body and that storage was not used.
    // The body must therefore outlive bytes.
    EXPECT_EQ(bytes.data(), body.data());
    EXPECT_TRUE(storage.empty());
}

TEST(UndoCoding, SizeCapAsReceivedAndDecompressed) {
    using lib::compress::Coding;
    // kMaxBody is 67108864 bytes, which is 64 MiB. A run of blanks shrinks to very little, so the
    // packed body is far below the cap and only the size after decompression can trigger the 413.
    const std::string exact(fr::kMaxBody, ' ');
    // Every coding stops at the same limit (checked per coding with small
    // limits beside the compressor); two of them are run at full size here.
    for (auto [coding, lc] : {std::pair{"gzip", Coding::Gzip}, std::pair{"br", Coding::Br}}) {
        Headers h;
        h.add("content-encoding", coding);
        std::string storage;
        std::string_view bytes;
        // Exactly at the cap: taken.
        auto ok = fr::undo_coding(h, pack_fast(lc, exact), storage, bytes);
        ASSERT_FALSE(ok.has_value()) << coding << ": " << ok->body;
        // Only the size is compared; the packed input was a temporary that ended with the call.
        EXPECT_EQ(bytes.size(), fr::kMaxBody);
        // One byte past it after decompression: 413 with a text.
        auto over = fr::undo_coding(h, pack_fast(lc, exact + " "), storage, bytes);
        ASSERT_TRUE(over.has_value()) << coding;
        EXPECT_EQ(over->status, 413) << coding;
        EXPECT_EQ(over->body, "decompressed body is larger than 67108864 bytes");
        EXPECT_EQ(over->headers.get("content-type"), "text/plain; charset=utf-8");
    }
    // As received: a body past the cap is refused before anything else.
    Headers plain;
    std::string storage;
    std::string_view bytes;
    // No coding is set here, so the cap is checked on the body as it arrived, and the text says
    // "request body" where the compressed cases say "decompressed body".
    auto big = fr::undo_coding(plain, exact + " ", storage, bytes);
    ASSERT_TRUE(big.has_value());
    EXPECT_EQ(big->status, 413);
    EXPECT_EQ(big->body, "request body is larger than 67108864 bytes");
    // The cap itself is still allowed, as in the compressed cases; only the byte after it is
    // refused.
    EXPECT_FALSE(fr::undo_coding(plain, exact, storage, bytes).has_value());
}

}  // namespace

// ----- the whole decoder over records, lists and JSON values -----------------

namespace rec {
struct AuthPayload {
    std::string username;
    std::string password;
};
// The order of the names here is the order of the values in a MessagePack array, so swapping them
// would swap the two fields for positional input.
LIB_RECORD(AuthPayload, username, password);

// Wraps a free JSON value in a record, so the nesting test can count the record's own object as a
// level.
struct Holder {
    lib::json::Value v;
};
LIB_RECORD(Holder, v);
}  // namespace rec

namespace {

using List = std::vector<std::string>;

struct DecodeCase {
    const char* what;
    std::vector<std::pair<std::string, std::string>> fields;
    std::string body;
    int status;          // 200: decoded
    std::string result;  // the list joined by "|" on success, else the answer's text
};

std::string joined(const List& l) {
    std::string s;
    // The bar goes in front of an item once s holds text, so a and b give a|b.
    for (const auto& x : l) s += (s.empty() ? "" : "|") + x;
    return s;
}

TEST(FromRequest, ListOfStringsTable) {
    using lib::compress::Coding;
    const std::string json = R"(["a","b"])";
    // 0x92 is an array of two and 0xa1 a string of one byte. The literal is split because a and b
    // are hex digits and would otherwise be taken into the \xa1 escape.
    const std::string mp("\x92\xa1" "a\xa1" "b", 5);
    // GZIP in upper case hands the compressed bytes to the JSON reader, which fails at column 1;
    // with the proper token, damaged data stops at 500 before any reader runs, even under a
    // MessagePack content-type. The formats differ on what may follow the value: MessagePack
    // ignores extra bytes, JSON allows only white space. In the letter case the list takes 9
    // columns and the blank one, so the x is reported at column 11.
    const std::vector<DecodeCase> cases = {
        {"plain JSON", {}, json, 200, "a|b"},
        {"gzip JSON without content-type", {{"content-encoding", "gzip"}}, pack(Coding::Gzip, json), 200, "a|b"},
        {"upper-case GZIP is not undone", {{"content-encoding", "GZIP"}}, pack(Coding::Gzip, json), 422,
         "expected value at line 1 column 1"},
        {"identity", {{"content-encoding", "identity"}}, json, 200, "a|b"},
        {"other token leaves the body", {{"content-encoding", "compress"}}, json, 200, "a|b"},
        {"lz4 frame", {{"content-encoding", "lz4"}}, pack(Coding::Lz4, json), 200, "a|b"},
        {"lz4 marked, not a frame", {{"content-encoding", "lz4"}}, json, 500, "ERROR_frameType_unknown"},
        {"br", {{"content-encoding", "br"}}, pack(Coding::Br, json), 200, "a|b"},
        {"deflate msgpack", {{"content-encoding", "deflate"}, {"content-type", "application/x-msgpack"}},
         pack(Coding::Deflate, mp), 200, "a|b"},
        {"gzip cut short", {{"content-encoding", "gzip"}}, pack(Coding::Gzip, json).substr(0, 15), 500,
         "Attempt to shutdown before finishing input"},
        {"gzip with extra bytes", {{"content-encoding", "gzip"}}, pack(Coding::Gzip, json) + "x", 500,
         "Write after end of stream"},
        {"damaged gzip gives 500, never 422", {{"content-encoding", "gzip"}, {"content-type", "application/x-msgpack"}},
         "not gzip", 500, "Invalid gzip header"},
        {"msgpack with charset", {{"content-type", "application/x-msgpack; charset=utf-8"}}, mp, 200, "a|b"},
        {"msgpack body read as JSON", {{"content-type", "application/json"}}, mp, 422,
         "expected value at line 1 column 1"},
        {"empty body", {}, "", 422, "EOF while parsing a value at line 1 column 0"},
        {"msgpack followed by extra bytes", {{"content-type", "application/x-msgpack"}}, mp + "zz", 200, "a|b"},
        {"JSON followed by a letter", {}, json + " x", 422, "trailing characters at line 1 column 11"},
        {"JSON followed by white space", {}, json + " \r\n\t", 200, "a|b"},
        {"integer where a string is wanted", {}, "[1]", 422,
         "invalid type: integer `1`, expected a string at line 1 column 2"},
        {"object where a list is wanted", {}, "{}", 422,
         "invalid type: map, expected a sequence at line 1 column 0"},
        {"msgpack integer where a string is wanted", {{"content-type", "application/x-msgpack"}},
         std::string("\x91\x01", 2), 422, "invalid type: integer `1`, expected a string"},
    };
    for (const auto& c : cases) {
        // The result holds either the decoded list or a finished answer; ok() has to be checked
        // before *r or response() is used.
        auto r = fr::from_request<List>(headers(c.fields), c.body);
        if (c.status == 200) {
            ASSERT_TRUE(r.ok()) << c.what << ": " << r.response().body;
            EXPECT_EQ(joined(*r), c.result) << c.what;
        } else {
            ASSERT_FALSE(r.ok()) << c.what;
            EXPECT_EQ(r.response().status, c.status) << c.what;
            EXPECT_EQ(r.response().body, c.result) << c.what;
            EXPECT_EQ(r.response().headers.get("content-type"), "text/plain; charset=utf-8") << c.what;
        }
    }
}

TEST(FromRequest, EmptyMsgpackBody) {
    auto r = fr::from_request<List>(headers({{"content-type", "application/x-msgpack"}}), "");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.response().status, 422);
    // rfind with position 0 can match only at the start, so this is a prefix check; the rest of
    // the reader's message is left open.
    EXPECT_EQ(r.response().body.rfind("IO error while reading marker: ", 0), 0u) << r.response().body;
}

TEST(FromRequest, RecordsByNameOrByPosition) {
    // The keys come in the opposite order to the declaration, so a reader that went by position
    // would swap the two values.
    auto by_name = fr::from_request<rec::AuthPayload>(headers({}), R"({"password":"secret1","username":"admin"})");
    ASSERT_TRUE(by_name.ok()) << by_name.response().body;
    EXPECT_EQ(by_name->username, "admin");
    EXPECT_EQ(by_name->password, "secret1");
    // An array of two strings of 5 and 7 bytes: with the array marker and two length bytes that
    // makes the 15 passed as the length. No names are sent, so the first string must land in
    // username.
    auto by_position = fr::from_request<rec::AuthPayload>(headers({{"content-type", "application/x-msgpack"}}),
                                                          std::string("\x92\xa5" "admin\xa7" "secret1", 15));
    ASSERT_TRUE(by_position.ok()) << by_position.response().body;
    EXPECT_EQ(by_position->password, "secret1");
    auto missing = fr::from_request<rec::AuthPayload>(headers({}), R"({"username":"admin"})");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.response().status, 422);
    // Column 20 is the closing brace: a missing field is noticed only when the object ends.
    EXPECT_EQ(missing.response().body, "missing field `password` at line 1 column 20");
}

TEST(FromRequest, NestingLimits) {
    // Builds depth openings, the leaf and depth closings: a depth of 2 with brackets and an empty
    // leaf gives [[]].
    auto nested = [](int depth, const char* open, const char* close, const char* leaf) {
        std::string s;
        for (int i = 0; i < depth; ++i) s += open;
        s += leaf;
        for (int i = 0; i < depth; ++i) s += close;
        return s;
    };
    // JSON: the record's own object is the first level.
    auto ok = fr::from_request<rec::Holder>(headers({}), "{\"v\":" + nested(126, "[", "]", "") + "}");
    EXPECT_TRUE(ok.ok()) << ok.response().body;
    auto deep = fr::from_request<rec::Holder>(headers({}), "{\"v\":" + nested(127, "[", "]", "") + "}");
    ASSERT_FALSE(deep.ok());
    EXPECT_EQ(deep.response().status, 422);
    // Only the start of the text is checked, which leaves the exact column open.
    EXPECT_EQ(deep.response().body.rfind("recursion limit exceeded at line 1 column ", 0), 0u) << deep.response().body;
    // MessagePack: 1023 levels are read, 1024 are not.
    const auto mp = headers({{"content-type", "application/x-msgpack"}});
    // Each 0x91 opens an array of one item and the final 0xc0 is nil. MessagePack has no closing
    // bytes, so a repeated byte builds the nesting and nested() is not needed.
    auto mp_ok = fr::from_request<lib::json::Value>(mp, std::string(1023, '\x91') + '\xc0');
    EXPECT_TRUE(mp_ok.ok()) << mp_ok.response().body;
    auto mp_deep = fr::from_request<lib::json::Value>(mp, std::string(1024, '\x91') + '\xc0');
    ASSERT_FALSE(mp_deep.ok());
    // Unlike the JSON message, this text carries no line or column.
    EXPECT_EQ(mp_deep.response().body, "depth limit exceeded");
}

TEST(FromRequest, WholeRequestOverload) {
    lib::http::Request req;
    req.headers.add("content-encoding", "gzip");
    req.body = pack(lib::compress::Coding::Gzip, R"(["x"])");
    // This overload takes headers and body from the request itself. With no content-type set, the
    // unpacked bytes are read as JSON, as in the form with separate arguments.
    auto r = fr::from_request<List>(req);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(joined(*r), "x");
}

TEST(Unprocessable, TextOfTheReaderError) {
    lib::codec::Error e{"wrong msgpack marker Reserved"};
    // The reader's text becomes the body unchanged, with nothing added before or after it, so
    // clients see the codec's own wording.
    auto r = fr::unprocessable(e);
    EXPECT_EQ(r.status, 422);
    EXPECT_EQ(r.body, "wrong msgpack marker Reserved");
    EXPECT_EQ(r.headers.get("content-type"), "text/plain; charset=utf-8");
}

}  // namespace
