/*
 * Checks compress() and decompress() on the four codings: exact output bytes, round trips, a table
 * of damaged inputs with the error text expected for each, the output limit, and exchange of data
 * with command-line tools. The inputs come from seeded generators, so a failure repeats with the
 * same bytes. must_compress() reports an error and hands back an empty string, so the calling test
 * goes on to its own checks. The Tools fixture gives a test its own directory, where run() passes
 * data to and from a shell command through files; those tests skip when a tool is absent.
 */
#include "lib/compress/compress.hpp"

#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

using lib::compress::Coding;
using lib::compress::compress;
using lib::compress::decompress;
using lib::compress::ErrorKind;

// 64 MiB lies far above the largest input here (1000000 bytes), so tests that pass it never run
// into the limit.
constexpr std::size_t kBig = 64u << 20;
// The loops over codings walk this array, so a new enumerator is tested only once it is added
// here; name() needs a case for it too.
constexpr Coding kAll[] = {Coding::Br, Coding::Lz4, Coding::Gzip, Coding::Deflate};

std::string name(Coding c) {
    switch (c) {
        case Coding::Br: return "br";
        case Coding::Lz4: return "lz4";
        case Coding::Gzip: return "gzip";
        case Coding::Deflate: return "deflate";
    }
    // Reached only for a value that is none of the enumerators.
    return "?";
}

// Text that compresses moderately: words drawn from a small vocabulary, with
// some random bytes mixed in so every coding has real work to do.
std::string sample(std::size_t n, unsigned seed = 7) {
    static const char* words[] = {"alpha ", "beta ", "gamma ", "{\"_id\":", "\"value\",", "[1,2,3]", "\n"};
    // The standard fixes the output of mt19937 for a given seed. The raw draws are reduced with %
    // because the library distributions may differ between implementations.
    std::mt19937 rng(seed);
    std::string s;
    // The loop can overshoot n by at most 7 bytes, as the longest word has 8, so 16 spare bytes
    // rule out a reallocation.
    s.reserve(n + 16);
    while (s.size() < n) {
        // About one draw in eight adds a random byte, and a second draw then supplies its value.
        if (rng() % 8 == 0)
            s.push_back(static_cast<char>(rng() & 0xff));
        else
            s += words[rng() % std::size(words)];
    }
    // Cuts the overshoot, possibly in the middle of a word, so that the length is exactly n. For n
    // = 0 the loop never runs and the result is empty.
    s.resize(n);
    return s;
}

std::string hex(std::string_view s) {
    static const char* d = "0123456789abcdef";
    std::string out;
    // The bytes must be unsigned: with a signed char, 0x8b would be negative and c >> 4 would
    // index before the table. As it is, 0x8b gives d[8] and d[11], "8b".
    for (unsigned char c : s) {
        out.push_back(d[c >> 4]);
        out.push_back(d[c & 15]);
    }
    return out;
}

// Uses EXPECT because ASSERT returns without a value and so only compiles in a void function.
std::string must_compress(Coding c, std::string_view in) {
    auto r = compress(c, in);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
    return r.ok() ? *r : std::string();
}

// ----- header bytes and settings ------------------------------------------

TEST(Compress, GzipHeaderAndTrailerBytes) {
    std::string in = sample(5000);
    std::string out = must_compress(Coding::Gzip, in);
    // 18 is the 10-byte header plus the 8-byte trailer. The check must stop the test here, since
    // the subtractions from out.size() below would wrap around on shorter output.
    ASSERT_GT(out.size(), 18u);
    EXPECT_EQ(hex(out.substr(0, 10)), "1f8b08000000000000ff");
    std::uint32_t crc = 0, len = 0;
    // Both trailer numbers are little-endian, so the loop starts at the highest byte. The length
    // 5000 is 0x1388, stored as 88 13 00 00; reading 00, 00, 13, 88 rebuilds it.
    for (int i = 3; i >= 0; --i) {
        crc = (crc << 8) | static_cast<unsigned char>(out[out.size() - 8 + static_cast<std::size_t>(i)]);
        len = (len << 8) | static_cast<unsigned char>(out[out.size() - 4 + static_cast<std::size_t>(i)]);
    }
    EXPECT_EQ(len, 5000u);
    EXPECT_EQ(crc, static_cast<std::uint32_t>(crc32(0L, reinterpret_cast<const Bytef*>(in.data()),
                                                    static_cast<uInt>(in.size()))));
    // The body between header and trailer is the raw DEFLATE stream of the same level.
    EXPECT_EQ(out.substr(10, out.size() - 18), must_compress(Coding::Deflate, in));
    auto back = decompress(Coding::Gzip, out, kBig);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back.value(), in);
}

