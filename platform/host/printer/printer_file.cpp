// A regular file as the printer.
//
// The file is the run's alone while it prints: an exclusive flock, taken at
// the first character, so that two runs printing into one file pile their
// paper up one after the other, each whole, and a script can take its turn
// with flock(1) too. A file another run holds is a printer not ready: the run
// waits for it up to the time-out, then that is a time-out. The paper lands
// at the file's end as it is once the lock is taken.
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
// Every write and sync of the file is the writer's, the run's own too (a line
// at its line feed where nothing can be reserved, the bytes before a full
// disk, the end), and the run waits for it only while it makes progress: a
// write or the final sync that makes none for the time-out (a stuck NFS or
// FUSE mount, a dying USB stick) is a time-out, and a SIGTERM or SIGHUP ends
// the wait at once. The writer is then left to itself, stuck in the kernel;
// the process ends without it.
//
// A hardware I/O error shows only at writeback, which no buffering changes.
// Where the file system cannot reserve (EOPNOTSUPP), each line is written at
// its line feed, so a failure is told at the end of its line.
#include "platform/host/printer/printer_port.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <new>
#include <system_error>
#include <utility>
#include <vector>

namespace qp {

namespace {

constexpr off_t reserve_chunk = off_t(8) << 20; // disk space claimed ahead at once
// How much paper a file's writer lets pile up before it starts its writeback:
// starting each buffer's alone makes a disk request, and an interrupt, for
// every 128 KiB, which costs the run more than the sync at the end saves.
constexpr off_t writeback_step = off_t(1) << 20;
// How often a run waiting for a file another run holds tries it again.
constexpr auto lock_retry = std::chrono::milliseconds(20);

class FilePort final : public HostPrinter::Port {
public:
    FilePort(std::string name, double timeout_seconds, int fd, bool owned, off_t size);
    ~FilePort() override;

private:
    void update_limit() override;
    bool make_room() override;
    bool settle() override;
    Outcome write_buffer(const uint8_t* data, size_t n, size_t& written, int& error,
                         bool wait) override;
    void wrote(size_t n) override { file_end_ += off_t(n); }
    uint64_t lost_behind() const override { return writer_->lost; }
    void end_before_close(bool wait, std::string& sync_failure, uint8_t& sync_status) override;
    std::string delivery() const override {
        if (failed_ || written_ == 0) return "";
        return "paper appended to " + name_ + " (" + grouped(written_) + " bytes)";
    }
    std::string failure_text() const override;

    // Takes the file for the run (once, at the first character), waiting
    // while another run holds it; false, with the printer failed, when the
    // wait ends first.
    bool take_file();

    // The writer: every write and sync of the file, on a thread of its own
    // that starts with the first, so that the run waits for a slow or stuck
    // file system no longer than the time-out. It holds up to `depth` jobs,
    // done in turn. The run reads the fields after the queue only when the
    // queue is empty. A writer the run has given up waiting for is left to
    // itself (`abandoned`): it touches nothing of the paper any more, and it
    // and the buffers it may still be writing from are never freed, as the
    // process ends soon after.
    struct Writer {
        static constexpr size_t depth = HostPrinter::file_buffers;
        enum class Kind { write, sync };
        struct Block {
            Kind kind;
            const uint8_t* data;
            size_t size;
            off_t offset;   // where the block lands in the file; for a sync, the paper's end
            bool give_back; // a sync: first give back the space reserved past `offset`
        };
        std::thread thread;
        bool no_thread = false; // none could be started: the run writes the blocks itself
        std::mutex mutex;
        std::condition_variable changed;
        bool stop = false;
        bool abandoned = false;
        std::array<Block, depth> queue{}; // the jobs from `first` on, `count` of them
        size_t first = 0, count = 0;
        Clock::time_point last_progress = Clock::now(); // a write or sync last went on
        size_t done_in_block = 0;                       // bytes of the block in hand written so far
        Outcome outcome = Outcome::done;                // of the write that failed
        int error = 0;
        size_t lost = 0;           // bytes handed over that did not reach the file
        off_t writeback_from = -1; // written, its writeback not yet started
        int sync_error = 0;        // of the last sync
        bool synced = false;
        int fd = -1; // the file, as the writer's thread writes it

