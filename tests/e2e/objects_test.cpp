// The document API through the built binary against the test PostgreSQL:
// start-up of the collections, the collection map, the read gate and the
// read filter for anonymous, named and root callers, paging, upsert, patch
// and delete with their permission rules, the failure answers and the
// MessagePack forms of every answer. Each case runs one service and walks a
// table of requests through it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "lib/compress/compress.hpp"
#include "lib/json/read.hpp"
#include "lib/json/write.hpp"
#include "lib/digest/digest.hpp"
#include "lib/jwt/jws.hpp"
#include "lib/msgpack/msgpack.hpp"
#include "lib/text/form.hpp"
#include "tests/support/accounts.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/process.hpp"
#include "tests/support/servers.hpp"
#include "tests/support/service.hpp"
#include "tests/support/token_first.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using qvn_test::HttpOptions;
using qvn_test::HttpResponse;
using qvn_test::Service;
using qvn_test::requests::call;
using qvn_test::json;
using Fields = std::vector<std::pair<std::string, std::string>>;

using qvn_test::kAdminPassword;
const std::string& kSecret = qvn_test::kAuthSecret;
// Compared with the whole header value, so the charset parameter is part of what an error answer
// must send.
const std::string kPlain = "text/plain; charset=utf-8";

// Wall-clock milliseconds since the epoch. The system clock is needed because the value goes into
// a token's "exp", which another process compares with its own time.
std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A token for any permission list (a JSON array text), signed with the
// service's secret as the service signs its own; `lifetime_ms` may be negative.
std::string token_for(const std::string& per, std::int64_t lifetime_ms = 3'600'000) {
    // The list is pasted in as it stands, so it must already be a well-formed JSON array such as
    // ["team"]. "exp" is in milliseconds: the default lifetime of 3'600'000 is one hour ahead, and
    // -1000 gives a token that ran out a second ago.
    const std::string payload = R"({"sub":"tester","exp":)" + std::to_string(now_ms() + lifetime_ms) +
                                R"(,"pua":0,"per":)" + per + "}";
    // The signature is made with the same secret the service was started with. A token can
    // therefore carry permission lists that no stored account has, and getting one needs no
    // request and no database.
    return lib::jwt::hs256_sign(lib::digest::HmacSha256Key(kSecret), R"({"typ":"JWT","alg":"HS256"})", payload);
}

// The tests both store this value and compare stored rows with a second call, so the same password
// has to give the same text each time.
std::string hash(const std::string& password) { return qvn_test::stored_password(password); }

// Used for path segments and query values. Ids such as it's;--"x and JSON filters hold characters
// that would otherwise end or split the request target.
std::string enc(const std::string& text) { return lib::text::percent_encode(text); }

// A member of an object, or null when there is none.
const lib::json::Value& at(const lib::json::Value& v, std::string_view key) {
    // Static, so the reference handed back for a missing member stays valid after the return. A
    // found member lives inside "v": a caller that keeps the reference must keep the parsed value
    // in a variable too.
    static const lib::json::Value none;
    const lib::json::Object* o = v.if_object();
    const lib::json::Value* m = o ? o->find(key) : nullptr;
    return m ? *m : none;
}
std::string text_at(const lib::json::Value& v, std::string_view key) {
    const std::string* s = at(v, key).if_string();
    return s ? *s : "<none>";
}
// Returns a reference into "v", or a static empty list when the member is missing or no array.
// Loops over the result need "v" in a named variable, because a temporary would be gone before the
// first step. An empty result does not tell missing from empty, which is why callers assert on the
// size first where it matters.
const lib::json::Array& list_at(const lib::json::Value& v, std::string_view key) {
    static const lib::json::Array none;
    const lib::json::Array* a = at(v, key).if_array();
    return a ? *a : none;
}
// Asks for the key itself, so a member holding null counts as present, which at() cannot tell from
// a missing one.
bool has(const lib::json::Value& v, std::string_view key) { return v.is_object() && v.as_object().contains(key); }

std::string db_uri(const Service& svc) { return svc.env().at("QVN_DB_URI"); }
std::string db_name(const Service& svc) {
    const std::string uri = db_uri(svc);
    // Takes what follows the last slash, so the URI must end in the database name with no query
    // part after it. The name appears in the expected statements of the log and in ALTER DATABASE.
    return uri.substr(uri.rfind('/') + 1);
}

// One column of a statement's rows ("<null>" for NULL).
std::vector<std::string> column(const Service& svc, const std::string& sql) {
    std::vector<std::string> out;
    // Only the first column is read, so a statement that needs more than one value joins them in
    // SQL, as the checks on column definitions and times do.
    for (const auto& row : qvn_test::pg_query(db_uri(svc), sql)) out.push_back(row.at(0).value_or("<null>"));
    return out;
}
std::string value(const Service& svc, const std::string& sql) {
    auto c = column(svc, sql);
    return c.empty() ? "<none>" : c.front();
}

std::string admin_token(const Service& svc) {
    // A real sign-in, unlike token_for(), so the token carries whatever permissions the stored
    // admin account has. The status is checked with EXPECT because the ASSERT macros return
    // without a value and cannot be used in a function that returns one.
    auto r = call(svc, "POST", "/auth", "", R"({"username":"admin","password":")" + kAdminPassword + R"("})");
    EXPECT_EQ(r.status, 200) << r.body;
    return text_at(json(r.body), "token");
}

// A service with a configuration file holding `toml`, its document routes
// logging at DEBUG.
struct Deployment {
    // The file has to be written before the service is started, since the path is handed over in
    // its environment. Pass wait_ready = false when the start-up is meant to fail, otherwise the
    // constructor would wait for a service that never listens.
    explicit Deployment(const std::string& toml, bool wait_ready = true) {
        dir.write("config.toml", toml);
        svc = std::make_unique<Service>(qvn_test::ServiceOptions{
            .env = {{"QVN_CONFIG_PATH", (dir / "config.toml").string()},
                    {"QVN_LOG", "info,quelvaron::db=debug,quelvaron::http::curd=debug"}},
            .wait_ready = wait_ready});
    }
    // Declared before "svc" so that it is destroyed after it: the directory with the configuration
    // outlives the process that was pointed at it.
    qvn_test::TempDir dir{"qvn-objects"};
    // A pointer because the service can only be built in the constructor's body, once the
    // configuration is on disk.
    std::unique_ptr<Service> svc;
};

// Each value names the permission that a caller must hold to write to the collection, with
// "public" open to any valid token. "users" is given as public on purpose: the tests check that
// the service guards it with "write_users" all the same. The text ends inside the [tables] section
// with a line break, so a test can append further collections to it.
const std::string kCollections =
    "[tables]\nnotes = 'public'\nteam_docs = 'team'\nroot_only = 'root'\nusers = 'public'\n";

// Lines of the service's standard output that contain `text`.
std::size_t lines_with(Service& svc, const std::string& text) {
    // Counts occurrences that do not overlap, so a line holding the text twice counts twice, and a
    // text of "\n" counts all lines. The text must not be empty: the search moves on by its length
    // and would never end.
    std::size_t n = 0;
    std::size_t at = 0;
    // A snapshot of the output. Lines still on their way are missed, so a test that needs an exact
    // count first waits with logged() for a text the last request writes.
    const std::string out = svc.process().out();
    while ((at = out.find(text, at)) != std::string::npos) {
        ++n;
        at += text.size();
    }
    return n;
}

// Waits until the service has logged `text`.
bool logged(Service& svc, const std::string& text) {
    // Gives up after ten seconds. The text should be one that no earlier request has written, or
    // the wait says nothing about the request in question; the tests use sort fields such as
    // "marker" for this.
    return svc.process().wait_for_output(
        qvn_test::Stream::Out, [&](std::string_view out) { return out.find(text) != std::string_view::npos; }, 10s);
}

// The status, the body and the heads of an error answer: plain text, or bare.
void expect_error(const HttpResponse& r, int status, const std::string& text, const std::string& what) {
    // The body is compared whole, so an empty "text" asks for an empty body, not for any body.
    // EXPECT is used throughout so that one failing row of a table does not hide the rows after
    // it.
    EXPECT_EQ(r.status, status) << what << ": " << r.body;
    EXPECT_EQ(r.body, text) << what;
    EXPECT_EQ(r.header("content-encoding"), std::nullopt) << what;
    // An error with a text must be plain text and a bare one must have no content type at all. The
    // conversion in the second branch gives both branches the same optional type.
    EXPECT_EQ(r.header("content-type"), text.empty() ? std::nullopt : std::optional<std::string>(kPlain)) << what;
}

