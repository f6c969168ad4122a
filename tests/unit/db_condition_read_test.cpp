// Reading filters from JSON texts and MessagePack bodies.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "lib/json/read.hpp"
#include "lib/json/value.hpp"
#include "lib/msgpack/msgpack.hpp"
#include "src/db/query.hpp"

namespace q = quelvaron::db::query;
using lib::json::Array;
using lib::json::Value;
using q::Condition;
using q::Op;
using ::testing::HasSubstr;

namespace {

Condition cmp(Op op, std::string field, Value v) { return Condition::compare(op, std::move(field), std::move(v)); }

// MessagePack building blocks.
std::string b(std::initializer_list<int> bytes) {
    std::string s;
    for (int x : bytes) s += static_cast<char>(x);
    return s;
}
std::string fixstr(std::string_view t) { return static_cast<char>(0xa0 | t.size()) + std::string(t); }
std::string bin8(std::string_view t) { return b({0xc4, static_cast<int>(t.size())}) + std::string(t); }
std::string map1(const std::string& key, const std::string& value) { return b({0x81}) + key + value; }
std::string arr(std::initializer_list<std::string> items) {
    std::string s = b({static_cast<int>(0x90 | items.size())});
    for (const auto& i : items) s += i;
    return s;
}
const std::string kEqAge30 = arr({fixstr("age"), b({30})});

lib::Result<Condition> from_msgpack(const std::string& bytes) {
    lib::msgpack::Reader r(bytes);
    Condition c;
    if (!Condition::visit_enum_msgpack(r, c)) return lib::fail(r.take_error().text());
    return c;
}

const char* kVariants =
    "expected one of `And`, `Or`, `Not`, `Regex`, `Regexi`, `Eq`, `Ne`, `Gt`, `Lt`, `Gte`, `Lte`, `In`, `Nin`";

}  // namespace

TEST(DbConditionRead, JsonForms) {
    struct Ok {
        const char* text;
        Condition want;
    };
    const Ok oks[] = {
        {R"({"Eq":["age",30]})", cmp(Op::Eq, "age", 30)},
        {" {\"Eq\" : [ \"age\" , 30 ] } \n\t\r", cmp(Op::Eq, "age", 30)},
        {R"({"And":[]})", Condition::all({})},
        {R"({"Or":[{"Eq":["a",1]},{"Not":{"Eq":["b",2]}}]})",
         Condition::any({cmp(Op::Eq, "a", 1), Condition::negate(cmp(Op::Eq, "b", 2))})},
        {R"({"In":["a","x"]})", cmp(Op::In, "a", "x")},
        {R"({"Regex":["a",5]})", cmp(Op::Regex, "a", 5)},
        {R"({"Nin":["",{"k":[null,true,1.5,-2]}]})",
         cmp(Op::Nin, "", Value(lib::json::Object{{"k", Array{nullptr, true, 1.5, -2}}}))},
        {R"({"\u0045q":["a\"b",1]})", cmp(Op::Eq, "a\"b", 1)},
    };
    for (const auto& c : oks) {
        auto r = Condition::from_json_text(c.text);
        ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().message();
        EXPECT_TRUE(*r == c.want) << c.text << " read as " << r->debug();
    }
    for (Op op : {Op::Gt, Op::Lt, Op::Gte, Op::Lte, Op::Ne, Op::Regexi}) {
        auto r = Condition::from_json_text("{\"" + std::string(q::op_name(op)) + "\":[\"f\",\"v\"]}");
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r->op(), op);
    }

    struct Bad {
        const char* text;
        std::string error;  // the whole text, or a part of it when `part`
        bool part;
    };
    const Bad bads[] = {
        {R"("Eq")", "invalid type: unit variant, expected tuple variant", false},
        {R"("And")", "invalid type: unit variant, expected newtype variant", false},
        {R"("Not")", "invalid type: unit variant, expected newtype variant", false},
        {R"("eq")", std::string("unknown variant `eq`, ") + kVariants, true},
        {R"({"EQ":["a",1]})", std::string("unknown variant `EQ`, ") + kVariants, true},
        {R"({"Eq ":["a",1]})", "unknown variant `Eq `", true},
        {R"({"Eq":["a"]})", "invalid length 1, expected tuple variant Condition::Eq with 2 elements", true},
        {R"({"Eq":[]})", "invalid length 0, expected tuple variant Condition::Eq with 2 elements", true},
        {R"({"Lte":[]})", "invalid length 0, expected tuple variant Condition::Lte with 2 elements", true},
        {R"({"Eq":["a",1,2]})", "trailing characters", true},
        {R"({"Eq":["a",1,]})", "trailing comma", true},
        {R"({"Eq":{}})", "invalid type: map, expected tuple variant Condition::Eq", true},
        {R"({"Nin":"x"})", "invalid type: string \"x\", expected tuple variant Condition::Nin", true},
        {R"({"Eq":[30,"age"]})", "invalid type: integer `30`, expected a string", true},
        {R"({"Eq":[30]})", "invalid type: integer `30`, expected a string", true},
        {R"({"And":{}})", "invalid type: map, expected a sequence", true},
        {R"({"Or":[1]})", "expected value", true},
        {R"({"Eq":["a",1],"Ne":["b",2]})", "expected value at line 1 column 13", false},
        {R"({})", "expected value", true},
        {R"({1:2})", "invalid type: integer `1`, expected variant identifier", true},
        {R"({"Eq":["a",1]} x)", "trailing characters", true},
        {R"({"Eq":["a",1])", "EOF while parsing an object", true},
        {"", "EOF while parsing a value", true},
        {"   ", "EOF while parsing a value", true},
        {"[1]", "expected value", true},
        {"42", "expected value", true},
        {"null", "expected value", true},
    };
    for (const auto& c : bads) {
        auto r = Condition::from_json_text(c.text);
        ASSERT_FALSE(r.ok()) << c.text;
        if (c.part) {
            EXPECT_THAT(r.error().message(), HasSubstr(c.error)) << c.text;
        } else {
            EXPECT_EQ(r.error().message(), c.error) << c.text;
        }
    }
}

