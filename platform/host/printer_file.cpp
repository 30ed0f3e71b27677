// A regular file as the printer.
//
// Disk space is reserved ahead of the bytes taken, in chunks of 8 MiB, with
// fallocate(FALLOC_FL_KEEP_SIZE) (the file's size does not change, so an
// interrupted run leaves no zeros behind). A buffered byte then has its place
// on the disk and its write can no longer meet a full disk or quota: "out of
// paper" is answered exactly on the first character for which no space can be
// reserved (the chunk is halved down to the bytes needed before giving up),
// after everything taken before it has been written. The reservation beyond
// the paper is given back at the end (ftruncate to the file's size) and the
// file is synced.
//
// A full buffer is handed to a writer thread and the run fills another one
// meanwhile; it waits for the writer only when every buffer is full, and
// before anything it writes itself (the bytes before a full disk, the end).
// After each MiB the writer asks the kernel to start writing it back, so that
// the sync at the end has little left to wait for. A write error the writer
// meets (EIO and the like) makes the printer fail at the first character the
// run sends through a call once the writer has told it, not at the character
// that filled the buffer: as the run writes into the window without a call,
// and the writer may still hold blocks after the one that failed, that is at
// the latest the character that hands over the buffer it can only have once
// it is done with the failed one. Paper the run was never told had failed is
// reported by finish, which waits for the writer first. Without a thread to
// be had, the run writes the blocks itself.
//
// A hardware I/O error shows only at writeback, which no buffering changes.
// Where the file system cannot reserve (EOPNOTSUPP), each line is written at
// its line feed, so a failure is told at the end of its line.
#include "platform/host/printer_paper.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

