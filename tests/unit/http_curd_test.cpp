// The document routes without a database: the query string's paging rules,
// the collection gate, the collection map and its wire forms, the result
// records, and the write routes' check order up to the statements (the
// database cells stay unset here, so a request that passes every check of
// its own is answered "DB not initialized").
#include "src/http/curd.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/http_router/extract.hpp"
#include "lib/http_router/test_run.hpp"
#include "lib/json/write.hpp"
#include "lib/digest/digest.hpp"
#include "lib/jwt/jws.hpp"
#include "src/config/config.hpp"
#include "src/config/env.hpp"
#include "src/http/auth.hpp"
#include "src/http/curd/query_string.hpp"

namespace {

using namespace quelvaron;
using lib::http::testing::request;
using lib::http::testing::run;

// Every case goes through a request target and query_map, so queries are written as they appear on
// the wire: percent-encoded, with a raw plus sign read as a blank. The tests therefore cover
// decoding and reading together.
db::params::PaginationParams paging(const std::string& query) {
    return http::curd::pagination_params(lib::http::query_map(request("GET", "/objects/t?" + query)));
}

TEST(CurdQueryString, PageAndLimitTakeOnlyPlainNumbers) {
    struct Case {
        std::string query;
        std::optional<std::uint32_t> page;
    };
    // The bounds are those of an unsigned 32-bit number: 4294967295 is read, and one more gives no
    // page instead of wrapping to 0. With a repeated key the last value is chosen before it is
    // parsed, so page=5&page=x gives no page and does not fall back to 5.
    const Case cases[] = {
        {"page=3", 3},
        {"page=0", 0},  // 0 is read; the listing turns it into page 1
        {"page=0003", 3},
        {"page=%2B3", 3},  // an escaped plus sign is a sign
        {"page=+3", std::nullopt},  // a raw plus sign is a blank
        {"page=4294967295", 4294967295u},
        {"page=4294967296", std::nullopt},
        {"page=99999999999999999999999", std::nullopt},
        {"page=abc", std::nullopt},
        {"page=-2", std::nullopt},
        {"page=1.5", std::nullopt},
        {"page=1e3", std::nullopt},
        {"page=%205", std::nullopt},
        {"page=5%20", std::nullopt},
        {"page=", std::nullopt},
        {"page=%2B", std::nullopt},
        {"page=%2B%2B3", std::nullopt},
        {"page", std::nullopt},
        {"page=2&page=5", 5},  // the last value wins
        {"page=5&page=x", std::nullopt},
        {"PAGE=3", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(paging(c.query).page, c.page) << c.query;
        std::string limit = c.query;
        // The same table is reused for limit by rewriting each key: page=2&page=5 becomes
        // limit=2&limit=5. The match starts at "age", so at - 1 is the p, and the search resumes
        // inside the new word, which has no "age", so the loop ends. PAGE=3 has no match, stays as
        // it is and still yields no limit.
        for (auto at = limit.find("age"); at != std::string::npos; at = limit.find("age", at))
            limit.replace(at - 1, 4, "limit");
        EXPECT_EQ(paging(limit).limit, c.page) << limit;
    }
}

TEST(CurdQueryString, SortIsKeptAndAnUnreadableFilterIsDropped) {
    // Decoded, the sort is +name-age and the filter is {"Eq":["n",5]}. The unknown key x leaves no
    // trace in the result.
    auto all = paging("page=3&limit=20&sort=%2Bname-age&filter=%7B%22Eq%22%3A%5B%22n%22%2C5%5D%7D&x=1");
    EXPECT_EQ(all.debug(),
              R"(PaginationParams { page: Some(3), limit: Some(20), sort: Some("+name-age"), filter: Some(Eq("n", Number(5))) })");
    // A sort that is present but empty stays an empty string, which is not the same as the absent
    // sort two checks below.
    EXPECT_EQ(paging("sort=").sort, std::optional<std::string>(""));
    EXPECT_EQ(paging("sort=+a").sort, std::optional<std::string>(" a"));
    EXPECT_FALSE(paging("x=1").sort);
    // These cover text that is not JSON, an unknown operator, extra bytes after the value, a
    // missing operand, two operators in one object, an empty value and null. Each leaves the
    // filter unset and does not fail the query.
    for (const char* filter : {"notjson", R"({"Foo":["n",5]})", R"({"Eq":["n",5]}x)", R"({"Eq":["n"]})",
                               R"({"Eq":["n",5],"Ne":["n",5]})", "", "null"}) {
        EXPECT_FALSE(paging("filter=" + lib::text::percent_encode(filter)).filter) << filter;
    }
    // Blanks around the value are allowed; a readable filter with a field the
    // translator refuses is still read (the listing answers it 422).
    EXPECT_TRUE(paging("filter=" + lib::text::percent_encode(" \t{\"Eq\":[\"a'b\",1]}\r\n ")).filter);
}

TEST(CurdQueryString, FiltersAndSortsThatReachPasswords) {
    struct Case {
        std::string query;
        bool reaches;
    };
    // A sort name counts after its blanks are trimmed and by its first path segment: password.x
    // reaches, x.password does not, and neither does passwords. A blank sort name, and filter
    // fields that are empty or hold commas, quotes, backslashes or braces, are expected to count
    // as reaching, while a plain name in another case, Password, does not. The search must also
    // descend through And, Or and Not, as the nested In case shows.
    const Case cases[] = {
        {"", false},
        {"sort=-nickname", false},
        {"sort=%2Bnickname-password", true},
        {"sort=passwords", false},
        {"sort=%20password%20", true},
        {"sort=%20", true},
        {"sort=password.x", true},
        {"sort=x.password", false},
        {"filter=" + lib::text::percent_encode(R"({"Eq":["nickname","a"]})"), false},
        {"filter=" + lib::text::percent_encode(R"({"Regex":["password","^a"]})"), true},
        {"filter=" + lib::text::percent_encode(R"({"Regex":["","password"]})"), true},
        {"filter=" + lib::text::percent_encode(R"({"Gt":[",password","a"]})"), true},
        {"filter=" + lib::text::percent_encode(R"({"Eq":["\"password\"","a"]})"), true},
        {"filter=" + lib::text::percent_encode(R"({"Eq":["pass\\word","a"]})"), true},
        {"filter=" + lib::text::percent_encode(R"({"Eq":["{x}","a"]})"), true},
        {"filter=" + lib::text::percent_encode(R"({"Eq":["Password","a"]})"), false},
        {"filter=" + lib::text::percent_encode(
                         R"({"And":[{"Eq":["a",1]},{"Not":{"Or":[{"Eq":["b",1]},{"In":["password",["x"]]}]}}]})"),
         true},
        {"filter=" + lib::text::percent_encode(R"({"And":[{"Eq":["a",1]},{"Not":{"Eq":["b",1]}}]})"), false},
    };
    for (const auto& c : cases) EXPECT_EQ(http::curd::names_password(paging(c.query)), c.reaches) << c.query;
}

TEST(CurdQueryString, DebugFormOfTheMap) {
    // The map prints in key order, not in the order sent: b arrives first but a is printed first.
    // The repeated a keeps its last value, and quotes inside a value are escaped.
    EXPECT_EQ(http::curd::debug_query({}), "{}");
    EXPECT_EQ(http::curd::debug_query(lib::http::query_map(request("GET", "/o?b=%22x%22&a=1&a=2"))),
              R"({"a": "2", "b": "\"x\""})");
}

