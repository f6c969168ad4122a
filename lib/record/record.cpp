#include "lib/record/record.hpp"

#include <charconv>
#include <cmath>

namespace lib::record {

std::string invalid_string(std::string_view value, std::string_view expected) {
    return codec::invalid_value(codec::Unexpected::str(value), expected);
}

namespace detail {

std::string flatten_refusal(const json::Value& v) {
    std::string_view got;
    switch (v.kind()) {
        case json::Value::Kind::Bool: got = "a boolean"; break;
        case json::Value::Kind::Unsigned:
        case json::Value::Kind::Signed: got = "an integer"; break;
        case json::Value::Kind::Float: got = "a float"; break;
        case json::Value::Kind::String: got = "a string"; break;
        case json::Value::Kind::Array: got = "a sequence"; break;
        default: got = "a map"; break;
    }
    std::string out = "can only flatten structs and maps (got ";
    out += got;
    out += ')';
    return out;
}

bool convert_collected(msgpack::Reader& r, std::string_view input, const std::vector<Collected>& entries,
                       bool value_keys, json::Object& out) {
    std::vector<json::Member> members;
    members.reserve(entries.size());
    bool first = true;
    for (const auto& e : entries) {
        msgpack::Item key = e.key;
        const std::string_view key_expected = (first && value_keys) ? "a string key" : "a string";
        bool text = key.kind == msgpack::Item::Kind::Str && codec::is_utf8(key.data);
        if (!text) {
            // A str that is not UTF-8 was kept as bytes.
            if (key.kind == msgpack::Item::Kind::Str) key.kind = msgpack::Item::Kind::Bin;
            if (key.kind != msgpack::Item::Kind::Bin || (first && value_keys)) {
                return r.fail(codec::invalid_type(msgpack::Reader::unexpected(key), key_expected));
            }
            if (!codec::is_utf8(key.data)) return r.invalid_value(key, key_expected);
        }
        first = false;
        msgpack::Reader sub(input.substr(e.begin, e.end - e.begin), 0xFFFFFFFFu);
        sub.set_buffered(true);
        json::Value v;
        if (!sub.read_value(v)) return r.fail(std::move(sub.take_error().message));
        members.push_back(json::Member{std::string(key.data), std::move(v)});
    }
    out = json::Object::from_entries(std::move(members));
    return true;
}

void append_debug_float(std::string& out, double d) {
    if (std::isnan(d)) {
        out += "NaN";
        return;
    }
    double a = std::fabs(d);
    if (std::isinf(d) || !(a == 0 || (a >= 1e-4 && a < 1e16))) {
        if (std::isinf(d)) {
            out += d < 0 ? "-inf" : "inf";
            return;
        }
        // Shortest digits in exponent form: 1e16, 1.5e-5.
        char sci[40];
        auto r = std::to_chars(sci, sci + sizeof sci, d, std::chars_format::scientific);
        std::string_view s(sci, static_cast<std::size_t>(r.ptr - sci));
        auto e = s.find('e');
        out.append(s.substr(0, e));
        out += 'e';
        std::string_view exp = s.substr(e + 1);
        bool neg = exp.front() == '-';
        exp.remove_prefix(1);
        while (exp.size() > 1 && exp.front() == '0') exp.remove_prefix(1);
        if (neg) out += '-';
        out.append(exp);
        return;
    }
    codec::append_plain_float(out, d);
}

}  // namespace detail
}  // namespace lib::record
