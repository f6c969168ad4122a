// The JSON rewrite on arbitrary bytes, and on every text the reader accepts
// laid out the way PostgreSQL writes a stored document (members shortest key
// first, a space after ':' and ','): whenever it writes, it writes exactly what
// reading the text into a value and writing that value gives; on the stored
// layout it writes unless a key needs an escape; when it gives up it leaves
// its output as it was.
#include "lib/json/read.hpp"
#include "lib/json/write.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::uint32_t kDepth = lib::json::Reader::kDefaultDepth;

bool key_needs_escape(std::string_view key) {
    return std::any_of(key.begin(), key.end(), [](char c) {
        return c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20;
    });
}

// The stored layout; `plain_keys` is cleared by a key that needs an escape.
void stored_layout(std::string& out, const lib::json::Value& v, bool& plain_keys) {
    if (const auto* a = v.if_array()) {
        out += '[';
        for (std::size_t i = 0; i < a->size(); ++i) {
            if (i) out += ", ";
            stored_layout(out, (*a)[i], plain_keys);
        }
        out += ']';
        return;
    }
    if (const auto* o = v.if_object()) {
        std::vector<const lib::json::Member*> members;
        for (const auto& m : *o) members.push_back(&m);
        std::stable_sort(members.begin(), members.end(), [](const auto* a, const auto* b) {
            return a->key.size() != b->key.size() ? a->key.size() < b->key.size() : a->key < b->key;
        });
        out += '{';
        for (std::size_t i = 0; i < members.size(); ++i) {
            if (i) out += ", ";
            if (key_needs_escape(members[i]->key)) plain_keys = false;
            lib::json::write_string(out, members[i]->key);
            out += ": ";
            stored_layout(out, members[i]->value, plain_keys);
        }
        out += '}';
        return;
    }
    lib::json::write(out, v);
}

// The reference: read (with the rewrite's budget), then written.
bool reference(std::string_view text, std::string& out) {
    lib::json::Reader r(text, kDepth);
    lib::json::Value v;
    if (!r.read_value(v) || !r.end()) return false;
    out = lib::json::to_string(v);
    return true;
}

void check(std::string_view text, bool must_write) {
    std::string expected;
    const bool reads = reference(text, expected);
    std::string out = "prefix";
    const bool wrote = lib::json::rewrite(out, text, kDepth);
    if (!wrote) {
        if (out != "prefix") std::abort();
        if (must_write) std::abort();
        return;
    }
    if (!reads || out != "prefix" + expected) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    check(in, false);
    auto v = lib::json::parse(in);
    if (!v.ok()) return 0;
    std::string stored;
    bool plain_keys = true;
    stored_layout(stored, *v, plain_keys);
    check(stored, plain_keys);
    return 0;
}
