#include "lib/http/message.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string lower_bytewise(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return s;
}

// Names are stored lower-case, ASCII letters only (by add and append alike): every byte value, at
// every place of names short and long (the whole-word and the tail path),
// next to letters of both cases.
TEST(Headers, AddStoresNamesInAsciiLowerCaseOnly) {
    for (std::size_t len : {1u, 7u, 8u, 9u, 15u, 16u, 17u, 27u}) {
        for (std::size_t at = 0; at < len; ++at) {
            for (int b = 0; b < 256; ++b) {
                std::string name;
                for (std::size_t i = 0; i < len; ++i) name += static_cast<char>(i % 2 ? 'Q' : 'z' - i % 26);
                name[at] = static_cast<char>(b);
                lib::http::Headers h;
                h.add(name, "v");
                h.append(name, "w");  // the same name, from a view
                ASSERT_EQ(h.fields().front().name, lower_bytewise(name)) << "len " << len << " at " << at << " byte " << b;
                ASSERT_EQ(h.fields().back().name, lower_bytewise(name)) << "len " << len << " at " << at << " byte " << b;
                ASSERT_EQ(h.fields().back().value, "w");
            }
        }
    }
    lib::http::Headers h;
    h.add("Access-Control-Allow-ORIGIN", "*");
    h.set("ACCESS-control-allow-origin", "x");
    ASSERT_EQ(h.size(), 1u);
    EXPECT_EQ(h.fields().front().name, "access-control-allow-origin");
    EXPECT_EQ(h.get("access-control-allow-Origin"), "x");
}

}  // namespace
