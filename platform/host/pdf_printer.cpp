#include "platform/host/pdf_printer.h"

#include "platform/host/printer_target.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace qp {

namespace {

constexpr uint8_t status_time_out = 0x01; // no printer answers on the port

bool disk_full(int error) {
    return error == ENOSPC || error == EDQUOT || error == EFBIG;
}

// Loops because write may take only part of the data. A return of 0 sets no errno, so it is
// reported as EIO.
bool write_all(int fd, const unsigned char* data, size_t size, int& error) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = n < 0 ? errno : EIO;
            return false;
        }
        data += n;
        size -= size_t(n);
    }
    return true;
}

// "out/a.pdf" gives "out", "/a.pdf" gives "/", and a bare "a.pdf" gives ".".
std::string directory_of(const std::string& path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string name_of(const std::string& path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The permissions a new file gets from the process's file mode mask.
mode_t new_file_mode() {
    // The mask can only be read by setting it, so it is put back at once. A mask of 022 gives
    // 0644.
    mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

// The name "DIR/.NAME.XXXXXX" with a new random end.
std::string temporary_name(const std::string& target) {
    static const char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device random;
    std::string path = directory_of(target) + "/." + name_of(target) + ".";
    for (int i = 0; i < 6; ++i)
        path += letters[random() % (sizeof letters - 1)];
    return path;
}

// Creates a new file of a name no other has, "DIR/.NAME.XXXXXX". Its path,
// or empty with errno set.
std::string create_temporary(const std::string& target, UniqueFd& fd) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string path = temporary_name(target);
        int opened = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (opened >= 0) {
            fd.reset(opened);
            return path;
        }
        if (errno != EEXIST) return "";
    }
    return "";
}

// An unnamed file in the target's directory, of which a run that is killed
// leaves nothing; invalid where the file system cannot make one, or where it
// could not be named afterwards (no /proc to name it by).
UniqueFd create_unnamed(const std::string& target) {
    if (::access("/proc/self/fd", X_OK) != 0) return UniqueFd();
    return UniqueFd(::open(directory_of(target).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
}

// Gives the unnamed file `fd` the name `path`, which must not exist: 0 or
// errno.
int name_unnamed(int fd, const std::string& path) {
    std::string self = "/proc/self/fd/" + std::to_string(fd);
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
    return errno;
}

} // namespace

// ---- the paper drawn into a document ----

PdfPaper::PdfPaper(int fd, PaperSize size, const PageLayout& layout)
    : fd_(fd), paper_(size), document_(layout, [this](const unsigned char* data, size_t n) {
          // Cairo learns only that the write failed; the errno is kept in write_error_ for
          // failed() and failure_text().
          return write_all(fd_, data, n, write_error_);
      }) {}

bool PdfPaper::add_page(const PaperPage& sheet) {
    if (sheet.printed()) printed_ = true;
    return document_.add_page(sheet);
}

uint8_t PdfPaper::failed() {
    // With no write error the failure is cairo's own, which counts as an I/O error.
    if (!failure_) failure_ = disk_full(write_error_) ? status_out_of_paper : status_io_error;
    return failure_;
}

uint8_t PdfPaper::feed(uint8_t ch) {
    if (failure_) return failure_;
    paper_.feed(ch);
    while (paper_.has_sheet())
        if (!add_page(paper_.take_sheet())) return failed();
    return status_ready;
}

uint8_t PdfPaper::finish() {
    if (failure_) return failure_;
    // A stream that struck nothing and fed no page still gives one blank sheet here.
    if (std::optional<PaperPage> last = paper_.take_last_sheet())
        if (!add_page(*last)) return failed();
    if (!document_.finish()) return failed();
    return status_ready;
}

std::string PdfPaper::failure_text() const {
    if (write_error_) return std::strerror(write_error_);
    return document_.error();
}

// ---- the printer target ----

PdfPrinter::PdfPrinter(std::string path, PaperSize size) : path_(std::move(path)) {
    struct stat st;
    if (::lstat(path_.c_str(), &st) == 0) {
        // A symbolic link to a file: the file it names takes the document.
        char resolved[PATH_MAX];
        if (S_ISLNK(st.st_mode) && ::stat(path_.c_str(), &st) == 0 &&
            ::realpath(path_.c_str(), resolved))
            target_ = resolved;
        else
            target_ = path_;
        if (!S_ISREG(st.st_mode))
            throw PrinterError("the PDF printer target " + path_ +
                               " is not a regular file; name a new or a regular file");
        target_exists_ = true;
    } else if (errno == ENOENT) {
        target_ = path_;
    } else {
        throw PrinterError("cannot open the printer target " + path_ + ": " + std::strerror(errno));
    }
    file_ = create_unnamed(target_);
    unnamed_ = bool(file_);
    if (!unnamed_) temporary_ = create_temporary(target_, file_);
    if (!unnamed_ && temporary_.empty())
        throw PrinterError("cannot open the printer target " + path_ + ": " + std::strerror(errno));
    // The document gets the mode the target has, or a new file's.
    mode_t mode = target_exists_ ? st.st_mode & 07777 : new_file_mode();
    if (::fchmod(file_.get(), mode) != 0) {
        // Only the owner then reads it: the safer way to be wrong.
    }
    if (target_exists_ && (st.st_uid != ::geteuid() || st.st_gid != ::getegid())) {
        if (::fchown(file_.get(), st.st_uid, st.st_gid) != 0) {
            // Not allowed: the document is the process's own.
        }
    }
    try {
        pdf_ = std::make_unique<PdfPaper>(file_.get(), size, pdf_page_layout(paper_format(size)));
    } catch (...) {
        discard();
        throw;
    }
}

PdfPrinter::~PdfPrinter() {
    if (!finished_) discard();
}

void PdfPrinter::discard() {
    file_.reset();
    if (!temporary_.empty()) ::unlink(temporary_.c_str());
    temporary_.clear();
}

uint8_t PdfPrinter::print_char(uint8_t printer, uint8_t ch) {
    if (printer != 0) return status_time_out;
    uint8_t status = pdf_->feed(ch);
    if (status != PdfPaper::status_ready) failure_ = status;
    return status;
}

uint8_t PdfPrinter::init_port(uint8_t printer) {
    return printer == 0 ? PdfPaper::status_ready : status_time_out;
}

void PdfPrinter::finish() {
    if (finished_) return;
    finished_ = true;
    if (failure_) {
        // Reported on the character it stopped: the target stays as it was.
        discard();
        return;
    }
    uint8_t status = pdf_->finish();
    int error = 0;
    if (status == PdfPaper::status_ready && ::fsync(file_.get()) != 0) error = errno;
    bool kept = status == PdfPaper::status_ready && error == 0 &&
                (pdf_->printed() || !target_exists_); // else the file there is kept
    // The unnamed document is named while it is open: the target's own name
    // where there is none yet, else a temporary one that is renamed over it.
    bool named = false;
    if (kept && unnamed_) {
        if (!target_exists_) {
            error = name_unnamed(file_.get(), target_);
            named = error == 0;
        }
        for (int attempt = 0; !named && attempt < 100; ++attempt) {
            temporary_ = temporary_name(target_);
            error = name_unnamed(file_.get(), temporary_);
            if (error != EEXIST) break;
        }
        if (error != 0) temporary_.clear();
    }
    if (status == PdfPaper::status_ready && error == 0 && ::close(file_.release()) != 0) {
        error = errno;
        if (named) ::unlink(target_.c_str());
        named = false;
    }
    std::string why = error ? std::strerror(error) : pdf_->failure_text();
    if (status == PdfPaper::status_ready && error == 0) {
        if (!kept) {
            discard(); // nothing printed: the file there is kept
            return;
        }
        if (named || ::rename(temporary_.c_str(), target_.c_str()) == 0) {
            temporary_.clear();
            return;
        }
        error = errno;
        why = std::strerror(error);
    }
    discard();
    if (disk_full(error)) status = PdfPaper::status_out_of_paper;
    if (status == PdfPaper::status_ready) status = PdfPaper::status_io_error;
    throw PrinterFailure("cannot write the paper to " + path_ + ": " + why, status);
}

// finish() does not throw for a failure print_char already returned, so its text is had here.
std::string PdfPrinter::failure_account() const {
    if (!failure_) return "";
    return "cannot write the paper to " + path_ + ": " + pdf_->failure_text();
}

std::unique_ptr<PrinterBios> make_pdf_printer(std::string path, PaperSize size) {
    return std::make_unique<PdfPrinter>(std::move(path), size);
}

std::optional<PdfTarget> parse_pdf_target(std::string_view text) {
    for (auto [prefix, size] : {std::pair{std::string_view("pdf:"), PaperSize::letter},
                                std::pair{std::string_view("pdf-a4:"), PaperSize::a4}}) {
        if (!text.starts_with(prefix)) continue;
        if (text.size() == prefix.size())
            throw PrinterError("the printer target " + std::string(prefix) + " needs a file name");
        return PdfTarget{std::string(text.substr(prefix.size())), size};
    }
    return std::nullopt;
}

} // namespace qp
