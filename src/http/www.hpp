#pragma once
// The web root: every regular file below `Env.www_path`, read into memory at
// start-up and served by GET `/` and GET `/*path`.
//
// A file stored as NAME.br or NAME.gz is served as NAME with that
// "content-encoding". A path without an entry of its own gets the entry of
// "/index.html". Nothing touches the file system after loading.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "lib/error/error.hpp"
#include "lib/http/message.hpp"
#include "lib/http_router/router.hpp"
#include "lib/once_cell/once_cell.hpp"

namespace quelvaron::http::www {

// One served file.
struct Entry {
    std::string content_type;  // sent as "content-type"
    std::string encoding;      // "identity", "br" or "gzip", sent as "content-encoding"
    std::string data;          // the bytes as stored on disk (still compressed for br and gzip)

    // Debug form: Entry { content_type: "...", encoding: "...", data: [1, 2] }.
    std::string fmt() const;
    friend bool operator==(const Entry&, const Entry&) = default;
};

// String hash with a seed drawn at random once per process, so the map's
// iteration order differs from run to run.
struct SeededHash {
    using is_transparent = void;  // lookups by string_view, without a key copy
    std::size_t operator()(std::string_view s) const noexcept;
};
using Files = std::unordered_map<std::string, Entry, SeededHash, std::equal_to<>>;

// Set once by load_files, read by handler.
extern lib::OnceCell<Files> FILES;

// Reads the web root (Env.www_path) into FILES and returns `router` with
// GET `/` and GET `/*path` added. Walk errors are written to standard error
// as "skip entry error: ..." lines and skipped; a file that cannot be read
// ends the load with the system's error text.
lib::http::Task<lib::Result<lib::http::Router>> load_files(lib::http::Router router);
// The same with an explicit root.
lib::http::Task<lib::Result<lib::http::Router>> load_files_from(lib::http::Router router, std::string root);

// Walks `root` and reads every regular file into a map (no logging, no cell).
// `on_walk_error` gets each walker error text.
lib::http::Task<lib::Result<Files>> read_tree(std::string root,
                                              std::function<void(const std::string&)> on_walk_error);

// The INFO message listing the keys: ["/a", "/b"] in the map's order.
std::string key_list(const Files& files);

// Key and content coding for a path relative to the root ("assets/app.js.gz"
// gives "/assets/app.js" and "gzip").
struct Keyed {
    std::string key;
    std::string encoding;
};
Keyed key_for(std::string_view relative_name);

// The media type of a file extension (without its "."; ASCII letters in any
// case), or none when the table has no row for it. The one table of the
// service: the web root and the uploads of /files both type files by it.
std::optional<std::string_view> extension_media_type(std::string_view extension);

// The media type for a key, from the extension of its last segment;
// "application/octet-stream" when there is none or it is not known.
std::string media_type(std::string_view key);

// GET `/` and `/*path`: the entry for the raw path of the target, else the
// "/index.html" entry, else 404 with an empty body.
lib::http::Task<lib::http::Response> handler(lib::http::Request req);
// The same over a given map (FILES unset: nullptr). The answer refers to the
// entry's bytes without owning them: the map must outlive it.
lib::http::Response answer(const Files* files, std::string_view path);

}  // namespace quelvaron::http::www
