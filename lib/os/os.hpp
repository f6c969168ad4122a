#pragma once
// The operating system as the rest of the tree meets it: its text for an
// error number and whole-file reads that report failures in those words.
#include <string>

#include "lib/error/error.hpp"

namespace lib::os {

// "<description> (os error <n>)", e.g. "No such file or directory (os error 2)".
std::string error_text(int errnum);

// The whole file at `path`. The error is error_text() of the failing call.
lib::Result<std::string> read_file(const std::string& path);

}  // namespace lib::os
