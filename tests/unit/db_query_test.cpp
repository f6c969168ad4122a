// Translation of filters and sort texts into SQL text and bound parameters.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "lib/json/value.hpp"
#include "src/db/query.hpp"

namespace q = quelvaron::db::query;
using lib::json::Array;
using lib::json::Object;
using lib::json::Value;
using q::Condition;
using q::Op;

namespace {

Condition cmp(Op op, std::string field, Value v) { return Condition::compare(op, std::move(field), std::move(v)); }

struct Case {
    const char* name;
    Condition filter;
    std::string sql;     // expected text (empty when an error is expected)
    std::string error;   // expected error text
    q::Params params;    // expected appended values
    std::uint32_t after; // counter after a successful translation
};

std::vector<Case> cases() {
    const double big = 18446744073709551615.0;
    std::vector<Case> c;
    // Worked examples.
    c.push_back({"eq_data_number", cmp(Op::Eq, "age", 30), "data#>'{age}' = $1", "", {Value(30)}, 2});
    c.push_back({"and_created_regexi",
                 Condition::all({cmp(Op::Gte, "_created_at", 17), cmp(Op::Regexi, "name.first", "^jo")}),
                 "(_created_at >= $1 AND data#>>'{name,first}' ~* $2)", "",
                 {std::int64_t{17}, std::string("^jo")}, 3});
    c.push_back({"not_eq_id", Condition::negate(cmp(Op::Eq, "_id", "abc")), "(NOT (_id = $1))", "",
                 {std::string("abc")}, 2});
    c.push_back({"in_strings", cmp(Op::In, "tags", Array{"a", "b"}), "data#>>'{tags}' = ANY($1)", "",
                 {q::TextArray{"a", "b"}}, 2});
    c.push_back({"nin_numbers", cmp(Op::Nin, "score", Array{1, 2.5}),
                 "(NOT ((CASE WHEN jsonb_typeof(data#>'{score}') = 'number' THEN (data#>'{score}')::FLOAT8 END) "
                 "= ANY($1)))",
                 "", {q::Float8Array{1.0, 2.5}}, 2});
    c.push_back({"in_empty", cmp(Op::In, "x", Array{}), "FALSE", "", {}, 1});
    c.push_back({"nin_empty", cmp(Op::Nin, "x", Array{}), "(NOT (FALSE))", "", {}, 1});

    // Every comparison operator, on data paths and on columns.
    c.push_back({"ne", cmp(Op::Ne, "a", "x"), "data#>'{a}' != $1", "", {Value("x")}, 2});
    c.push_back({"gt", cmp(Op::Gt, "a", true), "data#>'{a}' > $1", "", {Value(true)}, 2});
    c.push_back({"lt", cmp(Op::Lt, "a", 1.5), "data#>'{a}' < $1", "", {Value(1.5)}, 2});
    c.push_back({"gte_updated", cmp(Op::Gte, "_updated_at", -3), "_updated_at >= $1", "", {std::int64_t{-3}}, 2});
    c.push_back({"lte_read_perm", cmp(Op::Lte, "_read_permission", "m"), "_read_permission <= $1", "",
                 {std::string("m")}, 2});
    c.push_back({"eq_write_perm", cmp(Op::Eq, "_write_permission", "w"), "_write_permission = $1", "",
                 {std::string("w")}, 2});
    c.push_back({"regex", cmp(Op::Regex, "_id", "^a"), "data#>>'{_id}' ~ $1", "", {std::string("^a")}, 2});
    // Pairings that fall through to the data column.
    c.push_back({"id_with_number", cmp(Op::Eq, "_id", 5), "data#>'{_id}' = $1", "", {Value(5)}, 2});
    c.push_back({"created_with_string", cmp(Op::Eq, "_created_at", "x"), "data#>'{_created_at}' = $1", "",
                 {Value("x")}, 2});
    c.push_back({"created_with_bool", cmp(Op::Eq, "_created_at", false), "data#>'{_created_at}' = $1", "",
                 {Value(false)}, 2});
    // Paths.
    c.push_back({"comma_path", cmp(Op::Eq, "a,b", 1), "data#>'{a,b}' = $1", "", {Value(1)}, 2});
    c.push_back({"empty_path", cmp(Op::Eq, "", 1), "data#>'{}' = $1", "", {Value(1)}, 2});
    c.push_back({"empty_key_path", cmp(Op::Eq, "a..b", 1), "data#>'{a,,b}' = $1", "", {Value(1)}, 2});
    // In on columns.
    c.push_back({"in_created", cmp(Op::In, "_created_at", Array{1, -2}), "_created_at = ANY($1)", "",
                 {q::Int8Array{1, -2}}, 2});
    c.push_back({"in_id", cmp(Op::In, "_id", Array{"a"}), "_id = ANY($1)", "", {q::TextArray{"a"}}, 2});
    c.push_back({"in_read_perm_is_data", cmp(Op::In, "_read_permission", Array{"a"}),
                 "data#>>'{_read_permission}' = ANY($1)", "", {q::TextArray{"a"}}, 2});
    // Nesting and numbering.
    c.push_back({"or_not_nested",
                 Condition::any({cmp(Op::Eq, "a", 1), Condition::negate(Condition::all({cmp(Op::Eq, "b", 2)})),
                                 cmp(Op::In, "c", Array{}), cmp(Op::Ne, "d", 3)}),
                 "(data#>'{a}' = $1 OR (NOT ((data#>'{b}' = $2))) OR FALSE OR data#>'{d}' != $3)", "",
                 {Value(1), Value(2), Value(3)}, 4});
    c.push_back({"empty_and", Condition::all({}), "TRUE", "", {}, 1});
    c.push_back({"empty_or", Condition::any({}), "FALSE", "", {}, 1});
    c.push_back({"and_of_empty_or", Condition::all({Condition::any({}), cmp(Op::Eq, "a", 1)}),
                 "(FALSE AND data#>'{a}' = $1)", "", {Value(1)}, 2});

    // Errors.
    c.push_back({"bad_field_quote", cmp(Op::Eq, "a'b", 1), "", "Invalid characters in input", {}, 0});
    c.push_back({"bad_field_paren", cmp(Op::In, "a(", Array{1}), "", "Invalid characters in input", {}, 0});
    c.push_back({"bad_field_semicolon", cmp(Op::Regex, ";", "x"), "", "Invalid characters in input", {}, 0});
    c.push_back({"bad_field_close", cmp(Op::Nin, ")", Array{}), "", "Invalid characters in input", {}, 0});
    c.push_back({"regex_number", cmp(Op::Regex, "a", 1), "", "Invalid value for Regex", {}, 0});
    c.push_back({"regexi_null", cmp(Op::Regexi, "a", nullptr), "", "Invalid value for Regexi", {}, 0});
    c.push_back({"eq_null", cmp(Op::Eq, "a", nullptr), "", "Invalid value for op =", {}, 0});
    c.push_back({"ne_array", cmp(Op::Ne, "a", Array{}), "", "Invalid value for op !=", {}, 0});
    c.push_back({"gt_object", cmp(Op::Gt, "a", lib::json::Object{}), "", "Invalid value for op >", {}, 0});
    c.push_back({"lt_null", cmp(Op::Lt, "_id", nullptr), "", "Invalid value for op <", {}, 0});
    c.push_back({"gte_float_time", cmp(Op::Gte, "_created_at", 1.0), "", "Invalid value for op >=", {}, 0});
    c.push_back({"lte_huge_time", cmp(Op::Lte, "_updated_at", std::numeric_limits<std::uint64_t>::max()), "",
                 "Invalid value for op <=", {}, 0});
    c.push_back({"eq_time_float", cmp(Op::Eq, "_created_at", 1.0), "", "Invalid value for op =", {}, 0});
    c.push_back({"in_not_array", cmp(Op::In, "a", "x"), "", "Invalid value for op IN", {}, 0});
    c.push_back({"nin_not_array", cmp(Op::Nin, "a", 1), "", "Invalid value for op IN", {}, 0});
    c.push_back({"in_bool_first", cmp(Op::In, "a", Array{true}), "", "Invalid value for op IN", {}, 0});
    c.push_back({"in_null_first", cmp(Op::In, "a", Array{nullptr}), "", "Invalid value for op IN", {}, 0});
    c.push_back({"in_mixed_number_string", cmp(Op::In, "p.q", Array{1, "a"}), "", "Invalid value for field p.q", {}, 0});
    c.push_back({"in_mixed_string_number", cmp(Op::In, "p", Array{"a", 1}), "", "Invalid value for field p", {}, 0});
    c.push_back({"in_time_fraction", cmp(Op::In, "_created_at", Array{1, 1.5}), "",
                 "Invalid value for field _created_at", {}, 0});
    c.push_back({"in_time_huge", cmp(Op::In, "_updated_at", Array{big}), "", "Invalid value for field _updated_at", {}, 0});
    c.push_back({"in_time_string", cmp(Op::In, "_created_at", Array{"1"}), "", "Invalid value for field _created_at", {}, 0});
    c.push_back({"in_id_number", cmp(Op::In, "_id", Array{1}), "", "Invalid value for field _id", {}, 0});
    c.push_back({"nin_id_mixed", cmp(Op::Nin, "_id", Array{"a", nullptr}), "", "Invalid value for field _id", {}, 0});
    c.push_back({"first_error_wins",
                 Condition::all({cmp(Op::Eq, "a", nullptr), cmp(Op::Eq, "b'", 1)}), "", "Invalid value for op =", {}, 0});
    c.push_back({"error_in_deep_child",
                 Condition::any({cmp(Op::Eq, "a", 1), Condition::negate(cmp(Op::Regex, "b", 2))}), "",
                 "Invalid value for Regex", {}, 0});
    return c;
}

}  // namespace

