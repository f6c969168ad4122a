// The record readers on arbitrary bytes, as JSON and as MessagePack: never
// crash, and what they accept is written back, read again and written to the
// same bytes.
// The first byte picks the format and the record type.
#include "lib/record/record.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fz {

struct Inner {
    std::uint64_t count = 0;
    std::int64_t delta = 0;
    double ratio = 0;
    friend bool operator==(const Inner&, const Inner&) = default;
};
LIB_RECORD(Inner, count, delta, ratio);

struct Outer {
    std::string name;
    std::optional<std::string> note;
    std::vector<Inner> items;
    std::map<std::string, std::uint32_t> tally;
    bool flag = false;
    friend bool operator==(const Outer&, const Outer&) = default;
};
LIB_RECORD(Outer, name, note, items, tally, flag);
constexpr auto record_options(const Outer*) {
    using lib::record::field;
    return lib::record::options(field<&Outer::note>.defaulted(), field<&Outer::flag>.rename("on").defaulted());
}

// A record that merges the keys of a map into its own.
struct Merged {
    std::string _id;
    lib::json::Value data;
    std::int64_t _created_at = 0;
    friend bool operator==(const Merged&, const Merged&) = default;
};
LIB_RECORD(Merged, _id, data, _created_at);
constexpr auto record_options(const Merged*) {
    using lib::record::field;
    return lib::record::options(field<&Merged::data>.flatten(), field<&Merged::_created_at>.defaulted());
}

}  // namespace fz

namespace {

template <class T>
void check(std::string_view in, bool msgpack) {
    auto v = msgpack ? lib::record::from_msgpack<T>(in) : lib::record::from_json<T>(in);
    if (!v.ok()) {
        if (v.error().message().empty()) std::abort();
        return;
    }
    for (bool as_msgpack : {false, true}) {
        auto bytes = as_msgpack ? lib::record::to_msgpack(*v) : lib::record::to_json(*v);
        if (!bytes.ok()) continue;  // e.g. nesting the writer refuses
        auto back = as_msgpack ? lib::record::from_msgpack<T>(*bytes) : lib::record::from_json<T>(*bytes);
        if (!back.ok()) continue;  // JSON nests less deeply than MessagePack
        // Compared by their written form: a NaN read from MessagePack is kept
        // as NaN and never equals itself.
        auto again = as_msgpack ? lib::record::to_msgpack(*back) : lib::record::to_json(*back);
        if (!again.ok() || *again != *bytes) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
    bool msgpack = data[0] & 1;
    switch ((data[0] >> 1) % 5) {
        case 0: check<std::vector<std::string>>(in, msgpack); break;
        case 1: check<std::map<std::string, std::string>>(in, msgpack); break;
        case 2: check<fz::Outer>(in, msgpack); break;
        case 3: check<fz::Merged>(in, msgpack); break;
        default: check<lib::json::Value>(in, msgpack); break;
    }
    return 0;
}
