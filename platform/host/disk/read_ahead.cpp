/*
 * Keeps one aligned block of a descriptor in memory and hands out views into it; a later load
 * overwrites what earlier views point to.
 */
#include "platform/host/disk/read_ahead.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <unistd.h>

namespace qp {

int ReadAhead::load(int fd, uint64_t offset) {
    // Cleared first, so a failed read leaves no half-overwritten block to be served.
    loaded_ = false;
    if (!block_) block_ = std::make_unique_for_overwrite<uint8_t[]>(block_size);
    // Offset 70000 gives start 65536.
    start_ = offset - offset % block_size;
    length_ = 0;
    // pread may return less than asked; only 0 means the end.
    while (length_ < block_size) {
        ssize_t got =
            ::pread(fd, block_.get() + length_, block_size - length_, off_t(start_ + length_));
        if (got < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (got == 0) break;
        length_ += size_t(got);
    }
    // A file of exactly 65536 bytes leaves this false; loading the next block then gets length 0
    // and sets it.
    at_end_ = length_ < block_size;
    loaded_ = true;
    return 0;
}

std::span<const uint8_t> ReadAhead::bytes(uint64_t offset, size_t size) const {
    uint64_t end = start_ + length_;
    if (!loaded_ || offset < start_ || offset >= end) return {};
    return {block_.get() + (offset - start_), size_t(std::min<uint64_t>(size, end - offset))};
}

int ReadAhead::read(int fd, uint64_t offset, size_t size, std::span<const uint8_t>& out) {
    if (!holds(offset, size))
        if (int error = load(fd, offset)) return error;
    out = bytes(offset, size);
    return 0;
}

} // namespace qp
