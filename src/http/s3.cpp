// File storage: settings, the client and bucket cells, the set-up step and
// the route table.
#include "src/http/s3.hpp"

#include <algorithm>
#include <utility>

#include "lib/log/log.hpp"
#include "lib/url/url.hpp"
#include "src/config/env.hpp"
#include "src/config/mask.hpp"
#include "src/http/s3/internal.hpp"

namespace quelvaron::http::s3 {

// The two cells are the state the handlers share with the set-up step. init fills them once the
// store has answered for the bucket, and until then client() and bucket() return errors instead of
// values.
lib::OnceCell<lib::s3::Client> S3_CLIENT;
lib::OnceCell<std::string> S3_BUCKET;

lib::Result<S3Settings> parse_s3_uri(std::string_view uri) {
    auto url = lib::url::Url::parse(uri);
    if (!url) return url.failure();
    auto host = url->host();
    if (!host) return lib::fail("Invalid host");
    const std::uint16_t port = url->port().value_or(kDefaultPort);
    S3Settings s;
    s.endpoint = url->scheme() + "://" + std::string(*host) + ":" + std::to_string(port);
    s.username = url->username();
    s.password = url->password();
    s.bucket = std::string(kDefaultBucket);
    // The first pair wins: "?bucket=a&bucket=b" gives "a". A pair with an empty value still
    // replaces the default, which stands only when no pair has this name.
    for (auto& [name, value] : url->query_pairs()) {
        if (name == "bucket") {
            s.bucket = std::move(value);
            break;
        }
    }
    return s;
}

lib::s3::Client new_client(std::string endpoint, std::string username, std::string password) {
    lib::s3::Config c;
    c.endpoint = std::move(endpoint);
    c.region = "default";
    c.credentials = {std::move(username), std::move(password)};
    return lib::s3::Client(std::move(c));
}

lib::Result<lib::s3::Client> client() {
    const lib::s3::Client* c = S3_CLIENT.get();
    if (!c) return lib::fail("S3 client not initialized");
    // The caller gets its own copy, so a handler can keep it across suspension points without
    // referring to the cell.
    return *c;
}

lib::Result<std::string> bucket() {
    const std::string* b = S3_BUCKET.get();
    if (!b) return lib::fail("S3 bucket not initialized");
    return *b;
}

// Names are compared whole and case-sensitively: "files" passes, "Files" or "files2" does not, and
// an empty list refuses.
bool may_write(const std::vector<std::string>& permissions) {
    auto held = [&](std::string_view name) {
        return std::find(permissions.begin(), permissions.end(), name) != permissions.end();
    };
    return held(FILES_PERMISSION) || held("root");
}

lib::http::Task<lib::Result<lib::http::Router>> init(lib::http::Router router) {
    QVN_LOG_INFO(kTarget, "Initializing S3...");
    auto env = config::ENV.get();
    if (!env) co_return std::move(env).failure();
    auto settings = parse_s3_uri((*env)->s3_uri);
    if (!settings) co_return std::move(settings).failure();
    // A reference into `settings`, which lives in the coroutine's frame and so outlasts the awaits
    // below.
    S3Settings& s = *settings;
    QVN_LOG_DEBUG(kTarget, "S3 endpoint: ", s.endpoint);
    QVN_LOG_DEBUG(kTarget, "S3 username: ", s.username);
    QVN_LOG_DEBUG(kTarget, "S3 password: ", config::MASK);
    QVN_LOG_DEBUG(kTarget, "S3 bucket: ", s.bucket);

    // The client stays local while the bucket is checked. It is published only after that
    // succeeds, so a failed start leaves both cells empty.
    lib::s3::Client store = new_client(s.endpoint, s.username, s.password);
    // Any failure of the check (missing bucket, refusal, no answer) leads to
    // the create, whose failure ends the start-up.
    auto exists = co_await store.head_bucket(s.bucket);
    if (exists) {
        QVN_LOG_DEBUG(kTarget, "Bucket '", s.bucket, "' already exists");
    } else {
        QVN_LOG_DEBUG(kTarget, "Bucket '", s.bucket, "' does not exist, creating...");
        auto created = co_await store.create_bucket(s.bucket);
        if (!created) co_return std::move(created).failure();
        QVN_LOG_DEBUG(kTarget, "Bucket '", s.bucket, "' created successfully");
    }
    (void)S3_CLIENT.set(std::move(store));
    (void)S3_BUCKET.set(std::move(s.bucket));
    QVN_LOG_INFO(kTarget, "S3 initialized");
    // Routes come last, after both cells are set, so a request arriving through them finds the
    // client and the bucket name.
    co_return register_routes(std::move(router));
}

// Works on the router alone and contacts no store, so it can run without init; client() and
// bucket() then report their errors.
lib::http::Router register_routes(lib::http::Router router) {
    using lib::http::BodyPolicy;
    lib::http::Router files;
    files.get("/files", list_root, BodyPolicy::none())
        .get("/files/", list_root, BodyPolicy::none())
        .get("/files/*key", get_file, BodyPolicy::none())
        // The uploads and the two bodies read as lists are read by their
        // handlers, after the token check.
        .put("/files/*key", set_file, BodyPolicy::streamed())
        .post("/files", duplicate_files, BodyPolicy::streamed())
        .del("/files", delete_files, BodyPolicy::streamed())
        .del("/files/*key", delete_dir, BodyPolicy::none());
    router.merge(std::move(files));
    return router;
}

}  // namespace quelvaron::http::s3
