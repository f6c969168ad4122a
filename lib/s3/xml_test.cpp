// The readers of the store's XML answers and the writer of the multi-object
// delete request, on documents of the shapes S3 sends (per-key delete errors
// and a copy refused inside a 200 answer included: the test store never
// produces those).
#include "lib/s3/xml.hpp"

#include <gtest/gtest.h>

#include <pugixml.hpp>

namespace s3 = lib::s3;

namespace {

// The listing mixes the ways XML can write a character: named entities, a hexadecimal reference
// and a CDATA section. The expected keys are the decoded bytes, because a key is later sent back
// to the store as a name and an undecoded "&amp;" would name another object.
TEST(S3Xml, ListingPage) {
    const std::string xml = R"(<?xml version="1.0" encoding="UTF-8"?>
<ListBucketResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/">
  <Name>media</Name><Prefix>a &amp; b/</Prefix><KeyCount>3</KeyCount><MaxKeys>3</MaxKeys>
  <Delimiter>/</Delimiter><IsTruncated>true</IsTruncated>
  <ContinuationToken>tok1</ContinuationToken><NextContinuationToken>1/x+y=</NextContinuationToken>
  <Contents><Key>a &amp; b/x&lt;1&gt;&#x27;&quot;.txt</Key><LastModified>2024-01-02T03:04:05.000Z</LastModified>
    <ETag>"abc"</ETag><Size>12</Size><StorageClass>STANDARD</StorageClass></Contents>
  <Contents><Key> </Key><Size>not a number</Size></Contents>
  <Contents><Key><![CDATA[c<d]]></Key></Contents>
  <CommonPrefixes><Prefix>a &amp; b/sub/</Prefix></CommonPrefixes>
  <CommonPrefixes><Prefix>a &amp; b/zz/</Prefix></CommonPrefixes>
</ListBucketResult>)";
    auto page = s3::read_list_objects_v2(xml, 200);
    // The checks below reach through the result with "->", so a failed read has to stop the test
    // here.
    ASSERT_TRUE(page) << page.error().message();
    ASSERT_EQ(page->contents.size(), 3u);
    const auto& a = page->contents[0];
    EXPECT_EQ(a.key, "a & b/x<1>'\".txt");
    EXPECT_EQ(a.last_modified, "2024-01-02T03:04:05.000Z");
    EXPECT_EQ(a.etag, "\"abc\"");
    EXPECT_EQ(a.size, 12);
    EXPECT_EQ(a.storage_class, "STANDARD");
    EXPECT_EQ(page->contents[1].key, " ");  // white space is a key like any other
    // A size that is not a number reads as absent and does not fail the page: the entry keeps its
    // key, and the entry after it is still read.
    EXPECT_EQ(page->contents[1].size, std::nullopt);
    EXPECT_EQ(page->contents[1].last_modified, std::nullopt);
    // Inside CDATA the "<" is plain text, so the key is three characters and no element starts
    // there.
    EXPECT_EQ(page->contents[2].key, "c<d");
    EXPECT_EQ(page->common_prefixes, (std::vector<std::string>{"a & b/sub/", "a & b/zz/"}));
    EXPECT_EQ(page->is_truncated, true);
    EXPECT_EQ(page->next_continuation_token, "1/x+y=");
    EXPECT_EQ(page->continuation_token, "tok1");
    EXPECT_EQ(page->prefix, "a & b/");
    EXPECT_EQ(page->delimiter, "/");
    EXPECT_EQ(page->key_count, 3);

