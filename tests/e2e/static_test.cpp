// The statically linked release executable (static/quelvaron beside the dynamic binary):
// nothing for the loader to do, and it starts and serves inside a root directory of its
// own that holds only the executable, /etc/hosts, its web root and its TLS files, talking
// to this run's PostgreSQL and S3 test servers by numeric address with the user in the URI.
#include <elf.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/http_client.hpp"
#include "tests/support/process.hpp"
#include "tests/support/servers.hpp"
#include "tests/support/service.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path static_binary() { return fs::path(qvn_test::binary_path()).parent_path() / "static" / "quelvaron"; }

// What the ELF program headers say about loading: an interpreter (PT_INTERP) and a
// dynamic section (PT_DYNAMIC) are what a dynamically linked executable has.
struct ElfLoad {
    bool elf64_x86_64 = false;
    bool executable = false;  // ET_EXEC: fixed addresses, no loader needed
    bool interpreter = false;
    bool dynamic = false;
};

ElfLoad read_elf(const fs::path& path) {
    ElfLoad r;
    std::ifstream in(path, std::ios::binary);
    Elf64_Ehdr eh{};
    if (!in.read(reinterpret_cast<char*>(&eh), sizeof eh)) return r;
    r.elf64_x86_64 = std::equal(eh.e_ident, eh.e_ident + SELFMAG, ELFMAG) && eh.e_ident[EI_CLASS] == ELFCLASS64 &&
                     eh.e_machine == EM_X86_64;
    r.executable = eh.e_type == ET_EXEC;
    for (unsigned i = 0; i < eh.e_phnum; ++i) {
        Elf64_Phdr ph{};
        in.seekg(static_cast<std::streamoff>(eh.e_phoff + std::uint64_t(i) * eh.e_phentsize));
        if (!in.read(reinterpret_cast<char*>(&ph), sizeof ph)) break;
        r.interpreter |= ph.p_type == PT_INTERP;
        r.dynamic |= ph.p_type == PT_DYNAMIC;
    }
    return r;
}

TEST(E2eStatic, TheExecutableNeedsNoLoaderAndNoSharedLibrary) {
    const fs::path bin = static_binary();
    ASSERT_TRUE(fs::is_regular_file(bin)) << bin;
    ElfLoad elf = read_elf(bin);
    EXPECT_TRUE(elf.elf64_x86_64);
    EXPECT_TRUE(elf.executable);
    EXPECT_FALSE(elf.interpreter);
    EXPECT_FALSE(elf.dynamic);
    auto ldd = qvn_test::run({.args = {bin.string()}, .program = "/usr/bin/ldd"});
    EXPECT_NE((ldd.out + ldd.err).find("not a dynamic executable"), std::string::npos) << ldd.out << ldd.err;
    // The dynamic one, for contrast, is what the check above would catch.
    EXPECT_TRUE(read_elf(qvn_test::binary_path()).interpreter);
}

// The root's files: the executable as /quelvaron, /etc/hosts and a web root with /index.html.
void fill_root(const qvn_test::TempDir& root, const std::string& hosts) {
    fs::copy_file(static_binary(), root / "quelvaron");
    root.write("etc/hosts", hosts);
    root.write("www/index.html", "<html>static</html>");
}

// The command that runs a program with `root` as its "/": chroot as root; without root, a
// user namespace of its own (util-linux unshare) gives the same.
std::vector<std::string> enter(const fs::path& root) {
    if (::geteuid() == 0) return {"/usr/sbin/chroot", root.string()};
    return {"/usr/bin/unshare", "--map-root-user", "--root=" + root.string()};
}

// Whether the service could not be given its root: no chroot without root, and no user
// namespace either (the test is then skipped, saying why).
bool no_root_of_its_own(qvn_test::Service& svc) {
    if (::geteuid() == 0 || svc.ready()) return false;
    svc.process().wait(10s);
    return svc.process().err().rfind("unshare:", 0) == 0;
}

// The service's tables (schema.table) in the database behind `uri`.
std::vector<std::string> tables(const std::string& uri) {
    std::vector<std::string> r;
    for (const auto& row : qvn_test::pg_query(
             uri, "SELECT table_schema || '.' || table_name FROM information_schema.tables "
                  "WHERE table_schema NOT IN ('pg_catalog', 'information_schema') ORDER BY 1"))
        r.push_back(row.at(0).value_or(""));
    return r;
}

