// Decompression of arbitrary bytes: never crashes, never holds more than the
// limit, and what it accepts survives a round trip through our compressor.
#include "lib/compress/compress.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {
using lib::compress::Coding;

#if defined(QVN_FUZZ_CODING_br)
constexpr Coding kCoding = Coding::Br;
constexpr std::size_t kRoundTripMax = 2048;  // quality 11 is slow: keep round trips small
#elif defined(QVN_FUZZ_CODING_lz4)
constexpr Coding kCoding = Coding::Lz4;
constexpr std::size_t kRoundTripMax = 1 << 14;
#elif defined(QVN_FUZZ_CODING_gzip)
constexpr Coding kCoding = Coding::Gzip;
constexpr std::size_t kRoundTripMax = 1 << 14;
#else
constexpr Coding kCoding = Coding::Deflate;
constexpr std::size_t kRoundTripMax = 1 << 14;
#endif

constexpr std::size_t kLimit = 1 << 20;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    auto r = lib::compress::decompress(kCoding, in, kLimit);
    if (!r.ok()) {
        if (r.error().message.empty()) std::abort();
        return 0;
    }
    if (r.value().size() > kLimit) std::abort();
    if (r.value().size() <= kRoundTripMax) {
        auto packed = lib::compress::compress(kCoding, r.value());
        if (!packed.ok()) std::abort();
        auto back = lib::compress::decompress(kCoding, *packed, kLimit);
        if (!back.ok() || back.value() != r.value()) std::abort();
    }
    return 0;
}
