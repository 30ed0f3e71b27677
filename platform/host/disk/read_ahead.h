// The host's read-ahead: one block of 64 KiB of a file or a disk, read at
// once and then served record by record, so that reading a letter costs one
// host read per 64 KiB and nothing more is kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace qp {

class ReadAhead {
public:
    static constexpr size_t block_size = 65536;

    // True when the loaded block answers for the `size` bytes at `offset`:
    // it holds them, or the file ended inside it before them.
    bool holds(uint64_t offset, size_t size) const {
        return loaded_ && offset >= start_ &&
               (offset + size <= start_ + length_ || (at_end_ && offset < start_ + block_size));
    }
    // The `size` bytes at `offset` when the loaded block holds them all,
    // else none.
    const uint8_t* whole(uint64_t offset, size_t size) const {
        bool held = loaded_ && offset >= start_ && offset + size <= start_ + length_;
        return held ? block_.get() + (offset - start_) : nullptr;
    }
    // Loads the block of `fd` that holds `offset` (blocks start at multiples
    // of the block size, so an aligned record never straddles two). Answers
    // 0, or the host's error number with nothing loaded.
    int load(int fd, uint64_t offset);
    // The bytes at `offset` of the `size` asked for that the loaded block
    // holds: all of them, fewer where the file ends, none past its end.
    // Only after holds() or load() for them.
    std::span<const uint8_t> bytes(uint64_t offset, size_t size) const;
    // Loads the block if it does not hold the bytes, then answers them;
    // 0 or the host's error number.
    int read(int fd, uint64_t offset, size_t size, std::span<const uint8_t>& out);

private:
    // Taken at the first load and not cleared: only what a load read is read.
    std::unique_ptr<uint8_t[]> block_;
    uint64_t start_ = 0;
    size_t length_ = 0;
    bool loaded_ = false;
    bool at_end_ = false; // the file ended inside the block
};

} // namespace qp
