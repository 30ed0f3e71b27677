// Writing a whole block to a descriptor, and what a write error means for
// the paper.
#pragma once

#include <cerrno>
#include <cstddef>
#include <unistd.h>

namespace qp {

// Writes all `size` bytes, going on after a signal; false with `error` set
// (EIO for a descriptor that takes nothing) when the descriptor fails.
inline bool write_all(int fd, const void* data, size_t size, int& error) {
    const char* next = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = ::write(fd, next, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = n < 0 ? errno : EIO;
            return false;
        }
        next += n;
        size -= size_t(n);
    }
    return true;
}

// A write that failed for want of room: the disk or the quota is full, or
// the file is at the size limit. For the printer, that is out of paper.
inline bool disk_full(int error) {
    return error == ENOSPC || error == EDQUOT || error == EFBIG;
}

} // namespace qp