// The figures of a page answer: total_count, total_pages, current_page,
// items_per_page, and the ids of its items.
struct PageSeen {
    // 64 bits wide, so that figures at the top of the 32-bit range, such as a limit of 4294967295,
    // are held without loss.
    std::uint64_t total = 0, pages = 0, current = 0, per_page = 0;
    std::vector<std::string> ids;
    // Compares the four figures and the ids with their order, so a single EXPECT_EQ covers the
    // size, the place and the sorting of a page.
    friend bool operator==(const PageSeen&, const PageSeen&) = default;
};
// Lets GoogleTest print a readable page when a comparison fails, in the same order as the
// initializers in the case tables.
std::ostream& operator<<(std::ostream& o, const PageSeen& p) {
    o << "{" << p.total << ", " << p.pages << ", " << p.current << ", " << p.per_page << ", [";
    for (const auto& id : p.ids) o << id << " ";
    return o << "]}";
}
PageSeen page_of(const HttpResponse& r) {
    PageSeen p;
    auto v = json(r.body);
    // An answer without a pagination object, such as an error text in JSON, is reported with its
    // status and body, and an all-zero page is returned, so the code below never follows a null
    // pointer.
    if (!v.is_object() || !v.as_object().find("pagination")) {
        ADD_FAILURE() << r.status << " " << r.body;
        return p;
    }
    const auto& g = v.as_object().find("pagination")->as_object();
    // Checked on the raw text because the parsed value does not show where a member stood: the
    // items come first, then the pagination, which starts with total_count.
    EXPECT_NE(r.body.find(R"(],"pagination":{"total_count":)"), std::string::npos) << r.body;
    p.total = g.find("total_count")->as_unsigned();
    p.pages = g.find("total_pages")->as_unsigned();
    p.current = g.find("current_page")->as_unsigned();
    p.per_page = g.find("items_per_page")->as_unsigned();
    for (const auto& item : list_at(v, "items"))
        p.ids.push_back(text_at(item, "_id"));
    return p;
}

// ---------------------------------------------------------------------------

TEST(E2eObjects, StartUpCreatesTheCollectionsAndAnswersTheMap) {
    {
        // The block ends this service before the next one is started.
        Deployment d(kCollections);
        ASSERT_TRUE(d.svc->ready()) << d.svc->process().err();
        const Service& svc = *d.svc;
        EXPECT_EQ(column(svc, "SELECT table_name FROM information_schema.tables WHERE table_schema = 'public' "
                              "ORDER BY 1"),
                  (std::vector<std::string>{"notes", "root_only", "team_docs", "users"}));
        // The columns are read in table order. Only the key and the data are NOT NULL, so
        // permissions and times may be NULL as far as the table is concerned.
        EXPECT_EQ(column(svc, "SELECT column_name || ' ' || data_type || ' ' || is_nullable FROM "
                              "information_schema.columns WHERE table_name = 'team_docs' ORDER BY ordinal_position"),
                  (std::vector<std::string>{"_id character varying NO", "data jsonb NO", "_created_at bigint YES",
                                            "_updated_at bigint YES", "_read_permission text YES",
                                            "_write_permission text YES"}));

        // "users" is configured as public but reported as "write_users": the service's own guard
        // wins over the configuration.
        const auto expected =
            json(R"({"notes":"public","root_only":"root","team_docs":"team","users":"write_users"})");
        auto r = call(svc, "GET", "/objects");
        ASSERT_EQ(r.status, 200);
        EXPECT_EQ(r.header("content-type"), "application/json");
        EXPECT_EQ(r.header("content-encoding"), "identity");
        EXPECT_EQ(json(r.body), expected) << r.body;
        // The map is a map in MessagePack too, and any coding may carry it.
        r = call(svc, "GET", "/objects", "", std::nullopt, {{"accept", "application/x-msgpack"}});
        ASSERT_EQ(r.status, 200);
        EXPECT_EQ(r.header("content-type"), "application/x-msgpack");
        ASSERT_FALSE(r.body.empty());
        // 0x84 is a MessagePack map with four entries (0x80 plus 4), one for each collection.
        EXPECT_EQ(static_cast<unsigned char>(r.body[0]), 0x84);
        EXPECT_EQ(*lib::msgpack::parse(r.body), expected);
        // The first coding named is not one the service offers, so it has to go on to the next
        // instead of answering 406. The token is valid but holds no permission, which is enough
        // for the map.
        r = call(svc, "GET", "/objects", token_for("[]"), std::nullopt, {{"accept-encoding", "compress, gzip"}});
        ASSERT_EQ(r.header("content-encoding"), "gzip");
        EXPECT_EQ(json(lib::compress::decompress(lib::compress::Coding::Gzip, r.body, 1 << 20).value()), expected);
        expect_error(call(svc, "GET", "/objects", "", std::nullopt, {{"accept", "text/html"}}), 406,
                     "accept not supported", "GET /objects text/html");
        expect_error(call(svc, "POST", "/objects"), 405, "", "POST /objects");
        // Nothing of the map is logged.
        EXPECT_EQ(lines_with(*d.svc, "quelvaron::http::curd"), 0u);
    }

    // Without a configuration only "users" is there.
    Service plain;
    ASSERT_TRUE(plain.ready()) << plain.process().err();
    EXPECT_EQ(call(plain, "GET", "/objects").body, R"({"users":"write_users"})");
    EXPECT_EQ(column(plain, "SELECT table_name FROM information_schema.tables WHERE table_schema = 'public'"),
              std::vector<std::string>{"users"});
    // An empty upsert takes no connection: it is answered while the database
    // takes no connection at all and the service's own ones are gone.
    const std::string admin_db = qvn_test::pg().uri("postgres");
    const std::string db = db_name(plain);
    // New connections are barred first and the open ones ended second. The other way round, the
    // service could reconnect between the two statements and the request would prove nothing.
    qvn_test::pg_query(admin_db, "ALTER DATABASE " + db + " ALLOW_CONNECTIONS false");
    qvn_test::pg_query(admin_db, "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = '" + db + "'");
    // The token is signed in the test, so no sign-in is needed while the database is out of reach.
    auto empty = call(plain, "PUT", "/objects/users", token_for(R"(["root"])"), "[]");
    // Connections are allowed again before anything is checked, so a failed check cannot leave the
    // database closed.
    qvn_test::pg_query(admin_db, "ALTER DATABASE " + db + " ALLOW_CONNECTIONS true");
    EXPECT_EQ(empty.status, 200);
    EXPECT_EQ(empty.body, R"({"created_count":0,"updated_count":0})");

    // The accounts table under another letter case is the same table: the
    // entry is guarded like "users", whatever the configuration gives it,
    // and its readers get no password hashes either.
    {
        Deployment cased("[tables]\nUsers = 'public'\n");
        ASSERT_TRUE(cased.svc->ready()) << cased.svc->process().err();
        const Service& svc = *cased.svc;
        // Both spellings stay in the map as entries of their own, and both are reported with
        // "write_users", although the configuration says public for one of them.
        EXPECT_EQ(json(call(svc, "GET", "/objects").body), json(R"({"Users":"write_users","users":"write_users"})"));
        const std::string root = token_for(R"(["root"])");
        // The document itself is readable and writable by all, so only the guard on the collection
        // stands between the callers below and this account.
        ASSERT_EQ(call(svc, "PUT", "/objects/users", root,
                       R"([{"_id":"bob","password":")" + hash("bob-password") +
                           R"(","permissions":[],"_read_permission":"public","_write_permission":"public"}])")
                      .status,
                  200);
        // One caller without a token and one with a valid token that lacks "write_users". The two
        // may be refused with different statuses, so the writes below are only checked for not
        // succeeding.
        for (const std::string& token : {std::string(), token_for(R"(["team"])")}) {
            EXPECT_NE(call(svc, "PUT", "/objects/Users", token,
                           R"([{"_id":"bob","password":"x","permissions":["root"],"_read_permission":"public",)"
                           R"("_write_permission":"public"}])")
                          .status,
                      200);
            // The document's write permission would allow this change, which would give the
            // account "root"; the collection's gate has to stop it first.
            EXPECT_NE(call(svc, "PATCH", "/objects/Users", token, R"({"filter":{"Eq":["_id","bob"]},"patch":{"permissions":["root"]}})")
                          .status,
                      200);
            // Reading is allowed, because the account is public, but the answer must come without
            // the password. The query below has to leave it out as well, as it builds its items on
            // another route.
            auto one = call(svc, "GET", "/objects/Users/bob", token);
            ASSERT_EQ(one.status, 200);
            EXPECT_FALSE(has(json(one.body), "password"));
            auto page = json(call(svc, "GET", "/objects/Users?sort=", token).body);
            ASSERT_FALSE(list_at(page, "items").empty());
            for (const auto& item : list_at(page, "items")) EXPECT_FALSE(has(item, "password"));
        }
        // Read straight from the table, since an answer of the service leaves the password out.
        // Both values must still be those that root stored.
        EXPECT_EQ(column(svc, "SELECT data->>'password' FROM users WHERE _id = 'bob'"),
                  std::vector<std::string>{hash("bob-password")});
        EXPECT_EQ(column(svc, "SELECT data->>'permissions' FROM users WHERE _id = 'bob'"),
                  std::vector<std::string>{"[]"});
    }

    // A name the database refuses ends the start-up with its text; the
    // collections after it in the map's order are not created.
    Deployment bad("[tables]\na_first = 'public'\n'b-bad' = 'public'\nc_last = 'public'\n", false);
    auto st = bad.svc->process().wait(60s);
    EXPECT_EQ(st.exit_code(), 1) << st.describe();
    const std::string err = bad.svc->process().err();
    // rfind with position 0 matches only at the very start, so this asks whether the text begins
    // with "Error: ".
    EXPECT_EQ(err.rfind("Error: ", 0), 0u) << err;
    EXPECT_NE(err.find("syntax error"), std::string::npos) << err;
    EXPECT_EQ(bad.svc->process().out().find("listening"), std::string::npos);
    // "a_first" was created before the refused name and stays, while "c_last" after it is missing.
    // "users" is there although the configuration does not list it.
    EXPECT_EQ(column(*bad.svc, "SELECT table_name FROM information_schema.tables WHERE table_schema = 'public' "
                               "ORDER BY 1"),
              (std::vector<std::string>{"a_first", "users"}));
}

