// The document record and the PATCH / DELETE request records in JSON and
// MessagePack, byte for byte.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "lib/json/read.hpp"
#include "lib/json/value.hpp"
#include "lib/msgpack/msgpack.hpp"
#include "src/db/doc.hpp"
#include "src/db/params.hpp"

namespace q = quelvaron::db::query;
using lib::json::Array;
using lib::json::Object;
using lib::json::Value;
using quelvaron::db::doc::Doc;
using quelvaron::db::params::DeleteParams;
using quelvaron::db::params::PaginationParams;
using quelvaron::db::params::PatchData;
using quelvaron::db::params::PatchParams;
using ::testing::HasSubstr;

namespace {

// Takes ints so that bytes above 0x7f can be listed without a narrowing error, and casts each one
// down to a char. Because the string grows byte by byte, a zero in the list is kept as data, where
// a C string literal would end: b({0xde, 0x00, 0x10}) has length 3.
std::string b(std::initializer_list<int> bytes) {
    std::string s;
    for (int x : bytes) s += static_cast<char>(x);
    return s;
}
// Writes the one-byte MessagePack string header 0xa0 | length, then the text. The length has five
// bits, so t must be at most 31 bytes; a longer text would spill into the type bits. The longest
// field name here, "_write_permission", has 17 bytes and gets the header 0xb1.
std::string fixstr(std::string_view t) { return static_cast<char>(0xa0 | t.size()) + std::string(t); }

// Reads a whole text as one document. Both ways to fail leave their error in the reader, so the
// same take_error() serves a bad record and leftover input.
lib::Result<Doc> doc_json(std::string_view text) {
    lib::json::Reader r(text);
    Doc d;
    // The end check runs only after the record was read. Without it {"_id":"a"} 1 would pass as a
    // document, since the record itself is complete at the brace.
    if (!Doc::deserialize_json(r, d) || !r.end()) return lib::fail(r.take_error().text());
    return d;
}
// The MessagePack counterpart stops once the record is read and does not ask whether bytes remain,
// so the cases built on it speak only about the record itself.
lib::Result<Doc> doc_msgpack(std::string_view bytes) {
    lib::msgpack::Reader r(bytes);
    Doc d;
    if (!Doc::deserialize_msgpack(r, d)) return lib::fail(r.take_error().text());
    return d;
}
// Uses EXPECT because a gtest ASSERT cannot return from a function that has a result. After a
// failure the caller still gets whatever text is in out, and its own comparison then fails too.
std::string to_json(const Doc& d) {
    std::string out;
    auto r = Doc::serialize_json(d, out);
    EXPECT_TRUE(r.ok());
    return out;
}
std::string to_msgpack(const Doc& d) {
    lib::msgpack::Writer w;
    auto r = Doc::serialize_msgpack(d, w);
    EXPECT_TRUE(r.ok());
    return w.take();
}

q::Condition eq(std::string f, Value v) { return q::Condition::compare(q::Op::Eq, std::move(f), std::move(v)); }

}  // namespace

