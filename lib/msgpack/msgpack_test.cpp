/*
 * Checks the MessagePack writer and reader against exact bytes, decoded values and full error
 * texts. Inputs are mostly built with bytes() and outputs shown with hex(), so expectations read
 * as hex dumps, while err() reduces a parse to one comparable string. Reader tests either decode a
 * whole value with parse or drive a Reader for one typed value, list or skipped value. Several
 * tests loop over tables of boundary inputs and label a failing row with its hex. The tests share
 * no state.
 */
#include "lib/msgpack/msgpack.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace lib::msgpack {
namespace {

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

// Takes ints so that values above 0x7f and zero bytes can be listed plainly; the result carries
// its length, so an embedded 0x00 does not end it.
std::string bytes(std::initializer_list<int> b) {
    std::string s;
    for (int x : b) s.push_back(static_cast<char>(x));
    return s;
}

// Success yields "<ok>", which matches no expected text, so an input that is wrongly accepted
// fails the comparison with a readable result.
std::string err(std::string_view in) {
    auto r = parse(in);
    return r ? "<ok>" : r.error().message();
}

TEST(MsgpackWrite, CompactForms) {
    struct Case {
        json::Value v;
        const char* hex;
    };
    // Rows sit on both sides of the switches in width: 255 fits one byte after cc, 256 needs two
    // after cd. Negative integers take the signed forms, so -33 becomes d0 df, since 256 - 33 =
    // 223 = 0xdf. 1.0 stays a float, and the last row expects sorted keys, a before b.
    const Case cases[] = {
        {0, "00"},
        {127, "7f"},
        {128, "cc 80"},
        {255, "cc ff"},
        {256, "cd 01 00"},
        {65535, "cd ff ff"},
        {65536, "ce 00 01 00 00"},
        {4294967295ull, "ce ff ff ff ff"},
        {4294967296ull, "cf 00 00 00 01 00 00 00 00"},
        {-1, "ff"},
        {-32, "e0"},
        {-33, "d0 df"},
        {-128, "d0 80"},
        {-129, "d1 ff 7f"},
        {-32768, "d1 80 00"},
        {-32769, "d2 ff ff 7f ff"},
        {-2147483648ll, "d2 80 00 00 00"},
        {-2147483649ll, "d3 ff ff ff ff 7f ff ff ff"},
        {1.5, "cb 3f f8 00 00 00 00 00 00"},
        {1.0, "cb 3f f0 00 00 00 00 00 00"},
        {nullptr, "c0"},
        {true, "c3"},
        {false, "c2"},
        {"", "a0"},
        {"abc", "a3 61 62 63"},
        {json::Array{}, "90"},
        {json::Object{}, "80"},
        {json::Object{{"b", 1}, {"a", json::Array{2}}}, "82 a1 61 91 02 a1 62 01"},
    };
    for (const auto& c : cases) {
        auto r = to_bytes(c.v);
        ASSERT_TRUE(r);
        EXPECT_EQ(hex(*r), c.hex) << c.hex;
    }
}

TEST(MsgpackWrite, LengthBoundaries) {
    auto head = [](const json::Value& v, std::size_t n) { return hex(to_bytes(v)->substr(0, n)); };
    // 31 is the largest length that fits in the marker itself (0xa0 + 31 = 0xbf). From 32 the
    // length moves to one, two or four bytes after d9, da or db.
    EXPECT_EQ(head(std::string(31, 'x'), 1), "bf");
    EXPECT_EQ(head(std::string(32, 'x'), 2), "d9 20");
    EXPECT_EQ(head(std::string(255, 'x'), 2), "d9 ff");
    EXPECT_EQ(head(std::string(256, 'x'), 3), "da 01 00");
    EXPECT_EQ(head(std::string(65535, 'x'), 3), "da ff ff");
    EXPECT_EQ(head(std::string(65536, 'x'), 5), "db 00 01 00 00");
    // Arrays have no one-byte length form, so 16 elements go straight from a single header byte to
    // dc with two length bytes. The maps below follow the same steps with 8f, de and df.
    EXPECT_EQ(head(json::Array(15), 1), "9f");
    EXPECT_EQ(head(json::Array(16), 3), "dc 00 10");
    EXPECT_EQ(head(json::Array(65535), 3), "dc ff ff");
    EXPECT_EQ(head(json::Array(65536), 5), "dd 00 01 00 00");
    json::Object o15, o16, o65536;
    for (int i = 0; i < 15; ++i) o15.insert_or_assign(std::to_string(i), nullptr);
    for (int i = 0; i < 16; ++i) o16.insert_or_assign(std::to_string(i), nullptr);
    std::vector<json::Member> many;
    // Starting at 1000000 gives every key seven digits, so text order equals numeric order and the
    // entries are already sorted and distinct.
    for (int i = 0; i < 65536; ++i) many.push_back({std::to_string(1000000 + i), nullptr});
    o65536 = json::Object::from_entries(std::move(many));
    EXPECT_EQ(head(o15, 1), "8f");
    EXPECT_EQ(head(o16, 3), "de 00 10");
    EXPECT_EQ(head(o65536, 5), "df 00 01 00 00");
    std::string b(256, 'x');
    Writer w;
    w.bin("ab");
    w.bin(b);
    // The first bin takes four bytes in all, marker, length 2 and two data bytes, so the second
    // starts at offset 4. Its length 256 no longer fits one byte and selects c5.
    EXPECT_EQ(hex(w.out().substr(0, 4)), "c4 02 61 62");
    EXPECT_EQ(hex(w.out().substr(4, 3)), "c5 01 00");
}

TEST(MsgpackRead, ValuesRoundTrip) {
    // The numbers cover the fixed, unsigned and signed forms out to both 64-bit extremes, and the
    // 40-byte string needs a length byte of its own.
    json::Value v = json::Object{{"n", json::Array{0, 127, 128, 65536, 4294967296ull, -1, -33, -40000, -5000000000ll,
                                                   std::numeric_limits<std::uint64_t>::max(),
                                                   std::numeric_limits<std::int64_t>::min()}},
                                 {"f", json::Array{1.5, -0.0, 1e300}},
                                 {"s", json::Array{"", std::string(40, 'y'), "\xc3\xa9"}},
                                 {"o", json::Object{{"z", nullptr}, {"a", true}}}};
    auto b = to_bytes(v);
    ASSERT_TRUE(b);
    auto back = parse(*b);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, v);
    // Trailing bytes are not looked at; every integer form reads.
    EXPECT_EQ(*parse(bytes({0x01, 0x02})), json::Value(1));
    EXPECT_EQ(*parse(bytes({0xd0, 0x05})), json::Value(5));
    EXPECT_EQ(*parse(bytes({0xd3, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfe})), json::Value(-2));
    EXPECT_EQ(*parse(bytes({0xca, 0x3f, 0xc0, 0x00, 0x00})), json::Value(1.5));
    // The reader passes on the decoded double, and json::Value turns one that is not finite into
    // null.
    EXPECT_TRUE(parse(bytes({0xca, 0x7f, 0xc0, 0x00, 0x00}))->is_null());  // NaN
    EXPECT_TRUE(parse(bytes({0xcb, 0x7f, 0xf0, 0, 0, 0, 0, 0, 0}))->is_null());  // infinity
    // Later keys may be bins holding UTF-8; equal keys: the later wins.
    EXPECT_EQ(*parse(bytes({0x83, 0xa1, 'b', 0x01, 0xc4, 0x01, 'a', 0x02, 0xa1, 'b', 0x03})),
              json::Value(json::Object{{"a", 2}, {"b", 3}}));
}

