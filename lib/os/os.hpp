#pragma once
// The operating system as the rest of the tree meets it: its text for an
// error number, whole-file reads that report failures in those words, the
// open-file limit and the allocator's free memory.
#include <cstdint>
#include <string>

#include "lib/error/error.hpp"

namespace lib::os {

// "<description> (os error <n>)", e.g. "No such file or directory (os error 2)".
std::string error_text(int errnum);

// The whole file at `path`. The error is error_text() of the failing call.
lib::Result<std::string> read_file(const std::string& path);

// Raises the soft limit on open files to the hard limit; the soft limit in
// force afterwards (the old one when it could not be raised).
std::uint64_t raise_open_file_limit();

// Opens /dev/null on each of the standard descriptors 0, 1 and 2 that is
// closed, so that no descriptor the process opens later takes their place
// (and receives what is written to standard output or error).
void ensure_standard_descriptors();

// Gives the allocator's free pages back to the system (after a burst of
// short-lived allocations, such as many connections closing at once).
void release_free_memory();

}  // namespace lib::os