    // Neither an XML declaration nor a namespace is needed. Elements that are left out give empty
    // vectors or nullopt, while a written "false" is a present value: a caller can tell a last
    // page from an answer that never said whether it was one.
    auto empty = s3::read_list_objects_v2("<ListBucketResult><IsTruncated>false</IsTruncated></ListBucketResult>", 200);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->contents.empty());
    EXPECT_EQ(empty->is_truncated, false);
    EXPECT_EQ(empty->next_continuation_token, std::nullopt);

    // Line ends in a key, raw or as references, are the key's own bytes: a
    // key read with "\r" turned into "\n" names another object, which a
    // delete by prefix then reports deleted while the listed one stays.
    const std::pair<std::string, std::string> keys[] = {
        {"cr/a\rb", "cr/a\rb"}, {"cr/a\r\nb", "cr/a\r\nb"}, {"cr/a\r", "cr/a\r"},
        {"cr/a&#13;b", "cr/a\rb"}, {"cr/a&#13;&#10;b", "cr/a\r\nb"}, {"lf/a\nb", "lf/a\nb"}};
    // Raw and referenced line ends must give the same key. An XML parser that normalises line ends
    // would turn the five raw bytes of "a\r\nb" after the slash into "a\nb", yet keep the "\r" of
    // "&#13;", so the raw rows are the ones that catch it.
    for (const auto& [written, key] : keys) {
        auto one = s3::read_list_objects_v2("<ListBucketResult><Contents><Key>" + written +
                                                "</Key></Contents></ListBucketResult>",
                                            200);
        ASSERT_TRUE(one) << written;
        ASSERT_EQ(one->contents.size(), 1u) << written;
        EXPECT_EQ(one->contents[0].key, key) << written;
    }
}

// The two kinds of element are interleaved on purpose: the reader sorts them into two vectors, and
// each vector keeps the document's order. Here "a&b" and "v" stay neighbours in `deleted` although
// "locked" stands between them.
TEST(S3Xml, DeleteResultWithPerKeyErrors) {
    const std::string xml = R"(<?xml version="1.0" encoding="UTF-8"?>
<DeleteResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/">
  <Deleted><Key>a&amp;b</Key></Deleted>
  <Error><Key>locked</Key><Code>AccessDenied</Code><Message>Access Denied</Message></Error>
  <Deleted><Key>v</Key><VersionId>3</VersionId><DeleteMarker>true</DeleteMarker>
    <DeleteMarkerVersionId>4</DeleteMarkerVersionId></Deleted>
</DeleteResult>)";
    auto r = s3::read_delete_result(xml, 200);
    // A refusal of single keys is part of a good result, so the read succeeds even though the
    // document holds an <Error> below its root. An <Error> as the root would be a failure.
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->deleted.size(), 2u);
    EXPECT_EQ(r->deleted[0].key, "a&b");
    // A missing marker is nullopt, not false; the reader does not fill in a default.
    EXPECT_EQ(r->deleted[0].delete_marker, std::nullopt);
    EXPECT_EQ(r->deleted[1].key, "v");
    EXPECT_EQ(r->deleted[1].version_id, "3");
    EXPECT_EQ(r->deleted[1].delete_marker, true);
    EXPECT_EQ(r->deleted[1].delete_marker_version_id, "4");
    ASSERT_EQ(r->errors.size(), 1u);
    EXPECT_EQ(r->errors[0].key, "locked");
    EXPECT_EQ(r->errors[0].code, "AccessDenied");
    EXPECT_EQ(r->errors[0].message, "Access Denied");
    EXPECT_EQ(r->errors[0].version_id, std::nullopt);
}

// The reader has three outcomes to keep apart: a copy result, an error, and a success that holds
// no result. The status is 200 throughout, so only the body decides between them.
TEST(S3Xml, CopyResultAndRefusals) {
    auto ok = s3::read_copy_result(
        "<CopyObjectResult><LastModified>2024-01-02T03:04:05.000Z</LastModified><ETag>\"e\"</ETag></CopyObjectResult>",
        200);
    ASSERT_TRUE(ok);
    // The first check is for the read, this one for the optional inside it; both must hold before
    // a field is reached through (*ok)->.
    ASSERT_TRUE(*ok);
    EXPECT_EQ((*ok)->etag, "\"e\"");
    EXPECT_EQ((*ok)->last_modified, "2024-01-02T03:04:05.000Z");

    struct Case {
        std::string xml;
        std::string error;
    };
    // Whole messages are compared, positions included. The cut-off document is 34 bytes long (18 +
    // 6 + 3 + 7), so byte 33 is its last one, counted from 0; "not xml" has 7 bytes, so byte 7 is
    // just past its end. These offsets and the wording before them come from pugixml, so a change
    // in the library's reports can alter them.
    const Case cases[] = {
        // A copy the store gave up on after it had answered 200.
        {"<?xml version=\"1.0\"?>\n<Error><Code>InternalError</Code><Message>We encountered an internal error. "
         "Please try again.</Message><RequestId>r</RequestId></Error>",
         "InternalError: We encountered an internal error. Please try again. (HTTP 200)"},
        {"<CopyObjectResult><ETag>\"e\"</ETag>", "unreadable answer from the store (CopyObjectResult): "
                                                 "Start-end tags mismatch at byte 33"},
        {"<ListBucketResult/>", "unexpected answer from the store: <ListBucketResult> instead of <CopyObjectResult>"},
        {"not xml", "unreadable answer from the store (CopyObjectResult): No document element found at byte 7"},
    };
    for (const auto& c : cases) {
        auto r = s3::read_copy_result(c.xml, 200);
        ASSERT_FALSE(r) << c.xml;
        EXPECT_EQ(r.error().message(), c.error);
    }
    // No body: no result. A result element without children is a result
    // whose fields are absent, not a missing result.
    auto none = s3::read_copy_result(" \n", 200);
    // White space alone counts as an empty body, whereas "not xml" above, which also has no
    // element, is an error.
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    auto bare = s3::read_copy_result("<CopyObjectResult/>", 200);
    ASSERT_TRUE(bare);
    ASSERT_TRUE(*bare);
    // The condition is false only when both fields are absent.
    EXPECT_FALSE((*bare)->etag || (*bare)->last_modified);
}

