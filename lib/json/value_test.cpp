/*
 * Exercises number kinds and conversions, object ordering and editing, the debug text, and
 * assignment from a value's own part. Each test builds its own values, so none depends on another
 * having run.
 */
#include "lib/json/value.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace lib::json {
namespace {

TEST(JsonValue, IntegersKeepSignedness) {
    EXPECT_EQ(Value(5).kind(), Value::Kind::Unsigned);
    // Zero is not negative, so even a signed source type gives Unsigned.
    EXPECT_EQ(Value(std::int64_t{0}).kind(), Value::Kind::Unsigned);
    EXPECT_EQ(Value(-5).kind(), Value::Kind::Signed);
    EXPECT_EQ(Value(std::numeric_limits<std::uint64_t>::max()).as_unsigned(),
              std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(Value(1.0).kind(), Value::Kind::Float);
    EXPECT_NE(Value(1), Value(1.0));  // an integer never equals a float
    EXPECT_EQ(Value(std::int64_t{7}), Value(std::uint64_t{7}));
}

TEST(JsonValue, NonFiniteFloatIsNull) {
    EXPECT_TRUE(Value(std::numeric_limits<double>::infinity()).is_null());
    EXPECT_TRUE(Value(std::nan("")).is_null());
    // Negative zero is finite and stays a float.
    EXPECT_TRUE(Value(-0.0).is_float());
}

TEST(JsonValue, Conversions) {
    EXPECT_EQ(Value(5).to_i64(), 5);
    EXPECT_EQ(Value(-5).to_u64(), std::nullopt);
    EXPECT_EQ(Value(std::numeric_limits<std::uint64_t>::max()).to_i64(), std::nullopt);
    EXPECT_EQ(Value(2.0).to_i64(), std::nullopt);
    EXPECT_EQ(Value(-3).to_f64(), -3.0);
    EXPECT_EQ(Value("x").to_f64(), std::nullopt);
}

// The input is out of order and holds "b" twice, so it takes the sorting path instead of being
// adopted as it is.
TEST(JsonObject, KeysSortedByBytesLaterDuplicateWins) {
    std::vector<Member> in;
    in.push_back({"b", 1});
    in.push_back({"a", 2});
    in.push_back({"_x", 3});
    in.push_back({"Z", 4});
    in.push_back({"b", 5});
    in.push_back({"\xc3\xa9", 6});
    Object o = Object::from_entries(std::move(in));
    std::vector<std::string> keys;
    for (const auto& m : o) keys.push_back(m.key);
    // The first bytes are 0x5A, 0x5F, 0x61, 0x62 and 0xC3; the last one sorts at the end only if
    // bytes compare as unsigned.
    EXPECT_EQ(keys, (std::vector<std::string>{"Z", "_x", "a", "b", "\xc3\xa9"}));
    // Asserted rather than expected, so a missing key ends the test before the dereference below.
    ASSERT_NE(o.find("b"), nullptr);
    EXPECT_EQ(*o.find("b"), Value(5));
    EXPECT_EQ(o.find("c"), nullptr);
}

TEST(JsonObject, EditingKeepsOrder) {
    Object o{{"m", 1}, {"c", 2}};
    o.insert_or_assign("a", Value("x"));
    o.insert_or_assign("m", Value(true));
    // The lookup inserts "z" as null first, so the key exists even though null is assigned.
    o["z"] = Value(nullptr);
    EXPECT_TRUE(o.erase("c"));
    EXPECT_FALSE(o.erase("c"));
    std::vector<std::string> keys;
    for (const auto& m : o) keys.push_back(m.key);
    EXPECT_EQ(keys, (std::vector<std::string>{"a", "m", "z"}));
    EXPECT_EQ(*o.find("m"), Value(true));
    // The right side lists its keys out of order; construction sorts them, so the two compare
    // equal.
    EXPECT_EQ(o, (Object{{"z", nullptr}, {"a", "x"}, {"m", true}}));
}

}  // namespace
}  // namespace lib::json

namespace lib::json {
namespace {

TEST(JsonValue, DebugForm) {
    Value v = Object{{"b", Array{1, -2, 2.5, nullptr}}, {"a", Object{}}, {"c", "x\"\n"}, {"d", Array{}}, {"e", true}};
    EXPECT_EQ(debug(v),
              "Object {\"a\": Object {}, \"b\": Array [Number(1), Number(-2), Number(2.5), Null], "
              "\"c\": String(\"x\\\"\\n\"), \"d\": Array [], \"e\": Bool(true)}");
    // The magnitude is beyond the plain decimal layout, so the exponent form is used, without a
    // plus sign.
    EXPECT_EQ(debug(Value(1e100)), "Number(1e100)");
}

}  // namespace
}  // namespace lib::json

namespace lib::json {
namespace {

TEST(JsonValue, AssignFromOwnPart) {
    Value v = Object{{"x", Array{"inner", 2}}};
    // The source lives inside v. Destroying v's object before taking the array out would free the
    // source, so this checks the order of steps in move assignment.
    v = std::move(v.as_object()["x"]);
    EXPECT_EQ(v, Value(Array{"inner", 2}));
    v = std::move(v.as_array()[0]);
    EXPECT_EQ(v, Value("inner"));
    Value w = Array{Object{{"k", "long enough to live on the heap"}}};
    // The copy must be complete before w's array is destroyed, since that array owns the source.
    w = w.as_array()[0];  // a copy of its own part
    EXPECT_EQ(w, Value(Object{{"k", "long enough to live on the heap"}}));
}

}  // namespace
}  // namespace lib::json
