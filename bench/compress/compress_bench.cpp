// Compression and decompression throughput of lib::compress at the settings
// used for answers, beside a peer: the same library's one-shot call at the
// same settings (zlib's gzip wrapper, BrotliEncoderCompress, LZ4F_compressFrame).
// The ratio of the two shows what our framing and buffer handling cost.
//
//   build/RelWithDebInfo/bench/compress/bench_compress --benchmark_min_time=0.5
#include "lib/compress/compress.hpp"

#include <benchmark/benchmark.h>
#include <brotli/encode.h>
#include <lz4frame.h>
#include <zlib.h>

#include <random>
#include <string>

namespace {

using lib::compress::Coding;

// A JSON list of documents, the typical answer.
const std::string& sample() {
    static const std::string s = [] {
        std::mt19937 rng(1);
        std::string out = "[";
        // Stops at the first length of at least 262,144 bytes, so the sample overshoots 256 KiB by
        // less than one document.
        while (out.size() < (256u << 10)) {
            out += R"({"_id":")";
            for (int i = 0; i < 24; ++i) out.push_back("0123456789abcdef"[rng() % 16]);
            out += R"(","name":"item )" + std::to_string(rng() % 10000) + R"(","price":)" +
                   std::to_string(rng() % 100000) + R"(,"tags":["a","b"],"_created_at":)" +
                   std::to_string(1700000000000ull + rng() % 1000000) +
                   R"(,"_read_permission":"public","_write_permission":"public"},)";
        }
        // Each document is appended with a trailing comma; overwriting the last one with the
        // bracket closes the list and keeps it valid JSON.
        out.back() = ']';
        return out;
    }();
    return s;
}

void ours(benchmark::State& st, Coding c) {
    const auto& in = sample();
    std::size_t size = 0;
    for (auto _ : st) {
        auto r = lib::compress::compress(c, in);
        // Kept outside the loop for the ratio counter, which is input over output: 262,144 bytes
        // packed into 32,768 would show as 8.
        size = r->size();
        benchmark::DoNotOptimize(r);
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * in.size()));
    st.counters["ratio"] = static_cast<double>(in.size()) / static_cast<double>(size);
}

void unpack(benchmark::State& st, Coding c) {
    const auto& in = sample();
    std::string packed = lib::compress::compress(c, in).value();
    for (auto _ : st) {
        auto r = lib::compress::decompress(c, packed, 64u << 20);
        benchmark::DoNotOptimize(r);
    }
    // Counts unpacked bytes, not packed ones, so codings that pack the sample to different sizes
    // can still be compared by rate.
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * in.size()));
}

void peer_gzip(benchmark::State& st) {
    const auto& in = sample();
    for (auto _ : st) {
        // The stream is set up and torn down in each pass, so its allocations are part of the
        // measured one-shot cost.
        z_stream s{};
        // Window bits of 31 mean 15 + 16: a 32 KiB window, with a gzip header and trailer instead
        // of zlib's own.
        deflateInit2(&s, 6, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
        // Asked for after deflateInit2 because the bound depends on the stream's settings. A
        // buffer this large lets the single Z_FINISH call below complete the output. Filling it
        // with zeros is timed too.
        std::string out(deflateBound(&s, in.size()), '\0');
        // The cast only satisfies zlib's non-const pointer type; deflate does not write to its
        // input.
        s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
        s.avail_in = static_cast<uInt>(in.size());
        s.next_out = reinterpret_cast<Bytef*>(out.data());
        s.avail_out = static_cast<uInt>(out.size());
        deflate(&s, Z_FINISH);
        out.resize(s.total_out);
        deflateEnd(&s);
        benchmark::DoNotOptimize(out);
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * in.size()));
}

void peer_brotli(benchmark::State& st) {
    const auto& in = sample();
    for (auto _ : st) {
        std::string out(BrotliEncoderMaxCompressedSize(in.size()), '\0');
        // Goes in as the capacity of the buffer and comes back as the number of bytes written,
        // which the resize then uses.
        std::size_t n = out.size();
        // Quality 11 is Brotli's highest and slowest, and a window of 22 bits, about 4 MiB, covers
        // the whole sample.
        BrotliEncoderCompress(11, 22, BROTLI_MODE_GENERIC, in.size(), reinterpret_cast<const uint8_t*>(in.data()),
                              &n, reinterpret_cast<uint8_t*>(out.data()));
        out.resize(n);
        benchmark::DoNotOptimize(out);
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * in.size()));
}

void peer_lz4(benchmark::State& st) {
    const auto& in = sample();
    // All zeros select the LZ4 frame defaults. The bound and the compression must get the same
    // preferences, since the bound is worked out from them.
    LZ4F_preferences_t prefs{};
    for (auto _ : st) {
        std::string out(LZ4F_compressFrameBound(in.size(), &prefs), '\0');
        out.resize(LZ4F_compressFrame(out.data(), out.size(), in.data(), in.size(), &prefs));
        benchmark::DoNotOptimize(out);
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * in.size()));
}

// Each peer is registered right after our run of the same coding, so the two appear next to each
// other in the output. Deflate and the unpack runs have no peer. The unit changes only how times
// are printed.
BENCHMARK_CAPTURE(ours, br, Coding::Br)->Unit(benchmark::kMillisecond);
BENCHMARK(peer_brotli)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ours, gzip, Coding::Gzip)->Unit(benchmark::kMillisecond);
BENCHMARK(peer_gzip)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ours, deflate, Coding::Deflate)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ours, lz4, Coding::Lz4)->Unit(benchmark::kMillisecond);
BENCHMARK(peer_lz4)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(unpack, br, Coding::Br)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(unpack, gzip, Coding::Gzip)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(unpack, deflate, Coding::Deflate)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(unpack, lz4, Coding::Lz4)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
