// Parameters, result rows and connection settings.
#include <libpq-fe.h>

#include <bit>
#include <charconv>
#include <cstring>
#include <system_error>

#include "lib/pg/pg.hpp"

namespace lib::pg {

namespace {

// Turns C++ values into PostgreSQL parameters, reads typed values back out of a libpq result and
// parses connection strings. The Param factories write big-endian binary through put_u32, put_u64
// and the encode functions, with text_form as the exception; debug() decodes the same layouts for
// display. Going the other way, the Row readers expect text format: a name goes through index(),
// then raw() checks range and NULL before a typed reader parses the characters. Row works on a
// plain result pointer, so its views are good only while that result lives. Settings::parse fixes
// some options regardless of the input.
void put_u32(std::string& out, std::uint32_t v) {
    // Most significant byte first, whatever the host's byte order: 0x01020304 becomes 01 02 03 04.
    char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                 static_cast<char>(v)};
    out.append(b, 4);
}

void put_u64(std::string& out, std::uint64_t v) {
    put_u32(out, static_cast<std::uint32_t>(v >> 32));
    put_u32(out, static_cast<std::uint32_t>(v));
}

// Does no bounds check: the caller must make sure that at + 4 bytes lie within `in`.
std::uint32_t get_u32(std::string_view in, std::size_t at) {
    // The step through unsigned char matters where char is signed: byte 0xFF would otherwise widen
    // to 0xFFFFFFFF and overwrite the higher bytes in the OR.
    auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(in[at + i])); };
    return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

std::uint64_t get_u64(std::string_view in, std::size_t at) {
    return static_cast<std::uint64_t>(get_u32(in, at)) << 32 | get_u32(in, at + 4);
}

// Array header for one dimension (or none when empty).
void array_header(std::string& out, Oid elem, std::size_t n) {
    // An empty array has zero dimensions, so the length and lower bound words are left out: 12
    // bytes instead of 20.
    if (n == 0) {
        put_u32(out, 0);  // ndim
        put_u32(out, 0);  // no NULLs
        put_u32(out, elem);
        return;
    }
    put_u32(out, 1);
    put_u32(out, 0);
    put_u32(out, elem);
    put_u32(out, static_cast<std::uint32_t>(n));
    // PostgreSQL arrays count from 1 by default.
    put_u32(out, 1);  // lower bound
}

// Used for debug output, not for SQL. The quote, the backslash and four control characters are
// escaped; other bytes pass through unchanged.
std::string quote(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default: out += c;
        }
    }
    out += '"';
    return out;
}

std::string format_double(double d) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, d);
    return std::string(buf, r.ptr);
}