// Runs three groups: texts that are read and written back, texts that must be refused with an
// exact message and column, and documents whose data is not an object, which must fail on writing.
TEST(DbDoc, JsonReadAndWrite) {
    struct RoundTrip {
        const char* in;
        const char* out;
    };
    // Unknown keys are gathered into data and come out between _id and the times, sorted by byte
    // value: Data (0x44), Z (0x5a), _ID and _x (0x5f), a (0x61). Matching is case-sensitive, so
    // _ID is plain data, and so is a key called data. Missing times become 0 and missing
    // permissions "public". A repeated unknown key keeps its last value, so x is 2.
    const RoundTrip trips[] = {
        {R"({"_id":"a"})",
         R"({"_id":"a","_created_at":0,"_updated_at":0,"_read_permission":"public","_write_permission":"public"})"},
        {R"({"_id":"a","b":1,"a":2})",
         R"({"_id":"a","a":2,"b":1,"_created_at":0,"_updated_at":0,"_read_permission":"public","_write_permission":"public"})"},
        {R"({"_id":"a","x":1,"x":2})",
         R"({"_id":"a","x":2,"_created_at":0,"_updated_at":0,"_read_permission":"public","_write_permission":"public"})"},
        {R"({"data":{"k":1},"_id":"a"})",
         R"({"_id":"a","data":{"k":1},"_created_at":0,"_updated_at":0,"_read_permission":"public","_write_permission":"public"})"},
        {R"({"_write_permission":"w","a":"Z","_x":1,"Z":null,"_ID":[],"Data":true,"_id":"i","_created_at":-5,"_updated_at":9223372036854775807,"_read_permission":""})",
         R"({"_id":"i","Data":true,"Z":null,"_ID":[],"_x":1,"a":"Z","_created_at":-5,"_updated_at":9223372036854775807,"_read_permission":"","_write_permission":"w"})"},
        {R"({"name":"x","age":3,"_id":"a1","_created_at":1,"_updated_at":2})",
         R"({"_id":"a1","age":3,"name":"x","_created_at":1,"_updated_at":2,"_read_permission":"public","_write_permission":"public"})"},
    };
    for (const auto& t : trips) {
        auto d = doc_json(t.in);
        ASSERT_TRUE(d.ok()) << t.in << ": " << d.error().message();
        EXPECT_EQ(to_json(*d), t.out);
        // Holds for {"_id":"a"} as well: with no extra keys data is an empty object, not null.
        EXPECT_TRUE(d->data.is_object());
    }

    struct Bad {
        const char* in;
        const char* error;
    };
    // The columns show when each check happens. A duplicate known field is reported at the closing
    // quote of the second key (column 16), before its value is read; a missing _id only at the
    // closing brace. 1e3 is a float although it is whole. 9223372036854775808 is one above the i64
    // maximum, so its type is accepted and its value refused. An array is turned down at column 0,
    // before its bracket is consumed.
    const Bad bads[] = {
        {R"({"_id":"a","_id":"b"})", "duplicate field `_id` at line 1 column 16"},
        {R"({"_id":"a","_read_permission":"x","_read_permission":"x"})",
         "duplicate field `_read_permission` at line 1 column 52"},
        {R"({"_id":5})", "invalid type: integer `5`, expected a string at line 1 column 8"},
        {R"({"_id":null})", "invalid type: unit value, expected a string at line 1 column 11"},
        {R"({"b":1})", "missing field `_id` at line 1 column 7"},
        {R"({"_id":"a","_created_at":1.5})", "invalid type: floating point `1.5`, expected i64 at line 1 column 28"},
        {R"({"_id":"a","_created_at":1e3})", "invalid type: floating point `1000.0`, expected i64 at line 1 column 28"},
        {R"({"_id":"a","_updated_at":9223372036854775808})",
         "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 44"},
        {R"({"_id":"a","_read_permission":null})", "invalid type: unit value, expected a string at line 1 column 34"},
        {R"([])", "invalid type: sequence, expected struct Doc at line 1 column 0"},
        {R"("x")", "invalid type: string \"x\", expected struct Doc at line 1 column 3"},
        {R"({"_id":"a"} 1)", "trailing characters at line 1 column 13"},
    };
    for (const auto& c : bads) {
        auto d = doc_json(c.in);
        ASSERT_FALSE(d.ok()) << c.in;
        EXPECT_EQ(d.error().message(), c.error) << c.in;
    }

    // data of other kinds.
    Doc d;
    d._id = "n";
    // Null data counts as having no extra keys, so it is written as if the object were empty. The
    // other non-object kinds below are errors.
    d.data = nullptr;
    EXPECT_EQ(to_json(d),
              R"({"_id":"n","_created_at":0,"_updated_at":0,"_read_permission":"public","_write_permission":"public"})");
    struct Kind {
        Value v;
        const char* got;
    };
    // 1 and -1 are both listed because they must give the same wording, "an integer", whatever
    // their sign.
    const Kind kinds[] = {{true, "a boolean"}, {1, "an integer"}, {-1, "an integer"}, {1.5, "a float"},
                          {"s", "a string"},  {Array{}, "a sequence"}};
    for (const auto& k : kinds) {
        d.data = k.v;
        // Text already in the buffer has to survive a failed write, so a caller that appends to
        // out is not left with half a document.
        std::string out = "keep";
        auto r = Doc::serialize_json(d, out);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(), std::string("can only flatten structs and maps (got ") + k.got + ")");
        EXPECT_EQ(out, "keep");
        lib::msgpack::Writer w;
        auto m = Doc::serialize_msgpack(d, w);
        ASSERT_FALSE(m.ok());
        EXPECT_EQ(m.error().message(), std::string("can only flatten structs and maps (got ") + k.got + ")");
        // The same rule for MessagePack: not even the map header may be in the writer after the
        // failure.
        EXPECT_TRUE(w.out().empty());
    }
}

