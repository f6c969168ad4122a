#pragma once
// The one text that stands in for every secret wherever one would be printed
// or logged, and the masking of passwords inside connection URIs.
#include <string>
#include <string_view>

namespace quelvaron::config {

inline constexpr std::string_view MASK = "********";

// `uri` with the password of its user-info replaced by MASK and the value of
// every query pair named "password" replaced by MASK; everything else is kept
// as written. A URI without a password comes back unchanged. When the password
// cannot be located reliably (several "@" in the authority, an "@" in the path,
// text that is not a hierarchical URI but holds "@" or "password"), the whole
// text is replaced by MASK.
std::string mask_uri_password(std::string_view uri);

// `text`, a message about `uri` (such as the database client's refusal of it),
// with every double-quoted copy of `uri` replaced by mask_uri_password(uri) and
// every double-quoted password of `uri` replaced by MASK. The passwords looked
// for are the user-info's, as read up to the first "@" before any "/" and as
// read up to the last "@" of the authority, and the value of every "password"
// query pair (as read up to the next "?", "&" or "#", and as read up to the
// next "&"), each as written in `uri` (escapes not decoded).
std::string mask_uri_secrets_in(std::string_view text, std::string_view uri);

}  // namespace quelvaron::config
