#include "lib/s3/sigv4.hpp"

#include "lib/digest/digest.hpp"
#include "lib/digest/encoding.hpp"
#include "lib/text/form.hpp"

#include <algorithm>
#include <ctime>

namespace lib::s3 {

std::string uri_encode(std::string_view text, bool keep_slash) {
    return lib::text::percent_encode(text, keep_slash ? "/" : "");
}

std::string canonical_query(std::vector<std::pair<std::string, std::string>> pairs) {
    for (auto& [name, value] : pairs) {
        name = uri_encode(name, false);
        value = uri_encode(value, false);
    }
    std::sort(pairs.begin(), pairs.end());
    std::string out;
    for (const auto& [name, value] : pairs) {
        if (!out.empty()) out += '&';
        out += name;
        out += '=';
        out += value;
    }
    return out;
}

std::string amz_date(std::chrono::system_clock::time_point t) {
    std::time_t secs = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    ::gmtime_r(&secs, &tm);
    char buf[20];
    std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
    return buf;
}

namespace {

// A header value as SigV4 signs it: blanks trimmed at both ends, inner runs
// of blanks made one space.
std::string canonical_value(std::string_view v) {
    std::string out;
    out.reserve(v.size());
    bool blank = false;
    for (char c : v) {
        if (c == ' ' || c == '\t') {
            blank = !out.empty();
            continue;
        }
        if (blank) out += ' ';
        blank = false;
        out += c;
    }
    return out;
}

}  // namespace

Canonical canonical_request(std::string_view method, std::string_view path, std::string_view query,
                            const lib::http::Headers& headers, std::string_view payload_hash) {
    // Names are lower-case already (Headers keeps them so); a stable sort keeps
    // the values of a repeated name in their order.
    std::vector<std::pair<std::string_view, std::string>> fields;
    fields.reserve(headers.size());
    for (const auto& f : headers) fields.emplace_back(f.name, canonical_value(f.value));
    std::stable_sort(fields.begin(), fields.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

    Canonical c;
    std::string& r = c.request;
    r.reserve(512);
    r += method;
    r += '\n';
    r += path.empty() ? std::string_view("/") : path;
    r += '\n';
    r += query;
    r += '\n';
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i > 0 && fields[i].first == fields[i - 1].first) {
            r.back() = ',';  // replaces the line end of the previous value
            r += fields[i].second;
            r += '\n';
            continue;
        }
        if (!c.signed_headers.empty()) c.signed_headers += ';';
        c.signed_headers += fields[i].first;
        r += fields[i].first;
        r += ':';
        r += fields[i].second;
        r += '\n';
    }
    r += '\n';
    r += c.signed_headers;
    r += '\n';
    r += payload_hash;
    return c;
}

std::string credential_scope(std::string_view date8, std::string_view region, std::string_view service) {
    std::string s;
    s.reserve(date8.size() + region.size() + service.size() + 16);
    s += date8;
    s += '/';
    s += region;
    s += '/';
    s += service;
    s += "/aws4_request";
    return s;
}

std::string string_to_sign(std::string_view amz_date, std::string_view scope, std::string_view canonical_request) {
    std::string s = "AWS4-HMAC-SHA256\n";
    s += amz_date;
    s += '\n';
    s += scope;
    s += '\n';
    s += lib::digest::hex(lib::digest::sha256(canonical_request));
    return s;
}

std::string signature(std::string_view secret_key, std::string_view date8, std::string_view region,
                      std::string_view service, std::string_view string_to_sign) {
    namespace d = lib::digest;
    std::string key = "AWS4";
    key += secret_key;
    auto k_date = d::hmac_sha256(key, date8);
    std::fill(key.begin(), key.end(), '\0');
    auto k_region = d::hmac_sha256(d::bytes(k_date), region);
    auto k_service = d::hmac_sha256(d::bytes(k_region), service);
    auto k_signing = d::hmac_sha256(d::bytes(k_service), "aws4_request");
    return d::hex(d::hmac_sha256(d::bytes(k_signing), string_to_sign));
}

void sign(lib::http::Headers& headers, std::string_view method, std::string_view path, std::string_view query,
          std::string_view payload_hash, const Credentials& credentials, std::string_view region,
          std::string_view service, std::chrono::system_clock::time_point now) {
    const std::string date = amz_date(now);
    const std::string_view date8 = std::string_view(date).substr(0, 8);
    headers.set("x-amz-date", date);
    headers.set("x-amz-content-sha256", std::string(payload_hash));
    headers.remove("authorization");
    auto canonical = canonical_request(method, path, query, headers, payload_hash);
    auto scope = credential_scope(date8, region, service);
    auto sig = signature(credentials.secret_key, date8, region, service, string_to_sign(date, scope, canonical.request));
    headers.add("authorization", "AWS4-HMAC-SHA256 Credential=" + credentials.access_key + "/" + scope +
                                     ", SignedHeaders=" + canonical.signed_headers + ", Signature=" + sig);
}

}  // namespace lib::s3