// Compares complete byte strings, so the order of the keys, the choice of number form and the map
// header are all fixed by this test, not just the values.
TEST(DbDoc, MsgpackReadAndWrite) {
    Doc d;
    d._id = "a1";
    // Inserted as name, age but expected as age, name: the order in the output comes from the
    // sorted keys, not from insertion.
    d.data = Object{{"name", "x"}, {"age", 3}};
    d._created_at = 1;
    d._updated_at = 2;
    // 0x87 is a map of seven entries: the five fixed fields plus the two keys of data. There is no
    // entry for data itself.
    const std::string want = b({0x87}) + fixstr("_id") + fixstr("a1") + fixstr("age") + b({3}) + fixstr("name") +
                             fixstr("x") + fixstr("_created_at") + b({1}) + fixstr("_updated_at") + b({2}) +
                             fixstr("_read_permission") + fixstr("public") + fixstr("_write_permission") +
                             fixstr("public");
    EXPECT_EQ(to_msgpack(d), want);
    auto back = doc_msgpack(want);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(*back, d);

    // Times in their smallest forms; negative in the signed forms; data values too.
    d.data = Object{{"f", 1.5}, {"n", nullptr}, {"t", true}, {"l", Array{-1}}};
    // 300 is 0x012c and does not fit in one byte, so it takes the 16-bit form 0xcd 0x01 0x2c. The
    // -2 below fits the one-byte negative form 0xfe, just as the -1 in the list becomes 0xff.
    d._created_at = 300;
    d._updated_at = -2;
    const std::string want2 = b({0x89}) + fixstr("_id") + fixstr("a1") + fixstr("f") +
                              b({0xcb, 0x3f, 0xf8, 0, 0, 0, 0, 0, 0}) + fixstr("l") + b({0x91, 0xff}) + fixstr("n") +
                              b({0xc0}) + fixstr("t") + b({0xc3}) + fixstr("_created_at") + b({0xcd, 0x01, 0x2c}) +
                              fixstr("_updated_at") + b({0xfe}) + fixstr("_read_permission") + fixstr("public") +
                              fixstr("_write_permission") + fixstr("public");
    EXPECT_EQ(to_msgpack(d), want2);
    d.data = nullptr;
    // With null data the five fixed fields remain, hence 0x85. The cast is needed because plain
    // char may be signed, and the byte would then compare as a negative number.
    EXPECT_EQ(static_cast<unsigned char>(to_msgpack(d)[0]), 0x85);

    // Map of 16 entries: map 16 header.
    Object many;
    // Eleven keys and the five fixed fields make 16 entries, the first count that the one-byte map
    // header (up to 15) cannot hold. The header becomes 0xde with the count in two big-endian
    // bytes, 0x0010.
    for (int i = 0; i < 11; ++i) many.insert_or_assign("k" + std::to_string(i), i);
    d.data = many;
    auto bytes = to_msgpack(d);
    EXPECT_EQ(bytes.substr(0, 3), b({0xde, 0x00, 0x10}));

    struct Bad {
        const char* name;
        std::string bytes;
        const char* error;
    };
    // Keys fail in two ways: a number or nil is reported as not being a string, an array or map as
    // not being a field identifier. Binary values have no JSON counterpart and are refused at any
    // depth, as the nested case shows. The huge time is 0xff00000000000000, a valid unsigned
    // integer above the i64 range, so the message speaks of its value and not its type.
    const Bad bads[] = {
        {"array form", b({0x91}) + fixstr("a"), "invalid type: sequence, expected struct Doc"},
        {"nil", b({0xc0}), "invalid type: unit value, expected struct Doc"},
        {"no id", b({0x81}) + fixstr("x") + b({1}), "missing field `_id`"},
        {"duplicate", b({0x82}) + fixstr("_id") + fixstr("a") + fixstr("_id") + fixstr("b"), "duplicate field `_id`"},
        {"number key", b({0x82}) + fixstr("_id") + fixstr("a") + b({1, 2}), "invalid type: integer `1`, expected a string"},
        {"nil key", b({0x82}) + b({0xc0, 2}) + fixstr("_id") + fixstr("a"), "invalid type: unit value, expected a string"},
        {"array key", b({0x81, 0x90, 1}), "invalid type: sequence, expected field identifier"},
        {"map key", b({0x81, 0x80, 1}), "invalid type: map, expected field identifier"},
        {"bin value", b({0x82}) + fixstr("_id") + fixstr("a") + fixstr("x") + b({0xc4, 1, 'z'}),
         "invalid type: byte array, expected any valid JSON value"},
        {"nested bin", b({0x82}) + fixstr("_id") + fixstr("a") + fixstr("x") + b({0x91, 0xc4, 0}),
         "invalid type: byte array, expected any valid JSON value"},
        {"float time", b({0x82}) + fixstr("_id") + fixstr("a") + fixstr("_created_at") + b({0xcb, 0x3f, 0xf0, 0, 0, 0, 0, 0, 0}),
         "invalid type: floating point `1.0`, expected i64"},
        {"huge time", b({0x82}) + fixstr("_id") + fixstr("a") + fixstr("_created_at") + b({0xcf, 0xff, 0, 0, 0, 0, 0, 0, 0}),
         "invalid value: integer `18374686479671623680`, expected i64"},
    };
    for (const auto& c : bads) {
        auto r = doc_msgpack(c.bytes);
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(r.error().message(), c.error) << c.name;
    }
    // A bin key naming a field, and a non-finite float becoming null.
    auto ok = doc_msgpack(b({0x82, 0xc4, 3}) + "_id" + fixstr("a") + fixstr("x") + b({0xcb, 0x7f, 0xf0, 0, 0, 0, 0, 0, 0}));
    ASSERT_TRUE(ok.ok()) << ok.error().message();
    EXPECT_EQ(ok->_id, "a");
    // The eight bytes 0x7f 0xf0 and zeros are positive infinity, which JSON cannot express. A
    // finite float such as the 1.5 above is kept.
    EXPECT_EQ(ok->data, Value(Object{{"x", nullptr}}));
}