// One set of documents is read by many callers, once by id and once through a query, and both ways
// must show the same documents. The later parts add an account to see which callers get its
// password hash, and end with a count of log lines, which depends on no other request running in
// between.
TEST(E2eObjects, ReadGatesAndVisibility) {
    Deployment d(kCollections);
    ASSERT_TRUE(d.svc->ready()) << d.svc->process().err();
    const Service& svc = *d.svc;
    const std::string root = admin_token(svc);
    // "pub" names no permissions and so gets "public" for both; its keys are sent out of order to
    // show the sorting in the answer. The last id holds a quote, a semicolon and a comment sign,
    // which would break a statement if ids were pasted into it.
    auto put = call(svc, "PUT", "/objects/notes", root,
                    R"([{"_id":"pub","b":"x","a":[1,{"z":null}]},)"
                    R"({"_id":"team","k":1,"_read_permission":"team","_write_permission":"team"},)"
                    R"({"_id":"rooted","_read_permission":"root","_write_permission":"root"},)"
                    R"({"_id":"other","_read_permission":"other"},)"
                    R"({"_id":"it's;--\"x","q":true}])");
    ASSERT_EQ(put.body, R"({"created_count":5,"updated_count":0})");

    // Who reads what: the single read's gate and the query's filter agree.
    struct Caller {
        std::string name, token;
        // The ids this caller may read; all others that exist must be refused. The same set serves
        // the single reads and the query.
        std::set<std::string> reads;
    };
    const std::set<std::string> pub = {"pub", "it's;--\"x"};
    // Takes the set by value, so each caller gets its own copy with the public ids added.
    auto with = [&](std::set<std::string> more) {
        more.insert(pub.begin(), pub.end());
        return more;
    };
    // A token that is garbage or has run out does not fail a read: its holder sees what an
    // anonymous caller sees. Permission names match exactly, so "Root", " root" and "root " give
    // nothing. "root" reads everything, also the document that asks for "other", which the token
    // does not name.
    const std::vector<Caller> callers = {
        {"anonymous", "", pub},
        {"no token but garbage", "garbage", pub},
        {"expired root", token_for(R"(["root"])", -1000), pub},
        {"empty list", token_for("[]"), pub},
        {"team", token_for(R"(["team"])"), with({"team"})},
        {"team and other", token_for(R"(["other","team"])"), with({"team", "other"})},
        {"root", root, with({"team", "other", "rooted"})},
        {"Root", token_for(R"(["Root"])"), pub},
        {"blank root", token_for(R"([" root"])"), pub},
        {"root blank", token_for(R"(["root "])"), pub},
    };
    for (const auto& c : callers) {
        for (const std::string id : {"pub", "team", "rooted", "other", "it's;--\"x"}) {
            // A document that exists but is out of reach answers 403, while a missing one answers
            // 404 below, whoever asks.
            auto r = call(svc, "GET", "/objects/notes/" + enc(id), c.token);
            if (c.reads.count(id)) {
                EXPECT_EQ(r.status, 200) << c.name << " " << id;
                EXPECT_EQ(text_at(json(r.body), "_id"), id) << c.name;
            } else {
                expect_error(r, 403, "", c.name + " reads " + id);
            }
        }
        for (const std::string& id : std::vector<std::string>{"missing", std::string(30, 'x'), "pub'--"})
            expect_error(call(svc, "GET", "/objects/notes/" + enc(id), c.token), 404, "", c.name + " " + id);
        // The document id exists in "notes", so the 404 can only come from the unknown collection.
        expect_error(call(svc, "GET", "/objects/nope/pub", c.token), 404, "", c.name + " nope");

        // Five documents fit into the default page of ten, so a single request shows all that the
        // caller may read.
        auto q = call(svc, "GET", "/objects/notes", c.token);
        ASSERT_EQ(q.status, 200) << c.name;
        std::set<std::string> listed;
        // Kept in a variable because list_at() returns a reference into it.
        const auto answer = json(q.body);
        for (const auto& item : list_at(answer, "items"))
            listed.insert(text_at(item, "_id"));
        EXPECT_EQ(listed, c.reads) << c.name;
    }

    // The document's exact form: "_id", its own keys in byte order, the times
    // and the permissions; in MessagePack one map with the same keys.
    const std::string times = value(svc, "SELECT _created_at || ',' || _updated_at FROM notes WHERE _id = 'pub'");
    const std::string created = times.substr(0, times.find(','));
    const std::string updated = times.substr(times.find(',') + 1);
    auto r = call(svc, "GET", "/objects/notes/pub");
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(r.header("content-encoding"), "identity");
    EXPECT_EQ(r.body, R"({"_id":"pub","a":[1,{"z":null}],"b":"x","_created_at":)" + created +
                          R"(,"_updated_at":)" + updated +
                          R"(,"_read_permission":"public","_write_permission":"public"})");
    auto mp = call(svc, "GET", "/objects/notes/pub", "", std::nullopt, {{"accept", "application/x-msgpack"}});
    EXPECT_EQ(mp.header("content-type"), "application/x-msgpack");
    ASSERT_FALSE(mp.body.empty());
    // 0x87 is a map of seven entries: "_id", "a", "b", two times and two permissions.
    EXPECT_EQ(static_cast<unsigned char>(mp.body[0]), 0x87);
    EXPECT_EQ(*lib::msgpack::parse(mp.body), json(r.body));
    auto br = call(svc, "GET", "/objects/notes/pub", "", std::nullopt, {{"accept-encoding", "br"}});
    EXPECT_EQ(br.header("content-encoding"), "br");
    EXPECT_EQ(lib::compress::decompress(lib::compress::Coding::Br, br.body, 1 << 20).value(), r.body);

    // Negotiation comes after the read gate.
    expect_error(call(svc, "GET", "/objects/notes/pub", "", std::nullopt, {{"accept", "text/html"}}), 406,
                 "accept not supported", "text/html");
    expect_error(call(svc, "GET", "/objects/notes/pub", "", std::nullopt, {{"accept-encoding", "compress"}}), 406,
                 "accept encoding not supported", "compress");
    // The same unacceptable type as above, but on a document the caller may not read: the refusal
    // wins, so the answer is 403 and not 406.
    expect_error(call(svc, "GET", "/objects/notes/team", "", std::nullopt, {{"accept", "text/html"}}), 403, "",
                 "text/html on a document out of reach");
    // %FF decodes to a byte that cannot occur in UTF-8, so the path is refused before any
    // collection is looked up.
    expect_error(call(svc, "GET", "/objects/%FF/pub"), 400,
                 "Invalid URL: path parameter `table` is not valid UTF-8 after percent-decoding", "bad segment");

    // Accounts are documents of `users`; their password hashes reach only
    // holders of "root" or "write_users".
    auto bob = call(svc, "PUT", "/objects/users", root,
                    R"([{"_id":"bob","nickname":"Bob","password":")" + hash("bob-password") +
                        R"(","permissions":["team"],"_read_permission":"public","_write_permission":"root"}])");
    ASSERT_EQ(bob.body, R"({"created_count":1,"updated_count":0})");
    // A successful sign-in shows that the stored form is the one the service checks passwords
    // against. The token carries the account's own list, ["team"].
    auto signed_in = call(svc, "POST", "/auth", "", R"({"username":"bob","password":"bob-password"})");
    ASSERT_EQ(signed_in.status, 200) << signed_in.body;
    const std::string bob_token = text_at(json(signed_in.body), "token");
    // The gate applies to an empty list as well, though nothing would be written.
    expect_error(call(svc, "PUT", "/objects/users", bob_token, "[]"), 403, "", "team writes users");
    const std::string writer = token_for(R"(["write_users"])");
    struct Reader {
        std::string name, token;
        bool passwords;
    };
    for (const auto& c : std::vector<Reader>{{"anonymous", "", false},
                                             {"bob", bob_token, false},
                                             {"Root", token_for(R"(["Root"])"), false},
                                             {"write_users", writer, true},
                                             {"root", root, true}}) {
        auto one = json(call(svc, "GET", "/objects/users/bob", c.token).body);
        EXPECT_EQ(has(one, "password"), c.passwords) << c.name;
        EXPECT_EQ(text_at(one, "nickname"), "Bob") << c.name;
        // The parsed page stays in a variable while "items" refers into it.
        auto page = json(call(svc, "GET", "/objects/users?sort=", c.token).body);
        const auto& items = list_at(page, "items");
        ASSERT_FALSE(items.empty()) << c.name;
        // Only the password is withheld: the permissions stay visible to every reader of the
        // document.
        for (const auto& item : items) {
            EXPECT_EQ(has(item, "password"), c.passwords) << c.name;
            EXPECT_TRUE(has(item, "permissions")) << c.name;
        }
        // Root sees bob and the admin account. All others see bob only, also the holder of
        // "write_users", who may write to the collection but lacks the read permission of the
        // admin document.
        EXPECT_EQ(items.size(), c.name == "root" ? 2u : 1u) << c.name;
    }
    // Nor can a filter or an order probe them.
    const std::string probe = "/objects/users?filter=" + enc(R"({"Regex":["password","^"]})");
    // The pattern "^" matches any text. If the filter were run, the total would tell an anonymous
    // caller whether a hash matches, even with the hash left out of the items.
    expect_error(call(svc, "GET", probe), 422, "filter or sort on password not allowed", "probe");
    expect_error(call(svc, "GET", "/objects/users?sort=-password", bob_token), 422,
                 "filter or sort on password not allowed", "order");
    // The holder of "write_users" may filter on it. The total is 1 and not 2, because the admin
    // account stays hidden from that caller.
    EXPECT_EQ(page_of(call(svc, "GET", probe, writer)).total, 1u);
    EXPECT_EQ(page_of(call(svc, "GET", "/objects/users?filter=" + enc(R"({"Eq":["nickname","Bob"]})"))).total, 1u);
    // Sent only for its log line: a sort field without a sign sorts descending, which gives the
    // text '{bob}' DESC that is waited for below.
    call(svc, "GET", "/objects/notes?sort=bob");
    auto admin = json(call(svc, "GET", "/objects/users/admin", root).body);
    EXPECT_EQ(text_at(admin, "password"), hash(kAdminPassword));
    // Holding "write_users" shows the hashes of readable accounts but does not make an account
    // readable.
    expect_error(call(svc, "GET", "/objects/users/admin", writer), 403, "", "admin for write_users");

    // The single read and the collection map log nothing: after them only the
    // five lines of one query are new.
    ASSERT_TRUE(logged(*d.svc, "'{bob}' DESC"));
    const std::size_t before = lines_with(*d.svc, "\n");
    call(svc, "GET", "/objects/notes/pub");
    call(svc, "GET", "/objects/notes/team");
    call(svc, "GET", "/objects/notes/missing");
    call(svc, "GET", "/objects");
    // The one request here that logs. Its five lines are the parameters, their parsed form, the
    // bound values, the count statement and the page statement, which comes last and holds the
    // marker.
    call(svc, "GET", "/objects/notes?sort=marker");
    ASSERT_TRUE(logged(*d.svc, "'{marker}' DESC"));
    // Any line logged by the three single reads or by the map would raise the figure above five.
    EXPECT_EQ(lines_with(*d.svc, "\n"), before + 5);
}

