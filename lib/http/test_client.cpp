/*
 * Runs HTTP requests through libcurl and gathers what comes back in an HttpResponse. The calls
 * here share one path: global_init, Easy::setup, the transfer itself, then Easy::collect. While
 * the transfer runs, on_header and on_body write to the response through a pointer held by
 * libcurl, so the Easy and the response must stay at their addresses until it is over. HttpStream
 * takes the same path on a thread of its own and shares the response with the caller under a
 * mutex.
 */
#include "lib/http/test_client.hpp"

#include <curl/curl.h>
#include <strings.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace lib::http::testing {

namespace {

// Called before a handle is made, possibly from several threads at once. The once flag lets one
// caller initialise libcurl while the others wait for it.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

// The user pointer of both callbacks. The response is borrowed, and a null `mu` means that the
// thread running the transfer is the one writer, so no lock is taken.
struct Transfer {
    HttpResponse* res;
    std::size_t abort_after;
    // Streaming: body bytes are appended under this lock and announced.
    std::mutex* mu = nullptr;
    std::condition_variable* arrived = nullptr;
};

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    if (t->mu) {
        {
            std::lock_guard lock(*t->mu);
            t->res->body.append(data, size * n);
        }
        // Notified after the lock is released, so that a woken waiter can take the mutex at once.
        t->arrived->notify_all();
        return size * n;
    }
    t->res->body.append(data, size * n);
    // Returning fewer bytes than were offered makes libcurl fail the transfer with a write error.
    // With abort_after 10 and pieces of 6 bytes, the first leaves 6 and goes on, the second leaves
    // 12 and stops; all 12 stay in the body.
    if (t->abort_after && t->res->body.size() >= t->abort_after) return 0;
    return size * n;
}

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    // Starts without a mutex and takes one just for a stream, so the same code below runs locked
    // or unlocked until the function returns.
    std::unique_lock<std::mutex> lock;
    if (t->mu) lock = std::unique_lock(*t->mu);
    HttpResponse* res = t->res;
    std::string_view line(data, size * n);
    res->raw_headers.append(line);
    if (line.starts_with("HTTP/")) {
        res->headers.clear();  // a new head (after 100 Continue)
        return size * n;
    }
    auto colon = line.find(':');
    // The blank line that ends a head has no colon and is kept in raw_headers alone.
    if (colon == std::string_view::npos) return size * n;
    std::string name(line.substr(0, colon));
    for (char& c : name)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    // The line comes with its line ending: "Content-Type: text/plain\r\n" is stored as
    // "content-type" and "text/plain".
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' '))
        value.remove_suffix(1);
    res->headers.emplace_back(std::move(name), std::string(value));
    return size * n;
}

// One easy handle set up for one request.
class Easy {
public:
    Easy() : h_(curl_easy_init()) {
        if (!h_) throw std::runtime_error("curl_easy_init failed");
    }
    ~Easy() {
        curl_slist_free_all(headers_);
        curl_easy_cleanup(h_);
    }
    // libcurl keeps pointers to transfer_ and errbuf_ inside this object, and the handle and
    // header list have one owner, so a copy would break both.
    Easy(const Easy&) = delete;
    Easy& operator=(const Easy&) = delete;

    CURL* handle() const { return h_; }
    // Body bytes go to the response under `mu`, each piece announced on `arrived`.
    void stream_to(std::mutex* mu, std::condition_variable* arrived) {
        // Must come after setup(), which replaces transfer_ and so clears both pointers.
        transfer_.mu = mu;
        transfer_.arrived = arrived;
    }

