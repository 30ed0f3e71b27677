// Two yardsticks for bench/run.sh: the least a program can do to make the
// paper from the letters in user space, with nothing judged, counted or
// checked.
//
//   reference copy OUT LETTER...    the letters' bytes, read and written
//                                   unchanged through a 128 KiB buffer
//   reference paper OUT LETTER...   the paper quillprint makes of run.sh's
//                                   letter disk from letter 1: the top
//                                   margin, each letter's header, each
//                                   line up to the 1Ah behind six blanks
//   reference synced OUT LETTER...  paper, and the paper put on the disk
//                                   as quillprint puts its own: each
//                                   written MiB's writeback started at
//                                   once, the file synced at the end
//
// "paper" knows only what run.sh's letters hold: CR LF lines of printing
// characters, ended by 1Ah. The letters come in catalogue order; a header
// gives the letter's position among them and its file's name. OUT is made
// anew.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace {

[[noreturn]] void fail(const char* what, const char* name) {
    std::fprintf(stderr, "reference: %s %s: %s\n", what, name, std::strerror(errno));
    std::exit(2);
}

class Output {
public:
    Output(const char* name, bool synced)
        : fd_(open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)), name_(name),
          synced_(synced) {
        if (fd_ < 0) fail("cannot create", name);
        buffer_.resize(1024 * 1024); // the size of quillprint's own file buffers
    }
    ~Output() {
        flush();
        // As quillprint, a file that cannot be synced or have its writeback
        // started (EINVAL: its file system does neither) is left as it is.
        if (synced_ && fsync(fd_) != 0 && errno != EINVAL) fail("cannot sync", name_);
        if (close(fd_) != 0) fail("cannot close", name_);
    }
    void put(const char* p, size_t n) {
        if (fill_ + n > buffer_.size()) flush();
        std::memcpy(buffer_.data() + fill_, p, n);
        fill_ += n;
    }
    void put(std::string_view s) { put(s.data(), s.size()); }
    void write_all(const char* p, size_t n) {
        while (n > 0) {
            ssize_t done = write(fd_, p, n);
            if (done < 0 && errno == EINTR) continue;
            if (done <= 0) fail("cannot write", name_);
            p += done;
            n -= size_t(done);
        }
    }
    void flush() {
        write_all(buffer_.data(), fill_);
        if (synced_ && fill_ > 0 &&
            sync_file_range(fd_, written_, off_t(fill_), SYNC_FILE_RANGE_WRITE) != 0 &&
            errno != EINVAL && errno != ENOSYS)
            fail("cannot start the writeback of", name_);
        written_ += off_t(fill_);
        fill_ = 0;
    }

private:
    int fd_;
    const char* name_;
    bool synced_;
    std::vector<char> buffer_;
    size_t fill_ = 0;
    off_t written_ = 0;
};

int open_letter(const char* name) {
    int fd = open(name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) fail("cannot open", name);
    return fd;
}

// Reads up to `size` bytes; 0 at the end.
size_t read_some(int fd, char* buffer, size_t size, const char* name) {
    for (;;) {
        ssize_t got = read(fd, buffer, size);
        if (got >= 0) return size_t(got);
        if (errno != EINTR) fail("cannot read", name);
    }
}

constexpr size_t read_size = 128 * 1024;

void copy(Output& out, char** letters, int count) {
    std::vector<char> buffer(read_size);
    for (int i = 0; i < count; ++i) {
        int fd = open_letter(letters[i]);
        while (size_t got = read_some(fd, buffer.data(), buffer.size(), letters[i]))
            out.write_all(buffer.data(), got);
        close(fd);
    }
}

void paper(Output& out, char** letters, int count) {
    std::vector<char> buffer(read_size);
    out.put("\r\n\r\n\r\n\r\n");
    for (int i = 0; i < count; ++i) {
        const char* base = std::strrchr(letters[i], '/');
        char header[64];
        int n = std::snprintf(header, sizeof header, " %d File Name: %s\r\n", i + 1,
                              base ? base + 1 : letters[i]);
        out.put(header, size_t(n));

        int fd = open_letter(letters[i]);
        std::string carried; // a line that runs on into the next read
        bool ended = false;
        while (!ended) {
            size_t got = read_some(fd, buffer.data(), buffer.size(), letters[i]);
            if (got == 0) break;
            const char* p = buffer.data();
            const char* end = p + got;
            if (const void* mark = std::memchr(p, 0x1A, got)) {
                end = static_cast<const char*>(mark);
                ended = true;
            }
            while (p < end) {
                const char* lf = static_cast<const char*>(std::memchr(p, '\n', size_t(end - p)));
                if (!lf) {
                    carried.append(p, size_t(end - p));
                    break;
                }
                out.put("      ");
                if (!carried.empty()) {
                    out.put(carried);
                    carried.clear();
                }
                out.put(p, size_t(lf + 1 - p));
                p = lf + 1;
            }
        }
        close(fd);
    }
}

} // namespace

int main(int argc, char** argv) {
    std::string_view way = argc >= 3 ? argv[1] : "";
    if (way != "copy" && way != "paper" && way != "synced") {
        std::fprintf(stderr, "usage: reference copy|paper|synced OUT LETTER...\n");
        return 2;
    }
    Output out(argv[2], way == "synced");
    if (way == "copy")
        copy(out, argv + 3, argc - 3);
    else
        paper(out, argv + 3, argc - 3);
    return 0;
}
