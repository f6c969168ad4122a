/*
 * Gives tests a PostgreSQL and an S3 server and small clients to drive them. pg() and s3() settle
 * on a server at first use: the one in the state file that QVN_TEST_SERVERS names, otherwise one
 * started through Spawner and stopped at exit by Owned. Later calls return the same object.
 * fresh_database and unique_bucket build names from a cleaned prefix and a suffix that differs
 * between processes, which lets tests share a server without clashing. pg_query opens a connection
 * per call, and S3Server::request a curl handle per call.
 */
#include "tests/support/servers.hpp"

#include "tests/support/accounts.hpp"
#include "tests/support/servers_control.hpp"

#include <curl/curl.h>
#include <libpq-fe.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace qvn_test {

namespace {

std::string random_hex(std::size_t bytes) {
    std::ifstream in("/dev/urandom", std::ios::binary);
    std::string raw(bytes, '\0');
    in.read(raw.data(), static_cast<std::streamsize>(bytes));
    return hex_lower(raw);
}

// Servers started by this process are forked from one thread that lives as
// long as the process: the servers get a parent-death signal, which the kernel
// ties to the forking thread, so they go away even when the test crashes.
class Spawner {
public:
    static Spawner& get() {
        static Spawner* s = new Spawner;  // never destroyed: its thread runs until exit
        return *s;
    }

    // Blocks until the spawner thread has run f, and passes on f's result or its exception through
    // the future. Calling it from inside a job would wait forever, as the one thread is busy.
    template <class F>
    auto run(F f) -> decltype(f()) {
        std::packaged_task<decltype(f())()> task(std::move(f));
        auto result = task.get_future();
        {
            std::lock_guard lock(m_);
            // packaged_task cannot be copied and std::function demands that, so the job holds a
            // reference; task stays alive because get() below waits for the result.
            jobs_.emplace_back([&task] { task(); });
        }
        cv_.notify_one();
        return result.get();
    }

private:
    Spawner() {
        std::thread([this] {
            for (;;) {
                std::function<void()> job;
                {
                    std::unique_lock lock(m_);
                    cv_.wait(lock, [this] { return !jobs_.empty(); });
                    job = std::move(jobs_.front());
                    jobs_.pop_front();
                }
                job();
            }
        }).detach();
    }

    std::mutex m_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;
};

// Stops a server this process started, when the process exits normally.
template <class Running>
struct Owned {
    Running running;
    pid_t owner = ::getpid();
    ~Owned() {
        if (::getpid() == owner) control::stop(running);  // not in a forked child
    }
};

// Read once, so both servers come from the same state. An unset or empty variable gives nullopt;
// if read_state throws, the static stays uninitialised and the next call tries again.
const std::optional<control::State>& shared_state() {
    static const std::optional<control::State> state = []() -> std::optional<control::State> {
        const char* path = std::getenv("QVN_TEST_SERVERS");
        if (path == nullptr || *path == '\0') return std::nullopt;
        return control::read_state(path);
    }();
    return state;
}

// "My-App" becomes "my_app", or "my-app" with hyphen set; "9x" becomes "t9x" and an empty prefix
// becomes "t".
std::string sanitize(std::string_view prefix, std::size_t max, bool hyphen) {
    std::string out;
    for (char c : prefix) {
        auto u = static_cast<unsigned char>(c);
        if (std::isalnum(u))
            out += static_cast<char>(std::tolower(u));
        else
            out += hyphen ? '-' : '_';
        if (out.size() >= max) break;
    }
    if (out.empty() || !std::isalpha(static_cast<unsigned char>(out[0]))) out.insert(out.begin(), 't');
    return out.substr(0, max);
}

// Unique across the processes of a test run: pid, a per-process counter, random digits.
std::string unique_suffix(char sep) {
    static std::atomic<unsigned> counter{0};
    // The pid separates live processes, the counter separates calls within one, and the random
    // part covers a pid that is used again. With pid 4711 and '_', the first suffix starts
    // "4711_0_".
    return std::to_string(::getpid()) + sep + std::to_string(counter++) + sep + random_hex(3);
}

void curl_init_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

std::string PgServer::uri(std::string_view database) const {
    return "postgres://" + superuser + "@" + host + ":" + std::to_string(port) + "/" + std::string(database);
}

const PgServer& pg() {
    static const PgServer server = []() -> PgServer {
        if (const auto& st = shared_state(); st && st->pg) return st->pg->server;
        // owned is a static inside the initialiser, so it exists only when a server was started
        // here, and it lives until exit. The start goes through Spawner because the calling thread
        // may end long before the server is to stop.
        static Owned<control::RunningPg> owned{Spawner::get().run([] { return control::start_pg(true); })};
        return owned.running.server;
    }();
    return server;
}

std::string fresh_database(std::string_view prefix) {
    std::string name = sanitize(prefix, 30, false) + "_" + unique_suffix('_');
    // The name holds only letters, digits and '_', so the quotes need no escaping. FILE_COPY
    // copies the template's files instead of logging each block. The statement needs an existing
    // database to connect to, hence "postgres".
    pg_query(pg().uri("postgres"), "CREATE DATABASE \"" + name + "\" STRATEGY = FILE_COPY");
    return pg().uri(name);
}

PgRows pg_query(const std::string& uri, const std::string& sql) {
    std::unique_ptr<PGconn, decltype(&PQfinish)> conn(PQconnectdb(uri.c_str()), &PQfinish);
    if (PQstatus(conn.get()) != CONNECTION_OK)
        throw std::runtime_error("pg_query: cannot connect to " + uri + ": " + PQerrorMessage(conn.get()));
    std::unique_ptr<PGresult, decltype(&PQclear)> res(PQexec(conn.get(), sql.c_str()), &PQclear);
    // A null result counts as a fatal error here, so it ends in the throw below. For several
    // statements in sql, PQexec returns the last result alone.
    auto status = PQresultStatus(res.get());
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK)
        throw std::runtime_error("pg_query: " + sql + ": " + PQerrorMessage(conn.get()));
    PgRows rows;
    for (int r = 0; r < PQntuples(res.get()); ++r) {
        auto& row = rows.emplace_back();
        for (int c = 0; c < PQnfields(res.get()); ++c) {
            if (PQgetisnull(res.get(), r, c))
                row.emplace_back(std::nullopt);
            else
                row.emplace_back(std::string(PQgetvalue(res.get(), r, c),
                                             static_cast<std::size_t>(PQgetlength(res.get(), r, c))));
        }
    }
    return rows;
}