    // Prepares the handle for one transfer and may be called again on the same handle. `res` must
    // outlive collect(). libcurl copies the string options but not the request body, so `o.body`
    // must live until the transfer is over.
    void setup(const std::string& url, const HttpOptions& o, HttpResponse& res) {
        res = HttpResponse{};
        transfer_ = Transfer{&res, o.abort_after};
        curl_slist_free_all(headers_);
        headers_ = nullptr;
        bool has_accept = false, has_expect = false;
        for (const auto& [k, v] : o.headers) {
            // "name;" sends a header with an empty value.
            std::string line = v.empty() ? k + ";" : k + ": " + v;
            // An empty value needs the semicolon form, because libcurl takes "name:" as an order
            // to leave the header out. So {"x-a", ""} becomes "x-a;" and is sent as "x-a:".
            headers_ = curl_slist_append(headers_, line.c_str());
            has_accept = has_accept || strcasecmp(k.c_str(), "accept") == 0;
            has_expect = has_expect || strcasecmp(k.c_str(), "expect") == 0;
        }
        // Here the bare "name:" form is wanted: it removes the headers libcurl would add by
        // itself, unless the caller gave one, in whatever case.
        if (!has_expect) headers_ = curl_slist_append(headers_, "Expect:");
        if (!has_accept) headers_ = curl_slist_append(headers_, "Accept:");
        // collect() tells by the first byte whether libcurl left a message, so one from an earlier
        // transfer must not remain.
        errbuf_[0] = 0;
        curl_easy_setopt(h_, CURLOPT_URL, url.c_str());
        curl_easy_setopt(h_, CURLOPT_REQUEST_TARGET, o.request_target.empty() ? nullptr : o.request_target.c_str());
        curl_easy_setopt(h_, CURLOPT_ERRORBUFFER, errbuf_);
        // Keeps libcurl from using signals for timeouts, which do not mix with the threads of this
        // program.
        curl_easy_setopt(h_, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h_, CURLOPT_TIMEOUT_MS, static_cast<long>(o.timeout.count()));
        // An empty proxy string overrides the proxy variables of the environment, which a null
        // would let through.
        curl_easy_setopt(h_, CURLOPT_PROXY, "");
        curl_easy_setopt(h_, CURLOPT_NOPROXY, "*");
        // HEAD has to go through NOBODY. Given as a mere custom method name, it would leave
        // libcurl waiting for a body that does not come.
        curl_easy_setopt(h_, CURLOPT_NOBODY, o.method == "HEAD" ? 1L : 0L);
        curl_easy_setopt(h_, CURLOPT_CUSTOMREQUEST,
                         o.method == "GET" || o.method == "HEAD" ? nullptr : o.method.c_str());
        if (o.body) {
            // The explicit size lets the body hold zero bytes, where libcurl would otherwise stop
            // counting.
            curl_easy_setopt(h_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(o.body->size()));
            curl_easy_setopt(h_, CURLOPT_POSTFIELDS, o.body->data());
            // Setting POSTFIELDS turns the request into a POST, and a GET was given no custom name
            // above, so its name is put back here.
            if (o.method == "GET") curl_easy_setopt(h_, CURLOPT_CUSTOMREQUEST, "GET");
        }
        curl_easy_setopt(h_, CURLOPT_HTTPHEADER, headers_);
        switch (o.version) {
            case HttpVersion::Http1:
            case HttpVersion::Http1OnlyAlpn:
                curl_easy_setopt(h_, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
                break;
            case HttpVersion::H2PriorKnowledge:
                curl_easy_setopt(h_, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE);
                break;
            // Offers HTTP/2 during the TLS handshake; a plain http URL would stay on HTTP/1.1.
            case HttpVersion::H2Alpn: curl_easy_setopt(h_, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS); break;
        }
        if (o.ca_file.empty()) {
            curl_easy_setopt(h_, CURLOPT_SSL_VERIFYPEER, 0L);
            curl_easy_setopt(h_, CURLOPT_SSL_VERIFYHOST, 0L);
        } else {
            curl_easy_setopt(h_, CURLOPT_CAINFO, o.ca_file.c_str());
        }
        curl_easy_setopt(h_, CURLOPT_CERTINFO, o.certinfo ? 1L : 0L);
        certinfo_ = o.certinfo;
        curl_easy_setopt(h_, CURLOPT_WRITEFUNCTION, on_body);
        curl_easy_setopt(h_, CURLOPT_WRITEDATA, &transfer_);
        curl_easy_setopt(h_, CURLOPT_HEADERFUNCTION, on_header);
        curl_easy_setopt(h_, CURLOPT_HEADERDATA, &transfer_);
    }

    // The outcome of the transfer into the response it was set up with.
    void collect(CURLcode code) {
        HttpResponse& res = *transfer_.res;
        res.curl_code = static_cast<int>(code);
        // libcurl does not write a detailed message for each failure, so the general text for the
        // code stands in.
        if (code != CURLE_OK) res.error = errbuf_[0] ? errbuf_ : curl_easy_strerror(code);
        curl_easy_getinfo(h_, CURLINFO_RESPONSE_CODE, &res.status);
        long v = 0;
        curl_easy_getinfo(h_, CURLINFO_HTTP_VERSION, &v);
        // Whatever is neither 2 nor 1.0 is reported as 11, and that includes the 0 libcurl gives
        // when no version is known.
        res.version = v == CURL_HTTP_VERSION_2_0 ? 20 : v == CURL_HTTP_VERSION_1_0 ? 10 : 11;
        if (!certinfo_) return;
        // The list belongs to the handle and must not be freed here.
        curl_certinfo* ci = nullptr;
        if (curl_easy_getinfo(h_, CURLINFO_CERTINFO, &ci) != CURLE_OK || !ci) return;
        for (int i = 0; i < ci->num_of_certs; ++i)
            for (auto* s = ci->certinfo[i]; s; s = s->next) {
                std::string_view line = s->data;
                // Entries have the form "name:content", so dropping the 8 characters of "Subject:"
                // leaves the content.
                if (line.starts_with("Subject:")) res.cert_subjects.emplace_back(line.substr(8));
            }
    }

private:
    CURL* h_;
    // Owned here. libcurl keeps the pointer without copying the list, so it is freed only between
    // transfers.
    curl_slist* headers_ = nullptr;
    Transfer transfer_{};
    bool certinfo_ = false;
    char errbuf_[CURL_ERROR_SIZE] = {0};
};

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
    // The comparison is exact and stored names are lower case, so "Content-Type" finds nothing
    // where "content-type" does.
    for (const auto& [k, v] : headers)
        if (k == name) return v;
    return std::nullopt;
}