TEST(DbDoc, NewDocuments) {
    // The two clock readings enclose both constructions, so the times can be checked as a range
    // without knowing the exact moment.
    const auto before = quelvaron::db::doc::now_millis();
    Doc a = Doc::new_(Object{{"k", 1}}, "r", "w");
    // This local hides the byte helper b() for the rest of the test.
    Doc b = Doc::new_(Object{}, "public", "public");
    const auto after = quelvaron::db::doc::now_millis();
    for (const Doc* d : {&a, &b}) {
        // An id is 24 lowercase hex digits. The length matters to the table as well: the upsert
        // test for the statements expects the server to refuse an id of 25 characters.
        ASSERT_EQ(d->_id.size(), 24u);
        EXPECT_EQ(d->_id.find_first_not_of("0123456789abcdef"), std::string::npos) << d->_id;
        EXPECT_GE(d->_created_at, before);
        EXPECT_LE(d->_updated_at, after);
        // Not tested for equality, so a document whose two times come from separate clock readings
        // would pass too.
        EXPECT_LE(d->_created_at, d->_updated_at);
    }
    EXPECT_NE(a._id, b._id);
    EXPECT_EQ(a.data, Value(Object{{"k", 1}}));
    EXPECT_EQ(a._read_permission, "r");
    EXPECT_EQ(a._write_permission, "w");
    EXPECT_EQ(quelvaron::db::doc::default_permission(), "public");
}

