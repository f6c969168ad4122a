#pragma once
// The MessagePack writer: the most compact header and integer forms
// (non-negative integers in the unsigned forms), non-integral numbers as
// float64.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "lib/error/error.hpp"
#include "lib/json/value.hpp"

namespace lib::msgpack {

class Writer {
public:
    static constexpr std::uint32_t kDefaultDepth = 1024;

    Writer() = default;
    explicit Writer(std::string& out) : out_(&out) {}
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    void nil() { put(0xc0); }
    void boolean(bool b) { put(b ? 0xc3 : 0xc2); }
    void uint(std::uint64_t v);
    // Non-negative values take the unsigned forms.
    void sint(std::int64_t v);
    void f64(double v);
    void str(std::string_view s);
    void bin(std::string_view s);
    void array_header(std::uint32_t n);
    void map_header(std::uint32_t n);
    // A JSON value; fails with "depth limit exceeded" when arrays and objects
    // nest 1024 deep.
    bool value(const json::Value& v);

    // Nesting of arrays and maps written by record writers.
    bool enter() {
        if (--depth_ == 0) return false;
        return true;
    }
    void leave() noexcept { ++depth_; }

    std::string& out() noexcept { return *out_; }
    std::string take() { return std::move(*out_); }

private:
    void put(std::uint8_t b) { out_->push_back(static_cast<char>(b)); }

    std::string own_;
    std::string* out_ = &own_;
    std::uint32_t depth_ = kDefaultDepth;
};

// The MessagePack form of a JSON value.
Result<std::string> to_bytes(const json::Value& v);

}  // namespace lib::msgpack
