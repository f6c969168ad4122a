// The MessagePack reader on arbitrary bytes: never crashes, and every value it
// accepts is written back and read again unchanged.
#include "lib/json/write.hpp"
#include "lib/msgpack/msgpack.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    auto v = lib::msgpack::parse(in);
    if (!v.ok()) {
        if (v.error().message().empty()) std::abort();
        return 0;
    }
    auto packed = lib::msgpack::to_bytes(*v);
    if (!packed.ok()) std::abort();
    auto back = lib::msgpack::parse(*packed);
    if (!back.ok() || !(*back == *v)) std::abort();
    // Written in the most compact form, a second trip gives the same bytes.
    auto repacked = lib::msgpack::to_bytes(*back);
    if (!repacked.ok() || *repacked != *packed) std::abort();
    // Its JSON form is writable (text that the JSON writer may escape).
    std::string text = lib::json::to_string(*v);
    if (text.empty()) std::abort();
    return 0;
}