// Each accepted text is compared with a record built by hand, so the object form and the
// positional array form are held to the same result. The refused texts are matched by part of the
// message, which leaves the position out.
TEST(DbParams, PatchParamsJson) {
    struct Ok {
        const char* in;
        PatchParams want;
    };
    PatchParams defaults;
    PatchParams full;
    full.filter = eq("n", 5);
    // An empty permission is a value that was given and differs from an absent one, unlike the
    // explicit null tested with null_perm.
    full.patch._read_permission = "";
    // Inside patch, names such as _id, filter and delete have no special meaning and become data
    // keys. The texts give b twice or once; the last value, 3, is what counts.
    full.patch.data = Object{{"a", 1}, {"b", 3}, {"_id", "x"}, {"filter", nullptr}, {"delete", true}};
    // The list is kept as sent: the repeated "c" and the empty name are neither merged nor
    // dropped.
    full.delete_ = {"c", "c", ""};
    PatchParams null_perm;
    PatchParams filter_only;
    filter_only.filter = eq("a", 1);
    // Elements of the array form stand for filter, patch and delete in that order, and missing
    // ones at the end take their defaults. "Filter" with a capital is an unknown key, so it is
    // skipped and leaves the filter unset.
    const Ok oks[] = {
        {"{}", defaults},
        {"[null]", defaults},
        {R"({"Filter":{"Eq":["a",1]},"x":[1,{"y":2}]})", defaults},
        {R"({"filter":null})", defaults},
        {R"({"delete":["c","c",""],"patch":{"b":1,"_read_permission":"","a":1,"b":3,"_id":"x","filter":null,"delete":true},"filter":{"Eq":["n",5]}})",
         full},
        {R"([{"Eq":["n",5]},{"_read_permission":"","b":3,"a":1,"_id":"x","filter":null,"delete":true},["c","c",""]])", full},
        {R"({"patch":{"_read_permission":null}})", null_perm},
        {R"([{"Eq":["a",1]}])", filter_only},
        {R"([{"Eq":["a",1]},{}])", filter_only},
    };
    for (const auto& c : oks) {
        auto r = PatchParams::from_json(c.in);
        ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().message();
        EXPECT_TRUE(*r == c.want) << c.in;
    }
    struct Bad {
        const char* in;
        const char* error;
    };
    // Null is accepted for filter but not for patch or delete. The array form needs at least one
    // element and may not have a fourth. The value of an unknown key is still parsed, which is why
    // {"x":[1,}} fails although x would be ignored.
    const Bad bads[] = {
        {"[]", "invalid length 0, expected struct PatchParams with 3 elements"},
        {"[null,{},[],1]", "trailing characters"},
        {R"({"filter":null,"filter":null})", "duplicate field `filter`"},
        {R"({"patch":{},"patch":{}})", "duplicate field `patch`"},
        {R"({"delete":[],"delete":[]})", "duplicate field `delete`"},
        {R"({"patch":null})", "invalid type: unit value, expected struct PatchData"},
        {R"({"patch":[]})", "invalid type: sequence, expected struct PatchData"},
        {R"({"delete":null})", "invalid type: unit value, expected a sequence"},
        {R"({"delete":[1]})", "invalid type: integer `1`, expected a string"},
        {R"({"patch":{"_write_permission":1}})", "invalid type: integer `1`, expected a string"},
        {R"({"patch":{"_write_permission":"a","_write_permission":"b"}})", "duplicate field `_write_permission`"},
        {R"({"filter":{"eq":["a",1]}})", "unknown variant `eq`"},
        {R"({"x":[1,}})", "expected value"},
        {"", "EOF while parsing a value"},
        {"  ", "EOF while parsing a value"},
        {"1", "invalid type: integer `1`, expected struct PatchParams"},
        {"\"s\"", "expected struct PatchParams"},
        {"{} x", "trailing characters"},
    };
    for (const auto& c : bads) {
        auto r = PatchParams::from_json(c.in);
        ASSERT_FALSE(r.ok()) << c.in;
        EXPECT_THAT(r.error().message(), HasSubstr(c.error)) << c.in;
    }
}