TEST(CurdGates, CollectionGateComparesWholeNames) {
    struct Case {
        std::string permission;
        std::vector<std::string> caller;
        bool pass;
    };
    // Only public lets in a caller without permissions. Otherwise the caller must hold the exact
    // name or root, with no case folding and no trimming, so "team " does not open team. An empty
    // permission is not the same as public: it opens only to a caller that holds an empty string.
    const Case cases[] = {
        {"public", {}, true},
        {"team", {}, false},
        {"team", {"team"}, true},
        {"team", {"other", "team"}, true},
        {"team", {"Team"}, false},
        {"team", {"team "}, false},
        {"team", {"root"}, true},
        {"root", {"root"}, true},
        {"root", {"Root"}, false},
        {"root", {" root"}, false},
        {"write_users", {"write_users"}, true},
        {"write_users", {"root "}, false},
        {"", {}, false},
        {"", {""}, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(http::curd::collection_gate(c.permission, c.caller), c.pass)
            << c.permission << " / " << c.caller.size();
    }
    // One of root and write_users is enough, wherever it stands in the list, and both are compared
    // exactly.
    EXPECT_TRUE(http::curd::reads_passwords({"root"}));
    EXPECT_TRUE(http::curd::reads_passwords({"x", "write_users"}));
    EXPECT_FALSE(http::curd::reads_passwords({"Root", "write_users "}));
}

TEST(CurdRecords, WireForms) {
    http::curd::UpsertResult u{3, 200};
    EXPECT_EQ(*lib::record::to_json(u), R"({"created_count":3,"updated_count":200})");
    // MessagePack records carry no field names, so the order of the fields is the wire format:
    // 0x92 is an array of two, 0x03 is the first count, and 0xcc 0xc8 is 200, which is past 127
    // and needs the marker for an 8-bit number.
    EXPECT_EQ(*lib::record::to_msgpack(u), std::string("\x92\x03\xcc\xc8", 4));
    EXPECT_EQ(*lib::record::to_json(http::curd::UpdateResult{70000}), R"({"updated_count":70000})");
    // 70000 is 0x00011170 and takes the 32-bit marker 0xce. The length is passed explicitly
    // because the value has a zero byte, where a string built from the bare literal would end.
    EXPECT_EQ(*lib::record::to_msgpack(http::curd::UpdateResult{70000}), std::string("\x91\xce\x00\x01\x11\x70", 6));
    EXPECT_EQ(*lib::record::to_json(http::curd::DeleteResult{3}), R"({"deleted_count":3})");
    EXPECT_EQ(*lib::record::to_msgpack(http::curd::DeleteResult{3}), std::string("\x91\x03", 2));

    http::curd::PageResult page;
    db::doc::Doc d;
    d._id = "a";
    // z is given before b, yet the output has b first: the keys of data come out sorted, and they
    // sit flat between _id and the timestamps, not under a key of their own. The two permissions
    // are never set here, so the output also pins their default, public.
    d.data = lib::json::Object{{"z", 1}, {"b", "x"}};
    d._created_at = 5;
    d._updated_at = 6;
    page.items.push_back(d);
    // Filled by position: total_count, total_pages, current_page, items_per_page. Nothing is
    // computed here; 3 is simply the right page count for 45 items at 20 a page.
    page.pagination = {45, 3, 3, 20};
    EXPECT_EQ(*lib::record::to_json(page),
              R"({"items":[{"_id":"a","b":"x","z":1,"_created_at":5,"_updated_at":6,)"
              R"("_read_permission":"public","_write_permission":"public"}],)"
              R"("pagination":{"total_count":45,"total_pages":3,"current_page":3,"items_per_page":20}})");
    // The first bytes checked below are an array of two, an array of one item, a map of seven
    // entries and the start of a three-byte string, which is _id. A field added to the document
    // changes the 0x87.
    const std::string mp = *lib::record::to_msgpack(page);
    // [[{...}], [45, 3, 3, 20]]: the documents stay maps, the records are arrays.
    EXPECT_EQ(mp.substr(0, 4), std::string("\x92\x91\x87\xa3", 4));
    // The page record closes the output as an array of four: 0x2d is 45 and 0x14 is 20.
    EXPECT_EQ(mp.substr(mp.size() - 5), std::string("\x94\x2d\x03\x03\x14", 5));

    http::curd::Tables t;
    t.insert_or_assign("notes", "public");
    t.insert_or_assign("users", "public");
    // Assigning users again replaces its permission and adds no second entry, so both wire forms
    // below show two collections.
    t.insert_or_assign("users", "write_users");
    EXPECT_EQ(*lib::record::to_json(t), R"({"notes":"public","users":"write_users"})");
    EXPECT_EQ(*lib::record::to_msgpack(t), std::string("\x82\xa5notes\xa6public\xa5users\xabwrite_users"));
    EXPECT_EQ(*lib::record::to_json(http::curd::Tables{}), "{}");
}

// per is pasted into the payload as raw JSON, so it must be a list such as ["team"]; [] makes a
// valid token without permissions. The secret has to match the auth_secret the route test puts
// into the environment.
std::string token(const std::string& per) {
    const std::string payload = R"({"sub":"t","exp":99999999999999,"pua":0,"per":)" + per + "}";
    return lib::jwt::hs256_sign(lib::digest::HmacSha256Key("unit-secret"), R"({"typ":"JWT","alg":"HS256"})", payload);
}

lib::http::Response call(const lib::http::Handler& h, const std::string& method, const std::string& target,
                         const std::string& per, std::string body) {
    auto req = request(method, target);
    // An empty per sends no authorization header at all, which is how the cases tell "no token"
    // from "a token without permissions".
    if (!per.empty()) req.headers.add("authorization", "Bearer " + token(per));
    req.body = std::move(body);
    return run(h(std::move(req)));
}

// One process: the cells go from unset to set within the case.
TEST(CurdRoutes, CheckOrderBeforeTheStatements) {
    // The first half depends on the cells being unset. If another case in the same process has
    // filled them, the test is skipped, because its 500 answers could no longer occur.
    if (http::curd::TABLES.is_set() || config::CONFIG.is_set()) GTEST_SKIP() << "needs a fresh process";
    config::Env env;
    // This must equal the secret used by token(), and it is set before init_keys() runs; otherwise
    // the signed tokens below would not be accepted.
    env.auth_secret = "unit-secret";
    ASSERT_TRUE(config::ENV.set(env).ok());
    http::auth::init_keys();
    const lib::http::Handler h = http::curd::register_routes(lib::http::Router{}).into_handler();

    // Without the collection map every route that needs it answers a bare 500.
    for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
             {"GET", "/objects"}, {"GET", "/objects/notes/x"}, {"GET", "/objects/notes"}, {"PUT", "/objects/notes"}}) {
        // A root token and a readable body rule out the other refusals, so the 500 can come only
        // from the unset map. Its empty body sets it apart from the later 500 that names the
        // database.
        auto r = call(h, method, target, R"(["root"])", "[]");
        EXPECT_EQ(r.status, 500) << method << " " << target;
        EXPECT_EQ(r.body, "") << method << " " << target;
    }

    config::Config c;
    c.tables.insert_or_assign("notes", "public");
    c.tables.insert_or_assign("team_docs", "team");
    c.tables.insert_or_assign("users", "public");
    ASSERT_TRUE(config::CONFIG.set(c).ok());
    const http::curd::Tables tables = http::curd::configured_tables();
    // users was configured as public but comes out as write_users: configured_tables() overrides
    // what the configuration says for that collection and keeps the others.
    EXPECT_EQ(*lib::record::to_json(tables), R"({"notes":"public","team_docs":"team","users":"write_users"})");
    ASSERT_TRUE(http::curd::TABLES.set(tables).ok());
    EXPECT_EQ(*http::curd::table_permission("users"), "write_users");
    // Names are looked up with their case, and the failed lookup already carries the 404 answer
    // for the route to return.
    EXPECT_EQ(http::curd::table_permission("Users").response().status, 404);

    struct Case {
        std::string method, target, per, body;
        int status;
        std::string text;
    };
    const std::string kDbUnset = "DB not initialized";
    // A case that ends in kDbUnset has passed every check of its route. The three DELETE requests
    // to nope remove one obstacle at a time: 401 without a token, 422 with a token and a broken
    // body, 404 once both are good. The last PUT has no token and still gets 400, so the path is
    // decoded before the token is looked at.
    const Case cases[] = {
        // The token comes first, then the body, then the collection, then the gate.
        {"DELETE", "/objects/nope", "", "{", 401, ""},
        {"DELETE", "/objects/nope", "[]", "{", 422, "EOF while parsing an object at line 1 column 1"},
        {"DELETE", "/objects/nope", R"(["root"])", "{}", 404, ""},
        {"DELETE", "/objects/team_docs", "[]", "{}", 403, ""},
        {"DELETE", "/objects/team_docs", R"(["Team"])", "{}", 403, ""},
        {"DELETE", "/objects/team_docs", R"(["team"])", "{}", 500, kDbUnset},
        {"DELETE", "/objects/team_docs", R"(["root"])", "{}", 500, kDbUnset},
        {"DELETE", "/objects/notes", "[]", "", 422, "EOF while parsing a value at line 1 column 0"},
        {"PATCH", "/objects/users", R"(["team"])", "{}", 403, ""},
        {"PATCH", "/objects/users", R"(["write_users"])", R"({"patch":null})", 422,
         "invalid type: unit value, expected struct PatchData at line 1 column 13"},
        {"PATCH", "/objects/users", R"(["write_users"])", "{}", 500, kDbUnset},
        {"PUT", "/objects/notes", "", "[]", 401, ""},
        {"PUT", "/objects/notes", "[]", R"([{"a":1}])", 422, "missing field `_id` at line 1 column 8"},
        {"PUT", "/objects/notes", "[]", "[]", 500, kDbUnset},
        // A filter the translator refuses is looked at only by the statement.
        {"DELETE", "/objects/notes", "[]", R"({"filter":{"Eq":["a'b",1]}})", 500, kDbUnset},
        // Reads: no token needed, no gate; an unknown collection before the database.
        {"GET", "/objects/nope/x", "", "", 404, ""},
        {"GET", "/objects/nope?filter=x", "", "", 404, ""},
        {"GET", "/objects/team_docs/x", "", "", 500, kDbUnset},
        {"GET", "/objects/team_docs", "", "", 500, kDbUnset},
        {"GET", "/objects/%FF/x", "", "", 400,
         "Invalid URL: path parameter `table` is not valid UTF-8 after percent-decoding"},
        {"PUT", "/objects/%FF", "", "", 400,
         "Invalid URL: path parameter `table` is not valid UTF-8 after percent-decoding"},
    };
    for (const auto& c : cases) {
        auto r = call(h, c.method, c.target, c.per, c.body);
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << " " << c.per << " " << c.body;
        EXPECT_EQ(r.body, c.text) << c.method << " " << c.target << " " << c.per << " " << c.body;
        EXPECT_FALSE(r.headers.contains("content-encoding"));
        // An answer without text must have no content-type at all, not an empty one.
        EXPECT_EQ(r.headers.get("content-type"),
                  c.text.empty() ? std::nullopt : std::optional<std::string_view>("text/plain; charset=utf-8"));
    }

    // The listing needs neither a token nor the database, and it shows restricted collections
    // along with their permissions.
    auto listed = call(h, "GET", "/objects", "", "");
    EXPECT_EQ(listed.status, 200);
    EXPECT_EQ(listed.body, R"({"notes":"public","team_docs":"team","users":"write_users"})");
}

TEST(CurdRoutes, PasswordsOfAccounts) {
    db::doc::Doc d;
    // Only the password key may go; the other keys stay, including the empty permissions list.
    d.data = lib::json::Object{{"nickname", "n"}, {"password", "h"}, {"permissions", lib::json::Array{}}};
    http::curd::hide_password(d);
    EXPECT_EQ(lib::json::to_string(d.data), R"({"nickname":"n","permissions":[]})");
    // A document whose data is not an object must pass through unchanged: null stays null and does
    // not become an empty object.
    d.data = nullptr;
    http::curd::hide_password(d);
    EXPECT_TRUE(d.data.is_null());
}

}  // namespace
