/*
 * Runs sample record types through the record library's JSON, MessagePack and debug forms and
 * compares the results with exact texts and bytes. Namespace rt declares the samples; a field list
 * plus an optional options function per type tells the library how to read and write it, and one
 * type supplies its own reading and debug functions instead. The tests then feed literal inputs,
 * built by small byte and hex helpers, and check values, error messages and, for JSON, error
 * columns. The tests share no mutable state, so they can run in any order.
 */
#include "lib/record/record.hpp"

#include <gtest/gtest.h>

namespace rt {

using lib::record::field;
using lib::record::options;

// ---- records shaped like the service's own

std::optional<std::string> check_name(const std::string& s) {
    // Returning a value refuses the text and becomes the read error; returning nullopt accepts it.
    // The JSON reader adds a line and column to the message, while the MessagePack reader reports
    // it bare.
    if (s.empty()) return lib::record::invalid_string(s, "username must not be empty");
    return std::nullopt;
}
std::optional<std::string> check_password(const std::string& s) {
    // size() counts bytes, not characters, so three two-byte letters reach the minimum of 6.
    if (s.size() < 6) return lib::record::invalid_string(s, "the length of password must be greater than or equal to 6");
    return std::nullopt;
}

// Field order is part of the wire form here: the list given to LIB_RECORD sets the positions in
// the array shape and the integer keys in MessagePack, 0 for username and 1 for password.
// Reordering it changes what existing bytes mean.
struct AuthPayload {
    std::string username;
    std::string password;
};
LIB_RECORD(AuthPayload, username, password);
// The pointer parameter is unnamed and never read; its type alone selects the overload for this
// record.
constexpr auto record_options(const AuthPayload*) {
    return options(field<&AuthPayload::username>.check(&check_name),
                   field<&AuthPayload::password>.check(&check_password));
}

// A record whose data field has no key of its own. Its entries sit beside the other fields, which
// forces the map shape: such a record is written as a map even in MessagePack, and an array is
// refused on reading.
struct Doc {
    std::string _id;
    // A general value, so it can hold something that is not a map. Null writes like an empty
    // object, but a scalar or an array makes writing fail.
    lib::json::Value data;
    std::int64_t _created_at = 0;
    std::int64_t _updated_at = 0;
    // The initializer doubles as the value a reader leaves behind when the key is missing, because
    // the field is marked defaulted below.
    std::string _read_permission = "public";
    std::string _write_permission = "public";
};
LIB_RECORD(Doc, _id, data, _created_at, _updated_at, _read_permission, _write_permission);
constexpr auto record_options(const Doc*) {
    // flatten() collects every key that names no other field into data, and writes those keys back
    // at data's place in the list, right after _id. _id has no default, so leaving it out is an
    // error.
    return options(field<&Doc::data>.flatten(), field<&Doc::_created_at>.defaulted(),
                   field<&Doc::_updated_at>.defaulted(), field<&Doc::_read_permission>.defaulted(),
                   field<&Doc::_write_permission>.defaulted());
}

// The two permissions are optional so that a patch can tell absent from empty: a missing or null
// key reads as nullopt, while an empty string is kept as a present value.
struct PatchData {
    std::optional<std::string> _read_permission;
    std::optional<std::string> _write_permission;
    // An Object rather than a general value, so the flattened part is a map by its type.
    lib::json::Object data;
};
LIB_RECORD(PatchData, _read_permission, _write_permission, data);
constexpr auto record_options(const PatchData*) { return options(field<&PatchData::data>.flatten()); }

// Reads from a map or from an array. In a map the filter may be left out because it is optional,
// but in an array its position must be filled: {} and [null] are accepted, [] is refused.
struct PatchParams {
    std::optional<lib::json::Value> filter;
    PatchData patch;
    // The trailing underscore avoids the C++ keyword; the option below gives the field its outside
    // name, which the debug form uses too.
    std::vector<std::string> delete_;
};
LIB_RECORD(PatchParams, filter, patch, delete_);
constexpr auto record_options(const PatchParams*) {
    // defaulted() covers a missing key or a short array, not an explicit null: {"delete":null} and
    // {"patch":null} are both refused.
    return options(field<&PatchParams::patch>.defaulted(),
                   field<&PatchParams::delete_>.rename("delete").defaulted());
}

struct DeleteParams {
    std::optional<lib::json::Value> filter;
};
LIB_RECORD(DeleteParams, filter);

struct UpdateResult {
    std::uint32_t updated_count = 0;
};
LIB_RECORD(UpdateResult, updated_count);

struct Pagination {
    std::uint32_t total_count = 0;
    std::uint32_t total_pages = 0;
    std::uint32_t current_page = 0;
    std::uint32_t items_per_page = 0;
};
LIB_RECORD(Pagination, total_count, total_pages, current_page, items_per_page);

struct PageResult {
    std::vector<Doc> items;
    Pagination pagination;
};
LIB_RECORD(PageResult, items, pagination);

// Mixes a full-range unsigned number with a signed one, so that the range checks of both integer
// kinds are reached. No field has a default.
struct Claims {
    std::string sub;
    std::uint64_t exp = 0;
    std::int64_t pua = 0;
    std::vector<std::string> per;
};
LIB_RECORD(Claims, sub, exp, pua, per);

// Ignores the value it is given and writes a fixed text, so short and long secrets print alike.
void mask(lib::debug_fmt::Writer& w, const std::string&) { w.quoted("******"); }

struct Proxy {
    std::string url;
    std::optional<std::string> password;
    std::vector<std::string> sse;
};
LIB_RECORD(Proxy, url, password, sse);

// Nests maps, records, lists and plain values in one type for the round-trip and debug tests. The
// std::map members sort their keys, which keeps the written text independent of insertion order.
struct Config {
    std::map<std::string, std::string> tables;
    std::map<std::string, Proxy> proxies;
    std::vector<std::string> values;
    std::string secret;
    bool flag = false;
    double ratio = 0;
};
LIB_RECORD(Config, tables, proxies, values, secret, flag, ratio);
constexpr auto record_options(const Config*) {
    // debug_with replaces the debug output of secret alone; JSON and MessagePack still carry the
    // real value, which the round trip depends on.
    return options(field<&Config::tables>.defaulted(), field<&Config::proxies>.defaulted(),
                   field<&Config::values>.defaulted(), field<&Config::secret>.debug_with(&mask));
}

// A hand-written type: a one-entry map naming its variant, reduced to what the
// hooks need.
struct Tagged {
    std::string tag;
    lib::json::Value payload;
};
// Reads the entry by hand: key, then colon, then value, in that order. The enclosing record's
// reader calls this for list elements just as it would read a generated record.
bool record_read_json(lib::json::Reader& r, Tagged& t) {
    return r.read_map("enum Tagged", [&](lib::json::MapAccess& m) {
        std::string_view key;
        bool more;
        if (!m.next_key(key, more)) return false;
        // An empty object is valid JSON but names no variant, so the absence of a first key has to
        // be turned into an error here.
        if (!more) return m.reader().fail_custom("empty");
        // Assigning the view to a std::string copies the characters, so the tag no longer depends
        // on the view when the payload is read.
        t.tag = key;
        return m.colon() && m.reader().read_value(t.payload);
    });
}
bool record_read_msgpack(lib::msgpack::Reader& r, Tagged& t) {
    // When the enclosing list came as a bin, its bytes are the elements. A single byte cannot be a
    // map, so it is read as an item and reported: bin c4 01 09 gives integer 9. An empty bin has
    // no elements, so this is not reached and the list reads as empty.
    if (r.byte_elements()) {
        lib::msgpack::Item item;
        return r.read_item(item) && r.invalid_type(item, "enum Tagged");
    }
    return r.read_map("enum Tagged", [&](lib::msgpack::MapAccess& m) {
        // The entry count is known from the header, so a wrong one is refused before any key is
        // read. The number in the message is the count that was found: a header of two entries
        // gives "expected 2".
        if (m.left() != 1) return r.fail(lib::msgpack::length_mismatch(m.left()));
        m.next();
        return r.read_string(t.tag) && r.read_value(t.payload);
    });
}
// Prints tag and payload as a variant would look, for example Eq(Array [String("a"), Number(1)]),
// and adds the result as one word without quotes.
void record_debug(lib::debug_fmt::Writer& w, const Tagged& t) { w.word(t.tag + "(" + lib::json::debug(t.payload) + ")"); }

// Puts the hand-written type inside a generated record, so that its three functions are reached
// through the library's ordinary list and field handling.
struct HasTagged {
    std::vector<Tagged> list;
};
LIB_RECORD(HasTagged, list);

}  // namespace rt