TEST(S3Xml, ErrorDocuments) {
    auto e = s3::read_error("<Error><Code>NoSuchKey</Code><Message>The specified key does not exist.</Message>"
                            "<Key>a &lt; b</Key></Error>",
                            404);
    ASSERT_TRUE(e);
    // The status is the one passed to the reader, as the document does not hold it. The extra
    // <Key> element is accepted and does not show in the text.
    EXPECT_EQ(s3::describe(*e), "NoSuchKey: The specified key does not exist. (HTTP 404)");
    // An empty body and a root other than <Error> both give nullopt, not a failure, which leaves
    // the caller to describe the answer by its status and reason as below.
    EXPECT_FALSE(s3::read_error("", 403));
    EXPECT_FALSE(s3::read_error("<html>Forbidden</html>", 403));
    EXPECT_EQ(s3::describe(s3::StoreError{403, {}, {}}, "Forbidden"), "HTTP 403 Forbidden");
}

TEST(S3Xml, DeleteRequestEscapesKeys) {
    auto plain = s3::write_delete({{"a", std::nullopt}, {"b", "v1"}}, true);
    ASSERT_TRUE(plain);
    EXPECT_EQ(*plain,
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<Delete xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Object><Key>a</Key></Object>"
              "<Object><Key>b</Key><VersionId>v1</VersionId></Object><Quiet>true</Quiet></Delete>");
    // With no identifiers the root element is still written, and without `quiet` the <Quiet>
    // element is left out altogether, not written as false.
    EXPECT_EQ(*s3::write_delete({}, false),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<Delete xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"></Delete>");

    // Whatever a key holds, an XML parser reads back exactly that key.
    const std::vector<std::string> keys = {"a&b", "<x>", "q\"'", "]]>", "  spaced  ", "line\nfeed\r\nend\r",
                                           "tab\t", "ünï/日本", "&amp;", ""};
    // The identifiers follow the order of `keys`, so the list read back can be compared with it as
    // a whole.
    std::vector<s3::ObjectIdentifier> ids;
    for (const auto& k : keys) ids.push_back({k, std::nullopt});
    auto body = s3::write_delete(ids, false);
    ASSERT_TRUE(body);
    pugi::xml_document doc;
    // pugi::parse_default normalises line ends, so a "\r" written raw would come back as "\n"; the
    // keys with line ends match only because they were written as references. parse_ws_pcdata
    // keeps text that is nothing but white space, which pugixml would otherwise drop.
    ASSERT_TRUE(doc.load_string(body->c_str(), pugi::parse_default | pugi::parse_ws_pcdata));
    std::vector<std::string> back;
    // An element without text reads as "", so the empty key still takes its place in the list.
    for (auto o : doc.child("Delete").children("Object")) back.push_back(o.child("Key").text().get());
    EXPECT_EQ(back, keys);

    // The length 3 is given along with the bytes of the bad key. One such key fails the whole
    // request, although the identifier before it could be written; the position counts from 0
    // within the key, not within the request body.
    auto bad = s3::write_delete({{"ok", std::nullopt}, {std::string("x\x01y", 3), std::nullopt}}, false);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "an object key holds a control character that XML cannot carry (byte 1)");
}

}  // namespace