TEST(Compress, ExactBytesOfEmptyInput) {
    // Raw DEFLATE of nothing is one final fixed-Huffman block holding only the end code.
    EXPECT_EQ(hex(must_compress(Coding::Deflate, "")), "0300");
    EXPECT_EQ(hex(must_compress(Coding::Gzip, "")), "1f8b08000000000000ff" "0300" "00000000" "00000000");
    // LZ4 frame: magic, FLG 0x40 (version 1, linked blocks, no checksums, no
    // size), BD 0x40 (64 KiB blocks), header checksum 0xC0, then the end mark.
    EXPECT_EQ(hex(must_compress(Coding::Lz4, "")), "04224d184040c0" "00000000");
}

TEST(Compress, Lz4FrameHeaderAndEndMarkOnLargeInput) {
    std::string in = sample(300000);  // several 64 KiB blocks
    std::string out = must_compress(Coding::Lz4, in);
    // The same seven bytes as for empty input: the frame does not record the content size, so the
    // header does not depend on the data.
    EXPECT_EQ(hex(out.substr(0, 7)), "04224d184040c0");
    EXPECT_EQ(hex(out.substr(out.size() - 4)), "00000000");
}

TEST(Compress, BrotliStreamDeclaresA22BitWindow) {
    // The stream starts with WBITS: for 22 bits the four bits 1 + (22-17) LSB first = 0xB.
    for (std::size_t n : {0u, 10u, 100000u}) {
        std::string out = must_compress(Coding::Br, sample(n));
        ASSERT_FALSE(out.empty());
        // The first byte is filled from its lowest bit, so the mask keeps the window bits and
        // drops the four above them, which belong to later fields.
        EXPECT_EQ(static_cast<unsigned char>(out[0]) & 0x0f, 0x0b) << n;
    }
}

TEST(Compress, RoundTripsEveryCodingAndSize) {
    for (Coding c : kAll) {
        // 65536 and 65537 lie on either side of the 64 KiB LZ4 block size: the first fills one
        // block exactly, the second needs another block for a single byte.
        for (std::size_t n : {0u, 1u, 1000u, 65536u, 65537u, 1000000u}) {
            std::string in = sample(n, static_cast<unsigned>(n));
            std::string out = must_compress(c, in);
            auto back = decompress(c, out, kBig);
            // GoogleTest evaluates the streamed operands only when the assertion fails. That
            // matters here, because error() on a successful result would throw
            // std::bad_variant_access.
            ASSERT_TRUE(back.ok()) << name(c) << " " << n << ": " << back.error().message;
            EXPECT_EQ(back.value(), in) << name(c) << " " << n;
        }
    }
}

// Random bytes have almost no repeats to exploit, so the output comes out slightly longer than the
// 200000 input bytes. An output buffer only as large as the input would not be enough.
TEST(Compress, IncompressibleInputStillRoundTrips) {
    std::mt19937 rng(42);
    std::string in(200000, '\0');
    for (char& ch : in) ch = static_cast<char>(rng() & 0xff);
    for (Coding c : kAll) {
        std::string out = must_compress(c, in);
        auto back = decompress(c, out, kBig);
        ASSERT_TRUE(back.ok()) << name(c);
        EXPECT_EQ(back.value(), in) << name(c);
    }
}

