/*
 * Builds the map from collection name to write permission at start-up, publishes it once, and
 * answers the permission questions asked about a request. init has to run first: it creates the
 * tables, stores the map in TABLES and only then hands back the router with its routes. After
 * that, table_permission looks names up in the stored map, and the gate functions judge a caller's
 * list of permission names. They keep no state of their own, so TABLES is the one thing shared
 * here.
 */
#include "src/http/curd.hpp"

#include <algorithm>

#include "src/config/config.hpp"
#include "src/db/db.hpp"

namespace quelvaron::http::curd {

lib::OnceCell<Tables> TABLES;

void Tables::insert_or_assign(std::string name, std::string permission) {
    for (auto& [n, p] : entries_) {
        if (n == name) {
            p = std::move(permission);
            return;
        }
    }
    entries_.emplace_back(std::move(name), std::move(permission));
}

// The result points into entries_, so a later append to the same map can leave it dangling. Names
// compare exactly: "Users" does not find "users".
const std::string* Tables::find(std::string_view name) const noexcept {
    for (const auto& [n, p] : entries_)
        if (n == name) return &p;
    return nullptr;
}

bool record_write_json(lib::record::JsonOut& o, const Tables& t) {
    o.out.push_back('{');
    bool first = true;
    for (const auto& [name, permission] : t) {
        if (!first) o.out.push_back(',');
        first = false;
        lib::json::write_string(o.out, name);
        o.out.push_back(':');
        lib::json::write_string(o.out, permission);
    }
    o.out.push_back('}');
    return true;
}

bool record_write_msgpack(lib::record::MsgpackOut& o, const Tables& t) {
    // The MessagePack header states the number of pairs up front, so exactly that many name and
    // permission pairs must follow it.
    o.w.map_header(static_cast<std::uint32_t>(t.size()));
    for (const auto& [name, permission] : t) {
        o.w.str(name);
        o.w.str(permission);
    }
    return true;
}

Tables configured_tables() {
    Tables tables;
    if (const config::Config* c = config::CONFIG.get()) {
        // An entry naming the accounts table in other letter case guards it
        // like "users" does, not with a configured permission.
        for (const auto& [name, permission] : c->tables)
            tables.insert_or_assign(name, names_users(name) ? std::string(kWriteUsers) : permission);
    }
    // Runs after the configured entries so that it wins over them. Without a configuration the map
    // still holds this one entry.
    tables.insert_or_assign(std::string(kUsers), std::string(kWriteUsers));
    return tables;
}

lib::http::Task<lib::Result<lib::http::Router>> init(lib::http::Router router) {
    Tables tables = configured_tables();
    for (const auto& entry : tables) {
        if (auto created = co_await db::create_table(entry.first); !created) co_return std::move(created).failure();
    }
    // Reached only once every table exists, so a failed creation leaves TABLES unset. The map is
    // moved away here and must not be used below.
    if (auto set = TABLES.set(std::move(tables)); !set) co_return std::move(set).failure();
    co_return register_routes(std::move(router));
}

lib::http::Router register_routes(lib::http::Router router) {
    lib::http::Router objects;
    objects.get("/objects", list_tables)
        .get("/objects/:table/:id", get_doc)
        .get("/objects/:table", query_docs)
        // The writes check the token before they read their bodies.
        .put("/objects/:table", upsert_docs, lib::http::BodyPolicy::streamed())
        .patch("/objects/:table", update_docs, lib::http::BodyPolicy::streamed())
        .del("/objects/:table", delete_docs, lib::http::BodyPolicy::streamed());
    router.merge(std::move(objects));
    return router;
}

lib::http::Outcome<std::string_view> table_permission(std::string_view name) {
    const Tables* tables = TABLES.get();
    if (!tables) return lib::http::Response(500);
    const std::string* permission = tables->find(name);
    if (!permission) return lib::http::Response(404);
    return std::string_view(*permission);
}

namespace {
bool holds(const std::vector<std::string>& caller, std::string_view name) {
    return std::find(caller.begin(), caller.end(), name) != caller.end();
}
}  // namespace

bool collection_gate(std::string_view permission, const std::vector<std::string>& caller) {
    // A "public" collection passes even an empty caller list. For the permission "write_posts", a
    // caller holding only "root" passes and one holding only "Write_posts" does not.
    return permission == "public" || holds(caller, permission) || holds(caller, "root");
}

bool names_users(std::string_view name) {
    // Equal lengths keep the index into kUsers in range in the loop below.
    if (name.size() != kUsers.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        // Folds ASCII letters only, whatever the locale: 'U' (85) plus 32 gives 'u' (117).
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
        if (c != kUsers[i]) return false;
    }
    return true;
}

bool reads_passwords(const std::vector<std::string>& caller) {
    return holds(caller, "root") || holds(caller, kWriteUsers);
}

void hide_password(db::doc::Doc& d) {
    // Data that is not an object is left as it is, and only the top level is touched: a "password"
    // nested deeper stays.
    if (lib::json::Object* o = d.data.if_object()) o->erase("password");
}

}  // namespace quelvaron::http::curd
