#pragma once
// The published settings: the current values of the environment variables
// that the configuration file lists under `values` (served by GET /values,
// src/http/values.hpp). Secrets never leave: QVN_AUTH_SECRET and
// QVN_AUTH_DEFAULT_PASSWORD are given as MASK, QVN_DB_URI and QVN_S3_URI with
// their password masked.
#include <map>
#include <span>
#include <string>

namespace quelvaron::config {

// Name to value; one entry per distinct name. Clients must not rely on the
// order of the entries.
using Values = std::map<std::string, std::string>;

// Reads each named variable now. A variable that is unset, whose value is not
// valid UTF-8, or whose name cannot name one (empty, holding "=" or NUL) gives
// the empty text. Secrets are masked as above. Never fails.
Values env_values(std::span<const std::string> names);

}  // namespace quelvaron::config
