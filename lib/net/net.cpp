#include "lib/net/net.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "lib/os/os.hpp"

namespace lib::net {

std::string error_text(const boost::system::error_code& ec) {
    if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category())
        return lib::os::error_text(ec.value());
    return ec.message();
}

lib::Result<std::vector<tcp::endpoint>> lookup(const std::string& host, std::uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* list = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
    if (rc != 0) {
        if (rc == EAI_NONAME || rc == EAI_NODATA) return std::vector<tcp::endpoint>{};
        const std::string text = rc == EAI_SYSTEM ? lib::os::error_text(errno) : std::string(::gai_strerror(rc));
        return lib::fail("failed to lookup address information: " + text);
    }
    std::vector<tcp::endpoint> out;
    for (const addrinfo* a = list; a != nullptr; a = a->ai_next) {
        if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
        tcp::endpoint ep;
        std::memcpy(ep.data(), a->ai_addr, a->ai_addrlen);
        ep.resize(a->ai_addrlen);
        ep.port(port);
        out.push_back(ep);
    }
    ::freeaddrinfo(list);
    return out;
}

}  // namespace lib::net