TEST(DbParams, DeleteParamsJsonAndMsgpack) {
    DeleteParams none;
    DeleteParams with;
    with.filter = eq("a", 1);
    // "FILTER" is skipped like any unknown key, so that text gives a request with no filter at
    // all, equal to {}.
    for (const char* in : {"{}", "{\"filter\":null}", "[null]", "{\"FILTER\":{\"Eq\":[\"a\",1]}}"}) {
        auto r = DeleteParams::from_json(in);
        ASSERT_TRUE(r.ok()) << in << ": " << r.error().message();
        EXPECT_TRUE(*r == none) << in;
    }
    for (const char* in : {R"({"filter":{"Eq":["a",1]}})", R"([{"Eq":["a",1]}])"}) {
        auto r = DeleteParams::from_json(in);
        ASSERT_TRUE(r.ok()) << in;
        EXPECT_TRUE(*r == with) << in;
    }
    EXPECT_THAT(DeleteParams::from_json("[]").error().message(),
                HasSubstr("invalid length 0, expected struct DeleteParams with 1 element"));
    EXPECT_THAT(DeleteParams::from_json("[null,null]").error().message(), HasSubstr("trailing characters"));
    EXPECT_THAT(DeleteParams::from_json("true").error().message(), HasSubstr("expected struct DeleteParams"));
    EXPECT_THAT(DeleteParams::from_json(R"({"filter":null,"filter":null})").error().message(),
                HasSubstr("duplicate field `filter`"));

    // The MessagePack form of {"Eq":["a",1]}: a map of one entry whose value is an array of two.
    const std::string cond = b({0x81}) + fixstr("Eq") + b({0x92}) + fixstr("a") + b({1});
    auto m = DeleteParams::from_msgpack(b({0x81}) + fixstr("filter") + cond);
    ASSERT_TRUE(m.ok()) << m.error().message();
    EXPECT_TRUE(*m == with);
    // An integer key names a field by its position, so 0 stands for filter. The array form further
    // down relies on the same order.
    auto by_pos = DeleteParams::from_msgpack(b({0x81, 0}) + cond);
    ASSERT_TRUE(by_pos.ok());
    EXPECT_TRUE(*by_pos == with);
    auto arr = DeleteParams::from_msgpack(b({0x91}) + cond);
    ASSERT_TRUE(arr.ok());
    EXPECT_TRUE(*arr == with);
    EXPECT_THAT(DeleteParams::from_msgpack(b({0x92, 0xc0, 0xc0})).error().message(),
                HasSubstr("array had incorrect length, expected 1"));
    // Position 0 and the name "filter" are one field, so giving both is a duplicate even though
    // the key bytes differ.
    EXPECT_THAT(DeleteParams::from_msgpack(b({0x82, 0, 0xc0}) + fixstr("filter") + b({0xc0})).error().message(),
                HasSubstr("duplicate field `filter`"));
    EXPECT_THAT(DeleteParams::from_msgpack(b({0x90})).error().message(),
                HasSubstr("invalid length 0, expected struct DeleteParams with 1 element"));
}

