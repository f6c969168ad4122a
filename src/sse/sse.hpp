#pragma once
// Relay of the upstream services' server-sent events to the clients of
// GET /web-sse.

namespace quelvaron::sse {

// Starts one relay task per event path of every configured proxy and returns
// at once. Never fails.
void init();

}  // namespace quelvaron::sse