std::vector<std::string> HttpResponse::headers_named(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [k, v] : headers)
        if (k == name) out.push_back(v);
    return out;
}

HttpResponse http_request(const std::string& url, const HttpOptions& options) {
    global_init();
    HttpResponse res;
    Easy e;
    e.setup(url, options, res);
    // Closes the connection after the transfer instead of keeping it for another one.
    curl_easy_setopt(e.handle(), CURLOPT_FORBID_REUSE, 1L);
    e.collect(curl_easy_perform(e.handle()));
    return res;
}

std::vector<HttpResponse> http_sequence(const std::vector<std::string>& urls, long* new_connections) {
    global_init();
    Easy e;
    // Sized in advance, so the element that setup() points the callbacks at does not move.
    std::vector<HttpResponse> out(urls.size());
    long total = 0;
    for (std::size_t i = 0; i < urls.size(); ++i) {
        // The temporary options are gone before the transfer starts. That works because they carry
        // no body, the one part libcurl would not have copied.
        e.setup(urls[i], HttpOptions{}, out[i]);
        e.collect(curl_easy_perform(e.handle()));
        long n = 0;
        // Counts the connections opened by the last transfer alone, hence the sum: three URLs over
        // one kept connection give 1 + 0 + 0 = 1.
        curl_easy_getinfo(e.handle(), CURLINFO_NUM_CONNECTS, &n);
        total += n;
    }
    if (new_connections) *new_connections = total;
    return out;
}