TEST(MsgpackRead, ErrorTexts) {
    struct Case {
        std::string in;
        const char* text;
    };
    // The wording depends on where the input ends: a missing marker, a short number or length, and
    // a short string payload have different texts. Headers may claim up to 4294967295 elements
    // with almost nothing behind them, and must fail on the first absent piece. The first map key
    // must be a str and later ones may also be a bin, so an integer key gets "a string key" in one
    // row and "a string" in another.
    const Case cases[] = {
        {"", "IO error while reading marker: failed to fill whole buffer"},
        {bytes({0x92, 0x01}), "IO error while reading marker: failed to fill whole buffer"},
        {bytes({0xcc}), "IO error while reading data: failed to fill whole buffer"},
        {bytes({0xcd, 0x01}), "IO error while reading data: failed to fill whole buffer"},
        {bytes({0xd9}), "IO error while reading data: failed to fill whole buffer"},
        {bytes({0xa3, 0x61}), "IO error while reading data: unexpected end of file"},
        {bytes({0xdb, 0xff, 0xff, 0xff, 0xff, 0x61}), "IO error while reading data: unexpected end of file"},
        {bytes({0xc1}), "wrong msgpack marker Reserved"},
        {bytes({0xa1, 0xff}), "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
        {bytes({0xa3, 0x61, 0xe2, 0x82}), "string found to be invalid utf8: incomplete utf-8 byte sequence from index 1"},
        {bytes({0xc4, 0x01, 0x61}), "invalid type: byte array, expected any valid JSON value"},
        {bytes({0xd4, 0x01, 0x00}), "invalid type: newtype struct, expected any valid JSON value"},
        {bytes({0x91, 0xc7, 0x01, 0x05, 0x00}), "invalid type: newtype struct, expected any valid JSON value"},
        {bytes({0x81, 0x01, 0x02}), "invalid type: integer `1`, expected a string key"},
        {bytes({0x81, 0xc4, 0x01, 0x61, 0x01}), "invalid type: byte array, expected a string key"},
        {bytes({0x81, 0xc0, 0x01}), "invalid type: unit value, expected a string key"},
        {bytes({0x81, 0x90, 0x01}), "invalid type: sequence, expected a string key"},
        {bytes({0x82, 0xa1, 0x61, 0x01, 0x02, 0x03}), "invalid type: integer `2`, expected a string"},
        {bytes({0x82, 0xa1, 0x61, 0x01, 0xc4, 0x01, 0xff, 0x03}), "invalid value: byte array, expected a string"},
        {bytes({0xdd, 0xff, 0xff, 0xff, 0xff}), "IO error while reading marker: failed to fill whole buffer"},
        {bytes({0xdf, 0xff, 0xff, 0xff, 0xff, 0xa0}), "IO error while reading marker: failed to fill whole buffer"},
    };
    for (const auto& c : cases) EXPECT_EQ(err(c.in), c.text) << hex(c.in);
}

TEST(MsgpackRead, DepthLimit) {
    // Builds levels containers in total: levels - 1 openers holding one child each, then an empty
    // one inside. nested(3, 0x91) is 91 91 90, and nested(3, 0x81) is 81 a1 6b 81 a1 6b 80.
    auto nested = [](int levels, int open) {
        std::string s;
        for (int i = 0; i < levels - 1; ++i) {
            s.push_back(static_cast<char>(open));
            // Each map needs a key before its child; the hex escape ends at k because k is not a
            // hex digit.
            if (open == 0x81) s += "\xa1k";
        }
        s.push_back(static_cast<char>(open == 0x81 ? 0x80 : 0x90));
        return s;
    };
    EXPECT_TRUE(parse(nested(1023, 0x91)));
    EXPECT_EQ(err(nested(1024, 0x91)), "depth limit exceeded");
    EXPECT_TRUE(parse(nested(1023, 0x81)));
    EXPECT_EQ(err(nested(1024, 0x81)), "depth limit exceeded");
    std::string ok_in = nested(1023, 0x91), bad_in = nested(1024, 0x91);
    Reader ok(ok_in);
    EXPECT_TRUE(ok.ignore_value());
    Reader bad(bad_in);
    EXPECT_FALSE(bad.ignore_value());
    EXPECT_EQ(bad.error().text(), "depth limit exceeded");
    // The writer refuses what the reader would refuse.
    json::Value deep = json::Array{};
    // The starting empty array is one level, so 1022 wraps give 1023, the deepest accepted; the
    // next wrap makes 1024.
    for (int i = 0; i < 1022; ++i) deep = json::Array{std::move(deep)};
    EXPECT_TRUE(to_bytes(deep));
    deep = json::Array{std::move(deep)};
    EXPECT_FALSE(to_bytes(deep));
}

TEST(MsgpackRead, TypedValues) {
    struct Case {
        std::string in;
        int which;  // 0 u64, 1 i64, 2 u32, 3 string, 4 bool, 5 f64
        const char* text;  // nullptr: accepted
    };
    // A non-negative value under a signed marker is accepted as u64, while the float 1.0 is not,
    // though it is whole. f64 goes the other way and takes integers, as with e0, which is -32.
    const Case cases[] = {
        {bytes({0xff}), 0, "invalid value: integer `-1`, expected u64"},
        {bytes({0xd0, 0x05}), 0, nullptr},
        {bytes({0xcb, 0x3f, 0xf0, 0, 0, 0, 0, 0, 0}), 0, "invalid type: floating point `1.0`, expected u64"},
        {bytes({0xcf, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}), 1,
         "invalid value: integer `18446744073709551615`, expected i64"},
        {bytes({0xcf, 0, 0, 0, 1, 0, 0, 0, 0}), 2, "invalid value: integer `4294967296`, expected u32"},
        {bytes({0xd0, 0xfe}), 2, "invalid value: integer `-2`, expected u32"},
        {bytes({0x01}), 3, "invalid type: integer `1`, expected a string"},
        {bytes({0xc4, 0x02, 0xff, 0xfe}), 3, "invalid value: byte array, expected a string"},
        {bytes({0xc4, 0x02, 0x68, 0x69}), 3, nullptr},
        {bytes({0xca, 0x3f, 0xc0, 0, 0}), 3, "invalid type: floating point `1.5`, expected a string"},
        {bytes({0xa1, 0xc3}), 3, "string found to be invalid utf8: incomplete utf-8 byte sequence from index 0"},
        {bytes({0x80}), 3, "invalid type: map, expected a string"},
        {bytes({0xc0}), 4, "invalid type: unit value, expected a boolean"},
        {bytes({0xa1, 0x74}), 4, "invalid type: string \"t\", expected a boolean"},
        {bytes({0xe0}), 5, nullptr},
        {bytes({0xc3}), 5, "invalid type: boolean `true`, expected f64"},
    };
    for (const auto& c : cases) {
        Reader r(c.in);
        std::uint64_t u;
        std::int64_t i;
        std::uint32_t u32;
        std::string s;
        bool b;
        double d;
        bool ok = c.which == 0   ? r.read_u64(u)
                  : c.which == 1 ? r.read_i64(i)
                  : c.which == 2 ? r.read_u32(u32)
                  : c.which == 3 ? r.read_string(s)
                  : c.which == 4 ? r.read_bool(b)
                                 : r.read_f64(d);
        if (c.text == nullptr) {
            EXPECT_TRUE(ok) << hex(c.in) << ": " << r.error().text();
        } else {
            ASSERT_FALSE(ok) << hex(c.in);
            EXPECT_EQ(r.error().text(), c.text) << hex(c.in);
        }
    }
}

TEST(MsgpackRead, BinReadAsListOfBytes) {
    auto read_list = [](std::string in, std::vector<std::uint64_t>& out) {
        Reader r(in);
        bool ok = r.read_seq("a sequence", [&](SeqAccess& seq) {
            while (seq.next()) {
                out.emplace_back();
                if (!seq.reader().read_u64(out.back())) return false;
            }
            return true;
        });
        return ok ? std::string("<ok>") : r.error().text();
    };
    std::vector<std::uint64_t> v;
    // 0x80 and 0xff would be markers if read as MessagePack, so the list is right only if the
    // bytes of a bin arrive as the integers 128 and 255.
    EXPECT_EQ(read_list(bytes({0xc4, 0x03, 0x05, 0x80, 0xff}), v), "<ok>");
    EXPECT_EQ(v, (std::vector<std::uint64_t>{5, 0x80, 0xff}));
    v.clear();
    EXPECT_EQ(read_list(bytes({0x92, 0x01}), v), "IO error while reading marker: failed to fill whole buffer");
    EXPECT_EQ(read_list(bytes({0xa1, 0x61}), v), "invalid type: string \"a\", expected a sequence");
    EXPECT_EQ(read_list(bytes({0x81, 0x01, 0x01}), v), "invalid type: map, expected a sequence");
    // An element that refuses integers names the byte; an optional element is refused outright.
    std::string in = bytes({0xc4, 0x01, 0x07});
    Reader r(in);
    bool ok = r.read_seq("a sequence", [&](SeqAccess& seq) {
        bool nil;
        return !seq.next() || seq.reader().read_nil(nil);
    });
    EXPECT_FALSE(ok);
    EXPECT_EQ(r.error().text(), "invalid type: integer `7`, expected option");
}

// Names with a number come from the marker's low bits, as 0x92 & 0x0f = 2, or from its signed
// reading, as 0xff = -1. The plain names test both ends of the name table and entries between.
TEST(MsgpackMarkers, Names) {
    EXPECT_EQ(marker_name(0x05), "FixPos(5)");
    EXPECT_EQ(marker_name(0xff), "FixNeg(-1)");
    EXPECT_EQ(marker_name(0x83), "FixMap(3)");
    EXPECT_EQ(marker_name(0x92), "FixArray(2)");
    EXPECT_EQ(marker_name(0xa3), "FixStr(3)");
    EXPECT_EQ(marker_name(0xc0), "Null");
    EXPECT_EQ(marker_name(0xc1), "Reserved");
    EXPECT_EQ(marker_name(0xcb), "F64");
    EXPECT_EQ(marker_name(0xd8), "FixExt16");
    EXPECT_EQ(marker_name(0xdf), "Map32");
}

}  // namespace
}  // namespace lib::msgpack