namespace lib::record {
namespace {

using namespace rt;

// Takes ints because values such as 0xc0 do not fit a signed char inside braces. Unlike a C string
// literal converted to std::string, the result keeps zero bytes.
std::string bytes(std::initializer_list<int> b) {
    std::string s;
    for (int x : b) s.push_back(static_cast<char>(x));
    return s;
}

// Shows bytes as pairs of hex digits separated by spaces, so a failed comparison is readable. The
// cast to unsigned char keeps high bytes from turning negative: 0xa6 gives 10 and 6, hence "a6".
std::string hex(std::string_view s) {
    static const char* d = "0123456789abcdef";
    std::string out;
    for (char c : s) {
        if (!out.empty()) out += ' ';
        out += d[(static_cast<unsigned char>(c) >> 4) & 0xf];
        out += d[static_cast<unsigned char>(c) & 0xf];
    }
    return out;
}

// Success is turned into "<ok>", so one table can hold accepted and refused inputs, and an input
// that is unexpectedly accepted shows up as an ordinary text mismatch.
template <class T>
std::string json_err(std::string_view in) {
    auto r = from_json<T>(in);
    return r ? "<ok>" : r.error().message();
}

template <class T>
std::string mp_err(std::string_view in) {
    auto r = from_msgpack<T>(in);
    return r ? "<ok>" : r.error().message();
}

// The length goes into the low five bits of the header, so the text must be at most 31 bytes. The
// 17 bytes of "_write_permission" give 0xa0 | 0x11 = 0xb1; at 32 bytes the OR would change nothing
// and the header would declare an empty text.
std::string str(std::string_view s) {  // a MessagePack fixstr
    std::string out(1, static_cast<char>(0xa0 | s.size()));
    out += s;
    return out;
}

TEST(RecordJson, AuthPayloadRefusals) {
    struct Case {
        const char* in;
        const char* text;
    };
    // The column of a refused check is not always the end of the value. In the first case it is
    // 14, the closing quote; in the second it is 35, the closing brace, though the value ends at
    // 34; in the first array case it is 5, past the comma and the space, though the value ends at
    // 3. When both fields are missing, the first in field order is named. The value of an unknown
    // key must still be valid JSON, as the last case shows.
    const Case cases[] = {
        {"{\"username\":\"\",\"password\":\"abcdef\"}",
         "invalid value: string \"\", expected username must not be empty at line 1 column 14"},
        {"{\"password\":\"abcdef\",\"username\":\"\"}",
         "invalid value: string \"\", expected username must not be empty at line 1 column 35"},
        {"[\"\", \"abcdef\"]", "invalid value: string \"\", expected username must not be empty at line 1 column 5"},
        {"{\"username\":\"a\",\"password\":\"abcde\"}",
         "invalid value: string \"abcde\", expected the length of password must be greater than or equal to 6 at "
         "line 1 column 35"},
        {"{\"username\":\"a\"}", "missing field `password` at line 1 column 16"},
        {"{}", "missing field `username` at line 1 column 2"},
        {"[\"a\"]", "invalid length 1, expected struct AuthPayload with 2 elements at line 1 column 5"},
        {"[]", "invalid length 0, expected struct AuthPayload with 2 elements at line 1 column 2"},
        {"[\"a\",\"abcdef\",\"x\"]", "trailing characters at line 1 column 15"},
        {"[\"a\",\"abcdef\",]", "trailing comma at line 1 column 15"},
        {"{\"username\":\"a\",\"username\":\"b\"}", "duplicate field `username` at line 1 column 26"},
        {"5", "invalid type: integer `5`, expected struct AuthPayload at line 1 column 1"},
        {"\"x\"", "invalid type: string \"x\", expected struct AuthPayload at line 1 column 3"},
        {"null", "invalid type: unit value, expected struct AuthPayload at line 1 column 4"},
        {"{\"username\":5,\"password\":\"abcdef\"}", "invalid type: integer `5`, expected a string at line 1 column 13"},
        {"", "EOF while parsing a value at line 1 column 0"},
        {"{\"username\":\"a\",\"password\":\"abcdef\"} x", "trailing characters at line 1 column 38"},
        {"{\"username\":\"a\",\"password\":\"abcdef\",}", "trailing comma at line 1 column 37"},
        {"{\"username\":\"a\",\"password\":\"abcdef\",\"x\":[1,}", "expected value at line 1 column 44"},
    };
    for (const auto& c : cases) EXPECT_EQ(json_err<AuthPayload>(c.in), c.text) << c.in;
}

TEST(RecordJson, AuthPayloadAccepted) {
    // Covers the lenient side: surrounding whitespace, fields out of order, an unknown key with a
    // nested value that is skipped, a single space as a non-empty name, and a password of three
    // characters but six bytes.
    auto a = from_json<AuthPayload>(" {\"password\":\"\xc3\xa9\xc3\xa9\xc3\xa9\",\"nickname\":{\"x\":[1,null]},"
                                    "\"username\":\" \"}\n");
    ASSERT_TRUE(a) << a.error().message();
    EXPECT_EQ(a->username, " ");
    EXPECT_EQ(a->password, "\xc3\xa9\xc3\xa9\xc3\xa9");
    auto b = from_json<AuthPayload>("[\"u\",\"abcdef\"]");
    ASSERT_TRUE(b);
    EXPECT_EQ(b->username, "u");
    EXPECT_EQ(*to_json(*b), "{\"username\":\"u\",\"password\":\"abcdef\"}");
    // MessagePack writes a plain record as an array without names: 92 opens two elements, a1 and
    // a6 are texts of one and six bytes.
    EXPECT_EQ(hex(*to_msgpack(*b)), "92 a1 75 a6 61 62 63 64 65 66");
}

TEST(RecordMsgpack, AuthPayload) {
    struct Case {
        // A std::string rather than a char pointer, because several inputs contain zero bytes that
        // would cut a C string short.
        std::string in;
        const char* text;
    };
    const std::string user = str("username"), pass = str("password"), good = str("abcdef");
    // A key may be an index, a text or a bin holding the name, and an index and a name for the
    // same field count as duplicates. Index 0 must come as the byte 00: the signed form d0 00 is
    // refused. Key 5 names no field, so its value is skipped. A byte left over after a complete
    // value is ignored, unlike in JSON, but an array header that declares a third element is
    // refused. A bin is read as a sequence of its bytes, so 0x61 arrives as integer 97.
    const Case cases[] = {
        {bytes({0x82, 0x00}) + str("a") + bytes({0x01}) + good, "<ok>"},
        {bytes({0x82}) + bytes({0xc4, 0x08}) + "username" + str("a") + pass + good, "<ok>"},
        {bytes({0x83, 0x05, 0x90}) + user + str("a") + pass + good, "<ok>"},
        {bytes({0x92}) + str("a") + good + bytes({0xc0}), "<ok>"},
        {bytes({0x82}) + user + str("") + pass + good,
         "invalid value: string \"\", expected username must not be empty"},
        {bytes({0x93}) + str("a") + good + str("x"), "array had incorrect length, expected 2"},
        {bytes({0x91}) + str("a"), "invalid length 1, expected struct AuthPayload with 2 elements"},
        {bytes({0x90}), "invalid length 0, expected struct AuthPayload with 2 elements"},
        {bytes({0x82, 0xd0, 0x00}) + str("a") + pass + good, "invalid type: integer `0`, expected field identifier"},
        {bytes({0x81, 0xc0}) + str("a"), "invalid type: unit value, expected field identifier"},
        {bytes({0x81, 0xc3}) + str("a"), "invalid type: boolean `true`, expected field identifier"},
        {bytes({0x81, 0x90}) + str("a"), "invalid type: sequence, expected field identifier"},
        {bytes({0x81, 0x80}) + str("a"), "invalid type: map, expected field identifier"},
        {bytes({0x82}) + user + str("a") + user + str("b"), "duplicate field `username`"},
        {bytes({0x82, 0x00}) + str("a") + user + str("b"), "duplicate field `username`"},
        {str("hello"), "invalid type: string \"hello\", expected struct AuthPayload"},
        {bytes({0x05}), "invalid type: integer `5`, expected struct AuthPayload"},
        {bytes({0xc0}), "invalid type: unit value, expected struct AuthPayload"},
        {bytes({0xc4, 0x00}), "invalid length 0, expected struct AuthPayload with 2 elements"},
        {bytes({0xc4, 0x01, 0x61}), "invalid type: integer `97`, expected a string"},
        {bytes({0x82}) + user + bytes({0x05}) + pass + good, "invalid type: integer `5`, expected a string"},
        {bytes({0x81}) + user + bytes({0xa1, 0xff}),
         "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
        {bytes({0x81}) + user, "IO error while reading marker: failed to fill whole buffer"},
        {"", "IO error while reading marker: failed to fill whole buffer"},
    };
    for (const auto& c : cases) EXPECT_EQ(mp_err<AuthPayload>(c.in), c.text) << hex(c.in);
    // The table proves just that the indexed form is accepted; this checks that index 0 landed in
    // username and index 1 in password.
    auto r = from_msgpack<AuthPayload>(bytes({0x82, 0x00}) + str("a") + bytes({0x01}) + good);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->username, "a");
    EXPECT_EQ(r->password, "abcdef");
}

TEST(RecordFlatten, DocJson) {
    auto d = from_json<Doc>("{\"_id\":\"a\"}");
    ASSERT_TRUE(d);
    // With no extra keys, data becomes an empty object, not null.
    EXPECT_EQ(d->data, lib::json::Value(lib::json::Object{}));
    EXPECT_EQ(d->_read_permission, "public");
    EXPECT_EQ(*to_json(*d), "{\"_id\":\"a\",\"_created_at\":0,\"_updated_at\":0,\"_read_permission\":\"public\","
                            "\"_write_permission\":\"public\"}");
    // Collected keys follow map rules, not field rules: a repeated b keeps the later value 3
    // instead of failing. They come out in byte order, so Z precedes _x, which precedes a. The
    // name data is an ordinary key here, since a flattened field does not answer to its own name.
    auto e = from_json<Doc>("{\"Z\":true,\"_id\":\"a\",\"b\":1,\"a\":2,\"data\":{\"k\":1},\"_x\":null,\"b\":3,"
                            "\"_created_at\":-5}");
    ASSERT_TRUE(e) << e.error().message();
    EXPECT_EQ(*to_json(*e), "{\"_id\":\"a\",\"Z\":true,\"_x\":null,\"a\":2,\"b\":3,\"data\":{\"k\":1},"
                            "\"_created_at\":-5,\"_updated_at\":0,\"_read_permission\":\"public\","
                            "\"_write_permission\":\"public\"}");
    struct Case {
        const char* in;
        const char* text;
    };
    // 9223372036854775808 is one more than an i64 can hold, so it is an invalid value, while 1.5
    // is an invalid type. The array is refused before its bracket is consumed, hence column 0.
    const Case cases[] = {
        {"{\"_id\":\"a\",\"_id\":\"b\"}", "duplicate field `_id` at line 1 column 16"},
        {"{\"b\":1}", "missing field `_id` at line 1 column 7"},
        {"{\"_id\":5}", "invalid type: integer `5`, expected a string at line 1 column 8"},
        {"{\"_id\":null}", "invalid type: unit value, expected a string at line 1 column 11"},
        {"{\"_id\":\"a\",\"_created_at\":1.5}", "invalid type: floating point `1.5`, expected i64 at line 1 column 28"},
        {"{\"_id\":\"a\",\"_created_at\":9223372036854775808}",
         "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 44"},
        {"[\"a\"]", "invalid type: sequence, expected struct Doc at line 1 column 0"},
    };
    for (const auto& c : cases) EXPECT_EQ(json_err<Doc>(c.in), c.text) << c.in;
}

TEST(RecordFlatten, DocWriteFormsByKindOfData) {
    Doc d;
    d._id = "a1";
    d.data = lib::json::Value();
    EXPECT_EQ(*to_json(d), "{\"_id\":\"a1\",\"_created_at\":0,\"_updated_at\":0,\"_read_permission\":\"public\","
                           "\"_write_permission\":\"public\"}");
    // 0x85 is a map of five entries: _id and the four other named fields, with nothing added by
    // the null data.
    EXPECT_EQ(to_msgpack(d)->substr(0, 1), "\x85");
    const std::pair<lib::json::Value, const char*> refused[] = {
        {lib::json::Value(true), "can only flatten structs and maps (got a boolean)"},
        {lib::json::Value(1), "can only flatten structs and maps (got an integer)"},
        {lib::json::Value(-1), "can only flatten structs and maps (got an integer)"},
        {lib::json::Value(1.5), "can only flatten structs and maps (got a float)"},
        {lib::json::Value("s"), "can only flatten structs and maps (got a string)"},
        {lib::json::Value(lib::json::Array{}), "can only flatten structs and maps (got a sequence)"},
    };
    // Both writers must refuse with the same text, rather than drop the data or write a record
    // without it.
    for (const auto& [v, text] : refused) {
        d.data = v;
        auto j = to_json(d);
        ASSERT_FALSE(j);
        EXPECT_EQ(j.error().message(), text);
        auto m = to_msgpack(d);
        ASSERT_FALSE(m);
        EXPECT_EQ(m.error().message(), text);
    }
    d.data = lib::json::Object{{"name", "x"}, {"age", 3}};
    d._created_at = 1;
    d._updated_at = 2;
    EXPECT_EQ(*to_json(d), "{\"_id\":\"a1\",\"age\":3,\"name\":\"x\",\"_created_at\":1,\"_updated_at\":2,"
                           "\"_read_permission\":\"public\",\"_write_permission\":\"public\"}");
    auto mp = to_msgpack(d);
    ASSERT_TRUE(mp);
    // 0x87 counts the entries after flattening: five named fields plus age and name. The header
    // therefore depends on the data, not just on the type.
    std::string expect = bytes({0x87}) + str("_id") + str("a1") + str("age") + bytes({0x03}) + str("name") + str("x") +
                         str("_created_at") + bytes({0x01}) + str("_updated_at") + bytes({0x02}) +
                         str("_read_permission") + str("public") + str("_write_permission") + str("public");
    EXPECT_EQ(hex(*mp), hex(expect));
    auto back = from_msgpack<Doc>(*mp);
    ASSERT_TRUE(back) << back.error().message();
    // Doc defines no comparison, so the two values are compared through their JSON text.
    EXPECT_EQ(*to_json(*back), *to_json(d));
}

TEST(RecordFlatten, DocMsgpackRefusals) {
    const std::string id = str("_id") + str("a");
    struct Case {
        std::string in;
        const char* text;
    };
    // Errors inside a collected value come up while the map is being read, so a bin value is
    // reported even where _id is missing as well. Map keys inside such a value must be texts: the
    // nested map 81 01 02 is refused for its integer key. Array and scalar keys differ too: 90 as
    // a key is refused as a field identifier, 05 as a non-string.
    const Case cases[] = {
        {bytes({0x91}) + str("a"), "invalid type: sequence, expected struct Doc"},
        {bytes({0xc4, 0x01, 0x61}), "invalid type: byte array, expected struct Doc"},
        // Keys that name no field are collected with their values as they come;
        // the first one that is not a text is refused after the map.
        {bytes({0x82}) + id + bytes({0x05, 0x01}), "invalid type: integer `5`, expected a string"},
        {bytes({0x83}) + id + str("k") + bytes({0x01, 0xc3, 0x01}), "invalid type: boolean `true`, expected a string"},
        {bytes({0x82}) + id + bytes({0x90, 0x01}), "invalid type: sequence, expected field identifier"},
        {bytes({0x81}) + str("x") + bytes({0x01}), "missing field `_id`"},
        {bytes({0x81}) + str("x") + bytes({0xc4, 0x01, 0x61}), "invalid type: byte array, expected any valid JSON value"},
        {bytes({0x82}) + id + str("x") + bytes({0xc4, 0x01, 0x61}),
         "invalid type: byte array, expected any valid JSON value"},
        {bytes({0x82}) + id + str("x") + bytes({0xa1, 0xff}),
         "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
        {bytes({0x82}) + id + str("x") + bytes({0x91, 0xd4, 0x01, 0x00}),
         "invalid type: newtype struct, expected any valid JSON value"},
        {bytes({0x82}) + id + str("x") + bytes({0x81, 0x01, 0x02}), "invalid type: integer `1`, expected a string key"},
        {bytes({0x83}) + id + str("_id") + str("b") + str("x") + bytes({0x01}), "duplicate field `_id`"},
        {bytes({0x82}) + id + str("x") + bytes({0x92, 0x01}), "IO error while reading marker: failed to fill whole buffer"},
    };
    for (const auto& c : cases) EXPECT_EQ(mp_err<Doc>(c.in), c.text) << hex(c.in);
    // A float that is not finite becomes null; a valid bin key is a text.
    auto d = from_msgpack<Doc>(bytes({0x84}) + id + str("n") + bytes({0xcb, 0x7f, 0xf8, 0, 0, 0, 0, 0, 0}) +
                               str("m") + bytes({0x01}) + bytes({0xc4, 0x01, 'b', 0x02}));
    ASSERT_TRUE(d) << d.error().message();
    // Four entries were declared, and _id went to its own field, so three remain in data. The
    // bytes 7f f8 followed by zeros are a NaN, which JSON cannot express.
    EXPECT_EQ(d->data, lib::json::Value(lib::json::Object{{"b", 2}, {"m", 1}, {"n", nullptr}}));
}

TEST(RecordDefaults, PatchParamsAndDeleteParams) {
    auto p = from_json<PatchParams>("{}");
    ASSERT_TRUE(p);
    EXPECT_FALSE(p->filter);
    EXPECT_TRUE(p->patch.data.empty());
    auto q = from_json<PatchParams>("[null]");
    ASSERT_TRUE(q);
    EXPECT_FALSE(q->filter);
    // Names match by exact case, so Filter is an unknown key and filter stays empty. The delete
    // list keeps its duplicate. PatchData has no field called _id, so that key is collected into
    // data with a and b.
    auto r = from_json<PatchParams>(
        "{\"Filter\":1,\"delete\":[\"x\",\"x\"],\"patch\":{\"b\":1,\"a\":2,\"b\":3,\"_read_permission\":null,"
        "\"_write_permission\":\"\",\"_id\":0}}");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_FALSE(r->filter);
    EXPECT_EQ(r->delete_, (std::vector<std::string>{"x", "x"}));
    EXPECT_FALSE(r->patch._read_permission);
    // Compares the optional with a text, so this holds only when a value is present and empty; a
    // nullopt would fail.
    EXPECT_EQ(r->patch._write_permission, "");
    EXPECT_EQ(lib::json::Value(r->patch.data), lib::json::Value(lib::json::Object{{"_id", 0}, {"a", 2}, {"b", 3}}));
    struct Case {
        const char* in;
        const char* text;
    };
    // Where a wrong type is found decides its column: null is consumed first, so {"patch":null}
    // reports 13, its last letter, while {"patch":[]} reports 9, just before the bracket at 10.
    const Case cases[] = {
        {"[]", "invalid length 0, expected struct PatchParams with 3 elements at line 1 column 2"},
        {"[null,{},[],1]", "trailing characters at line 1 column 13"},
        {"{\"delete\":null}", "invalid type: unit value, expected a sequence at line 1 column 14"},
        {"{\"patch\":null}", "invalid type: unit value, expected struct PatchData at line 1 column 13"},
        {"{\"patch\":[]}", "invalid type: sequence, expected struct PatchData at line 1 column 9"},
        {"{\"filter\":1,\"filter\":2}", "duplicate field `filter` at line 1 column 20"},
        {"{\"patch\":{\"_read_permission\":1}}", "invalid type: integer `1`, expected a string at line 1 column 30"},
        {"  ", "EOF while parsing a value at line 1 column 2"},
    };
    for (const auto& c : cases) EXPECT_EQ(json_err<PatchParams>(c.in), c.text) << c.in;
    EXPECT_EQ(json_err<DeleteParams>("[]"), "invalid length 0, expected struct DeleteParams with 1 element at line 1 column 2");
    EXPECT_EQ(json_err<DeleteParams>("[null,null]"), "trailing characters at line 1 column 7");
    EXPECT_EQ(json_err<DeleteParams>("true"), "invalid type: boolean `true`, expected struct DeleteParams at line 1 column 4");
}

TEST(RecordDefaults, PatchParamsMsgpack) {
    struct Case {
        std::string in;
        const char* text;
    };
    // Integer keys work for PatchParams but not inside patch, because PatchData has a flattened
    // field: 81 01 81 01 02 finds patch by index 1, then refuses the inner key 1. A repeated
    // filter is refused even though both values are nil. In the bin c4 01 05 the single byte is
    // taken as the first element, filter, and an integer is no option.
    const Case cases[] = {
        {bytes({0x94, 0xc0, 0x80, 0x90, 0x01}), "array had incorrect length, expected 3"},
        {bytes({0x92, 0xc0, 0x90}), "invalid type: sequence, expected struct PatchData"},
        {bytes({0x82, 0x00, 0xc0}) + str("filter") + bytes({0xc0}), "duplicate field `filter`"},
        {bytes({0x81, 0xd0, 0x00, 0xc0}), "invalid type: integer `0`, expected field identifier"},
        {bytes({0x81, 0x01, 0x81, 0x01, 0x02}), "invalid type: integer `1`, expected a string"},
        {bytes({0x90}), "invalid length 0, expected struct PatchParams with 3 elements"},
        {bytes({0xc4, 0x00}), "invalid length 0, expected struct PatchParams with 3 elements"},
        {bytes({0xc4, 0x01, 0x05}), "invalid type: integer `5`, expected option"},
        {bytes({0xa1, 0x61}), "invalid type: string \"a\", expected struct PatchParams"},
    };
    for (const auto& c : cases) EXPECT_EQ(mp_err<PatchParams>(c.in), c.text) << hex(c.in);
    // Three entries by index, out of order: 2 fills delete_ with "k", 7 names no field and is
    // skipped along with its nil-keyed map, and 1 fills patch. That nil key would matter if the
    // skipped value were built as JSON.
    auto p = from_msgpack<PatchParams>(bytes({0x83, 0x02, 0x91}) + str("k") + bytes({0x07, 0x81, 0xc0, 0xc0}) +
                                       bytes({0x01, 0x81}) + str("z") + bytes({0xc3}));
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(p->delete_, (std::vector<std::string>{"k"}));
    EXPECT_EQ(lib::json::Value(p->patch.data), lib::json::Value(lib::json::Object{{"z", true}}));
    EXPECT_EQ(mp_err<DeleteParams>(bytes({0x92, 0xc0, 0xc0})), "array had incorrect length, expected 1");
    EXPECT_EQ(mp_err<DeleteParams>(bytes({0x90})), "invalid length 0, expected struct DeleteParams with 1 element");
}

TEST(RecordWrite, AnswerRecords) {
    UpdateResult u{5};
    EXPECT_EQ(*to_json(u), "{\"updated_count\":5}");
    EXPECT_EQ(hex(*to_msgpack(u)), "91 05");
    PageResult page;
    Doc d;
    d._id = "x";
    d.data = lib::json::Object{};
    page.items.push_back(d);
    page.pagination = {200, 2, 1, 128};
    EXPECT_EQ(*to_json(page),
              "{\"items\":[{\"_id\":\"x\",\"_created_at\":0,\"_updated_at\":0,\"_read_permission\":\"public\","
              "\"_write_permission\":\"public\"}],\"pagination\":{\"total_count\":200,\"total_pages\":2,"
              "\"current_page\":1,\"items_per_page\":128}}");
    auto mp = *to_msgpack(page);
    // The page is an array of two, the items an array of one, and the document inside a map of
    // five, so the shape is chosen per record and not once for the whole output.
    EXPECT_EQ(hex(mp.substr(0, 3)), "92 91 85");
    // The pagination array closes the output: 200 is cc c8, then 02 and 01, then 128 as cc 80. One
    // byte is enough up to 127, so 128 is the smallest number that needs the prefix.
    EXPECT_EQ(hex(mp.substr(mp.size() - 7)), "94 cc c8 02 01 cc 80");
    // The largest u64 must survive exactly; passing through a double or a signed 64-bit integer
    // would change it.
    Claims c{"admin", 18446744073709551615ull, -5, {"root"}};
    EXPECT_EQ(*to_json(c), "{\"sub\":\"admin\",\"exp\":18446744073709551615,\"pua\":-5,\"per\":[\"root\"]}");
    auto back = from_json<Claims>(*to_json(c));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->exp, c.exp);
    EXPECT_EQ(json_err<Claims>("{\"sub\":\"a\",\"exp\":-1,\"pua\":0,\"per\":[]}"),
              "invalid value: integer `-1`, expected u64 at line 1 column 19");
    // A fraction part makes the number a float, so 1.0 is refused for an integer field even though
    // its value is whole.
    EXPECT_EQ(json_err<Claims>("{\"sub\":\"a\",\"exp\":1.0,\"pua\":0,\"per\":[]}"),
              "invalid type: floating point `1.0`, expected u64 at line 1 column 20");
    EXPECT_EQ(json_err<Claims>("{\"sub\":\"a\",\"exp\":1,\"pua\":0,\"per\":[],\"per\":[]}"),
              "duplicate field `per` at line 1 column 41");
    // Lists and maps can be written at the top level without being wrapped in a record.
    std::vector<std::string> hashes{"a", "b"};
    EXPECT_EQ(*to_json(hashes), "[\"a\",\"b\"]");
    EXPECT_EQ(hex(*to_msgpack(hashes)), "92 a1 61 a1 62");
    std::map<std::string, std::string> values{{"b", "2"}, {"a", "1"}};
    EXPECT_EQ(*to_json(values), "{\"a\":\"1\",\"b\":\"2\"}");
    EXPECT_EQ(hex(*to_msgpack(values)), "82 a1 61 a1 31 a1 62 a1 32");
}

// Sends one Config through JSON, MessagePack and the array shape. Config has no comparison, so the
// JSON text j serves as the reference for each of them.
TEST(RecordRoundTrip, BothFormatsBothShapes) {
    Config c;
    // Inserted with posts first, yet the expected text starts with notes, because the map sorts
    // its keys.
    c.tables = {{"posts", "public"}, {"notes", "team"}};
    Proxy p;
    p.url = "http://127.0.0.1:9";
    p.password = "pw";
    p.sse = {"events"};
    c.proxies["up"] = p;
    c.values = {"A", "B"};
    c.secret = "s";
    c.flag = true;
    // A quarter is exact in binary, so its text and its bytes give back the same number.
    c.ratio = 0.25;
    auto j = *to_json(c);
    EXPECT_EQ(j, "{\"tables\":{\"notes\":\"team\",\"posts\":\"public\"},\"proxies\":{\"up\":{\"url\":"
                 "\"http://127.0.0.1:9\",\"password\":\"pw\",\"sse\":[\"events\"]}},\"values\":[\"A\",\"B\"],"
                 "\"secret\":\"s\",\"flag\":true,\"ratio\":0.25}");
    auto from_j = from_json<Config>(j);
    ASSERT_TRUE(from_j) << from_j.error().message();
    EXPECT_EQ(*to_json(*from_j), j);
    auto m = *to_msgpack(c);
    auto from_m = from_msgpack<Config>(m);
    ASSERT_TRUE(from_m) << from_m.error().message();
    EXPECT_EQ(*to_json(*from_m), j);
    // The array shape of the same record, in both formats.
    auto from_arr = from_json<Config>("[{\"notes\":\"team\",\"posts\":\"public\"},{\"up\":[\"http://127.0.0.1:9\","
                                      "\"pw\",[\"events\"]]},[\"A\",\"B\"],\"s\",true,0.25]");
    ASSERT_TRUE(from_arr) << from_arr.error().message();
    EXPECT_EQ(*to_json(*from_arr), j);
    // A map keyed by names, in MessagePack.
    auto named = from_msgpack<Proxy>(bytes({0x83}) + str("sse") + bytes({0x90}) + str("url") + str("u") +
                                     str("password") + bytes({0xc0}));
    ASSERT_TRUE(named) << named.error().message();
    EXPECT_EQ(named->url, "u");
    EXPECT_FALSE(named->password);
    // password is missing as well but goes unreported, since an optional field may be left out of
    // a map; sse has neither an optional type nor a default.
    EXPECT_EQ(mp_err<Proxy>(bytes({0x81}) + str("url") + str("u")), "missing field `sse`");
}

TEST(RecordDebug, PrettyAndCompact) {
    Config c;
    c.tables = {{"posts", "public"}};
    Proxy p;
    p.url = "u";
    p.password = "x";
    c.proxies["up"] = p;
    c.secret = "top";
    c.ratio = 1e-5;
    // Pretty output puts entries on lines of their own, four spaces deeper per level and with a
    // trailing comma, but keeps empty lists on one line. The secret shows the fixed mask instead
    // of "top".
    EXPECT_EQ(debug_string(c),
              "Config {\n"
              "    tables: {\n"
              "        \"posts\": \"public\",\n"
              "    },\n"
              "    proxies: {\n"
              "        \"up\": Proxy {\n"
              "            url: \"u\",\n"
              "            password: Some(\n"
              "                \"x\",\n"
              "            ),\n"
              "            sse: [],\n"
              "        },\n"
              "    },\n"
              "    values: [],\n"
              "    secret: \"******\",\n"
              "    flag: false,\n"
              "    ratio: 1e-5,\n"
              "}");
    PatchParams pp;
    pp.filter = lib::json::Value(lib::json::Array{1, "a"});
    // The renamed field prints as delete, and the flattened data keeps its field name here instead
    // of being spread among its neighbours.
    EXPECT_EQ(debug_string(pp, lib::debug_fmt::Style::Compact),
              "PatchParams { filter: Some(Array [Number(1), String(\"a\")]), patch: PatchData { _read_permission: "
              "None, _write_permission: None, data: {} }, delete: [] }");
}

TEST(RecordHooks, HandWrittenTypeInsideARecord) {
    auto h = from_json<HasTagged>("{\"list\":[{\"Eq\":[\"a\",1]}]}");
    ASSERT_TRUE(h) << h.error().message();
    ASSERT_EQ(h->list.size(), 1u);
    EXPECT_EQ(h->list[0].tag, "Eq");
    EXPECT_EQ(debug_string(*h, lib::debug_fmt::Style::Compact),
              "HasTagged { list: [Eq(Array [String(\"a\"), Number(1)])] }");
    // The column is that of the closing brace of the empty object, the eleventh character.
    EXPECT_EQ(json_err<HasTagged>("{\"list\":[{}]}"), "empty at line 1 column 11");
    // The headers nest: 91 is the record as an array of one field, the next 91 its list of one
    // element, and 81 the single-entry map that the hand-written reader expects.
    auto m = from_msgpack<HasTagged>(bytes({0x91, 0x91, 0x81}) + str("Eq") + bytes({0x01}));
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(m->list[0].payload, lib::json::Value(1));
    EXPECT_EQ(mp_err<HasTagged>(bytes({0x91, 0x91, 0x82, 0x01, 0x01, 0x01, 0x01})), "array had incorrect length, expected 2");
    EXPECT_EQ(mp_err<HasTagged>(bytes({0x91, 0xc4, 0x01, 0x09})), "invalid type: integer `9`, expected enum Tagged");
    EXPECT_EQ(mp_err<HasTagged>(bytes({0x91, 0xc4, 0x00})), "<ok>");
}

TEST(RecordDepth, NestedValuesInRecords) {
    // A record whose value holds arrays: the record's own object is the first
    // level, so 126 more arrays fit and 127 do not.
    auto doc = [](int arrays) {
        // The text before the first bracket is 15 characters long, so the 127th bracket stands at
        // column 15 + 127 = 142, where the refusal is expected.
        std::string s = "{\"_id\":\"a\",\"x\":";
        s += std::string(static_cast<std::size_t>(arrays), '[');
        s += std::string(static_cast<std::size_t>(arrays), ']');
        return s + "}";
    };
    EXPECT_TRUE(from_json<Doc>(doc(126)));
    EXPECT_EQ(json_err<Doc>(doc(127)), "recursion limit exceeded at line 1 column 142");
    auto mdoc = [](int arrays) {
        std::string s = bytes({0x82}) + str("_id") + str("a") + str("x");
        // Each 0x91 is an array holding just the next one, and the final 0x90 is empty, which
        // makes exactly the requested number of arrays. The argument must be at least 1, since the
        // innermost array is added regardless.
        for (int i = 0; i < arrays - 1; ++i) s.push_back(static_cast<char>(0x91));
        s.push_back(static_cast<char>(0x90));
        return s;
    };
    // MessagePack has a much larger depth limit than JSON: 1022 arrays inside the record's map fit
    // and one more does not.
    EXPECT_TRUE(from_msgpack<Doc>(mdoc(1022)));
    EXPECT_EQ(mp_err<Doc>(mdoc(1023)), "depth limit exceeded");
}

}  // namespace
}  // namespace lib::record

