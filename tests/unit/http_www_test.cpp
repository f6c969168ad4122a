/*
 * Exercises static file serving from memory in three stages: a relative file name becomes a key, a
 * content coding and a media type; a directory tree is read into a map of entries under those
 * keys; a request path is answered from the map. The tree tests write real files and go through
 * `load`, which runs the asynchronous read to its end. Failure has two forms there: a walk error
 * goes to a callback and leaves the result ok, while a file that cannot be opened fails the whole
 * result. The serving and quoting tests fill the map by hand and need no disk.
 */
#include "src/http/www.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "lib/http_router/test_run.hpp"
#include "lib/runtime/runtime.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using quelvaron::http::www::Entry;
using quelvaron::http::www::Files;
using qvn_test::TempDir;

// Keeps the two ways of failing apart: `files` is the outcome of the whole read, `errors` the
// messages the walk reported while it went on.
struct Loaded {
    lib::Result<Files> files;
    std::vector<std::string> errors;
};

// On the shared runtime, not a private io_context: the tree is read on the
// blocking pool, whose thread may still be inside its post back to the caller's
// context when the task has ended there.
Loaded load(const std::string& root) {
    std::vector<std::string> errors;
    // The callback holds `errors` by reference. That works because block_on returns once the task
    // has ended, so the vector outlives the reports of the walk.
    auto r = lib::runtime::block_on(
        quelvaron::http::www::read_tree(root, [&](const std::string& e) { errors.push_back(e); }));
    return {std::move(r), std::move(errors)};
}

// A sorted set makes the comparisons independent of the order in which the map is iterated.
std::set<std::string> keys(const Files& f) {
    std::set<std::string> out;
    for (const auto& [k, v] : f) out.insert(k);
    return out;
}

TEST(WwwKeys, SuffixesAndMediaTypes) {
    struct Case {
        std::string rel, key, encoding, type;
    };
    // One coding suffix at most is taken off the end, and its case matters: "x.gz.br" loses ".br"
    // and becomes "/x.gz" coded as br, while "x.BR" stays whole as identity. The media type
    // ignores case, so "logo.PNG" is image/png. A backslash becomes "/", and the byte FF, which is
    // not valid UTF-8, becomes the three bytes EF BF BD of the replacement character. A name that
    // is nothing but ".br" leaves the bare key "/".
    for (const auto& c : std::vector<Case>{
             {"index.html", "/index.html", "identity", "text/html"},
             {"assets/app.js.gz", "/assets/app.js", "gzip", "text/javascript"},
             {"logo.PNG", "/logo.PNG", "identity", "image/png"},
             {"data.json.br", "/data.json", "br", "application/json"},
             {"archive.tar.gz", "/archive.tar", "gzip", "application/x-tar"},
             {"x.gz.br", "/x.gz", "br", "application/gzip"},
             {"x.BR", "/x.BR", "identity", "application/octet-stream"},
             {"x.br.gz", "/x.br", "gzip", "application/octet-stream"},
             {"noext", "/noext", "identity", "application/octet-stream"},
             {".hidden", "/.hidden", "identity", "application/octet-stream"},
             {"trail.", "/trail.", "identity", "application/octet-stream"},
             {"..a", "/..a", "identity", "application/octet-stream"},
             {"dir.d/file", "/dir.d/file", "identity", "application/octet-stream"},
             {"a\\b.css", "/a/b.css", "identity", "text/css"},
             {"bad\xFF.txt", "/bad\xEF\xBF\xBD.txt", "identity", "text/plain"},
             {"", "/", "identity", "application/octet-stream"},
             {".br", "/", "br", "application/octet-stream"},
             {"m.mjs", "/m.mjs", "identity", "application/javascript"},
             {"f.woff", "/f.woff", "identity", "application/font-woff"},
             {"f.WOFF2", "/f.WOFF2", "identity", "font/woff2"},
             {"app.webmanifest", "/app.webmanifest", "identity", "application/manifest+json"},
             {"x.map", "/x.map", "identity", "text/plain"},
             {"x.ico", "/x.ico", "identity", "image/x-icon"},
             {"x.wasm", "/x.wasm", "identity", "application/wasm"},
             {"x.svg", "/x.svg", "identity", "image/svg+xml"},
             {"x.xml", "/x.xml", "identity", "text/xml"},
         }) {
        auto k = quelvaron::http::www::key_for(c.rel);
        EXPECT_EQ(k.key, c.key) << c.rel;
        EXPECT_EQ(k.encoding, c.encoding) << c.rel;
        // The type is looked up from the key, after the coding suffix is gone. That is why
        // "assets/app.js.gz" is text/javascript and not application/gzip.
        EXPECT_EQ(quelvaron::http::www::media_type(k.key), c.type) << c.rel;
    }
    // A last component of ".." has no extension, and a trailing "/" is passed over, so
    // "/a/b.html/" is typed by "b.html".
    EXPECT_EQ(quelvaron::http::www::media_type("/a/.."), "application/octet-stream");
    EXPECT_EQ(quelvaron::http::www::media_type("/a/b.html/"), "text/html");
}

