/*
 * Compresses and decompresses whole in-memory buffers as brotli, LZ4 frames, gzip or raw DEFLATE.
 * compress and decompress pick the function for the coding; gzip wraps its header and trailer
 * around the same raw DEFLATE routines that the deflate coding uses. The decoders share one loop
 * shape: ask Output for room, decode into it, commit what was made, then test the size limit
 * before looking at the decoder's result. Input left over after the end of the compressed data is
 * refused. Library states sit in unique_ptr guards, so early returns release them.
 */
#include "lib/compress/compress.hpp"

#include <brotli/decode.h>
#include <brotli/encode.h>
#include <lz4frame.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>

namespace lib::compress {

namespace {

// zlib counts its buffers in uInt, which is usually narrower than size_t, so longer buffers are
// passed in chunks of at most this size.
constexpr std::size_t kUIntMax = std::numeric_limits<uInt>::max();

unsigned char* bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }
const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

DecompressError invalid(std::string_view text) { return DecompressError{ErrorKind::Invalid, std::string(text)}; }

// ---------------------------------------------------------------------------
// Compression

// zlib deflate into `out` starting at `offset`; `out` is already sized from
// deflateBound, so a single pass normally finishes. Raw stream (no wrapper).
Result<void> deflate_raw_into(std::string_view input, std::string& out, std::size_t offset, std::size_t tail) {
    z_stream s{};
    // Negative window bits ask zlib for a raw stream without header or checksum; 15 is the 32 KiB
    // window.
    if (deflateInit2(&s, kDeflateLevel, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return fail("deflate: cannot initialise the compressor");
    std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&s, deflateEnd);
    // The first `offset` bytes and the last `tail` bytes are left for the caller. Gzip passes 10
    // and 8, so the stream starts at index 10 and has eight bytes kept behind it. deflateBound
    // needs the initialised state, hence the order.
    out.resize(offset + deflateBound(&s, static_cast<uLong>(input.size())) + tail);

    const unsigned char* in = bytes(input);
    std::size_t in_left = input.size();
    std::size_t pos = offset;
    for (;;) {
        std::size_t in_chunk = std::min(in_left, kUIntMax);
        // Grows when the stream has reached the reserved tail, so deflate has output space on each
        // pass. The resize may move the string, which is why next_out is computed again from pos
        // below.
        if (pos + tail == out.size()) out.resize(out.size() + out.size() / 2 + 64);
        std::size_t out_chunk = std::min(out.size() - tail - pos, kUIntMax);
        s.next_in = const_cast<unsigned char*>(in);
        s.avail_in = static_cast<uInt>(in_chunk);
        s.next_out = bytes(out) + pos;
        s.avail_out = static_cast<uInt>(out_chunk);
        // Finishing starts once the chunk holds all the input that is left. From then on the two
        // stay equal, so later passes keep sending Z_FINISH, as zlib requires. Empty input
        // finishes on the first pass.
        int flush = in_chunk == in_left ? Z_FINISH : Z_NO_FLUSH;
        int rc = deflate(&s, flush);
        std::size_t used_in = in_chunk - s.avail_in;
        std::size_t made = out_chunk - s.avail_out;
        in += used_in;
        in_left -= used_in;
        pos += made;
        if (rc == Z_STREAM_END) break;
        // Z_BUF_ERROR is not fatal in itself, but a pass that neither read nor wrote would repeat
        // forever.
        if (rc == Z_BUF_ERROR && used_in == 0 && made == 0) return fail(std::string(kWriteZero));
        if (rc != Z_OK && rc != Z_BUF_ERROR) return fail(std::string("deflate: ") + (s.msg ? s.msg : "compression failed"));
    }
    // Drops the unused part of the bound; the tail now follows directly after the stream.
    out.resize(pos + tail);
    return {};
}

// Writes the lowest byte first: 0x11223344 is stored as 44 33 22 11. The four bytes from `at` must
// already exist in `out`.
void put_le32(std::string& out, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out[at + static_cast<std::size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xff);
}

std::uint32_t crc32_of(std::string_view data) {
    uLong crc = crc32(0L, Z_NULL, 0);
    const unsigned char* p = bytes(data);
    std::size_t left = data.size();
    // Each chunk continues from the checksum of the one before, so the result doesn't depend on
    // the chunk size. Empty data skips the loop and gives zlib's initial value.
    while (left > 0) {
        std::size_t n = std::min(left, kUIntMax);
        crc = crc32(crc, p, static_cast<uInt>(n));
        p += n;
        left -= n;
    }
    return static_cast<std::uint32_t>(crc);
}

Result<std::string> compress_deflate(std::string_view input) {
    std::string out;
    if (auto r = deflate_raw_into(input, out, 0, 0); !r) return r.failure();
    return out;
}

// The byte at index 3, which gzip_header reads as flags, is zero, so that function takes these ten
// bytes as the complete header.
constexpr unsigned char kGzipHeader[10] = {0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xff};

Result<std::string> compress_gzip(std::string_view input) {
    std::string out;
    if (auto r = deflate_raw_into(input, out, sizeof kGzipHeader, 8); !r) return r.failure();
    // The header can be copied only now, because `out` was empty until deflate_raw_into sized it.
    std::memcpy(out.data(), kGzipHeader, sizeof kGzipHeader);
    std::size_t trailer = out.size() - 8;
    put_le32(out, trailer, crc32_of(input));
    // Only the low 32 bits of the length fit: an input of 4 GiB plus 5 bytes stores 5.
    // decompress_gzip reduces its length in the same way before comparing.
    put_le32(out, trailer + 4, static_cast<std::uint32_t>(input.size() & 0xffffffffu));
    return out;
}

Result<std::string> compress_brotli(std::string_view input) {
    std::unique_ptr<BrotliEncoderState, void (*)(BrotliEncoderState*)> st(
        BrotliEncoderCreateInstance(nullptr, nullptr, nullptr), BrotliEncoderDestroyInstance);
    if (!st) return fail("brotli: cannot create the compressor");
    if (!BrotliEncoderSetParameter(st.get(), BROTLI_PARAM_QUALITY, kBrotliQuality) ||
        !BrotliEncoderSetParameter(st.get(), BROTLI_PARAM_LGWIN, kBrotliWindowBits) ||
        !BrotliEncoderSetParameter(st.get(), BROTLI_PARAM_MODE, BROTLI_MODE_GENERIC))
        return fail("brotli: cannot set the compressor's parameters");

    std::size_t bound = BrotliEncoderMaxCompressedSize(input.size());
    std::string out;
    // A bound of 0 means that the maximum doesn't fit in size_t; the estimate then serves as a
    // start and the loop grows it.
    out.resize(bound != 0 ? bound : input.size() + input.size() / 2 + 1024);
    const std::uint8_t* in = bytes(input);
    std::size_t in_left = input.size();
    std::size_t pos = 0;
    // The whole input is offered with FINISH from the first call. The encoder moves `in` and
    // lowers in_left itself, so a further pass simply goes on with what remains.
    while (!BrotliEncoderIsFinished(st.get())) {
        if (pos == out.size()) out.resize(out.size() + out.size() / 2 + 1024);
        std::size_t out_left = out.size() - pos;
        std::uint8_t* next_out = bytes(out) + pos;
        std::size_t before_in = in_left, before_out = out_left;
        if (!BrotliEncoderCompressStream(st.get(), BROTLI_OPERATION_FINISH, &in_left, &in, &out_left, &next_out,
                                         nullptr))
            return fail("brotli: compression failed");
        pos += before_out - out_left;
        // Without progress, and with neither the end reached nor output pending, another call
        // would change nothing, so the loop gives up.
        if (before_in == in_left && before_out == out_left && !BrotliEncoderIsFinished(st.get()) &&
            !BrotliEncoderHasMoreOutput(st.get()))
            return fail(std::string(kWriteZero));
    }
    out.resize(pos);
    return out;
}

Result<std::string> compress_lz4(std::string_view input) {
    LZ4F_cctx* raw = nullptr;
    if (LZ4F_isError(LZ4F_createCompressionContext(&raw, LZ4F_VERSION)))
        return fail("lz4: cannot create the compressor");
    std::unique_ptr<LZ4F_cctx, LZ4F_errorCode_t (*)(LZ4F_cctx*)> ctx(raw, LZ4F_freeCompressionContext);

    LZ4F_preferences_t prefs;
    std::memset(&prefs, 0, sizeof prefs);  // every setting at its zero default, level 0

    std::string out;
    // The string is sized once for the header, the data and the frame end. Each later call gets
    // the space that is left, and no growth follows.
    out.resize(LZ4F_HEADER_SIZE_MAX + LZ4F_compressBound(input.size(), &prefs));
    std::size_t pos = 0;
    // LZ4F returns sizes and error codes in the same size_t, so a result must pass this check
    // before it is added to pos.
    auto check = [](std::size_t rc) -> Result<void> {
        if (LZ4F_isError(rc)) return fail(std::string("lz4: ") + LZ4F_getErrorName(rc));
        return {};
    };
    std::size_t rc = LZ4F_compressBegin(ctx.get(), bytes(out), out.size(), &prefs);
    if (auto r = check(rc); !r) return r.failure();
    pos += rc;
    // Empty input becomes a frame with just its header and end.
    if (!input.empty()) {
        rc = LZ4F_compressUpdate(ctx.get(), bytes(out) + pos, out.size() - pos, bytes(input), input.size(), nullptr);
        if (auto r = check(rc); !r) return r.failure();
        pos += rc;
    }
    rc = LZ4F_compressEnd(ctx.get(), bytes(out) + pos, out.size() - pos, nullptr);
    if (auto r = check(rc); !r) return r.failure();
    pos += rc;
    out.resize(pos);
    return out;
}

// ---------------------------------------------------------------------------
// Decompression

// The growing output of a decoder, never longer than limit + 1 bytes.
class Output {
public:
    // The capacity is one byte above the limit, so a decoder can show that it has more than is
    // allowed: with limit 100, the 101st byte makes too_large true. For the largest size_t the
    // addition would wrap to 0, so the limit itself is used and too_large can't become true.
    Output(std::size_t limit, std::size_t input_size)
        : limit_(limit), cap_(limit == std::numeric_limits<std::size_t>::max() ? limit : limit + 1) {
        // Starts at twice the input but at least 16 KiB, cut to the capacity: 1000 input bytes
        // give 16384, or 101 when the limit is 100.
        std::size_t first = std::max<std::size_t>(input_size * 2, 16 * 1024);
        first_ = std::min(first, cap_);
    }

    // To be tested after each commit and before the next room(), which would otherwise grow past
    // the capacity.
    bool too_large() const noexcept { return used_ > limit_; }

    // Room to write into, at least one byte (the limit permitting).
    unsigned char* room(std::size_t& n) {
        if (used_ == buf_.size()) {
            // Doubles up to the capacity, 16384 to 32768 and so on. Comparing with half the
            // capacity first keeps the doubling from overflowing.
            std::size_t grown = buf_.empty() ? first_ : std::min(cap_, buf_.size() > cap_ / 2 ? cap_ : buf_.size() * 2);
            // Guarantees one free byte even when the buffer is already at its capacity; the
            // decoders rely on getting a nonzero size.
            buf_.resize(std::max(grown, used_ + 1));
        }
        n = buf_.size() - used_;
        return bytes(buf_) + used_;
    }
    // n is what was really written, and may not exceed the size that room() handed out.
    void commit(std::size_t n) noexcept { used_ += n; }
    // Covers only committed bytes, and is valid until the buffer grows or is taken.
    std::string_view view() const noexcept { return std::string_view(buf_).substr(0, used_); }
    std::string take() {
        // Cuts off room that was handed out but not filled. The buffer is then moved out, so this
        // is the last call on the object.
        buf_.resize(used_);
        return std::move(buf_);
    }

private:
    std::size_t limit_;
    std::size_t cap_;
    std::size_t first_ = 0;
    std::string buf_;
    std::size_t used_ = 0;
};

DecompressError too_large(std::size_t limit) {
    return DecompressError{ErrorKind::TooLarge,
                           "decompressed body is larger than " + std::to_string(limit) + " bytes"};
}

// Inflates one raw DEFLATE stream from the start of `input`. On success
// `consumed` is the number of input bytes the stream took.
std::optional<DecompressError> inflate_raw(std::string_view input, Output& out, std::size_t limit,
                                           std::size_t& consumed) {
    z_stream s{};
    if (inflateInit2(&s, -15) != Z_OK) return invalid("deflate: cannot initialise the decompressor");
    std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&s, inflateEnd);

    const unsigned char* in = bytes(input);
    std::size_t in_left = input.size();
    for (;;) {
        std::size_t room = 0;
        unsigned char* dst = out.room(room);
        // The pointers and counts are set anew each pass, because room() may have moved the buffer
        // and either side may be longer than one uInt chunk.
        std::size_t in_chunk = std::min(in_left, kUIntMax);
        std::size_t out_chunk = std::min(room, kUIntMax);
        s.next_in = const_cast<unsigned char*>(in);
        s.avail_in = static_cast<uInt>(in_chunk);
        s.next_out = dst;
        s.avail_out = static_cast<uInt>(out_chunk);
        int rc = inflate(&s, Z_NO_FLUSH);
        std::size_t used_in = in_chunk - s.avail_in;
        std::size_t made = out_chunk - s.avail_out;
        in += used_in;
        in_left -= used_in;
        out.commit(made);
        // Comes before the result code, so a stream that ends just above the limit is refused as
        // well: with limit 100, 101 bytes fail even at Z_STREAM_END, while 100 pass.
        if (out.too_large()) return too_large(limit);
        switch (rc) {
            case Z_STREAM_END:
                // What follows the stream is left to the caller: gzip finds its footer there, and
                // deflate accepts nothing.
                consumed = input.size() - in_left;
                return std::nullopt;
            case Z_OK:
                break;
            case Z_BUF_ERROR:
                // A stream that is cut off first uses up its input with Z_OK. The next pass has
                // nothing to read, makes nothing, and ends here as truncated.
                if (used_in == 0 && made == 0) {
                    if (in_left == 0) return invalid(kTruncated);
                    if (s.avail_out != 0) return invalid(kWriteZero);
                }
                break;
            case Z_MEM_ERROR:
                return invalid("deflate: out of memory");
            default:  // Z_DATA_ERROR, Z_NEED_DICT, Z_STREAM_ERROR
                return invalid(s.msg ? s.msg : "deflate: invalid compressed data");
        }
    }
}

Decompressed decompress_deflate(std::string_view input, std::size_t limit) {
    Output out(limit, input.size());
    std::size_t consumed = 0;
    if (auto e = inflate_raw(input, out, limit, consumed)) return std::move(*e);
    // The stream ended properly, but the input went on after it.
    if (consumed != input.size()) return invalid(kTrailingData);
    return out.take();
}

// Bits of the header's flags byte, each telling gzip_header about an optional part; a header with
// a bit of FRESERVED set is refused.
constexpr unsigned char FHCRC = 0x02, FEXTRA = 0x04, FNAME = 0x08, FCOMMENT = 0x10, FRESERVED = 0xe0;

// The length of the gzip member header at the start of `in`, or an error.
std::variant<std::size_t, DecompressError> gzip_header(std::string_view in) {
    const unsigned char* p = bytes(in);
    const std::size_t n = in.size();
    static constexpr unsigned char fixed[3] = {0x1f, 0x8b, 0x08};
    // Compared byte by byte so that short input gets the right error: a lone 1f is truncated,
    // while 1f 00 is already a bad header.
    for (std::size_t i = 0; i < 3; ++i) {
        if (i >= n) return invalid(kTruncated);
        if (p[i] != fixed[i]) return invalid(kGzipBadHeader);
    }
    if (n < 10) return invalid(kTruncated);
    unsigned char flags = p[3];
    if (flags & FRESERVED) return invalid(kGzipBadHeader);
    // The optional parts start after ten fixed bytes and must be walked in this order, as each
    // one's start depends on the length of those before it. pos never passes n, so n - pos can't
    // wrap.
    std::size_t pos = 10;
    if (flags & FEXTRA) {
        if (n - pos < 2) return invalid(kTruncated);
        // The length has its low byte first: 05 01 means 261 bytes.
        std::size_t xlen = p[pos] | (static_cast<std::size_t>(p[pos + 1]) << 8);
        pos += 2;
        if (n - pos < xlen) return invalid(kTruncated);
        pos += xlen;
    }
    // Both are zero-terminated texts, the name before the comment. The search stops at the end of
    // the input, and pos moves one past the terminator.
    for (unsigned char f : {FNAME, FCOMMENT}) {
        if (!(flags & f)) continue;
        const void* nul = std::memchr(p + pos, 0, n - pos);
        if (!nul) return invalid(kTruncated);
        pos = static_cast<std::size_t>(static_cast<const unsigned char*>(nul) - p) + 1;
    }
    if (flags & FHCRC) {
        if (n - pos < 2) return invalid(kTruncated);
        pos += 2;
    }
    return pos;
}

std::uint32_t get_le32(const unsigned char* p) {
    // The bytes are widened before shifting; as a plain int, a high byte of 0x80 or more shifted
    // by 24 would reach the sign bit.
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

Decompressed decompress_gzip(std::string_view input, std::size_t limit) {
    auto header = gzip_header(input);
    if (auto* e = std::get_if<DecompressError>(&header)) return std::move(*e);
    std::size_t pos = std::get<std::size_t>(header);

    Output out(limit, input.size());
    std::size_t consumed = 0;
    // Only the part behind the header is passed, so consumed counts from there and is added to pos
    // to find the footer.
    if (auto e = inflate_raw(input.substr(pos), out, limit, consumed)) return std::move(*e);
    pos += consumed;

    std::string_view footer = input.substr(pos);
    if (footer.size() < 8) return invalid(kGzipShortFooter);
    const unsigned char* f = bytes(footer);
    // Checksum and length cover the decompressed bytes, so they are compared through view() before
    // take() empties the buffer.
    if (get_le32(f) != crc32_of(out.view())) return invalid(kGzipBadCrc);
    if (get_le32(f + 4) != static_cast<std::uint32_t>(out.view().size() & 0xffffffffu)) return invalid(kGzipBadSize);
    // Tested last, so damaged data is reported as such first. A second gzip member appended to the
    // first also counts as trailing data.
    if (footer.size() > 8) return invalid(kTrailingData);
    return out.take();
}

Decompressed decompress_brotli(std::string_view input, std::size_t limit) {
    std::unique_ptr<BrotliDecoderState, void (*)(BrotliDecoderState*)> st(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), BrotliDecoderDestroyInstance);
    if (!st) return invalid("brotli: cannot create the decompressor");
    Output out(limit, input.size());
    const std::uint8_t* in = bytes(input);
    std::size_t in_left = input.size();
    for (;;) {
        std::size_t room = 0;
        std::uint8_t* dst = out.room(room);
        std::size_t out_left = room;
        std::size_t before_in = in_left;
        // The decoder advances `in` and `dst` and lowers both counts, so room - out_left is the
        // number of bytes made in this pass.
        BrotliDecoderResult rc = BrotliDecoderDecompressStream(st.get(), &in_left, &in, &out_left, &dst, nullptr);
        out.commit(room - out_left);
        if (out.too_large()) return too_large(limit);
        switch (rc) {
            case BROTLI_DECODER_RESULT_SUCCESS:
                if (in_left != 0) return invalid(kTrailingData);
                return out.take();
            case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
                // The room is used up; the next room() call enlarges the buffer.
                break;
            case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
                // The decoder wants more, but the whole input was already handed over.
                if (in_left == 0) return invalid(kTruncated);
                if (before_in == in_left && out_left == room) return invalid(kWriteZero);
                break;
            default:
                return invalid(kBrotliError);
        }
    }
}

Decompressed decompress_lz4(std::string_view input, std::size_t limit) {
    LZ4F_dctx* raw = nullptr;
    if (LZ4F_isError(LZ4F_createDecompressionContext(&raw, LZ4F_VERSION)))
        return invalid("lz4: cannot create the decompressor");
    std::unique_ptr<LZ4F_dctx, LZ4F_errorCode_t (*)(LZ4F_dctx*)> ctx(raw, LZ4F_freeDecompressionContext);
    Output out(limit, input.size());
    const unsigned char* in = bytes(input);
    std::size_t in_left = input.size();
    for (;;) {
        std::size_t room = 0;
        unsigned char* dst = out.room(room);
        std::size_t dst_size = room;
        // Both sizes work in two directions: available bytes going in, bytes written and read
        // coming out.
        std::size_t src_size = in_left;
        std::size_t rc = LZ4F_decompress(ctx.get(), dst, &dst_size, in, &src_size, nullptr);
        if (LZ4F_isError(rc)) return invalid(LZ4F_getErrorName(rc));
        in += src_size;
        in_left -= src_size;
        out.commit(dst_size);
        if (out.too_large()) return too_large(limit);
        if (rc == 0) {  // the frame is complete and fully flushed
            if (in_left != 0) return invalid(kTrailingData);
            return out.take();
        }
        // A frame that is cut off ends here: its input is used up, rc is still nonzero, and a
        // further call reads and writes nothing.
        if (src_size == 0 && dst_size == 0) return invalid(in_left == 0 ? kTruncated : kWriteZero);
    }
}

}  // namespace

Result<std::string> compress(Coding coding, std::string_view input) {
    switch (coding) {
        case Coding::Br: return compress_brotli(input);
        case Coding::Lz4: return compress_lz4(input);
        case Coding::Gzip: return compress_gzip(input);
        case Coding::Deflate: return compress_deflate(input);
    }
    // Reached only when coding holds a value outside the four cases.
    return fail("unknown content coding");
}

// max_output is inclusive: a result of exactly that many bytes is accepted.
Decompressed decompress(Coding coding, std::string_view input, std::size_t max_output) {
    switch (coding) {
        case Coding::Br: return decompress_brotli(input, max_output);
        case Coding::Lz4: return decompress_lz4(input, max_output);
        case Coding::Gzip: return decompress_gzip(input, max_output);
        case Coding::Deflate: return decompress_deflate(input, max_output);
    }
    return invalid("unknown content coding");
}

}  // namespace lib::compress
