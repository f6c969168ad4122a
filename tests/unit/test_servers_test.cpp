// The test servers of the run answer, and isolate tests from each other.
#include "tests/support/servers.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>

namespace {

// Under CTest the servers come from the run's fixture, not from this process.
TEST(TestServers, UseTheRunsServersWhenTheFixtureRuns) {
    const char* state = std::getenv("QVN_TEST_SERVERS");
    if (state == nullptr) GTEST_SKIP() << "not run by CTest";
    std::ifstream in(state);
    ASSERT_TRUE(in) << "no state file " << state;
    std::stringstream text;
    text << in.rdbuf();
    // The newline in the search text ends the number, so port 543 would not be matched by a line
    // holding 5432.
    EXPECT_NE(text.str().find("pg.port=" + std::to_string(qvn_test::pg().port) + "\n"), std::string::npos);
    EXPECT_NE(text.str().find("s3.port=" + std::to_string(qvn_test::s3().port) + "\n"), std::string::npos);
}

TEST(TestServers, PostgresAnswersAndFreshDatabasesAreSeparate) {
    const auto& server = qvn_test::pg();
    EXPECT_EQ(server.host, "127.0.0.1");
    EXPECT_NE(server.port, 0);

    auto rows = qvn_test::pg_query(server.uri(), "SELECT 1, NULL::text");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0], "1");
    // SQL NULL comes back as nullopt, distinct from an empty string.
    EXPECT_EQ(rows[0][1], std::nullopt);

    std::string a = qvn_test::fresh_database("Servers Test");
    std::string b = qvn_test::fresh_database("Servers Test");
    EXPECT_NE(a, b);
    // The label "Servers Test" is lowercased and its blank becomes "_", then a suffix follows that
    // differs between calls, so equal labels do not collide.
    EXPECT_TRUE(std::regex_match(a, std::regex("postgres://postgres@127\\.0\\.0\\.1:[0-9]+/servers_test_[0-9a-z_]+")))
        << a;
    qvn_test::pg_query(a, "CREATE TABLE only_here (x int); INSERT INTO only_here VALUES (7)");
    EXPECT_EQ(qvn_test::pg_query(a, "SELECT x FROM only_here")[0][0], "7");
    // The table is looked up in the catalogue of the second database, which lists that database's
    // own tables; a count of 0 shows that the two share none of this.
    auto other = qvn_test::pg_query(b, "SELECT count(*) FROM pg_tables WHERE tablename = 'only_here'");
    EXPECT_EQ(other[0][0], "0");
    EXPECT_THROW(qvn_test::pg_query(a, "SELECT * FROM missing_table"), std::runtime_error);
}

TEST(TestServers, S3AnswersSignedRequestsOnly) {
    const auto& s3 = qvn_test::s3();
    EXPECT_EQ(s3.endpoint, "http://127.0.0.1:" + std::to_string(s3.port));
    EXPECT_EQ(s3.uri("b1"), "http://" + s3.access_key + ":" + s3.secret_key + "@127.0.0.1:" +
                                std::to_string(s3.port) + "/?bucket=b1");

    std::string bucket = s3.unique_bucket("Servers_Test");
    // Here "_" becomes "-", since bucket names may not contain underscores.
    EXPECT_TRUE(std::regex_match(bucket, std::regex("servers-test-[0-9a-z-]+"))) << bucket;
    EXPECT_NE(bucket, s3.unique_bucket("Servers_Test"));
    // A unique name alone creates nothing; the bucket has to exist before the PUT.
    s3.create_bucket(bucket);

    // Paths are passed already percent-encoded, and the same spelling is used for each later
    // request on this object.
    auto put = s3.request("PUT", "/" + bucket + "/dir/a%20b.txt", "hello", {"Content-Type: text/plain"});
    EXPECT_EQ(put.status, 200) << put.body;
    auto get = s3.request("GET", "/" + bucket + "/dir/a%20b.txt");
    EXPECT_EQ(get.status, 200);
    EXPECT_EQ(get.body, "hello");
    EXPECT_EQ(get.headers["content-type"], "text/plain");
    auto head = s3.request("HEAD", "/" + bucket + "/dir/a%20b.txt");
    EXPECT_EQ(head.status, 200);
    // A HEAD answer has no body, so the size is read from the header: "hello" is 5 bytes.
    EXPECT_EQ(head.headers["content-length"], "5");
    EXPECT_EQ(s3.request("GET", "/" + bucket + "/missing").status, 404);

    // Wrong secret: refused.
    qvn_test::S3Server wrong = s3;
    wrong.secret_key = "not-the-secret";
    EXPECT_EQ(wrong.request("GET", "/" + bucket + "/dir/a%20b.txt").status, 403);

    // An unsigned request (plain libcurl): refused.
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
    std::string url = s3.endpoint + "/" + bucket + "/dir/a%20b.txt";
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 10L);
    // Returning the full size tells libcurl that the data was consumed; any other count would
    // abort the transfer. The "+" turns the lambda into a plain function pointer, which a variadic
    // call needs.
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, +[](char*, size_t s, size_t n, void*) { return s * n; });
    // An HTTP error status is still a completed transfer for libcurl, so this is CURLE_OK and the
    // 403 must be read separately.
    ASSERT_EQ(curl_easy_perform(curl.get()), CURLE_OK);
    long status = 0;
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
    EXPECT_EQ(status, 403);
}

}  // namespace
