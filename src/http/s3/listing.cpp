// The folder listing page of /files, and the helpers every handler shares.
#include <algorithm>
#include <utility>

#include "lib/log/log.hpp"
#include "lib/text/form.hpp"
#include "src/http/auth/claims.hpp"
#include "src/http/s3.hpp"
#include "src/http/s3/internal.hpp"

namespace quelvaron::http::s3 {

// Returns a copy, so the text may outlive the headers it came from.
std::optional<std::string> header_value(const lib::http::Headers& headers, std::string_view name) {
    auto v = headers.get(name);
    if (!v) return std::nullopt;
    return std::string(*v);
}

lib::http::Response not_found(const lib::Error& error) {
    QVN_LOG_TRACE(kTarget, "Failed to get file: ", error.message());
    return lib::http::Response(404);
}

lib::http::Response failed(std::string_view what, const lib::Error& error) {
    QVN_LOG_ERROR(kTarget, what, error.message());
    return lib::http::Response(500);
}

// The permission is read from the claims, so a missing or invalid token always gives 401 and never
// 403. The body is not touched, which lets `admit` call this before reading it.
int write_refusal(const lib::http::Headers& headers) {
    auto claims = auth::claims::from_headers(headers);
    if (!claims) return 401;
    return may_write(claims->per) ? 0 : 403;
}

namespace {

// The fixed pieces of the page.
constexpr std::string_view kPieceA =
    "\n<!doctype html>\n"
    "<html lang=\"en\" class=\"dark\">\n"
    "\t<head>\n"
    "\t\t<meta charset=\"utf-8\" />\n"
    "\t\t<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\" />\n"
    "        <style>\n"
    "            .list {\n"
    "                padding: 32px;\n"
    "            }\n"
    "            .list td {\n"
    "                padding: 0 12px;\n"
    "            }\n"
    "            .parent {\n"
    "                padding: 32px 0 0 44px;\n"
    "            }\n"
    "        </style>\n"
    "\t</head>\n"
    "\t<body data-sveltekit-preload-data=\"hover\">\n"
    "            ";
constexpr std::string_view kPieceB = "\n\t\t<table class=\"list\">\n            ";
constexpr std::string_view kPieceC = "\n            ";
constexpr std::string_view kPieceD = "\n        </table>\n\t</body>\n</html>\n        ";
constexpr std::string_view kParent = "<div class=\"parent\"><a href=\"../\">parent</a></div>";
// Pins the byte length of each piece, so a stray change of whitespace stops the build; `kPieceC`,
// for one, is a newline and 12 spaces, 13 bytes.
static_assert(kPieceA.size() == 464 && kPieceB.size() == 36 && kPieceC.size() == 13 && kPieceD.size() == 43);

// One pass over the input, so the `&` of an entity just written is not escaped again: `a<b`
// becomes `a&lt;b`. Bytes of multi-byte UTF-8 characters match no case and pass through unchanged.
void append_escaped(std::string& out, std::string_view text) {
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
}

// Leaves the row's second cell open: the caller must write its content and close the cell and the
// row. The link target joins prefix and name and is percent-encoded, while the visible text is the
// name alone, HTML-escaped.
void append_link(std::string& out, std::string_view prefix, std::string_view name) {
    out += "<tr><td><a href=\"/files/";
    out += lib::text::percent_encode(std::string(prefix) + std::string(name), "/");
    out += "\">";
    append_escaped(out, name);
    out += "</a></td><td>";
}

// Newlines go between rows, not after the last one, and an empty range adds nothing.
template <class Rows, class Row>
void append_rows(std::string& out, const Rows& rows, Row row) {
    bool first = true;
    for (const auto& r : rows) {
        if (!first) out += '\n';
        first = false;
        out += row(r);
    }
}

}  // namespace

// The size and date cells stay empty, so folders and files share three columns.
std::string folder_row(std::string_view prefix, std::string_view name) {
    std::string out;
    append_link(out, prefix, name);
    out += "</td><td></td></tr>";
    return out;
}

std::string file_row(std::string_view prefix, const FileEntry& file) {
    std::string out;
    append_link(out, prefix, file.name);
    out += std::to_string(file.size);
    out += "</td><td>";
    append_escaped(out, file.last_modified);
    out += "</td></tr>";
    return out;
}

// Turns a flat list of keys into one folder level. With prefix `docs/`, the keys `docs/a.txt`,
// `docs/img/1.png` and `docs/img/2.png` give the folder `img/` once and the file `a.txt`. A
// listing without contents is a failure, which `listing_answer` turns into a 404.
lib::Result<std::string> listing_page(std::string_view prefix, const lib::s3::ListObjectsV2Output& listing) {
    if (listing.contents.empty()) return lib::fail("No items found");
    std::vector<std::string> folders;
    std::vector<FileEntry> files;
    for (const auto& object : listing.contents) {
        if (!object.key) continue;
        std::string_view rel = *object.key;
        // A conforming store lists only keys under the prefix; another key is
        // shown by its whole name.
        if (rel.starts_with(prefix)) rel.remove_prefix(prefix.size());
        // The slash is kept in the folder name, so its link ends in `/` and `get_file` answers it
        // with a listing instead of an object.
        if (auto slash = rel.find('/'); slash != std::string_view::npos) {
            folders.emplace_back(rel.substr(0, slash + 1));
        } else {
            files.push_back(FileEntry{std::string(rel), object.size.value_or(0), object.last_modified.value_or("-")});
        }
    }
    // `std::unique` removes only neighbouring duplicates, so the sort must come first. Files are
    // not sorted and keep the order of the listing.
    std::sort(folders.begin(), folders.end());
    folders.erase(std::unique(folders.begin(), folders.end()), folders.end());

    std::string page;
    // 128 bytes per entry is only an estimate; longer rows make the string grow.
    page.reserve(kPieceA.size() + kPieceB.size() + kPieceC.size() + kPieceD.size() + kParent.size() +
                 listing.contents.size() * 128);
    page += kPieceA;
    // The link is relative: from `/files/docs/img/` it leads to `/files/docs/`. The root page gets
    // none.
    if (!prefix.empty()) page += kParent;
    page += kPieceB;
    append_rows(page, folders, [&](const std::string& name) { return folder_row(prefix, name); });
    page += kPieceC;
    append_rows(page, files, [&](const FileEntry& file) { return file_row(prefix, file); });
    page += kPieceD;
    return page;
}

// `prefix` is copied into the request because `listing_page` needs it again once the store has
// answered.
lib::http::Task<lib::Result<std::string>> render_listing(std::string prefix) {
    auto store = client();
    if (!store) co_return std::move(store).failure();
    auto name = bucket();
    if (!name) co_return std::move(name).failure();
    auto in = lib::s3::ListObjectsV2Input{.bucket = std::move(*name), .prefix = prefix};
    auto listing = co_await store->list_objects_v2(std::move(in));
    if (!listing) co_return std::move(listing).failure();
    co_return listing_page(prefix, *listing);
}

namespace {
lib::http::Response page_answer(std::string page) {
    lib::http::Response res(200);
    res.headers.add("content-type", "text/html");
    res.body = std::move(page);
    return res;
}
}  // namespace

lib::http::Task<lib::http::Response> listing_answer(std::string prefix) {
    auto page = co_await render_listing(std::move(prefix));
    if (!page) co_return not_found(page.error());
    co_return page_answer(std::move(*page));
}

lib::http::Task<lib::http::Response> list_root(lib::http::Request) {
    co_return co_await listing_answer("");
}

}  // namespace quelvaron::http::s3
