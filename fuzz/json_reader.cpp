// The JSON reader on arbitrary bytes: never crashes, and every value it
// accepts is written back compactly and read again unchanged, and survives
// the trip through MessagePack.
#include "lib/json/read.hpp"
#include "lib/json/write.hpp"
#include "lib/msgpack/msgpack.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    auto v = lib::json::parse(in);
    if (!v.ok()) {
        if (v.error().message().empty()) std::abort();
        return 0;
    }
    std::string text = lib::json::to_string(*v);
    auto again = lib::json::parse(text);
    if (!again.ok() || !(*again == *v)) std::abort();
    if (lib::json::to_string(*again) != text) std::abort();

    auto packed = lib::msgpack::to_bytes(*v);
    if (!packed.ok()) std::abort();  // JSON nests at most 127 deep, MessagePack 1023
    auto back = lib::msgpack::parse(*packed);
    if (!back.ok() || !(*back == *v)) std::abort();
    return 0;
}
