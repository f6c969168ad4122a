// JSON and MessagePack codec throughput on realistic nested documents (about
// 1 KiB and 64 KiB of JSON), beside Boost.JSON's parse and serialize. At the
// end it prints the ratios of one run (higher is better for us):
//
//   json parse    ours/boost.json  (target >= 0.7)
//   json write    ours/boost.json  (target >= 1.0)
//   msgpack read  msgpack/our json (target >= 1.0)
//   msgpack write msgpack/our json (target >= 1.0)
//
//   build/RelWithDebInfo/bench/codecs/bench_codecs --benchmark_min_time=0.2 --benchmark_repetitions=5
//       --benchmark_enable_random_interleaving=true
//
// (with repetitions the ratios use the medians).
#include <benchmark/benchmark.h>

#include <boost/json/src.hpp>

#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <string>

#include "lib/json/read.hpp"
#include "lib/json/write.hpp"
#include "lib/msgpack/msgpack.hpp"

namespace {

// Documents as a document store holds them: ids, names with some non-ASCII
// and escapes, integers, floats, booleans, nulls, nested objects and lists.
std::string make_doc(std::mt19937& rng, int items) {
    // Draws 24 values from the generator it captures by reference, so each id moves on the same
    // sequence that the numbers below are drawn from.
    auto hexid = [&] {
        std::string s;
        for (int i = 0; i < 24; ++i) s.push_back("0123456789abcdef"[rng() % 16]);
        return s;
    };
    std::string out = "[";
    for (int i = 0; i < items; ++i) {
        if (i) out += ',';
        out += R"({"_id":")" + hexid() + R"(","name":"Article )" + std::to_string(rng() % 100000) +
               R"( \u00e9t\u00e9 \"quoted\"","price":)" + std::to_string(rng() % 100000) + "." +
               std::to_string(rng() % 100) + R"(,"stock":)" + std::to_string(rng() % 1000) +
               R"(,"active":)" + (rng() % 2 ? "true" : "false") + R"(,"discount":null,"ratio":)" +
               std::to_string(static_cast<double>(rng() % 1000000) / 997.0) +
               R"(,"tags":["sale","new","größe"],"dimensions":{"w":)" + std::to_string(rng() % 500) +
               R"(,"h":)" + std::to_string(rng() % 500) + R"(,"unit":"mm"},"history":[{"at":)" +
               std::to_string(1700000000000ull + rng() % 100000000) + R"(,"by":"user)" + std::to_string(rng() % 50) +
               R"(","note":"restocked\nfrom warehouse B"},{"at":)" +
               std::to_string(1700000000000ull + rng() % 100000000) +
               R"(,"by":"admin","note":""}],"_created_at":)" + std::to_string(1700000000000ull + rng() % 1000000) +
               R"(,"_updated_at":)" + std::to_string(1700000000000ull + rng() % 1000000) +
               R"(,"_read_permission":"public","_write_permission":"editors"})";
    }
    out += "]";
    return out;
}

const std::string& doc(int which) {
    // Both texts are built on the first call, whichever is asked for, and live until the process
    // ends. The benchmarks call doc() before their timed loop, so building is not measured, and
    // the fixed seeds keep the input the same for each of them.
    static const std::string small = [] {
        std::mt19937 rng(7);
        return make_doc(rng, 2);
    }();
    static const std::string large = [] {
        std::mt19937 rng(8);
        return make_doc(rng, 128);
    }();
    return which == 0 ? small : large;
}

void ours_parse(benchmark::State& st, int which) {
    const auto& in = doc(which);
    for (auto _ : st) {
        // The value is destroyed at the end of each pass, so the time covers freeing the tree as
        // well as building it; boost_parse pays for the same.
        auto v = lib::json::parse(in);
        benchmark::DoNotOptimize(v);
    }
    // This call makes the library report the bytes_per_second counter that RatioReporter looks up.
    // Without it the benchmark would have no entry in rates and its ratio would print as -1.
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * in.size()));
}

void boost_parse(benchmark::State& st, int which) {
    const auto& in = doc(which);
    for (auto _ : st) {
        auto v = boost::json::parse(in);
        benchmark::DoNotOptimize(v);
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * in.size()));
}

void ours_write(benchmark::State& st, int which) {
    const auto& in = doc(which);
    // Parsed once outside the loop, so that only serializing is timed.
    auto v = lib::json::parse(in).value();
    for (auto _ : st) {
        auto s = lib::json::to_string(v);
        benchmark::DoNotOptimize(s);
    }
    // Counts the input text, not the length of s. Both writers are credited with the same bytes
    // even if they spell the output differently, which leaves their ratio a pure comparison of
    // time.
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * in.size()));
}

