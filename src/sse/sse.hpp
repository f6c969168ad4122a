#pragma once
// Relay of the upstream services' server-sent events to the clients of
// GET /web-sse. Log target `quelvaron::sse`.
//
// Every entry of Proxy.sse is one event source, Proxy.url + "/" + entry, named
// NAME + "/" + entry. One relay task per source stays connected to it (a fresh
// upstream token before every connection, a 1-second pause after every loss)
// and sends each message it reads into SENDER, a broadcast channel of 128
// messages. Every GET /web-sse client holds its own receiver and gets, from
// the moment it subscribed, one event per message ("id: " the source's name,
// one "data: " line per line of the data, an empty line), and ":" with an
// empty line after 15 seconds without an event. A client that falls more than
// 128 messages behind loses the oldest (TRACE "SSE stream lagged, skipped N
// messages") and goes on with the oldest still held; it never holds back the
// relays or the other clients.
#include <chrono>
#include <cstddef>
#include <string>

#include "lib/broadcast/broadcast.hpp"
#include "lib/http/message.hpp"
#include "src/config/config.hpp"

namespace quelvaron::sse {

// One relayed message.
struct SseMessage {
    std::string id;    // the source: proxy name, "/", event path
    std::string data;  // the upstream message's data lines joined by LF
    // The event as every client receives it, written once for all of them.
    std::string frame;

    // A message with its frame; the id must be one that an event can carry
    // (lib::sse::valid_id), which start_relays checks once per source.
    static SseMessage make(std::string id, std::string data);
};

// The channel's capacity, in messages.
inline constexpr std::size_t kCapacity = 128;
// The longest silence on a client's stream before a keep-alive comment.
inline constexpr std::chrono::seconds kKeepAlive{15};
// The longest line, and the most data one upstream message may carry; a
// longer one is an error of that source (which then reconnects).
inline constexpr std::size_t kMaxEvent = 1 << 20;
// The time limit of a relay's connection, up to its answer's head (the open
// stream itself has none), and the pause after each loss.
inline constexpr std::chrono::seconds kConnectTimeout{30};
inline constexpr std::chrono::seconds kRetryPause{1};

extern lib::broadcast::Sender<SseMessage> SENDER;

// Starts the relays of every proxy of config::CONFIG, in the map's order, and
// returns at once; never fails.
void init();

// Spawns one relay per entry of proxy.sse. A source whose name holds CR, LF
// or NUL (it could not be sent as an event id) is not started: ERROR line
// naming the proxy.
void start_relays(const std::string& name, const config::Proxy& proxy);

// One source, for the life of the process: token, connection, messages,
// pause, again. Ends only when its request cannot be prepared (a URL without
// a host, a token that is no valid header value): ERROR "SSE Error: ...".
lib::runtime::Task<void> relay(std::string name, config::Proxy proxy, std::string url, std::string id);

// The body of one client's stream: events from `rx`, keep-alives after
// `keep_alive` of silence. Ends when the channel closes; the server's cancel()
// (the client has gone) ends a waiting receive at once.
std::shared_ptr<lib::http::BodyStream> event_stream(lib::broadcast::Receiver<SseMessage> rx,
                                                    std::chrono::steady_clock::duration keep_alive = kKeepAlive);

// GET /web-sse: 200, "content-type: text/event-stream", "cache-control:
// no-cache", the event stream of a new receiver. Reads nothing of the request.
lib::http::Task<lib::http::Response> handler(lib::http::Request req);

}  // namespace quelvaron::sse