TEST(DbParams, PatchParamsMsgpack) {
    const std::string cond = b({0x81}) + fixstr("Eq") + b({0x92}) + fixstr("a") + b({1});
    PatchParams want;
    want.filter = q::Condition::compare(q::Op::Eq, "a", 1);
    want.delete_ = {"k"};
    want.patch._write_permission = "w";
    want.patch.data = Object{{"a", Array{1}}, {"b", Object{{"c", nullptr}}}};

    // The permission sits between two data keys on purpose of the comparison: it must be picked
    // out of the map wherever it appears, leaving b and a as data.
    const std::string patch = b({0x83}) + fixstr("b") + b({0x81}) + fixstr("c") + b({0xc0}) + fixstr("_write_permission") +
                              fixstr("w") + fixstr("a") + b({0x91, 1});
    const std::string del = b({0x91}) + fixstr("k");
    struct Ok {
        const char* name;
        std::string bytes;
    };
    // The fields come in the order 2, 0, 1 in the position cases, so their order does not matter.
    // 0xcc 2 is the unsigned 8-bit form of the same position, and the unknown position 7 is
    // skipped together with its whole array value.
    const Ok oks[] = {
        {"names", b({0x83}) + fixstr("filter") + cond + fixstr("patch") + patch + fixstr("delete") + del},
        {"positions", b({0x83, 2}) + del + b({0}) + cond + b({1}) + patch},
        {"u8 position and unknown key", b({0x84, 0xcc, 2}) + del + b({7, 0x92, 1, 2}) + b({0}) + cond + b({1}) + patch},
        {"bin names", b({0x83, 0xc4, 6}) + "filter" + cond + b({0xc4, 5}) + "patch" + patch + b({0xc4, 6}) + "delete" + del},
        {"array", b({0x93}) + cond + patch + del},
    };
    for (const auto& c : oks) {
        auto r = PatchParams::from_msgpack(c.bytes);
        ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
        EXPECT_TRUE(*r == want) << c.name;
    }
    struct Bad {
        const char* name;
        std::string bytes;
        const char* error;
    };
    // A position has to be in an unsigned form: 0xd0 0 is a signed zero and is refused. A binary
    // value is read as a sequence of its bytes, so an empty one has length 0, and in the one-byte
    // case the 5 is taken for the filter. The case with an empty error text checks only that
    // reading fails, as an empty string is part of any message.
    const Bad bads[] = {
        {"int8 key", b({0x81, 0xd0, 0, 0xc0}), "invalid type: integer `0`, expected field identifier"},
        {"nil key", b({0x81, 0xc0, 0xc0}), "expected field identifier"},
        {"array key", b({0x81, 0x90, 0xc0}), "expected field identifier"},
        {"position and name", b({0x82, 0, 0xc0}) + fixstr("filter") + b({0xc0}), "duplicate field `filter`"},
        {"four elements", b({0x94, 0xc0, 0x80, 0x90, 0xc0}), "array had incorrect length, expected 3"},
        {"empty array", b({0x90}), "invalid length 0, expected struct PatchParams with 3 elements"},
        {"empty bin", b({0xc4, 0}), "invalid length 0, expected struct PatchParams with 3 elements"},
        {"bin", b({0xc4, 1, 5}), "expected enum Condition"},
        {"nil", b({0xc0}), "expected struct PatchParams"},
        {"patch array", b({0x81, 1, 0x90}), "invalid type: sequence, expected struct PatchData"},
        {"patch bin", b({0x81, 1, 0xc4, 0}), "expected struct PatchData"},
        {"patch number key", b({0x81, 1, 0x81, 1, 1}), "invalid type: integer `1`, expected a string"},
        {"patch bin value", b({0x81, 1, 0x81}) + fixstr("a") + b({0xc4, 0}), ""},
        {"delete nil", b({0x81, 2, 0xc0}), "expected a sequence"},
        {"delete number", b({0x81, 2, 0x91, 1}), "invalid type: integer `1`, expected a string"},
    };
    for (const auto& c : bads) {
        auto r = PatchParams::from_msgpack(c.bytes);
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_THAT(r.error().message(), HasSubstr(c.error)) << c.name;
    }
}

TEST(DbParams, PaginationDebugForm) {
    PaginationParams p;
    EXPECT_EQ(p.debug(), "PaginationParams { page: None, limit: None, sort: None, filter: None }");
    p.page = 3;
    // Zero is printed as it was given. Raising it to 1 belongs to plan_list, not to this record.
    p.limit = 0;
    // The quote inside the text must come out escaped, while the number and the filter show their
    // own nested forms.
    p.sort = "+a\"b";
    p.filter = eq("n", 5);
    EXPECT_EQ(p.debug(),
              R"(PaginationParams { page: Some(3), limit: Some(0), sort: Some("+a\"b"), filter: Some(Eq("n", Number(5))) })");
}
