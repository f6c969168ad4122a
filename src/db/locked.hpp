#pragma once
// Read-modify-write of one document under a row lock, for changes that must
// build on the stored row and must not bring back a row deleted meanwhile
// (the password change).
#include <cstdint>
#include <functional>
#include <string>

#include "lib/http/message.hpp"
#include "lib/json/value.hpp"
#include "src/db/doc.hpp"
#include "src/db/statements.hpp"

namespace quelvaron::db {

// The new data for the locked document, or the answer that ends the change
// with nothing written. Runs while the row is locked: keep it short.
using DataChange = std::function<Outcome<lib::json::Value>(doc::Doc& current)>;

// On one connection, in one transaction: reads the row `id` of `collection`
// with SELECT ... FOR UPDATE, hands it (read as a Doc by column name) to
// `change`, writes the data it returns with an UPDATE of `data` and
// `_updated_at` on that _id, and commits. `_updated_at` becomes the server's
// current time in epoch milliseconds, and at least the stored value plus one,
// so every change moves it. Gives the new `_updated_at`.
//
// A writer of the same row that comes first is waited for, and its row is the
// one read; one that comes later waits for the commit. No permission test is
// made. Answers: 500 with the frame's, the pool's or the server's text for a
// failure up to the read; 500 with the row reader's text; 404 (empty) when
// there is no such row (also when it is deleted before the lock is taken); the
// change's own answer; `write_failed` when the write or the commit fails (the
// row is then unchanged). Every answer but success rolls the transaction back.
Task<Outcome<std::int64_t>> update_locked(std::string collection, std::string id, DataChange change,
                                          lib::http::Response write_failed);

}  // namespace quelvaron::db