TEST(WwwLoad, ReadsTheTreeWithoutFollowingLinks) {
    TempDir d;
    d.write("index.html", "<html>index</html>");
    // The length is given because the data holds a NUL: built from the bare literal, the string
    // would end after three bytes instead of six.
    d.write("assets/app.js.gz", std::string("\x1f\x8b\x08\x00gz", 6));
    d.write("logo.PNG", "png");
    d.write("my file.txt", "blank");
    d.write("empty.txt", "");
    d.write("deep/er/still/x.css", "css");
    d.write("outside/secret.txt", "secret");
    // Both links point at things that are also in the tree under their own names. A followed link
    // would therefore show up as an extra key, "/link.html" or "/linkdir/secret.txt".
    fs::create_symlink(d.path() / "index.html", d.path() / "link.html");
    fs::create_directory_symlink(d.path() / "outside", d.path() / "linkdir");
    auto l = load(d.path().string());
    ASSERT_TRUE(l.files.ok()) << l.files.error().message();
    EXPECT_TRUE(l.errors.empty());
    // Comparing the whole set checks for absent keys as well as present ones. The blank in "my
    // file.txt" is kept as it is, and an empty file still gets an entry.
    EXPECT_EQ(keys(*l.files), (std::set<std::string>{"/index.html", "/assets/app.js", "/logo.PNG", "/my file.txt",
                                                       "/empty.txt", "/deep/er/still/x.css", "/outside/secret.txt"}));
    const Entry& js = l.files->at("/assets/app.js");
    // The data stays in its coded form, byte for byte as on disk; only the key and the encoding
    // field tell that it is gzip.
    EXPECT_EQ(js, (Entry{"text/javascript", "gzip", std::string("\x1f\x8b\x08\x00gz", 6)}));
    // The data is printed as decimal byte values: "png" is 112, 110, 103.
    EXPECT_EQ(l.files->at("/logo.PNG").fmt(), R"(Entry { content_type: "image/png", encoding: "identity", data: [112, 110, 103] })");

    // A root that is itself a link to a directory is walked.
    TempDir links;
    fs::create_directory_symlink(d.path() / "deep", links.path() / "root");
    auto l2 = load((links.path() / "root").string());
    ASSERT_TRUE(l2.files.ok());
    EXPECT_EQ(keys(*l2.files), (std::set<std::string>{"/er/still/x.css"}));
    // A root with a trailing "/" gives the same keys; a root that is a file gets "/".
    auto l3 = load(d.path().string() + "/deep/");
    EXPECT_EQ(keys(*l3.files), (std::set<std::string>{"/er/still/x.css"}));
    // This is the key that the empty relative name has in the table of the first test; the file's
    // own name leaves no trace in it.
    auto l4 = load((d.path() / "logo.PNG").string());
    EXPECT_EQ(keys(*l4.files), (std::set<std::string>{"/"}));
    // A root that is a link to a file is a link like any other: not served.
    fs::create_symlink(d.path() / "logo.PNG", links.path() / "file");
    auto l5 = load((links.path() / "file").string());
    // The skipped link counts neither as a failure nor as a walk error.
    ASSERT_TRUE(l5.files.ok());
    EXPECT_TRUE(l5.files->empty());
    EXPECT_TRUE(l5.errors.empty());
}