// Elements of a binary one-dimensional array, each handed to `f` as raw bytes.
template <class F>
void each_element(std::string_view arr, F f) {
    // 12 bytes is the header of an empty array (dimensions, NULL flag, element type); anything
    // shorter has no header to read.
    if (arr.size() < 12) return;
    std::uint32_t ndim = get_u32(arr, 0);
    // Zero dimensions means no elements, and more than one is not handled, so `f` is not called.
    // The 20 bytes cover the length at offset 12 and the lower bound at 16.
    if (ndim != 1 || arr.size() < 20) return;
    std::uint32_t n = get_u32(arr, 12);
    std::size_t at = 20;
    // The count comes from the data, so the loop also stops once no complete length word is left.
    for (std::uint32_t i = 0; i < n && at + 4 <= arr.size(); ++i) {
        std::uint32_t len = get_u32(arr, at);
        at += 4;
        // Length -1 marks a NULL element, which has no bytes after it; `at` already stands on the
        // next length word.
        if (len == 0xFFFFFFFFu) {
            f(std::optional<std::string_view>());
            continue;
        }
        // An element that runs past the end stops the walk; those before it have already been
        // handed over.
        if (at + len > arr.size()) return;
        f(std::optional<std::string_view>(arr.substr(at, len)));
        at += len;
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Param

Param Param::null(Oid type) {
    // The type is kept beside the null flag, so a NULL still says which type it stands for.
    Param p;
    p.type_ = type;
    p.null_ = true;
    return p;
}

Param Param::text(std::string value) {
    Param p;
    p.type_ = oid::kText;
    // The scan must come before the move below, which leaves `value` unspecified.
    p.holds_nul_ = value.find('\0') != std::string::npos;
    p.owned_ = std::move(value);
    return p;
}

Param Param::text_ref(std::string_view value) {
    Param p;
    p.type_ = oid::kText;
    p.holds_nul_ = value.find('\0') != std::string_view::npos;
    // Keeps a view instead of filling owned_, so the caller's characters must outlive the use of
    // this Param.
    p.view_ = value;
    return p;
}

Param Param::int8(std::int64_t value) {
    Param p;
    p.type_ = oid::kInt8;
    // Two's complement, high byte first: 1 becomes seven 00 bytes and 01, -1 becomes eight FF
    // bytes. holds_nul_ is left alone because zero bytes are ordinary in a binary number.
    put_u64(p.owned_, static_cast<std::uint64_t>(value));
    return p;
}

Param Param::float8(double value) {
    Param p;
    p.type_ = oid::kFloat8;
    // Sends the IEEE 754 bit pattern itself, so no precision is lost to a decimal conversion.
    put_u64(p.owned_, std::bit_cast<std::uint64_t>(value));
    return p;
}

Param Param::boolean(bool value) {
    Param p;
    p.type_ = oid::kBool;
    p.owned_.assign(1, value ? '\1' : '\0');
    return p;
}

// The binary form of jsonb is a version byte followed by the JSON text; the extra byte in the
// reserve is for that version.
Param Param::jsonb(std::string json_text) {
    std::string bytes;
    bytes.reserve(json_text.size() + 1);
    bytes += kJsonbVersion;
    bytes += json_text;
    return jsonb_binary(std::move(bytes));
}

// `bytes` must already start with the version byte: nothing is added here, and debug() drops the
// first byte before showing the rest.
Param Param::jsonb_binary(std::string bytes) {
    Param p;
    p.type_ = oid::kJsonb;
    p.holds_nul_ = bytes.find('\0') != std::string::npos;
    p.owned_ = std::move(bytes);
    return p;
}

Param Param::text_array(std::span<const std::string> values) {
    // The views need to live only for this call, since encode_text_array copies the characters
    // into its result.
    std::vector<std::string_view> views(values.begin(), values.end());
    return text_array(std::span<const std::string_view>(views));
}

Param Param::text_array(std::initializer_list<std::string_view> values) {
    return text_array(std::span<const std::string_view>(values.begin(), values.size()));
}

Param Param::text_array(std::span<const std::string_view> values) {
    Param p;
    p.type_ = oid::kTextArray;
    // The NUL scan looks at the elements and not at the encoded array, whose length words nearly
    // always contain zero bytes.
    for (auto v : values) {
        if (v.find('\0') != std::string_view::npos) p.holds_nul_ = true;
    }
    p.owned_ = encode_text_array(values);
    return p;
}

Param Param::int8_array(std::span<const std::int64_t> values) {
    Param p;
    p.type_ = oid::kInt8Array;
    p.owned_ = encode_int8_array(values);
    return p;
}

Param Param::float8_array(std::span<const double> values) {
    Param p;
    p.type_ = oid::kFloat8Array;
    p.owned_ = encode_float8_array(values);
    return p;
}

Param Param::text_form(Oid type, std::string text) {
    Param p;
    p.type_ = type;
    // Marks the value as PostgreSQL's text input for `type`, so the characters are kept as given
    // and debug() quotes them whatever the type.
    p.binary_ = false;
    p.holds_nul_ = text.find('\0') != std::string::npos;
    p.owned_ = std::move(text);
    return p;
}

std::string Param::debug() const {
    if (null_) return "NULL";
    std::string_view b = bytes();
    if (!binary_) return quote(b);
    switch (type_) {
        case oid::kText:
        case oid::kVarchar: return quote(b);
        // The size test guards get_u64, which would otherwise read past a value that is not 8
        // bytes long.
        case oid::kInt8: return b.size() == 8 ? std::to_string(static_cast<std::int64_t>(get_u64(b, 0))) : "?";
        case oid::kFloat8:
            return b.size() == 8 ? format_double(std::bit_cast<double>(get_u64(b, 0))) : "?";
        case oid::kBool: return b.size() == 1 && b[0] ? "true" : "false";
        // Skips the version byte; the empty case needs its own start because substr(1) on an empty
        // view throws.
        case oid::kJsonb: return "Json(" + std::string(b.substr(b.empty() ? 0 : 1)) + ")";
        case oid::kTextArray:
        case oid::kInt8Array:
        case oid::kFloat8Array: {
            std::string out = "[";
            bool first = true;
            each_element(b, [&](std::optional<std::string_view> e) {
                if (!first) out += ", ";
                first = false;
                if (!e) {
                    out += "NULL";
                } else if (type_ == oid::kTextArray) {
                    out += quote(*e);
                } else if (e->size() == 8 && type_ == oid::kInt8Array) {
                    out += std::to_string(static_cast<std::int64_t>(get_u64(*e, 0)));
                } else if (e->size() == 8) {
                    out += format_double(std::bit_cast<double>(get_u64(*e, 0)));
                }
            });
            return out + "]";
        }
        default: return "<" + std::to_string(b.size()) + " bytes>";
    }
}

std::string debug_list(std::span<const Param> params) {
    std::string out = "[";
    for (std::size_t i = 0; i < params.size(); ++i) {
        if (i) out += ", ";
        out += params[i].debug();
    }
    return out + "]";
}

std::string encode_text_array(std::span<const std::string_view> values) {
    // Header plus a 4-byte length for each element: {"a", "bc"} takes 20 + 5 + 6 = 31 bytes. For
    // an empty list this over-reserves, as the header is then 12.
    std::size_t total = 20;
    for (auto v : values) total += 4 + v.size();
    std::string out;
    out.reserve(total);
    array_header(out, oid::kText, values.size());
    for (auto v : values) {
        put_u32(out, static_cast<std::uint32_t>(v.size()));
        out.append(v);
    }
    return out;
}

std::string encode_int8_array(std::span<const std::int64_t> values) {
    std::string out;
    // 12 bytes an element, 4 for the length and 8 for the value, so three integers take 56.
    out.reserve(20 + 12 * values.size());
    array_header(out, oid::kInt8, values.size());
    for (auto v : values) {
        put_u32(out, 8);
        put_u64(out, static_cast<std::uint64_t>(v));
    }
    return out;
}

std::string encode_float8_array(std::span<const double> values) {
    std::string out;
    out.reserve(20 + 12 * values.size());
    array_header(out, oid::kFloat8, values.size());
    for (auto v : values) {
        put_u32(out, 8);
        put_u64(out, std::bit_cast<std::uint64_t>(v));
    }
    return out;
}

// ---------------------------------------------------------------------------
// Rows

Rows::Rows(std::shared_ptr<pg_result> res) : res_(std::move(res)) {}

// A Rows without a result behaves as empty: no rows and no columns.
std::size_t Rows::size() const noexcept { return res_ ? static_cast<std::size_t>(PQntuples(res_.get())) : 0; }

int Rows::columns() const noexcept { return res_ ? PQnfields(res_.get()) : 0; }

std::string_view Rows::column_name(int column) const {
    const char* n = res_ ? PQfname(res_.get(), column) : nullptr;
    // PQfname gives null for a column out of range, and a string_view must not be built from a
    // null pointer.
    return n ? std::string_view(n) : std::string_view();
}

Oid Rows::column_type(int column) const { return res_ ? PQftype(res_.get(), column) : 0; }

// Exact, case-sensitive comparison; with duplicate names the leftmost column wins. Returns -1
// where Row::index returns a failure.
int Rows::column(std::string_view name) const noexcept {
    int n = columns();
    for (int i = 0; i < n; ++i) {
        if (std::string_view(PQfname(res_.get(), i)) == name) return i;
    }
    return -1;
}

std::uint64_t Rows::affected() const noexcept {
    if (!res_) return 0;
    const char* t = PQcmdTuples(res_.get());
    std::uint64_t v = 0;
    // PQcmdTuples gives the count as text, "3" after an UPDATE of three rows, and an empty string
    // for commands that have no count, which leaves 0.
    if (t && *t) std::from_chars(t, t + std::strlen(t), v);
    return v;
}

// ---------------------------------------------------------------------------
// Row

namespace {
std::string column_label(const pg_result* res, int column) {
    const char* n = PQfname(res, column);
    return n ? "\"" + std::string(n) + "\"" : std::to_string(column);
}
}  // namespace

lib::Result<int> Row::index(std::string_view column) const {
    int n = PQnfields(res_);
    for (int i = 0; i < n; ++i) {
        if (std::string_view(PQfname(res_, i)) == column) return i;
    }
    return lib::fail("no column named \"" + std::string(column) + "\"");
}

// Names must match in number and order: a result (id, name) does not match {name, id}. After a
// true result, columns can be read by position without a lookup.
bool Row::named(std::span<const std::string_view> columns) const noexcept {
    if (PQnfields(res_) != static_cast<int>(columns.size())) return false;
    for (std::size_t i = 0; i < columns.size(); ++i) {
        if (std::string_view(PQfname(res_, static_cast<int>(i))) != columns[i]) return false;
    }
    return true;
}

bool Row::is_null(int column) const {
    // A position outside the result counts as NULL, so true does not prove that the column exists.
    // The overload by name fails for an unknown column instead.
    if (column < 0 || column >= PQnfields(res_) || row_ < 0 || row_ >= PQntuples(res_)) return true;
    return PQgetisnull(res_, row_, column) != 0;
}

lib::Result<bool> Row::is_null(std::string_view column) const {
    auto i = index(column);
    if (!i) return i.failure();
    return is_null(*i);
}

// The shared gate for the typed readers. The returned view points into the result's own memory and
// is not a copy.
lib::Result<std::string_view> Row::raw(int column) const {
    if (!res_ || row_ < 0 || row_ >= PQntuples(res_)) return lib::fail("row " + std::to_string(row_) + " out of range");
    if (column < 0 || column >= PQnfields(res_)) return lib::fail("column " + std::to_string(column) + " out of range");
    // Needed because PQgetvalue returns an empty string for NULL, which would look like a real
    // empty value.
    if (PQgetisnull(res_, row_, column)) return lib::fail("unexpected NULL in column " + column_label(res_, column));
    return std::string_view(PQgetvalue(res_, row_, column), static_cast<std::size_t>(PQgetlength(res_, row_, column)));
}

lib::Result<std::string_view> Row::text(int column) const { return raw(column); }

lib::Result<std::string_view> Row::text(std::string_view column) const {
    auto i = index(column);
    if (!i) return i.failure();
    return raw(*i);
}

lib::Result<std::optional<std::string_view>> Row::opt_text(int column) const {
    // The range tests are repeated so that a bad position falls through to raw() and becomes a
    // failure, while a real NULL becomes an empty optional.
    if (res_ && column >= 0 && column < PQnfields(res_) && row_ >= 0 && row_ < PQntuples(res_) &&
        PQgetisnull(res_, row_, column)) {
        return std::optional<std::string_view>();
    }
    auto v = raw(column);
    if (!v) return v.failure();
    return std::optional<std::string_view>(*v);
}

lib::Result<std::optional<std::string_view>> Row::opt_text(std::string_view column) const {
    auto i = index(column);
    if (!i) return i.failure();
    return opt_text(*i);
}

lib::Result<std::int64_t> Row::int8(int column) const {
    auto v = raw(column);
    if (!v) return v.failure();
    Oid t = PQftype(res_, column);
    // The three integer widths all fit in int64. Other types are refused even if their text is
    // made of digits.
    if (t != oid::kInt8 && t != oid::kInt4 && t != oid::kInt2) {
        return lib::fail("column " + column_label(res_, column) + " is not an integer");
    }
    std::int64_t out = 0;
    auto r = std::from_chars(v->data(), v->data() + v->size(), out);
    // Checking the end pointer as well rejects partly read text: from_chars accepts "12x" as 12
    // and stops at the x.
    if (r.ec != std::errc() || r.ptr != v->data() + v->size()) {
        return lib::fail("invalid integer in column " + column_label(res_, column));
    }
    return out;
}

lib::Result<std::int64_t> Row::int8(std::string_view column) const {
    auto i = index(column);
    if (!i) return i.failure();
    return int8(*i);
}

// Has no type check, unlike int8(): whatever parses completely as a number is accepted, so a
// numeric column holding "3.50" gives 3.5.
lib::Result<double> Row::float8(int column) const {
    auto v = raw(column);
    if (!v) return v.failure();
    double out = 0;
    auto r = std::from_chars(v->data(), v->data() + v->size(), out);
    if (r.ec != std::errc() || r.ptr != v->data() + v->size()) {
        return lib::fail("invalid number in column " + column_label(res_, column));
    }
    return out;
}

lib::Result<double> Row::float8(std::string_view column) const {
    auto i = index(column);
    if (!i) return i.failure();
    return float8(*i);
}

lib::Result<bool> Row::boolean(int column) const {
    auto v = raw(column);
    if (!v) return v.failure();
    // In text format a boolean is the single letter t or f. The type test keeps a text column that
    // happens to hold "t" from passing as true.
    if (PQftype(res_, column) == oid::kBool) {
        if (*v == "t") return true;
        if (*v == "f") return false;
    }
    return lib::fail("column " + column_label(res_, column) + " is not a boolean");
}

lib::Result<bool> Row::boolean(std::string_view column) const {
    auto i = index(column);
    if (!i) return i.failure();
    return boolean(*i);
}

// Hands back the JSON text unparsed. Text format has no version byte, so nothing is stripped here.
lib::Result<std::string_view> Row::jsonb(int column) const {
    auto v = raw(column);
    if (!v) return v.failure();
    Oid t = PQftype(res_, column);
    if (t != oid::kJsonb && t != oid::kJson) return lib::fail("column " + column_label(res_, column) + " is not JSON");
    return *v;
}

lib::Result<std::string_view> Row::jsonb(std::string_view column) const {
    auto i = index(column);
    if (!i) return i.failure();
    return jsonb(*i);
}

// ---------------------------------------------------------------------------
// Settings

namespace {
std::string trim_message(const char* m) {
    // libpq ends its messages with a newline, which would get in the way when the text is put
    // inside another message.
    std::string s = m ? m : "";
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}
}  // namespace

lib::Result<Settings> Settings::parse(std::string_view uri) {
    // PQconninfoParse takes a C string and would silently ignore what follows a NUL.
    if (uri.find('\0') != std::string_view::npos) return lib::fail("connection string contains a NUL byte");
    std::string text(uri);
    char* err = nullptr;
    PQconninfoOption* opts = PQconninfoParse(text.c_str(), &err);
    if (!opts) {
        // A null result without a message means that libpq could not allocate memory. The message
        // is copied first because PQfreemem releases it.
        std::string m = err ? trim_message(err) : std::string("out of memory");
        if (err) PQfreemem(err);
        return lib::fail(std::move(m));
    }
    Settings s;
    bool encoding = false;
    for (PQconninfoOption* o = opts; o->keyword; ++o) {
        // libpq lists the options it knows, with a null value for those the string does not set.
        if (!o->val) continue;
        std::string_view k = o->keyword;
        // Dropped here because fixed values are appended after the loop; requiressl is libpq's
        // older way to make the sslmode choice. A URI with sslmode=require therefore still ends up
        // with "disable".
        if (k == "sslmode" || k == "gssencmode" || k == "requiressl") continue;
        if (k == "client_encoding") encoding = true;
        s.options_.emplace_back(o->keyword, o->val);
    }
    // Must follow the loop, since the keywords and values read there belong to this array.
    PQconninfoFree(opts);
    s.options_.emplace_back("sslmode", "disable");
    s.options_.emplace_back("gssencmode", "disable");
    // UTF8 is a default, not an override: an encoding named in the string is kept.
    if (!encoding) s.options_.emplace_back("client_encoding", "UTF8");
    return s;
}

// Finds what parse() stored, including the options it appended; one that was neither given nor
// appended yields nullopt.
std::optional<std::string_view> Settings::get(std::string_view key) const {
    for (auto& [k, v] : options_) {
        if (k == key) return std::string_view(v);
    }
    return std::nullopt;
}

}  // namespace lib::pg
