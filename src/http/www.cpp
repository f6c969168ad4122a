/*
 * Loads a directory tree into a map at start-up and answers GET requests from that map alone.
 * `load_files` takes the root from the environment settings and passes it to `load_files_from`,
 * where `read_tree` drives the Walker, turns the relative path of each regular file into a key,
 * coding and media type, and reads its bytes. The finished map goes into `FILES` before the routes
 * are added. It must not change after that, because `answer` hands out bodies that point into its
 * entries.
 */
#include "src/http/www.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <random>
#include <vector>

#include "lib/debug_fmt/debug_fmt.hpp"
#include "lib/log/log.hpp"
#include "lib/os/os.hpp"
#include "lib/runtime/runtime.hpp"
#include "lib/text/utf8.hpp"
#include "src/config/env.hpp"

namespace quelvaron::http::www {

lib::OnceCell<Files> FILES;

namespace {

constexpr const char* kTarget = "quelvaron::http::www";

// Takes the errno value as an argument, so the string building here cannot alter it before it
// becomes text.
std::string walk_error(const std::string& path, int e) {
    return "IO error for operation on " + path + ": " + lib::os::error_text(e);
}

// A root given as "/srv/www/" joins "a.js" without a doubled slash; an empty `dir` gives "/a.js".
std::string join(const std::string& dir, const std::string& name) {
    if (!dir.empty() && dir.back() == '/') return dir + name;
    return dir + "/" + name;
}

// A depth-first walk that does not follow links below the root: each
// directory comes before its contents and is entered as soon as it is met;
// entries come in the order the file system lists them.
class Walker {
public:
    // Other stands for whatever is neither a directory nor a regular file, symbolic links
    // included; `read_tree` passes over it.
    enum class Kind { Dir, File, Other, Error };
    struct Item {
        Kind kind;
        std::string path;  // full path (root + names)
        std::string rel;   // path below the root, names joined by "/"
        std::string error;
    };

    explicit Walker(std::string root) : root_(std::move(root)) {}

    // Yields one item per call: first the root, then the contents of a directory announced by the
    // previous call, then the next name of the deepest open frame. Errors are items too, so the
    // caller can go on calling; nullopt comes once the stack is empty.
    std::optional<Item> next() {
        if (!started_) {
            started_ = true;
            // The root's own type counts, as for every other entry; the one
            // link that is followed is a root that leads to a directory.
            struct stat st {};
            if (::lstat(root_.c_str(), &st) != 0) return Item{Kind::Error, root_, "", walk_error(root_, errno)};
            const bool link = S_ISLNK(st.st_mode);
            // For a link, `st` is overwritten with the target's data, so the directory test below
            // sees the target. A dangling link ends up as an error item.
            if (link && ::stat(root_.c_str(), &st) != 0) return Item{Kind::Error, root_, "", walk_error(root_, errno)};
            if (S_ISDIR(st.st_mode)) {
                to_open_ = Pending{root_, ""};
                return Item{Kind::Dir, root_, "", ""};
            }
            // A root that is itself a regular file has an empty `rel`, which `key_for` turns into
            // the key "/". A link to a file stays Other.
            return Item{!link && S_ISREG(st.st_mode) ? Kind::File : Kind::Other, root_, "", ""};
        }
        // The directory is opened one call after its Dir item was returned, so one that cannot be
        // opened yields a Dir item and then an Error item. This must precede the stack loop, or
        // the siblings would come before the contents.
        if (to_open_) {
            Pending p = std::move(*to_open_);
            to_open_.reset();
            if (auto err = open(p)) return err;
        }
        while (!stack_.empty()) {
            Frame& f = stack_.back();
            if (f.next >= f.names.size()) {
                // The error is copied out before `pop_back`, which destroys the frame that `f`
                // refers to.
                std::optional<Item> trailing;
                if (f.trailing_error) trailing = Item{Kind::Error, f.path, f.rel, *f.trailing_error};
                stack_.pop_back();
                if (trailing) return trailing;
                continue;
            }
            const auto& [name, dtype] = f.names[f.next++];
            std::string path = join(f.path, name);
            // Names directly below the root get no leading slash; deeper ones grow as "assets",
            // then "assets/app.js".
            std::string rel = f.rel.empty() ? name : f.rel + "/" + name;
            unsigned char type = dtype;
            // Some file systems do not report the type in the listing, so it is asked for here,
            // again without following links. An entry that vanished since the listing becomes an
            // error item and the walk goes on.
            if (type == DT_UNKNOWN) {
                struct stat st {};
                if (::lstat(path.c_str(), &st) != 0) return Item{Kind::Error, path, rel, walk_error(path, errno)};
                // DT_LNK serves here for every remaining type, since the code below only tells
                // directories and regular files from the rest.
                type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
            }
            if (type == DT_DIR) {
                // Copies are stored because `path` and `rel` are moved into the returned item on
                // the next line.
                to_open_ = Pending{path, rel};
                return Item{Kind::Dir, std::move(path), std::move(rel), ""};
            }
            return Item{type == DT_REG ? Kind::File : Kind::Other, std::move(path), std::move(rel), ""};
        }
        return std::nullopt;
    }

private:
    // A directory already reported to the caller but not yet listed.
    struct Pending {
        std::string path, rel;
    };
    // One directory on the way down to the current position; `next` indexes the first name not yet
    // yielded.
    struct Frame {
        std::string path, rel;
        std::vector<std::pair<std::string, unsigned char>> names;
        std::size_t next = 0;
        // Set when the listing broke off early; reported only after the names read before the
        // failure have been yielded.
        std::optional<std::string> trailing_error;
    };