// The names "a", "a.br" and "a.gz" all reduce to the key "/a", so the map can hold one of them.
TEST(WwwLoad, OneKeyForSeveralFilesKeepsOne) {
    TempDir d;
    d.write("a", "plain");
    d.write("a.br", "brotli");
    d.write("a.gz", "gzip");
    auto l = load(d.path().string());
    ASSERT_TRUE(l.files.ok());
    ASSERT_EQ(l.files->size(), 1u);
    const Entry& e = l.files->at("/a");
    // Whichever the directory listed last; data and coding stay together.
    std::set<std::pair<std::string, std::string>> allowed = {{"identity", "plain"}, {"br", "brotli"}, {"gzip", "gzip"}};
    // Coding and data are looked up as a pair, so an entry that mixed them, such as "gzip" with
    // "brotli", would fail.
    EXPECT_TRUE(allowed.count({e.encoding, e.data})) << e.fmt();
}

TEST(WwwLoad, MissingRootIsOneWalkErrorAndAnEmptyMap) {
    auto l = load("/nonexistent/qvn-www");
    ASSERT_TRUE(l.files.ok());
    EXPECT_TRUE(l.files->empty());
    EXPECT_EQ(l.errors, std::vector<std::string>{
                            "IO error for operation on /nonexistent/qvn-www: No such file or directory (os error 2)"});
    EXPECT_EQ(quelvaron::http::www::key_list(*l.files), "[]");
}

// The two permission failures end differently. A directory that cannot be listed costs its own
// contents and one reported error, while a file that cannot be read makes the whole load fail.
TEST(WwwLoad, UnlistableDirectoryAndUnreadableFile) {
    if (::geteuid() == 0) GTEST_SKIP() << "permission bits do not bind root (covered by the end-to-end test)";
    TempDir d;
    d.write("ok.txt", "ok");
    d.write("closed/x.txt", "x");
    fs::permissions(d.path() / "closed", fs::perms::none);
    auto l = load(d.path().string());
    ASSERT_TRUE(l.files.ok());
    EXPECT_EQ(keys(*l.files), std::set<std::string>{"/ok.txt"});
    // Asserted, not just expected, because the next line indexes the first element.
    ASSERT_EQ(l.errors.size(), 1u);
    EXPECT_EQ(l.errors[0], "IO error for operation on " + (d.path() / "closed").string() +
                               ": Permission denied (os error 13)");
    // Access is given back before the second load, so that the unreadable file is the one failure
    // left in the tree. It also lets the directory's contents be deleted afterwards.
    fs::permissions(d.path() / "closed", fs::perms::owner_all);
    fs::permissions(d.path() / "ok.txt", fs::perms::none);
    auto l2 = load(d.path().string());
    ASSERT_FALSE(l2.files.ok());
    // Unlike a walk error, this message does not name the path.
    EXPECT_EQ(l2.files.error().message(), "Permission denied (os error 13)");
}

TEST(WwwKeyList, QuotesAndEscapesKeys) {
    Files f;
    f["/a\"b"] = Entry{"text/plain", "identity", ""};
    EXPECT_EQ(quelvaron::http::www::key_list(f), R"(["/a\"b"])");
    f["/c"] = Entry{"text/plain", "identity", ""};
    std::string list = quelvaron::http::www::key_list(f);
    // Either order is accepted, since the list follows the map's iteration order, which is not
    // part of the contract.
    EXPECT_TRUE(list == R"(["/a\"b", "/c"])" || list == R"(["/c", "/a\"b"])") << list;
}

