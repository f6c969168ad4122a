/*
 * Converts accounts between their stored JSON and the User record, and seeds the first account at
 * start-up. Sign-in and password change both read rows through user_from_value; password change
 * and the seeding both write through user_to_value, which keeps the stored shape the same.
 */
#include "src/http/auth/user.hpp"

#include <utility>

#include "lib/json/write.hpp"
#include "src/config/env.hpp"
#include "src/db/db.hpp"
#include "src/db/doc.hpp"
#include "src/db/statements.hpp"
#include "src/http/auth.hpp"

namespace quelvaron::http::auth::user {

lib::Result<User> user_from_value(lib::json::Value value) {
    // The record reader gives the object and the array form their rules
    // (missing, duplicate and mistyped members, the array's length). Stored
    // data may nest as deep as a row may (db::row_to_doc's budget).
    return lib::record::from_json<User>(lib::json::to_string(value), 2048);
}

// Takes the user by value so that its strings can be moved into the JSON tree instead of copied.
lib::Result<lib::json::Value> user_to_value(User user) {
    lib::json::Array permissions;
    permissions.reserve(user.permissions.size());
    for (auto& p : user.permissions) permissions.emplace_back(std::move(p));
    std::vector<lib::json::Member> members;
    members.reserve(3);
    members.push_back({"nickname", lib::json::Value(std::move(user.nickname))});
    members.push_back({"password", lib::json::Value(std::move(user.password))});
    members.push_back({"permissions", lib::json::Value(std::move(permissions))});
    return lib::json::Value(lib::json::Object::from_entries(std::move(members)));
}

lib::http::Task<lib::Result<void>> init_default_user() {
    const std::string users(kUsers);
    // The table has to exist before its rows can be counted, so this comes first on every start.
    if (auto created = co_await db::create_table(users); !created) co_return created;

    auto count = co_await db::count(users);
    if (!count) co_return lib::fail(std::string(kCountFailed));
    // Any row at all ends the step, so a later change of the default password does not touch an
    // existing account, and a deleted "admin" is not recreated while other accounts remain.
    if (*count != 0) co_return lib::Result<void>{};

    auto env = config::ENV.get();
    // Checked before hashing as well because the one-argument hash_password falls back to an empty
    // secret when the settings cannot be read.
    if (!env) co_return std::move(env).failure();
    auto data = user_to_value(User{"admin", hash_password((*env)->auth_default_password), {"root"}});
    if (!data) co_return std::move(data).failure();
    db::doc::Doc admin = db::doc::Doc::new_(std::move(*data), "root", "root");
    // Sign-in looks accounts up by _id, so this, and not the nickname, makes "admin" the name to
    // sign in with.
    admin._id = "admin";
    std::vector<db::doc::Doc> docs;
    docs.push_back(std::move(admin));
    auto stored = co_await db::upsert(users, std::move(docs), std::nullopt);
    if (!stored) co_return lib::fail(std::string(kInsertFailed));
    co_return lib::Result<void>{};
}

}  // namespace quelvaron::http::auth::user
