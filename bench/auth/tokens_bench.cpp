// Bearer tokens on one thread: claims::from_headers on a valid token (the
// check every authenticated request makes), issue_token, hash_password and
// the sign-in handler's work around its statement (bench/auth/run.sh measures
// the whole sign-in through the binary),
// beside OpenSSL's one-shot HMAC() over the same signed bytes (what the
// signature check alone would cost without precomputed key states).
//
// Every operator new of the process is counted: the run prints the heap
// allocations of one from_headers call beside those the claims it returns own
// (a copy of them), and the bound: under 2 us per call, no allocation beyond
// the claims.
//
//   build/RelWithDebInfo/bench/auth/bench_auth_tokens --benchmark_min_time=0.5 --benchmark_repetitions=3
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdio>
#include <map>
#include <string>

#include "lib/jwt/jws.hpp"
#include "src/config/env.hpp"
#include "src/db/doc.hpp"
#include "src/http/auth.hpp"
#include "src/http/auth/claims.hpp"
#include "src/http/auth/user.hpp"
#include "src/http/from_request.hpp"
#include "src/http/to_response.hpp"
#include "tests/support/alloc_count/alloc_count.hpp"

namespace {

namespace auth = quelvaron::http::auth;
namespace claims = quelvaron::http::auth::claims;

const std::string kSecret = "a-deployment-secret-of-some-length";

claims::Claims sample(std::vector<std::string> per) {
    return {"admin", static_cast<std::uint64_t>(quelvaron::db::doc::now_millis()) + 3'600'000, 1'700'000'000'000,
            std::move(per)};
}

lib::http::Headers headers_for(const claims::Claims& c) {
    lib::http::Headers h;
    h.add("host", "127.0.0.1:7220");
    h.add("accept", "application/json");
    h.add("authorization", "Bearer " + claims::issue_token(c).value());
    return h;
}

std::map<std::string, double> g_allocs_per_call;

void from_headers(benchmark::State& state, std::string name, std::vector<std::string> per) {
    const lib::http::Headers h = headers_for(sample(std::move(per)));
    if (!claims::from_headers(h)) state.SkipWithError("token refused");
    const long before = qvn_test::allocations();
    for (auto _ : state) {
        auto c = claims::from_headers(h);
        benchmark::DoNotOptimize(c);
    }
    const double per_call = double(qvn_test::allocations() - before) / double(state.iterations());
    state.counters["allocs/call"] = per_call;
    g_allocs_per_call[name] = per_call;
}

void hmac_one_shot(benchmark::State& state) {
    const lib::http::Headers h = headers_for(sample({"root"}));
    const std::string token(h.get("authorization")->substr(7));
    const auto parts = lib::jwt::split(token).value();
    for (auto _ : state) {
        unsigned char mac[32];
        unsigned int len = 0;
        HMAC(EVP_sha256(), kSecret.data(), static_cast<int>(kSecret.size()),
             reinterpret_cast<const unsigned char*>(parts.signing_input.data()), parts.signing_input.size(), mac, &len);
        benchmark::DoNotOptimize(mac);
    }
}

void our_hmac(benchmark::State& state) {
    const lib::http::Headers h = headers_for(sample({"root"}));
    const std::string token(h.get("authorization")->substr(7));
    const auto parts = lib::jwt::split(token).value();
    const auto& key = auth::KEYS.get()->decoding;
    for (auto _ : state) {
        auto mac = key.mac(parts.signing_input);
        benchmark::DoNotOptimize(mac);
    }
}

void issue(benchmark::State& state) {
    const claims::Claims c = sample({"root"});
    for (auto _ : state) {
        auto t = claims::issue_token(c);
        benchmark::DoNotOptimize(t);
    }
}

// The sign-in handler's own work around its one statement: the body decoded,
// the account data read as a User, the password checked, the token signed
// and the answer encoded (what POST /auth adds to the HTTP path and db::get).
void sign_in_work(benchmark::State& state) {
    lib::http::Headers h;
    h.add("content-type", "application/json");
    const std::string body = R"({"username":"4711","password":"password-4711"})";
    const lib::json::Value stored = lib::json::Object{
        {"nickname", "user 4711"},
        {"password", auth::hash_password("password-4711")},
        {"permissions", lib::json::Array{"staff"}}};
    for (auto _ : state) {
        auto payload = quelvaron::http::from_request::from_request<auth::AuthPayload>(h, body);
        auto user = quelvaron::http::auth::user::user_from_value(stored);
        if (!payload || !user || !auth::password_matches(payload->password, user->password)) {
            state.SkipWithError("sign-in failed");
            break;
        }
        claims::Claims c{payload->username, 1, 2, std::move(user->permissions)};
        auto answer = quelvaron::http::to_response::to_response(
            h, claims::TokenResponse{claims::issue_token(c).value()});
        benchmark::DoNotOptimize(answer);
    }
}

void hash(benchmark::State& state) {
    for (auto _ : state) {
        auto h = auth::hash_password("correct horse battery staple");
        benchmark::DoNotOptimize(h);
    }
}

class Collect : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> ns;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs) {
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median") continue;
            ns[r.run_name.function_name] = r.GetAdjustedCPUTime();  // ns of CPU time (steadier on a busy machine)
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char** argv) {
    quelvaron::config::Env env;
    env.auth_secret = kSecret;
    env.auth_default_password = "unused";
    (void)quelvaron::config::ENV.set(env);
    auth::init_keys();

    const std::vector<std::string> one{"root"};
    const std::vector<std::string> five{"root", "files", "write_users", "editors", "a-longer-permission"};
    benchmark::RegisterBenchmark("from_headers/per=1", from_headers, "from_headers/per=1", one);
    benchmark::RegisterBenchmark("from_headers/per=5", from_headers, "from_headers/per=5", five);
    benchmark::RegisterBenchmark("signature/ours", our_hmac);
    benchmark::RegisterBenchmark("signature/openssl_HMAC_one_shot", hmac_one_shot);
    benchmark::RegisterBenchmark("issue_token", issue);
    benchmark::RegisterBenchmark("hash_password", hash);
    benchmark::RegisterBenchmark("sign_in_work_without_io", sign_in_work);
    benchmark::Initialize(&argc, argv);
    Collect reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    // The claims' own heap blocks: a copy of what from_headers returned.
    for (const auto& [name, per] : std::map<std::string, std::vector<std::string>>{{"from_headers/per=1", one},
                                                                                   {"from_headers/per=5", five}}) {
        auto c = claims::from_headers(headers_for(sample(per)));
        const long before = qvn_test::allocations();
        claims::Claims copy = *c;
        benchmark::DoNotOptimize(copy);
        const long own = qvn_test::allocations() - before;
        const double ns = reporter.ns[name];
        std::printf("%s: %.0f ns per call (bound 2000 ns: %s), %.2f allocations per call, the claims own %ld\n",
                    name.c_str(), ns, ns < 2000 ? "met" : "MISSED", g_allocs_per_call[name], own);
    }
    const double ours = reporter.ns["signature/ours"], openssl = reporter.ns["signature/openssl_HMAC_one_shot"];
    if (ours > 0) std::printf("signature check: ours %.0f ns, OpenSSL HMAC() one-shot %.0f ns (ratio %.2f)\n", ours, openssl, openssl / ours);
    benchmark::Shutdown();
    return 0;
}
