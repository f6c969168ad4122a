#pragma once
// Relay of the upstream services' server-sent events to the clients of
// GET /web-sse: the module's start-up step.

namespace quelvaron::sse {

// Starts the relays and returns at once; never fails. No upstream event path
// is relayed yet, so it starts nothing.
void init();

}  // namespace quelvaron::sse
