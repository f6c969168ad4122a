#pragma once
// Accounts: the documents of the collection `users`. A row's _id is the user
// name; its data is a User: {"nickname": .., "password": <hash>, "permissions": [..]}.
#include <string>
#include <string_view>
#include <vector>

#include "lib/error/error.hpp"
#include "lib/http/message.hpp"
#include "lib/json/value.hpp"
#include "lib/record/record.hpp"

namespace quelvaron::http::auth::user {

inline constexpr std::string_view kUsers = "users";
inline constexpr std::string_view kCountFailed = "Failed to count users:";
inline constexpr std::string_view kInsertFailed = "Failed to insert user:";

struct User {
    std::string nickname;
    std::string password;  // hash_password's form
    std::vector<std::string> permissions;
};
LIB_RECORD(User, nickname, password, permissions);

// A row's data as a User: an object with the three members (others skipped;
// null is not absent) or an array of exactly those three values. The error
// names the first fault.
lib::Result<User> user_from_value(lib::json::Value value);
// The data object {"nickname", "password", "permissions"} and nothing else.
lib::Result<lib::json::Value> user_to_value(User user);

// The start-up step: creates the table `users` when missing (its error
// unchanged); when the table holds no row, stores the account "admin" with
// the permission "root", read and write permission "root" and the hash of
// Env.auth_default_password. Errors: "Failed to count users:", "Failed to
// insert user:" (the cause is not kept).
lib::http::Task<lib::Result<void>> init_default_user();

}  // namespace quelvaron::http::auth::user
