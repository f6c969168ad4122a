#pragma once
// Process entry and the start-up sequence.
#include <boost/asio/awaitable.hpp>

#include "lib/error/error.hpp"

namespace quelvaron::main {

// Installs the process-wide logger from NO_COLOR and QVN_LOG. A second call is
// a fatal stop ("Unable to install global subscriber").
void init_logging();

// The start-up task: logging, settings, configuration file, database wait,
// event relays, HTTP service. Ends only with a start-up error (or when the
// HTTP service ends).
boost::asio::awaitable<lib::Result<void>> async_main();

// Builds the runtime, runs async_main on it to completion, shuts the runtime
// down and returns the task's result.
lib::Result<void> main();

}  // namespace quelvaron::main
