/*
 * Thin wrappers over Linux and glibc calls; read_file words its failures with error_text, while
 * the limit and descriptor functions carry on without reporting an error text.
 */
#include "lib/os/os.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace lib::os {

std::string error_text(int errnum) {
    char buf[256];
    // The GNU strerror_r may return a static string and leave buf untouched, so only the returned
    // pointer is used.
    const char* s = ::strerror_r(errnum, buf, sizeof buf);
    return std::string(s) + " (os error " + std::to_string(errnum) + ")";
}

lib::Result<std::string> read_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return lib::fail(error_text(errno));
    std::string data;
    struct stat st {};
    // The size is only a hint: a file under /proc may report 0, and the loop reads to the end
    // regardless.
    if (::fstat(fd, &st) == 0 && st.st_size > 0) data.reserve(static_cast<std::size_t>(st.st_size));
    char buf[64 * 1024];
    while (true) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            data.append(buf, static_cast<std::size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            // Saved first, as close() may overwrite errno.
            const int e = errno;
            ::close(fd);
            return lib::fail(error_text(e));
        }
    }
    ::close(fd);
    return data;
}

std::uint64_t raise_open_file_limit() {
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return 0;
    if (rl.rlim_cur < rl.rlim_max) {
        rlimit raised = rl;
        raised.rlim_cur = rl.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) rl = raised;
    }
    // An unlimited value becomes UINT64_MAX; 0 above means the limit could not be read.
    return rl.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<std::uint64_t>(rl.rlim_cur);
}

void ensure_standard_descriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free descriptor: this one, as the lower ones are open.
        const int opened = ::open("/dev/null", O_RDWR);
        // If a lower descriptor could not be opened earlier, open() may return that one instead.
        if (opened >= 0 && opened != fd) ::close(opened);
    }
}

void release_free_memory() { ::malloc_trim(0); }

}  // namespace lib::os