std::vector<HttpResponse> http_parallel_h2(const std::vector<std::string>& urls, const std::string& ca_file) {
    global_init();
    CURLM* m = curl_multi_init();
    curl_multi_setopt(m, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
    std::vector<HttpResponse> out(urls.size());
    // Held by pointer, since growing the vector must not move an Easy that libcurl points into.
    std::vector<std::unique_ptr<Easy>> easies;
    HttpOptions o;
    o.version = HttpVersion::H2Alpn;
    o.ca_file = ca_file;
    for (std::size_t i = 0; i < urls.size(); ++i) {
        easies.push_back(std::make_unique<Easy>());
        easies.back()->setup(urls[i], o, out[i]);
        // Makes a transfer wait to see whether a connection being set up can be shared, rather
        // than open its own.
        curl_easy_setopt(easies.back()->handle(), CURLOPT_PIPEWAIT, 1L);
        curl_multi_add_handle(m, easies.back()->handle());
    }
    int running = 1;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (running && std::chrono::steady_clock::now() < deadline) {
        curl_multi_perform(m, &running);
        // Sleeps until a socket is ready, for at most 100 ms, so the deadline is looked at
        // regularly.
        curl_multi_poll(m, nullptr, 0, 100, nullptr);
    }
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        for (auto& e : easies)
            if (e->handle() == msg->easy_handle) e->collect(msg->data.result);
    }
    // The handles must leave the multi handle before they are freed, and the multi handle goes
    // last.
    for (auto& e : easies) curl_multi_remove_handle(m, e->handle());
    easies.clear();
    curl_multi_cleanup(m);
    return out;
}

// Shared by the HttpStream and its thread. `mu` guards `res` and `ended`; `stop` is atomic because
// the progress callback reads it without the lock.
struct HttpStream::State {
    mutable std::mutex mu;
    mutable std::condition_variable arrived;
    HttpResponse res;
    std::atomic<bool> stop{false};
    bool ended = false;
};

namespace {

// Ends the transfer once the flag is set.
int on_progress(void* stop, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    // A non-zero result makes libcurl abort. On an idle connection libcurl calls this about once a
    // second, so stop() can take that long.
    return static_cast<std::atomic<bool>*>(stop)->load() ? 1 : 0;
}

}  // namespace

HttpStream::HttpStream(std::string url, HttpOptions options) : state_(std::make_shared<State>()) {
    global_init();
    // The thread owns its url and options, which keeps the request body alive for the whole
    // transfer.
    thread_ = std::thread([st = state_, url = std::move(url), options = std::move(options)] {
        Easy e;
        {
            // The test's thread may read the response (result(), body()) from the start.
            std::lock_guard lock(st->mu);
            e.setup(url, options, st->res);
        }
        e.stream_to(&st->mu, &st->arrived);
        curl_easy_setopt(e.handle(), CURLOPT_FORBID_REUSE, 1L);
        // Without this libcurl does not call the progress function, and stop() would have to wait
        // for the transfer to end by itself.
        curl_easy_setopt(e.handle(), CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(e.handle(), CURLOPT_XFERINFOFUNCTION, on_progress);
        curl_easy_setopt(e.handle(), CURLOPT_XFERINFODATA, &st->stop);
        // Run without the lock, because the callbacks take it for each piece.
        CURLcode code = curl_easy_perform(e.handle());
        {
            std::lock_guard lock(st->mu);
            e.collect(code);
            // Set under the same lock as the outcome, so whoever sees `ended` also sees the final
            // status and curl_code.
            st->ended = true;
        }
        st->arrived.notify_all();
    });
}

HttpStream::~HttpStream() { stop(); }

void HttpStream::stop() {
    state_->stop = true;
    // A finished thread still has to be joined before it is destroyed. After the first call it is
    // no longer joinable, so the destructor may call stop() again.
    if (thread_.joinable()) thread_.join();
}

std::string HttpStream::body() const {
    std::lock_guard lock(state_->mu);
    return state_->res.body;
}

bool HttpStream::wait_for(const std::function<bool(std::string_view)>& pred, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(state_->mu);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // The predicate runs with the mutex held, so it must not call body(), result() or ended()
        // on this stream. It is asked before `ended` is checked, so that the last bytes still
        // count.
        if (pred(state_->res.body)) return true;
        if (state_->ended) return false;
        // The deadline is fixed once, so arriving pieces do not extend it. One last look catches
        // bytes that came just as time ran out.
        if (state_->arrived.wait_until(lock, deadline) == std::cv_status::timeout) return pred(state_->res.body);
    }
}

HttpResponse HttpStream::result() const {
    std::lock_guard lock(state_->mu);
    return state_->res;
}

bool HttpStream::ended() const {
    std::lock_guard lock(state_->mu);
    return state_->ended;
}

}  // namespace lib::http::testing