namespace lib::record {
namespace {

TEST(RecordDebug, FloatsAsTheDebugFormShowsThem) {
    struct Case {
        double in;
        const char* out;
    };
    // Pins the borders between plain and exponent form: 1e-4 is still plain and 1e-5 is not; 1e15
    // is plain and 1e16 is not. Whole numbers in plain form keep ".0", and negative zero keeps its
    // sign.
    const Case cases[] = {
        {1.5, "1.5"},   {1.0, "1.0"},     {0.0, "0.0"},   {-0.0, "-0.0"},  {1e-4, "0.0001"},
        {1e-5, "1e-5"}, {1.5e-7, "1.5e-7"}, {1e15, "1000000000000000.0"}, {1e16, "1e16"},
        {-2.5e100, "-2.5e100"},
    };
    for (const auto& c : cases) {
        // The function appends to its argument, so each case needs a fresh string.
        std::string s;
        detail::append_debug_float(s, c.in);
        EXPECT_EQ(s, c.out) << c.in;
    }
}

TEST(RecordJson, NamesWithEscapesMatchFields) {
    auto a = from_json<rt::AuthPayload>("{\"user\\u006eame\":\"a\",\"pass\\/word\":1,\"password\":\"abcdef\"}");
    ASSERT_TRUE(a) << a.error().message();
    EXPECT_EQ(a->username, "a");
}

TEST(RecordJson, WholeTextWithItsOwnDepthBudget) {
    // A fresh budget for a standalone text; a smaller one for what is left of
    // an enclosing reader's.
    std::string deep = std::string(10, '[') + std::string(10, ']');
    EXPECT_TRUE(from_json<lib::json::Value>(deep));
    // The same ten brackets that passed with the default budget fail with a budget of 10: the
    // tenth one is refused, at its own column.
    auto r = from_json<lib::json::Value>(deep, 10);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "recursion limit exceeded at line 1 column 10");
}

}  // namespace
}  // namespace lib::record