TEST(DbQuery, TranslatesFilters) {
    for (auto& c : cases()) {
        SCOPED_TRACE(c.name);
        q::Params params;
        std::uint32_t counter = 1;
        auto r = q::to_sql(c.filter, params, counter);
        if (c.error.empty()) {
            ASSERT_TRUE(r.ok()) << r.error().message();
            EXPECT_EQ(*r, c.sql);
            EXPECT_EQ(params, c.params);
            EXPECT_EQ(counter, c.after);
        } else {
            ASSERT_FALSE(r.ok()) << *r;
            EXPECT_EQ(r.error().message(), c.error);
        }
    }
}

TEST(DbQuery, NumbersFollowTheStartingCounter) {
    // The update statement starts the filter's numbers after its own values.
    q::Params params{std::string("earlier")};
    std::uint32_t counter = 7;
    auto r = q::to_sql(Condition::all({cmp(Op::Eq, "a", 1), cmp(Op::In, "b", Array{"x"}), cmp(Op::In, "c", Array{})}),
                       params, counter);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, "(data#>'{a}' = $7 AND data#>>'{b}' = ANY($8) AND FALSE)");
    EXPECT_EQ(counter, 9u);
    ASSERT_EQ(params.size(), 3u);
    EXPECT_EQ(params[0], q::Param(std::string("earlier")));
}

