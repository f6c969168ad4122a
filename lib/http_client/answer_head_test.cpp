/*
 * Feeds heads held in memory to read_plain_head and checks the verdict and what it fills in. One
 * test walks a table of whole answers, each row pairing the bytes with the outcome expected, then
 * looks closer at one of them. The other builds heads around a single field value and puts every
 * possible byte at every position of it. Each call gets a fresh AnswerHead, read only after a Done
 * verdict, so no case leans on an earlier one.
 */
#include "lib/http_client/answer_head.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using lib::http_client::detail::AnswerHead;
using lib::http_client::detail::HeadVerdict;
using lib::http_client::detail::read_plain_head;

// Which heads are read plainly, and what is left to the general parser.
TEST(AnswerHead, PlainFormsAreReadAndEverythingElseIsLeftToTheGeneralParser) {
    struct Case {
        const char* name;
        std::string in;
        HeadVerdict verdict;
        // The expectations from here on count for Done rows alone; other rows leave them at their
        // defaults, which are never compared.
        int status = 0;
        std::uint64_t body = 0;
        bool keep_alive = false;
        bool head_request = false;
    };
    // The head is 94 bytes and four bytes of body follow it, so a size that ran on into the body
    // would show. The blanks around the ETag value are there to be trimmed.
    const std::string nginx =
        "HTTP/1.1 200 OK\r\nServer: nginx\r\nContent-Length: 2048\r\nConnection: keep-alive\r\n"
        "ETag:  \"x\" \t\r\n\r\nbody";
    // Rows name the form they stand for. The one with a NUL passes its length, 46, because a
    // string made from the bare literal would end at that byte.
    const Case cases[] = {
        {"typical", nginx, HeadVerdict::Done, 200, 2048, true},
        {"partial", nginx.substr(0, 40), HeadVerdict::NeedMore},
        {"close", "HTTP/1.1 404 Not Found\r\nconnection: Close\r\ncontent-length: 0\r\n\r\n", HeadVerdict::Done, 404, 0,
         false},
        {"1.0 keep-alive", "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 3\r\n\r\n", HeadVerdict::Done,
         200, 3, true},
        {"1.0 default", "HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\n", HeadVerdict::Done, 200, 3, false},
        {"no body on 204", "HTTP/1.1 204 No Content\r\n\r\n", HeadVerdict::Done, 204, 0, true},
        {"no body on 304", "HTTP/1.1 304 Not Modified\r\nContent-Length: 9\r\n\r\n", HeadVerdict::Done, 304, 0, true},
        {"no body for HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n", HeadVerdict::Done, 200, 0, true, true},
        {"empty reason", "HTTP/1.1 200 \r\nContent-Length: 1\r\n\r\n", HeadVerdict::Done, 200, 1, true},
        // Left to the general parser.
        {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", HeadVerdict::Other},
        {"until close", "HTTP/1.1 200 OK\r\n\r\n", HeadVerdict::Other},
        {"interim", "HTTP/1.1 100 Continue\r\n\r\n", HeadVerdict::Other},
        {"upgrade", "HTTP/1.1 101 Switching\r\nUpgrade: x\r\nConnection: upgrade\r\n\r\n", HeadVerdict::Other},
        {"two lengths", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\n", HeadVerdict::Other},
        {"length list", "HTTP/1.1 200 OK\r\nContent-Length: 1, 1\r\n\r\n", HeadVerdict::Other},
        {"folded line", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nX: a\r\n b\r\n\r\n", HeadVerdict::Other},
        {"bare LF", "HTTP/1.1 200 OK\nContent-Length: 1\r\n\r\n", HeadVerdict::Other},
        {"space before colon", "HTTP/1.1 200 OK\r\nContent-Length : 1\r\n\r\n", HeadVerdict::Other},
        {"control byte", std::string("HTTP/1.1 200 OK\r\nX: a\0b\r\nContent-Length: 1\r\n\r\n", 46),
         HeadVerdict::Other},
        {"no reason", "HTTP/1.1 200\r\nContent-Length: 1\r\n\r\n", HeadVerdict::Other},
        {"other version", "HTTP/2.0 200 OK\r\nContent-Length: 1\r\n\r\n", HeadVerdict::Other},
        {"not HTTP", "ICY 200 OK\r\n\r\n", HeadVerdict::Other},
        {"close and keep-alive", "HTTP/1.0 200 OK\r\nConnection: close, keep-alive\r\nContent-Length: 1\r\n\r\n",
         HeadVerdict::Other},
        {"over the limit", "HTTP/1.1 200 OK\r\nX: " + std::string(200, 'a') + "\r\nContent-Length: 1\r\n\r\n",
         HeadVerdict::Other},
        {"no end within the limit", "HTTP/1.1 200 OK\r\nX: " + std::string(200, 'a'), HeadVerdict::Other},
    };
    for (const auto& c : cases) {
        AnswerHead h;
        // With a limit of 128 the 94-byte head fits, and its first 40 bytes can still grow into
        // one (NeedMore). The rows with 200 filler bytes are past the limit, so they are Other
        // with or without an end.
        const auto verdict = read_plain_head(c.in, c.head_request, 128, h);
        EXPECT_EQ(static_cast<int>(verdict), static_cast<int>(c.verdict)) << c.name;
        if (verdict != HeadVerdict::Done || c.verdict != HeadVerdict::Done) continue;
        EXPECT_EQ(h.status, c.status) << c.name;
        EXPECT_EQ(h.body_length, c.body) << c.name;
        EXPECT_EQ(h.keep_alive, c.keep_alive) << c.name;
        // The size includes the closing empty line, so the four bytes before it must be the two
        // line ends.
        EXPECT_EQ(c.in.substr(h.size - 4, 4), "\r\n\r\n") << c.name;
    }
    AnswerHead h;
    ASSERT_EQ(read_plain_head(nginx, false, 128, h), HeadVerdict::Done);
    EXPECT_EQ(h.reason, "OK");
    EXPECT_EQ(h.version, 11);
    EXPECT_EQ(h.size, nginx.size() - 4);
    std::vector<std::string> fields;
    for (const auto& f : h.headers) fields.push_back(f.name + "=" + f.value);
    EXPECT_EQ(fields, (std::vector<std::string>{"server=nginx", "content-length=2048", "connection=keep-alive",
                                                "etag=\"x\""}));
}

// A field value takes HTAB, SP, visible ASCII and bytes from 0x80 up; any
// other byte, wherever it stands in a value of any length, leaves the head
// to the general parser. Values shorter and longer than a word, with more
// of the head after them and as the last bytes before the head's end.
TEST(AnswerHead, EveryByteOfAFieldValueIsChecked) {
    // The lengths fall on, just below and just above 8 and 16, where a check that takes eight
    // bytes at a time would pass from whole words to leftover bytes.
    for (std::size_t size : {1, 2, 7, 8, 9, 15, 16, 17, 20}) {
        for (bool last : {false, true}) {
            for (std::size_t at = 0; at < size; ++at) {
                // An int, since an unsigned char could never reach 256 and the loop would not end.
                for (int b = 0; b < 256; ++b) {
                    std::string value(size, 'v');
                    value[at] = static_cast<char>(b);
                    const std::string in =
                        last ? "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nX-Long: " + value + "\r\n\r\n"
                             : "HTTP/1.1 200 OK\r\nX-Long: " + value + "\r\nContent-Length: 1\r\n\r\n";
                    // CR and LF count as other bytes too: alone inside the value they must not
                    // pass for a line end.
                    const bool text = b == '\t' || (b >= 0x20 && b != 0x7F);
                    AnswerHead h;
                    // The longest head built here is 68 bytes, so the limit of 256 never decides
                    // the verdict.
                    const auto verdict = read_plain_head(in, false, 256, h);
                    ASSERT_EQ(verdict == HeadVerdict::Done, text)
                        << "byte " << b << " at " << at << " of " << size << (last ? ", last" : "");
                    if (!text) continue;
                    // A blank placed at either edge is trimmed, one in the middle stays; a value
                    // of a single blank becomes empty.
                    std::string_view want = value;
                    while (!want.empty() && (want.front() == ' ' || want.front() == '\t')) want.remove_prefix(1);
                    while (!want.empty() && (want.back() == ' ' || want.back() == '\t')) want.remove_suffix(1);
                    ASSERT_EQ(h.headers.get("x-long"), want) << "byte " << b << " at " << at << " of " << size;
                }
            }
        }
    }
}

}  // namespace