// ----- decompression failures -----------------------------------------------

struct FailureCase {
    // Only a label for failure messages; it need not be unique.
    const char* what;
    Coding coding;
    std::string input;
    // The whole message expected, compared for equality and not as a substring.
    std::string text;
};

// Builds inputs that must all fail with ErrorKind::Invalid. The expected texts are spelled out
// instead of using the header's constants, so changing a constant by accident makes a test fail.
std::vector<FailureCase> failure_cases() {
    const std::string data = sample(20000);
    std::vector<FailureCase> v;
    for (Coding c : kAll) {
        std::string ok = compress(c, data).value();
        v.push_back({"trailing byte", c, ok + "x", "Write after end of stream"});
        v.push_back({"cut in the middle", c, ok.substr(0, ok.size() / 2), "Attempt to shutdown before finishing input"});
        // Zero bytes are not a stream in any coding, unlike the compressed form of empty input,
        // which has bytes of its own.
        v.push_back({"empty body", c, "", "Attempt to shutdown before finishing input"});
    }
    std::string gz = compress(Coding::Gzip, data).value();
    std::string hdr(gz, 0, 10);
    // Works on a fresh copy of gz each time, so every case carries exactly one damaged byte.
    auto patched = [&](std::size_t at, unsigned char byte) {
        std::string s = gz;
        s[at] = static_cast<char>(byte);
        return s;
    };
    // The gzip format allows several members in a row, but decompress() accepts exactly one and
    // treats the second as trailing data.
    v.push_back({"second gzip member", Coding::Gzip, gz + gz, "Write after end of stream"});
    v.push_back({"bad magic", Coding::Gzip, patched(1, 0x8c), "Invalid gzip header"});
    v.push_back({"bad method", Coding::Gzip, patched(2, 0x07), "Invalid gzip header"});
    // 0x20 is the lowest of the three reserved flag bits.
    v.push_back({"reserved flag", Coding::Gzip, patched(3, 0x20), "Invalid gzip header"});
    v.push_back({"plain text", Coding::Gzip, "[\"a\"]", "Invalid gzip header"});
    // Even one byte is compared with the magic, so a wrong start is a bad header and not a
    // truncation. The next case has six correct bytes and is therefore reported as cut short.
    v.push_back({"wrong first byte of a short body", Coding::Gzip, "x", "Invalid gzip header"});
    v.push_back({"header cut short", Coding::Gzip, gz.substr(0, 6), "Attempt to shutdown before finishing input"});
    v.push_back({"header only", Coding::Gzip, hdr, "Attempt to shutdown before finishing input"});
    // Flag 0x08 announces a name, but the three letters have no closing zero. The explicit length
    // 13 keeps the embedded zeros, and the literal is split because "\xffabc" would be read as one
    // long hex escape.
    v.push_back({"name never ends", Coding::Gzip, std::string("\x1f\x8b\x08\x08\0\0\0\0\0\xff" "abc", 13),
                 "Attempt to shutdown before finishing input"});
    // Flag 0x04 announces an extra field whose length bytes 10 00 mean 16, yet only two bytes
    // follow: 10 + 2 + 2 = 14.
    v.push_back({"extra field cut", Coding::Gzip, std::string("\x1f\x8b\x08\x04\0\0\0\0\0\xff\x10\x00" "ab", 14),
                 "Attempt to shutdown before finishing input"});
    // The CRC starts 8 bytes before the end. XOR with 1 changes the byte whatever its value, which
    // a fixed replacement could not promise.
    v.push_back({"crc flipped", Coding::Gzip, patched(gz.size() - 8, static_cast<unsigned char>(gz[gz.size() - 8]) ^ 1),
                 "CRC computed does not match"});
    // Damages the first length byte and leaves the CRC intact, so only the length check can reject
    // this input.
    v.push_back({"length flipped", Coding::Gzip,
                 patched(gz.size() - 4, static_cast<unsigned char>(gz[gz.size() - 4]) ^ 1),
                 "amount of bytes read does not match"});
    v.push_back({"footer cut to 5 bytes", Coding::Gzip, gz.substr(0, gz.size() - 3), "Invalid gzip footer length"});
    // The compressed data is complete here, so a trailer with no bytes at all counts as a short
    // footer and not as a truncated stream.
    v.push_back({"footer missing", Coding::Gzip, gz.substr(0, gz.size() - 8), "Invalid gzip footer length"});
    // 0x07 is binary 111: the lowest bit marks the final block and the next two give block type 3,
    // which DEFLATE reserves.
    v.push_back({"invalid block type", Coding::Gzip, hdr + "\x07", "invalid block type"});
    v.push_back({"invalid block type", Coding::Deflate, "\x07", "invalid block type"});
    {
        // A zlib-wrapped stream (RFC 1950) is not raw DEFLATE: its two header
        // bytes 78 9C read as a stored block whose lengths do not match.
        uLongf n = compressBound(static_cast<uLong>(data.size()));
        std::string z(n, '\0');
        compress2(reinterpret_cast<Bytef*>(z.data()), &n, reinterpret_cast<const Bytef*>(data.data()),
                  static_cast<uLong>(data.size()), 6);
        // compress2() has replaced the bound in n with the real length; without the resize, the
        // unused tail would follow the stream.
        z.resize(n);
        v.push_back({"zlib wrapper", Coding::Deflate, z, "invalid stored block lengths"});
    }
    // 0x01 opens a final stored block. Its length is 5, so the complement field should be 0xFFFA,
    // but it holds 0.
    v.push_back({"stored block lengths", Coding::Deflate, std::string("\x01\x05\x00\x00\x00", 5),
                 "invalid stored block lengths"});
    v.push_back({"garbage", Coding::Br, std::string(64, '\xff'), "brotli error"});
    v.push_back({"not a frame", Coding::Lz4, "[\"a\",\"b\"]", "ERROR_frameType_unknown"});
    std::string lz = compress(Coding::Lz4, data).value();
    // Index 4 is the first byte after the four magic bytes, the frame flags, which change from
    // 0x40 to 0x41.
    lz[4] = static_cast<char>(lz[4] ^ 0x01);  // the header checksum no longer matches
    v.push_back({"damaged header", Coding::Lz4, lz, "ERROR_headerChecksum_invalid"});
    return v;
}