TEST(WwwServe, AnswersFromMemoryWithIndexFallback) {
    Files f;
    f["/index.html"] = Entry{"text/html", "identity", "<html>"};
    f["/assets/app.js"] = Entry{"text/javascript", "gzip", "GZ"};
    f["/data.json"] = Entry{"application/json", "br", "BR"};
    f["/my file.txt"] = Entry{"text/plain", "identity", "blank"};
    f["/empty.txt"] = Entry{"text/plain", "identity", ""};
    struct Case {
        std::string path, type, encoding, body;
    };
    // The path is compared with the keys as it stands: no percent-decoding, no case folding, no
    // resolving of "..". Whatever misses gets "/index.html" with status 200. "/assets/app.js.gz"
    // misses too, because the key lost its ".gz" at load time. An empty file is a hit with an
    // empty body and does not fall back.
    for (const auto& c : std::vector<Case>{{"/assets/app.js", "text/javascript", "gzip", "GZ"},
                                           {"/assets/app.js.gz", "text/html", "identity", "<html>"},
                                           {"/", "text/html", "identity", "<html>"},
                                           {"", "text/html", "identity", "<html>"},
                                           {"/nothing/here", "text/html", "identity", "<html>"},
                                           {"/data.json", "application/json", "br", "BR"},
                                           {"/my file.txt", "text/plain", "identity", "blank"},
                                           {"/my%20file.txt", "text/html", "identity", "<html>"},
                                           {"/ASSETS/app.js", "text/html", "identity", "<html>"},
                                           {"/assets/../assets/app.js", "text/html", "identity", "<html>"},
                                           {"/empty.txt", "text/plain", "identity", ""}}) {
        auto res = quelvaron::http::www::answer(&f, c.path);
        EXPECT_EQ(res.status, 200) << c.path;
        // Asserted because the checks below index three fields, in this fixed order.
        ASSERT_EQ(res.headers.size(), 3u);
        EXPECT_EQ(res.headers.fields()[0].name, "content-type");
        EXPECT_EQ(res.headers.fields()[0].value, c.type) << c.path;
        EXPECT_EQ(res.headers.fields()[1].name, "content-encoding");
        EXPECT_EQ(res.headers.fields()[1].value, c.encoding) << c.path;
        EXPECT_EQ(res.headers.fields()[2].name, "content-length");
        // The length counts the stored, coded bytes: "GZ" gives "2".
        EXPECT_EQ(res.headers.fields()[2].value, std::to_string(c.body.size())) << c.path;
        EXPECT_EQ(res.body_bytes(), c.body) << c.path;
    }
    // The "/" key, when a root file produced it, wins over the fallback.
    Files root;
    root["/"] = Entry{"application/octet-stream", "identity", "root"};
    root["/index.html"] = Entry{"text/html", "identity", "<html>"};
    EXPECT_EQ(quelvaron::http::www::answer(&root, "/").body_bytes(), "root");

    // Without "/index.html" there is nothing to fall back on, so a miss is a 404 with an empty
    // body. An empty map and a null map pointer give the same status.
    Files no_index;
    no_index["/a.txt"] = Entry{"text/plain", "identity", "a"};
    EXPECT_EQ(quelvaron::http::www::answer(&no_index, "/b").status, 404);
    EXPECT_TRUE(quelvaron::http::www::answer(&no_index, "/b").body_bytes().empty());
    Files empty;
    EXPECT_EQ(quelvaron::http::www::answer(&empty, "/").status, 404);
    EXPECT_EQ(quelvaron::http::www::answer(nullptr, "/").status, 404);
}

}  // namespace
