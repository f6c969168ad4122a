#pragma once
// PEM section reader behind TlsConfig (exposed for tests).
#include <string>
#include <string_view>
#include <vector>

namespace lib::http::detail {

struct PemSection {
    std::string label;  // the text between "-----BEGIN " and "-----"
    std::string der;    // decoded body when ok
    bool ok = false;
    std::string error;  // why the section cannot be read, when !ok
};

// Every "-----BEGIN X-----" ... "-----END X-----" section of `text` in order;
// text outside sections is ignored.
std::vector<PemSection> read_pem_sections(std::string_view text);

}  // namespace lib::http::detail