TEST(Decompress, FailureTexts) {
    for (const auto& fc : failure_cases()) {
        auto r = decompress(fc.coding, fc.input, kBig);
        ASSERT_FALSE(r.ok()) << name(fc.coding) << ": " << fc.what;
        EXPECT_EQ(r.error().kind, ErrorKind::Invalid) << name(fc.coding) << ": " << fc.what;
        EXPECT_EQ(r.error().message, fc.text) << name(fc.coding) << ": " << fc.what;
    }
}

TEST(Decompress, GzipOptionalHeaderFieldsAreSkipped) {
    std::string data = "[\"hello\",\"world\"]";
    std::string gz = compress(Coding::Gzip, data).value();
    // FHCRC | FEXTRA | FNAME | FCOMMENT, with an mtime and OS byte of their own.
    std::string header("\x1f\x8b\x08\x1e\x01\x02\x03\x04\x02\x03", 10);
    // The length is little-endian, 03 00, and does not count its own two bytes. The optional
    // fields must follow in this order: extra, name, comment, header CRC.
    header += std::string("\x03\x00xyz", 5);  // extra field of 3 bytes
    // The length 10 takes in the closing zero after nine characters; without it the name would run
    // on into the comment.
    header += std::string("name.json\0", 10);
    header += std::string("a comment\0", 10);
    header += std::string("\xab\xcd", 2);  // header CRC, not checked
    // Dropping the original 10-byte header keeps the DEFLATE data and the trailer. The trailer
    // still matches because it covers only the uncompressed bytes.
    auto r = decompress(Coding::Gzip, header + gz.substr(10), kBig);
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(r.value(), data);
}