void boost_write(benchmark::State& st, int which) {
    const auto& in = doc(which);
    auto v = boost::json::parse(in);
    for (auto _ : st) {
        auto s = boost::json::serialize(v);
        benchmark::DoNotOptimize(s);
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * in.size()));
}

void msgpack_read(benchmark::State& st, int which) {
    const auto& in = doc(which);
    // The MessagePack input comes from the same document as the JSON benchmarks, converted before
    // timing starts.
    auto bytes = lib::msgpack::to_bytes(lib::json::parse(in).value()).value();
    for (auto _ : st) {
        auto v = lib::msgpack::parse(bytes);
        benchmark::DoNotOptimize(v);
    }
    // Counted in JSON bytes so the rates compare with the JSON reader's.
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * in.size()));
}

void msgpack_write(benchmark::State& st, int which) {
    const auto& in = doc(which);
    // Starts from the same lib::json value as ours_write, so the two differ only in the format
    // they encode to.
    auto v = lib::json::parse(in).value();
    for (auto _ : st) {
        auto s = lib::msgpack::to_bytes(v);
        benchmark::DoNotOptimize(s);
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * in.size()));
}

// Collects bytes per second by benchmark name to print ratios at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Prints through the base class first, then records one rate per name. With repetitions of
    // 100, 120 and 110 the entry ends as the median, 110, whether that aggregate arrives before or
    // after the single runs; without repetitions the plain run stands.
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        // With --benchmark_repetitions the medians are used.
        for (const auto& r : runs) {
            auto it = r.counters.find("bytes_per_second");
            if (it == r.counters.end()) continue;
            // The function name carries no aggregate suffix such as _median, so the keys equal the
            // names registered in main, which ratio() asks for.
            std::string name = r.run_name.function_name;
            if (r.run_type == Run::RT_Aggregate) {
                if (r.aggregate_name == "median") {
                    rates[name] = it->second.value;
                    medians.insert(name);
                }
            } else if (!medians.count(name)) {
                rates[name] = it->second.value;
            }
        }
    }
    std::map<std::string, double> rates;
    std::set<std::string> medians;
};

}  // namespace

int main(int argc, char** argv) {
    const char* sizes[] = {"1KiB", "64KiB"};
    // The index picks both the label and the document: 0 is "1KiB" and the small text, 1 is
    // "64KiB" and the large one. The names built here must match those put together for ratio()
    // below.
    for (int w = 0; w < 2; ++w) {
        std::string s = sizes[w];
        benchmark::RegisterBenchmark(("json_parse/ours/" + s).c_str(), ours_parse, w);
        benchmark::RegisterBenchmark(("json_parse/boost/" + s).c_str(), boost_parse, w);
        benchmark::RegisterBenchmark(("json_write/ours/" + s).c_str(), ours_write, w);
        benchmark::RegisterBenchmark(("json_write/boost/" + s).c_str(), boost_write, w);
        benchmark::RegisterBenchmark(("msgpack_read/" + s).c_str(), msgpack_read, w);
        benchmark::RegisterBenchmark(("msgpack_write/" + s).c_str(), msgpack_write, w);
    }
    // Has to run before the benchmarks do, since it reads the flags for filter, repetitions and
    // minimum time.
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\nsizes: %zu and %zu bytes of JSON\n", doc(0).size(), doc(1).size());
    // Gives -1 when either rate is missing, for example because a filter left that benchmark out,
    // or when the divisor is zero. Rates of 300 and 400 MB/s give 0.75.
    auto ratio = [&](const std::string& a, const std::string& b) {
        auto x = reporter.rates.find(a), y = reporter.rates.find(b);
        if (x == reporter.rates.end() || y == reporter.rates.end() || y->second == 0) return -1.0;
        return x->second / y->second;
    };
    for (const char* s : sizes) {
        std::string z = s;
        std::printf("%-6s json parse    ours/boost.json  %.2fx (target >= 0.7)\n", s,
                    ratio("json_parse/ours/" + z, "json_parse/boost/" + z));
        std::printf("%-6s json write    ours/boost.json  %.2fx (target >= 1.0)\n", s,
                    ratio("json_write/ours/" + z, "json_write/boost/" + z));
        // The divisor here is our own JSON reader, not Boost.JSON, so a faster JSON parser lowers
        // this figure though MessagePack has not changed.
        std::printf("%-6s msgpack read  msgpack/our json %.2fx (target >= 1.0)\n", s,
                    ratio("msgpack_read/" + z, "json_parse/ours/" + z));
        std::printf("%-6s msgpack write msgpack/our json %.2fx (target >= 1.0)\n", s,
                    ratio("msgpack_write/" + z, "json_write/ours/" + z));
    }
    benchmark::Shutdown();
    return 0;
}
