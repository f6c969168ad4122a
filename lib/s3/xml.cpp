#include "lib/s3/xml.hpp"

#include <pugixml.hpp>

#include <charconv>

namespace lib::s3 {

namespace {

// Line ends are not normalised: a store may write a key's carriage return as
// it is, and the key must come back byte for byte (as "\n" it would name
// another object).
constexpr unsigned kParseOptions = (pugi::parse_default & ~pugi::parse_eol) | pugi::parse_ws_pcdata_single;

// The text of an element: all its character data and CDATA, in order.
std::string text_of(pugi::xml_node n) {
    std::string out;
    for (auto c : n.children())
        if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) out += c.value();
    return out;
}

std::optional<std::string> child_text(pugi::xml_node n, const char* name) {
    auto c = n.child(name);
    if (!c) return std::nullopt;
    return text_of(c);
}

std::optional<std::int64_t> child_int(pugi::xml_node n, const char* name) {
    auto t = child_text(n, name);
    if (!t) return std::nullopt;
    std::string_view v = *t;
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t' || v.front() == '\n' || v.front() == '\r'))
        v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\n' || v.back() == '\r'))
        v.remove_suffix(1);
    std::int64_t x = 0;
    auto r = std::from_chars(v.data(), v.data() + v.size(), x);
    if (v.empty() || r.ec != std::errc() || r.ptr != v.data() + v.size()) return std::nullopt;
    return x;
}

std::optional<bool> child_bool(pugi::xml_node n, const char* name) {
    auto t = child_text(n, name);
    if (t == "true") return true;
    if (t == "false") return false;
    return std::nullopt;
}

// Parses a document and checks its root: the root element, or an error.
lib::Result<pugi::xml_node> root_of(pugi::xml_document& doc, std::string_view xml, const char* expected, int status) {
    auto parsed = doc.load_buffer(xml.data(), xml.size(), kParseOptions, pugi::encoding_utf8);
    if (!parsed)
        return lib::fail(std::string("unreadable answer from the store (") + expected + "): " + parsed.description() +
                         " at byte " + std::to_string(parsed.offset));
    auto root = doc.document_element();
    if (std::string_view(root.name()) == "Error") {
        StoreError e{status, text_of(root.child("Code")), text_of(root.child("Message"))};
        return lib::fail(describe(e));
    }
    if (std::string_view(root.name()) != expected)
        return lib::fail(std::string("unexpected answer from the store: <") + root.name() + "> instead of <" +
                         expected + ">");
    return root;
}

}  // namespace

std::string describe(const StoreError& e, std::string_view reason) {
    if (e.code.empty() && e.message.empty()) {
        std::string s = "HTTP " + std::to_string(e.status);
        if (!reason.empty()) s += " " + std::string(reason);
        return s;
    }
    return e.code + ": " + e.message + " (HTTP " + std::to_string(e.status) + ")";
}

lib::Result<ListObjectsV2Output> read_list_objects_v2(std::string_view xml, int status) {
    pugi::xml_document doc;
    auto root = root_of(doc, xml, "ListBucketResult", status);
    if (!root) return root.failure();
    ListObjectsV2Output out;
    for (auto c : root->children("Contents")) {
        out.contents.push_back(ListedObject{child_text(c, "Key"), child_text(c, "LastModified"), child_text(c, "ETag"),
                                            child_int(c, "Size"), child_text(c, "StorageClass")});
    }
    for (auto p : root->children("CommonPrefixes"))
        if (auto prefix = child_text(p, "Prefix")) out.common_prefixes.push_back(std::move(*prefix));
    out.is_truncated = child_bool(*root, "IsTruncated");
    out.next_continuation_token = child_text(*root, "NextContinuationToken");
    out.continuation_token = child_text(*root, "ContinuationToken");
    out.prefix = child_text(*root, "Prefix");
    out.delimiter = child_text(*root, "Delimiter");
    out.key_count = child_int(*root, "KeyCount");
    out.max_keys = child_int(*root, "MaxKeys");
    return out;
}

lib::Result<DeleteResult> read_delete_result(std::string_view xml, int status) {
    pugi::xml_document doc;
    auto root = root_of(doc, xml, "DeleteResult", status);
    if (!root) return root.failure();
    DeleteResult out;
    for (auto n : root->children()) {
        std::string_view name = n.name();
        if (name == "Deleted") {
            out.deleted.push_back(DeletedObject{child_bool(n, "DeleteMarker"), child_text(n, "DeleteMarkerVersionId"),
                                                child_text(n, "Key"), child_text(n, "VersionId")});
        } else if (name == "Error") {
            out.errors.push_back(DeleteError{child_text(n, "Code"), child_text(n, "Key"), child_text(n, "Message"),
                                             child_text(n, "VersionId")});
        }
    }
    return out;
}

lib::Result<std::optional<CopyObjectResult>> read_copy_result(std::string_view xml, int status) {
    bool blank = true;
    for (char c : xml) blank = blank && (c == ' ' || c == '\t' || c == '\r' || c == '\n');
    if (blank) return std::optional<CopyObjectResult>();
    pugi::xml_document doc;
    auto root = root_of(doc, xml, "CopyObjectResult", status);
    if (!root) return root.failure();
    return std::optional(CopyObjectResult{child_text(*root, "ETag"), child_text(*root, "LastModified")});
}

std::optional<StoreError> read_error(std::string_view xml, int status) {
    pugi::xml_document doc;
    if (!doc.load_buffer(xml.data(), xml.size(), kParseOptions, pugi::encoding_utf8)) return std::nullopt;
    auto root = doc.document_element();
    if (std::string_view(root.name()) != "Error") return std::nullopt;
    return StoreError{status, text_of(root.child("Code")), text_of(root.child("Message"))};
}

namespace {

lib::Result<void> append_escaped(std::string& out, std::string_view text, std::string_view what) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&apos;"; break;
            case '\t': out += "&#9;"; break;
            case '\n': out += "&#10;"; break;
            case '\r': out += "&#13;"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20)
                    return lib::fail(std::string(what) + " holds a control character that XML cannot carry (byte " +
                                     std::to_string(i) + ")");
                out += c;
        }
    }
    return {};
}

}  // namespace

lib::Result<std::string> write_delete(const std::vector<ObjectIdentifier>& objects, bool quiet) {
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                      "<Delete xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">";
    for (const auto& o : objects) {
        out += "<Object><Key>";
        if (auto r = append_escaped(out, o.key, "an object key"); !r) return r.failure();
        out += "</Key>";
        if (o.version_id) {
            out += "<VersionId>";
            if (auto r = append_escaped(out, *o.version_id, "a version id"); !r) return r.failure();
            out += "</VersionId>";
        }
        out += "</Object>";
    }
    if (quiet) out += "<Quiet>true</Quiet>";
    out += "</Delete>";
    return out;
}

}  // namespace lib::s3
