#pragma once
// Percent-encoding and -decoding, and application/x-www-form-urlencoded
// parsing as the WHATWG URL standard reads a form: the one reader of query
// strings (the routes' queries, the database URI's "schema") and the one
// percent-encoder (the S3 signer's paths and queries) in the tree.
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lib::text {

// Each "%" followed by two hexadecimal digits becomes that byte; a "%" not
// followed by two hexadecimal digits stays as it is. With `plus_as_space`,
// "+" becomes a blank (form encoding). Byte-wise: the result need not be UTF-8.
std::string percent_decode(std::string_view text, bool plus_as_space = false);

// Percent-encodes every byte other than the unreserved characters of RFC 3986
// (ASCII letters, digits, "-", ".", "_", "~") and the characters of `keep`, as
// "%" and two upper-case hexadecimal digits (the form AWS signatures and
// links to object keys use; `keep` "/" leaves path separators alone).
// percent_decode() gives the bytes back.
std::string percent_encode(std::string_view text, std::string_view keep = {});

// Appends `byte` as one escape, "%" and two upper-case hexadecimal digits:
// the form of percent_encode and of the URL parser's encode sets.
void append_percent_escape(std::string& out, char byte);

// Name and value pairs in order: split on "&" (empty pieces skipped), name and
// value split at the first "=" (no "=": empty value), "+" read as a blank,
// percent-escapes decoded, and the bytes decoded as UTF-8 without BOM, each
// ill-formed sequence becoming one U+FFFD (lib/text/utf8.hpp). Never fails.
using FormPairs = std::vector<std::pair<std::string, std::string>>;
FormPairs parse_form(std::string_view text);

// The same pairs as a map: a name given more than once keeps its last value.
using FormMap = std::map<std::string, std::string>;
FormMap parse_form_map(std::string_view text);

}  // namespace lib::text