std::string S3Server::uri(std::string_view bucket) const {
    std::string u = "http://" + access_key + ":" + secret_key + "@" + host + ":" + std::to_string(port);
    if (!bucket.empty()) u += "/?bucket=" + std::string(bucket);
    return u;
}

std::string S3Server::unique_bucket(std::string_view prefix) const {
    return sanitize(prefix, 30, true) + "-" + unique_suffix('-');
}

S3Response S3Server::request(std::string_view method, std::string_view target, std::string_view body,
                             const std::vector<std::string>& headers) const {
    curl_init_once();
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
    if (!curl) throw std::runtime_error("S3 request: curl_easy_init failed");
    CURL* c = curl.get();
    S3Response out;
    std::string url = endpoint + std::string(target);
    std::string m(method);
    std::string sigv4 = "aws:amz:default:s3";
    // curl keeps a pointer to the post data, not a copy, so payload must live until
    // curl_easy_perform returns; the same holds for the header list.
    std::string payload(body);

    bool has_type = false;
    curl_slist* list = nullptr;
    for (const auto& h : headers) {
        std::string lower = h.substr(0, h.find(':'));
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char x) { return std::tolower(x); });
        if (lower == "content-type") has_type = true;
        list = curl_slist_append(list, h.c_str());
    }
    // Every header sent is signed, so headers are replaced rather than removed
    // (curl would sign a removed header too).
    list = curl_slist_append(list, "x-amz-content-sha256: UNSIGNED-PAYLOAD");
    if (!has_type) list = curl_slist_append(list, "Content-Type: application/octet-stream");
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> list_guard(list, &curl_slist_free_all);

    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 30L);
    curl_easy_setopt(c, CURLOPT_AWS_SIGV4, sigv4.c_str());
    curl_easy_setopt(c, CURLOPT_USERNAME, access_key.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, secret_key.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
    // NOBODY keeps curl from waiting for the body that a HEAD answer's Content-Length announces.
    if (m == "HEAD") {
        curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else if (m != "GET" || !payload.empty()) {
        // POSTFIELDS makes this a POST and CUSTOMREQUEST then changes the method word, so a PUT
        // with an empty body still sends a length of 0. A GET without a body skips all this.
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, payload.data());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, m.c_str());
    }
    using Sink = std::string;
    // The plus turns the lambda into a plain function pointer, which the variadic curl_easy_setopt
    // needs. Returning less than size * n would abort the transfer.
    auto write_body = +[](char* p, size_t size, size_t n, void* ud) -> size_t {
        static_cast<Sink*>(ud)->append(p, size * n);
        return size * n;
    };
    auto write_header = +[](char* p, size_t size, size_t n, void* ud) -> size_t {
        auto* h = static_cast<std::map<std::string, std::string>*>(ud);
        std::string line(p, size * n);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        if (line.rfind("HTTP/", 0) == 0) {
            h->clear();  // a new response (after an interim one)
        } else if (auto colon = line.find(':'); colon != std::string::npos) {
            std::string name = line.substr(0, colon);
            std::transform(name.begin(), name.end(), name.begin(), [](unsigned char x) { return std::tolower(x); });
            std::string value = line.substr(colon + 1);
            // For "ETag:  abc" the value becomes "abc"; a blank value gives npos, and erase then
            // empties it.
            value.erase(0, value.find_first_not_of(" \t"));
            (*h)[name] = value;
        }
        return size * n;
    };
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, write_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &out.body);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, write_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &out.headers);
    CURLcode rc = curl_easy_perform(c);
    // An HTTP error such as 404 is still CURLE_OK and reaches the caller in out.status; a failed
    // transfer throws.
    if (rc != CURLE_OK)
        throw std::runtime_error("S3 request " + m + " " + url + ": " + curl_easy_strerror(rc));
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &out.status);
    return out;
}

void S3Server::create_bucket(std::string_view bucket) const {
    auto r = request("PUT", "/" + std::string(bucket));
    if (r.status != 200)
        throw std::runtime_error("S3 create bucket " + std::string(bucket) + ": status " +
                                 std::to_string(r.status) + ": " + r.body);
}

const S3Server& s3() {
    static const S3Server server = []() -> S3Server {
        // A state that lists no S3 server leads to one started here, even when its PostgreSQL
        // entry is used.
        if (const auto& st = shared_state(); st && st->s3) return st->s3->server;
        static Owned<control::RunningS3> owned{Spawner::get().run([] { return control::start_s3(true); })};
        return owned.running.server;
    }();
    return server;
}

}  // namespace qvn_test