namespace qp {

namespace {

constexpr off_t reserve_chunk = off_t(8) << 20; // disk space claimed ahead at once
// How much paper a file's writer lets pile up before it starts its writeback:
// starting each buffer's alone makes a disk request, and an interrupt, for
// every 128 KiB, which costs the run more than the sync at the end saves.
constexpr off_t writeback_step = off_t(1) << 20;

} // namespace

void HostPrinter::Paper::take_file(int fd, off_t size) {
    regular_file_ = true;
    mode_ = Mode::reserved_file;
    if (fill_ == 0) { // larger buffers for the writer thread: it is woken less often
        capacity_ = file_buffer_size;
        buffer_.reset(new uint8_t[capacity_]);
    }
    bool appending = (::fcntl(fd, F_GETFL) & O_APPEND) != 0;
    file_end_ = ::lseek(fd, 0, appending ? SEEK_END : SEEK_CUR);
    if (file_end_ < 0) file_end_ = size;
    reserved_end_ = file_end_;
    if (rlimit limit{}; ::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        size_limit_ = off_t(std::min<rlim_t>(limit.rlim_cur, rlim_t(size_limit_)));
}

void HostPrinter::Paper::Writer::end() {
    if (!thread.joinable()) return;
    {
        std::lock_guard<std::mutex> lock(mutex);
        stop = true;
    }
    changed.notify_all();
    thread.join();
}

// Gives the full buffer to the writer, once it has room for it, and goes on
// with the buffer it wrote longest ago.
bool HostPrinter::Paper::hand_over() {
    std::unique_ptr<uint8_t[]>& spare = spares_[next_spare_];
    if (!spare) spare.reset(new uint8_t[capacity_]);
    {
        std::unique_lock<std::mutex> lock(writer_.mutex);
        writer_.changed.wait(lock, [this] { return writer_.count < Writer::depth; });
    }
    if (writer_failed_.load(std::memory_order_relaxed)) return settle_writer();
    Writer::Block block{buffer_.get(), fill_, file_end_};
    if (!writer_.thread.joinable() && !writer_.no_thread) {
        try {
            writer_.thread = quiet_thread([this] { writer_loop(); });
        } catch (const std::system_error&) {
            writer_.no_thread = true;
        }
    }
    if (writer_.no_thread) {
        write_block(block);
    } else {
        {
            std::lock_guard<std::mutex> lock(writer_.mutex);
            writer_.queue[(writer_.first + writer_.count) % Writer::depth] = block;
            ++writer_.count;
        }
        writer_.changed.notify_all();
    }
    std::swap(buffer_, spare);
    next_spare_ = (next_spare_ + 1) % Writer::depth;
    file_end_ += off_t(fill_);
    fill_ = 0;
    update_limit();
    return true;
}

// The writer's work on a block. Nothing goes out after a failure: the blocks
// after it are counted as lost.
void HostPrinter::Paper::write_block(const Writer::Block& block) {
    if (writer_failed_.load(std::memory_order_relaxed) || writer_.outcome != Outcome::done) {
        writer_.lost += block.size;
        return;
    }
    size_t written = 0;
    int error = 0;
    Outcome outcome = write_out(block.data, block.size, written, error);
    if (outcome != Outcome::done) {
        writer_.outcome = outcome;
        writer_.error = error;
        writer_.lost += block.size - written;
        writer_failed_.store(true, std::memory_order_relaxed);
        window_closed_.store(1, std::memory_order_relaxed);
        return;
    }
    // Starts the writeback of what has been written (it does not wait for
    // it), once there is a writeback step of it. A file system or file that
    // cannot do this just leaves it to the sync at the end; any other error
    // is the disk's, and the paper fails.
    off_t end = block.offset + off_t(block.size);
    if (writer_.writeback_from < 0) writer_.writeback_from = block.offset;
    if (end - writer_.writeback_from < writeback_step) return;
    off_t from = std::exchange(writer_.writeback_from, -1);
    if (::sync_file_range(fd_, from, end - from, SYNC_FILE_RANGE_WRITE) != 0 && errno != EINVAL &&
        errno != ENOSYS && errno != ESPIPE) {
        writer_.outcome = Outcome::failed;
        writer_.error = errno;
        writer_failed_.store(true, std::memory_order_relaxed);
        window_closed_.store(1, std::memory_order_relaxed);
    }
}

void HostPrinter::Paper::writer_loop() {
    std::unique_lock<std::mutex> lock(writer_.mutex);
    for (;;) {
        writer_.changed.wait(lock, [this] { return writer_.count || writer_.stop; });
        if (!writer_.count) return;
        Writer::Block block = writer_.queue[writer_.first];
        lock.unlock();
        write_block(block);
        lock.lock();
        writer_.first = (writer_.first + 1) % Writer::depth;
        --writer_.count;
        writer_.changed.notify_all();
    }
}

// Waits until the writer has written every block it holds. False, with the
// printer failed, when it met an error.
bool HostPrinter::Paper::settle_writer() {
    if (!spares_[0]) return true; // nothing was ever handed over
    {
        std::unique_lock<std::mutex> lock(writer_.mutex);
        writer_.changed.wait(lock, [this] { return writer_.count == 0; });
    }
    if (writer_.outcome == Outcome::done) return true;
    if (!failed_) fail(writer_.outcome, writer_.error);
    return false;
}

bool HostPrinter::Paper::reserve() {
    off_t need = file_end_ + off_t(fill_) + 1 - reserved_end_;
    for (off_t length = reserve_chunk;; length /= 2) {
        off_t want = std::min(std::max(length, need), size_limit_ - reserved_end_);
        int error = EFBIG; // beyond the process's file size limit
        if (want >= need) {
            if (::fallocate(fd_, FALLOC_FL_KEEP_SIZE, reserved_end_, want) == 0) {
                reserved_end_ += want;
                return true;
            }
            error = errno;
        }
        if (error == EINTR) {
            length *= 2;
            continue;
        }
        if (error == EOPNOTSUPP || error == ENOSYS || error == EINVAL) {
            mode_ = Mode::each_line; // this file system reserves nothing
            return true;
        }
        if (!disk_full(error) || want <= need) {
            // No room for this character: everything taken before it has
            // its space and goes out now; the character is refused.
            flush();
            if (!failed_) fail(Outcome::failed, error);
            return false;
        }
    }
}

// The end of a file's paper: the space reserved beyond it given back, and
// the file synced.
std::string HostPrinter::Paper::finish_file(uint8_t& status) {
    struct stat st {};
    if (reserved_end_ > file_end_ && ::fstat(fd_, &st) == 0)
        ::ftruncate(fd_, st.st_size); // gives back the space reserved beyond the paper
    if (::fsync(fd_) == 0 || errno == EINVAL) return {};
    int error = errno;
    status = write_error_status(error);
    return name_ + " could not be synced: " + std::strerror(error);
}

} // namespace qp
