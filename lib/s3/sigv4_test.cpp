// The signer against AWS's published Signature Version 4 examples, and against
// botocore signing the same requests (lib/s3/botocore_sign.py).
#include "lib/s3/sigv4.hpp"

#include "lib/digest/digest.hpp"
#include "lib/digest/encoding.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

namespace s3 = lib::s3;
using lib::http::Headers;

namespace {

std::chrono::system_clock::time_point at(int y, int mo, int d, int h, int mi, int s) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    return std::chrono::system_clock::from_time_t(::timegm(&tm));
}

const s3::Credentials kExampleCredentials{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"};
const std::string kEmptyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// The S3 examples of AWS's Signature Version 4 documentation (bucket
// examplebucket, 24 May 2013, us-east-1, the example key pair).
TEST(SigV4, AwsS3Examples) {
    struct Case {
        const char* name;
        const char* method;
        std::string path;
        std::string query;
        std::vector<std::pair<std::string, std::string>> headers;  // besides host and the two x-amz ones
        std::string payload_hash;
        std::string signed_headers;
        std::string signature;
    };
    const Case cases[] = {
        {"GET object", "GET", "/test.txt", "", {{"range", "bytes=0-9"}}, kEmptyHash,
         "host;range;x-amz-content-sha256;x-amz-date",
         "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
        {"PUT object", "PUT", "/" + s3::uri_encode("test$file.text", true), "",
         {{"date", "Fri, 24 May 2013 00:00:00 GMT"}, {"x-amz-storage-class", "REDUCED_REDUNDANCY"}},
         lib::digest::hex(lib::digest::sha256("Welcome to Amazon S3.")),
         "date;host;x-amz-content-sha256;x-amz-date;x-amz-storage-class",
         "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd"},
        {"GET bucket lifecycle", "GET", "/", s3::canonical_query({{"lifecycle", ""}}), {}, kEmptyHash,
         "host;x-amz-content-sha256;x-amz-date", "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
        {"GET bucket (list objects)", "GET", "/", s3::canonical_query({{"prefix", "J"}, {"max-keys", "2"}}), {},
         kEmptyHash, "host;x-amz-content-sha256;x-amz-date",
         "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
    };
    for (const auto& c : cases) {
        Headers h;
        h.add("host", "examplebucket.s3.amazonaws.com");
        for (const auto& [n, v] : c.headers) h.add(n, v);
        s3::sign(h, c.method, c.path, c.query, c.payload_hash, kExampleCredentials, "us-east-1", "s3",
                 at(2013, 5, 24, 0, 0, 0));
        EXPECT_EQ(h.get("x-amz-date"), "20130524T000000Z") << c.name;
        EXPECT_EQ(h.get("x-amz-content-sha256"), c.payload_hash) << c.name;
        EXPECT_EQ(h.get("authorization"),
                  "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
                  "SignedHeaders=" + c.signed_headers + ", Signature=" + c.signature)
            << c.name;
    }
}

// The general example of the documentation (IAM ListUsers, 30 August 2015):
// every step of the signature, without the S3 payload header.
TEST(SigV4, AwsGeneralExampleStepByStep) {
    Headers h;
    h.add("content-type", "application/x-www-form-urlencoded; charset=utf-8");
    h.add("host", "iam.amazonaws.com");
    h.add("x-amz-date", "20150830T123600Z");
    auto c = s3::canonical_request("GET", "/", s3::canonical_query({{"Version", "2010-05-08"}, {"Action", "ListUsers"}}),
                                   h, kEmptyHash);
    EXPECT_EQ(c.request,
              "GET\n/\nAction=ListUsers&Version=2010-05-08\n"
              "content-type:application/x-www-form-urlencoded; charset=utf-8\nhost:iam.amazonaws.com\n"
              "x-amz-date:20150830T123600Z\n\ncontent-type;host;x-amz-date\n" +
                  kEmptyHash);
    EXPECT_EQ(lib::digest::hex(lib::digest::sha256(c.request)),
              "f536975d06c0309214f805bb90ccff089219ecd68b2577efef23edd43b7e1a59");
    auto scope = s3::credential_scope("20150830", "us-east-1", "iam");
    auto sts = s3::string_to_sign("20150830T123600Z", scope, c.request);
    EXPECT_EQ(sts,
              "AWS4-HMAC-SHA256\n20150830T123600Z\n20150830/us-east-1/iam/aws4_request\n"
              "f536975d06c0309214f805bb90ccff089219ecd68b2577efef23edd43b7e1a59");
    EXPECT_EQ(s3::signature("wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "20150830", "us-east-1", "iam", sts),
              "5d672d79c15b13162d9279b0855cfba6789a8edb4c82c400e06b5924a6f2b5d7");
}

TEST(SigV4, CanonicalHeaderValues) {
    Headers h;
    h.add("x-b", "  two   inner\t blanks  ");
    h.add("x-a", "first");
    h.add("x-a", "second");
    auto c = s3::canonical_request("GET", "", "", h, "UNSIGNED-PAYLOAD");
    EXPECT_EQ(c.request, "GET\n/\n\nx-a:first,second\nx-b:two inner blanks\n\nx-a;x-b\nUNSIGNED-PAYLOAD");
    EXPECT_EQ(c.signed_headers, "x-a;x-b");
}

// ------------------------------------------------------------------ botocore

std::string hex(std::string_view s) { return lib::digest::hex(s); }

std::string hex_decode(std::string_view h) {
    std::string out;
    for (std::size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
    return out;
}

struct Signed {
    std::string signature;
    std::string canonical;
};

// Runs the botocore reference over the requests and keys.
std::pair<std::vector<Signed>, std::vector<std::string>> botocore(const std::string& job) {
    const char* src = std::getenv("QVN_SOURCE_DIR");
    std::string dir = src ? src : ".";
    char tmpl[] = "/tmp/qvn-sigv4-XXXXXX";
    int fd = ::mkstemp(tmpl);
    ::close(fd);
    std::ofstream(tmpl) << job;
    std::string cmd = "python3 " + dir + "/lib/s3/botocore_sign.py < " + tmpl;
    std::unique_ptr<FILE, decltype(&::pclose)> p(::popen(cmd.c_str(), "r"), &::pclose);
    std::string out;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p.get())) out.append(buf, n);
    int rc = ::pclose(p.release());
    std::remove(tmpl);
    EXPECT_EQ(rc, 0) << "botocore_sign.py failed (python3-botocore installed?)";
    std::vector<Signed> sigs;
    std::vector<std::string> keys;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("S ", 0) == 0) {
            auto sp = line.find(' ', 2);
            sigs.push_back(Signed{line.substr(2, sp - 2), hex_decode(line.substr(sp + 1))});
        } else if (line.rfind("K ", 0) == 0) {
            keys.push_back(line.substr(2));
        }
    }
    return {sigs, keys};
}

TEST(SigV4, MatchesBotocore) {
    const std::vector<std::string> keys = {
        "plain.txt", "a b", "a+b", "a&b=c", "x<y>&'\"", "100%", "%41", "dir/sub/file.txt", "/leading//double/",
        "ünïcödé/日本語.txt", "emoji 😀", "~tilde_-.", "q?x#y", "*()!'", ":@,;$[]{}|\\^`", "tab\there",
    };
    struct Req {
        std::string method;
        std::string key;  // "" for a bucket request
        std::vector<std::pair<std::string, std::string>> params;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string payload_hash;
    };
    std::vector<Req> reqs = {
        {"GET", "", {{"list-type", "2"}, {"prefix", "ünï cödé/a+b&c=d"}, {"delimiter", "/"}}, {}, kEmptyHash},
        {"GET", "", {{"list-type", "2"}, {"continuation-token", "1/AbC+dEf=="}, {"max-keys", "3"}, {"prefix", ""}},
         {}, kEmptyHash},
        {"POST", "", {{"delete", ""}}, {{"content-type", "application/xml"}, {"content-md5", "1B2M2Y8AsgTpgAmY7PhCfg=="}},
         lib::digest::hex(lib::digest::sha256("<Delete/>"))},
        {"HEAD", "", {}, {}, kEmptyHash},
    };
    for (const auto& k : keys) {
        reqs.push_back({"GET", k, {}, {{"range", "bytes=0-9"}}, kEmptyHash});
        reqs.push_back({"PUT", k, {}, {{"content-type", "text/plain;  charset=utf-8"}, {"content-encoding", "gzip"}},
                        std::string(s3::kUnsignedPayload)});
        reqs.push_back({"PUT", "copy", {}, {{"x-amz-copy-source", s3::uri_encode("bucket/" + k, true)}}, kEmptyHash});
    }

    const s3::Credentials creds{"test-access", "test+secret/with=symbols"};
    const auto now = at(2024, 2, 29, 23, 59, 58);
    auto path_of = [](const Req& r) { return "/bucket" + (r.key.empty() ? "" : "/" + s3::uri_encode(r.key, true)); };
    auto headers_of = [](const Req& r) {
        Headers h;
        h.add("host", "127.0.0.1:9000");
        for (const auto& [n, v] : r.headers) h.add(n, v);
        return h;
    };
    std::string job = "{\"requests\": [";
    std::vector<std::string> mine;
    for (std::size_t i = 0; i < reqs.size(); ++i) {
        const auto& r = reqs[i];
        const std::string path = path_of(r);
        Headers h = headers_of(r);
        s3::sign(h, r.method, path, s3::canonical_query(r.params), r.payload_hash, creds, "default", "s3", now);
        mine.push_back(std::string(*h.get("authorization")));
        if (i) job += ", ";
        job += "{\"method\": \"" + hex(r.method) + "\", \"url\": \"" + hex("http://127.0.0.1:9000" + path) +
               "\", \"region\": \"" + hex("default") + "\", \"date\": \"" + hex("20240229T235958Z") +
               "\", \"access\": \"" + hex(creds.access_key) + "\", \"secret\": \"" + hex(creds.secret_key) +
               "\", \"params\": [";
        for (std::size_t j = 0; j < r.params.size(); ++j)
            job += std::string(j ? ", " : "") + "[\"" + hex(r.params[j].first) + "\", \"" + hex(r.params[j].second) + "\"]";
        job += "], \"headers\": [";
        bool first = true;
        for (const auto& f : h) {
            if (f.name == "authorization") continue;
            job += std::string(first ? "" : ", ") + "[\"" + hex(f.name) + "\", \"" + hex(f.value) + "\"]";
            first = false;
        }
        job += "]}";
    }
    job += "], \"keys\": [";
    for (std::size_t i = 0; i < keys.size(); ++i) job += std::string(i ? ", " : "") + "\"" + hex(keys[i]) + "\"";
    job += "]}";

    auto [sigs, encoded] = botocore(job);
    ASSERT_EQ(sigs.size(), reqs.size());
    for (std::size_t i = 0; i < reqs.size(); ++i) {
        const auto& r = reqs[i];
        const std::string path = path_of(r);
        Headers h = headers_of(r);
        h.add("x-amz-date", "20240229T235958Z");
        h.add("x-amz-content-sha256", r.payload_hash);
        auto c = s3::canonical_request(r.method, path, s3::canonical_query(r.params), h, r.payload_hash);
        EXPECT_EQ(c.request, sigs[i].canonical) << r.method << " " << path;
        EXPECT_NE(mine[i].find("Signature=" + sigs[i].signature), std::string::npos) << r.method << " " << path;
    }
    ASSERT_EQ(encoded.size(), keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(s3::uri_encode(keys[i], true), encoded[i]) << keys[i];
}

}  // namespace
