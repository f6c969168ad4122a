#pragma once
// The configuration file: collections and their write permissions, upstream
// proxies, and the environment variables published by GET /values.
#include <boost/asio/awaitable.hpp>

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/error/error.hpp"
#include "lib/once_cell/once_cell.hpp"

namespace lib::debug_fmt {
class Writer;
}

namespace quelvaron::config {

// A map from text keys with unique keys. Its iteration order is its own (not
// the file's); a copy iterates in exactly the order of its source.
template <class V>
class Map {
public:
    using value_type = std::pair<std::string, V>;
    using iterator = typename std::vector<value_type>::iterator;
    using const_iterator = typename std::vector<value_type>::const_iterator;

    Map() = default;
    Map(std::initializer_list<value_type> init) {
        for (const auto& [k, v] : init) insert_or_assign(k, v);
    }

    iterator begin() { return entries_.begin(); }
    iterator end() { return entries_.end(); }
    const_iterator begin() const { return entries_.begin(); }
    const_iterator end() const { return entries_.end(); }
    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }

    iterator find(std::string_view key) {
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            if (it->first == key) return it;
        }
        return entries_.end();
    }
    const_iterator find(std::string_view key) const { return const_cast<Map*>(this)->find(key); }
    bool contains(std::string_view key) const { return find(key) != end(); }
    // The value for `key`, or nullptr.
    const V* get(std::string_view key) const {
        auto it = find(key);
        return it == end() ? nullptr : &it->second;
    }
    // Replaces the value of an existing key in place, else appends the entry.
    void insert_or_assign(std::string key, V value) {
        auto it = find(key);
        if (it != end()) {
            it->second = std::move(value);
        } else {
            entries_.emplace_back(std::move(key), std::move(value));
        }
    }
    bool erase(std::string_view key) {
        auto it = find(key);
        if (it == end()) return false;
        entries_.erase(it);
        return true;
    }

    // Equal as maps: the same keys with equal values, whatever the order.
    friend bool operator==(const Map& a, const Map& b) {
        if (a.size() != b.size()) return false;
        for (const auto& [k, v] : a) {
            const V* other = b.get(k);
            if (other == nullptr || !(*other == v)) return false;
        }
        return true;
    }

private:
    std::vector<value_type> entries_;
};

// One access rule of a proxy: path glob, methods separated by ",", permission.
struct AccessControl {
    std::string path;
    std::string methods;
    std::string permission;
    friend bool operator==(const AccessControl&, const AccessControl&) = default;
};

// One upstream service.
struct Proxy {
    std::string url;
    std::optional<std::string> auth_path;
    std::optional<std::string> username;
    std::optional<std::string> password;  // secret: printed as Some(MASK)
    std::vector<AccessControl> access_controls;
    std::vector<std::string> sse;

    void write_debug(lib::debug_fmt::Writer& w) const;
    friend bool operator==(const Proxy&, const Proxy&) = default;
};

struct Config {
    Map<std::string> tables;  // collection name -> write permission
    Map<Proxy> proxies;       // proxy name -> upstream
    std::vector<std::string> values;  // environment variables published by GET /values

    // The printed form (no trailing newline).
    std::string debug_string() const;
    void write_debug(lib::debug_fmt::Writer& w) const;
    friend bool operator==(const Config&, const Config&) = default;
};

// Reads a configuration from TOML text. The file is taken only as a whole:
// an error names the first problem found (the loader discards it).
lib::Result<Config> parse_config(std::string_view toml_text);

// Reads and parses the file at ENV.config_path, the file I/O on the blocking
// pool. Never fails: a missing, unreadable or invalid file gives the empty
// configuration, silently.
boost::asio::awaitable<Config> load_config();
// The same for a given path.
boost::asio::awaitable<Config> load_config_from(std::string path);

// The loaded configuration, set once by the start-up.
inline lib::OnceCell<Config> CONFIG;

}  // namespace quelvaron::config
