#include "src/sse/sse.hpp"

namespace quelvaron::sse {

void init() {
    // The gateway's event relays are started here once they exist.
}

}  // namespace quelvaron::sse