TEST(DbQuery, ToSqlEachStopsAtFirstError) {
    q::Params params;
    std::uint32_t counter = 1;
    auto ok = q::to_sql_each({cmp(Op::Eq, "a", 1), cmp(Op::Eq, "b", 2)}, params, counter);
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(*ok, (std::vector<std::string>{"data#>'{a}' = $1", "data#>'{b}' = $2"}));
    auto bad = q::to_sql_each({cmp(Op::Eq, "a", nullptr), cmp(Op::Eq, "b", 2)}, params, counter);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message(), "Invalid value for op =");
}

TEST(DbQuery, FieldPathAndCheck) {
    EXPECT_EQ(q::field_path("a.b", false), "data#>'{a,b}'");
    EXPECT_EQ(q::field_path("a.b", true), "data#>>'{a,b}'");
    EXPECT_EQ(q::field_path("", false), "data#>'{}'");
    for (const char* bad : {"'", "(", ")", ";", "a'b", "x;drop"}) {
        auto r = q::check_field(bad);
        ASSERT_FALSE(r.ok()) << bad;
        EXPECT_EQ(r.error().message(), "Invalid characters in input");
    }
    for (const char* good : {"", "a.b", "a b", "\"", "{}", "-+,", "\\"}) EXPECT_TRUE(q::check_field(good).ok()) << good;
}

