/*
 * Converts between raw bytes and their percent-escaped form, and splits form-encoded text into
 * decoded pairs. Parsing runs one way: parse_form cuts the raw text, form_text decodes each name
 * and value, and parse_form_map folds the resulting pairs into a map. The functions share no state
 * and report no errors, since malformed escapes pass through as ordinary text.
 */
#include "lib/text/form.hpp"

#include "lib/text/utf8.hpp"

namespace lib::text {

namespace {

int hex_value(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A form name or value: "+" as a blank, escapes decoded, then UTF-8 without
// BOM (a leading U+FEFF is kept as the character it is).
std::string form_text(std::string_view raw) { return utf8_lossy(percent_decode(raw, true)); }

}  // namespace

std::string percent_decode(std::string_view text, bool plus_as_space) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // Both digits must lie inside the text: in "%4" i + 2 is 2, equal to the size, so the "%"
        // is copied as it is.
        if (c == '%' && i + 2 < text.size()) {
            const int h = hex_value(text[i + 1]), l = hex_value(text[i + 2]);
            if (h >= 0 && l >= 0) {
                out.push_back(static_cast<char>(h * 16 + l));
                // Together with the loop's ++i this skips all three characters of the escape, so a
                // decoded "%" is not read again: "%2541" gives "%41".
                i += 2;
                continue;
            }
        }
        out.push_back(plus_as_space && c == '+' ? ' ' : c);
    }
    return out;
}

void append_percent_escape(std::string& out, char byte) {
    static constexpr char digits[] = "0123456789ABCDEF";
    const auto c = static_cast<unsigned char>(byte);
    out.push_back('%');
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
}

std::string percent_encode(std::string_view text, std::string_view keep) {
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        // A zero byte is escaped even when `keep` contains one.
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '.' || c == '_' || c == '~' || (c != 0 && keep.find(ch) != std::string_view::npos);
        if (plain)
            out.push_back(ch);
        else
            append_percent_escape(out, ch);
    }
    return out;
}

FormPairs parse_form(std::string_view text) {
    FormPairs out;
    while (!text.empty()) {
        const auto amp = text.find('&');
        // Cutting comes before decoding, so an escaped "%26" or "%3D" stays part of its name or
        // value. Without an "&", amp is npos and substr takes the rest.
        const std::string_view piece = text.substr(0, amp);
        text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
        if (piece.empty()) continue;
        const auto eq = piece.find('=');
        const std::string_view name = piece.substr(0, eq);
        const std::string_view value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
        out.emplace_back(form_text(name), form_text(value));
    }
    return out;
}

FormMap parse_form_map(std::string_view text) {
    FormMap out;
    for (auto& [k, v] : parse_form(text)) out.insert_or_assign(std::move(k), std::move(v));
    return out;
}

}  // namespace lib::text
