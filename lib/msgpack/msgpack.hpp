#pragma once
// MessagePack: the reader (read.hpp) and the writer (write.hpp).
#include "lib/msgpack/read.hpp"
#include "lib/msgpack/write.hpp"