TEST(Decompress, StopsAtTheLimit) {
    const std::string zeros(1 << 20, '\0');  // a small input that expands a lot
    for (Coding c : kAll) {
        std::string packed = compress(c, zeros).value();
        // The limit is inclusive: output of exactly max_output bytes succeeds, and the check below
        // with one byte less fails. The message there names the limit, 1048576 - 1 = 1048575.
        auto exact = decompress(c, packed, zeros.size());
        ASSERT_TRUE(exact.ok()) << name(c) << ": " << exact.error().message;
        EXPECT_EQ(exact.value().size(), zeros.size());

        auto over = decompress(c, packed, zeros.size() - 1);
        ASSERT_FALSE(over.ok()) << name(c);
        EXPECT_EQ(over.error().kind, ErrorKind::TooLarge) << name(c);
        EXPECT_EQ(over.error().message, "decompressed body is larger than 1048575 bytes");

        auto tiny = decompress(c, packed, 1000);
        ASSERT_FALSE(tiny.ok()) << name(c);
        EXPECT_EQ(tiny.error().kind, ErrorKind::TooLarge) << name(c);

        // A limit of 0 still admits a stream that decompresses to nothing.
        auto none = decompress(c, compress(c, "").value(), 0);
        ASSERT_TRUE(none.ok()) << name(c);
        EXPECT_EQ(none.value(), "");
    }
}

// ----- interoperability with the command-line tools --------------------------

class Tools : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test name keep test processes running at the same time out of
        // each other's files.
        dir_ = std::filesystem::temp_directory_path() /
               ("qvn-compress-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
    }
    // GoogleTest also calls this after a failed ASSERT or a skip, so the directory goes away in
    // those cases too.
    void TearDown() override { std::filesystem::remove_all(dir_); }

    static bool have(const char* tool) {
        return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
    }
    // Runs `cmd` with `input` on standard input; returns standard output.
    std::string run(const std::string& cmd, std::string_view input) {
        auto in = dir_ / "in", out = dir_ / "out";
        {
            // The inner scope closes the file, and so flushes it, before the shell opens it as
            // standard input.
            std::ofstream f(in, std::ios::binary);
            f.write(input.data(), static_cast<std::streamsize>(input.size()));
        }
        // The redirections are appended to the command and the paths are quoted, so a temporary
        // directory with spaces in its name works.
        std::string line = cmd + " <'" + in.string() + "' >'" + out.string() + "'";
        int rc = std::system(line.c_str());
        EXPECT_EQ(rc, 0) << line;
        std::ifstream f(out, std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }

    std::filesystem::path dir_;
};

struct ToolCase {
    Coding coding;
    // The program that have() looks up; for raw DEFLATE it is the interpreter that runs both
    // commands.
    std::string tool;
    std::string pack;    // their compressor
    std::string unpack;  // their decompressor
};

// Raw DEFLATE has no command-line tool of its own: Python's zlib module with
// a negative window size writes and reads the bare stream. Its reader must
// reach the end of our stream with no byte left over.
std::string py_deflate(int level) {
    return "python3 -c \"import sys,zlib; c=zlib.compressobj(" + std::to_string(level) +
           ",zlib.DEFLATED,-15); sys.stdout.buffer.write(c.compress(sys.stdin.buffer.read())+c.flush())\"";
}
// A failed assert makes Python exit with a nonzero status, which run() records. This string must
// be defined before kToolCases, which copies it during initialization in the order of definition.
const std::string kPyInflate =
    "python3 -c \"import sys,zlib; d=zlib.decompressobj(-15); o=d.decompress(sys.stdin.buffer.read())+d.flush(); "
    "assert d.eof and not d.unused_data; sys.stdout.buffer.write(o)\"";

