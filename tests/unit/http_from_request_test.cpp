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
    std::string out(BrotliEncoderMaxCompressedSize(s.size()), '\0');
    std::size_t n = out.size();
    EXPECT_TRUE(BrotliEncoderCompress(1, 22, BROTLI_MODE_GENERIC, s.size(),
                                      reinterpret_cast<const std::uint8_t*>(s.data()), &n,
                                      reinterpret_cast<std::uint8_t*>(out.data())));
    out.resize(n);
    return out;
}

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
        std::string storage;
        std::string_view bytes;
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
    EXPECT_EQ(bytes.data(), body.data());
    EXPECT_TRUE(storage.empty());
}

TEST(UndoCoding, SizeCapAsReceivedAndDecompressed) {
    using lib::compress::Coding;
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
    auto big = fr::undo_coding(plain, exact + " ", storage, bytes);
    ASSERT_TRUE(big.has_value());
    EXPECT_EQ(big->status, 413);
    EXPECT_EQ(big->body, "request body is larger than 67108864 bytes");
    EXPECT_FALSE(fr::undo_coding(plain, exact, storage, bytes).has_value());
}

}  // namespace