        ~Writer() { end(); } // normally the run's finish has ended the thread already
        void end();          // ends the thread once it has done the job in hand
    };

    bool hand_over();
    bool start_writer();
    void queue_job(const Writer::Block& block);
    // Waits until the writer holds no more than `most` jobs, while it makes
    // progress (without `wait`, or once the run is being ended, only
    // briefly); false when it made none for the time-out, or the run ended
    // first: the writer is then given up, with what it held counted lost.
    bool wait_for_writer(size_t most, bool wait = true);
    // The writer's thread reaches the paper only through `w` and, while `w`
    // is not abandoned, under its lock: once abandoned, the paper may be gone.
    void write_block(Writer& w, const Writer::Block& block);
    void sync_block(Writer& w, const Writer::Block& block);
    void writer_loop(Writer& w);
    bool reserve();

    // The writer's buffers, made as the hand-overs first need them; the next
    // to be filled is `next_spare_`, written longest ago.
    std::array<std::unique_ptr<uint8_t[]>, Writer::depth - 1> spares_;
    size_t next_spare_ = 0;
    off_t file_end_ = 0;     // where the buffer being filled lands in the file
    off_t reserved_end_ = 0; // the end of the disk space reserved for it
    off_t size_limit_ = std::numeric_limits<off_t>::max();
    bool appending_ = false;
    bool taken_ = false;  // the run holds the file (or this file system has no locks)
    bool locked_ = false; // ... by its lock, given back at the end
    bool held_ = false;   // the printer failed waiting for another run to let go
    bool stuck_ = false;  // the printer failed waiting for the file system
    bool stuck_in_sync_ = false;
    // Last, so that the thread has ended before the buffers go.
    std::unique_ptr<Writer> writer_ = std::make_unique<Writer>();
};

FilePort::FilePort(std::string name, double timeout_seconds, int fd, bool owned, off_t size)
    // Larger buffers for the writer thread: it is woken less often.
    : Port(std::move(name), timeout_seconds, HostPrinter::file_buffer_size) {
    if (owned) owned_fd_.reset(fd); // a file never blocks: its flags stay as they are
    fd_ = fd;
    writer_->fd = fd;
    appending_ = (::fcntl(fd, F_GETFL) & O_APPEND) != 0;
    file_end_ = ::lseek(fd, 0, appending_ ? SEEK_END : SEEK_CUR);
    if (file_end_ < 0) file_end_ = size;
    reserved_end_ = file_end_;
    if (rlimit limit{}; ::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        size_limit_ = off_t(std::min<rlim_t>(limit.rlim_cur, rlim_t(size_limit_)));
}

FilePort::~FilePort() {
    bool left = false;
    if (writer_->thread.joinable()) {
        std::lock_guard<std::mutex> lock(writer_->mutex);
        left = writer_->abandoned;
    }
    if (!left) return;
    // A writer stuck in the kernel: it and what it may still read stay, for
    // the rest of the process, where the process can still see them.
    writer_->thread.detach();
    static std::mutex kept_lock;
    static std::vector<void*>* kept = nullptr; // never freed: it outlives every writer
    std::lock_guard<std::mutex> hold(kept_lock);
    try {
        if (!kept) kept = new std::vector<void*>;
        kept->reserve(kept->size() + 2 + spares_.size());
    } catch (const std::bad_alloc&) {
        // No memory to note them in: they are let go unnoted, still never freed.
    }
    auto keep = [](void* block) {
        if (kept && kept->size() < kept->capacity()) kept->push_back(block);
    };
    keep(writer_.release());
    keep(buffer_.release());
    for (auto& spare : spares_)
        keep(spare.release());
    (void)owned_fd_.release(); // a close could wait for the file system too
}

void FilePort::update_limit() {
    // Within the space reserved, unless this file system reserves nothing.
    limit_ = mode_ == Mode::blocks
                 ? size_t(std::min<off_t>(off_t(capacity_), reserved_end_ - file_end_))
                 : capacity_;
}

bool FilePort::take_file() {
    const Clock::time_point deadline = Clock::now() + timeout_;
    for (;;) {
        if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) {
            locked_ = true;
            break;
        }
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) break; // a file system without locks: the run goes on
        // Another run holds it: a printer not ready.
        if (giving_up()) {
            held_ = true;
            fail(Outcome::given_up, 0);
            return false;
        }
        Clock::duration left = deadline - Clock::now();
        if (left <= Clock::duration::zero()) {
            held_ = true;
            fail(Outcome::timed_out, 0);
            return false;
        }
        ::poll(nullptr, 0, wait_slice_ms(std::min<Clock::duration>(left, lock_retry)));
    }
    taken_ = true;
    // The paper goes after whatever is in the file now.
    if (off_t end = ::lseek(fd_, 0, appending_ ? SEEK_END : SEEK_CUR); end >= 0) file_end_ = end;
    reserved_end_ = file_end_;
    progress();
    return true;
}

bool FilePort::make_room() {
    if (!taken_ && !take_file()) return false;
    if (mode_ != Mode::blocks) return flush();
    if (fill_ == capacity_ && !hand_over()) return false;
    if (file_end_ + off_t(fill_) >= reserved_end_ && !reserve()) return false;
    update_limit();
    return true;
}

void FilePort::Writer::end() {
    if (!thread.joinable()) return;
    {
        std::lock_guard<std::mutex> lock(mutex);
        stop = true;
        if (abandoned) return; // left to itself
    }
    changed.notify_all();
    thread.join();
}

bool FilePort::start_writer() {
    if (!writer_->thread.joinable() && !writer_->no_thread) {
        try {
            writer_->thread = quiet_thread([this, w = writer_.get()] { writer_loop(*w); });
        } catch (const std::system_error&) {
            writer_->no_thread = true;
        }
    }
    return !writer_->no_thread;
}

void FilePort::queue_job(const Writer::Block& block) {
    {
        std::lock_guard<std::mutex> lock(writer_->mutex);
        if (writer_->count == 0) writer_->last_progress = Clock::now();
        writer_->queue[(writer_->first + writer_->count) % Writer::depth] = block;
        ++writer_->count;
    }
    writer_->changed.notify_all();
}

bool FilePort::wait_for_writer(size_t most, bool wait) {
    constexpr auto brief = std::chrono::milliseconds(250);
    Writer& w = *writer_;
    std::unique_lock<std::mutex> lock(w.mutex);
    if (w.abandoned) return false;
    Clock::duration patience = wait ? timeout_ : std::min<Clock::duration>(timeout_, brief);
    Clock::time_point since = w.last_progress;
    bool ending = false;
    while (w.count > most) {
        Clock::time_point deadline = std::max(w.last_progress, since) + patience;
        if (Clock::now() >= deadline) break;
        w.changed.wait_until(lock,
                             std::min(deadline, Clock::now() + std::chrono::milliseconds(100)));
        if (w.count <= most) return true;
        // The run's look while it waits (its screen), without the writer's lock.
        lock.unlock();
        bool giving = giving_up();
        lock.lock();
        if (giving && !ending) {
            ending = true;
            patience = std::min<Clock::duration>(patience, brief);
            since = Clock::now();
        }
    }
    if (w.count <= most) return true;
    // Given up: the job in hand and those after it never complete.
    w.abandoned = true;
    for (size_t i = 0; i < w.count; ++i) {
        const Writer::Block& block = w.queue[(w.first + i) % Writer::depth];
        if (block.kind == Writer::Kind::write)
            w.lost += block.size - (i == 0 ? std::min(w.done_in_block, block.size) : 0);
    }
    stuck_in_sync_ = w.queue[w.first].kind == Writer::Kind::sync;
    lock.unlock();
    w.changed.notify_all();
    stuck_ = true;
    helper_failed_.store(true, std::memory_order_relaxed);
    window_closed().store(1, std::memory_order_relaxed);
    if (!failed_) fail(ending ? Outcome::given_up : Outcome::timed_out, 0);
    return false;
}

// Gives the full buffer to the writer, once it has room for it, and goes on
// with the buffer it wrote longest ago.
bool FilePort::hand_over() {
    std::unique_ptr<uint8_t[]>& spare = spares_[next_spare_];
    if (!spare) spare.reset(new uint8_t[capacity_]);
    if (start_writer() && !wait_for_writer(Writer::depth - 2)) return false;
    if (helper_failed_.load(std::memory_order_relaxed)) return settle();
    Writer::Block block{Writer::Kind::write, buffer_.get(), fill_, file_end_, false};
    if (writer_->no_thread)
        write_block(*writer_, block);
    else
        queue_job(block);
    std::swap(buffer_, spare);
    next_spare_ = (next_spare_ + 1) % spares_.size();
    file_end_ += off_t(fill_);
    fill_ = 0;
    update_limit();
    return true;
}

// The writer's work on a block, in pieces, each one progress. Nothing goes
// out after a failure: the blocks after it are counted as lost. Once the run
// has given the writer up, it touches nothing of the paper.
void FilePort::write_block(Writer& w, const Writer::Block& block) {
    constexpr size_t piece = size_t(128) << 10;
    {
        std::lock_guard<std::mutex> lock(w.mutex);
        if (w.abandoned) return;
        w.done_in_block = 0;
        if (helper_failed_.load(std::memory_order_relaxed) || w.outcome != Outcome::done) {
            w.lost += block.size;
            return;
        }
    }
    size_t done = 0;
    int error = 0;
    while (done < block.size) {
        ssize_t got =
            file_calls().write(w.fd, block.data + done, std::min(piece, block.size - done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            error = got < 0 ? errno : EIO;
            break;
        }
        std::lock_guard<std::mutex> lock(w.mutex);
        if (w.abandoned) return;
        done += size_t(got);
        w.done_in_block = done;
        written_ += uint64_t(got);
        w.last_progress = Clock::now();
        progress();
    }
    std::lock_guard<std::mutex> lock(w.mutex);
    if (w.abandoned) return;
    if (error) {
        w.outcome = Outcome::failed;
        w.error = error;
        w.lost += block.size - done;
        helper_failed_.store(true, std::memory_order_relaxed);
        window_closed().store(1, std::memory_order_relaxed);
        return;
    }
    // Starts the writeback of what has been written (it does not wait for
    // it), once there is a writeback step of it. A file system or file that
    // cannot do this just leaves it to the sync at the end; any other error
    // is the disk's, and the paper fails.
    off_t end = block.offset + off_t(block.size);
    if (w.writeback_from < 0) w.writeback_from = block.offset;
    if (end - w.writeback_from < writeback_step) return;
    off_t from = std::exchange(w.writeback_from, -1);
    if (::sync_file_range(w.fd, from, end - from, SYNC_FILE_RANGE_WRITE) != 0 && errno != EINVAL &&
        errno != ENOSYS && errno != ESPIPE) {
        w.outcome = Outcome::failed;
        w.error = errno;
        helper_failed_.store(true, std::memory_order_relaxed);
        window_closed().store(1, std::memory_order_relaxed);
    }
}

// The end's job: the space reserved past the paper given back (a truncation
// to the file's own size, which the run's lock keeps from meeting another
// run's paper; a file grown past the run's end meanwhile, by a writer that
// takes no lock, keeps it), then the file synced.
void FilePort::sync_block(Writer& w, const Writer::Block& block) {
    struct stat st {};
    if (block.give_back && ::fstat(w.fd, &st) == 0 && st.st_size <= block.offset) {
        // Should that fail, the paper is still whole (the file's size never
        // included the reservation): only its blocks stay allocated past the
        // end, which is no printer fault.
        [[maybe_unused]] int given_back = ::ftruncate(w.fd, st.st_size);
    }
    int error = file_calls().fsync(w.fd) == 0 || errno == EINVAL ? 0 : errno;
    std::lock_guard<std::mutex> lock(w.mutex);
    if (w.abandoned) return;
    w.synced = true;
    w.sync_error = error;
    w.last_progress = Clock::now();
}

void FilePort::writer_loop(Writer& w) {
    std::unique_lock<std::mutex> lock(w.mutex);
    for (;;) {
        w.changed.wait(lock, [&w] { return w.count || w.stop || w.abandoned; });
        if (w.abandoned || !w.count) return;
        Writer::Block block = w.queue[w.first];
        lock.unlock();
        if (block.kind == Writer::Kind::write)
            write_block(w, block);
        else
            sync_block(w, block);
        lock.lock();
        if (w.abandoned) return;
        w.first = (w.first + 1) % Writer::depth;
        --w.count;
        w.changed.notify_all();
    }
}

// Waits until the writer has done every job it holds. False, with the
// printer failed, when it met an error or was given up.
bool FilePort::settle() {
    if (writer_->thread.joinable() && !wait_for_writer(0)) return false;
    if (writer_->outcome == Outcome::done) return true;
    if (!failed_) fail(writer_->outcome, writer_->error);
    return false;
}

// What the run writes itself (a line at its line feed, what goes before a
// full disk, the end) goes through the writer too, so that a stuck file
// system holds it no longer than the time-out.
HostPrinter::Port::Outcome FilePort::write_buffer(const uint8_t* data, size_t n, size_t& written,
                                                  int& error, bool wait) {
    written = 0;
    error = 0;
    if (!start_writer()) return write_out(data, n, written, error, wait);
    if (!wait_for_writer(0, wait)) return giving_up() ? Outcome::given_up : Outcome::timed_out;
    uint64_t before = written_;
    queue_job({Writer::Kind::write, data, n, file_end_, false});
    bool done = wait_for_writer(0, wait);
    written = size_t(written_ - before);
    if (!done) {
        // What it did not write stays in the buffer: not counted lost too.
        std::lock_guard<std::mutex> lock(writer_->mutex);
        writer_->lost -= std::min(writer_->lost, n - written);
        return failure_outcome_ == Outcome::done ? Outcome::timed_out : failure_outcome_;
    }
    if (writer_->outcome == Outcome::done) return Outcome::done;
    // The writer met the error: what it did not write stays in the buffer,
    // and is not counted lost as well.
    writer_->lost -= std::min(writer_->lost, n - written);
    error = writer_->error;
    return Outcome::failed;
}

bool FilePort::reserve() {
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

// The end of the file's paper: the space reserved beyond the paper given
// back and the file synced, by the writer, waited for while it makes
// progress; then its thread ended, and the next run may have the file.
void FilePort::end_before_close(bool wait, std::string& sync_failure, uint8_t& sync_status) {
    if (!writer_->abandoned) {
        Writer::Block job{Writer::Kind::sync, nullptr, 0, file_end_, reserved_end_ > file_end_};
        if (start_writer()) {
            queue_job(job);
            wait_for_writer(0, wait);
        } else {
            sync_block(*writer_, job);
        }
    }
    if (writer_->abandoned) {
        // The writer, the lock and the descriptor are left as they are: a
        // close could wait for the file system too.
        (void)owned_fd_.release();
        return;
    }
    writer_->end();
    if (locked_) ::flock(fd_, LOCK_UN); // the next run may have the file
    locked_ = false;
    if (!writer_->synced || writer_->sync_error == 0) return;
    sync_status = write_error_status(writer_->sync_error);
    sync_failure = name_ + " could not be synced: " + std::strerror(writer_->sync_error);
}

std::string FilePort::failure_text() const {
    if (stuck_ && stuck_in_sync_)
        return name_ + " took " + read_text() + ", but its sync made no progress " +
               (failure_outcome_ == Outcome::given_up ? until_ended_text()
                                                      : "for " + time_out_text());
    if (stuck_)
        return name_ + " took " + read_text() + ", then its writes made no progress " +
               (failure_outcome_ == Outcome::given_up ? until_ended_text()
                                                      : "for " + time_out_text()) +
               lost_text();
    if (!held_) return Port::failure_text();
    return name_ + " is held by another run, and was not let go " +
           (failure_outcome_ == Outcome::given_up ? until_ended_text() : "for " + time_out_text());
}

} // namespace

FileCalls& file_calls() {
    static FileCalls calls{::write, ::fsync};
    return calls;
}

std::unique_ptr<HostPrinter::Port> file_port(std::string name, double timeout_seconds, int fd,
                                             bool owned, off_t size) {
    return std::make_unique<FilePort>(std::move(name), timeout_seconds, fd, owned, size);
}

} // namespace qp
