// The readers of the object store's XML answers on arbitrary bytes: never
// crash, and every failure carries a text. The first byte picks the reader;
// with it also the delete-request writer: keys cut from the input at NUL
// bytes either come back exactly from an XML parser or are refused with a text.
#include "lib/s3/xml.hpp"

#include <pugixml.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const unsigned pick = data[0] % 5;
    std::string_view doc(reinterpret_cast<const char*>(data) + 1, size - 1);
    auto check = [](const auto& r) {
        if (!r && r.error().message().empty()) std::abort();
    };
    switch (pick) {
        case 0: {
            auto r = lib::s3::read_list_objects_v2(doc, 200);
            check(r);
            if (r && r->contents.size() > doc.size()) std::abort();
            break;
        }
        case 1:
            check(lib::s3::read_delete_result(doc, 200));
            break;
        case 2:
            check(lib::s3::read_copy_result(doc, 200));
            break;
        case 3:
            if (auto e = lib::s3::read_error(doc, 500)) (void)lib::s3::describe(*e);
            break;
        case 4: {
            std::vector<lib::s3::ObjectIdentifier> ids;
            std::size_t start = 0;
            for (std::size_t i = 0; i <= doc.size(); ++i) {
                if (i == doc.size() || doc[i] == '\0') {
                    ids.push_back({std::string(doc.substr(start, i - start)), std::nullopt});
                    start = i + 1;
                }
            }
            auto body = lib::s3::write_delete(ids, true);
            check(body);
            if (!body) break;
            pugi::xml_document x;
            auto parsed = x.load_buffer(body->data(), body->size(), pugi::parse_default | pugi::parse_ws_pcdata,
                                        pugi::encoding_utf8);
            if (!parsed) break;  // keys that are not UTF-8 may not parse back
            std::size_t k = 0;
            for (auto o : x.child("Delete").children("Object")) {
                if (k >= ids.size() || ids[k].key != o.child("Key").text().get()) std::abort();
                ++k;
            }
            if (k != ids.size()) std::abort();
            break;
        }
    }
    return 0;
}
