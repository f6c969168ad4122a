/*
 * Turns TOML text into a Config and prints a Config with its passwords masked. parse_config checks
 * the encoding, lets toml++ build the tree and passes the root table to read_root, which descends
 * through read_proxy and read_rules to read_string. The readers return the first failure upwards,
 * so a half-filled Config never reaches a caller. load_config_from wraps this for start-up: it
 * reads the file through the blocking pool and turns an unread or rejected file into an empty
 * Config.
 */
#include "src/config/config.hpp"

#include <functional>
#include <toml++/toml.h>

#include "lib/debug_fmt/debug_fmt.hpp"
#include "lib/os/os.hpp"
#include "lib/runtime/runtime.hpp"
#include "lib/text/utf8.hpp"
#include "src/config/env.hpp"
#include "src/config/mask.hpp"

namespace quelvaron::config {

// ---------------------------------------------------------------- printed form

void Proxy::write_debug(lib::debug_fmt::Writer& w) const {
    // Keeps an unset option apart from one set to the empty text: the first prints as none, the
    // second as a wrapped "".
    auto optional_text = [&](const std::optional<std::string>& v) {
        if (!v) {
            w.none();
            return;
        }
        w.begin_some();
        w.quoted(*v);
        w.end();
    };
    w.begin_record("Proxy");
    w.field("url");
    // A password in the URL's user-info is as secret as `password`.
    w.quoted(mask_uri_password(url));
    w.field("auth_path");
    optional_text(auth_path);
    w.field("username");
    optional_text(username);
    w.field("password");
    // Shows only whether a password is set; the fixed MASK hides its length too.
    if (password) {
        w.begin_some();
        w.word(MASK);
        w.end();
    } else {
        w.none();
    }
    w.field("access_controls");
    w.begin_list();
    // A rule prints without field names, in the order the file gives it: path, methods,
    // permission.
    for (const auto& rule : access_controls) {
        w.begin_tuple();
        w.quoted(rule.path);
        w.quoted(rule.methods);
        w.quoted(rule.permission);
        w.end();
    }
    w.end();
    w.field("sse");
    w.begin_list();
    for (const auto& path : sse) w.quoted(path);
    w.end();
    w.end();
}

// Proxies are written into the same Writer as the value of the key just given, so each begin_ call
// needs its own end() or the nesting of everything after it shifts.
void Config::write_debug(lib::debug_fmt::Writer& w) const {
    w.begin_record("Config");
    w.field("tables");
    w.begin_map();
    for (const auto& [name, permission] : tables) {
        w.key(name);
        w.quoted(permission);
    }
    w.end();
    w.field("proxies");
    w.begin_map();
    for (const auto& [name, proxy] : proxies) {
        w.key(name);
        proxy.write_debug(w);
    }
    w.end();
    w.field("values");
    w.begin_list();
    for (const auto& v : values) w.quoted(v);
    w.end();
    w.end();
}

std::string Config::debug_string() const {
    lib::debug_fmt::Writer w;
    write_debug(w);
    return w.take();
}

// ---------------------------------------------------------------- reading

namespace {

// Nothing is converted: an integer such as 7220 is an error, not "7220". `what` is the label put
// in front of the message.
lib::Result<std::string> read_string(const toml::node& node, std::string_view what) {
    if (const auto* s = node.as_string()) return s->get();
    return lib::fail(std::string(what) + ": expected a string");
}

// One element of another type fails the whole list, and the message carries the list's label, not
// the element's position. An empty array gives an empty vector.
lib::Result<std::vector<std::string>> read_strings(const toml::node& node, std::string_view what) {
    const auto* arr = node.as_array();
    if (arr == nullptr) return lib::fail(std::string(what) + ": expected an array of strings");
    std::vector<std::string> out;
    out.reserve(arr->size());
    for (const auto& el : *arr) {
        auto s = read_string(el, what);
        if (!s) return std::move(s).failure();
        out.push_back(std::move(*s));
    }
    return out;
}

// A rule is an array of at least three elements, the first three strings;
// later elements are not looked at.
lib::Result<AccessControl> read_rule(const toml::node& node) {
    const auto* arr = node.as_array();
    if (arr == nullptr || arr->size() < 3) {
        return lib::fail("access_controls: a rule is an array of at least three strings");
    }
    AccessControl rule;
    std::string* members[] = {&rule.path, &rule.methods, &rule.permission};
    for (std::size_t i = 0; i < 3; ++i) {
        auto s = read_string(*arr->get(i), "access_controls");
        if (!s) return std::move(s).failure();
        *members[i] = std::move(*s);
    }
    return rule;
}

lib::Result<std::vector<AccessControl>> read_rules(const toml::node& node) {
    const auto* arr = node.as_array();
    if (arr == nullptr) return lib::fail("access_controls: expected an array");
    std::vector<AccessControl> out;
    for (const auto& el : *arr) {
        auto r = read_rule(el);
        if (!r) return std::move(r).failure();
        out.push_back(std::move(*r));
    }
    return out;
}

// Table form of a proxy. Unknown keys are skipped, and keys that are absent leave their optional
// unset or their list empty.
lib::Result<Proxy> read_proxy_table(const toml::table& t, std::string_view name) {
    Proxy p;
    // Records that the key was present, since p.url cannot tell a missing url from url = "", which
    // is accepted.
    bool has_url = false;
    for (const auto& [key, value] : t) {
        std::string_view k = key.str();
        if (k == "url") {
            auto s = read_string(value, "url");
            if (!s) return std::move(s).failure();
            p.url = std::move(*s);
            has_url = true;
        } else if (k == "auth_path" || k == "username" || k == "password") {
            // The key doubles as the error label, and the conditional below picks the member to
            // assign by the same key.
            auto s = read_string(value, k);
            if (!s) return std::move(s).failure();
            (k == "auth_path" ? p.auth_path : k == "username" ? p.username : p.password) = std::move(*s);
        } else if (k == "access_controls") {
            auto r = read_rules(value);
            if (!r) return std::move(r).failure();
            p.access_controls = std::move(*r);
        } else if (k == "sse") {
            auto s = read_strings(value, "sse");
            if (!s) return std::move(s).failure();
            p.sse = std::move(*s);
        }
    }
    // Can only be decided after the loop, so a wrongly typed field is reported ahead of a missing
    // url.
    if (!has_url) return lib::fail("proxy " + std::string(name) + ": missing field `url`");
    return p;
}

// Array form: url, auth_path, username, password, [access_controls, [sse]].
lib::Result<Proxy> read_proxy_array(const toml::array& a, std::string_view name) {
    // The check makes get(0) to get(3) non-null. Unlike the table form, this one always sets
    // auth_path, username and password, if only to "".
    if (a.size() < 4) return lib::fail("proxy " + std::string(name) + ": an array needs at least four elements");
    Proxy p;
    std::string texts[4];
    for (std::size_t i = 0; i < 4; ++i) {
        auto s = read_string(*a.get(i), "proxy");
        if (!s) return std::move(s).failure();
        texts[i] = std::move(*s);
    }
    p.url = std::move(texts[0]);
    p.auth_path = std::move(texts[1]);
    p.username = std::move(texts[2]);
    p.password = std::move(texts[3]);
    // The optional tail is positional too: a proxy with sse paths but no rules must give [] as its
    // fifth element. Elements after the sixth are ignored.
    if (a.size() > 4) {
        auto r = read_rules(*a.get(4));
        if (!r) return std::move(r).failure();
        p.access_controls = std::move(*r);
    }
    if (a.size() > 5) {
        auto s = read_strings(*a.get(5), "sse");
        if (!s) return std::move(s).failure();
        p.sse = std::move(*s);
    }
    return p;
}

// The node's type alone selects the form, so both may be mixed within one `proxies` table.
lib::Result<Proxy> read_proxy(const toml::node& node, std::string_view name) {
    if (const auto* t = node.as_table()) return read_proxy_table(*t, name);
    if (const auto* a = node.as_array()) return read_proxy_array(*a, name);
    return lib::fail("proxy " + std::string(name) + ": expected a table or an array");
}

// Unknown top-level keys are skipped and missing ones leave their member empty, so an empty
// document is a valid, empty Config.
lib::Result<Config> read_root(const toml::table& root) {
    Config c;
    for (const auto& [key, value] : root) {
        std::string_view k = key.str();
        if (k == "tables") {
            const auto* t = value.as_table();
            if (t == nullptr) return lib::fail("tables: expected a table");
            // TOML keys are unique within a table, so each insert appends, and the Map takes the
            // order in which toml++ iterates.
            for (const auto& [name, permission] : *t) {
                auto s = read_string(permission, "tables");
                if (!s) return std::move(s).failure();
                c.tables.insert_or_assign(std::string(name.str()), std::move(*s));
            }
        } else if (k == "proxies") {
            const auto* t = value.as_table();
            if (t == nullptr) return lib::fail("proxies: expected a table");
            for (const auto& [name, proxy] : *t) {
                auto p = read_proxy(proxy, name.str());
                if (!p) return std::move(p).failure();
                c.proxies.insert_or_assign(std::string(name.str()), std::move(*p));
            }
        } else if (k == "values") {
            auto v = read_strings(value, "values");
            if (!v) return std::move(v).failure();
            c.values = std::move(*v);
        }
    }
    return c;
}

}  // namespace

lib::Result<Config> parse_config(std::string_view text) {
    // Runs before the parser so that bad encoding always gets this message instead of a syntax
    // error.
    if (!lib::text::is_utf8(text)) return lib::fail("the file is not valid UTF-8");
    toml::table root;
    try {
        root = toml::parse(text);
    } catch (const toml::parse_error& e) {
        // Turns the parser's exception into a failed Result. The description holds the reason
        // only, not the line and column.
        return lib::fail(std::string(e.description()));
    }
    return read_root(root);
}

// `path` is taken by value so that the coroutine frame owns it; a reference could dangle once the
// caller's string is gone.
boost::asio::awaitable<Config> load_config_from(std::string path) {
    std::optional<std::string> bytes;
    // The result comes back through `bytes`, which lives in the coroutine frame like `path`. It
    // must not be looked at until the co_await below has finished.
    std::function<void()> read = [&bytes, &path] {
        if (auto data = lib::os::read_file(path)) bytes = std::move(*data);
    };
    co_await lib::runtime::run_blocking_void(std::move(read));
    // Both failures end in the same empty Config, and the parser's message is dropped here. A
    // caller that needs the reason has to use parse_config itself.
    if (!bytes) co_return Config{};
    auto parsed = parse_config(*bytes);
    if (!parsed) co_return Config{};
    co_return std::move(*parsed);
}

// env() throws when the settings cannot be read, and that exception reaches whoever awaits this.
// The settings should therefore be read successfully beforehand.
boost::asio::awaitable<Config> load_config() {
    std::string path = env().config_path;
    co_return co_await load_config_from(std::move(path));
}

}  // namespace quelvaron::config