    // Lists a directory whole (so only one descriptor is open at a time,
    // whatever the depth) and pushes it; an error item when it cannot be opened.
    std::optional<Item> open(const Pending& p) {
        DIR* d = ::opendir(p.path.c_str());
        if (!d) return Item{Kind::Error, p.path, p.rel, walk_error(p.path, errno)};
        Frame f{p.path, p.rel, {}, 0, std::nullopt};
        while (true) {
            // `readdir` returns null both at the end and on failure, and leaves errno alone at the
            // end, so only clearing it first tells the two apart.
            errno = 0;
            dirent* e = ::readdir(d);
            if (!e) {
                if (errno != 0) f.trailing_error = walk_error(p.path, errno);
                break;
            }
            // Following these two would walk the same directory again without end, or climb out of
            // the root.
            if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
            // The name is copied because a later `readdir` or the `closedir` may invalidate the
            // entry.
            f.names.emplace_back(e->d_name, e->d_type);
        }
        ::closedir(d);
        stack_.push_back(std::move(f));
        return std::nullopt;
    }

    std::string root_;
    bool started_ = false;
    // Holds a value only between the return of a Dir item and the following call.
    std::optional<Pending> to_open_;
    std::vector<Frame> stack_;
};

// Both views refer to string literals, so a type returned from the table stays valid for the whole
// run.
struct MediaType {
    std::string_view ext;
    std::string_view type;
};

// Extension (lower case) to media type, sorted by extension.
constexpr MediaType kMediaTypes[] = {
    {"3g2", "video/3gpp2"},
    {"3gp", "video/3gpp"},
    {"7z", "application/x-7z-compressed"},
    {"aac", "audio/aac"},
    {"ai", "application/postscript"},
    {"apk", "application/vnd.android.package-archive"},
    {"apng", "image/apng"},
    {"appcache", "text/cache-manifest"},
    {"atom", "application/atom+xml"},
    {"avi", "video/x-msvideo"},
    {"avif", "image/avif"},
    {"bin", "application/octet-stream"},
    {"bmp", "image/bmp"},
    {"bz", "application/x-bzip"},
    {"bz2", "application/x-bzip2"},
    {"c", "text/x-c"},
    {"cjs", "application/node"},
    {"crt", "application/x-x509-ca-cert"},
    {"css", "text/css"},
    {"csv", "text/csv"},
    {"cur", "image/x-icon"},
    {"deb", "application/x-debian-package"},
    {"der", "application/x-x509-ca-cert"},
    {"dmg", "application/x-apple-diskimage"},
    {"doc", "application/msword"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"dtd", "application/xml-dtd"},
    {"eot", "application/vnd.ms-fontobject"},
    {"eps", "application/postscript"},
    {"epub", "application/epub+zip"},
    {"exe", "application/x-msdownload"},
    {"flac", "audio/flac"},
    {"flv", "video/x-flv"},
    {"geojson", "application/geo+json"},
    {"gif", "image/gif"},
    {"glb", "model/gltf-binary"},
    {"gltf", "model/gltf+json"},
    {"gz", "application/gzip"},
    {"h", "text/x-c"},
    {"heic", "image/heic"},
    {"heif", "image/heif"},
    {"htm", "text/html"},
    {"html", "text/html"},
    {"ico", "image/x-icon"},
    {"ics", "text/calendar"},
    {"iso", "application/x-iso9660-image"},
    {"jar", "application/java-archive"},
    {"java", "text/x-java-source"},
    {"jfif", "image/jpeg"},
    {"jpe", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"},
    {"js", "text/javascript"},
    {"json", "application/json"},
    {"jsonld", "application/ld+json"},
    {"jxl", "image/jxl"},
    {"m3u8", "application/vnd.apple.mpegurl"},
    {"m4a", "audio/mp4"},
    {"m4v", "video/x-m4v"},
    {"map", "text/plain"},
    {"md", "text/markdown"},
    {"mid", "audio/midi"},
    {"midi", "audio/midi"},
    {"mjs", "application/javascript"},
    {"mkv", "video/x-matroska"},
    {"mov", "video/quicktime"},
    {"mp3", "audio/mpeg"},
    {"mp4", "video/mp4"},
    {"mpeg", "video/mpeg"},
    {"mpg", "video/mpeg"},
    {"msi", "application/x-msdownload"},
    {"odp", "application/vnd.oasis.opendocument.presentation"},
    {"ods", "application/vnd.oasis.opendocument.spreadsheet"},
    {"odt", "application/vnd.oasis.opendocument.text"},
    {"oga", "audio/ogg"},
    {"ogg", "audio/ogg"},
    {"ogv", "video/ogg"},
    {"opus", "audio/ogg"},
    {"otf", "font/otf"},
    {"pdf", "application/pdf"},
    {"pem", "application/x-x509-ca-cert"},
    {"png", "image/png"},
    {"ppt", "application/vnd.ms-powerpoint"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {"ps", "application/postscript"},
    {"psd", "image/vnd.adobe.photoshop"},
    {"py", "text/x-python"},
    {"rar", "application/vnd.rar"},
    {"rpm", "application/x-rpm"},
    {"rss", "application/rss+xml"},
    {"rtf", "application/rtf"},
    {"sh", "application/x-sh"},
    {"sql", "application/sql"},
    {"svg", "image/svg+xml"},
    {"svgz", "image/svg+xml"},
    {"swf", "application/x-shockwave-flash"},
    {"tar", "application/x-tar"},
    {"tex", "application/x-tex"},
    {"text", "text/plain"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"toml", "application/toml"},
    {"ts", "video/mp2t"},
    {"tsv", "text/tab-separated-values"},
    {"ttf", "font/ttf"},
    {"txt", "text/plain"},
    {"vcf", "text/vcard"},
    {"vtt", "text/vtt"},
    {"wasm", "application/wasm"},
    {"wav", "audio/wav"},
    {"weba", "audio/webm"},
    {"webm", "video/webm"},
    {"webmanifest", "application/manifest+json"},
    {"webp", "image/webp"},
    {"wma", "audio/x-ms-wma"},
    {"wmv", "video/x-ms-wmv"},
    {"woff", "application/font-woff"},
    {"woff2", "font/woff2"},
    {"xhtml", "application/xhtml+xml"},
    {"xls", "application/vnd.ms-excel"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"xml", "text/xml"},
    {"xsl", "application/xslt+xml"},
    {"xz", "application/x-xz"},
    {"yaml", "application/yaml"},
    {"yml", "application/yaml"},
    {"zip", "application/zip"},
};

// The strict comparison also rejects a repeated extension, not just a wrong order.
constexpr bool media_table_sorted() {
    for (std::size_t i = 1; i < std::size(kMediaTypes); ++i)
        if (!(kMediaTypes[i - 1].ext < kMediaTypes[i].ext)) return false;
    return true;
}
// The binary search in `extension_media_type` would miss rows in an unsorted table; a misplaced
// new row stops the build instead.
static_assert(media_table_sorted(), "media type table must be sorted by extension");

// Each step is reversible in wrapping 64-bit arithmetic, so different inputs keep different
// results while their bits are spread over the whole word.
std::uint64_t mix(std::uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// The seed has to stay the same for the whole process, or stored keys would no longer be found.
// The static local is initialised once, even when several threads arrive together.
std::uint64_t hash_seed() {
    static const std::uint64_t seed = [] {
        std::random_device rd;
        // Two draws of 32 bits fill the upper and the lower half.
        return (std::uint64_t{rd()} << 32) ^ rd();
    }();
    return seed;
}

// The pointer leads to the map's own node, which stays put until that entry is erased or the map
// is destroyed.
Files::const_pointer find_entry(const Files& files, std::string_view key) {
    auto it = files.find(key);
    return it == files.end() ? nullptr : &*it;
}

}  // namespace

// The seed goes in before the mixing, so it affects all bits of the result and not just an offset
// of the standard hash.
std::size_t SeededHash::operator()(std::string_view s) const noexcept {
    return static_cast<std::size_t>(mix(std::hash<std::string_view>{}(s) ^ hash_seed()));
}

std::string Entry::fmt() const {
    lib::debug_fmt::Writer w(lib::debug_fmt::Style::Compact);
    w.begin_record("Entry");
    w.field("content_type");
    w.quoted(content_type);
    w.field("encoding");
    w.quoted(encoding);
    w.field("data");
    w.begin_list();
    // Going through unsigned char keeps bytes above 127 from showing as negative numbers: "A"
    // followed by 0xFF prints as 65, 255.
    for (unsigned char c : data) w.unsigned_integer(c);
    w.end();
    w.end();
    return w.take();
}

// At most one suffix is removed: "a.gz.br" gives "/a.gz" with "br". Different files can share a
// key, as "app.js" and "app.js.gz" do, and `read_tree` then keeps the one read last.
Keyed key_for(std::string_view relative_name) {
    std::string key = "/" + lib::text::utf8_lossy(relative_name);
    std::replace(key.begin(), key.end(), '\\', '/');
    auto strip = [&](std::string_view suffix) {
        // The size test comes first because the subtraction would wrap around for a key shorter
        // than the suffix.
        if (key.size() >= suffix.size() && key.compare(key.size() - suffix.size(), suffix.size(), suffix) == 0) {
            key.resize(key.size() - suffix.size());
            return true;
        }
        return false;
    };
    std::string encoding = "identity";
    if (strip(".br"))
        encoding = "br";
    else if (strip(".gz"))
        encoding = "gzip";
    return {std::move(key), std::move(encoding)};
}

// Works on a key whose .br or .gz is already gone, so "/js/app.min.js" is typed by "js". One
// trailing slash is ignored.
std::string media_type(std::string_view key) {
    std::string_view seg = key;
    if (!seg.empty() && seg.back() == '/') seg.remove_suffix(1);
    if (auto slash = seg.rfind('/'); slash != std::string_view::npos) seg = seg.substr(slash + 1);
    auto dot = seg.rfind('.');
    // A leading dot starts a hidden name, not an extension, so "/.env" has none. In ".." the last
    // dot is at index 1, which `dot == 0` does not cover.
    if (seg == ".." || dot == std::string_view::npos || dot == 0) return "application/octet-stream";
    auto type = extension_media_type(seg.substr(dot + 1));
    return std::string(type ? *type : "application/octet-stream");
}

std::optional<std::string_view> extension_media_type(std::string_view extension) {
    std::string ext(extension);
    // Only ASCII letters are folded, independent of the locale, to match the lower-case table:
    // "JPG" finds "jpg".
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    auto it = std::lower_bound(std::begin(kMediaTypes), std::end(kMediaTypes), ext,
                               [](const MediaType& m, const std::string& e) { return m.ext < e; });
    // The search gives the first row not below `ext`, which need not be equal: "jpf" lands on
    // "jpg" and has to be turned down.
    if (it == std::end(kMediaTypes) || it->ext != ext) return std::nullopt;
    return it->type;
}

// An empty map gives "[]".
std::string key_list(const Files& files) {
    std::string out = "[";
    bool first = true;
    for (const auto& [key, entry] : files) {
        if (!first) out += ", ";
        first = false;
        lib::debug_fmt::append_quoted(out, key);
    }
    out += "]";
    return out;
}

// The walk runs in this coroutine and only the file reads go to `run_blocking`, one after the
// other. A walk error costs one entry, while the first failed read discards everything gathered so
// far.
lib::http::Task<lib::Result<Files>> read_tree(std::string root,
                                              std::function<void(const std::string&)> on_walk_error) {
    Files files;
    Walker walker(root);
    // Named locals instead of temporaries around co_await: g++ 12 mishandles
    // temporaries with non-trivial destructors inside co_await expressions.
    for (;;) {
        std::optional<Walker::Item> item = walker.next();
        if (!item) break;
        if (item->kind == Walker::Kind::Error) {
            // The callback may be empty, in which case walk errors are dropped silently.
            if (on_walk_error) on_walk_error(item->error);
            continue;
        }
        if (item->kind != Walker::Kind::File) continue;
        Keyed k = key_for(item->rel);
        // Must come before `k.key` is moved into the map below.
        std::string type = media_type(k.key);
        // The path is captured by value, so the job owns what it reads from.
        std::function<lib::Result<std::string>()> read = [path = item->path] { return lib::os::read_file(path); };
        lib::Result<std::string> data = co_await lib::runtime::run_blocking(std::move(read));
        if (!data) co_return std::move(data).failure();
        // A later file with the same key replaces the earlier one along with its coding, so
        // between "app.js" and "app.js.br" the order of the listing decides.
        files.insert_or_assign(std::move(k.key), Entry{std::move(type), std::move(k.encoding), std::move(*data)});
    }
    co_return files;
}

lib::http::Task<lib::Result<lib::http::Router>> load_files(lib::http::Router router) {
    auto env = config::ENV.get();
    if (!env) co_return std::move(env).failure();
    std::string root = (*env)->www_path;
    co_return co_await load_files_from(std::move(router), std::move(root));
}

// The routes are added last, so a failed read or a failed store returns an error and no router.
lib::http::Task<lib::Result<lib::http::Router>> load_files_from(lib::http::Router router, std::string root) {
    std::function<void(const std::string&)> on_error = [](const std::string& error) {
        std::string line = "skip entry error: " + error + "\n";
        std::size_t off = 0;
        // `write` may take only part of the line, so the rest is sent again from `off`. An
        // interrupted call is repeated; any other failure gives up on the line.
        while (off < line.size()) {
            ssize_t n = ::write(2, line.data() + off, line.size() - off);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            off += static_cast<std::size_t>(n);
        }
    };
    auto files = co_await read_tree(std::move(root), std::move(on_error));
    if (!files) co_return std::move(files).failure();
    // Logged before the next statement moves the map away.
    QVN_LOG_INFO(kTarget, key_list(*files));
    if (auto set = FILES.set(std::move(*files)); !set) co_return std::move(set).failure();
    // Files are read, never written: no request body is taken.
    router.get("/", handler, lib::http::BodyPolicy::none()).get("/*path", handler, lib::http::BodyPolicy::none());
    co_return router;
}

// Tries the exact path, then "/index.html", then gives 404. An unknown "/users/7" therefore gets
// the index page with status 200, and a missing map is treated like an empty one.
lib::http::Response answer(const Files* files, std::string_view path) {
    if (!files || files->empty()) return lib::http::Response(404);
    const auto* found = find_entry(*files, path.empty() ? std::string_view("/") : path);
    if (!found) found = find_entry(*files, "/index.html");
    if (!found) return lib::http::Response(404);
    // Has to be a reference into the map and not a copy, since the address of its `data` goes into
    // the response.
    const Entry& e = found->second;
    lib::http::Response res(200);
    res.headers.add("content-type", e.content_type);
    res.headers.add("content-encoding", e.encoding);
    // Counts the stored bytes, which for br and gzip is the compressed size.
    res.headers.add("content-length", std::to_string(e.data.size()));
    // The entries live as long as the process: the body refers to the stored
    // bytes, owning nothing.
    res.shared_body = std::shared_ptr<const std::string>(std::shared_ptr<const void>(), &e.data);
    return res;
}

lib::http::Task<lib::http::Response> handler(lib::http::Request req) { co_return answer(FILES.get(), req.path()); }

}  // namespace quelvaron::http::www