// For 0 to 99. The leading zero makes text order the same as number order: "07" sorts before "10",
// while "7" would sort after it.
std::string two_digits(int n) { return (n < 10 ? "0" : "") + std::to_string(n); }

// The first part follows one filtered, sorted page from the request to the logged statements and
// both answer forms. The second part runs many paging texts over a second collection, and the last
// part checks which failure is reported first. Counts of log lines depend on no other case sending
// the same statement.
TEST(E2eObjects, QueryFilterSortAndPaging) {
    Deployment d("[tables]\nitems = 'public'\npages = 'public'\n");
    ASSERT_TRUE(d.svc->ready()) << d.svc->process().err();
    Service& svc = *d.svc;
    const std::string root = admin_token(svc);
    const std::string db = db_name(svc);

    // 45 documents with n = 5 that a caller holding "team" may read, 10 with
    // n = 5 that it may not, 20 with n = 6. Names come in pairs, ages differ.
    lib::json::Array docs;
    struct Seen {
        std::string name, age, id;
    };
    // The expected result, put together and sorted here without the service.
    std::vector<Seen> visible;
    for (int i = 0; i < 75; ++i) {
        // The id is padded and unique, and two neighbours share a name: w00 and w01 are both k00.
        // The age breaks the tie.
        const std::string id = "w" + two_digits(i);
        const std::string name = "k" + two_digits(i / 2);
        // 37 and 90 have no common factor, so the 75 ages all differ, and they run from 10 to 99.
        // For example, i = 3 gives 10 + 111 % 90 = 31. With two digits each, text order and number
        // order agree.
        const int age = 10 + (i * 37) % 90;
        const int n = i < 55 ? 5 : 6;
        // Of the first 45, the 15 with i divisible by 3 are public and the other 30 are for
        // "team". The ten from 45 to 54 are for "other". Among the last 20, six are public: 57,
        // 60, 63, 66, 69 and 72.
        const std::string read = i >= 45 && i < 55 ? "other" : (i % 3 == 0 ? "public" : "team");
        docs.push_back(lib::json::Object{{"_id", id}, {"name", name}, {"age", age}, {"n", n}, {"_read_permission", read}});
        if (i < 45) visible.push_back({name, std::to_string(age), id});
    }
    ASSERT_EQ(call(svc, "PUT", "/objects/items", root, lib::json::to_string(lib::json::Value(docs))).body,
              R"({"created_count":75,"updated_count":0})");
    // Name ascending, then age descending, both compared as text.
    std::sort(visible.begin(), visible.end(), [](const Seen& a, const Seen& b) {
        return a.name != b.name ? a.name < b.name : a.age > b.age;
    });

    const std::string team = token_for(R"(["team"])");
    const std::string filter = enc(R"({"Eq":["n",5]})");
    // The sort text is +name-age, a sign before each field. The plus has to be sent as %2B because
    // a bare one decodes to a blank in a query.
    const std::string worked = "/objects/items?page=3&limit=20&sort=%2Bname-age&filter=" + filter;
    auto r = call(svc, "GET", worked, team);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header("content-type"), "application/json");
    // 45 matches at 20 a page make 3 pages. Page 3 starts at offset (3 - 1) * 20 = 40 and holds
    // the last five, which are visible[40] to visible[44].
    PageSeen expected{45, 3, 3, 20, {}};
    for (int i = 40; i < 45; ++i) expected.ids.push_back(visible[i].id);
    EXPECT_EQ(page_of(r), expected);
    // The statements and what the route logs on the way.
    const std::string where = "WHERE data#>'{n}' = $1 AND ((_read_permission = 'public' OR _read_permission = ANY($2)))";
    // The page statement is the last of the request's lines, so once it is there the other four
    // can be looked for.
    ASSERT_TRUE(logged(svc, "OFFSET 40"));
    // The parameters are logged in the order of their names, not in the order of the request, and
    // after decoding: %2Bname-age has become +name-age. The line of bound values shows the
    // compared value first and the permission names second, like the placeholders.
    for (const std::string& line : std::vector<std::string>{
             "DEBUG quelvaron::http::curd: params: {\"filter\": \"{\\\"Eq\\\":[\\\"n\\\",5]}\", \"limit\": \"20\", "
          "\"page\": \"3\", \"sort\": \"+name-age\"}\n",
          "DEBUG quelvaron::http::curd: pp: PaginationParams { page: Some(3), limit: Some(20), sort: "
          "Some(\"+name-age\"), filter: Some(Eq(\"n\", Number(5))) }\n",
          "DEBUG quelvaron::db: args: [Json(5), [\"team\"]]\n",
          "DEBUG quelvaron::db: total_sql: SELECT COUNT(*) FROM " + db + ".public.items " + where + "\n",
          "DEBUG quelvaron::db: query_sql: SELECT * FROM " + db + ".public.items " + where +
              " ORDER BY data#>>'{name}' ASC, data#>>'{age}' DESC LIMIT 20 OFFSET 40\n"}) {
        // Each text ends in a line break, so a statement with something after it would not match.
        // Exactly one hit also shows that nothing is logged twice.
        EXPECT_EQ(lines_with(svc, line), 1u) << line << svc.process().out();
    }
    // The same page in MessagePack: [[5 maps], [45, 3, 3, 20]].
    auto mp = call(svc, "GET", worked, team, std::nullopt, {{"accept", "application/x-msgpack"}});
    ASSERT_EQ(mp.status, 200);
    // 0x92 is a list of two, 0x95 the list of five items, and 0x88 the first item, a map of eight
    // entries: four of its own with "_id", two times and two permissions.
    EXPECT_EQ(mp.body.substr(0, 3), std::string("\x92\x95\x88", 3));
    // 0x94 is a list of four, followed by 45 (0x2d), 3, 3 and 20 (0x14) in one byte each.
    EXPECT_EQ(mp.body.substr(mp.body.size() - 5), std::string("\x94\x2d\x03\x03\x14", 5));
    EXPECT_EQ(*lib::msgpack::parse(mp.body),
              lib::json::Value(lib::json::Array{at(json(r.body), "items"),
                                                lib::json::Value(lib::json::Array{45, 3, 3, 20})}));

    // Anonymous and root callers over the same filter.
    EXPECT_EQ(page_of(call(svc, "GET", "/objects/items?limit=100&filter=" + filter)).total, 15u);
    // Root gets all 55 with n = 5, also the ten that ask for "other".
    EXPECT_EQ(page_of(call(svc, "GET", "/objects/items?limit=100&filter=" + filter, root)).total, 55u);
    // The token ran out one millisecond before it was made, so its "team" counts for nothing.
    // Without a filter the public documents are 15 + 6 = 21.
    EXPECT_EQ(page_of(call(svc, "GET", "/objects/items?limit=100", token_for(R"(["team"])", -1))).total, 21u);

    // Paging rules over 21 public documents p00 .. p20, read anonymously.
    lib::json::Array pages;
    // Stored in the order of their ids; the cases without a sort expect them back in that order.
    for (int i = 0; i < 21; ++i) pages.push_back(lib::json::Object{{"_id", "p" + two_digits(i)}, {"i", i}});
    ASSERT_EQ(call(svc, "PUT", "/objects/pages", root, lib::json::to_string(lib::json::Value(pages))).status, 200);
    // Half-open: ids(20, 21) is just p20.
    auto ids = [](int from, int to) {
        std::vector<std::string> v;
        for (int i = from; i < to; ++i) v.push_back("p" + two_digits(i));
        return v;
    };
    struct Case {
        std::string query;
        PageSeen seen;
    };
    // Texts that are no unsigned 32-bit number count as absent, giving page 1 and limit 10: "abc",
    // "-2", "1.5" and 4294967296. A zero is raised to 1. "+3" decodes to a blank and 3 and is
    // ignored, while %2B3 is read as 3. The last of two equal names wins. A page past the end is
    // empty but keeps its number. A filter that cannot be parsed, or has text after it, is
    // dropped, not refused. No matches means 0 pages.
    const Case cases[] = {
        {"", {21, 3, 1, 10, ids(0, 10)}},
        {"page=0", {21, 3, 1, 10, ids(0, 10)}},
        {"limit=0", {21, 21, 1, 1, ids(0, 1)}},
        {"page=abc", {21, 3, 1, 10, ids(0, 10)}},
        {"page=-2", {21, 3, 1, 10, ids(0, 10)}},
        {"page=1.5", {21, 3, 1, 10, ids(0, 10)}},
        {"page=%205", {21, 3, 1, 10, ids(0, 10)}},
        {"page=4294967296", {21, 3, 1, 10, ids(0, 10)}},
        {"limit=abc", {21, 3, 1, 10, ids(0, 10)}},
        {"limit=-3", {21, 3, 1, 10, ids(0, 10)}},
        {"page=+3", {21, 3, 1, 10, ids(0, 10)}},
        {"page=%2B3", {21, 3, 3, 10, ids(20, 21)}},
        {"page=0003", {21, 3, 3, 10, ids(20, 21)}},
        {"page=2&page=5", {21, 3, 5, 10, {}}},
        {"page=5", {21, 3, 5, 10, {}}},
        {"limit=7&page=3", {21, 3, 3, 7, ids(14, 21)}},
        {"limit=20", {21, 2, 1, 20, ids(0, 20)}},
        {"limit=21", {21, 1, 1, 21, ids(0, 21)}},
        {"limit=4294967295", {21, 1, 1, 4294967295u, ids(0, 21)}},
        {"page=65537&limit=65536", {21, 1, 65537, 65536, {}}},
        {"page=4294967295&limit=4294967295", {21, 1, 4294967295u, 4294967295u, {}}},
        {"sort=", {21, 3, 1, 10, ids(0, 10)}},
        {"sort=-i&limit=2", {21, 11, 1, 2, {"p09", "p08"}}},  // the text "9" sorts after "20"
        {"sort=%2Bi&limit=3", {21, 7, 1, 3, {"p00", "p01", "p10"}}},
        {"filter=notjson", {21, 3, 1, 10, ids(0, 10)}},
        {"filter=" + enc(R"({"Foo":["i",1]})"), {21, 3, 1, 10, ids(0, 10)}},
        {"filter=" + enc(R"({"Eq":["i",1]} x)"), {21, 3, 1, 10, ids(0, 10)}},
        {"filter=" + enc(R"( {"Gte":["i",19]} )"), {2, 1, 1, 10, ids(19, 21)}},
        {"filter=" + enc(R"({"Eq":["i",999]})") + "&page=2", {0, 0, 2, 10, {}}},
    };
    for (const auto& c : cases) {
        auto res = call(svc, "GET", "/objects/pages?" + c.query);
        ASSERT_EQ(res.status, 200) << c.query << " " << res.body;
        EXPECT_EQ(page_of(res), c.seen) << c.query;
    }
    // Offsets are exact: 65536 x 65536 rows; one past what the server's
    // BIGINT takes is written as the largest BIGINT (the page is empty anyway).
    EXPECT_EQ(lines_with(svc, "LIMIT 65536 OFFSET 4294967296\n"), 1u);
    // From page and limit 4294967295: the product 4294967294 * 4294967295 is 18446744060824649730.
    // That still fits 64 unsigned bits but is above the largest BIGINT, 9223372036854775807.
    EXPECT_EQ(lines_with(svc, "LIMIT 4294967295 OFFSET 9223372036854775807\n"), 1u);
    // A count of 0 runs no page statement.
    EXPECT_EQ(lines_with(svc, "query_sql: SELECT * FROM " + db + ".public.pages WHERE data#>'{i}' = $1"), 0u);

    // Filters and sort texts that cannot be translated; an unknown collection
    // first; negotiation after the statements.
    expect_error(call(svc, "GET", "/objects/pages?filter=" + enc(R"({"Eq":["a'b",1]})")), 422,
                 "Invalid characters in input", "quote in a field");
    // Sort fields end up in the statement text just as filter fields do, so the same characters
    // are refused.
    expect_error(call(svc, "GET", "/objects/pages?sort=(i)"), 422, "Invalid characters in input", "sort");
    // Both the filter and the sort are wrong here, and the answer names the filter.
    expect_error(call(svc, "GET", "/objects/pages?filter=" + enc(R"({"Eq":["i",null]})") + "&sort=;"), 422,
                 "Invalid value for op =", "filter before sort");
    expect_error(call(svc, "GET", "/objects/nope?filter=notjson"), 404, "", "unknown collection");
    expect_error(call(svc, "GET", "/objects/pages?sort=marker", "", std::nullopt, {{"accept", "text/html"}}), 406,
                 "accept not supported", "text/html");
    ASSERT_TRUE(logged(svc, "'{marker}' DESC"));
    // Both statements of that request ran: its count line is the last one
    // before its page line. (The output is read as it comes: a count of lines
    // taken before the request could miss lines of earlier ones still on
    // their way.)
    const std::string out = svc.process().out();
    const auto page = out.find("'{marker}' DESC");
    // Searches backwards from the page line, so it finds the count statement nearest before it.
    const auto count = out.rfind("total_sql: ", page);
    ASSERT_NE(count, std::string::npos);
    // When no later request has logged, find() gives npos, which is greater than any position, so
    // the check holds then too.
    EXPECT_GT(out.find("params: ", count), page);  // no other request in between
    // The first page statement after the count line is also the last one before the marker, so
    // both belong to the same request.
    EXPECT_EQ(out.find("query_sql: ", count), out.rfind("query_sql: ", page));
}

// One row of a collection: data, permissions and times.
struct Row {
    // "data" holds the document's own keys only, without "_id", the permissions and the times,
    // which have columns of their own.
    std::string data, read, write;
    std::int64_t created = 0, updated = 0;
};
// The table name and the id are pasted into the statement, so neither may hold a quote. No row
// gives an empty optional, which the tests use to ask whether a document exists.
std::optional<Row> row(const Service& svc, const std::string& table, const std::string& id) {
    auto rows = qvn_test::pg_query(db_uri(svc), "SELECT data::text, _read_permission, _write_permission, "
                                                "_created_at::text, _updated_at::text FROM " + table +
                                                    " WHERE _id = '" + id + "'");
    if (rows.empty()) return std::nullopt;
    const auto& r = rows[0];
    // The data is parsed and written again because jsonb prints blanks after colons and puts
    // shorter keys first ("n" before "keep"), whereas the expected texts are compact and in byte
    // order. The data and both times are read without a check for NULL; only the permissions may
    // be NULL here.
    return Row{lib::json::to_string(json(*r[0])), r[1].value_or("<null>"), r[2].value_or("<null>"),
               std::stoll(*r[3]), std::stoll(*r[4])};
}
// The ids joined with commas, or an empty text for an empty table, so one comparison shows both
// what is there and what is not.
std::string ids_of(const Service& svc, const std::string& table) {
    std::string out;
    for (const auto& id : column(svc, "SELECT _id FROM " + table + " ORDER BY _id")) out += (out.empty() ? "" : ",") + id;
    return out;
}

// The steps build on each other: documents stored in one part are overwritten, patched or counted
// in later ones, so their order matters. Most results are read from the table itself, since an
// answer gives only counts. Log lines are counted over the whole run, so an extra request of the
// same form would change those figures.
TEST(E2eObjects, UpsertPatchDeleteAndTheCheckOrder) {
    Deployment d(kCollections + "trash = 'public'\n");
    ASSERT_TRUE(d.svc->ready()) << d.svc->process().err();
    Service& svc = *d.svc;
    const std::string db = db_name(svc);
    const std::string root = admin_token(svc);
    // A valid token with an empty list. Writes need a token, so this is the least a writer can
    // have, unlike the anonymous caller with no token.
    const std::string nobody = token_for("[]");
    const std::string team = token_for(R"(["team"])");
    const Fields msgpack = {{"accept", "application/x-msgpack"}};
    const Fields html = {{"accept", "text/html"}};

    // The check order of the writes: token, body, collection, gate.
    struct Check {
        std::string method, target, token, body;
        Fields headers;
        int status;
        std::string text;  // "*": any text
    };
    // The first rows are wrong in several ways at once, to show which check speaks first. A DELETE
    // on an unknown collection with a broken body gives 401 without a usable token, 422 with one,
    // and 404 only once the body is right. A path that cannot be decoded comes before even the
    // token. The binary answers are given with their length because a zero byte would otherwise
    // end the text.
    const Check checks[] = {
        {"DELETE", "/objects/nope", "", "{", {}, 401, ""},
        {"DELETE", "/objects/nope", "garbage", "{", {}, 401, ""},
        {"DELETE", "/objects/nope", token_for(R"(["root"])", -1), "{", {}, 401, ""},
        {"DELETE", "/objects/nope", nobody, "{", {}, 422, "*"},
        {"DELETE", "/objects/nope", root, "{}", {}, 404, ""},
        {"PATCH", "/objects/notes", team, "xx", {{"content-encoding", "gzip"}}, 500, "Invalid gzip header"},
        {"PUT", "/objects/root_only", team, "[]", {}, 403, ""},
        {"PUT", "/objects/root_only", token_for(R"(["Root"])"), "[]", {}, 403, ""},
        {"PUT", "/objects/root_only", token_for(R"([" root"])"), "[]", {}, 403, ""},
        {"PUT", "/objects/team_docs", nobody, "[]", {}, 403, ""},
        {"PUT", "/objects/users", team, "[]", {}, 403, ""},
        {"PUT", "/objects/%FF", "", "{", {}, 400,
         "Invalid URL: path parameter `table` is not valid UTF-8 after percent-decoding"},
        {"POST", "/objects/notes", root, "[]", {}, 405, ""},
        {"PUT", "/objects/notes", nobody, R"({"_id":"x"})", {}, 422, "*"},
        {"PUT", "/objects/notes", nobody, R"([{"_id":"x","_created_at":"5"}])", {}, 422, "*"},
        {"PATCH", "/objects/notes", nobody, R"({"patch":[]})", {}, 422, "*"},
        {"PATCH", "/objects/notes", nobody, R"({"delete":"c"})", {}, 422, "*"},
        {"PATCH", "/objects/notes", nobody, R"({"patch":{"_read_permission":1}})", {}, 422, "*"},
        {"DELETE", "/objects/notes", nobody, "", {}, 422, "*"},
        {"DELETE", "/objects/notes", nobody, "[]", {}, 422, "*"},
        {"DELETE", "/objects/notes", nobody, R"({"filter":{"Nope":["a",1]}})", {}, 422, "*"},
        {"DELETE", "/objects/notes", nobody, R"({"filter":{"Eq":["a;b",1]}})", {}, 422, "Invalid characters in input"},
        {"PATCH", "/objects/notes", nobody, R"({"filter":{"In":["a",[true]]}})", {}, 422, "Invalid value for op IN"},
        {"PUT", "/objects/notes", nobody, "[]", {}, 200, R"({"created_count":0,"updated_count":0})"},
        {"PUT", "/objects/users", token_for(R"(["write_users"])"), "[]", msgpack, 200, std::string("\x92\x00\x00", 3)},
        {"DELETE", "/objects/notes", nobody, "{}", msgpack, 200, std::string("\x91\x00", 2)},
        {"PATCH", "/objects/notes", nobody, "{}", {{"accept", "*/*"}}, 200, R"({"updated_count":0})"},
    };
    for (const auto& c : checks) {
        auto r = call(svc, c.method, c.target, c.token, c.body, c.headers);
        const std::string what = c.method + " " + c.target + " " + c.body;
        if (c.status == 200) {
            EXPECT_EQ(r.status, 200) << what;
            EXPECT_EQ(r.body, c.text) << what;
        } else if (c.text == "*") {
            EXPECT_EQ(r.status, c.status) << what << ": " << r.body;
            EXPECT_FALSE(r.body.empty()) << what;
            EXPECT_EQ(r.header("content-type"), kPlain) << what;
            EXPECT_EQ(r.header("content-encoding"), std::nullopt) << what;
        } else {
            expect_error(r, c.status, c.text, what);
        }
    }
    // No row has stored anything: the refused ones left no trace, and the accepted ones had an
    // empty list or nothing to match.
    EXPECT_EQ(ids_of(svc, "notes"), "");

    // Without a valid token the body is not read at all.
    for (const char* method : {"PUT", "PATCH", "DELETE"})
        qvn_test::expect_token_before_body(static_cast<std::uint16_t>(svc.http_port()),
                                           std::string(method) + " /objects/notes", nobody);

    // ---- upsert
    auto put = [&](const std::string& token, const std::string& body, const Fields& headers = {}) {
        return call(svc, "PUT", "/objects/notes", token, body, headers);
    };
    // Sent twice below: the first time all three are new, the second time all three exist, so the
    // counts change sides.
    const std::string three = R"([{"_id":"u1","v":1},{"_id":"u2","v":2,"_read_permission":"team"},{"_id":"u3"}])";
    EXPECT_EQ(put(nobody, three).body, R"({"created_count":3,"updated_count":0})");
    EXPECT_EQ(put(nobody, three).body, R"({"created_count":0,"updated_count":3})");
    // Taken after the second upsert, so the comparison below covers just the one that follows.
    const Row before = *row(svc, "notes", "u1");
    EXPECT_EQ(before.data, R"({"v":1})");
    EXPECT_EQ(row(svc, "notes", "u2")->read, "team");
    EXPECT_EQ(row(svc, "notes", "u3")->data, "{}");
    // An existing document keeps its permissions and creation time; its data
    // is replaced whole; the times in the body never reach the table.
    EXPECT_EQ(put(nobody, R"([{"_id":"u1","w":[9],"_read_permission":"team","_write_permission":"team",)"
                          R"("_created_at":5,"_updated_at":7}])")
                  .body,
              R"({"created_count":0,"updated_count":1})");
    Row after = *row(svc, "notes", "u1");
    EXPECT_EQ(after.data, R"({"w":[9]})");
    EXPECT_EQ(after.read, "public");
    EXPECT_EQ(after.write, "public");
    EXPECT_EQ(after.created, before.created);
    // Not a strict comparison, because both writes can fall into the same millisecond.
    EXPECT_GE(after.updated, before.updated);
    EXPECT_NE(after.updated, 7);
    // A number is accepted as a creation time but is not stored, even for a new document. A text
    // in its place was refused above with 422.
    EXPECT_EQ(put(nobody, R"([{"_id":"n5","_created_at":5}])").status, 200);
    EXPECT_NE(row(svc, "notes", "n5")->created, 5);

    // The overwrite check: only "public" or a held name, no exemption for root.
    // "k24" stands for an id that fills the key column: 24 characters.
    const std::string k24 = "aaaaaaaaaaaaaaaaaaaaa\u00e9bb";
    EXPECT_EQ(put(root, R"([{"_id":"tw","_write_permission":"team"},{"_id":"rw","_write_permission":"root"}])").body,
              R"({"created_count":2,"updated_count":0})");
    EXPECT_EQ(put(root, R"([{"_id":")" + k24 + R"(","_write_permission":"team"}])").body,
              R"({"created_count":1,"updated_count":0})");
    struct Overwrite {
        std::string name, token, body;
        int status;
    };
    // The insert lines logged so far; a query logging `marker` comes after
    // every earlier request's lines.
    auto inserts_logged = [&](const std::string& marker) {
        // Also writes nothing to the insert log itself, as it is a query. Each call needs a marker
        // of its own, otherwise the wait would be met by an older line.
        call(svc, "GET", "/objects/notes?sort=" + marker);
        EXPECT_TRUE(logged(svc, "sort: Some(\"" + marker + "\")")) << marker;
        return lines_with(svc, "DEBUG quelvaron::db: INSERT INTO " + db + ".public.notes ");
    };
    const std::size_t inserts_before = inserts_logged("before_overwrites");
    // Counts the rows below that pass the permission check and are then refused by the database.
    std::size_t let_through = 0;
    // An upsert is all or nothing, so a new document beside a refused one is not stored either. A
    // status of 403 comes from the check on the stored documents. The 500 rows pass it and fail in
    // PostgreSQL: an insert cannot update the same row twice, and a key of 25 characters does not
    // fit unless the surplus is blanks.
    for (const auto& o : std::vector<Overwrite>{
             {"root over team", root, R"([{"_id":"tw","x":1}])", 403},
             {"nobody over root", nobody, R"([{"_id":"rw","x":1}])", 403},
             {"Root over root", token_for(R"(["Root"])"), R"([{"_id":"rw","x":1}])", 403},
             {"a new one beside a refused one", nobody, R"([{"_id":"new1"},{"_id":"tw","x":1}])", 403},
             {"the same id twice", nobody, R"([{"_id":"new2"},{"_id":"new2"}])", 500},
             {"an id too long", nobody, R"([{"_id":"new3"},{"_id":"1234567890123456789012345"}])", 500},
             // The key column cuts blanks past its 24 characters: such an id
             // names the stored document and is checked as that document.
             {"blanks past a full id", nobody, R"([{"_id":")" + k24 + R"( ","x":1}])", 403},
             {"blanks past a full id, beside a new one", nobody,
              R"([{"_id":"new4"},{"_id":")" + k24 + R"(   ","x":1}])", 403},
             {"another character past a full id", nobody, R"([{"_id":")" + k24 + R"( x","x":1}])", 500},
         }) {
        auto r = put(o.token, o.body);
        EXPECT_EQ(r.status, o.status) << o.name << ": " << r.body;
        if (o.status == 403) expect_error(r, 403, "", o.name);
        if (o.status != 403) ++let_through;
    }
    // A refused upsert logs no insert; one that the check lets through logs
    // its insert also when the database then refuses it.
    EXPECT_EQ(inserts_logged("after_overwrites"), inserts_before + let_through);
    // None of new1 to new4 is there, though each was sent in a body whose other part was at fault.
    EXPECT_EQ(ids_of(svc, "notes"), "aaaaaaaaaaaaaaaaaaaaa\u00e9bb,n5,rw,tw,u1,u2,u3");
    EXPECT_EQ(row(svc, "notes", "tw")->data, "{}");
    EXPECT_EQ(row(svc, "notes", "aaaaaaaaaaaaaaaaaaaaa\u00e9bb")->data, "{}");
    // The same id with two blanks after it, from a caller who holds "team": it updates the stored
    // document and creates no second one.
    EXPECT_EQ(put(team, R"([{"_id":")" + k24 + R"(  ","x":4}])").body, R"({"created_count":0,"updated_count":1})");
    EXPECT_EQ(row(svc, "notes", "aaaaaaaaaaaaaaaaaaaaa\u00e9bb")->data, R"({"x":4})");
    // Root may write this one because its token holds the name "root", not through an exemption.
    EXPECT_EQ(put(root, R"([{"_id":"rw","x":2}])").body, R"({"created_count":0,"updated_count":1})");
    EXPECT_EQ(put(team, R"([{"_id":"tw","x":3}])").body, R"({"created_count":0,"updated_count":1})");
    EXPECT_EQ(call(svc, "PUT", "/objects/root_only", root, R"([{"_id":"r1"}])").body,
              R"({"created_count":1,"updated_count":0})");
    // Ids are values, and the answer is negotiated after the write.
    const std::string odd = "q'\";--";
    auto r = put(nobody, R"([{"_id":"q'\";--","v":"\u00e9"}])", msgpack);
    EXPECT_EQ(r.body, std::string("\x92\x01\x00", 3));
    EXPECT_EQ(text_at(json(call(svc, "GET", "/objects/notes/" + enc(odd)).body), "v"), "\u00e9");
    expect_error(put(nobody, R"([{"_id":"late"}])", html), 406, "accept not supported", "upsert text/html");
    // The caller got 406, yet the document is stored. Later steps rely on "late" being there.
    EXPECT_TRUE(row(svc, "notes", "late"));
    const std::size_t inserts = lines_with(svc, "DEBUG quelvaron::db: INSERT INTO " + db + ".public.notes ");
    // Four bound values for each document make twelve for three. The text matches twice because
    // the same three documents were sent twice.
    EXPECT_EQ(lines_with(svc, "DEBUG quelvaron::db: INSERT INTO " + db + ".public.notes (_id, data, _read_permission, "
                              "_write_permission) VALUES ($1, $2, $3, $4), ($5, $6, $7, $8), ($9, $10, $11, $12) "
                              "ON CONFLICT (_id) DO UPDATE SET\n"),
              2u);
    // Only a lower bound, since nothing was waited for after the newest inserts and their lines
    // may still be on the way.
    EXPECT_GE(inserts, 10u);
    EXPECT_EQ(lines_with(svc, "_write_permission FROM"), 0u);  // the overwrite check is not logged

    // ---- patch: the numbering of the worked example, with the write condition.
    ASSERT_EQ(call(svc, "PUT", "/objects/team_docs", root,
                   R"([{"_id":"p1","n":5,"b":1,"c":3,"keep":true,"_read_permission":"team","_write_permission":"team"},)"
                   R"({"_id":"p2","n":5,"_read_permission":"team","_write_permission":"other"},)"
                   R"({"_id":"p3","n":6,"_read_permission":"team","_write_permission":"team"},)"
                   R"({"_id":"p4","n":5,"_read_permission":"other","_write_permission":"team"},)"
                   R"({"_id":"p5","n":5,"c":1}])")
                  .body,
              R"({"created_count":5,"updated_count":0})");
    const Row p1_before = *row(svc, "team_docs", "p1");
    // Only p1 and p5 have n = 5 and can be both read and written by "team"; p5 named no
    // permissions and is therefore public. Each of the other three fails on exactly one condition.
    r = call(svc, "PATCH", "/objects/team_docs", team,
             R"({"filter":{"Eq":["n",5]},"patch":{"b":2,"a":{"x":1},"_read_permission":"team"},"delete":["c"]})");
    EXPECT_EQ(r.body, R"({"updated_count":2})");
    EXPECT_EQ(r.header("content-type"), "application/json");
    Row p1 = *row(svc, "team_docs", "p1");
    // "b" is replaced, "a" is added, "c" is gone, and the keys the patch does not name stay as
    // they were.
    EXPECT_EQ(p1.data, R"({"a":{"x":1},"b":2,"keep":true,"n":5})");
    EXPECT_EQ(p1.read, "team");
    EXPECT_GE(p1.updated, p1_before.updated);
    EXPECT_EQ(p1.created, p1_before.created);
    // p5 had no "b", so the patch also creates keys that are missing.
    EXPECT_EQ(row(svc, "team_docs", "p5")->data, R"({"a":{"x":1},"b":2,"n":5})");
    EXPECT_EQ(row(svc, "team_docs", "p5")->read, "team");
    EXPECT_EQ(row(svc, "team_docs", "p2")->data, R"({"n":5})");  // readable, not writable
    EXPECT_EQ(row(svc, "team_docs", "p3")->data, R"({"n":6})");  // not matched
    EXPECT_EQ(row(svc, "team_docs", "p4")->data, R"({"n":5})");  // writable, not readable
    // The line of bound values is waited for by its beginning, the path of the first key, before
    // either line is counted.
    ASSERT_TRUE(logged(svc, "DEBUG quelvaron::db: [[\"a\"]"));
    // The keys are set in the order of their names, "a" before "b", with two placeholders each ($1
    // to $4). Then come the deleted key ($5), the new permission ($6), the filter's value ($7) and
    // the caller's names for reading ($8) and writing ($9). The bound values must be in just this
    // order.
    EXPECT_EQ(lines_with(svc, "DEBUG quelvaron::db: UPDATE " + db + ".public.team_docs SET data = "
                              "jsonb_set(jsonb_set(data, $1, $2, true), $3, $4, true) - $5, _updated_at = "
                              "EXTRACT(EPOCH FROM NOW()) * 1000, _read_permission = $6 WHERE data#>'{n}' = $7 AND "
                              "((_read_permission = 'public' OR _read_permission = ANY($8))) AND "
                              "((_write_permission = 'public' OR _write_permission = ANY($9))) RETURNING _id;\n"),
              1u)
        << svc.process().out();
    EXPECT_EQ(lines_with(svc, "DEBUG quelvaron::db: [[\"a\"], Json({\"x\":1}), [\"b\"], Json(2), \"c\", \"team\", "
                              "Json(5), [\"team\"], [\"team\"]]\n"),
              1u)
        << svc.process().out();

    // What a patch does to the data, one request at a time (root, collection notes).
    ASSERT_EQ(put(root, R"([{"_id":"s","a":{"b":1},"c":[1],"d":"x","_write_permission":"root"}])").status, 200);
    // What the document must look like after the request. Each row starts from the state the row
    // before it left, so rows cannot be moved or dropped alone.
    struct Patch {
        std::string body, data, read, write;
    };
    // "a.b" is a key with a dot in it and not a path into "a". Setting "a" replaces the whole
    // object instead of merging. A null is stored as a value and does not remove the key. Deleting
    // comes after setting, so "f" is gone again at once, and a repeated or unknown name does no
    // harm. The last row uses the list form, filter first and patch second, and its null leaves
    // the read permission as it was.
    for (const auto& p : std::vector<Patch>{
             {R"({"filter":{"Eq":["_id","s"]},"patch":{"a.b":2}})", R"({"a":{"b":1},"a.b":2,"c":[1],"d":"x"})", "public", "root"},
             {R"({"filter":{"Eq":["_id","s"]},"patch":{"a":{"z":0},"c":null,"e":false}})",
              R"({"a":{"z":0},"a.b":2,"c":null,"d":"x","e":false})", "public", "root"},
             {R"({"filter":{"Eq":["_id","s"]},"patch":{"f":"it's \"quoted\"; DROP"},"delete":["f","d","d","zz"]})",
              R"({"a":{"z":0},"a.b":2,"c":null,"e":false})", "public", "root"},
             {R"([{"Eq":["_id","s"]},{"_write_permission":"team","_read_permission":null}])",
              R"({"a":{"z":0},"a.b":2,"c":null,"e":false})", "public", "team"},
         }) {
        r = call(svc, "PATCH", "/objects/notes", root, p.body);
        EXPECT_EQ(r.body, R"({"updated_count":1})") << p.body;
        Row s = *row(svc, "notes", "s");
        EXPECT_EQ(s.data, p.data) << p.body;
        EXPECT_EQ(s.read, p.read) << p.body;
        EXPECT_EQ(s.write, p.write) << p.body;
    }
    // Root no longer writes s (its write permission is now "team").
    EXPECT_EQ(call(svc, "PATCH", "/objects/notes", root, R"({"filter":{"Eq":["_id","s"]}})").body,
              R"({"updated_count":0})");
    // Without a filter: every document the caller may read and write, and only
    // _updated_at moves when nothing is set.
    const std::string readable_writable =
        value(svc, "SELECT count(*) FROM notes WHERE _read_permission = 'public' AND _write_permission = 'public'");
    // The expected count is asked from the table just before, so it follows the documents that the
    // earlier steps left.
    r = call(svc, "PATCH", "/objects/notes", nobody, "{}", msgpack);
    // A list of one whose count is a single byte. That is the MessagePack form of numbers below
    // 128, so the collection must stay smaller than that.
    EXPECT_EQ(r.body, std::string("\x91") + static_cast<char>(std::stoi(readable_writable)));
    expect_error(call(svc, "PATCH", "/objects/notes", nobody, R"({"patch":{"late":1}})", html), 406,
                 "accept not supported", "patch text/html");
    // The answer was 406, but the patch had been carried out before the form of the answer was
    // settled.
    EXPECT_EQ(row(svc, "notes", "late")->data, R"({"late":1})");
    // A patch of very many keys: its statement is built in time linear in the
    // keys (each key wraps the expression in one more jsonb_set), and the
    // client then refuses more bound values than one statement takes.
    std::string many = R"({"filter":{"Eq":["_id","late"]},"patch":{)";
    // A comma stands before every key but the first, giving "k0":0,"k1":0 and so on.
    for (int i = 0; i < 400'000; ++i) many += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
    many += "}}";
    // Each key binds a path and a value, so 400,000 keys need 800,000 parameters, while a
    // PostgreSQL statement can take 65535 at most.
    expect_error(call(svc, "PATCH", "/objects/notes", nobody, many), 500, "too many parameters", "400,000 keys");
    EXPECT_EQ(row(svc, "notes", "late")->data, R"({"late":1})");

    // ---- delete
    ASSERT_EQ(call(svc, "PUT", "/objects/trash", root,
                   R"([{"_id":"d1"},{"_id":"d2","_read_permission":"team"},{"_id":"d3","_write_permission":"root"},)"
                   R"({"_id":"d4","_read_permission":"root","_write_permission":"root"},)"
                   R"({"_id":"d5","_write_permission":"team"},{"_id":"d6","_read_permission":"team"}])")
                  .status,
              200);
    // The deletes have a collection of their own, so they cannot disturb the documents of "notes"
    // or the counts taken there.
    auto del = [&](const std::string& token, const std::string& body, const Fields& headers = {}) {
        return call(svc, "DELETE", "/objects/trash", token, body, headers);
    };
    // A filter without a match is no failure: the answer is a count of 0.
    EXPECT_EQ(del(root, R"({"filter":{"Eq":["_id","none"]}})").body, R"({"deleted_count":0})");
    // A null filter is the same as none. The caller holds no permission, so d2, d4 and d6 are not
    // readable and d3, d4 and d5 not writable, which leaves d1.
    EXPECT_EQ(del(nobody, R"({"filter":null})").body, R"({"deleted_count":1})");  // d1 only
    EXPECT_EQ(ids_of(svc, "trash"), "d2,d3,d4,d5,d6");
    expect_error(del(team, R"({"filter":{"Eq":["_id","d2"]}})", html), 406, "accept not supported",
                 "delete text/html");
    // d2 is gone although the caller got 406, as with the upsert and the patch.
    EXPECT_EQ(ids_of(svc, "trash"), "d3,d4,d5,d6");
    // Root removes the whole collection but what names another write permission.
    EXPECT_EQ(del(root, "{}", msgpack).body, std::string("\x91\x03", 2));
    EXPECT_EQ(ids_of(svc, "trash"), "d5");
    // The list form with a null filter. d5 is readable by all and writable with "team", so this
    // caller can remove what root could not.
    EXPECT_EQ(del(team, R"([null])").body, R"({"deleted_count":1})");
    EXPECT_EQ(ids_of(svc, "trash"), "");
    // Root reads everything, so its statement has no read condition, only the one for writing. Its
    // earlier delete carried a filter, and those of the other callers have a read condition, so
    // this text matches only the delete of the whole collection.
    EXPECT_EQ(lines_with(svc, "DEBUG quelvaron::db: DELETE FROM " + db +
                                  ".public.trash WHERE (_write_permission = 'public' OR _write_permission = ANY($1)) "
                                  "RETURNING _id;\n"),
              1u);
}

}  // namespace
