#pragma once
// Name lookup and socket error texts. Heavy header (Asio endpoint types):
// include it from .cpp files only.
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "lib/error/error.hpp"

namespace lib::net {

using tcp = boost::asio::ip::tcp;

// The system's words for an error: "<description> (os error <n>)" for an
// operating-system error (lib::os::error_text), the bare message otherwise.
std::string error_text(const boost::system::error_code& ec);

// The IPv4 and IPv6 stream addresses of `host` (a name or an address
// literal) with `port`, in the resolver's order. Blocks: run it on the
// blocking pool. A name that resolves to nothing gives an empty list; any
// other failure "failed to lookup address information: <the resolver's or
// the system's text>".
lib::Result<std::vector<tcp::endpoint>> lookup(const std::string& host, std::uint16_t port);

}  // namespace lib::net
