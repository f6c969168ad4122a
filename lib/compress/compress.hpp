#pragma once
// Compression of whole buffers and bounded decompression: brotli streams, one
// LZ4 frame, one gzip member and raw DEFLATE streams (no zlib wrapper).
//
// Compression writes into exactly one output buffer sized from the coding's
// worst-case bound; nothing else is copied. Decompression is incremental into a
// growing buffer and stops as soon as the output would pass a caller-given
// limit, so a small hostile input never makes a large allocation.
#include "lib/error/error.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace lib::compress {

enum class Coding {
    Br,       // brotli stream (RFC 7932)
    Lz4,      // one LZ4 frame
    Gzip,     // one gzip member (RFC 1952)
    Deflate,  // raw DEFLATE stream (RFC 1951)
};

// Settings used by compress():
//   Br      quality 11, window 22 bits, generic mode, everything else default;
//   Lz4     level 0 (fast), frame settings all zero: 64 KiB linked blocks, no
//           block or content checksum, no content size, no dictionary id;
//           header 04 22 4D 18 40 40 C0, ends with the 4-byte end mark;
//   Gzip    DEFLATE level 6 behind the header 1F 8B 08 00 00000000 00 FF,
//           trailer CRC-32 and length (little-endian);
//   Deflate level 6, 32 KiB window, memory level 8, no header or trailer.
inline constexpr int kBrotliQuality = 11;
inline constexpr int kBrotliWindowBits = 22;
inline constexpr int kDeflateLevel = 6;

// Compresses `input` whole. The error carries the compressor's text
// ("write zero" when the compressor makes no progress at all).
Result<std::string> compress(Coding coding, std::string_view input);

enum class ErrorKind {
    Invalid,   // not one complete, well-formed stream of the coding
    TooLarge,  // the decompressed form is longer than the limit
};

struct DecompressError {
    ErrorKind kind = ErrorKind::Invalid;
    std::string message;

    friend bool operator==(const DecompressError&, const DecompressError&) = default;
};

// The decompressed bytes or why there are none.
class [[nodiscard]] Decompressed {
public:
    Decompressed(std::string bytes) : v_(std::in_place_index<0>, std::move(bytes)) {}  // NOLINT
    Decompressed(DecompressError e) : v_(std::in_place_index<1>, std::move(e)) {}     // NOLINT

    bool ok() const noexcept { return v_.index() == 0; }
    explicit operator bool() const noexcept { return ok(); }
    std::string& value() & { return std::get<0>(v_); }
    const std::string& value() const& { return std::get<0>(v_); }
    std::string&& value() && { return std::get<0>(std::move(v_)); }
    const DecompressError& error() const& { return std::get<1>(v_); }
    DecompressError&& error() && { return std::get<1>(std::move(v_)); }

private:
    std::variant<std::string, DecompressError> v_;
};

// Texts of the failures common to every coding.
inline constexpr std::string_view kTrailingData = "Write after end of stream";
inline constexpr std::string_view kTruncated = "Attempt to shutdown before finishing input";
inline constexpr std::string_view kWriteZero = "write zero";
// Brotli: any damage to the stream.
inline constexpr std::string_view kBrotliError = "brotli error";
// Gzip member framing.
inline constexpr std::string_view kGzipBadHeader = "Invalid gzip header";
inline constexpr std::string_view kGzipBadCrc = "CRC computed does not match";
inline constexpr std::string_view kGzipBadSize = "amount of bytes read does not match";
inline constexpr std::string_view kGzipShortFooter = "Invalid gzip footer length";

// Decompresses `input`, which must hold exactly one stream of `coding`:
//   - bytes after the end of the stream: kTrailingData;
//   - the input ends inside the stream: kTruncated (a gzip member whose
//     compressed data is complete but whose 8-byte trailer is cut short:
//     kGzipShortFooter);
//   - damaged data: the decoder's own text (kBrotliError, zlib's message for
//     DEFLATE data, liblz4's error name, the kGzip* texts for gzip framing);
//   - output longer than `max_output` bytes: ErrorKind::TooLarge. Decoding
//     stops there; at most max_output + 1 bytes are ever held.
// Gzip: magic 1F 8B and method 8 are required, reserved flag bits must be
// clear, the optional extra field, name, comment and header CRC are skipped,
// and the trailer's CRC-32 and length must match the data.
Decompressed decompress(Coding coding, std::string_view input, std::size_t max_output);

}  // namespace lib::compress