TEST(DbConditionRead, JsonNestingLimit) {
    auto chain = [](int n) {
        std::string s;
        for (int i = 0; i < n; ++i) s += "{\"Not\":";
        s += R"({"Eq":["a",1]})";
        for (int i = 0; i < n; ++i) s += "}";
        return s;
    };
    auto ok = Condition::from_json_text(chain(125));
    ASSERT_TRUE(ok.ok()) << ok.error().message();
    auto deep = Condition::from_json_text(chain(126));
    ASSERT_FALSE(deep.ok());
    EXPECT_THAT(deep.error().message(), HasSubstr("recursion limit exceeded"));
    // Far deeper input fails the same way, without exhausting the stack.
    auto huge = Condition::from_json_text(chain(200000));
    ASSERT_FALSE(huge.ok());
    EXPECT_THAT(huge.error().message(), HasSubstr("recursion limit exceeded"));
}

TEST(DbConditionRead, MsgpackForms) {
    const Condition eq = cmp(Op::Eq, "age", 30);
    struct Ok {
        const char* name;
        std::string bytes;
        Condition want;
    };
    const Ok oks[] = {
        {"str key", map1(fixstr("Eq"), kEqAge30), eq},
        {"bin key", map1(bin8("Eq"), kEqAge30), eq},
        {"index key", map1(b({5}), kEqAge30), eq},
        {"u8 index", map1(b({0xcc, 5}), kEqAge30), eq},
        {"u64 index", map1(b({0xcf, 0, 0, 0, 0, 0, 0, 0, 5}), kEqAge30), eq},
        {"index 12", map1(b({12}), arr({fixstr("x"), arr({})})), cmp(Op::Nin, "x", Array{})},
        {"bin field", map1(fixstr("Eq"), arr({bin8("age"), b({30})})), eq},
        {"empty and", map1(fixstr("And"), arr({})), Condition::all({})},
        {"empty bin as list", map1(fixstr("Or"), bin8("")), Condition::any({})},
        {"or of two", map1(fixstr("Or"), arr({map1(fixstr("Eq"), kEqAge30), map1(fixstr("Not"), map1(b({5}), kEqAge30))})),
         Condition::any({eq, Condition::negate(eq)})},
        {"operand map", map1(fixstr("Eq"), arr({fixstr("a"), b({0x81}) + fixstr("k") + b({0xc0})})),
         cmp(Op::Eq, "a", Value(lib::json::Object{{"k", nullptr}}))},
    };
    for (const auto& c : oks) {
        auto r = from_msgpack(c.bytes);
        ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
        EXPECT_TRUE(*r == c.want) << c.name << " read as " << r->debug();
    }

    struct Bad {
        const char* name;
        std::string bytes;
        std::string error;
    };
    const Bad bads[] = {
        {"index 13", map1(b({13}), kEqAge30), "invalid value: integer `13`, expected variant index 0 <= i < 13"},
        {"int8 index", map1(b({0xd0, 5}), kEqAge30), "invalid type: integer `5`, expected variant identifier"},
        {"negative fixint", map1(b({0xff}), kEqAge30), "invalid type: integer `-1`, expected variant identifier"},
        {"nil key", map1(b({0xc0}), kEqAge30), "expected variant identifier"},
        {"two entries", b({0x82}) + fixstr("Eq") + kEqAge30 + fixstr("Ne") + kEqAge30, "array had incorrect length, expected 2"},
        {"empty map", b({0x80}), "array had incorrect length, expected 0"},
        {"unknown name", map1(fixstr("eq"), kEqAge30), std::string("unknown variant `eq`, ") + kVariants},
        {"bare name", fixstr("Eq"), "invalid type: unit variant, expected tuple variant"},
        {"bare index", b({0}), "invalid type: unit variant, expected newtype variant"},
        {"bare bad index", b({13}), "invalid value: integer `13`, expected variant index 0 <= i < 13"},
        {"three elements", map1(fixstr("Eq"), arr({fixstr("a"), b({1}), b({2})})), "array had incorrect length, expected 2"},
        {"one element", map1(fixstr("Eq"), arr({fixstr("a")})),
         "invalid length 1, expected tuple variant Condition::Eq with 2 elements"},
        {"no element", map1(fixstr("Gte"), arr({})), "invalid length 0, expected tuple variant Condition::Gte with 2 elements"},
        {"empty bin payload", map1(fixstr("Eq"), bin8("")),
         "invalid length 0, expected tuple variant Condition::Eq with 2 elements"},
        {"bin payload", map1(fixstr("Eq"), bin8("a")), "invalid type: integer `97`, expected a string"},
        {"map payload", map1(fixstr("Eq"), b({0x80})), "invalid type: map, expected tuple variant Condition::Eq"},
        {"nil payload", map1(fixstr("In"), b({0xc0})), "invalid type: unit value, expected tuple variant Condition::In"},
        {"number field", map1(fixstr("Eq"), arr({b({1}), fixstr("a")})), "invalid type: integer `1`, expected a string"},
        {"bad bin field", map1(fixstr("Eq"), arr({bin8("\xff"), b({1})})), "expected a string"},
        {"bin list element", map1(fixstr("And"), bin8("\x01")), "invalid type: integer `1`, expected enum Condition"},
        {"list not array", map1(fixstr("And"), b({0x80})), "invalid type: map, expected a sequence"},
        {"bin operand", map1(fixstr("Eq"), arr({fixstr("a"), bin8("x")})), ""},
        {"truncated", b({0x81}), "IO error"},
    };
    for (const auto& c : bads) {
        auto r = from_msgpack(c.bytes);
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_THAT(r.error().message(), HasSubstr(c.error)) << c.name;
    }
}

TEST(DbConditionRead, MsgpackDepthIsBounded) {
    // A chain of Not: every condition map counts against the depth budget.
    auto chain = [](int n) {
        std::string s;
        for (int i = 0; i < n; ++i) s += b({0x81}) + fixstr("Not");
        return s + map1(fixstr("Eq"), kEqAge30);
    };
    auto ok = from_msgpack(chain(1021));  // 1022 maps and one array open at most
    ASSERT_TRUE(ok.ok()) << ok.error().message();
    auto deep = from_msgpack(chain(1022));
    ASSERT_FALSE(deep.ok());
    EXPECT_THAT(deep.error().message(), HasSubstr("depth limit exceeded"));
    auto huge = from_msgpack(chain(500000));
    ASSERT_FALSE(huge.ok());
    EXPECT_THAT(huge.error().message(), HasSubstr("depth limit exceeded"));
}