TEST(DbQuery, SortTexts) {
    struct S {
        const char* sort;
        const char* sql;
    };
    const S table[] = {
        {"+age-name", "data#>>'{age}' ASC, data#>>'{name}' DESC"},
        {"age", "data#>>'{age}' DESC"},
        {"", "_id ASC"},
        {"+", "_id ASC"},
        {"-+--+", "_id ASC"},
        {"-a+ab", "data#>>'{a}' ASC, data#>>'{ab}' ASC"},
        {"+name-age", "data#>>'{name}' ASC, data#>>'{age}' DESC"},
        {"a.b+c", "data#>>'{a,b}' DESC, data#>>'{c}' ASC"},
        {"-x+x", "data#>>'{x}' ASC, data#>>'{x}' ASC"},
        {"_id", "data#>>'{_id}' DESC"},
    };
    for (const auto& s : table) {
        auto r = q::sort_to_sql(s.sort);
        ASSERT_TRUE(r.ok()) << s.sort;
        EXPECT_EQ(*r, s.sql) << s.sort;
    }
    for (const char* bad : {"a;b", "+a(", "')"}) {
        auto r = q::sort_to_sql(bad);
        ASSERT_FALSE(r.ok()) << bad;
        EXPECT_EQ(r.error().message(), "Invalid characters in input");
    }
    EXPECT_EQ(q::sort_terms("+a-b"), (std::vector<std::string>{"data#>>'{a}' ASC", "data#>>'{b}' DESC"}));
}

TEST(DbQuery, DebugForm) {
    auto c = Condition::any({cmp(Op::Eq, "a\"b", 30), Condition::negate(cmp(Op::In, "t", Array{"x"})),
                             Condition::all({})});
    EXPECT_EQ(c.debug(), R"(Or([Eq("a\"b", Number(30)), Not(In("t", Array [String("x")])), And([])]))");
    auto f = cmp(Op::Regex, "x\n", Value(Object{{"k", Array{nullptr, true, -1, 1.5}}}));
    EXPECT_EQ(f.debug(), R"(Regex("x\n", Object {"k": Array [Null, Bool(true), Number(-1), Number(1.5)]}))");
}

TEST(DbQuery, DeepTreesDoNotRecurse) {
    // A chain far deeper than any reader admits: translating, printing,
    // copying, comparing and destroying it must not exhaust the stack.
    constexpr int kDepth = 300'000;
    Condition c = cmp(Op::Eq, "a", 1);
    for (int i = 0; i < kDepth; ++i) c = Condition::negate(std::move(c));
    q::Params params;
    std::uint32_t counter = 1;
    auto r = q::to_sql(c, params, counter);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->size(), static_cast<std::size_t>(kDepth) * 8 + std::string("data#>'{a}' = $1").size());
    EXPECT_EQ(counter, 2u);
    EXPECT_EQ(c.debug().size(), static_cast<std::size_t>(kDepth) * 5 + cmp(Op::Eq, "a", 1).debug().size());
    Condition copy = c;
    EXPECT_TRUE(copy == c);
    // Wide lists too.
    std::vector<Condition> wide(100'000, cmp(Op::Eq, "w", 1));
    Condition w = Condition::all(std::move(wide));
    q::Params wp;
    std::uint32_t wc = 1;
    ASSERT_TRUE(q::to_sql(w, wp, wc).ok());
    EXPECT_EQ(wc, 100'001u);
}
