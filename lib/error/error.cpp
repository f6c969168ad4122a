/*
 * Flattens a cause's message and its own causes into one list, outermost first, then renders the
 * list as text. Continuation lines are indented to sit under their cause.
 */
#include "lib/error/error.hpp"

#include <cstdio>

namespace lib {

Error::Error(std::string message, const Error& cause) : message_(std::move(message)) {
    causes_.reserve(1 + cause.causes_.size());
    causes_.push_back(cause.message_);
    causes_.insert(causes_.end(), cause.causes_.begin(), cause.causes_.end());
}

namespace {
// Appends `text`, indenting every line after the first by `indent` spaces.
void append_indented(std::string& out, const std::string& text, std::size_t indent) {
    for (char c : text) {
        out.push_back(c);
        if (c == '\n') out.append(indent, ' ');
    }
}
}  // namespace

std::string Error::report() const {
    std::string out = message_;
    if (causes_.empty()) return out;
    out += "\n\nCaused by:";
    if (causes_.size() == 1) {
        out += "\n    ";
        append_indented(out, causes_[0], 4);
        return out;
    }
    for (std::size_t i = 0; i < causes_.size(); ++i) {
        char idx[32];
        // The padded index takes five columns and ": " two more, so index 0 prints as "    0: ",
        // matching the indent of 7 passed below.
        std::snprintf(idx, sizeof idx, "\n%5zu: ", i);
        out += idx;
        append_indented(out, causes_[i], 7);
    }
    return out;
}

}  // namespace lib