TEST(E2eStatic, ServesAloneInAnEmptyRoot) {
    qvn_test::TempDir root("qvn-static-root");
    fill_root(root, "127.0.0.1 localhost\n");
    root.write("www/assets/app.txt", "served from the chroot");
    std::string openssl = "cd '" + root.path().string() +
                          "' && mkdir -p tls && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1"
                          " -nodes -keyout tls/key.pem -out tls/cert.pem -days 2 -subj /CN=localhost"
                          " -addext subjectAltName=IP:127.0.0.1"
                          " >/dev/null 2>&1 && chmod -R a+rX tls";
    ASSERT_EQ(std::system(openssl.c_str()), 0) << "openssl failed";

    const qvn_test::EnvMap settings = {
        {"QVN_USE_HTTPS", "true"},
        {"QVN_WWW_PATH", "/www"},
        {"QVN_HTTPS_CERT_PATH", "/tls/cert.pem"},
        {"QVN_HTTPS_KEY_PATH", "/tls/key.pem"},
        {"QVN_CONFIG_PATH", "/config.toml"},
    };
    auto env = settings;
    // postgres://postgres@127.0.0.1:<port>/<fresh database>: numeric host, user named.
    env["QVN_DB_URI"] = qvn_test::fresh_database("static");
    ASSERT_NE(env["QVN_DB_URI"].find("://postgres@127.0.0.1:"), std::string::npos) << env["QVN_DB_URI"];
    qvn_test::Service svc({.env = env, .command_prefix = enter(root.path()), .program = "/quelvaron"});
    if (no_root_of_its_own(svc)) GTEST_SKIP() << "no root of its own: " << svc.process().err();
    ASSERT_TRUE(svc.ready()) << svc.process().out() << svc.process().err();

    auto file = svc.get("/assets/app.txt");
    EXPECT_EQ(file.status, 200) << file.error;
    EXPECT_EQ(file.body, "served from the chroot");
    auto index = svc.get("/no/such/file");
    EXPECT_EQ(index.body, "<html>static</html>");

    auto id = svc.get("/api/object-id");
    EXPECT_EQ(id.status, 200) << id.error;
    EXPECT_TRUE(std::regex_match(id.body, std::regex("[0-9a-f]{24}"))) << id.body;

    // TLS (OpenSSL linked in): HTTP/2 by ALPN and HTTP/1.1, the certificate checked.
    for (auto version : {qvn_test::HttpVersion::H2Alpn, qvn_test::HttpVersion::Http1OnlyAlpn}) {
        qvn_test::HttpOptions o;
        o.version = version;
        o.ca_file = (root.path() / "tls/cert.pem").string();
        auto tls = svc.request("/assets/app.txt", o);
        EXPECT_TRUE(tls.ok()) << tls.error;
        EXPECT_EQ(tls.version, version == qvn_test::HttpVersion::H2Alpn ? 20 : 11);
        EXPECT_EQ(tls.body, "served from the chroot");
    }

    // The tables it made at start-up are the ones the dynamic binary makes with the same
    // settings (outside any chroot, in a database of its own).
    auto dyn_env = settings;
    dyn_env["QVN_WWW_PATH"] = (root.path() / "www").string();
    dyn_env["QVN_HTTPS_CERT_PATH"] = (root.path() / "tls/cert.pem").string();
    dyn_env["QVN_HTTPS_KEY_PATH"] = (root.path() / "tls/key.pem").string();
    dyn_env["QVN_CONFIG_PATH"] = (root.path() / "config.toml").string();
    dyn_env["QVN_DB_URI"] = qvn_test::fresh_database("dynamic");
    {
        qvn_test::Service dynamic({.env = dyn_env});
        ASSERT_TRUE(dynamic.ready()) << dynamic.process().out() << dynamic.process().err();
    }
    EXPECT_EQ(tables(env["QVN_DB_URI"]), tables(dyn_env["QVN_DB_URI"]));
}

// Names come from the root's /etc/hosts (there is no other source in an empty root): the
// database host is waited for by name, found when listed and reported while it is not.
TEST(E2eStatic, FindsItsDatabaseHostInEtcHosts) {
    const std::string db = qvn_test::fresh_database("static_hosts");
    const std::string by_name = std::regex_replace(db, std::regex("@127\\.0\\.0\\.1:"), "@db.quelvaron.test:");
    ASSERT_NE(by_name, db);
    for (bool listed : {true, false}) {
        SCOPED_TRACE(listed ? "listed" : "not listed");
        qvn_test::TempDir root("qvn-static-root");
        fill_root(root, listed ? "127.0.0.1 localhost db.quelvaron.test\n" : "127.0.0.1 localhost\n");
        qvn_test::Service svc({.env = {{"QVN_DB_URI", by_name}, {"QVN_WWW_PATH", "/www"}},
                               .command_prefix = enter(root.path()),
                               .program = "/quelvaron",
                               .wait_ready = listed});
        if (listed && no_root_of_its_own(svc)) GTEST_SKIP() << "no root of its own: " << svc.process().err();
        if (listed) {
            ASSERT_TRUE(svc.ready()) << svc.process().out() << svc.process().err();
            EXPECT_EQ(svc.get("/").body, "<html>static</html>");
            continue;
        }
        auto failed = svc.process().wait_for_line(
            qvn_test::Stream::Out,
            [](std::string_view l) { return l.find(" ERROR ") != l.npos && l.find("db.quelvaron.test") != l.npos; },
            30s);
        EXPECT_TRUE(failed) << svc.process().out() << svc.process().err();
        EXPECT_TRUE(svc.process().running());
    }
}

}  // namespace