// The settings differ from those compress() uses, so decompress() also meets other windows, levels
// and LZ4 frame options, such as block checksums and a recorded content size.
const std::vector<ToolCase> kToolCases = {
    {Coding::Gzip, "gzip", "gzip -c -9", "gzip -dc"},
    {Coding::Gzip, "gzip", "gzip -c -1", "gzip -dc"},
    {Coding::Br, "brotli", "brotli -c -q 5", "brotli -dc"},
    {Coding::Br, "brotli", "brotli -c -q 11 -w 24", "brotli -dc"},
    {Coding::Br, "brotli", "brotli -c -q 0 -w 10", "brotli -dc"},
    {Coding::Lz4, "lz4", "lz4 -c -q", "lz4 -dc -q"},
    {Coding::Lz4, "lz4", "lz4 -c -q --no-frame-crc -BD -9", "lz4 -dc -q"},
    {Coding::Lz4, "lz4", "lz4 -c -q -BX --content-size -B4", "lz4 -dc -q"},
    {Coding::Deflate, "python3", py_deflate(6), kPyInflate},
    {Coding::Deflate, "python3", py_deflate(0), kPyInflate},
    {Coding::Deflate, "python3", py_deflate(9), kPyInflate},
};

TEST_F(Tools, OurOutputDecodesWithTheirToolsAndTheirsWithOurs) {
    std::string in = sample(400000, 3);
    std::map<Coding, std::string> ours;
    for (const auto& tc : kToolCases) {
        if (!have(tc.tool.c_str())) GTEST_SKIP() << tc.tool << " is not installed";
        // Our output is the same for every row of a coding, so it is compressed once and kept;
        // brotli at quality 11 is slow.
        if (!ours.count(tc.coding)) ours[tc.coding] = must_compress(tc.coding, in);
        EXPECT_EQ(run(tc.unpack, ours[tc.coding]), in) << tc.unpack;
        auto back = decompress(tc.coding, run(tc.pack, in), kBig);
        ASSERT_TRUE(back.ok()) << tc.pack << ": " << back.error().message;
        EXPECT_EQ(back.value(), in) << tc.pack;
    }
}

TEST_F(Tools, RawDeflateMatchesTheStreamInsideGzip) {
    if (!have("gzip")) GTEST_SKIP() << "gzip is not installed";
    std::string in = sample(150000, 5);
    // Theirs: gzip's member without its 10-byte header (no name with -n) and 8-byte trailer.
    std::string gz = run("gzip -c -n -6", in);
    auto back = decompress(Coding::Deflate, std::string_view(gz).substr(10, gz.size() - 18), kBig);
    ASSERT_TRUE(back.ok()) << back.error().message;
    EXPECT_EQ(back.value(), in);
    // Ours: our raw stream wrapped in our header and trailer is read by gzip.
    EXPECT_EQ(run("gzip -dc", must_compress(Coding::Gzip, in)), in);
    std::string ours = must_compress(Coding::Deflate, in);
    std::string wrapped = must_compress(Coding::Gzip, in);
    EXPECT_EQ(wrapped.substr(10, wrapped.size() - 18), ours);
}

TEST_F(Tools, GzipWithAStoredNameDecodes) {
    if (!have("gzip")) GTEST_SKIP() << "gzip is not installed";
    auto file = dir_ / "named.json";
    std::string in = sample(3000, 9);
    {
        std::ofstream f(file, std::ios::binary);
        f << in;
    }
    // gzip stores the file name (FNAME) when compressing a named file.
    std::string gz = run("gzip -c -N '" + file.string() + "'", "");
    // Makes sure that the name flag is really set; otherwise the test could pass without a stored
    // name to skip.
    ASSERT_TRUE(static_cast<unsigned char>(gz[3]) & 0x08);
    auto back = decompress(Coding::Gzip, gz, kBig);
    ASSERT_TRUE(back.ok()) << back.error().message;
    EXPECT_EQ(back.value(), in);
}

}  // namespace
