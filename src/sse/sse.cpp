#include "src/sse/sse.hpp"

namespace quelvaron::sse {

void init() {}

}  // namespace quelvaron::sse
